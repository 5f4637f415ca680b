// Scenarios through VCOMM's client interface, the driver, the bus and the converter model:
// what the application saw and what the converters did.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "device/cables.h"
#include "host/kernel/verifier.h"
#include "host/usb/bus.h"
#include "platform/vmm.h"
#include "tests/support/engine_fixture.h"
#include "usb/command_set.h"

using namespace wqn;
using namespace wqn::testing;
using kernel::kMs;

namespace {

// Vendor requests by their names in the command set's table, so that a failure says which
// requests went out; a request outside the set shows its number.
std::vector<std::string> Named(const std::vector<uint8_t>& requests)
{
    // Callers pass both the expected and the actual list through here, so two unknown requests
    // still compare by number and a mismatch prints as readable names.
    std::vector<std::string> out;
    for (uint8_t r : requests)
        out.push_back(NC_FindVendorRequest(r) ? NC_VendorRequestName(r) : "request " + std::to_string(r));
    return out;
}

// The vendor requests the converter was sent, in order.
std::vector<std::string> Requests(const device::Converter& c)
{
    std::vector<uint8_t> out;
    for (const auto& call : c.vendorCalls()) out.push_back(call.bRequest);
    return Named(out);
}

// Returns the first match in the trace, or null when there is none. A caller that wants the
// request of one particular call clears the trace before that call, or an older request of the
// same number is found instead.
const device::RequestRecord* FindRequest(const device::Converter& c, uint8_t request)
{
    for (const auto& r : c.trace())
        if (r.vendor() && r.setup.bRequest == request) return &r;
    return nullptr;
}

// The `i >> 8` term shifts each block of 256 by one, because `i * 7` alone repeats every 256
// bytes. With seed 1 the bytes begin 1, 8, 15, and byte 256 is 2 instead of 1 again, so a lost or
// doubled block of 256 shows up in a comparison.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

// Reads until `n` bytes have come or `limit` passed.
std::vector<uint8_t> ReadAll(EngineMachine& rig, vcomm::ComPort& port, size_t n, kernel::Nanos limit = 5000 * kMs)
{
    std::vector<uint8_t> got;
    // The limit runs on the rig's simulated clock. When it passes, the bytes read so far are
    // returned, and the caller's comparison reports the shortfall.
    kernel::Nanos end = rig.now() + limit;
    rig.call([&] {
        std::vector<uint8_t> buf(256);
        // Each read offers the whole buffer, not just what is still wanted, so the result can be
        // longer than `n`. That makes surplus bytes visible to a caller that compares for
        // equality.
        while (got.size() < n && rig.now() < end) {
            uint32_t r = 0;
            // A refused read fails the test and ends the loop without clearing the error. A test
            // that expects a line error has to clear it with ClearCommError before it calls this.
            if (!port.ReadComm(buf, r)) {
                int32_t e;
                port.GetLastError(e);
                ADD_FAILURE() << "read error " << e;
                return;
            }
            got.insert(got.end(), buf.begin(), buf.begin() + r);
            // A read that returns at once uses no simulated time, as ReadTimeouts checks for one
            // setting. The sleep is what lets the bus deliver more bytes and the limit come
            // nearer.
            if (r == 0) Time_Slice_Sleep(5);
        }
    });
    return got;
}

// Returns once the port has taken every byte into its transmit queue, which is earlier than the
// bytes leaving the converter. There is no time limit, so the port must be one that is
// transmitting.
void WriteAll(EngineMachine& rig, vcomm::ComPort& port, const std::vector<uint8_t>& data)
{
    rig.call([&] {
        size_t off = 0;
        while (off < data.size()) {
            uint32_t w = 0;
            port.WriteComm(std::span(data).subspan(off), w);
            off += w;
            // A short write means the queue was full. ClearCommError removes the error this
            // leaves, and the sleep gives the queue simulated time to drain before the rest is
            // offered again from `off`.
            if (off < data.size()) {
                int32_t e;
                port.ClearCommError(nullptr, e);
                Time_Slice_Sleep(5);
            }
        }
    });
}

// Both converters are plugged and cabled, but no port is open when a test starts: each test picks
// its own rates and queue sizes, or opens without a line setting to see the state right after an
// open.
class PortScenario : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto pair = rig.plugNullModem();
        a = pair.first;
        b = pair.second;
        ASSERT_TRUE(a && b);
    }
    // The ports go before the driver is unloaded, and the verifier is asked last so that stops
    // raised by the closing and the unloading count too. The streamed `front()` is evaluated only
    // when the check has failed, that is, when the list has an entry.
    void TearDown() override
    {
        pa.reset();
        pb.reset();
        rig.unload();
        EXPECT_TRUE(rig.machine().verifier().stops().empty()) << rig.machine().verifier().stops().front().message;
    }
    EngineMachine rig;
    std::shared_ptr<device::Converter> a, b;
    std::unique_ptr<vcomm::ComPort> pa, pb;
};

// Works by difference: the trace is cleared before each SetCommState, so the list of requests
// shows exactly what that one call sent. The steps build on each other, since what is sent depends
// on the settings already in force.
TEST_F(PortScenario, LineSettingsReachTheConverterInTheirFixedOrder)
{
    pa = rig.open(*a);
    a->clearTrace();
    _DCB dcb = EngineMachine::Dcb(9600);
    auto t0 = rig.now();
    EXPECT_TRUE(rig.call([&] { return pa->SetCommState(dcb); }));
    // A rate change makes the call itself wait. The time stamps below place that wait between the
    // modem control request and the modem status read.
    EXPECT_GE(rig.now() - t0, 100 * kMs);
    // No line control request is expected, because this record keeps 8 data bits, no parity and
    // one stop bit. It appears further down, once the parity changes.
    EXPECT_EQ(Requests(*a), Named({NC_VENDOR_SET_BAUD_RATE, NC_VENDOR_SET_AUX, NC_VENDOR_SET_CTS_HANDSHAKE,
                                   NC_VENDOR_SET_MODEM_CONTROL, NC_VENDOR_GET_MODEM_STATUS}));
    const auto* mcr = FindRequest(*a, NC_VENDOR_SET_MODEM_CONTROL);
    const auto* msr = FindRequest(*a, NC_VENDOR_GET_MODEM_STATUS);
    ASSERT_TRUE(mcr && msr);
    EXPECT_GE(msr->atNs - mcr->atNs, 100 * kMs);
    EXPECT_EQ(a->uart().baudRate(), 9600u);
    // 0x0B is DTR (0x01), RTS (0x02) and OUT2 (0x08).
    EXPECT_EQ(a->uart().modemControl(), 0x0B);
    EXPECT_EQ(dcb.XonLim, 256u);
    EXPECT_EQ(dcb.XoffLim, 2304u);

    a->clearTrace();
    rig.call([&] { pa->SetCommState(dcb); });
    // With unchanged settings only the modem control goes out again; rate, handshake and line
    // control are sent on a change.
    EXPECT_EQ(Requests(*a), Named({NC_VENDOR_SET_MODEM_CONTROL}));

    a->clearTrace();
    dcb.Parity = EVENPARITY;
    rig.call([&] { pa->SetCommState(dcb); });
    EXPECT_EQ(Requests(*a), Named({NC_VENDOR_SET_LINE_CONTROL, NC_VENDOR_SET_MODEM_CONTROL}));
    // 0x1B is 8 data bits (0x03), parity enabled (0x08) and even parity (0x10).
    EXPECT_EQ(a->uart().lineControl(), 0x1B);

    struct Bad {
        _DCB dcb;
        int32_t error;
    };
    const Bad bad[] = {{EngineMachine::Dcb(1), IE_BAUDRATE},
                       {EngineMachine::Dcb(115201), IE_BAUDRATE},
                       {EngineMachine::Dcb(0xFF19), IE_BAUDRATE},
                       {EngineMachine::Dcb(9600, 4), IE_BYTESIZE},
                       {EngineMachine::Dcb(9600, 8, 5), IE_DEFAULT},
                       {EngineMachine::Dcb(9600, 8, 0, 3), IE_DEFAULT}};
    // The loop variable is a copy, since the array is const and SetCommState writes to the record
    // it is given. Each bad record must be refused before the first request goes out, so that the
    // converter is never left with half of a setting.
    for (auto c : bad) {
        a->clearTrace();
        int32_t e = 0;
        EXPECT_FALSE(rig.call([&] { return pa->SetCommState(c.dcb); }));
        rig.call([&] { pa->GetLastError(e); });
        EXPECT_EQ(e, c.error);
        EXPECT_TRUE(Requests(*a).empty());
    }
}

// The first part counts USB transfers and events for a message of 40 bytes, the second sends
// thirty times the receive queue's size to make its positions wrap again and again.
TEST_F(PortScenario, BytesCrossTheNullModemCableBothWaysAndWrapTheQueueThroughTheBounceBuffer)
{
    pa = rig.openAt(*a, 115200, 100);  // a tiny receive queue: packets often straddle the end
    pb = rig.openAt(*b, 115200);
    uint32_t events = 0, transmitted = 0;
    rig.call([&] { pb->SetWriteCallBack(1, [&](uint32_t code, uint32_t) { transmitted += code == CN_TRANSMIT; }); });
    auto data = Pattern(40);
    // The bus counters are cumulative, so the test compares a snapshot from before the write with
    // one from after it.
    auto before = rig.bus().stats(rig.busPort(*b), b->dataOutEndpoint());
    WriteAll(rig, *pb, data);
    EXPECT_EQ(ReadAll(rig, *pa, 40), data);
    auto after = rig.bus().stats(rig.busPort(*b), b->dataOutEndpoint());
    EXPECT_EQ(after.transfers - before.transfers, 3u);  // 16 + 16 + 8
    EXPECT_EQ(after.bytes - before.bytes, 40u);
    // A mask of 0 reads the pending events without collecting any.
    rig.call([&] { pb->GetCommEventMask(0, events); });
    EXPECT_TRUE(events & EV_TXEMPTY);
    EXPECT_TRUE(events & EV_TXCHAR);
    // Three transfers but one CN_TRANSMIT: with a threshold of 1 the port reports the queue
    // running empty, not each packet leaving it.
    EXPECT_EQ(transmitted, 1u);

    // 3000 bytes through a 100-byte queue, read in small steps.
    auto big = Pattern(3000, 9);
    WriteAll(rig, *pb, big);
    std::vector<uint8_t> got;
    rig.call([&] {
        // 37 and 100 have no common factor, so successive full reads start at ever different
        // offsets of the queue, and the copy out of it is split at its end in many different ways.
        std::vector<uint8_t> buf(37);
        while (got.size() < big.size()) {
            uint32_t r = 0;
            // A refused read ends the loop, and the size check below then fails.
            if (!pa->ReadComm(buf, r)) break;
            got.insert(got.end(), buf.begin(), buf.begin() + r);
            // The pause lets simulated time pass, so that the converter can refill the small queue
            // after each read.
            Time_Slice_Sleep(1);
        }
    });
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
}

// 3000 bytes fit in the 8192-byte queue, so CE_RXOVER here is a warning that the reader has fallen
// behind, not a sign of lost data; the final read proves that by comparing every byte.
TEST_F(PortScenario, AStalledReaderGetsRxOverAtTheHighWaterMarkAndKeepsEveryByte)
{
    pa = rig.openAt(*a, 115200, 8192);
    pb = rig.openAt(*b, 115200);
    auto data = Pattern(3000, 3);
    WriteAll(rig, *pb, data);
    // At 115200 baud with 10 bits to a character, 3000 bytes take about 260 ms, so all of them
    // have arrived before the first read.
    rig.runFor(500 * kMs);
    std::vector<uint8_t> buf(100);
    uint32_t r = 0;
    EXPECT_FALSE(rig.call([&] { return pa->ReadComm(buf, r); }));
    int32_t e = 0;
    // GetLastError leaves the error in place, which is why ClearCommError can report the same bit
    // again. Without that clearing call the next read would be refused as well, and ReadAll would
    // fail the test.
    rig.call([&] { pa->GetLastError(e); });
    EXPECT_EQ(e & CE_RXOVER, static_cast<int32_t>(CE_RXOVER));
    // The program asks what happened, which clears the error; the data is all there.
    rig.call([&] { pa->ClearCommError(nullptr, e); });
    EXPECT_EQ(e & CE_RXOVER, static_cast<int32_t>(CE_RXOVER));
    EXPECT_EQ(ReadAll(rig, *pa, 3000), data);
}

TEST_F(PortScenario, ReadTimeouts)
{
    pa = rig.openAt(*a, 115200);
    pb = rig.openAt(*b, 115200);
    std::vector<uint8_t> buf(10);
    // Starts at a value no read of 10 bytes can give, so the zero below must have been stored by
    // the call.
    uint32_t r = 99;
    // MAXDWORD interval: back at once with nothing.
    rig.call([&] { pa->SetCommTimeouts({0xFFFFFFFF, 0, 1000, 0, 0}); });
    auto t0 = rig.now();
    EXPECT_TRUE(rig.call([&] { return pa->ReadComm(buf, r); }));
    EXPECT_EQ(r, 0u);
    // No simulated time has passed, although the total timeout constant was set to 1000 ms: the
    // MAXDWORD interval takes precedence over it.
    EXPECT_EQ(rig.now(), t0);
    // 100 ms total, 4 of 10 bytes arrive.
    rig.call([&] { pa->SetCommTimeouts({0, 0, 100, 0, 0}); });
    WriteAll(rig, *pb, Pattern(4));
    t0 = rig.now();
    EXPECT_TRUE(rig.call([&] { return pa->ReadComm(buf, r); }));
    // The four bytes arrive within the first millisecond, but the read waits out its whole 100 ms
    // for the other six. Running out of time is still a success, with the count telling how much
    // came.
    EXPECT_GE(rig.now() - t0, 100 * kMs);
    EXPECT_EQ(r, 4u);
    buf.resize(4);
    EXPECT_EQ(buf, Pattern(4));
}

// The first write is taken in part: 40 of 100 bytes fill the queue. The second follows with no run
// of the clock between them, finds no room and takes nothing, which leaves CE_TXFULL as the last
// error.
TEST_F(PortScenario, AShortTransmitQueueReportsTxFull)
{
    pa = rig.openAt(*a, 115200, 4096, 40);
    uint32_t w = 0;
    auto data = Pattern(100);
    rig.call([&] { pa->WriteComm(data, w); });
    EXPECT_EQ(w, 40u);
    rig.call([&] { pa->WriteComm(data, w); });
    EXPECT_EQ(w, 0u);
    int32_t e = 0;
    rig.call([&] { pa->GetLastError(e); });
    EXPECT_EQ(e, static_cast<int32_t>(CE_TXFULL));
}

TEST_F(PortScenario, ModemLinesAndBreakCrossTheCableAndBecomeEvents)
{
    pa = rig.open(*a);
    pb = rig.open(*b);
    std::vector<std::pair<uint32_t, uint32_t>> notes;
    rig.call([&] {
        // The mask enables only CTS and DSR, and it governs the notifications. The carrier events
        // that the table expects are still recorded and can be collected.
        pa->SetCommEventMask(EV_CTS | EV_DSR);
        pa->EnableCommNotification([&](uint32_t code, uint32_t ev) { notes.push_back({code, ev}); });
    });
    struct Step {
        uint32_t escape;
        bool dtr, rts;      // b's outputs afterwards
        uint32_t events;    // what a collects (everything is cleared after each step)
    };
    // Over this cable b's RTS drives a's CTS, and b's DTR drives both DSR and carrier on a. The
    // bits ending in S give the new level and come only with a change of their own line: raising
    // RTS gives EV_CTS and EV_CTSS, lowering it gives EV_CTS alone, and EV_DSRS is absent there
    // although DSR is still up. Each row starts from the lines the row before it left.
    const Step steps[] = {
        {SETRTS, false, true, EV_CTS | EV_CTSS},
        {SETDTR, true, true, EV_DSR | EV_DSRS | EV_RLSD | EV_RLSDS},
        {CLRRTS, true, false, EV_CTS},
        {CLRDTR, false, false, EV_DSR | EV_RLSD},
    };
    for (const Step& s : steps) {
        rig.call([&] { pb->EscapeCommFunction(s.escape); });
        // b's outputs are right as soon as the call returns. The events on a need the 50 ms below,
        // because they travel back in a status report.
        EXPECT_EQ(b->outputs().dtr, s.dtr);
        EXPECT_EQ(b->outputs().rts, s.rts);
        rig.runFor(50 * kMs);
        uint32_t ev = 0;
        rig.call([&] { pa->GetCommEventMask(0xFFFFFFFF, ev); });
        ev &= EV_CTS | EV_CTSS | EV_DSR | EV_DSRS | EV_RLSD | EV_RLSDS;
        EXPECT_EQ(ev, s.events) << s.escape;
    }
    // The modem status as the application reads it (b: DTR and RTS off now).
    uint32_t ms = 0xFF;
    rig.call([&] { pa->GetModemStatus(ms); });
    EXPECT_EQ(ms & (MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON), 0u);

    // An enabled event left pending is notified every 100 ms until collected.
    notes.clear();
    rig.call([&] { pb->EscapeCommFunction(SETRTS); });
    rig.runFor(1000 * kMs);
    // Ten notifications fit in the 1000 ms. The bounds of 9 and 11 allow for where the first one
    // falls in the interval.
    size_t events = std::count_if(notes.begin(), notes.end(), [](auto& n) { return n.first == CN_EVENT; });
    EXPECT_GE(events, 9u);
    EXPECT_LE(events, 11u);

    // Break: held on the line until CLRBREAK.
    auto before = b->counters().breaksDetected;
    rig.call([&] { pa->EscapeCommFunction(SETBREAK); });
    EXPECT_TRUE(a->uart().breakOn());
    rig.runFor(20 * kMs);
    rig.call([&] { pa->EscapeCommFunction(CLRBREAK); });
    EXPECT_FALSE(a->uart().breakOn());
    rig.runFor(20 * kMs);
    // One break is counted once, however long it was held.
    EXPECT_EQ(b->counters().breaksDetected, before + 1);
}

// Changes the rate, events, timeouts and queues before the close, so that any setting surviving
// into the next open differs from the default checked below.
TEST_F(PortScenario, CloseAndReopenRestoreEveryDefault)
{
    pa = rig.openAt(*a, 57600);
    uint32_t word = 0;
    rig.call([&] {
        pa->SetCommEventMask(EV_RXCHAR, &word);
        pa->SetCommTimeouts({1, 2, 3, 4, 5});
        pa->EscapeCommFunction(IGNOREERRORONREADS);
        EXPECT_TRUE(pa->CloseComm());
    });
    int32_t err = 0;
    // A name without a port and a port that is already open are told apart by the error:
    // IE_HARDWARE for the first, IE_OPEN for the second.
    EXPECT_EQ(rig.vcomm().OpenComm("COM99", &err), nullptr);
    EXPECT_EQ(err, IE_HARDWARE);
    // The right side runs before the old handle is released, so it is CloseComm that frees the
    // name, not the destruction of the object.
    pa = rig.vcomm().OpenComm(rig.comName(*a), &err);
    ASSERT_TRUE(pa);
    EXPECT_EQ(rig.vcomm().OpenComm(rig.comName(*a), &err), nullptr);
    EXPECT_EQ(err, IE_OPEN);
    _DCB dcb{};
    _COMMTIMEOUTS to{};
    _COMMPROP prop{};
    // Starts nonzero so that the expected 0 has to come from the call.
    uint32_t events = 1;
    rig.call([&] {
        pa->GetCommState(dcb);
        pa->GetCommTimeouts(to);
        pa->GetCommProperties(prop);
        pa->GetCommEventMask(0, events);
    });
    // The rate stays 0 until the first SetCommState, and the receive queue below is 0 until a
    // SetupComm. Limits and byte size have defaults from the open on.
    EXPECT_EQ(dcb.BaudRate, 0u);
    EXPECT_EQ(dcb.DCBLength, 0u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.XonLim, 256u);
    EXPECT_EQ(dcb.XoffLim, 2304u);
    EXPECT_EQ(to.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(prop.dwCurrentRxQueue, 0u);
    EXPECT_EQ(prop.dwMaxBaud, BAUD_115200);
    EXPECT_EQ(prop.dwSettableBaud, 0x6EF70u);
    EXPECT_EQ(events, 0u);
    // The converter keeps its lines until the first line setting.
    EXPECT_EQ(a->uart().modemControl(), 0x0B);
}

}  // namespace

namespace {

// Transmission is judged by the characters that left converter b, since nobody reads at the closed
// end. 500 bytes need about 43 ms at this rate, well inside the 200 ms.
TEST_F(PortScenario, ClosingOnePortLeavesTheOtherPortsPollsRunning)
{
    pa = rig.openAt(*a, 115200);
    pb = rig.openAt(*b, 115200);
    EXPECT_TRUE(rig.call([&] { return pa->CloseComm(); }));
    auto before = b->counters().txChars;
    WriteAll(rig, *pb, Pattern(500));
    rig.runFor(200 * kMs);
    EXPECT_EQ(b->counters().txChars - before, 500u) << "the transmit poll still serves COM4";
    // And a port opened again later is served as well.
    pa = rig.open(*a);
    rig.runFor(50 * kMs);
    rig.call([&] { pa->PurgeComm(1); });  // what the converter kept while the port was closed
    // Seed 5 gives bytes that differ from the earlier pattern, so anything left from before the
    // reopening would spoil the comparison.
    WriteAll(rig, *pb, Pattern(100, 5));
    EXPECT_EQ(ReadAll(rig, *pa, 100), Pattern(100, 5));
}

}  // namespace

namespace {

// The data byte of the last vendor request `request` the converter was sent.
int LastData(const device::Converter& c, uint8_t request)
{
    // -1 is outside the range of a byte, so a request that was never sent cannot be mistaken for
    // one that carried 0.
    int out = -1;
    for (const auto& call : c.vendorCalls())
        if (call.bRequest == request && !call.data.empty()) out = call.data[0];
    return out;
}

TEST_F(PortScenario, BaudCodesModemControlAndEscapesAsTheConverterReceivesThem)
{
    // Opened without a line setting, so the escapes begin with DTR and RTS low. Each one then
    // changes a single bit: 0x08 with RTS is 0x0A, with DTR as well 0x0B, without RTS 0x09, and
    // without either 0x08 again.
    pa = rig.open(*a);
    // Escapes right after open start from OUT2 only.
    const std::pair<uint32_t, int> escapes[] = {{SETRTS, 0x0A}, {SETDTR, 0x0B}, {CLRRTS, 0x09}, {CLRDTR, 0x08}};
    for (auto [escape, mcr] : escapes) {
        rig.call([&] { pa->EscapeCommFunction(escape); });
        EXPECT_EQ(LastData(*a, NC_VENDOR_SET_MODEM_CONTROL), mcr) << escape;
    }
    rig.call([&] {
        pa->EscapeCommFunction(SETXOFF);
        pa->EscapeCommFunction(SETXON);
    });
    auto calls = a->vendorCalls();
    ASSERT_GE(calls.size(), 2u);
    // The expected request carries one data byte, the character itself: 0x13 is XOFF and 0x11 is
    // XON.
    auto sent = [](uint8_t ch) {
        return device::VendorCall{NC_VENDOR_REQUEST_TYPE_OUT, NC_VENDOR_SEND_IMMEDIATE, 0, 0, 1, {ch}};
    };
    EXPECT_EQ(calls[calls.size() - 2], sent(0x13));
    EXPECT_EQ(calls.back(), sent(0x11));

    struct Rate {
        uint32_t baud;
        int code;
    };
    // Code 0: the converter has no baud code for the rate; it is refused and the line keeps
    // the rate before.
    const Rate rates[] = {{CBR_110, 0},  {CBR_14400, 0}, {CBR_56000, 11}, {110, 0},    {1800, 0},
                          {14400, 0},    {12345, 0},     {100000, 0},     {28800, 0},  {300, 1},
                          {CBR_9600, 8}, {57600, 11},    {3600, 5},       {115200, 12}};
    int32_t lastCode = -1;
    for (auto r : rates) {
        _DCB dcb = EngineMachine::Dcb(r.baud);
        // Clearing for each rate matters twice: a refused rate must leave the list empty, and an
        // accepted one must not be judged by the code of an earlier rate.
        a->clearTrace();
        const bool ok = rig.call([&] { return pa->SetCommState(dcb); });
        EXPECT_EQ(ok, r.code != 0) << r.baud;
        if (!ok) {
            int32_t e = 0;
            rig.call([&] { pa->GetLastError(e); });
            EXPECT_EQ(e, IE_BAUDRATE) << r.baud;
            EXPECT_TRUE(a->vendorCalls().empty()) << r.baud;
            continue;
        }
        EXPECT_EQ(LastData(*a, NC_VENDOR_SET_BAUD_RATE), r.code) << r.baud;
        lastCode = r.code;
    }
    // The last row has to be an accepted one, as the line table below relies on starting from
    // 115200.
    EXPECT_EQ(lastCode, 12);
    struct Lines {
        uint32_t bitMask;
        int mcr;
        int ctsHandshake;
    };
    // DTR falls with fDTRDisable unless fDTRAlwaysOn is set too. RTS falls with fRTSDisable unless
    // fRTSAlwaysOn is set, but in these rows fDTRDisable lowers it in every case: the second row
    // gives 0x08, not 0x0A, and in the last row even fRTSAlwaysOn does not bring it back.
    const Lines lines[] = {{0, 0x0B, 0},
                           {fDTRDisable, 0x08, 0},
                           {fDTRDisable | fDTRAlwaysOn, 0x09, 0},
                           {fRTSDisable, 0x09, 0},
                           {fRTSDisable | fDTRAlwaysOn, 0x09, 0},
                           {fRTSDisable | fRTSAlwaysOn | fOutXCTSFlow, 0x0B, 1},
                           {fRTSDisable | fDTRDisable | fRTSAlwaysOn, 0x08, 0}};
    const uint32_t bauds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600};
    // Every row takes its own rate by index, so a row added to `lines` needs a further rate here
    // or the index would run past the array.
    static_assert(std::size(bauds) >= std::size(lines));
    size_t next = 0;
    for (auto l : lines) {
        // A new rate each time, so that request 12 goes out.
        _DCB dcb = EngineMachine::Dcb(bauds[next++], 8, NOPARITY, ONESTOPBIT, l.bitMask);
        EXPECT_TRUE(rig.call([&] { return pa->SetCommState(dcb); }));
        EXPECT_EQ(LastData(*a, NC_VENDOR_SET_MODEM_CONTROL), l.mcr) << l.bitMask;
        EXPECT_EQ(LastData(*a, NC_VENDOR_SET_CTS_HANDSHAKE), l.ctsHandshake) << l.bitMask;
        // Compares DTR and RTS in the converter's register with the byte sent, to show that the
        // request took effect as well.
        EXPECT_EQ(a->uart().modemControl() & 0x03, l.mcr & 0x03) << l.bitMask;
    }
}

// The CTS handshake follows fOutXCTSFlow also when the rate stays: request 12 goes out on its
// own, between the line control and the modem control; after a baud change the order stays
// 5, 11, 12.
TEST_F(PortScenario, CtsHandshakeFollowsTheSettingAtTheSameRate)
{
    pa = rig.openAt(*a, 9600);
    struct Step {
        uint32_t baud;
        uint32_t bitMask;
        std::vector<uint8_t> requests;
        bool handshake;
    };
    constexpr uint8_t baud = NC_VENDOR_SET_BAUD_RATE, aux = NC_VENDOR_SET_AUX, cts = NC_VENDOR_SET_CTS_HANDSHAKE;
    constexpr uint8_t mcr = NC_VENDOR_SET_MODEM_CONTROL, msr = NC_VENDOR_GET_MODEM_STATUS;
    // The steps are a sequence. The first turns the handshake on at the rate already set, the
    // second repeats it and sends only the modem control, and the third turns it off. The fourth
    // changes rate and handshake together. The last adds fOutX, for which the converter receives
    // no request of its own.
    const Step steps[] = {{9600, fBinary | fOutXCTSFlow, {cts, mcr}, true},
                          {9600, fBinary | fOutXCTSFlow, {mcr}, true},
                          {9600, fBinary, {cts, mcr}, false},
                          {19200, fBinary | fOutXCTSFlow, {baud, aux, cts, mcr, msr}, true},
                          {19200, fBinary | fOutXCTSFlow | fOutX, {mcr}, true}};
    for (const auto& s : steps) {
        a->clearTrace();
        _DCB dcb = EngineMachine::Dcb(s.baud, 8, NOPARITY, ONESTOPBIT, s.bitMask);
        ASSERT_TRUE(rig.call([&] { return pa->SetCommState(dcb); }));
        EXPECT_EQ(Requests(*a), Named(s.requests)) << s.baud << " " << s.bitMask;
        EXPECT_EQ(a->uart().ctsHandshake(), s.handshake) << s.baud << " " << s.bitMask;
    }
}

}  // namespace

namespace {

TEST_F(PortScenario, QueueStatusReportsTheHoldsFromHandshakeAndModemStatus)
{
    pa = rig.open(*a);
    pb = rig.open(*b);
    _DCB dcb = EngineMachine::Dcb(9600, 8, NOPARITY, ONESTOPBIT, fBinary | fOutXCTSFlow);
    rig.call([&] { pa->SetCommState(dcb); });
    // Runs the clock before asking, so that a line change on b has reached a as a status report.
    // The whole mask is returned, and the comparisons therefore also rule out any hold other than
    // the one expected.
    auto holds = [&] {
        _COMSTAT st{};
        rig.runFor(20 * kMs);
        rig.call([&] { pa->GetCommQueueStatus(st); });
        return st.BitMask;
    };
    rig.call([&] { pb->EscapeCommFunction(CLRRTS); });
    EXPECT_EQ(holds(), fCtsHold);
    rig.call([&] { pb->EscapeCommFunction(SETRTS); });
    EXPECT_EQ(holds(), 0u);
    // The hold comes from the port's own escape, not from a received character, and it shows
    // although fOutX is off in these settings.
    rig.call([&] { pa->EscapeCommFunction(SETXOFF); });
    EXPECT_EQ(holds(), fXoffHold);
    rig.call([&] { pa->EscapeCommFunction(SETXON); });
    EXPECT_EQ(holds(), 0u);
}

}  // namespace

namespace {

TEST_F(PortScenario, EscapeCodesPropertiesErrorsAndCommConfig)
{
    pa = rig.openAt(*a, 115200);
    pb = rig.openAt(*b, 115200);
    auto lastError = [&] {
        // Starts at 1 so that an expected 0 must have been written by the call.
        int32_t e = 1;
        rig.call([&] { pa->GetLastError(e); });
        return e;
    };
    struct Escape {
        uint32_t code;
        bool result;
        int32_t error;
    };
    // Accepted and refused codes are mixed on purpose of order: GETCOMBASEIRQ follows the refused
    // GETCOMMAX and still expects error 0, so an accepted escape replaces the last error.
    const Escape escapes[] = {{0, true, 0},           {RESETDEV, true, 0},      {GETLPTMAX, false, IE_EXTINVALID},
                              {GETCOMMAX, false, IE_EXTINVALID}, {GETCOMBASEIRQ, true, 0}, {GETCOMBASEIRQ1, true, 0},
                              {14, false, IE_EXTINVALID}, {15, false, IE_EXTINVALID}, {17, false, IE_EXTINVALID},
                              {18, false, IE_EXTINVALID}, {22, false, IE_EXTINVALID}, {199, false, IE_EXTINVALID},
                              {CLRTIMERLOGIC, true, 0},   {ENABLETIMERLOGIC, true, 0}};
    for (const Escape& e : escapes) {
        a->clearTrace();
        // A marker value: even the codes that succeed, GETCOMBASEIRQ among them, must leave the
        // caller's output alone.
        uint32_t out = 0x5A5A5A5A;
        EXPECT_EQ(rig.call([&] { return pa->EscapeCommFunction(e.code, nullptr, &out); }), e.result) << e.code;
        EXPECT_EQ(lastError(), e.error) << e.code;
        EXPECT_EQ(out, 0x5A5A5A5Au) << e.code;
        EXPECT_TRUE(Requests(*a).empty()) << e.code;
    }
    // The last error stays until ClearCommError hands it over once more.
    rig.call([&] { pa->EscapeCommFunction(14); });
    EXPECT_EQ(lastError(), IE_EXTINVALID);
    EXPECT_EQ(lastError(), IE_EXTINVALID);
    int32_t cleared = 0;
    rig.call([&] { pa->ClearCommError(nullptr, cleared); });
    EXPECT_EQ(cleared, IE_EXTINVALID);
    EXPECT_EQ(lastError(), 0);

    // PEEKCHAR: nothing queued is FALSE without an error; else the next byte, not taken.
    uint8_t peek = 0;
    EXPECT_FALSE(rig.call([&] { return pa->EscapeCommFunction(PEEKCHAR, nullptr, &peek); }));
    EXPECT_EQ(lastError(), 0);
    WriteAll(rig, *pb, Pattern(3));
    rig.runFor(20 * kMs);
    // Peeking twice must give the same byte, and the read after it must still return all three.
    for (int i = 0; i < 2; ++i) {
        peek = 0;
        EXPECT_TRUE(rig.call([&] { return pa->EscapeCommFunction(PEEKCHAR, nullptr, &peek); }));
        EXPECT_EQ(peek, Pattern(3)[0]);
    }
    EXPECT_EQ(ReadAll(rig, *pa, 3), Pattern(3));

    _COMMPROP prop;
    // The fill makes a field the port forgets to write show up as 0xCD bytes instead of passing as
    // zero.
    std::memset(&prop, 0xCD, sizeof prop);
    rig.call([&] { pa->GetCommProperties(prop); });
    EXPECT_EQ(prop.wPacketLength, 64);
    EXPECT_EQ(prop.wPacketVersion, 0xFFFF);
    EXPECT_EQ(prop.dwServiceMask, SP_SERIALCOMM);
    EXPECT_EQ(prop.dwReserved1 | prop.dwMaxTxQueue | prop.dwMaxRxQueue, 0u);
    EXPECT_EQ(prop.dwMaxBaud, BAUD_115200);
    EXPECT_EQ(prop.dwProvSubType, PST_RS232);
    EXPECT_EQ(prop.dwProvCapabilities, 0xDBu);
    EXPECT_EQ(prop.dwSettableParams, 0x3Fu);
    // The mask has no bit for 1800 or 14400, two of the rates that SetCommState refuses with
    // IE_BAUDRATE.
    EXPECT_EQ(prop.dwSettableBaud, 0x6EF70u);
    // Four bits for 5, 6, 7 and 8 data bits, in line with the refusal of a byte size of 4. The
    // next word holds three stop bit settings in its low byte and five parities in its high byte.
    EXPECT_EQ(prop.wSettableData, 0x000F);
    EXPECT_EQ(prop.wSettableStopParity, 0x1F07);
    EXPECT_EQ(prop.dwCurrentTxQueue, 4096u);
    EXPECT_EQ(prop.dwCurrentRxQueue, 4096u);
    EXPECT_EQ(prop.dwProvSpec1 | prop.dwProvSpec2 | prop.wcProvChar[0], 0u);

    // A short size word: TRUE, 52 stored, nothing written; a short record is refused.
    COMMCONFIG cc;
    std::memset(&cc, 0xEE, sizeof cc);
    uint32_t size = 40;
    EXPECT_TRUE(rig.call([&] { return pa->GetCommConfig(&cc, size); }));
    EXPECT_EQ(size, 52u);
    EXPECT_EQ(cc.dwSize, 0xEEEEEEEEu);
    // One byte less than the full 52 is enough for a refusal.
    EXPECT_FALSE(rig.call([&] { return pa->SetCommConfig(cc, 51); }));
    EXPECT_EQ(lastError(), IE_INVALIDPARAM);
    // A whole record: the Win32 DCB becomes the port's settings and comes back.
    std::memset(&cc, 0, sizeof cc);
    cc.dcb.DCBlength = 28;
    cc.dcb.BaudRate = 19200;
    cc.dcb.Flags = WIN32_DCB_fBinary | WIN32_DCB_fOutxCtsFlow | 0x3030;  // DTR and RTS control not carried
    cc.dcb.ByteSize = 7;
    cc.dcb.Parity = ODDPARITY;
    cc.dcb.EvtChar = 0x7E;
    a->clearTrace();
    EXPECT_TRUE(rig.call([&] { return pa->SetCommConfig(cc, 52); }));
    // Format and rate both change here, so this is the full sequence: line control ahead of the
    // rate, then the requests that follow a rate change.
    EXPECT_EQ(Requests(*a), Named({NC_VENDOR_SET_LINE_CONTROL, NC_VENDOR_SET_BAUD_RATE, NC_VENDOR_SET_AUX,
                                   NC_VENDOR_SET_CTS_HANDSHAKE, NC_VENDOR_SET_MODEM_CONTROL,
                                   NC_VENDOR_GET_MODEM_STATUS}));
    EXPECT_EQ(LastData(*a, NC_VENDOR_SET_CTS_HANDSHAKE), 1);
    _DCB dcb{};
    rig.call([&] { pa->GetCommState(dcb); });
    // Equality, not a bit test: it shows that the 0x3030 of the Win32 flags left nothing behind in
    // the port's mask.
    EXPECT_EQ(dcb.BitMask, fBinary | fOutXCTSFlow);
    EXPECT_EQ(dcb.EvtChar1, 0x7E);
    std::memset(&cc, 0, sizeof cc);
    size = 52;
    EXPECT_TRUE(rig.call([&] { return pa->GetCommConfig(&cc, size); }));
    EXPECT_EQ(cc.dwSize, 52u);
    EXPECT_EQ(cc.wVersion, 0x100);
    EXPECT_EQ(cc.dwProviderSubType, 1u);
    EXPECT_EQ(cc.dcb.DCBlength, 28u);
    EXPECT_EQ(cc.dcb.BaudRate, 19200u);
    // The flags do not come back, although the port has fBinary and fOutXCTSFlow set. A program
    // that passes this record on to SetCommConfig therefore has to fill them in first.
    EXPECT_EQ(cc.dcb.Flags, 0u);
    // The record handed in had both limits at 0; what comes back are the port's defaults.
    EXPECT_EQ(cc.dcb.XonLim, 256);
    EXPECT_EQ(cc.dcb.XoffLim, 2304);
    EXPECT_EQ(cc.dcb.ByteSize, 7);
    EXPECT_EQ(cc.dcb.Parity, ODDPARITY);
    EXPECT_EQ(cc.dcb.EvtChar, 0x7E);
}

}  // namespace
