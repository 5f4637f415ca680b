// Faults on the way: pipe errors, a cancel the bus never answers, surprise removal with
// every chain running, pool exhaustion at each allocation of the set-up. None may crash or
// trip the verifier, and each leaves the port as the driver promises.
#include <gtest/gtest.h>

#include <vector>

#include "device/cables.h"
#include "host/kernel/verifier.h"
#include "host/usb/bus.h"
#include "platform/vmm.h"
#include "tests/support/engine_fixture.h"

using namespace wqn;
using namespace wqn::testing;
using kernel::kMs;

namespace {

class PortFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::tie(a, b) = rig.plugNullModem();
        ASSERT_TRUE(a && b);
        pa = rig.openAt(*a, 115200);
        pb = rig.openAt(*b, 115200);
    }
    void TearDown() override
    {
        pa.reset();
        pb.reset();
        rig.unload();
        for (const auto& s : rig.machine().verifier().stops()) ADD_FAILURE() << s.message;
    }
    // Sends `n` bytes from b to a and returns how many a got within `wait`.
    size_t Transfer(size_t n, kernel::Nanos wait = 300 * kMs)
    {
        std::vector<uint8_t> data(n, 0x5A), buf(4096);
        uint32_t w = 0, r = 0;
        rig.call([&] { pb->WriteComm(data, w); });
        rig.runFor(wait);
        rig.call([&] {
            if (!pa->ReadComm(buf, r)) r = 0;
        });
        return r;
    }
    // The error ClearCommError reports and clears (the way a VCOMM client collects CE_ bits).
    int32_t LastError(vcomm::ComPort& port)
    {
        int32_t e = 0;
        rig.call([&] { port.ClearCommError(nullptr, e); });
        return e;
    }
    usb::Fault FaultOn(usb::FaultKind kind, uint8_t endpoint, unsigned count = 1)
    {
        usb::Fault f;
        f.kind = kind;
        f.endpoint = endpoint;
        f.count = count;
        return f;
    }

    EngineMachine rig;
    std::shared_ptr<device::Converter> a, b;
    std::unique_ptr<vcomm::ComPort> pa, pb;
};

TEST_F(PortFaults, BulkInErrorStopsReceptionUntilAReceivePurge)
{
    EXPECT_EQ(Transfer(100), 100u);
    // The fault hits the next bulk IN request: the one sent after the next packet.
    rig.bus().addFault(rig.busPort(*a), FaultOn(usb::FaultKind::Error, a->dataInEndpoint()));
    EXPECT_LT(Transfer(100), 100u);
    EXPECT_EQ(Transfer(100), 0u) << "reception stays stopped";
    EXPECT_EQ(LastError(*pa), static_cast<int32_t>(CE_IOE)) << "and the reader is told";
    rig.call([&] { pa->PurgeComm(1); });
    rig.runFor(100 * kMs);
    rig.call([&] { pa->PurgeComm(1); });  // drop what the converter kept meanwhile
    EXPECT_EQ(Transfer(100), 100u);
}

TEST_F(PortFaults, BulkOutErrorDiscardsTheQueueAndStopsTransmissionUntilSetup)
{
    rig.bus().addFault(rig.busPort(*b), FaultOn(usb::FaultKind::Error, b->dataOutEndpoint()));
    EXPECT_EQ(Transfer(100), 0u);
    _COMSTAT st{};
    rig.call([&] { pb->GetCommQueueStatus(st); });
    EXPECT_EQ(st.cbOutque, 0u);
    EXPECT_EQ(Transfer(100), 0u);
    EXPECT_EQ(LastError(*pb), static_cast<int32_t>(CE_IOE)) << "the lost bytes are reported";
    rig.call([&] { pb->SetupComm(4096, 0); });
    EXPECT_EQ(Transfer(100), 100u);
}

TEST_F(PortFaults, InterruptPipeErrorEndsTheStatusChainUntilSetup)
{
    auto lineChange = [&](uint32_t escape) {
        uint32_t ev = 0;
        rig.call([&] { pb->EscapeCommFunction(escape); });
        rig.runFor(50 * kMs);
        rig.call([&] { pa->GetCommEventMask(0xFFFFFFFF, ev); });
        return (ev & EV_CTS) != 0;
    };
    lineChange(0);  // collect what the line settings of the set-up caused (b's RTS is on)
    rig.bus().addFault(rig.busPort(*a), FaultOn(usb::FaultKind::Error, a->statusEndpoint()));
    EXPECT_TRUE(lineChange(CLRRTS));   // the report already asked for; the next request fails
    EXPECT_FALSE(lineChange(SETRTS));  // the chain has ended
    rig.call([&] { pa->SetupComm(4096, 0); });
    EXPECT_TRUE(lineChange(CLRRTS));
}

TEST_F(PortFaults, ACancelTheBusNeverAnswersDelaysCloseButBreaksNothing)
{
    for (uint8_t ep : {a->dataInEndpoint(), a->statusEndpoint()})
        rig.bus().addFault(rig.busPort(*a), FaultOn(usb::FaultKind::IgnoreCancel, ep, 0));
    EXPECT_EQ(Transfer(10), 10u);  // the bulk IN request after it carries the fault
    rig.call([&] { pb->EscapeCommFunction(SETRTS); });  // and so does the next status request
    rig.runFor(50 * kMs);
    auto t0 = rig.now();
    EXPECT_TRUE(rig.call([&] { return pa->CloseComm(); }));
    EXPECT_GE(rig.now() - t0, 1000 * kMs);
    pa = rig.open(*a);  // set-up waits for them again, and goes on
    ASSERT_TRUE(pa);
    rig.runFor(20 * kMs);
    rig.bus().clearFaults(rig.busPort(*a));
    rig.bus().releaseHeld(rig.busPort(*a));  // the bus finally gives them back
    rig.runFor(20 * kMs);
    EXPECT_EQ(Transfer(100), 100u);
    // The status request sent at the set-up still carries the fault: close, then let the
    // bus answer that cancel too.
    EXPECT_TRUE(rig.call([&] { return pa->CloseComm(); }));
    rig.bus().releaseHeld(rig.busPort(*a));
    rig.runFor(20 * kMs);
}

TEST_F(PortFaults, SurpriseRemovalWithAllThreeChainsRunning)
{
    std::vector<uint8_t> data(2000, 0x33);
    uint32_t w = 0;
    rig.call([&] {
        pa->WriteComm(data, w);
        pb->WriteComm(data, w);
    });
    rig.runFor(30 * kMs);  // bulk IN, bulk OUT and interrupt requests all out
    rig.unplug(*a);
    rig.runFor(100 * kMs);
    rig.call([&] {
        std::vector<uint8_t> buf(100);
        uint32_t r;
        pa->ReadComm(buf, r);
        pa->WriteComm(data, w);
        uint32_t ms;
        pa->GetModemStatus(ms);
        int32_t e = 0;
        EXPECT_FALSE(pa->CloseComm());  // its converter has gone
        pa->GetLastError(e);
        EXPECT_EQ(e, IE_OPEN);
    });
    EXPECT_TRUE(rig.call([&] { return pb->CloseComm(); })) << "the other port is unaffected";
}

TEST_F(PortFaults, PoolExhaustionAtEachAllocationOfSetup)
{
    auto& v = rig.machine().verifier();
    int refused = 0;
    for (uint64_t n = 0; n < 6; ++n) {
        v.failNth(n);
        bool ok = rig.call([&] { return pa->SetupComm(2048, 512); });
        v.stopFailing();
        refused += !ok;
        int32_t e = 1;
        rig.call([&] { pa->GetLastError(e); });
        EXPECT_EQ(e, 0);
    }
    EXPECT_GE(refused, 2);  // the receive queue, its staging buffer, the transmit queue
    EXPECT_TRUE(rig.call([&] { return pa->SetupComm(4096, 0); }));
    EXPECT_EQ(Transfer(100), 100u);
}

}  // namespace

namespace {

TEST_F(PortFaults, AFailedModemStatusReadKeepsTheLastKnownStatus)
{
    uint32_t known = 0, ms = 0;
    rig.call([&] { pa->GetModemStatus(known); });
    EXPECT_EQ(known & (MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON), MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON);
    auto errors = rig.bus().stats(rig.busPort(*a), 0).errors;
    rig.bus().addFault(rig.busPort(*a), usb::Fault::error(0, static_cast<int32_t>(0xC0000004u)).onRequest(2));
    EXPECT_TRUE(rig.call([&] { return pa->GetModemStatus(ms); }));
    EXPECT_EQ(rig.bus().stats(rig.busPort(*a), 0).errors, errors + 1) << "the read was made and failed";
    EXPECT_EQ(ms, known);
}

}  // namespace
