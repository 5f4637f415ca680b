// The diagnostic device-control interface: the stored pipe information, fresh reads of the
// device and configuration descriptors, and raw transfers on any pipe. Every request is
// carried out synchronously and completed before the dispatch routine returns.
//
// A request whose buffers cannot hold what it needs, that names a pipe the interface does
// not have, or that needs a configured device when there is none fails with a status and
// Information 0, without touching memory outside the IRP's buffer.
#include "core/driver.h"

#include "engine/engine.h"
#include "usb/usb_access.h"

namespace {

ULONG NC_ReadDescriptor(PDEVICE_OBJECT DeviceObject, UCHAR Type, PVOID Buffer, ULONG Length)
{
    auto urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, NC_URB_DESCRIPTOR_SIZE, NC_POOL_TAG));
    if (!urb)
        return 0;
    ULONG received = 0;
    if (Buffer) {
        RtlZeroMemory(urb, NC_URB_DESCRIPTOR_SIZE);
        UsbBuildGetDescriptorRequest(urb, NC_URB_DESCRIPTOR_SIZE, Type, 0, 0, Buffer, nullptr, Length, nullptr);
        NC_CallUSBD(DeviceObject, urb);
        received = urb->UrbControlDescriptorRequest.TransferBufferLength;
        if (received > Length)
            received = Length;
    }
    ExFreePool(urb);
    return received;
}

VOID NC_GetInterfaceInfo(DeviceExtension* Ext, PIRP Irp, ULONG OutputLength)
{
    PUSBD_INTERFACE_INFORMATION info = Ext->InterfaceInfo;
    if (!info)
        return;  // not configured: success, no data
    PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
    if (!buffer || OutputLength < info->Length) {
        Irp->IoStatus.Status = STATUS_BUFFER_TOO_SMALL;
        return;
    }
    RtlCopyMemory(buffer, info, info->Length);
    Irp->IoStatus.Information = info->Length;
}

} // namespace

NTSTATUS NC_ProcessIOCTL(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DeviceExtension* ext = NC_GetExtension(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;

    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;

    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_NC_GET_INTERFACE_INFO:
        NC_GetInterfaceInfo(ext, Irp, outputLength);
        break;
    case IOCTL_NC_GET_DEVICE_DESCRIPTOR:
        if (buffer && outputLength < sizeof(USB_DEVICE_DESCRIPTOR))
            Irp->IoStatus.Status = STATUS_BUFFER_TOO_SMALL;
        else
            Irp->IoStatus.Information = NC_GetDeviceDescriptor(DeviceObject, buffer);
        break;
    case IOCTL_NC_GET_CONFIG_DESCRIPTOR:
        Irp->IoStatus.Information = NC_GetConfigDescriptor(DeviceObject, buffer, outputLength);
        break;
    case IOCTL_NC_BULK_WRITE:
        if (buffer)
            NC_Read_Write(DeviceObject, Irp, 0);
        break;
    case IOCTL_NC_BULK_READ:
        if (buffer)
            NC_Read_Write(DeviceObject, Irp, 1);
        break;
    default:
        Irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        break;
    }

    NTSTATUS status = Irp->IoStatus.Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

ULONG NC_GetDeviceDescriptor(PDEVICE_OBJECT DeviceObject, PVOID Buffer)
{
    return NC_ReadDescriptor(DeviceObject, USB_DEVICE_DESCRIPTOR_TYPE, Buffer, sizeof(USB_DEVICE_DESCRIPTOR));
}

ULONG NC_GetConfigDescriptor(PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length)
{
    return NC_ReadDescriptor(DeviceObject, USB_CONFIGURATION_DESCRIPTOR_TYPE, Buffer, Length);
}

NTSTATUS NC_Read_Write(PDEVICE_OBJECT DeviceObject, PIRP Irp, UCHAR Read)
{
    DeviceExtension* ext = NC_GetExtension(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    auto buffer = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;

    Irp->IoStatus.Information = 0;

    // Both buffers carry the header: the pipe index in, the byte count out.
    NTSTATUS status;
    if (!buffer || inputLength < NC_TRANSFER_HEADER_SIZE || outputLength < NC_TRANSFER_HEADER_SIZE) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else if (!ext->Started || !ext->InterfaceInfo) {
        status = STATUS_INVALID_DEVICE_STATE;
    } else {
        ULONG pipe;
        RtlCopyMemory(&pipe, buffer, sizeof pipe);
        if (pipe >= ext->InterfaceInfo->NumberOfPipes) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            auto urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, NC_URB_BULK_SIZE, NC_POOL_TAG));
            if (!urb) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                ULONG length = (Read ? outputLength : inputLength) - NC_TRANSFER_HEADER_SIZE;
                RtlZeroMemory(urb, NC_URB_BULK_SIZE);
                UsbBuildInterruptOrBulkTransferRequest(urb, NC_URB_BULK_SIZE,
                                                       ext->InterfaceInfo->Pipes[pipe].PipeHandle,
                                                       buffer + NC_TRANSFER_HEADER_SIZE, nullptr, length,
                                                       USBD_SHORT_TRANSFER_OK, nullptr);
                status = NC_CallUSBD(DeviceObject, urb);
                if (NT_SUCCESS(status)) {
                    ULONG moved = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
                    if (moved > length)
                        moved = length;
                    RtlCopyMemory(buffer, &moved, sizeof moved);
                    Irp->IoStatus.Information = Read ? moved + NC_TRANSFER_HEADER_SIZE : NC_TRANSFER_HEADER_SIZE;
                }
                ExFreePool(urb);
            }
        }
    }

    Irp->IoStatus.Status = status;
    return status;
}
