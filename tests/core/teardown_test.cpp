// Stop and removal of a converter whose port is open and whose pipe requests are with the
// bus: the requests end before their URB buffers go, and nothing is left behind.
#include <gtest/gtest.h>

#include "core/driver.h"
#include "device/cables.h"
#include "host/pnp/pnp_manager.h"
#include "host/usb/bus.h"
#include "tests/support/core_fixture.h"
#include "tests/support/engine_fixture.h"

namespace wqn::testing {
namespace {

class CoreTeardown : public ::testing::Test {
protected:
    void SetUp() override
    {
        converter = rig.plugLoopback();
        ASSERT_NE(converter, nullptr);
        port = rig.openAt(*converter, 9600);
        ASSERT_NE(port, nullptr);
        uint32_t written = 0;
        const uint8_t data[] = {'h', 'e', 'l', 'l', 'o'};
        rig.call([&] { port->WriteComm(data, written); });
        rig.runFor(50 * kernel::kMs);
        busPort = rig.busPort(*converter);
        // The status chain and the receive chain wait at the bus.
        ASSERT_GE(rig.bus().pendingIrps(), 2u);
    }

    pnp::DeviceNode& node() { return *rig.machine().pnp().nodeOf(rig.bus().pdo(busPort)); }

    void expectClean()
    {
        EXPECT_TRUE(rig.machine().verifier().stops().empty())
            << CoreMachine::describe(rig.machine().verifier().stops());
    }

    EngineMachine rig;
    std::shared_ptr<device::Converter> converter;
    std::unique_ptr<vcomm::ComPort> port;
    unsigned busPort = 0;
};

TEST_F(CoreTeardown, StopEndsThePipeRequestsFirst)
{
    DeviceExtension* ext = NC_GetExtension(node().fdo);
    EXPECT_EQ(rig.machine().pnp().stop(node()), STATUS_SUCCESS);
    EXPECT_EQ(rig.bus().pendingIrps(), 0u);
    ExtensionView v = View(*ext);
    EXPECT_EQ(v.InUrb, nullptr);
    EXPECT_EQ(v.OutUrb, nullptr);
    EXPECT_EQ(v.IntUrb, nullptr);
    rig.runFor(50 * kernel::kMs);
    expectClean();

    // The open port fails cleanly while its converter is stopped; a close is refused.
    uint32_t written = 0;
    const uint8_t more[] = {'x'};
    rig.call([&] { port->WriteComm(more, written); });
    rig.runFor(20 * kernel::kMs);
    expectClean();

    rig.unplug(*converter);
    rig.call([&] { port->CloseComm(); });
    port.reset();
    rig.unload();
    expectClean();
}

// The converter never answers the cancellation of its bulk IN request: the stop waits out
// the cancellation, leaves that request its URB buffer, and the request releases it when the
// deconfiguration finally ends it.
TEST_F(CoreTeardown, StopWhenACancellationIsNeverAnswered)
{
    usb::Fault fault;
    fault.kind = usb::FaultKind::IgnoreCancel;
    fault.endpoint = converter->dataInEndpoint();
    fault.count = 0;
    rig.bus().addFault(busPort, fault);
    // One more byte round the loopback: the bulk IN request sent after it carries the fault.
    uint32_t written = 0;
    const uint8_t one[] = {'!'};
    rig.call([&] { port->WriteComm(one, written); });
    rig.runFor(50 * kernel::kMs);

    kernel::Nanos before = rig.now();
    EXPECT_EQ(rig.machine().pnp().stop(node()), STATUS_SUCCESS);
    EXPECT_GE(rig.now() - before, 500 * kernel::kMs);  // the cancellation was waited out
    rig.runFor(50 * kernel::kMs);
    EXPECT_EQ(rig.bus().pendingIrps(), 0u);
    expectClean();

    rig.unplug(*converter);
    rig.call([&] { port->CloseComm(); });
    port.reset();
    rig.unload();
    expectClean();
}

TEST_F(CoreTeardown, RemovalWithThePortOpen)
{
    rig.unplug(*converter);
    EXPECT_EQ(rig.bus().pendingIrps(), 0u);
    rig.runFor(50 * kernel::kMs);
    expectClean();
    rig.call([&] { port->CloseComm(); });
    port.reset();
    rig.unload();
    expectClean();
}

// A converter whose interface has only its status pipe is configured with that one pipe; a
// port opened on it never addresses the pipes it lacks.
TEST(CoreShortInterface, PortOnAOnePipeConverter)
{
    EngineMachine rig;
    device::ConverterOptions options;
    options.descriptors.interfaces.at(0).endpoints.resize(1);
    auto converter = rig.plug(options);
    ASSERT_NE(converter, nullptr);
    auto port = rig.open(*converter);
    ASSERT_NE(port, nullptr);
    uint32_t written = 0;
    const uint8_t data[] = {'x'};
    rig.call([&] { port->WriteComm(data, written); });
    rig.runFor(50 * kernel::kMs);
    EXPECT_EQ(rig.bus().stats(rig.busPort(*converter), device::kDataOutEndpoint.bEndpointAddress).transfers, 0u);
    rig.call([&] { port->CloseComm(); });
    port.reset();
    rig.unplug(*converter);
    rig.unload();
    EXPECT_TRUE(rig.machine().verifier().stops().empty()) << CoreMachine::describe(rig.machine().verifier().stops());
}

} // namespace
} // namespace wqn::testing
