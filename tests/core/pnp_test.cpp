// A converter's life under Plug and Play, seen through the PnP manager and the bus: its
// device object and name, its configuration, identity replies, stop, removal, instance
// numbers and the driver-wide PlugIn flag.
#include <gtest/gtest.h>

#include "binding/com_list.h"
#include "core/driver.h"
#include "engine/engine.h"
#include "host/enumerator/enumerator.h"
#include "host/usb/bus.h"
#include "tests/support/core_fixture.h"
#include "usb/vendor.h"
#include "vcomm/port_record.h"

namespace wqn::testing {
namespace {

std::string DeviceName(ULONG instance)
{
    char text[32];
    std::snprintf(text, sizeof text, "\\Device\\COMPORT%03lu", static_cast<unsigned long>(instance));
    return text;
}

TEST(CorePnp, PlugConfiguresRemoveCleansUp)
{
    CoreMachine rig;
    auto [converter, port] = rig.plugConverter();
    ASSERT_NE(port, 0u);

    PDEVICE_OBJECT fdo = rig.fdo(port);
    ASSERT_NE(fdo, nullptr);
    EXPECT_EQ(rig.kernel().findDevice("\\Device\\COMPORT001"), fdo);
    EXPECT_EQ(rig.kernel().findDevice("\\DosDevices\\COMPORT001"), fdo);
    EXPECT_EQ(fdo->Flags & DO_DEVICE_INITIALIZING, 0u);
    EXPECT_EQ(PlugIn, 1);

    ExtensionView ext = rig.view(port);
    PDEVICE_OBJECT pdo = rig.bus().pdo(port);
    EXPECT_EQ(ext.PhysicalDevice, pdo);
    EXPECT_EQ(ext.LowerDevice, pdo);
    EXPECT_EQ(ext.Started, 1);
    EXPECT_EQ(ext.ConfigDesc, nullptr);
    ASSERT_NE(ext.DeviceDesc, nullptr);
    EXPECT_EQ(ext.DeviceDesc->idVendor, 0x6A2F);
    EXPECT_EQ(ext.DeviceDesc->idProduct, 0x4410);

    PUSBD_INTERFACE_INFORMATION info = ext.InterfaceInfo;
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Length, GET_USBD_INTERFACE_SIZE(3));  // 76 bytes with 4-byte pointers
    ASSERT_EQ(info->NumberOfPipes, 3u);
    const USBD_PIPE_TYPE types[] = {UsbdPipeTypeInterrupt, UsbdPipeTypeBulk, UsbdPipeTypeBulk};
    const UCHAR endpoints[] = {converter->statusEndpoint(), converter->dataInEndpoint(), converter->dataOutEndpoint()};
    for (ULONG i = 0; i < 3; ++i) {
        EXPECT_EQ(info->Pipes[i].PipeType, types[i]) << "pipe " << i;
        EXPECT_EQ(info->Pipes[i].EndpointAddress, endpoints[i]) << "pipe " << i;
        EXPECT_EQ(info->Pipes[i].MaximumTransferSize, 4096u) << "pipe " << i;
        EXPECT_NE(info->Pipes[i].PipeHandle, nullptr) << "pipe " << i;
    }
    EXPECT_EQ(info->Pipes[1].MaximumPacketSize, 64);
    EXPECT_EQ(converter->configuration(), 1);
    // What the driver keeps is non-paged; only passing buffers come from paged pool.
    for (const auto& [p, block] : rig.kernel().poolBlocks()) {
        if (block.tag == NC_POOL_TAG) {
            EXPECT_EQ(block.type, NonPagedPool) << block.size << " bytes from " << block.site;
        }
    }

    rig.unplug(port);
    EXPECT_EQ(rig.kernel().findDevice("\\Device\\COMPORT001"), nullptr);
    EXPECT_EQ(rig.kernel().findDevice("\\DosDevices\\COMPORT001"), nullptr);
    EXPECT_EQ(PlugIn, 0);
    auto stops = rig.unload();
    EXPECT_TRUE(stops.empty()) << CoreMachine::describe(stops);
}

TEST(CorePnp, StopDeconfiguresAndStartAgainKeepsOneCopy)
{
    CoreMachine rig;
    auto [converter, port] = rig.plugConverter();
    ASSERT_NE(port, 0u);
    converter->clearTrace();

    NTSTATUS status = rig.pnp().stop(*rig.node(port));
    EXPECT_EQ(status, STATUS_SUCCESS);
    ExtensionView ext = rig.view(port);
    EXPECT_EQ(ext.Started, 0);
    EXPECT_EQ(converter->configuration(), 0);
    int deconfigures = 0;
    for (const auto& r : converter->trace())
        if (r.setup.bmRequestType == 0x00 && r.setup.bRequest == USB_REQUEST_SET_CONFIGURATION) {
            EXPECT_EQ(r.setup.wValue, 0);
            ++deconfigures;
        }
    EXPECT_EQ(deconfigures, 1);
    // The stale copies stay until the next start replaces them.
    EXPECT_NE(ext.InterfaceInfo, nullptr);
    EXPECT_NE(ext.DeviceDesc, nullptr);
    // The COM binding went: no URB buffers left in the slots.
    EXPECT_EQ(ext.InUrb, nullptr);
    EXPECT_EQ(ext.OutUrb, nullptr);
    EXPECT_EQ(ext.IntUrb, nullptr);

    EXPECT_EQ(rig.pnp().start(*rig.node(port)), STATUS_SUCCESS);
    rig.runFor(20 * kernel::kMs);
    EXPECT_EQ(rig.view(port).Started, 1);
    EXPECT_EQ(converter->configuration(), 1);
    EXPECT_EQ(DriverBlocks(rig.kernel(), sizeof(USB_DEVICE_DESCRIPTOR)), 1u);
    EXPECT_EQ(DriverBlocks(rig.kernel(), GET_USBD_INTERFACE_SIZE(3)), 1u);

    rig.unplug(port);
    auto stops = rig.unload();
    EXPECT_TRUE(stops.empty()) << CoreMachine::describe(stops);
}

TEST(CorePnp, InstanceNumbersAreNeverReused)
{
    CoreMachine rig;
    auto [a, portA] = rig.plugConverter();
    auto [b, portB] = rig.plugConverter();
    ASSERT_NE(portA, 0u);
    ASSERT_NE(portB, 0u);
    EXPECT_EQ(rig.kernel().findDevice(DeviceName(1)), rig.fdo(portA));
    EXPECT_EQ(rig.kernel().findDevice(DeviceName(2)), rig.fdo(portB));
    EXPECT_NE(rig.ext(portA), rig.ext(portB));

    rig.unplug(portA);
    auto [again, portAgain] = rig.plugConverter();
    ASSERT_NE(portAgain, 0u);
    EXPECT_EQ(rig.kernel().findDevice(DeviceName(3)), rig.fdo(portAgain));
    EXPECT_EQ(rig.kernel().findDevice(DeviceName(1)), nullptr);

    rig.unplug(portB);
    rig.unplug(portAgain);
    auto stops = rig.unload();
    EXPECT_TRUE(stops.empty()) << CoreMachine::describe(stops);
}

// PlugIn says "a converter is present": removing one of two leaves the other's vendor
// requests working; it goes with the last converter.
TEST(CorePnp, PlugInStaysWhileAnyConverterIsPresent)
{
    CoreMachine rig;
    auto [a, portA] = rig.plugConverter();
    auto [b, portB] = rig.plugConverter();
    ASSERT_NE(portA, 0u);
    ASSERT_NE(portB, 0u);
    OurPort* portRecord = rig.ext(portB)->AttachedPort;
    ASSERT_NE(portRecord, nullptr) << "the enumerator made no port for the second converter";

    auto request = [&] {
        return rig.call([&] {
            UCHAR data = NC_MCR_DTR | NC_MCR_OUT2;
            ULONG length = 1;
            return USBKDX_ControlVendorCommand(portRecord, NC_VENDOR_SET_MODEM_CONTROL, 0, 0, &data, &length, 0,
                                               nullptr, nullptr);
        });
    };
    EXPECT_EQ(request(), STATUS_SUCCESS);

    rig.unplug(portA);
    EXPECT_EQ(PlugIn, 1);
    b->clearTrace();
    EXPECT_EQ(request(), STATUS_SUCCESS);
    EXPECT_EQ(b->vendorCalls().size(), 1u);

    auto [c, portC] = rig.plugConverter();
    ASSERT_NE(portC, 0u);
    EXPECT_EQ(PlugIn, 1);
    rig.unplug(portB);
    EXPECT_EQ(PlugIn, 1);
    rig.unplug(portC);
    EXPECT_EQ(PlugIn, 0);
    auto stops = rig.unload();
    EXPECT_TRUE(stops.empty()) << CoreMachine::describe(stops);
}

struct IdentityCase {
    const char* name;
    bool hasValue;
    uint32_t multiport;
    std::vector<std::string> hardwareIds;
    std::vector<uint8_t> binary = {};  // stored instead of the DWORD when not empty
};

class CoreIdentity : public ::testing::TestWithParam<IdentityCase> {};

// The driver's replies as the PnP manager reads them back from the stack. Without a
// "MultiportDevice" value the driver prepares no hardware-ID reply and the bus's stands.
TEST_P(CoreIdentity, RepliesToQueryId)
{
    const IdentityCase& c = GetParam();
    CoreMachine rig;
    auto [converter, port] = rig.plugConverter();
    ASSERT_NE(port, 0u);
    std::string key = rig.hardwareKey(port);
    rig.registry().erase(key, "MultiportDevice");
    if (c.hasValue && !c.binary.empty())
        rig.registry().setBinary(key, "MultiportDevice", c.binary);
    else if (c.hasValue)
        rig.registry().setDword(key, "MultiportDevice", c.multiport);

    pnp::DeviceNode& node = *rig.node(port);
    std::vector<std::string> strings;
    EXPECT_EQ(rig.pnp().queryId(node, BusQueryDeviceID, strings), STATUS_SUCCESS);
    EXPECT_EQ(strings, std::vector<std::string>{"Modem0"});
    EXPECT_EQ(rig.pnp().queryId(node, BusQueryInstanceID, strings), STATUS_SUCCESS);
    EXPECT_EQ(strings, std::vector<std::string>{"Modem1"});
    EXPECT_EQ(rig.pnp().queryId(node, BusQueryHardwareIDs, strings), STATUS_SUCCESS);
    if (c.hasValue) {
        EXPECT_EQ(strings, c.hardwareIds);
    } else {
        EXPECT_NE(strings, std::vector<std::string>{"*PNP0501"});
    }
    // Compatible IDs are the bus's alone.
    EXPECT_EQ(rig.pnp().queryId(node, BusQueryCompatibleIDs, strings), STATUS_SUCCESS);
    EXPECT_FALSE(strings.empty());
    EXPECT_EQ(strings, node.compatibleIds);

    rig.unplug(port);
    auto stops = rig.unload();
    EXPECT_TRUE(stops.empty()) << CoreMachine::describe(stops);
}

INSTANTIATE_TEST_SUITE_P(MultiportDevice, CoreIdentity,
                         ::testing::Values(IdentityCase{"zero", true, 0, {"*PNP0501"}},
                                           IdentityCase{"one", true, 1, {"*PNP0502"}},
                                           IdentityCase{"absent", false, 0, {}},
                                           // Longer than the 4 bytes read: taken as 0.
                                           IdentityCase{"eightBytes", true, 0, {"*PNP0501"}, {1, 0, 0, 0, 1, 0, 0, 0}}),
                         [](const auto& p) { return std::string(p.param.name); });

// Identity queries with each allocation on their way failing in turn: some answer is given
// or none, never a leak.
TEST(CoreIdentityFailure, AllocationFailureLeavesNoLeak)
{
    CoreMachine rig;
    auto [converter, port] = rig.plugConverter();
    ASSERT_NE(port, 0u);
    rig.registry().setDword(rig.hardwareKey(port), "MultiportDevice", 1);
    pnp::DeviceNode& node = *rig.node(port);
    for (BUS_QUERY_ID_TYPE type : {BusQueryDeviceID, BusQueryInstanceID, BusQueryHardwareIDs}) {
        std::vector<std::string> strings;
        uint64_t before = rig.verifier().allocations();
        rig.pnp().queryId(node, type, strings);
        uint64_t sites = rig.verifier().allocations() - before;
        for (uint64_t n = 1; n <= sites; ++n) {
            rig.verifier().failNth(n);
            rig.pnp().queryId(node, type, strings);
            rig.verifier().stopFailing();
        }
    }
    rig.unplug(port);
    auto stops = rig.unload();
    EXPECT_TRUE(stops.empty()) << CoreMachine::describe(stops);
}

TEST(CorePnp, CreateCloseAndPowerSucceed)
{
    CoreMachine rig;
    auto [converter, port] = rig.plugConverter();
    ASSERT_NE(port, 0u);
    PDEVICE_OBJECT fdo = rig.fdo(port);
    EXPECT_EQ(rig.call([&] { return rig.kernel().create(fdo); }), STATUS_SUCCESS);
    EXPECT_EQ(rig.call([&] { return rig.kernel().create(fdo); }), STATUS_SUCCESS);
    EXPECT_EQ(rig.call([&] { return rig.kernel().close(fdo); }), STATUS_SUCCESS);
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    EXPECT_EQ(rig.pnp().power(*rig.node(port), IRP_MN_SET_POWER, DevicePowerState, state), STATUS_SUCCESS);
    EXPECT_EQ(rig.pnp().sendPnp(*rig.node(port), IRP_MN_QUERY_CAPABILITIES), STATUS_SUCCESS);
    // Requests start out unsupported and the bus leaves these as they come: they come back
    // with the success status that the driver gave them on their way down.
    EXPECT_EQ(rig.pnp().power(*rig.node(port), IRP_MN_POWER_SEQUENCE, DevicePowerState, state), STATUS_SUCCESS);
    EXPECT_EQ(rig.pnp().sendPnp(*rig.node(port), IRP_MN_QUERY_BUS_INFORMATION), STATUS_SUCCESS);

    rig.unplug(port);
    auto stops = rig.unload();
    EXPECT_TRUE(stops.empty()) << CoreMachine::describe(stops);
}

} // namespace
} // namespace wqn::testing

namespace wqn::testing {
namespace {

// A stored "PortNumber" names the converter at start: ComNumber "7", gCurrentPort 7.
TEST(CoreNumbering, StoredNumberNamesAtStart)
{
    CoreMachine rig(CoreMachine::Options{.loadDriver = false});
    auto [converter, port] = rig.plugConverter();
    ASSERT_NE(port, 0u);
    rig.registry().setString(rig.hardwareKey(port), "PortNumber", "7");
    ASSERT_EQ(rig.load(), STATUS_SUCCESS);

    ExtensionView v = rig.view(port);
    EXPECT_EQ(v.ComNumber, "7");
    EXPECT_EQ(gCurrentPort, 0x7u);
    EXPECT_NE(v.InUrb, nullptr);  // the COM name entry brought the slots' URB buffers
    ASSERT_NE(v.AttachedPort, nullptr);
    EXPECT_STREQ(v.AttachedPort->m_szName, "COM7");

    rig.unplug(port);
    auto stops = rig.unload();
    EXPECT_TRUE(stops.empty()) << CoreMachine::describe(stops);
}

// Converters without a stored number wait in start order; a removal takes a waiting one
// out of the queue.
TEST(CoreNumbering, FirstTimeConvertersWaitInStartOrder)
{
    CoreMachine rig;
    rig.machine().get<enumerator::Enumerator>().SetPassive(true);
    auto [a, portA] = rig.plugConverter();
    auto [b, portB] = rig.plugConverter();
    ASSERT_NE(portA, 0u);
    ASSERT_NE(portB, 0u);
    EXPECT_EQ(gcDeviceCount, 2);
    EXPECT_EQ(gpDeviceObject[0], rig.fdo(portA));
    EXPECT_EQ(gpDeviceObject[1], rig.fdo(portB));
    EXPECT_EQ(rig.view(portA).ComNumber, "");
    EXPECT_NE(rig.view(portA).InterfaceInfo, nullptr);  // configured all the same

    rig.unplug(portA);
    EXPECT_EQ(gcDeviceCount, 1);
    EXPECT_EQ(gpDeviceObject[0], rig.fdo(portB));
    rig.unplug(portB);
    EXPECT_EQ(gcDeviceCount, 0);
    auto stops = rig.unload();
    EXPECT_TRUE(stops.empty()) << CoreMachine::describe(stops);
}

// A load starts with an empty numbering queue, whatever an earlier load of the image left
// in it: a first-time converter is numbered.
TEST(CoreNumbering, LoadEmptiesTheQueue)
{
    CoreMachine rig(CoreMachine::Options{.loadDriver = false});
    gcDeviceCount = 3;
    gcCommCount = 3;
    ASSERT_EQ(rig.load(), STATUS_SUCCESS);
    auto [converter, port] = rig.plugConverter();
    ASSERT_NE(port, 0u);
    EXPECT_EQ(gcDeviceCount, 0);
    EXPECT_EQ(gcCommCount, 0);
    EXPECT_NE(rig.view(port).ComNumber, "");
    EXPECT_NE(rig.view(port).AttachedPort, nullptr);

    rig.unplug(port);
    auto stops = rig.unload();
    EXPECT_TRUE(stops.empty()) << CoreMachine::describe(stops);
}

// With all 128 places of the queue taken, a further converter is not appended past the
// table; it is configured all the same and simply gets no COM name.
TEST(CoreNumbering, FullQueueRefusesTheNextConverter)
{
    CoreMachine rig;
    rig.machine().get<enumerator::Enumerator>().SetPassive(true);
    gcDeviceCount = NC_MAX_WAITING_DEVICES;  // as if 128 converters waited
    auto [converter, port] = rig.plugConverter();
    ASSERT_NE(port, 0u);
    EXPECT_EQ(gcDeviceCount, NC_MAX_WAITING_DEVICES);
    for (PDEVICE_OBJECT d : gpDeviceObject)
        EXPECT_NE(d, rig.fdo(port));
    EXPECT_NE(rig.view(port).InterfaceInfo, nullptr);
    gcDeviceCount = 0;

    rig.unplug(port);
    auto stops = rig.unload();
    EXPECT_TRUE(stops.empty()) << CoreMachine::describe(stops);
}

} // namespace
} // namespace wqn::testing
