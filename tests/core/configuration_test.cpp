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
    // One device-descriptor read of 18 bytes; every read asks for index 0, language 0.
    int deviceReads = 0;
    for (const auto& r : converter->trace()) {
        if (r.setup.bmRequestType != 0x80 || r.setup.bRequest != USB_REQUEST_GET_DESCRIPTOR)
            continue;
        EXPECT_EQ(r.setup.wValue & 0xFF, 0);
        EXPECT_EQ(r.setup.wIndex, 0);
        if ((r.setup.wValue >> 8) == USB_DEVICE_DESCRIPTOR_TYPE) {
            EXPECT_EQ(r.setup.wLength, 18);
            ++deviceReads;
        }
    }
    EXPECT_EQ(deviceReads, 1);
    ASSERT_NE(rig.ext(port), nullptr);
    ExtensionView ext = rig.view(port);
    EXPECT_EQ(ext.ConfigDesc, nullptr);
    if (c.pipes) {
        ASSERT_NE(ext.InterfaceInfo, nullptr);
        EXPECT_EQ(ext.InterfaceInfo->NumberOfPipes, c.pipes);
        EXPECT_EQ(ext.InterfaceInfo->Length, GET_USBD_INTERFACE_SIZE(c.pipes));
        for (ULONG i = 0; i < c.pipes; ++i)
            EXPECT_EQ(ext.InterfaceInfo->Pipes[i].MaximumTransferSize, 4096u);
        EXPECT_EQ(converter->configuration(), 1);
    } else {
        EXPECT_EQ(ext.InterfaceInfo, nullptr);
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
        // wTotalLength claims 39 bytes, the device never sends more than 25: what arrived
        // (one endpoint) is all that is used.
        ConfigCase{"lyingTotalLength",
                   [](device::DescriptorSet& d) { d.configurationLimit = 25; },
                   {25, 55},
                   1},
        // The second read would need more than a control transfer carries: the bus refuses
        // it and the configuration fails.
        ConfigCase{"lyingHugeTotalLength",
                   [](device::DescriptorSet& d) { d.totalLengthClaim = 0xFFF0; },
                   {25},
                   0}),
    [](const auto& p) { return std::string(p.param.name); });

// A converter that enumerated normally but then answers the driver's configuration reads
// with only the first `cut` bytes.
class CutConfiguration : public usb::Function {
public:
    explicit CutConfiguration(size_t cut) : cut_(cut) {}
    device::Converter& inner() { return inner_; }
    void cutFromNow() { active_ = true; }

    void attached(usb::BusPort& port) override { inner_.attached(port); }
    void detached() override { inner_.detached(); }
    usb::Handshake control(const usb::SetupPacket& setup, std::span<const uint8_t> out,
                           std::vector<uint8_t>& in) override
    {
        usb::Handshake h = inner_.control(setup, out, in);
        if (active_ && setup.bmRequestType == 0x80 && setup.bRequest == USB_REQUEST_GET_DESCRIPTOR &&
            (setup.wValue >> 8) == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
            reads.push_back(setup.wLength);
            if (in.size() > cut_)
                in.resize(cut_);
        }
        return h;
    }
    usb::Handshake in(uint8_t ep, std::span<uint8_t> buf, size_t& length) override { return inner_.in(ep, buf, length); }
    usb::Handshake out(uint8_t ep, std::span<const uint8_t> data) override { return inner_.out(ep, data); }
    void frame(uint64_t nowNs) override { inner_.frame(nowNs); }

    std::vector<uint16_t> reads;

private:
    device::Converter inner_;
    size_t cut_;
    bool active_ = false;
};

// Short answers: nothing past the received bytes is used, and without a whole
// configuration descriptor the device stays unconfigured.
TEST(CoreConfigurationShort, CutAnswers)
{
    struct Case {
        size_t cut;
        std::vector<uint16_t> reads;
    };
    for (const Case& c : {Case{0, {25}}, Case{3, {25}}, Case{6, {25, 55}}, Case{8, {25, 55}}}) {
        SCOPED_TRACE("cut at " + std::to_string(c.cut));
        CoreMachine rig(CoreMachine::Options{.loadDriver = false});
        auto device = std::make_shared<CutConfiguration>(c.cut);
        unsigned port = rig.plug(device);
        ASSERT_NE(port, 0u);
        device->cutFromNow();
        ASSERT_EQ(rig.load(), STATUS_SUCCESS);
        EXPECT_EQ(device->reads, c.reads);
        ASSERT_NE(rig.ext(port), nullptr);
        EXPECT_EQ(rig.view(port).InterfaceInfo, nullptr);
        EXPECT_EQ(rig.view(port).ConfigDesc, nullptr);
        EXPECT_EQ(device->inner().configuration(), 0);
        // The diagnostic interface reports no pipe information and refuses transfers.
        std::vector<uint8_t> out(76);
        ULONG_PTR information = 1;
        PDEVICE_OBJECT fdo = rig.fdo(port);
        EXPECT_EQ(rig.call([&] {
            return rig.kernel().deviceIoControl(fdo, IOCTL_NC_GET_INTERFACE_INFO, {}, out, &information);
        }), STATUS_SUCCESS);
        EXPECT_EQ(information, 0u);
        std::vector<uint8_t> header = {1, 0, 0, 0};
        EXPECT_EQ(rig.call([&] { return rig.kernel().deviceIoControl(fdo, IOCTL_NC_BULK_READ, header, out); }),
                  STATUS_INVALID_DEVICE_STATE);
        rig.unplug(port);
        auto stops = rig.unload();
        EXPECT_TRUE(stops.empty()) << CoreMachine::describe(stops);
    }
}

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

    ASSERT_NE(rig.ext(port), nullptr);
    EXPECT_EQ(rig.view(port).Started, 1);
    EXPECT_EQ(rig.view(port).DeviceDesc, nullptr);
    EXPECT_EQ(rig.view(port).InterfaceInfo, nullptr);
    EXPECT_EQ(rig.node(port)->lastStatus, STATUS_SUCCESS);

    rig.bus().clearFaults(port);
    EXPECT_EQ(rig.pnp().stop(*rig.node(port)), STATUS_SUCCESS);
    EXPECT_EQ(rig.pnp().start(*rig.node(port)), STATUS_SUCCESS);
    EXPECT_NE(rig.view(port).DeviceDesc, nullptr);
    EXPECT_NE(rig.view(port).InterfaceInfo, nullptr);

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
        ASSERT_NE(rig.view(port).InterfaceInfo, nullptr);
    }
    ASSERT_GT(sites, 5u);
    int unconfigured = 0;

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
            EXPECT_EQ(rig.view(port).ConfigDesc, nullptr);
            if (!rig.view(port).InterfaceInfo)
                ++unconfigured;
        } else {
            ++unconfigured;
        }
        rig.unplug(port);
        auto stops = rig.unload();
        EXPECT_TRUE(stops.empty()) << CoreMachine::describe(stops);
    }
    // The failures did hit the driver: some starts ended without a configuration.
    EXPECT_GT(unconfigured, 5) << "of " << sites;
}

} // namespace
} // namespace wqn::testing
