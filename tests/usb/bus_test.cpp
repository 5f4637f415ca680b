// The bus as a function driver meets it: PDOs reported to the PnP manager, URBs submitted
// in internal device-control IRPs (directly to the PDO, or through a small pass-through
// driver above it), pending transfers, cancellation, faults and unplug.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <memory>
#include <vector>

#include "host/kernel/kernel.h"
#include "host/kernel/verifier.h"
#include "host/machine.h"
#include "host/pnp/pnp_manager.h"
#include "host/usb/bus.h"
#include "host/usb/hub.h"
#include "platform/usb.h"
#include "platform/wdm.h"
#include "tests/support/tshark.h"
#include "tests/usb/test_function.h"

namespace wqn::usb {
namespace {

using test::TestFunction;

// ---- a pass-through function driver -----------------------------------------------------

struct PassState {
    int added = 0;
    int started = 0;
    int removed = 0;
    PDEVICE_OBJECT fdo = nullptr;
} gPass;

struct PassExtension {
    PDEVICE_OBJECT lower;
};

NTSTATUS PassAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS s = IoCreateDevice(driver, sizeof(PassExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(s))
        return s;
    static_cast<PassExtension*>(fdo->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    gPass.fdo = fdo;
    ++gPass.added;
    return STATUS_SUCCESS;
}

NTSTATUS PassDown(PDEVICE_OBJECT fdo, PIRP irp)
{
    PDEVICE_OBJECT lower = static_cast<PassExtension*>(fdo->DeviceExtension)->lower;
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS s = IoCallDriver(lower, irp);
    if (major == IRP_MJ_PNP && minor == IRP_MN_START_DEVICE)
        ++gPass.started;
    if (major == IRP_MJ_PNP && minor == IRP_MN_REMOVE_DEVICE) {
        ++gPass.removed;
        IoDetachDevice(lower);
        IoDeleteDevice(fdo);
        gPass.fdo = nullptr;
    }
    return s;
}

// ---- requests ---------------------------------------------------------------------------

// Submits a URB and waits for it, as a function driver's synchronous path does.
NTSTATUS CallUsbd(PDEVICE_OBJECT target, PURB urb)
{
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, target, nullptr, 0, nullptr, 0, TRUE,
                                             &event, &iosb);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS s = IoCallDriver(target, irp);
    if (s == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        s = iosb.Status;
    }
    return s;
}

// A pipe request of its own, sent without waiting, as the transfer engine sends them.
struct Async {
    URB urb{};
    std::vector<uint8_t> buffer;
    PIRP irp = nullptr;
    KEVENT done;
    bool completed = false;
    NTSTATUS status = 0;
    KIRQL irql = 0;

    static NTSTATUS OnDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto* a = static_cast<Async*>(context);
        a->completed = true;
        a->status = irp->IoStatus.Status;
        a->irql = KeGetCurrentIrql();
        KeSetEvent(&a->done, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    void send(PDEVICE_OBJECT target, USBD_PIPE_HANDLE pipe, ULONG length, ULONG flags)
    {
        buffer.assign(length, 0);
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe,
                                               buffer.data(), nullptr, length, flags, nullptr);
        irp = IoAllocateIrp(target->StackSize, FALSE);
        PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
        s->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        s->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        s->Parameters.Others.Argument1 = &urb;
        IoSetCompletionRoutine(irp, OnDone, this, TRUE, TRUE, TRUE);
        IoCallDriver(target, irp);
    }
    // Waits up to `ms`; true if it completed.
    bool wait(LONGLONG ms)
    {
        LARGE_INTEGER t;
        t.QuadPart = -ms * 10'000;
        return KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &t) == STATUS_SUCCESS;
    }
    ~Async()
    {
        if (irp)
            IoFreeIrp(irp);
    }
};

void Sleep(LONGLONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10'000;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

// The configuration selected the way the driver selects it: first interface, 4096-byte
// transfers, header length 96.
struct Configured {
    std::vector<USBD_PIPE_INFORMATION> pipes;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    USHORT length = 0;
};

Configured Configure(PDEVICE_OBJECT target)
{
    Configured out;
    std::vector<uint8_t> config(255);
    URB get{};
    UsbBuildGetDescriptorRequest(&get, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                 0, 0, config.data(), nullptr, static_cast<ULONG>(config.size()), nullptr);
    if (!NT_SUCCESS(CallUsbd(target, &get)))
        return out;
    auto* cfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    USBD_INTERFACE_LIST_ENTRY list[2] = {};
    list[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(cfg, cfg, -1, -1, -1, -1, -1);
    PURB urb = USBD_CreateConfigurationRequestEx(cfg, list);
    PUSBD_INTERFACE_INFORMATION info = list[0].Interface;
    for (ULONG i = 0; i < info->NumberOfPipes; ++i)
        info->Pipes[i].MaximumTransferSize = 4096;
    urb->UrbHeader.Length = 96;
    out.status = CallUsbd(target, urb);
    out.length = info->Length;
    for (ULONG i = 0; i < info->NumberOfPipes; ++i)
        out.pipes.push_back(info->Pipes[i]);
    ExFreePool(urb);
    return out;
}

class BusTest : public ::testing::Test {
protected:
    BusTest() : bus(machine.add<Bus>()) { gPass = {}; }
    ~BusTest() override
    {
        EXPECT_TRUE(machine.verifier().stops().empty()) << machine.verifier().stops().front().message;
        EXPECT_EQ(machine.kernel().liveIrps(), 0u);
        EXPECT_EQ(bus.pendingIrps(), 0u);
        for (const auto& [p, block] : machine.kernel().poolBlocks())
            EXPECT_NE(block.tag, USBD_POOL_TAG) << "select-configuration URB leaked at " << block.site;
    }

    void loadPassThrough()
    {
        PDRIVER_OBJECT d = machine.kernel().createDriverObject("PASSTHRU");
        d->DriverExtension->AddDevice = PassAddDevice;
        d->MajorFunction[IRP_MJ_PNP] = PassDown;
        d->MajorFunction[IRP_MJ_POWER] = PassDown;
        d->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = PassDown;
        machine.pnp().setDriver(d);
    }

    Machine machine;
    Bus& bus;
};

TEST_F(BusTest, PlugReportsAPdoWithItsIdentity)
{
    auto fn = TestFunction::serial(0x6A2F, 0x4410);
    const auto port = bus.plug(fn);
    ASSERT_EQ(port, 1u);
    EXPECT_EQ(bus.address(1), 1);
    pnp::DeviceNode* node = machine.pnp().nodeOf(bus.pdo(1));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->deviceId, "USB\\VID_6A2F&PID_4410");
    EXPECT_EQ(node->hardwareIds, (std::vector<std::string>{"USB\\VID_6A2F&PID_4410&REV_0100", "USB\\VID_6A2F&PID_4410"}));
    EXPECT_EQ(node->location, "Port_#0001.Hub_#0001");

    // Hexadecimal digits are upper case; the next device gets the next port and address.
    auto other = std::make_shared<TestFunction>(test::deviceDescriptor(0xabcd, 0x00ef, 0x0213),
                                                test::configurationDescriptor({test::serialInterface()}));
    ASSERT_EQ(bus.plug(other), 2u);
    EXPECT_EQ(bus.address(2), 2);
    EXPECT_EQ(machine.pnp().nodeOf(bus.pdo(2))->hardwareIds.front(), "USB\\VID_ABCD&PID_00EF&REV_0213");

    // A device that does not enumerate gets no PDO.
    auto mute = std::make_shared<TestFunction>(std::vector<uint8_t>{}, std::vector<uint8_t>{});
    EXPECT_EQ(bus.plug(mute), std::nullopt);
    EXPECT_EQ(machine.pnp().nodes().size(), 2u);
}

TEST_F(BusTest, ControlUrbsReachTheDevice)
{
    auto fn = TestFunction::serial();
    bus.plug(fn);
    PDEVICE_OBJECT pdo = bus.pdo(1);
    machine.Call([&] {
        // Device descriptor, and a configuration descriptor read short (25 of 39 bytes).
        uint8_t desc[64] = {};
        URB urb{};
        UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                     desc, nullptr, 18, nullptr);
        EXPECT_EQ(CallUsbd(pdo, &urb), STATUS_SUCCESS);
        EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_SUCCESS);
        EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 18u);
        EXPECT_EQ(desc[8], 0x2F);
        UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, desc, nullptr, 25, nullptr);
        EXPECT_EQ(CallUsbd(pdo, &urb), STATUS_SUCCESS);
        EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 25u);
        EXPECT_EQ(desc[2], 39);

        // Vendor requests in both directions, and one the device refuses.
        UCHAR byte = 0;
        UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              USBD_TRANSFER_DIRECTION_IN, 0, 2, 0, 0, &byte, nullptr, 1, nullptr);
        EXPECT_EQ(CallUsbd(pdo, &urb), STATUS_SUCCESS);
        EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, 1u);
        EXPECT_EQ(byte, 0x30);
        byte = 0x83;
        UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0,
                              7, 0x1234, 0x0005, &byte, nullptr, 1, nullptr);
        EXPECT_EQ(CallUsbd(pdo, &urb), STATUS_SUCCESS);
        const auto& last = fn->controls.back();
        EXPECT_EQ(last.setup.bmRequestType, 0x40);
        EXPECT_EQ(last.setup.bRequest, 7);
        EXPECT_EQ(last.setup.wValue, 0x1234);
        EXPECT_EQ(last.setup.wIndex, 5);
        EXPECT_EQ(last.setup.wLength, 1);
        EXPECT_EQ(last.data, std::vector<uint8_t>{0x83});
        UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0,
                              11, 0, 0, nullptr, nullptr, 0, nullptr);
        EXPECT_EQ(CallUsbd(pdo, &urb), STATUS_SUCCESS);
        EXPECT_EQ(fn->controls.back().setup.wLength, 0);
        fn->stallVendor = true;
        EXPECT_EQ(CallUsbd(pdo, &urb), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);

        // Requests the bus cannot carry out.
        struct {
            USHORT function;
            ULONG length;
            PVOID buffer;
            USBD_STATUS status;
        } bad[] = {
            {0x00FF, 0, nullptr, USBD_STATUS_INVALID_URB_FUNCTION},
            {URB_FUNCTION_VENDOR_DEVICE, 4, nullptr, USBD_STATUS_INVALID_PARAMETER},  // data without a buffer
            {URB_FUNCTION_VENDOR_DEVICE, 0x10000, desc, USBD_STATUS_INVALID_PARAMETER},
        };
        for (const auto& b : bad) {
            URB u{};
            UsbBuildVendorRequest(&u, b.function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0, 1, 0, 0,
                                  b.buffer, nullptr, b.length, nullptr);
            EXPECT_EQ(CallUsbd(pdo, &u), STATUS_INVALID_PARAMETER);
            EXPECT_EQ(u.UrbHeader.Status, b.status);
            EXPECT_EQ(u.UrbControlVendorClassRequest.TransferBufferLength, 0u);  // nothing moved
        }
    });
}

TEST_F(BusTest, SelectConfigurationFillsThePipesAndDeconfigureDropsThem)
{
    auto fn = TestFunction::serial();
    bus.plug(fn);
    PDEVICE_OBJECT pdo = bus.pdo(1);
    machine.Call([&] {
        const Configured c = Configure(pdo);
        ASSERT_EQ(c.status, STATUS_SUCCESS);
        EXPECT_EQ(fn->configuration, 1);
        EXPECT_EQ(c.length, GET_USBD_INTERFACE_SIZE(3));  // 76 where pointers are 4 bytes
        ASSERT_EQ(c.pipes.size(), 3u);
        const struct {
            UCHAR address;
            USBD_PIPE_TYPE type;
            USHORT maxPacket;
        } want[] = {{0x81, UsbdPipeTypeInterrupt, 8}, {0x82, UsbdPipeTypeBulk, 64}, {0x03, UsbdPipeTypeBulk, 64}};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(c.pipes[i].EndpointAddress, want[i].address);
            EXPECT_EQ(c.pipes[i].PipeType, want[i].type);
            EXPECT_EQ(c.pipes[i].MaximumPacketSize, want[i].maxPacket);
            EXPECT_NE(c.pipes[i].PipeHandle, nullptr);
        }

        // A transfer larger than the pipe's MaximumTransferSize is refused.
        Async big;
        big.send(pdo, c.pipes[2].PipeHandle, 4097, USBD_SHORT_TRANSFER_OK);
        EXPECT_EQ(big.status, STATUS_INVALID_PARAMETER);
        Async small;
        small.send(pdo, c.pipes[2].PipeHandle, 5, USBD_SHORT_TRANSFER_OK);
        ASSERT_TRUE(small.wait(100));
        EXPECT_EQ(small.status, STATUS_SUCCESS);
        EXPECT_EQ(fn->received[0x03].size(), 5u);

        // Deconfigure: 60 bytes, no descriptor. The old handles are gone.
        std::vector<uint8_t> raw(sizeof(struct _URB_SELECT_CONFIGURATION));
        auto* urb = reinterpret_cast<PURB>(raw.data());
        UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(raw.size()), nullptr);
        EXPECT_EQ(CallUsbd(pdo, urb), STATUS_SUCCESS);
        EXPECT_EQ(fn->configuration, 0);
        Async stale;
        stale.send(pdo, c.pipes[1].PipeHandle, 64, 3);
        EXPECT_EQ(stale.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(stale.urb.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
    });
}

TEST_F(BusTest, SelectConfigurationRefusesInterfaceInformationWithoutRoomForItsPipes)
{
    auto fn = TestFunction::serial();
    bus.plug(fn);
    PDEVICE_OBJECT pdo = bus.pdo(1);
    machine.Call([&] {
        auto cfgBytes = test::configurationDescriptor({test::serialInterface()});
        auto* cfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(cfgBytes.data());
        USBD_INTERFACE_LIST_ENTRY list[2] = {};
        list[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(cfg, cfg, -1, -1, -1, -1, -1);
        PURB urb = USBD_CreateConfigurationRequestEx(cfg, list);
        list[0].Interface->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(2));  // room for 2 of 3 pipes
        EXPECT_EQ(CallUsbd(pdo, urb), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(fn->configuration, 0);
        ExFreePool(urb);
    });
}

TEST_F(BusTest, SelectConfigurationOfSeveralInterfacesOpensThemAll)
{
    const test::InterfaceSpec second{1, 0x0A, {{0x84, 2, 32}, {0x05, 2, 32}}};
    auto config = test::configurationDescriptor({test::serialInterface(), second});
    auto fn = std::make_shared<TestFunction>(test::deviceDescriptor(0x6A2F, 0x4410), config);
    bus.plug(fn);
    PDEVICE_OBJECT pdo = bus.pdo(1);
    machine.Call([&] {
        auto* cfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
        USBD_INTERFACE_LIST_ENTRY list[3] = {};
        list[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(cfg, cfg, 0, -1, -1, -1, -1);
        list[1].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(cfg, cfg, 1, -1, -1, -1, -1);
        PURB urb = USBD_CreateConfigurationRequestEx(cfg, list);
        EXPECT_EQ(CallUsbd(pdo, urb), STATUS_SUCCESS);
        EXPECT_EQ(list[0].Interface->NumberOfPipes, 3u);
        ASSERT_EQ(list[1].Interface->NumberOfPipes, 2u);
        EXPECT_EQ(list[1].Interface->Class, 0x0A);
        EXPECT_EQ(list[1].Interface->Pipes[0].EndpointAddress, 0x84);
        EXPECT_EQ(list[1].Interface->Pipes[1].MaximumPacketSize, 32);
        Async out;
        out.send(pdo, list[1].Interface->Pipes[1].PipeHandle, 40, USBD_SHORT_TRANSFER_OK);
        ASSERT_TRUE(out.wait(20));
        EXPECT_EQ(out.status, STATUS_SUCCESS);
        EXPECT_EQ(fn->received[0x05].size(), 40u);  // two packets of at most 32
        ExFreePool(urb);
    });
}

TEST_F(BusTest, BulkTransferPendsUntilTheDeviceAnswersAndCompletesAtDispatchLevel)
{
    auto fn = TestFunction::serial();
    bus.plug(fn);
    PDEVICE_OBJECT pdo = bus.pdo(1);
    machine.Call([&] {
        const Configured c = Configure(pdo);
        Async in;
        in.send(pdo, c.pipes[1].PipeHandle, 64, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
        EXPECT_FALSE(in.wait(50));
        EXPECT_EQ(bus.pendingIrps(), 1u);
        fn->feed(0x82, {'a', 'b', 'c'});
        ASSERT_TRUE(in.wait(10));
        EXPECT_EQ(in.status, STATUS_SUCCESS);
        EXPECT_EQ(in.urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 3u);
        EXPECT_EQ(in.buffer[2], 'c');
        EXPECT_EQ(in.irql, DISPATCH_LEVEL);
        EXPECT_EQ(bus.stats(1, 0x82).bytes, 3u);
        EXPECT_GE(bus.stats(1, 0x82).naks, 1u);
    });
}

TEST_F(BusTest, CancelCompletesWithStatusCancelledUnlessTheFaultHoldsIt)
{
    auto fn = TestFunction::serial();
    bus.plug(fn);
    PDEVICE_OBJECT pdo = bus.pdo(1);
    machine.Call([&] {
        const Configured c = Configure(pdo);
        Async in;
        in.send(pdo, c.pipes[1].PipeHandle, 64, 3);
        Sleep(5);
        // Data that arrives after the cancel was asked for is not taken: the transfer is off
        // the schedule at the next frame boundary, and completes from that frame.
        const kernel::Nanos asked = machine.scheduler().now();
        EXPECT_TRUE(IoCancelIrp(in.irp));
        EXPECT_FALSE(in.completed);
        EXPECT_EQ(bus.pendingIrps(), 1u);
        fn->feed(0x82, {'x'});
        ASSERT_TRUE(in.wait(2));
        EXPECT_LE(machine.scheduler().now() - asked, kernel::kMs);
        EXPECT_EQ(in.status, STATUS_CANCELLED);
        EXPECT_EQ(in.urb.UrbHeader.Status, USBD_STATUS_CANCELED);
        EXPECT_EQ(in.urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
        EXPECT_EQ(in.irql, DISPATCH_LEVEL);
        EXPECT_EQ(bus.pendingIrps(), 0u);
        EXPECT_EQ(bus.stats(1, 0x82).cancels, 1u);
        EXPECT_EQ(bus.stats(1, 0x82).bytes, 0u);

        // A transfer that completes before the frame boundary keeps its own result.
        Async raced;
        raced.send(pdo, c.pipes[1].PipeHandle, 64, 3);
        IoCancelIrp(raced.irp);
        bus.unplug(1);
        ASSERT_TRUE(raced.completed);
        EXPECT_EQ(raced.status, STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(bus.stats(1, 0x82).cancels, 1u);
    });
    bus.plug(fn, 1);
    pdo = bus.pdo(1);
    machine.Call([&] {
        const Configured c = Configure(pdo);

        bus.addFault(1, Fault::ignoreCancel(0x81));
        Async held;
        held.send(pdo, c.pipes[0].PipeHandle, 2, USBD_TRANSFER_DIRECTION_IN);
        IoCancelIrp(held.irp);
        EXPECT_FALSE(held.wait(500));
        EXPECT_EQ(bus.pendingIrps(), 1u);
        bus.releaseHeld(1);
        EXPECT_EQ(held.status, STATUS_CANCELLED);
    });
}

TEST_F(BusTest, InjectedFaultsFailTheirTransfers)
{
    auto fn = TestFunction::serial();
    bus.plug(fn);
    PDEVICE_OBJECT pdo = bus.pdo(1);
    machine.Call([&] {
        const Configured c = Configure(pdo);
        bus.addFault(1, Fault::stall(0x03));
        bus.addFault(1, Fault::error(0x81, USBD_STATUS_DEV_NOT_RESPONDING));
        Async out, status;
        out.send(pdo, c.pipes[2].PipeHandle, 4, USBD_SHORT_TRANSFER_OK);
        status.send(pdo, c.pipes[0].PipeHandle, 2, USBD_TRANSFER_DIRECTION_IN);
        ASSERT_TRUE(out.wait(20) && status.wait(20));
        EXPECT_EQ(out.status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(out.urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
        EXPECT_EQ(status.status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(status.urb.UrbHeader.Status, USBD_STATUS_DEV_NOT_RESPONDING);
        EXPECT_EQ(bus.stats(1, 0x03).stalls, 1u);
        EXPECT_EQ(bus.stats(1, 0x81).errors, 1u);

        // The stalled pipe stays halted until it is reset.
        Async again;
        again.send(pdo, c.pipes[2].PipeHandle, 4, USBD_SHORT_TRANSFER_OK);
        ASSERT_TRUE(again.wait(20));
        EXPECT_EQ(again.urb.UrbHeader.Status, USBD_STATUS_ENDPOINT_HALTED);
        URB reset{};
        reset.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
        reset.UrbHeader.Function = URB_FUNCTION_RESET_PIPE;
        reset.UrbPipeRequest.PipeHandle = c.pipes[2].PipeHandle;
        EXPECT_EQ(CallUsbd(pdo, &reset), STATUS_SUCCESS);
        Async after;
        after.send(pdo, c.pipes[2].PipeHandle, 4, USBD_SHORT_TRANSFER_OK);
        ASSERT_TRUE(after.wait(20));
        EXPECT_EQ(after.status, STATUS_SUCCESS);
    });
}

TEST_F(BusTest, UnplugFailsPendingTransfersWithDeviceGoneThenRemoves)
{
    loadPassThrough();
    auto fn = TestFunction::serial();
    bus.plug(fn);
    ASSERT_EQ(gPass.added, 1);
    ASSERT_EQ(gPass.started, 1);
    PDEVICE_OBJECT fdo = gPass.fdo;
    auto in = std::make_unique<Async>();
    auto held = std::make_unique<Async>();
    machine.Call([&] {
        const Configured c = Configure(fdo);
        ASSERT_EQ(c.status, STATUS_SUCCESS);
        bus.addFault(1, Fault::ignoreCancel(0x81));
        in->send(fdo, c.pipes[1].PipeHandle, 64, 3);
        held->send(fdo, c.pipes[0].PipeHandle, 2, 1);
        IoCancelIrp(held->irp);
        Sleep(5);
    });
    EXPECT_FALSE(in->completed);
    EXPECT_FALSE(held->completed);

    bus.unplug(1);
    for (Async* a : {in.get(), held.get()}) {
        EXPECT_TRUE(a->completed);
        EXPECT_EQ(a->status, STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(a->urb.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    }
    EXPECT_EQ(gPass.removed, 1);
    EXPECT_EQ(bus.pdo(1), nullptr);
    EXPECT_TRUE(machine.pnp().nodes().empty());
    EXPECT_EQ(bus.stats(1, 0x82).errors, 1u);  // the device's figures outlive it
    machine.Call([&] {
        in.reset();
        held.reset();
    });

    // The port is free again: a replug is a new device.
    ASSERT_EQ(bus.plug(TestFunction::serial()), 1u);
    EXPECT_EQ(gPass.added, 2);
}

TEST_F(BusTest, RemoveFaultUnplugsMidTransfer)
{
    loadPassThrough();
    auto fn = TestFunction::serial();
    bus.plug(fn);
    PDEVICE_OBJECT fdo = gPass.fdo;
    auto in = std::make_unique<Async>();
    machine.Call([&] {
        const Configured c = Configure(fdo);
        bus.addFault(1, Fault::remove(0x82));
        in->send(fdo, c.pipes[1].PipeHandle, 64, 3);
        ASSERT_TRUE(in->wait(20));
        EXPECT_EQ(in->status, STATUS_DEVICE_NOT_CONNECTED);
    });
    machine.RunFor(10 * kernel::kMs);
    EXPECT_EQ(gPass.removed, 1);
    EXPECT_FALSE(bus.plugged(1));
    EXPECT_EQ(fn->detaches, 1u);
    machine.Call([&] { in.reset(); });
}

TEST_F(BusTest, PipeAbortRawControlFrameNumberAndPortStatus)
{
    auto fn = TestFunction::serial();
    bus.plug(fn);
    PDEVICE_OBJECT pdo = bus.pdo(1);
    machine.Call([&] {
        const Configured c = Configure(pdo);
        Async in;
        in.send(pdo, c.pipes[1].PipeHandle, 64, 3);
        URB abort{};
        abort.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
        abort.UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
        abort.UrbPipeRequest.PipeHandle = c.pipes[1].PipeHandle;
        EXPECT_EQ(CallUsbd(pdo, &abort), STATUS_SUCCESS);
        ASSERT_TRUE(in.completed);
        EXPECT_EQ(in.status, STATUS_CANCELLED);

        // A raw control transfer; the address stays the bus's own.
        UCHAR reply[4] = {};
        URB raw{};
        raw.UrbHeader.Length = sizeof(struct _URB_CONTROL_TRANSFER);
        raw.UrbHeader.Function = URB_FUNCTION_CONTROL_TRANSFER;
        raw.UrbControlTransfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_DEFAULT_PIPE_TRANSFER;
        raw.UrbControlTransfer.TransferBuffer = reply;
        raw.UrbControlTransfer.TransferBufferLength = sizeof reply;
        const UCHAR vendorIn[8] = {0xC0, 2, 0, 0, 0, 0, 1, 0};
        std::memcpy(raw.UrbControlTransfer.SetupPacket, vendorIn, 8);
        EXPECT_EQ(CallUsbd(pdo, &raw), STATUS_SUCCESS);
        EXPECT_EQ(raw.UrbControlTransfer.TransferBufferLength, 1u);
        EXPECT_EQ(reply[0], 0x30);
        const UCHAR setAddress[8] = {0x00, 5, 9, 0, 0, 0, 0, 0};
        std::memcpy(raw.UrbControlTransfer.SetupPacket, setAddress, 8);
        EXPECT_EQ(CallUsbd(pdo, &raw), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(fn->address_, 1);

        URB frame{};
        frame.UrbHeader.Length = sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);
        frame.UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
        EXPECT_EQ(CallUsbd(pdo, &frame), STATUS_SUCCESS);
        const ULONG first = frame.UrbGetCurrentFrameNumber.FrameNumber;
        Sleep(5);
        EXPECT_EQ(CallUsbd(pdo, &frame), STATUS_SUCCESS);
        EXPECT_GE(frame.UrbGetCurrentFrameNumber.FrameNumber, first + 5);

        ULONG portStatus = 0;
        KEVENT event;
        IO_STATUS_BLOCK iosb{};
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, pdo, nullptr, 0, nullptr, 0, TRUE,
                                                 &event, &iosb);
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &portStatus;
        EXPECT_EQ(IoCallDriver(pdo, irp), STATUS_SUCCESS);
        EXPECT_EQ(portStatus, USBD_PORT_ENABLED | USBD_PORT_CONNECTED);
    });
}

TEST_F(BusTest, FramesPauseWhileNothingCanProgressAndResumeOnWake)
{
    auto fn = TestFunction::serial();
    bus.plug(fn);
    PDEVICE_OBJECT pdo = bus.pdo(1);
    auto in = std::make_unique<Async>();
    machine.Call([&] {
        const Configured c = Configure(pdo);
        in->send(pdo, c.pipes[1].PipeHandle, 64, 3);
    });
    // The device is idle and its endpoint NAKed: the machine goes idle with the IRP pending.
    const unsigned frames = fn->frames;
    EXPECT_TRUE(machine.scheduler().runUntilIdle(kernel::kSec));
    EXPECT_FALSE(in->completed);
    EXPECT_LE(fn->frames, frames + 2);
    // Data from the device's far end wakes the endpoint.
    fn->feed(0x82, {'z'});
    machine.RunFor(2 * kernel::kMs);
    EXPECT_TRUE(in->completed);
    // A busy device gets a frame every millisecond.
    fn->idleFlag = false;
    fn->wake(0x82);
    const unsigned before = fn->frames;
    machine.RunFor(10 * kernel::kMs);
    EXPECT_EQ(fn->frames, before + 10);
    fn->idleFlag = true;
    machine.Call([&] { in.reset(); });
}

// ---- hubs and controllers ---------------------------------------------------------------

// A hub in a root port: the hub driver configures it and powers its ports; a device plugged
// into one of them is seen through the status change endpoint, reset through the hub and
// enumerated on the hub's bus, and its URBs go through as those of a device in a root port.
TEST_F(BusTest, DeviceBehindAHubIsResetThroughItAndEnumerated)
{
    auto hub = std::make_shared<HubFunction>(4);
    ASSERT_EQ(bus.plug(hub), 1u);
    EXPECT_TRUE(bus.isHub(1));
    EXPECT_EQ(bus.pdo(1), nullptr);  // hubs are the bus's own
    EXPECT_TRUE(machine.pnp().nodes().empty());
    ASSERT_EQ(bus.hubPorts(1), (std::vector<unsigned>{301, 302, 303, 304}));
    for (unsigned n = 1; n <= 4; ++n)
        EXPECT_TRUE(hub->powered(n));
    const uint64_t hubRequests = bus.stats(1, 0).transfers;

    auto fn = TestFunction::serial();
    const kernel::Nanos plugged = machine.scheduler().now();
    ASSERT_EQ(bus.plug(fn, 302), 302u);
    EXPECT_TRUE(bus.plugged(302));
    EXPECT_EQ(bus.pdo(302), nullptr);  // only a connection so far
    ASSERT_TRUE(machine.RunUntil([&] { return bus.pdo(302) != nullptr; }, kernel::kSec));
    EXPECT_GE(machine.scheduler().now() - plugged, HubFunction::kResetNs);
    // Port status, C_PORT_CONNECTION cleared, PORT_RESET; port status, C_PORT_RESET cleared.
    EXPECT_EQ(bus.stats(1, 0).transfers, hubRequests + 5);
    EXPECT_EQ(hub->portStatus(2), hub::kStatusPower | hub::kStatusConnection | hub::kStatusEnable);
    EXPECT_EQ(hub->portChange(2), 0);
    EXPECT_EQ(fn->resets, 2u);
    EXPECT_EQ(bus.address(302), 2);
    EXPECT_EQ(bus.controllerOf(302), 0u);
    EXPECT_EQ(machine.pnp().nodeOf(bus.pdo(302))->location, "Port_#0002.Hub_#0003");
    EXPECT_THROW(bus.plug(TestFunction::serial(), 302), std::logic_error);
    EXPECT_THROW(bus.plug(TestFunction::serial(), 305), std::invalid_argument);

    PDEVICE_OBJECT pdo = bus.pdo(302);
    machine.Call([&] {
        const Configured c = Configure(pdo);
        ASSERT_EQ(c.status, STATUS_SUCCESS);
        Async in;
        in.send(pdo, c.pipes[1].PipeHandle, 64, 3);
        fn->feed(0x82, {'h', 'u', 'b'});
        ASSERT_TRUE(in.wait(10));
        EXPECT_EQ(in.status, STATUS_SUCCESS);
        EXPECT_EQ(in.urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 3u);
    });

    // Unplugged from the hub, the device goes as from a root port; the hub sees it go.
    bus.unplug(302);
    EXPECT_EQ(bus.pdo(302), nullptr);
    EXPECT_FALSE(bus.plugged(302));
    EXPECT_EQ(hub->portStatus(2), hub::kStatusPower);
    machine.RunFor(50 * kernel::kMs);
    EXPECT_EQ(hub->portChange(2), 0);  // acknowledged by the hub driver
    EXPECT_TRUE(bus.plug(fn, 304));
    EXPECT_TRUE(machine.RunUntil([&] { return bus.pdo(304) != nullptr; }, kernel::kSec));
}

// Hubs behind hubs on the second controller; unplugging the outer hub takes both hubs and
// every device behind them along: pending transfers fail with the device gone, the stacks
// are removed, every port is free, and a new hub gets the freed number.
TEST_F(BusTest, UnplugOfAHubTakesEveryDeviceBehindItAlong)
{
    loadPassThrough();
    ASSERT_EQ(bus.plugHub(7, 3), 3u);
    ASSERT_EQ(bus.hubPorts(3).size(), 7u);
    ASSERT_EQ(bus.plugHub(4, 301), 301u);
    ASSERT_TRUE(machine.RunUntil([&] { return bus.isHub(301); }, kernel::kSec));
    ASSERT_EQ(bus.hubPorts(301), (std::vector<unsigned>{401, 402, 403, 404}));
    auto a = TestFunction::serial();
    auto b = TestFunction::serial();
    bus.plug(a, 307);
    bus.plug(b, 404);
    ASSERT_TRUE(machine.RunUntil([&] { return bus.pdo(307) && bus.pdo(404); }, kernel::kSec));
    EXPECT_EQ(gPass.added, 2);
    EXPECT_EQ(bus.controllerOf(404), 1u);
    EXPECT_EQ(machine.pnp().nodeOf(bus.pdo(404))->location, "Port_#0004.Hub_#0004");

    PDEVICE_OBJECT pdo = bus.pdo(404);
    auto in = std::make_unique<Async>();
    machine.Call([&] {
        const Configured c = Configure(pdo);
        ASSERT_EQ(c.status, STATUS_SUCCESS);
        in->send(pdo, c.pipes[1].PipeHandle, 64, 3);
    });
    EXPECT_FALSE(in->completed);
    bus.unplug(3);
    EXPECT_TRUE(in->completed);
    EXPECT_EQ(in->status, STATUS_DEVICE_NOT_CONNECTED);
    machine.RunFor(10 * kernel::kMs);
    EXPECT_EQ(gPass.removed, 2);
    EXPECT_TRUE(machine.pnp().nodes().empty());
    EXPECT_TRUE(bus.ports().empty());
    EXPECT_EQ(bus.controllerOf(301), std::nullopt);
    EXPECT_EQ(bus.controller(1).pending(), 0u);
    machine.Call([&] { in.reset(); });

    ASSERT_EQ(bus.plugHub(4, 3), 3u);
    EXPECT_EQ(bus.hubPorts(3).front(), 301u);
}

// A device pulled out of a hub port, or its hub pulled out, while the port is still being
// reset: nothing of it stays on the bus, and the port takes a device again.
TEST_F(BusTest, DeviceOrHubPulledOutBeforeTheDeviceIsEnumerated)
{
    auto hub = std::make_shared<HubFunction>(4);
    ASSERT_EQ(bus.plug(hub), 1u);
    auto fn = TestFunction::serial();
    bus.plug(fn, 301);
    ASSERT_TRUE(machine.RunUntil([&] { return (hub->portStatus(1) & hub::kStatusReset) != 0; }, kernel::kSec));
    bus.unplug(301);
    machine.RunFor(50 * kernel::kMs);
    EXPECT_EQ(bus.pdo(301), nullptr);
    EXPECT_FALSE(bus.plugged(301));
    EXPECT_EQ(bus.address(301), std::nullopt);
    EXPECT_EQ(fn->address_, 0);  // never addressed
    EXPECT_EQ(hub->portStatus(1), hub::kStatusPower);
    bus.plug(fn, 301);
    ASSERT_TRUE(machine.RunUntil([&] { return bus.pdo(301) != nullptr; }, kernel::kSec));

    auto late = TestFunction::serial();
    bus.plug(late, 302);
    ASSERT_TRUE(machine.RunUntil([&] { return (hub->portStatus(2) & hub::kStatusReset) != 0; }, kernel::kSec));
    bus.unplug(1);
    machine.RunFor(50 * kernel::kMs);
    EXPECT_TRUE(bus.ports().empty());
    EXPECT_EQ(bus.controller(0).pending(), 0u);
    EXPECT_TRUE(machine.pnp().nodes().empty());
}

// Each controller is a bus of its own: its devices' traffic uses its own frames' bandwidth
// and none of another's; captures name the bus.
TEST_F(BusTest, EachControllerHasItsOwnFramesAndBandwidth)
{
    auto a = TestFunction::serial();
    auto b = TestFunction::serial();
    ASSERT_EQ(bus.plug(a), 1u);
    ASSERT_EQ(bus.plug(b, 3), 3u);
    EXPECT_EQ(bus.controllerOf(1), 0u);
    EXPECT_EQ(bus.controllerOf(3), 1u);
    EXPECT_EQ(bus.address(3), 1);  // each bus has its own addresses
    EXPECT_EQ(machine.pnp().nodeOf(bus.pdo(3))->location, "Port_#0001.Hub_#0002");
    EXPECT_EQ(bus.controller(1).busNumber(), 2);
    PDEVICE_OBJECT pdo = bus.pdo(1);
    machine.Call([&] {
        const Configured c = Configure(pdo);
        ASSERT_EQ(c.status, STATUS_SUCCESS);
        const uint64_t used0 = bus.controller(0).budgetUsed(), used1 = bus.controller(1).budgetUsed();
        Async out;
        out.send(pdo, c.pipes[2].PipeHandle, 4096, USBD_SHORT_TRANSFER_OK);
        ASSERT_TRUE(out.wait(50));
        EXPECT_EQ(bus.controller(0).budgetUsed() - used0, 4096u + 64 * HostController::kTransactionOverhead);
        EXPECT_EQ(bus.controller(1).budgetUsed(), used1);
    });
}

TEST_F(BusTest, CaptureOfPlugConfigureAndVendorRequestReadsCleanly)
{
    if (!testing::HaveTshark())
        GTEST_SKIP() << "tshark not installed";
    char dir[] = "/tmp/wqn-usb-bus-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/bus.pcap";
    bus.startCapture(file);
    auto fn = TestFunction::serial();
    bus.plug(fn);
    PDEVICE_OBJECT pdo = bus.pdo(1);
    machine.Call([&] {
        ASSERT_EQ(Configure(pdo).status, STATUS_SUCCESS);
        UCHAR lcr = 0x03;
        URB urb{};
        UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0,
                              7, 0, 0, &lcr, nullptr, 1, nullptr);
        EXPECT_EQ(CallUsbd(pdo, &urb), STATUS_SUCCESS);
    });
    bus.stopCapture();
    const std::string text = testing::RunTshark(file, "-V").text;
    std::filesystem::remove_all(dir);
    EXPECT_EQ(text.find("Malformed"), std::string::npos) << text;
    EXPECT_NE(text.find("URB_FUNCTION_SELECT_CONFIGURATION"), std::string::npos);
    EXPECT_NE(text.find("SET CONFIGURATION"), std::string::npos);
    EXPECT_NE(text.find("URB_FUNCTION_VENDOR_DEVICE"), std::string::npos);
    EXPECT_NE(text.find("Data Fragment: 03"), std::string::npos);
}

} // namespace
} // namespace wqn::usb
