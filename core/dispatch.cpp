// Driver entry and the dispatch routines: create/close, Plug and Play and power.
#include "core/driver.h"

#include "core/binding_calls.h"
#include "engine/engine.h"
#include "usb/usb_access.h"
#include "vcomm/port_record.h"

PDEVICE_OBJECT gpDeviceObject[NC_MAX_WAITING_DEVICES];
UCHAR gcDeviceCount;
ULONG gCurrentPort;

namespace {

// Completion routine of "forward and wait": hands the IRP back to NC_Dispatch.
NTSTATUS NC_ForwardComplete(PDEVICE_OBJECT, PIRP, PVOID Context)
{
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the IRP down and lets it go.
NTSTATUS NC_Forward(PDEVICE_OBJECT LowerDevice, PIRP Irp)
{
    IoCopyCurrentIrpStackLocationToNext(Irp);
    return IoCallDriver(LowerDevice, Irp);
}

// Passes the IRP down and waits until the lower driver has finished with it; the IRP then
// belongs to the caller again, who completes it.
VOID NC_ForwardAndWait(PDEVICE_OBJECT LowerDevice, PIRP Irp)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, NC_ForwardComplete, &event, TRUE, TRUE, TRUE);
    if (IoCallDriver(LowerDevice, Irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
}

NTSTATUS NC_StartPath(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DeviceExtension* ext = NC_GetExtension(DeviceObject);

    ULONG port = TOLVEK_Init_VxD();
    if (port == NC_PORT_NUMBER_UNKNOWN) {
        // Wait in start order for the enumerator to number the device. A full queue
        // refuses the device: it is configured but stays without a COM name.
        if (gcDeviceCount < NC_MAX_WAITING_DEVICES) {
            gpDeviceObject[gcDeviceCount] = DeviceObject;
            ++gcDeviceCount;
        }
    } else {
        NC_FormatPortNumber(port, ext->ComNumber);
        gCurrentPort = port;
        AddUsbComPort(DeviceObject);
    }

    NC_ForwardAndWait(ext->LowerDevice, Irp);
    NTSTATUS status = NC_StartDevice(DeviceObject);

    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS NC_RemovePath(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    NC_Cleanup(DeviceObject);
    NC_RemoveDevice(DeviceObject);
    PDEVICE_OBJECT lower = NC_GetExtension(DeviceObject)->LowerDevice;
    IoDetachDevice(lower);
    IoDeleteDevice(DeviceObject);
    // No deconfiguration request: the device is gone.
    return NC_Forward(lower, Irp);
}

NTSTATUS NC_QueryIdPath(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    QueryPdoID(DeviceObject, Irp);
    NC_ForwardAndWait(NC_GetExtension(DeviceObject)->LowerDevice, Irp);
    NTSTATUS lowerStatus = Irp->IoStatus.Status;
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return lowerStatus;
}

} // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING)
{
    // The module state a fresh load of the image starts with.
    RtlZeroMemory(gpDeviceObject, sizeof gpDeviceObject);
    gcDeviceCount = 0;
    gcCommCount = 0;
    gCurrentPort = 0;
    NC_InitDeviceState();
    NC_InitPortRecords();
    NC_InitEngineTimers();  // the transfer engine's three driver-wide timers

    DriverObject->MajorFunction[IRP_MJ_CREATE] = NC_Create;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = NC_Create;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = NC_ProcessIOCTL;
    DriverObject->MajorFunction[IRP_MJ_POWER] = NC_Dispatch;
    DriverObject->MajorFunction[IRP_MJ_PNP] = NC_Dispatch;
    DriverObject->DriverUnload = NC_Unload;
    DriverObject->DriverExtension->AddDevice = NC_PnPAddDevice;
    return STATUS_SUCCESS;
}

NTSTATUS NC_Create(PDEVICE_OBJECT, PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

VOID NC_Unload(PDRIVER_OBJECT)
{
    // No handle can reach a record once the image is gone: the ones clients kept open
    // through KDXUSB_DeleteAll go now.
    NC_ReleaseHeldPorts();
}

NTSTATUS NC_Dispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DeviceExtension* ext = NC_GetExtension(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;

    if (stack->MajorFunction != IRP_MJ_PNP)
        return NC_Forward(ext->LowerDevice, Irp);  // power

    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return NC_StartPath(DeviceObject, Irp);
    case IRP_MN_REMOVE_DEVICE:
        return NC_RemovePath(DeviceObject, Irp);
    case IRP_MN_STOP_DEVICE:
        NC_Cleanup(DeviceObject);
        NC_StopDevice(DeviceObject);
        return NC_Forward(ext->LowerDevice, Irp);
    case IRP_MN_QUERY_ID:
        return NC_QueryIdPath(DeviceObject, Irp);
    default:
        return NC_Forward(ext->LowerDevice, Irp);
    }
}
