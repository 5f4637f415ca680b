// The PnP manager driving a function driver over a bus PDO, and the device registry keys.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "host/pnp/pnp_manager.h"
#include "tests/kernel/test_drivers.h"
#include "tests/support/kernel_fixture.h"

namespace wqn::test {
namespace {

using pnp::NodeState;

struct Recorder : pnp::Listener {
    std::vector<std::string> events;
    void nodeCreated(pnp::DeviceNode& n) override { events.push_back(std::string("created:") + (n.fdo ? "fdo" : "no fdo")); }
    void nodeStarted(pnp::DeviceNode& n) override { events.push_back(std::string("started:") + pnp::NodeStateName(n.state)); }
    void nodeStopped(pnp::DeviceNode&) override { events.push_back("stopped"); }
    void nodeRemoved(pnp::DeviceNode&) override { events.push_back("removed"); }
};

pnp::PdoIdentity Converter()
{
    return {"USB\\VID_6A2F&PID_4410",
            {"USB\\VID_6A2F&PID_4410&REV_0100", "USB\\VID_6A2F&PID_4410"},
            {"USB\\Class_FF"},
            "5&1A2B&0&1",
            "Port_#0001.Hub_#0001"};
}

class PnpTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        bus = std::make_unique<kernel::HostDriver>(kernel(), "usbhub");
        pdo = pnp::CreateBusPdo(*bus, Converter(), nullptr, [this](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
            seen.push_back(st->MajorFunction == IRP_MJ_PNP ? st->MinorFunction : 0x100 + st->MinorFunction);
        });
        image.FileName = "PASSTHRU.SYS";
        image.DriverEntry = passthrough::DriverEntry;
        machine().pnp().addListener(&recorder);
    }
    void TearDown() override
    {
        machine().pnp().removeListener(&recorder);
        machine().UnloadDriver();
        bus.reset();
        KernelTest::TearDown();
    }

    std::unique_ptr<kernel::HostDriver> bus;
    PDEVICE_OBJECT pdo = nullptr;
    std::vector<int> seen;
    Recorder recorder;
    WQN_DRIVER_IMAGE image{};
};

TEST_F(PnpTest, ReportedDeviceIsAddedStartedQueriedStoppedAndRemoved)
{
    ASSERT_EQ(machine().LoadDriver(image), STATUS_SUCCESS);
    pnp::DeviceNode& node = machine().pnp().reportDevice(pdo);
    EXPECT_EQ(node.state, NodeState::Started);
    ASSERT_NE(node.fdo, nullptr);
    EXPECT_EQ(node.fdo->AttachedDevice, nullptr);
    EXPECT_EQ(pdo->AttachedDevice, node.fdo);
    EXPECT_EQ(seen, (std::vector<int>{IRP_MN_QUERY_ID, IRP_MN_QUERY_ID, IRP_MN_QUERY_ID, IRP_MN_QUERY_ID, IRP_MN_START_DEVICE}));
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"created:no fdo", "started:started"}));
    EXPECT_EQ(node.deviceId, "USB\\VID_6A2F&PID_4410");
    EXPECT_EQ(node.hardwareIds, Converter().hardwareIds);
    EXPECT_EQ(node.compatibleIds, Converter().compatibleIds);
    EXPECT_EQ(node.instanceId, "5&1A2B&0&1");
    EXPECT_EQ(node.location, "Port_#0001.Hub_#0001");
    EXPECT_EQ(node.hardwareKey, "Enum\\USB\\VID_6A2F&PID_4410\\5&1A2B&0&1");

    // Identity through the whole stack: the pass-through driver forwards, the bus answers.
    std::vector<std::string> ids;
    EXPECT_EQ(machine().pnp().queryId(node, BusQueryHardwareIDs, ids), STATUS_SUCCESS);
    EXPECT_EQ(ids, Converter().hardwareIds);
    EXPECT_EQ(machine().pnp().queryId(node, BusQueryInstanceID, ids), STATUS_SUCCESS);
    EXPECT_EQ(ids, std::vector<std::string>{"5&1A2B&0&1"});
    EXPECT_EQ(machine().pnp().queryId(node, BusQueryDeviceSerialNumber, ids), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(ids.empty());

    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    EXPECT_EQ(machine().pnp().power(node, IRP_MN_SET_POWER, DevicePowerState, d0), STATUS_SUCCESS);
    EXPECT_EQ(machine().pnp().sendPnp(node, IRP_MN_QUERY_PNP_DEVICE_STATE), STATUS_NOT_SUPPORTED);

    EXPECT_EQ(machine().pnp().stop(node), STATUS_SUCCESS);
    EXPECT_EQ(node.state, NodeState::Stopped);
    EXPECT_EQ(machine().pnp().start(node), STATUS_SUCCESS);
    EXPECT_EQ(machine().pnp().remove(node), STATUS_SUCCESS);
    EXPECT_EQ(node.fdo, nullptr);
    EXPECT_EQ(pdo->AttachedDevice, nullptr);
    EXPECT_TRUE(kernel().devicesOf(machine().driverObject()).empty());

    machine().pnp().withdrawDevice(pdo);
    EXPECT_TRUE(machine().pnp().nodes().empty());
    EXPECT_EQ(recorder.events.back(), "removed");
}

TEST_F(PnpTest, DriverLoadedLaterPicksUpReportedDevicesAndUnloadRemovesThem)
{
    pnp::DeviceNode& node = machine().pnp().reportDevice(pdo);
    EXPECT_EQ(node.state, NodeState::Reported);
    ASSERT_EQ(machine().LoadDriver(image), STATUS_SUCCESS);
    EXPECT_EQ(node.state, NodeState::Started);
    machine().UnloadDriver();
    EXPECT_EQ(node.fdo, nullptr);
    EXPECT_EQ(pdo->AttachedDevice, nullptr);
    EXPECT_EQ(seen.back(), IRP_MN_REMOVE_DEVICE);
}

TEST_F(PnpTest, BusKeepsAReplyPreparedAboveIt)
{
    pnp::DeviceNode& node = machine().pnp().reportDevice(pdo);
    call([&] {
        PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
        auto* reply = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, 16, 0x206D6457));
        std::memcpy(reply, u"Modem0", 14);
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(reply);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = IRP_MN_QUERY_ID;
        next->Parameters.QueryId.IdType = BusQueryDeviceID;
        EXPECT_EQ(kernel().sendAndWait(pdo, irp), STATUS_SUCCESS);
        EXPECT_EQ(irp->IoStatus.Information, reinterpret_cast<ULONG_PTR>(reply));
        ExFreePool(reply);
        IoFreeIrp(irp);
    });
    EXPECT_EQ(node.deviceId, "USB\\VID_6A2F&PID_4410");
}

TEST_F(PnpTest, DeviceRegistryKeyAnswersFullValueInformation)
{
    ASSERT_EQ(machine().LoadDriver(image), STATUS_SUCCESS);
    pnp::DeviceNode& node = machine().pnp().reportDevice(pdo);
    machine().registry().setDword(node.hardwareKey, "MultiportDevice", 1);
    machine().registry().setString(node.hardwareKey, "PortName", "COM5");
    call([&] {
        HANDLE key = nullptr;
        ASSERT_EQ(IoOpenDeviceRegistryKey(node.fdo, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_READ, &key), STATUS_SUCCESS);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"MultiportDevice");
        alignas(8) UCHAR buf[60];
        ULONG result = 0;
        ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, buf, sizeof buf, &result), STATUS_SUCCESS);
        auto* info = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buf);
        EXPECT_EQ(info->Type, REG_DWORD);
        EXPECT_EQ(info->DataLength, 4u);
        EXPECT_EQ(info->NameLength, 30u);
        EXPECT_EQ(result, info->DataOffset + 4);
        ULONG flag = 0;
        std::memcpy(&flag, buf + info->DataOffset, 4);
        EXPECT_EQ(flag, 1u);
        EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, buf, 10, &result), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, buf, 30, &result), STATUS_BUFFER_OVERFLOW);

        RtlInitUnicodeString(&name, u"PortName");
        ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buf, sizeof buf, &result), STATUS_SUCCESS);
        auto* partial = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buf);
        EXPECT_EQ(partial->Type, REG_SZ);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(partial->Data), partial->DataLength / 2), std::u16string(u"COM5\0", 5));

        RtlInitUnicodeString(&name, u"Missing");
        EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, buf, sizeof buf, &result), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    });
}

TEST_F(PnpTest, DeviceLeftByTheDriverIsReportedAtUnload)
{
    image.DriverEntry = [](PDRIVER_OBJECT driver, PUNICODE_STRING) -> NTSTATUS {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Device\\Forgotten");
        PDEVICE_OBJECT d;
        return IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &d);
    };
    ASSERT_EQ(machine().LoadDriver(image), STATUS_SUCCESS);
    EXPECT_NE(kernel().findDevice("\\Device\\Forgotten"), nullptr);
    machine().UnloadDriver();
    auto stops = takeStops();
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].kind, kernel::StopKind::DeviceLeaked);
    EXPECT_NE(stops[0].message.find("\\Device\\Forgotten"), std::string::npos) << stops[0].message;
    EXPECT_EQ(kernel().findDevice("\\Device\\Forgotten"), nullptr);
}

TEST_F(PnpTest, FailingDriverEntryLeavesNoDriverLoaded)
{
    image.DriverEntry = [](PDRIVER_OBJECT, PUNICODE_STRING) -> NTSTATUS { return STATUS_INSUFFICIENT_RESOURCES; };
    EXPECT_EQ(machine().LoadDriver(image), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(machine().driverObject(), nullptr);
    pnp::DeviceNode& node = machine().pnp().reportDevice(pdo);
    EXPECT_EQ(node.state, NodeState::Reported);
    image.DriverEntry = passthrough::DriverEntry;
    ASSERT_EQ(machine().LoadDriver(image), STATUS_SUCCESS);
    EXPECT_THROW(machine().LoadDriver(image), std::logic_error);
    EXPECT_EQ(node.state, NodeState::Started);
}

TEST_F(PnpTest, UnloadThatNeverReturnsStopsAndShutdownGoesOn)
{
    image.DriverEntry = [](PDRIVER_OBJECT driver, PUNICODE_STRING) -> NTSTATUS {
        driver->DriverUnload = [](PDRIVER_OBJECT) {
            KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
        };
        return STATUS_SUCCESS;
    };
    ASSERT_EQ(machine().LoadDriver(image), STATUS_SUCCESS);
    shutdown();
    expectOneStop(kernel::StopKind::ThreadDeadlocked);
    EXPECT_EQ(machine().driverObject(), nullptr);
}

TEST(Registry, SurvivesARestartOfTheMachine)
{
    auto file = std::filesystem::temp_directory_path() / ("wqn-registry-" + std::to_string(::getpid()) + ".json");
    std::filesystem::remove(file);
    MachineOptions opts;
    opts.registryFile = file;
    {
        Machine m(opts);
        m.registry().setString("Enum\\USB\\VID_6A2F&PID_4410\\1", "PortName", "COM12");
        m.registry().setDword("Enum\\USB\\VID_6A2F&PID_4410\\1", "PortNumber", 0x12);
        const uint8_t blob[] = {0, 1, 0xFF};
        m.registry().setBinary("System\\Other", "Blob", blob);
    }
    {
        Machine m(opts);
        EXPECT_EQ(m.registry().getString("enum\\usb\\vid_6a2f&pid_4410\\1", "portname"), "COM12");
        EXPECT_EQ(m.registry().getDword("Enum\\USB\\VID_6A2F&PID_4410\\1", "PortNumber"), 0x12u);
        const kernel::RegistryValue* v = m.registry().get("System\\Other", "Blob");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->type, REG_BINARY);
        EXPECT_EQ(v->data, (std::vector<uint8_t>{0, 1, 0xFF}));
        EXPECT_TRUE(m.verifier().stops().empty());
    }
    std::filesystem::remove(file);
    kernel::Registry r;
    EXPECT_THROW(r.fromJson("{\"key\": {\"value\": 3}}"), std::runtime_error);
    EXPECT_THROW(r.fromJson("not json"), std::runtime_error);
    // Numbers that are no byte or no 32-bit type are refused, not converted.
    for (const char* bad : {"{\"k\": {\"v\": {\"type\": 3, \"data\": [4.9e33]}}}",
                            "{\"k\": {\"v\": {\"type\": 3, \"data\": [256]}}}",
                            "{\"k\": {\"v\": {\"type\": 3, \"data\": [-1]}}}",
                            "{\"k\": {\"v\": {\"type\": 3, \"data\": [1.5]}}}",
                            "{\"k\": {\"v\": {\"type\": -3, \"data\": []}}}",
                            "{\"k\": {\"v\": {\"type\": 4294967296, \"data\": []}}}"})
        EXPECT_THROW(r.fromJson(bad), std::runtime_error) << bad;
    r.fromJson("{\"k\": {\"v\": {\"type\": 3, \"data\": [0, 255]}}}");
    EXPECT_EQ(r.get("k", "v")->data, (std::vector<uint8_t>{0, 255}));
}

} // namespace
} // namespace wqn::test
