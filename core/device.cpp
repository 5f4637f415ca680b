// Functional device objects: creation and naming, attachment, clean-up on stop and
// removal, and the driver-wide PlugIn flag.
#include "core/driver.h"

#include <cstdio>

#include "core/binding_calls.h"
#include "engine/engine.h"
#include "engine/request.h"

UCHAR PlugIn;

namespace {

// The instance number of the last device object created; numbers are never reused while
// the image is loaded.
ULONG Instance;

// Converters with a device object of this driver: PlugIn goes with the last of them.
ULONG gcConverters;

// The DOS-device links made for the device objects, so that a client can open a converter
// as \DosDevices\COMPORTnnn. The extension has no room for the link's name, so it is kept
// here by device object.
struct NC_Link {
    NC_Link* Next;
    PDEVICE_OBJECT Device;
    ULONG Instance;
};
NC_Link* gpLinks;

// Names are Prefix followed by the instance number with at least three digits
// ("\Device\COMPORT%3.3d"), converted to an allocated counted wide string.
NTSTATUS NC_MakeName(PCSTR Prefix, ULONG Number, PUNICODE_STRING Name)
{
    char text[64];
    std::snprintf(text, sizeof text, "%s%3.3lu", Prefix, static_cast<unsigned long>(Number));
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, text);
    return RtlAnsiStringToUnicodeString(Name, &ansi, TRUE);
}

constexpr char NC_DEVICE_NAME_PREFIX[] = "\\Device\\COMPORT";
constexpr char NC_LINK_NAME_PREFIX[] = "\\DosDevices\\COMPORT";

// Creates the DOS-device link of a new device object. A link that cannot be made leaves
// the device reachable by its own name only.
VOID NC_CreateLink(PDEVICE_OBJECT DeviceObject, PUNICODE_STRING DeviceName, ULONG Number)
{
    auto link = static_cast<NC_Link*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(NC_Link), NC_POOL_TAG));
    if (!link)
        return;
    UNICODE_STRING linkName;
    if (!NT_SUCCESS(NC_MakeName(NC_LINK_NAME_PREFIX, Number, &linkName))) {
        ExFreePool(link);
        return;
    }
    NTSTATUS status = IoCreateSymbolicLink(&linkName, DeviceName);
    RtlFreeUnicodeString(&linkName);
    if (!NT_SUCCESS(status)) {
        ExFreePool(link);
        return;
    }
    link->Device = DeviceObject;
    link->Instance = Number;
    link->Next = gpLinks;
    gpLinks = link;
}

// Deletes the DOS-device link of a device object that goes away, if it has one.
VOID NC_DeleteLink(PDEVICE_OBJECT DeviceObject)
{
    for (NC_Link** pp = &gpLinks; *pp; pp = &(*pp)->Next) {
        NC_Link* link = *pp;
        if (link->Device != DeviceObject)
            continue;
        UNICODE_STRING linkName;
        if (NT_SUCCESS(NC_MakeName(NC_LINK_NAME_PREFIX, link->Instance, &linkName))) {
            IoDeleteSymbolicLink(&linkName);
            RtlFreeUnicodeString(&linkName);
        }
        *pp = link->Next;
        ExFreePool(link);
        return;
    }
}

// Ends the pipe requests that are with the lower driver before the COM binding goes and
// frees the slots' URB buffers. Passes repeat until one finds nothing in flight, since a
// poll may restart a chain while an earlier cancellation is waited for; nothing blocks
// between the last pass and the caller's next step. A request that does not end within its
// cancellation wait is forgotten by its slot together with its URB buffer: both then belong
// to the request alone, and its completion routine releases them (NC_FreeSlotIrp), so the
// buffer is never freed under the lower driver.
VOID NC_EndPipeRequests(DeviceExtension* Ext)
{
    PipeSlot* slots[] = {&Ext->IntSlot, &Ext->InSlot, &Ext->OutSlot};
    for (int pass = 0; pass < 4; ++pass) {
        bool found = false;
        for (PipeSlot* slot : slots) {
            if (!slot->Irp || !NC_RequestWithLowerDriver(slot->Irp))
                continue;
            found = true;
            if (!CancelIrp(slot) && slot->Irp && NC_RequestWithLowerDriver(slot->Irp)) {
                slot->Irp = nullptr;
                slot->Urb = nullptr;
            }
        }
        if (!found)
            return;
    }
}

// Removal: requests left idle in their slots (sent before and come back, not resent) have
// no other owner once the device object goes, and are freed.
VOID NC_ReleaseSlotRequests(DeviceExtension* Ext)
{
    PipeSlot* slots[] = {&Ext->IntSlot, &Ext->InSlot, &Ext->OutSlot};
    for (PipeSlot* slot : slots) {
        if (slot->Irp && !NC_RequestWithLowerDriver(slot->Irp))
            IoFreeIrp(slot->Irp);
        slot->Irp = nullptr;
    }
}

} // namespace

VOID NC_InitDeviceState()
{
    Instance = 0;
    PlugIn = 0;
    gcConverters = 0;
    gpLinks = nullptr;
}

NTSTATUS NC_PnPAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    ++Instance;
    PlugIn = 1;

    PDEVICE_OBJECT deviceObject = nullptr;
    NTSTATUS status = NC_CreateDeviceObject(DriverObject, &deviceObject, Instance);
    if (!NT_SUCCESS(status))
        return status;

    deviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
    DeviceExtension* ext = NC_GetExtension(deviceObject);
    ext->PhysicalDevice = PhysicalDeviceObject;
    ext->LowerDevice = IoAttachDeviceToDeviceStack(deviceObject, PhysicalDeviceObject);
    if (!ext->LowerDevice) {
        // Without a stack below it the object could pass nothing down: give it up.
        NC_DeleteLink(deviceObject);
        IoDeleteDevice(deviceObject);
        return STATUS_NO_SUCH_DEVICE;
    }
    ++gcConverters;
    return status;
}

NTSTATUS NC_CreateDeviceObject(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT* DeviceObject, ULONG Number)
{
    UNICODE_STRING name;
    NTSTATUS status = NC_MakeName(NC_DEVICE_NAME_PREFIX, Number, &name);
    if (!NT_SUCCESS(status))
        return status;

    status = IoCreateDevice(DriverObject, sizeof(DeviceExtension), &name, FILE_DEVICE_UNKNOWN, 0, FALSE,
                            DeviceObject);
    if (NT_SUCCESS(status)) {
        DeviceExtension* ext = NC_GetExtension(*DeviceObject);
        RtlZeroMemory(ext, sizeof(DeviceExtension));
        // The slot events are valid from the start, before any request is sent.
        KeInitializeEvent(&ext->InSlot.Event, NotificationEvent, FALSE);
        KeInitializeEvent(&ext->OutSlot.Event, NotificationEvent, FALSE);
        KeInitializeEvent(&ext->IntSlot.Event, NotificationEvent, FALSE);
        NC_CreateLink(*DeviceObject, &name, Number);
    }
    RtlFreeUnicodeString(&name);
    return status;
}

VOID NC_Cleanup(PDEVICE_OBJECT DeviceObject)
{
    DeviceExtension* ext = NC_GetExtension(DeviceObject);
    if (!ext->Started)
        return;
    ext->Started = 0;
    NC_EndPipeRequests(ext);
    DeleteUsbComPort(DeviceObject);
}

NTSTATUS NC_RemoveDevice(PDEVICE_OBJECT DeviceObject)
{
    DeviceExtension* ext = NC_GetExtension(DeviceObject);
    // "A converter is present" holds while another one is.
    if (gcConverters)
        --gcConverters;
    if (!gcConverters)
        PlugIn = 0;
    if (ext->DeviceDesc) {
        ExFreePool(ext->DeviceDesc);
        ext->DeviceDesc = nullptr;
    }
    if (ext->InterfaceInfo) {
        ExFreePool(ext->InterfaceInfo);
        ext->InterfaceInfo = nullptr;
    }
    NC_ReleaseSlotRequests(ext);
    NC_DeleteLink(DeviceObject);
    return STATUS_SUCCESS;
}
