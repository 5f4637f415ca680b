// A port through what users do to it, seen through VCOMM's client interface: the converter
// unplugged and plugged again under an open port, a close refused while it is gone, another
// converter going, the enumerator removing ports still held open, line errors a reading
// program must be able to clear, and a set-up without a receive queue.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "device/cables.h"
#include "device/line.h"
#include "host/enumerator/enumerator.h"
#include "host/kernel/verifier.h"
#include "host/usb/bus.h"
#include "platform/vmm.h"
#include "tests/support/engine_fixture.h"

using namespace wqn;
using namespace wqn::testing;
using kernel::kMs;

namespace {

std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

// A reading program: on a refused read it asks what happened (ClearCommError) and reads
// again, as Windows programs do. The errors it was told of are kept.
struct Reader {
    EngineMachine& rig;
    vcomm::ComPort& port;
    uint32_t errors = 0;
    unsigned refused = 0;

    std::vector<uint8_t> read(size_t n, kernel::Nanos limit = 3000 * kMs)
    {
        std::vector<uint8_t> got;
        kernel::Nanos end = rig.now() + limit;
        rig.call([&] {
            std::vector<uint8_t> buf(512);
            while (got.size() < n && rig.now() < end) {
                uint32_t r = 0;
                if (!port.ReadComm(std::span(buf).first(std::min(buf.size(), n - got.size())), r)) {
                    ++refused;
                    int32_t e = 0;
                    port.ClearCommError(nullptr, e);
                    errors |= uint32_t(e);
                    Time_Slice_Sleep(5);
                    continue;
                }
                got.insert(got.end(), buf.begin(), buf.begin() + r);
                if (r == 0) Time_Slice_Sleep(5);
            }
        });
        return got;
    }
};

class PortRecovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto pair = rig.plugNullModem();
        a = pair.first;
        b = pair.second;
        ASSERT_TRUE(a && b);
    }
    void TearDown() override
    {
        pa.reset();
        pb.reset();
        rig.unload();
        for (const auto& s : rig.machine().verifier().stops()) ADD_FAILURE() << s.message;
    }
    // A writing program: what the port did not take is written again after ClearCommError
    // (a pending line error refuses a write). The errors it was told of are kept.
    void write(vcomm::ComPort& port, const std::vector<uint8_t>& data)
    {
        size_t off = 0;
        rig.call([&] {
            for (int tries = 0; off < data.size() && tries < 10; ++tries) {
                uint32_t w = 0;
                port.WriteComm(std::span(data).subspan(off), w);
                off += w;
                if (off < data.size()) {
                    int32_t e = 0;
                    port.ClearCommError(nullptr, e);
                    writeErrors |= uint32_t(e);
                }
            }
        });
        EXPECT_EQ(off, data.size());
    }
    uint32_t writeErrors = 0;
    // Bytes cross the cable both ways and arrive whole.
    void expectBothWays(const std::string& tag)
    {
        const auto ab = Text("a to b " + tag), ba = Text("b to a " + tag);
        write(*pa, ab);
        write(*pb, ba);
        Reader ra{rig, *pa}, rb{rig, *pb};
        EXPECT_EQ(rb.read(ab.size()), ab) << tag;
        EXPECT_EQ(ra.read(ba.size()), ba) << tag;
    }
    void unplugA()
    {
        rig.unplug(*a);
        rig.runFor(100 * kMs);
    }
    void replugA()
    {
        ASSERT_TRUE(rig.replug(*a));
        device::connectNullModem(*a, *b);
        rig.runFor(300 * kMs);
    }

    EngineMachine rig;
    std::shared_ptr<device::Converter> a, b;
    std::unique_ptr<vcomm::ComPort> pa, pb;
};

// The converter comes back at its power-on 9600 8N1 with its lines low: the port's line
// format, rate, handshake and modem control go back to it, and reception, transmission and
// status reports run again, without a call from the program that holds the port.
TEST_F(PortRecovery, ReplugUnderAnOpenPortRestoresTheLineAndRestartsTheChains)
{
    pa = rig.open(*a);
    pb = rig.open(*b);
    _DCB dcb = EngineMachine::Dcb(19200, 7, EVENPARITY, TWOSTOPBITS, fBinary | fParity | fOutXCTSFlow);
    ASSERT_TRUE(rig.call([&] { return pa->SetCommState(dcb); }));
    ASSERT_TRUE(rig.call([&] { return pb->SetCommState(dcb); }));
    rig.call([&] { pa->EscapeCommFunction(CLRDTR); });
    rig.call([&] { pa->SetCommEventMask(EV_DSR); });
    expectBothWays("before");

    unplugA();
    a->clearTrace();
    replugA();
    EXPECT_EQ(device::toString(a->lineFormat()), "19200 7E2");
    EXPECT_TRUE(a->uart().ctsHandshake());
    EXPECT_FALSE(a->outputs().dtr) << "the program had lowered DTR";
    EXPECT_TRUE(a->outputs().rts);
    expectBothWays("after");

    // The status chain runs again: b's DTR is a's DSR.
    uint32_t events = 0;
    rig.call([&] { pa->GetCommEventMask(0xFFFFFFFF, events); });
    rig.call([&] { pb->EscapeCommFunction(CLRDTR); });
    rig.runFor(100 * kMs);
    rig.call([&] { pa->GetCommEventMask(0xFFFFFFFF, events); });
    EXPECT_TRUE(events & EV_DSR) << "no status report after the return";

    // The same settings once more: the line stays as it is.
    ASSERT_TRUE(rig.call([&] { return pa->SetCommState(dcb); }));
    EXPECT_EQ(device::toString(a->lineFormat()), "19200 7E2");
    EXPECT_TRUE(rig.call([&] { return pa->CloseComm(); }));
}

// A close refused while the converter is gone changes nothing: the port stays open and
// whole, works again once the converter is back, and then closes and opens again.
TEST_F(PortRecovery, ACloseRefusedWhileTheConverterIsGoneLeavesThePortWorking)
{
    pa = rig.openAt(*a, 115200);
    pb = rig.openAt(*b, 115200);
    const std::string name = rig.comName(*a);
    unplugA();
    int32_t e = 0;
    EXPECT_FALSE(rig.call([&] { return pa->CloseComm(); }));
    rig.call([&] { pa->GetLastError(e); });
    EXPECT_EQ(e, IE_OPEN);

    replugA();
    expectBothWays("after a refused close");
    // Also after a new set-up, which a program may make.
    ASSERT_TRUE(rig.call([&] { return pa->SetupComm(4096, 0); }));
    rig.call([&] {
        _DCB dcb = EngineMachine::Dcb(115200);
        pa->SetCommState(dcb);
    });
    expectBothWays("after a new set-up");

    EXPECT_TRUE(rig.call([&] { return pa->CloseComm(); }));
    pa = rig.call([&] { return rig.vcomm().OpenComm(name, &e); });
    ASSERT_TRUE(pa) << "reopening " << name << " refused with " << e;
    ASSERT_TRUE(rig.call([&] { return pa->SetupComm(4096, 0); }));
}

// Another converter going does not stop this port's line from following its settings.
TEST_F(PortRecovery, AnotherConverterGoingLeavesTheLineFollowingTheSettings)
{
    auto c = rig.plugLoopback();
    ASSERT_TRUE(c);
    pa = rig.openAt(*a, 9600);
    rig.unplug(*c);
    _DCB dcb = EngineMachine::Dcb(38400, 8, ODDPARITY, ONESTOPBIT, fBinary | fParity);
    EXPECT_TRUE(rig.call([&] { return pa->SetCommState(dcb); }));
    EXPECT_EQ(device::toString(a->lineFormat()), "38400 8O1");
}

// The enumerator removes every port record while programs still hold ports open: the
// handles stay usable (nothing reaches freed memory; ASan watches) and close cleanly.
TEST_F(PortRecovery, PortsHeldOpenThroughTheEnumeratorsShutdownCloseCleanly)
{
    pa = rig.openAt(*a, 9600);
    pb = rig.openAt(*b, 9600);
    rig.call([&] { rig.machine().get<enumerator::Enumerator>().Shutdown(); });
    rig.runFor(50 * kMs);
    for (vcomm::ComPort* port : {pb.get(), pa.get()}) {
        rig.call([&] {
            std::vector<uint8_t> buf(16);
            uint32_t n = 0;
            port->WriteComm(Text("late"), n);
            port->ReadComm(buf, n);
            _DCB dcb{};
            port->GetCommState(dcb);
            _COMSTAT st{};
            int32_t e = 0;
            port->ClearCommError(&st, e);
            EXPECT_TRUE(port->CloseComm());
        });
    }
    rig.runFor(50 * kMs);
}

// A program that only reads: the early warning at the hold level and the I/O error of a
// failed bulk IN pipe refuse its reads, ClearCommError tells it of them and clears them,
// and the next read goes on with the data.
TEST_F(PortRecovery, AReadOnlyClientRecoversWithReadClearErrorRead)
{
    pa = rig.openAt(*a, 115200, 8192);
    pb = rig.openAt(*b, 115200);
    std::vector<uint8_t> data(3000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + (i >> 8));
    write(*pb, data);
    rig.runFor(500 * kMs);
    // The queue is above the hold level: the read is refused; the status says why.
    std::vector<uint8_t> buf(100);
    uint32_t r = 0;
    EXPECT_FALSE(rig.call([&] { return pa->ReadComm(buf, r); }));
    _COMSTAT st{};
    int32_t e = 0;
    rig.call([&] { pa->ClearCommError(&st, e); });
    EXPECT_EQ(uint32_t(e) & CE_RXOVER, CE_RXOVER);
    EXPECT_EQ(uint32_t(e) & CE_OVERRUN, 0u) << "nothing was lost";
    EXPECT_EQ(st.cbInque, 3000u);
    Reader ra{rig, *pa};
    EXPECT_EQ(ra.read(data.size()), data);
    EXPECT_EQ(ra.refused, 0u);

    // A bulk IN error: reception stops with CE_IOE; a receive purge starts it again and the
    // reader clears the error it is refused with.
    usb::Fault f;
    f.kind = usb::FaultKind::Error;
    f.endpoint = 0x82;
    f.count = 1;
    rig.bus().addFault(rig.busPort(*a), f);
    write(*pb, Text("lost"));
    rig.runFor(200 * kMs);
    rig.call([&] { pa->PurgeComm(1); });
    rig.runFor(50 * kMs);
    write(*pb, Text("after the purge"));
    EXPECT_EQ(ra.read(15), Text("after the purge"));
    EXPECT_EQ(ra.errors & CE_IOE, CE_IOE);
    EXPECT_EQ(ra.refused, 1u);
}

// A set-up without a receive queue still sends what is written, also when it is the only
// port set up and when another port closes.
TEST_F(PortRecovery, SetupWithoutAReceiveQueueStillTransmits)
{
    pa = rig.open(*a, 0);
    rig.call([&] {
        _DCB dcb = EngineMachine::Dcb(115200);
        pa->SetCommState(dcb);
    });
    const auto text = Text("sent without a receive queue");
    write(*pa, text);
    rig.runFor(100 * kMs);
    EXPECT_EQ(a->counters().txChars, text.size());

    pb = rig.openAt(*b, 115200);
    EXPECT_TRUE(rig.call([&] { return pb->CloseComm(); }));
    pb.reset();
    write(*pa, text);
    rig.runFor(100 * kMs);
    EXPECT_EQ(a->counters().txChars, 2 * text.size());
}

// The capability words list exactly the rates the port accepts.
TEST_F(PortRecovery, SettableBaudListsExactlyTheRatesThePortRuns)
{
    pa = rig.open(*a);
    _COMMPROP prop{};
    rig.call([&] { pa->GetCommProperties(prop); });
    const std::pair<uint32_t, uint32_t> rates[] = {
        {BAUD_075, 75},       {BAUD_110, 110},     {BAUD_134_5, 134},   {BAUD_150, 150},     {BAUD_300, 300},
        {BAUD_600, 600},      {BAUD_1200, 1200},   {BAUD_1800, 1800},   {BAUD_2400, 2400},   {BAUD_4800, 4800},
        {BAUD_7200, 7200},    {BAUD_9600, 9600},   {BAUD_14400, 14400}, {BAUD_19200, 19200}, {BAUD_38400, 38400},
        {BAUD_56K, 56000},    {BAUD_128K, 128000}, {BAUD_115200, 115200}, {BAUD_57600, 57600}};
    for (auto [bit, rate] : rates) {
        _DCB dcb = EngineMachine::Dcb(rate);
        const bool ok = rig.call([&] { return pa->SetCommState(dcb); });
        EXPECT_EQ(ok, (prop.dwSettableBaud & bit) != 0) << rate;
    }
}

}  // namespace

namespace {

// Plugging a converter with each allocation on its way failing in turn (the bus's device
// object, AddDevice, the start): the plug fails cleanly or the converter comes up, and a
// converter plugged after it always gets its COM name and a port that opens.
TEST(PlugUnderFaults, EachAllocationFailingInTurnLeavesTheNextConverterNamed)
{
    EngineMachine rig;
    auto& v = rig.machine().verifier();
    const uint64_t before = v.allocations();
    auto probe = rig.plug();
    ASSERT_TRUE(probe);
    const uint64_t sites = v.allocations() - before;
    rig.unplug(*probe);
    ASSERT_GT(sites, 3u);
    std::printf("plugging makes %llu allocations\n", (unsigned long long)sites);
    for (uint64_t n = 1; n <= sites; ++n) {
        auto failing = std::make_shared<device::Converter>();
        v.failNth(n);
        auto at = rig.bus().plug(failing);
        rig.runFor(200 * kMs);
        v.stopFailing();
        auto next = rig.plug();
        EXPECT_TRUE(next) << "allocation " << n << " of " << sites;
        if (next) {
            auto port = rig.open(*next);
            EXPECT_TRUE(port) << "allocation " << n;
            if (port) rig.call([&] { port->CloseComm(); });
            rig.unplug(*next);
        }
        if (at) rig.bus().unplug(*at);
        rig.runFor(100 * kMs);
    }
    rig.unload();
    for (const auto& s : v.stops()) ADD_FAILURE() << s.message;
}

// AddDevice failing for one converter (its first allocation fails): the converter gets no
// device object, and the converters plugged after it are numbered and get their ports.
PDRIVER_ADD_DEVICE gRealAddDevice;
kernel::Verifier* gVerifier;
bool gFailNextAdd;

NTSTATUS FailingAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    if (gFailNextAdd) {
        gFailNextAdd = false;
        gVerifier->failNth(1);
        NTSTATUS s = gRealAddDevice(driver, pdo);
        gVerifier->stopFailing();
        return s;
    }
    return gRealAddDevice(driver, pdo);
}

TEST(PlugUnderFaults, AConverterWhoseAddDeviceFailedTakesNoNumberFromTheNext)
{
    EngineMachine rig;
    PDRIVER_OBJECT driver = rig.machine().driverObject();
    gRealAddDevice = driver->DriverExtension->AddDevice;
    gVerifier = &rig.machine().verifier();
    driver->DriverExtension->AddDevice = FailingAddDevice;
    gFailNextAdd = true;
    auto failed = std::make_shared<device::Converter>();
    auto at = rig.bus().plug(failed);
    ASSERT_TRUE(at);
    rig.runFor(200 * kMs);
    EXPECT_FALSE(gFailNextAdd);
    for (int i = 0; i < 2; ++i) {
        auto next = rig.plug();
        ASSERT_TRUE(next) << "converter " << i << " after the failed one got no COM name";
        EXPECT_EQ(rig.comName(*next), "COM" + std::to_string(3 + i));
        auto port = rig.open(*next);
        EXPECT_TRUE(port);
        if (port) rig.call([&] { port->CloseComm(); });
    }
    rig.bus().unplug(*at);
    rig.runFor(100 * kMs);
    driver->DriverExtension->AddDevice = gRealAddDevice;
    rig.unload();
    for (const auto& s : rig.machine().verifier().stops()) ADD_FAILURE() << s.message;
}

}  // namespace
