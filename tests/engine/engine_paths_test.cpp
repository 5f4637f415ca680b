// The three request chains, the polls and the notification timer against a host device
// that the test completes by hand (exact statuses, packet sizes, timing).
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "fake_stack.h"
#include "host/kernel/debug_output.h"
#include "host/kernel/verifier.h"

using namespace wqn;
using namespace wqn::testing;

namespace {

constexpr int kInt = 0, kIn = 1, kOut = 2;

std::vector<uint8_t> Bytes(size_t n, uint8_t first = 0)
{
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

struct Notes {
    std::vector<std::pair<ULONG, ULONG>> calls;  // (code, events)
};
Notes* gNotes = nullptr;
VOID Record(HPORT, ULONG_PTR, ULONG code, ULONG events) { gNotes->calls.push_back({code, events}); }

class EnginePaths : public ::testing::Test {
protected:
    EnginePaths() : stack(m) {
        m.Call([] { NC_InitEngineTimers(); });
        gNotes = &notes;
    }
    ~EnginePaths() override { gNotes = nullptr; }

    // Lets the 1 ms polls run.
    void tick(kernel::Nanos d = 2 * kernel::kMs) { m.RunFor(d); }
    std::vector<uint8_t> read(ULONG n) {
        std::vector<uint8_t> out(n);
        ULONG got = 0;
        EXPECT_TRUE(m.Call([&] { return _Read(h, reinterpret_cast<PCHAR>(out.data()), n, &got); }));
        out.resize(got);
        return out;
    }
    ULONG write(const std::vector<uint8_t>& data) {
        ULONG n = 0;
        m.Call([&] { _Write(h, reinterpret_cast<PCHAR>(const_cast<uint8_t*>(data.data())), static_cast<ULONG>(data.size()), &n); });
        return n;
    }
    size_t stops() { return m.verifier().stops().size(); }

    Machine m;
    FakeStack stack;
    Notes notes;
    HPORT h = nullptr;
};

// ---- Receive ---------------------------------------------------------------------------

TEST_F(EnginePaths, ReceiveGoesStraightIntoTheQueueAndThroughTheBounceBufferAtTheWrap)
{
    h = stack.open(100);
    tick();
    auto& pd = stack.port().m_pd;
    ASSERT_EQ(stack.held(kIn).size(), 1u);
    EXPECT_EQ(FakeStack::currentUrb(stack.held(kIn)[0])->UrbBulkOrInterruptTransfer.TransferBuffer,
              NC_QueuePtr(pd.QInAddr));

    m.Call([&] { stack.complete(kIn, STATUS_SUCCESS, Bytes(64, 0)); });
    EXPECT_EQ(pd.QInCount, 64u);
    EXPECT_EQ(pd.QInPut, 64u);
    EXPECT_TRUE(pd.dwDetectedEvents & EV_RXCHAR);
    // 36 bytes of room before the end: the next packet goes to the staging buffer.
    PVOID bounce = stack.port().m_pInBounce;  // a packed member: copied, not referenced
    EXPECT_EQ(FakeStack::currentUrb(stack.held(kIn)[0])->UrbBulkOrInterruptTransfer.TransferBuffer, bounce);
    EXPECT_EQ(read(64), Bytes(64, 0));
    m.Call([&] { stack.complete(kIn, STATUS_SUCCESS, Bytes(50, 64)); });  // wraps: 36 + 14
    EXPECT_EQ(pd.QInPut, 14u);
    EXPECT_EQ(pd.QInCount, 50u);
    EXPECT_EQ(read(100), Bytes(50, 64));
    EXPECT_EQ(stops(), 0u);
}

TEST_F(EnginePaths, APacketThatDoesNotFitIsDroppedAndCountedAsAnOverrun)
{
    h = stack.open(100);
    tick();
    auto& pd = stack.port().m_pd;
    m.Call([&] { stack.complete(kIn, STATUS_SUCCESS, Bytes(40)); });
    m.Call([&] { stack.complete(kIn, STATUS_SUCCESS, Bytes(60)); });  // 40 + 60 = size: dropped
    EXPECT_EQ(pd.QInCount, 40u);
    // CE_RXOVER with CE_OVERRUN: bytes were lost, unlike the early warning at the hold level.
    EXPECT_EQ(pd.dwCommError, CE_RXOVER | CE_OVERRUN);
    std::vector<uint8_t> buf(10);
    ULONG got = 0;
    EXPECT_FALSE(m.Call([&] { return _Read(h, reinterpret_cast<PCHAR>(buf.data()), 10, &got); }));
    EXPECT_EQ(pd.dwLastError, static_cast<LONG>(CE_RXOVER | CE_OVERRUN));
}

TEST_F(EnginePaths, HoldKeepsAStoppedChainOffAbove2304UntilTheQueueFallsBelow256)
{
    h = stack.open(4096);
    tick();
    auto& port = stack.port();
    for (int i = 0; i < 37; ++i)  // 2368 bytes
        m.Call([&] { stack.complete(kIn, STATUS_SUCCESS, Bytes(64)); });
    EXPECT_TRUE(port.m_pd.dwCommError & CE_RXOVER);  // reached XoffLim
    EXPECT_EQ(port.m_pd.dwLastError & 0x0600, 0x0600);
    // A stall (nonzero status below 0x40000000) stops the chain; the hold keeps it off.
    m.Call([&] { stack.complete(kIn, static_cast<NTSTATUS>(0x00000101), {}); });
    tick();
    EXPECT_EQ(port.m_bInHeld, 1);
    EXPECT_TRUE(stack.held(kIn).empty());
    m.Call([&] { _EscapeFunction(h, IGNOREERRORONREADS, 0, nullptr); });
    read(2368 - 300);
    tick();
    EXPECT_TRUE(stack.held(kIn).empty()) << "300 bytes left: still held";
    read(100);
    tick();
    EXPECT_EQ(port.m_bInHeld, 0);
    EXPECT_EQ(stack.held(kIn).size(), 1u) << "below 256: the poll starts the chain again";
    EXPECT_EQ(stops(), 0u);
}

TEST_F(EnginePaths, BulkInErrorStopsReceptionUntilAReceivePurge)
{
    h = stack.open(1024);
    tick();
    m.Call([&] { stack.complete(kIn, static_cast<NTSTATUS>(0xC0000001), {}); });
    tick(10 * kernel::kMs);
    EXPECT_TRUE(stack.held(kIn).empty());
    EXPECT_TRUE(stack.ext().InSlot.Irp == nullptr);
    m.Call([&] { _Purge(h, 1); });
    tick();
    EXPECT_EQ(stack.held(kIn).size(), 1u);
    EXPECT_EQ(stops(), 0u);
}

TEST_F(EnginePaths, ReceiveEdgesHighWaterExactRoomEmptyPacketsAndNotificationMarks)
{
    h = stack.open(4096);
    tick();
    auto& port = stack.port();
    auto& pd = port.m_pd;
    auto target = [&] { return FakeStack::currentUrb(stack.held(kIn)[0])->UrbBulkOrInterruptTransfer.TransferBuffer; };
    // No read notification wanted: none, also not at the high-water mark, which exactly
    // 2304 bytes reach; the poll holds only above it.
    for (int i = 0; i < 36; ++i) m.Call([&] { stack.complete(kIn, STATUS_SUCCESS, Bytes(64)); });
    EXPECT_EQ(pd.QInCount, 2304u);
    EXPECT_EQ(pd.dwCommError, CE_RXOVER);
    tick();
    EXPECT_EQ(port.m_bInHeld, 0);
    EXPECT_TRUE(notes.calls.empty());
    m.Call([&] { _EscapeFunction(h, IGNOREERRORONREADS, 0, nullptr); });
    read(2304);
    // Room to the end exactly one packet: received straight into the queue, QInPut back to 0.
    for (int i = 0; i < 27; ++i) m.Call([&] { stack.complete(kIn, STATUS_SUCCESS, Bytes(64)); });
    EXPECT_EQ(target(), NC_QueuePtr(pd.QInAddr) + 4096 - 64);
    m.Call([&] { stack.complete(kIn, STATUS_SUCCESS, Bytes(64)); });
    EXPECT_EQ(pd.QInPut, 0u);
    EXPECT_EQ(pd.QInCount, 28u * 64);
    // An empty completion marks EV_RXCHAR, stamps the time and notifies for the waiting bytes.
    m.Call([&] { _SetReadCallback(h, 1, Record, 3); });
    pd.dwDetectedEvents = 0;
    pd.dwLastReceiveTime = 0xFFFFFFFF;
    m.Call([&] { stack.complete(kIn, STATUS_SUCCESS, {}); });
    EXPECT_EQ(pd.QInCount, 28u * 64);
    EXPECT_EQ(pd.dwDetectedEvents, EV_RXCHAR);
    EXPECT_LE(pd.dwLastReceiveTime, 429496u);
    ASSERT_EQ(notes.calls.size(), 1u);
    EXPECT_EQ(notes.calls[0].first, CN_RECEIVE);
    // While a CN_RECEIVE runs, a completion stores its bytes and notifies nobody.
    port.m_Notify |= NC_NOTIFY_RECEIVE;
    m.Call([&] { stack.complete(kIn, STATUS_SUCCESS, Bytes(10)); });
    port.m_Notify &= ~NC_NOTIFY_RECEIVE;
    EXPECT_EQ(pd.QInCount, 28u * 64 + 10);
    EXPECT_EQ(notes.calls.size(), 1u);
}

TEST_F(EnginePaths, AReceivePurgeThatCannotEndTheRequestEmptiesTheQueueWhereItsPacketLands)
{
    h = stack.open(1024);
    tick();
    auto& pd = stack.port().m_pd;
    m.Call([&] { stack.complete(kIn, STATUS_SUCCESS, Bytes(10)); });  // the next one receives at 10
    // From inside a notification (DISPATCH_LEVEL) the request cannot be waited for.
    m.Call([&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        _Purge(h, 1);
        KeLowerIrql(old);
    });
    EXPECT_EQ(pd.QInCount, 0u);
    m.Call([&] { stack.complete(kIn, STATUS_SUCCESS, Bytes(5, 100)); });
    EXPECT_EQ(read(100), Bytes(5, 100));
    // A cancel that times out leaves the request out as well.
    stack.honourCancel = false;
    m.Call([&] { _Purge(h, 1); });
    stack.honourCancel = true;
    m.Call([&] { stack.complete(kIn, STATUS_SUCCESS, Bytes(7, 200)); });
    EXPECT_EQ(read(100), Bytes(7, 200));
    EXPECT_EQ(stops(), 0u);
}

TEST_F(EnginePaths, BuffersARequestOutlivingItsCancelStillHoldsAreFreedOnlyWhenItIsBack)
{
    h = stack.open(1024);
    tick();
    stack.honourCancel = false;
    m.Call([&] { _Close(h); });  // the cancels time out: the requests stay with the bus
    m.Call([&] {
        LONG err;
        h = _PreOpen(const_cast<PCHAR>("COM9"), 0, &err);
        _Setup(h, nullptr, 1024, nullptr, 0);  // the queues of the last opening are replaced
    });
    auto& pd = stack.port().m_pd;
    ASSERT_EQ(stack.held(kIn).size(), 1u);
    PVOID oldQueue = FakeStack::currentUrb(stack.held(kIn)[0])->UrbBulkOrInterruptTransfer.TransferBuffer;
    ASSERT_NE(oldQueue, NC_QueuePtr(pd.QInAddr)) << "the old queue was freed under the bus and handed out again";
    EXPECT_TRUE(m.kernel().isPoolBlock(oldQueue)) << "freed while the bus may still write into it";
    // It completes late with data: nothing of it is counted in the new queue.
    stack.honourCancel = true;
    m.Call([&] { stack.complete(kIn, STATUS_SUCCESS, Bytes(10, 50)); });
    EXPECT_EQ(pd.QInCount, 0u);
    m.Call([&] { stack.complete(kIn, STATUS_SUCCESS, Bytes(5, 1)); });
    EXPECT_EQ(read(100), Bytes(5, 1));
    for (PIRP irp : std::vector<PIRP>(stack.allHeld()))
        if (irp != stack.ext().InSlot.Irp) m.Call([&] { stack.completeIrp(irp, STATUS_CANCELLED); });
    m.Call([&] { _Close(h); });
    EXPECT_FALSE(m.kernel().isPoolBlock(oldQueue)) << "released once every request is back";
    EXPECT_EQ(stops(), 0u);
}

// ---- Transmit --------------------------------------------------------------------------

TEST_F(EnginePaths, FortyBytesLeaveAsSixteenSixteenEightThenTxEmptyAndCnTransmit)
{
    h = stack.open(1024);
    m.Call([&] { _SetWriteCallback(h, 1, Record, 7); });
    EXPECT_EQ(write(Bytes(40)), 40u);
    tick();
    std::vector<size_t> chunks;
    std::vector<uint8_t> sent;
    for (int i = 0; i < 3; ++i) {
        auto c = m.Call([&] { return stack.complete(kOut, STATUS_SUCCESS); });
        chunks.push_back(c.size());
        sent.insert(sent.end(), c.begin(), c.end());
        EXPECT_TRUE(stack.port().m_pd.dwDetectedEvents & EV_TXCHAR);
    }
    EXPECT_EQ(chunks, (std::vector<size_t>{16, 16, 8}));
    EXPECT_EQ(sent, Bytes(40));
    EXPECT_TRUE(stack.port().m_pd.dwDetectedEvents & EV_TXEMPTY);
    ASSERT_EQ(notes.calls.size(), 1u);
    EXPECT_EQ(notes.calls[0].first, CN_TRANSMIT);
    // While a CN_TRANSMIT runs, the queue running empty again notifies nobody.
    stack.port().m_pd.dwDetectedEvents = 0;
    write(Bytes(5));
    tick();
    stack.port().m_Notify |= NC_NOTIFY_TRANSMIT;
    m.Call([&] { stack.complete(kOut, STATUS_SUCCESS); });
    stack.port().m_Notify &= ~NC_NOTIFY_TRANSMIT;
    EXPECT_EQ(stack.port().m_pd.dwDetectedEvents, EV_TXCHAR | EV_TXEMPTY);
    EXPECT_EQ(notes.calls.size(), 1u);
}

TEST_F(EnginePaths, ChunksNeverWrapAndTheChunkInFlightSurvivesARefill)
{
    h = stack.open(1024, 20);  // client-sized transmit queue of 20 bytes
    write(Bytes(16));
    tick();
    m.Call([&] { stack.complete(kOut, STATUS_SUCCESS); });
    write(Bytes(10, 100));  // starts 4 bytes before the end
    tick();
    // The 4-byte chunk is in flight; refill the whole queue over the bytes it came from.
    EXPECT_EQ(write(Bytes(20, 200)), 14u);
    EXPECT_EQ(m.Call([&] { return stack.complete(kOut, STATUS_SUCCESS); }), Bytes(4, 100));
    auto next = Bytes(6, 104);
    auto fresh = Bytes(10, 200);
    next.insert(next.end(), fresh.begin(), fresh.end());
    EXPECT_EQ(m.Call([&] { return stack.complete(kOut, STATUS_SUCCESS); }), next);
    EXPECT_TRUE(stack.port().m_pd.dwCommError & CE_TXFULL);
}

TEST_F(EnginePaths, TransmitPurge)
{
    h = stack.open(1024);
    auto& pd = stack.port().m_pd;
    // Idle chain: the queue is emptied at once and no mark is left for later bytes.
    write(Bytes(3));  // the polls have not run: the chain is idle
    m.Call([&] { _Purge(h, 0); });
    EXPECT_EQ(pd.QOutCount, 0u);
    EXPECT_EQ(stack.port().m_bOutPurge, 0);
    write(Bytes(5));
    tick();
    EXPECT_EQ(m.Call([&] { return stack.complete(kOut, STATUS_SUCCESS); }), Bytes(5));
    // A chunk in flight with bytes behind it: the next completion discards them.
    write(Bytes(40));
    tick();
    m.Call([&] { _Purge(h, 0); });
    m.Call([&] { stack.complete(kOut, STATUS_SUCCESS); });
    EXPECT_EQ(pd.QOutCount, 0u);
    tick();
    EXPECT_TRUE(stack.held(kOut).empty());
}

TEST_F(EnginePaths, BulkOutErrorDiscardsTheQueueAndStopsUntilSetup)
{
    h = stack.open(1024);
    write(Bytes(40));
    tick();
    m.Call([&] { stack.complete(kOut, static_cast<NTSTATUS>(0xC0000001)); });
    EXPECT_EQ(stack.port().m_pd.QOutCount, 0u);
    write(Bytes(5));
    tick(10 * kernel::kMs);
    EXPECT_TRUE(stack.held(kOut).empty());
    m.Call([&] { _Setup(h, nullptr, 0, nullptr, 0); });
    write(Bytes(5));
    tick();
    EXPECT_EQ(stack.held(kOut).size(), 1u);
}

TEST_F(EnginePaths, RequestsThatNeverCompleteAfterCancelAreNeverFreedUnderTheBus)
{
    h = stack.open(1024);
    write(Bytes(40));
    tick();
    stack.honourCancel = false;
    auto start = m.scheduler().now();
    EXPECT_TRUE(m.Call([&] { return _Close(h); }));
    EXPECT_GE(m.scheduler().now() - start, 1500 * kernel::kMs);
    // Reopen and set up while the old requests are still with the bus.
    m.Call([&] {
        LONG err;
        h = _PreOpen(const_cast<PCHAR>("COM9"), 0, &err);
        _Setup(h, nullptr, 1024, nullptr, 0);
    });
    write(Bytes(8));
    tick(5 * kernel::kMs);
    EXPECT_EQ(m.verifier().count(kernel::StopKind::IrpFreedWhileHeld), 0u);
    // The bus finally returns the old ones: they are released, the new chain goes on.
    stack.honourCancel = true;
    auto& ext = stack.ext();
    std::vector<PIRP> old;
    for (PIRP irp : stack.allHeld())
        if (irp != ext.InSlot.Irp && irp != ext.OutSlot.Irp && irp != ext.IntSlot.Irp) old.push_back(irp);
    EXPECT_FALSE(old.empty());
    for (PIRP irp : old) m.Call([&] { stack.completeIrp(irp, STATUS_CANCELLED); });
    tick(5 * kernel::kMs);
    for (auto& st : m.verifier().stops()) ADD_FAILURE() << st.message;
}

// ---- Status ----------------------------------------------------------------------------

TEST_F(EnginePaths, StatusReportsBecomeLineEvents)
{
    h = stack.open(1024);
    auto& pd = stack.port().m_pd;
    struct Case {
        std::vector<uint8_t> report;
        UCHAR shadow;
        ULONG events;  // the whole word after the report (cleared before each case)
    };
    const Case cases[] = {
        {{0x11, 0x00}, 0x11, EV_CTS | EV_CTSS},
        {{0x10, 0x00}, 0x10, EV_CTSS},            // no change bit: nothing changes
        {{0x01, 0x00}, 0x01, EV_CTS},             // CTS changed to off
        {{0x04, 0x00}, 0x04, EV_RingTe},          // ring trailing edge, RI off
        {{0xA2, 0x00}, 0xA2, EV_DSR | EV_DSRS},   // DSR changed to on (DCD on, unchanged)
        {{0xFF, 0x01}, 0xA2, EV_DSRS},            // second byte not 0: ignored
    };
    constexpr ULONG kStates = EV_CTSS | EV_DSRS | EV_RING | EV_RLSDS;
    for (const Case& c : cases) {
        pd.dwDetectedEvents &= kStates;  // the client collected the change events
        m.Call([&] { stack.complete(kInt, STATUS_SUCCESS, c.report); });
        EXPECT_EQ(pd.bMSRShadow, c.shadow) << int(c.report[0]);
        EXPECT_EQ(pd.dwDetectedEvents, c.events) << int(c.report[0]);
    }
    m.Call([&] { stack.complete(kInt, static_cast<NTSTATUS>(0xC0000001)); });
    EXPECT_TRUE(stack.held(kInt).empty());
    EXPECT_TRUE(stack.ext().IntSlot.Irp == nullptr);
}

// ---- What a request back means, for every chain -----------------------------------------

// The three chains class a request that comes back by its final status alike: below
// 0x40000000 it rests in its slot (the status chain sends it again at once), from
// 0x40000000 up it is released, its slot emptied and its event signalled. Only the data
// chains report a failure to the client (a cancellation is no error; a bulk OUT stall
// loses the queued bytes too).
TEST(ChainReturn, EveryChainClassesARequestBackByItsStatusAlike)
{
    struct Chain {
        const char* name;
        int pipe;
        PipeSlot DeviceExtension::*slot;
    };
    const Chain chains[] = {
        {"bulk in", kIn, &DeviceExtension::InSlot},
        {"bulk out", kOut, &DeviceExtension::OutSlot},
        {"interrupt in", kInt, &DeviceExtension::IntSlot},
    };
    struct Case {
        ULONG status;
        bool released;
        bool error[3];  // CE_IOE after it, by pipe: interrupt, bulk in, bulk out
    };
    const Case cases[] = {
        {0x00000101, false, {false, false, true}},
        {0x3FFFFFFF, false, {false, false, true}},
        {0x40000000, true, {false, true, true}},
        {0x80000005, true, {false, true, true}},
        {0xC0000001, true, {false, true, true}},
        {0xC0000120, true, {false, false, false}},  // STATUS_CANCELLED
    };
    for (const Chain& chain : chains) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << chain.name << " 0x" << std::hex << c.status);
            Machine m;
            FakeStack stack(m);
            m.Call([] { NC_InitEngineTimers(); });
            HPORT h = stack.open(1024);
            if (chain.pipe == kOut)
                m.Call([&] {
                    ULONG n = 0;
                    _Write(h, const_cast<PCHAR>("0123456789"), 10, &n);
                });
            m.RunFor(2 * kernel::kMs);
            PipeSlot& slot = stack.ext().*chain.slot;
            PIRP irp = slot.Irp;
            ASSERT_EQ(stack.held(chain.pipe).size(), 1u);
            m.Call([&] { stack.complete(chain.pipe, static_cast<NTSTATUS>(c.status)); });
            PIRP after = slot.Irp;  // a packed member: copied, not referenced
            if (c.released) {
                EXPECT_EQ(after, nullptr);
                EXPECT_NE(KeReadStateEvent(&slot.Event), 0);
                EXPECT_TRUE(stack.held(chain.pipe).empty());
            } else {
                EXPECT_EQ(after, irp);
                EXPECT_EQ(stack.held(chain.pipe).size(), chain.pipe == kInt ? 1u : 0u);
            }
            EXPECT_EQ((stack.port().m_pd.dwCommError & CE_IOE) != 0, c.error[chain.pipe]);
            EXPECT_EQ(m.verifier().stops().size(), 0u);
        }
    }
}

// ---- Notification and the timers --------------------------------------------------------

TEST_F(EnginePaths, CallNotifyProcTracesAndCallsTheProcedureForItsCode)
{
    h = stack.open(1024);
    m.Call([&] { _SetReadCallback(h, 1, Record, 5); });
    m.debug().clear();
    stack.port().m_pd.dwDetectedEvents = 0x21;
    m.Call([&] { CallNotifyProc(&stack.port(), CN_RECEIVE); });
    char addr[16];
    std::snprintf(addr, sizeof addr, "%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(&stack.port().m_pd)));
    EXPECT_EQ(m.debug().text(), std::string("KDXUSB.SYS: Enter CallNotifyProc(): code:00000001\n\r") +
                                    "KDXUSB.SYS: &m_pd:" + addr + " events:00000021\n\r" +
                                    "KDXUSB.SYS: Calling Client RECEIVENotify()\n\r");
    ASSERT_EQ(notes.calls.size(), 1u);
    EXPECT_EQ(notes.calls[0], (std::pair<ULONG, ULONG>{CN_RECEIVE, 0x21}));
    m.Call([&] { CallNotifyProc(&stack.port(), 3); });  // no procedure for code 3
    EXPECT_EQ(notes.calls.size(), 1u);
    EXPECT_EQ(stack.port().m_Notify & 0x07, 0);
}

TEST_F(EnginePaths, TheTimerRepeatsUnreadDataEvery200MsAndPendingEventsEvery100Ms)
{
    h = stack.open(1024);
    tick();
    m.Call([&] {
        _SetReadCallback(h, 1, Record, 1);
        _SetEventMask(h, EV_CTS, nullptr);
        _EnableNotification(h, Record, 2);
    });
    m.Call([&] { stack.complete(kIn, STATUS_SUCCESS, Bytes(3)); });
    notes.calls.clear();
    m.RunFor(1000 * kernel::kMs);
    size_t rx = 0, ev = 0;
    for (auto& c : notes.calls) (c.first == CN_RECEIVE ? rx : ev)++;
    EXPECT_EQ(ev, 0u);
    EXPECT_GE(rx, 4u);
    EXPECT_LE(rx, 6u);
    stack.port().m_pd.dwDetectedEvents |= EV_CTS;
    notes.calls.clear();
    m.RunFor(1000 * kernel::kMs);
    ev = 0;
    for (auto& c : notes.calls) ev += c.first == CN_EVENT;
    EXPECT_GE(ev, 9u);
    // A closed port is not served.
    m.Call([&] { _Close(h); });
    notes.calls.clear();
    m.RunFor(500 * kernel::kMs);
    EXPECT_TRUE(notes.calls.empty());
}

TEST_F(EnginePaths, EventMaskCallbacksAndTheirThresholds)
{
    h = stack.open(1024);  // default transmit queue
    auto& port = stack.port();
    auto& pd = port.m_pd;
    ULONG word = 0, got = 0;
    m.Call([&] {
        pd.dwDetectedEvents = EV_CTS | EV_DSR;
        _SetEventMask(h, EV_CTS, nullptr);  // keeps collecting in the port data's word
        EXPECT_EQ(port.m_pEvents, &pd.dwDetectedEvents);
        _GetEventMask(h, 0, &got);
        EXPECT_EQ(got, EV_CTS | EV_DSR);
        _GetEventMask(h, 0xFFFFFFFF, &got);
        EXPECT_EQ(pd.dwDetectedEvents, 0u);
        _SetEventMask(h, EV_CTS, &word);
        word = EV_CTS;
        _EnableNotification(h, Record, 4);  // an enabled event waits: called before the return
        EXPECT_EQ(notes.calls.size(), 1u);
        _EnableNotification(h, nullptr, 0);
        EXPECT_EQ(HaveTimer, 1) << "the timer keeps running";

        _SetReadCallback(h, 5000, Record, 1);
        EXPECT_EQ(port.m_RxTrigger, 1024u);
        _SetReadCallback(h, 5, nullptr, 1);
        EXPECT_EQ(port.m_RxTrigger, 0xFFFFFFFFu);
        pd.dwLastReceiveTime = 77;
        _SetReadCallback(h, 5, Record, 1);
        EXPECT_EQ(pd.dwLastReceiveTime, 0u) << "empty queue";

        _SetWriteCallback(h, 0xFFFFFFFF, Record, 2);
        EXPECT_EQ(port.m_TxTrigger, 0u);
        _SetWriteCallback(h, 9000, Record, 2);
        EXPECT_EQ(port.m_TxTrigger, 9000u) << "the default queue does not cut it";
        _Setup(h, nullptr, 0, nullptr, 100);
        _SetWriteCallback(h, 9000, Record, 2);
        EXPECT_EQ(port.m_TxTrigger, 100u);
        _SetWriteCallback(h, 9000, nullptr, 2);
        EXPECT_EQ(port.m_TxTrigger, 0u);
    });
    // The timer: no receive repeats after CLRTIMERLOGIC, event notifications still; none
    // with an empty mask.
    tick();
    m.Call([&] {
        _SetReadCallback(h, 1, Record, 1);
        _EnableNotification(h, Record, 4);
        _EscapeFunction(h, CLRTIMERLOGIC, 0, nullptr);
    });
    m.Call([&] { stack.complete(kIn, STATUS_SUCCESS, Bytes(3)); });
    word = EV_CTS;
    notes.calls.clear();
    m.RunFor(500 * kernel::kMs);
    size_t rx = 0, ev = 0;
    for (auto& c : notes.calls) (c.first == CN_RECEIVE ? rx : ev)++;
    EXPECT_EQ(rx, 0u);
    EXPECT_GE(ev, 4u);
    m.Call([&] {
        _SetEventMask(h, 0, nullptr);
        _EscapeFunction(h, ENABLETIMERLOGIC, 0, nullptr);
    });
    notes.calls.clear();
    m.RunFor(500 * kernel::kMs);
    rx = ev = 0;
    for (auto& c : notes.calls) (c.first == CN_RECEIVE ? rx : ev)++;
    EXPECT_GE(rx, 2u);
    EXPECT_EQ(ev, 0u);
    EXPECT_EQ(stops(), 0u);
}

TEST_F(EnginePaths, AStoppedPollDoesNotRearmEvenIfItsDpcWasAlreadyDue)
{
    h = stack.open(1024);
    m.Call([] {
        StopPollTimers();
        ReadPipeProc(&InPipeDpc, nullptr, nullptr, nullptr);   // the due DPC runs late
        WritePipeProc(&OutPipeDpc1, nullptr, nullptr, nullptr);
        EXPECT_FALSE(KeCancelTimer(&InPipeTimer));
        EXPECT_FALSE(KeCancelTimer(&OutPipeTimer1));
        HaveTimer = 1;
        StopNotifyTimer();
        TimeoutProc(&TimeoutDpc, nullptr, nullptr, nullptr);
        EXPECT_FALSE(KeCancelTimer(&TimeoutTimer));
    });
}

}  // namespace

namespace {

TEST_F(EnginePaths, MissingCallerAddressesFallBackToThePortDataOrAreRefused)
{
    h = stack.open(1024);
    tick();
    auto& pd = stack.port().m_pd;
    m.Call([&] {
        EXPECT_TRUE(_EscapeFunction(h, SETUPDATETIMEADDR, 0, nullptr));
        EXPECT_TRUE(_SetModemStatusShadow(h, nullptr));
    });
    m.Call([&] { stack.complete(kIn, STATUS_SUCCESS, Bytes(5)); });
    EXPECT_NE(pd.dwLastReceiveTime, 0u);
    m.Call([&] { stack.complete(kInt, STATUS_SUCCESS, std::vector<uint8_t>{0x30, 0}); });
    EXPECT_EQ(pd.bMSRShadow, 0x30);
    m.Call([&] {
        EXPECT_FALSE(_EscapeFunction(h, PEEKCHAR, 0, nullptr));
        ULONG got = 7;
        EXPECT_TRUE(_Read(h, nullptr, 5, &got));
        EXPECT_EQ(got, 0u);
        EXPECT_TRUE(_GetEventMask(h, EV_RXCHAR, nullptr));
        EXPECT_TRUE(_Read(h, nullptr, 0, nullptr));
    });
    EXPECT_EQ(pd.QInCount, 5u);
    EXPECT_EQ(pd.dwDetectedEvents & EV_RXCHAR, 0u);
}

}  // namespace
