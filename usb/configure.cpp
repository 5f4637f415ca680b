// Synchronous URB submission and the configuration of a started converter: device
// descriptor, the whole configuration descriptor, selection of the first interface, and
// deconfiguration on stop.
#include "usb/usb_access.h"

#include "engine/engine.h"
#include "records/device_extension.h"

namespace {

PVOID AllocateNonPaged(SIZE_T size)
{
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, size, NC_POOL_TAG);
    if (p)
        RtlZeroMemory(p, size);
    return p;
}

// Builds the get-descriptor URB of a device (type 1) or configuration (type 2) read.
void BuildDescriptorRead(PURB urb, UCHAR type, PVOID buffer, ULONG length)
{
    RtlZeroMemory(urb, NC_URB_DESCRIPTOR_SIZE);
    UsbBuildGetDescriptorRequest(urb, NC_URB_DESCRIPTOR_SIZE, type, 0, 0, buffer, nullptr, length,
                                 nullptr);
}

// A configuration descriptor that the device sent short, or whose wTotalLength claims more
// than was received, is cut to the whole descriptors that lie within the received bytes, so
// that nothing after it reads bytes the device never wrote. False when not even the 9-byte
// configuration descriptor itself arrived.
bool TrimConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR config, ULONG received)
{
    if (received < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return false;
    ULONG limit = config->wTotalLength < received ? config->wTotalLength : received;
    const UCHAR* bytes = reinterpret_cast<const UCHAR*>(config);
    ULONG end = 0;
    while (end + 2 <= limit) {
        ULONG length = bytes[end];
        if (length < 2 || end + length > limit)
            break;
        end += length;
    }
    if (end < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return false;
    config->wTotalLength = static_cast<USHORT>(end);
    return true;
}

} // namespace

NTSTATUS NC_CallUSBD(PDEVICE_OBJECT DeviceObject, PURB Urb)
{
    DeviceExtension* ext = NC_GetExtension(DeviceObject);
    KEVENT event;
    IO_STATUS_BLOCK ioStatus;

    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, ext->LowerDevice, nullptr, 0,
                                             nullptr, 0, TRUE, &event, &ioStatus);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;

    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.Others.Argument1 = Urb;

    NTSTATUS status = IoCallDriver(ext->LowerDevice, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

NTSTATUS NC_StartDevice(PDEVICE_OBJECT DeviceObject)
{
    DeviceExtension* ext = NC_GetExtension(DeviceObject);
    ext->Started = 1;

    PURB urb = static_cast<PURB>(AllocateNonPaged(NC_URB_DESCRIPTOR_SIZE));
    if (!urb)
        return STATUS_NO_MEMORY;

    NTSTATUS status;
    auto desc = static_cast<PUSB_DEVICE_DESCRIPTOR>(AllocateNonPaged(sizeof(USB_DEVICE_DESCRIPTOR)));
    if (!desc) {
        status = STATUS_NO_MEMORY;
    } else {
        BuildDescriptorRead(urb, USB_DEVICE_DESCRIPTOR_TYPE, desc, sizeof(USB_DEVICE_DESCRIPTOR));
        status = NC_CallUSBD(DeviceObject, urb);
        if (ext->DeviceDesc) {
            ExFreePool(ext->DeviceDesc);
            ext->DeviceDesc = nullptr;
        }
        if (NT_SUCCESS(status))
            ext->DeviceDesc = desc;
        else
            ExFreePool(desc);
    }
    ExFreePool(urb);

    if (!NT_SUCCESS(status))
        return status;
    return NC_ConfigureDevice(DeviceObject);
}

NTSTATUS NC_ConfigureDevice(PDEVICE_OBJECT DeviceObject)
{
    DeviceExtension* ext = NC_GetExtension(DeviceObject);

    PURB urb = static_cast<PURB>(AllocateNonPaged(NC_URB_DESCRIPTOR_SIZE));
    if (!urb)
        return STATUS_INSUFFICIENT_RESOURCES;

    // Read the configuration descriptor until the buffer holds all wTotalLength bytes.
    ULONG size = NC_FIRST_CONFIG_READ;
    ULONG received;
    for (;;) {
        ext->ConfigDesc = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(AllocateNonPaged(size));
        if (!ext->ConfigDesc) {
            ExFreePool(urb);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        BuildDescriptorRead(urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, ext->ConfigDesc, size);
        NC_CallUSBD(DeviceObject, urb);

        received = urb->UrbControlDescriptorRequest.TransferBufferLength;
        if (received > size)
            received = size;
        // wTotalLength is only looked at when the device actually sent it.
        if (received < offsetof(USB_CONFIGURATION_DESCRIPTOR, bNumInterfaces))
            break;
        ULONG total = ext->ConfigDesc->wTotalLength;
        if (total <= size)
            break;
        size = total + 16;
        ExFreePool(ext->ConfigDesc);
        ext->ConfigDesc = nullptr;
    }

    NTSTATUS status;
    if (TrimConfigurationDescriptor(ext->ConfigDesc, received))
        status = NC_SelectInterfaces(DeviceObject, ext->ConfigDesc);
    else
        status = STATUS_DEVICE_DATA_ERROR;

    ExFreePool(urb);
    ExFreePool(ext->ConfigDesc);
    ext->ConfigDesc = nullptr;
    return status;
}

NTSTATUS NC_SelectInterfaces(PDEVICE_OBJECT DeviceObject, PUSB_CONFIGURATION_DESCRIPTOR ConfigDesc)
{
    DeviceExtension* ext = NC_GetExtension(DeviceObject);

    // One entry per interface plus the end mark; never fewer than the two entries written
    // below, even when bNumInterfaces is 0.
    ULONG entries = ConfigDesc->bNumInterfaces + 1u;
    if (entries < 2)
        entries = 2;
    SIZE_T listSize = entries * sizeof(USBD_INTERFACE_LIST_ENTRY);
    auto list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(ExAllocatePoolWithTag(PagedPool, listSize, NC_POOL_TAG));
    if (!list)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(list, listSize);

    PUSB_INTERFACE_DESCRIPTOR iface =
        USBD_ParseConfigurationDescriptorEx(ConfigDesc, ConfigDesc, -1, -1, -1, -1, -1);
    if (!iface) {
        ExFreePool(list);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    list[0].InterfaceDescriptor = iface;
    list[1].InterfaceDescriptor = nullptr;

    PURB urb = USBD_CreateConfigurationRequestEx(ConfigDesc, list);
    if (!urb) {
        ExFreePool(list);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectConfiguration.Interface;
    // The pipe entries the URB was built with; the copy below never reads beyond them.
    ULONG pipes = info->NumberOfPipes;
    for (ULONG i = 0; i < pipes; ++i) {
        info->Pipes[i].MaximumTransferSize = NC_MAX_TRANSFER_SIZE;
        info->Pipes[i].PipeFlags = 0;
    }
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbHeader.Length = NC_URB_SELECT_HEADER_LENGTH;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigDesc;

    NTSTATUS status = NC_CallUSBD(DeviceObject, urb);
    if (NT_SUCCESS(status)) {
        if (ext->InterfaceInfo) {
            ExFreePool(ext->InterfaceInfo);
            ext->InterfaceInfo = nullptr;
        }
        // The information as the bus filled it in, within the pipe entries the URB has.
        ULONG filled = info->NumberOfPipes < pipes ? info->NumberOfPipes : pipes;
        ULONG length = info->Length;
        if (length != GET_USBD_INTERFACE_SIZE(filled))
            length = GET_USBD_INTERFACE_SIZE(filled);
        auto copy = static_cast<PUSBD_INTERFACE_INFORMATION>(
            ExAllocatePoolWithTag(NonPagedPool, length, NC_POOL_TAG));
        if (copy) {
            RtlCopyMemory(copy, info, length);
            copy->Length = static_cast<USHORT>(length);
            copy->NumberOfPipes = filled;
            ext->InterfaceInfo = copy;
        }
    }

    ExFreePool(urb);
    ExFreePool(list);
    return status;
}

NTSTATUS NC_StopDevice(PDEVICE_OBJECT DeviceObject)
{
    PURB urb = static_cast<PURB>(AllocateNonPaged(NC_URB_DECONFIGURE_SIZE));
    if (!urb)
        return STATUS_NO_MEMORY;
    UsbBuildSelectConfigurationRequest(urb, NC_URB_DECONFIGURE_SIZE, nullptr);
    NC_CallUSBD(DeviceObject, urb);
    ExFreePool(urb);
    return STATUS_SUCCESS;
}
