// Bringing a started converter into its configuration: the configuration-descriptor loop
// with its buffer sizes, descriptors that are short or lie about their length, several
// interfaces, a failing start, and allocation failure at every site of the start path.
#include <gtest/gtest.h>

#include "core/driver.h"
#include "host/usb/bus.h"
#include "tests/support/core_fixture.h"

namespace wqn::testing {
namespace {

// The wLength of every configuration-descriptor read the converter was asked.
std::vector<uint16_t> ConfigReads(const device::Converter& converter)
{
    std::vector<uint16_t> reads;
    for (const auto& r : converter.trace())
        if (r.setup.bmRequestType == 0x80 && r.setup.bRequest == USB_REQUEST_GET_DESCRIPTOR &&
            (r.setup.wValue >> 8) == USB_CONFIGURATION_DESCRIPTOR_TYPE)
            reads.push_back(r.setup.wLength);
    return reads;
}

struct ConfigCase {
    const char* name;
    std::function<void(device::DescriptorSet&)> vary;
    std::vector<uint16_t> reads;  // by the driver, after the hub's enumeration
    ULONG pipes;                  // 0: not configured
};

class CoreConfiguration : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(CoreConfiguration, ReadsWhatTheDeviceSentAndNoMore)
{
    const ConfigCase& c = GetParam();
    CoreMachine rig(CoreMachine::Options{.loadDriver = false});
    device::ConverterOptions options;
    c.vary(options.descriptors);
    auto [converter, port] = rig.plugConverter(options);
    ASSERT_NE(port, 0u);
    converter->clearTrace();
    ASSERT_EQ(rig.load(), STATUS_SUCCESS);

    EXPECT_EQ(ConfigReads(*converter), c.reads);
    DeviceExtension* ext = rig.ext(port);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->ConfigDesc, nullptr);
    if (c.pipes) {
        ASSERT_NE(ext->InterfaceInfo, nullptr);
        EXPECT_EQ(ext->InterfaceInfo->NumberOfPipes, c.pipes);
        EXPECT_EQ(ext->InterfaceInfo->Length, 16 + 20 * c.pipes);
        for (ULONG i = 0; i < c.pipes; ++i)
            EXPECT_EQ(ext->InterfaceInfo->Pipes[i].MaximumTransferSize, 4096u);
        EXPECT_EQ(converter->configuration(), 1);
    } else {
        EXPECT_EQ(ext->InterfaceInfo, nullptr);
        EXPECT_EQ(converter->configuration(), 0);
    }
    // The start request itself still succeeds.
    EXPECT_EQ(rig.node(port)->lastStatus, STATUS_SUCCESS);

    rig.unplug(port);
    auto stops = rig.unload();
    EXPECT_TRUE(stops.empty()) << CoreMachine::describe(stops);
}

device::InterfaceSet StandardInterface()
{
    return device::DescriptorSet::standard().interfaces.at(0);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, CoreConfiguration,
    ::testing::Values(
        ConfigCase{"total39", [](device::DescriptorSet&) {}, {25, 55}, 3},
        ConfigCase{"total25",
                   [](device::DescriptorSet& d) { d.interfaces.at(0).endpoints.resize(1); },
                   {25},
                   1},
        ConfigCase{"twoInterfacesFirstSelected",
                   [](device::DescriptorSet& d) {
                       auto second = StandardInterface();
                       second.descriptor.bInterfaceNumber = 1;
                       second.endpoints.resize(1);
                       second.endpoints[0].bEndpointAddress = 0x84;
                       d.interfaces.push_back(second);
                   },
                   {25, 71},
                   3},
        ConfigCase{"noInterfacesClaimed",
                   [](device::DescriptorSet& d) { d.numInterfacesClaim = 0; },
                   {25, 55},
                   3},
        // wTotalLength claims 39 bytes, the device never sends more than 25.
        ConfigCase{"lyingTotalLength",
                   [](device::DescriptorSet& d) { d.configurationLimit = 25; },
                   {25, 55},
                   0},
        ConfigCase{"lyingHugeTotalLength",
                   [](device::DescriptorSet& d) { d.totalLengthClaim = 0xFFF0; },
                   {25, 0x0000},
                   0},
        ConfigCase{"headerCut",
                   [](device::DescriptorSet& d) { d.configurationLimit = 6; },
                   {25, 55},
                   0},
        ConfigCase{"noTotalLengthSent",
                   [](device::DescriptorSet& d) { d.configurationLimit = 3; },
                   {25},
                   0},
        ConfigCase{"nothingSent",
                   [](device::DescriptorSet& d) { d.configurationLimit = 0; },
                   {25},
                   0}),
    [](const auto& p) { return std::string(p.param.name); });

// A failed device-descriptor read skips the configuration; the start request still
// succeeds and the next start configures normally.
TEST(CoreConfigurationFailure, DeviceDescriptorReadFails)
{
    CoreMachine rig(CoreMachine::Options{.loadDriver = false});
    auto [converter, port] = rig.plugConverter();
    ASSERT_NE(port, 0u);
    usb::Fault fault;
    fault.kind = usb::FaultKind::Stall;
    fault.endpoint = 0;
    fault.request = USB_REQUEST_GET_DESCRIPTOR;
    rig.bus().addFault(port, fault);
    ASSERT_EQ(rig.load(), STATUS_SUCCESS);

    DeviceExtension* ext = rig.ext(port);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->Started, 1);
    EXPECT_EQ(ext->DeviceDesc, nullptr);
    EXPECT_EQ(ext->InterfaceInfo, nullptr);
    EXPECT_EQ(rig.node(port)->lastStatus, STATUS_SUCCESS);

    rig.bus().clearFaults(port);
    EXPECT_EQ(rig.pnp().stop(*rig.node(port)), STATUS_SUCCESS);
    EXPECT_EQ(rig.pnp().start(*rig.node(port)), STATUS_SUCCESS);
    EXPECT_NE(ext->DeviceDesc, nullptr);
    EXPECT_NE(ext->InterfaceInfo, nullptr);

    rig.unplug(port);
    auto stops = rig.unload();
    EXPECT_TRUE(stops.empty()) << CoreMachine::describe(stops);
}

// Every allocation of AddDevice and the start path failed in turn: the machine goes on,
// the converter can be removed, and nothing is left behind.
TEST(CoreConfigurationFailure, AllocationFailureAtEverySiteLeavesNoLeak)
{
    uint64_t sites = 0;
    {
        CoreMachine rig(CoreMachine::Options{.loadDriver = false});
        auto [converter, port] = rig.plugConverter();
        ASSERT_NE(port, 0u);
        uint64_t before = rig.verifier().allocations();
        ASSERT_EQ(rig.load(), STATUS_SUCCESS);
        sites = rig.verifier().allocations() - before;
        ASSERT_NE(rig.ext(port), nullptr);
        ASSERT_NE(rig.ext(port)->InterfaceInfo, nullptr);
    }
    ASSERT_GT(sites, 5u);

    for (uint64_t n = 1; n <= sites; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(sites));
        CoreMachine rig(CoreMachine::Options{.loadDriver = false});
        auto [converter, port] = rig.plugConverter();
        ASSERT_NE(port, 0u);
        rig.verifier().failNth(n);
        rig.load();
        rig.verifier().stopFailing();
        rig.runFor(50 * kernel::kMs);
        if (rig.ext(port)) {
            EXPECT_EQ(rig.ext(port)->ConfigDesc, nullptr);
        }
        rig.unplug(port);
        auto stops = rig.unload();
        EXPECT_TRUE(stops.empty()) << CoreMachine::describe(stops);
    }
}

} // namespace
} // namespace wqn::testing
