// The driver's own replies to IRP_MN_QUERY_ID: device ID "Modem0", instance ID "Modem1",
// hardware ID "*PNP0501", or "*PNP0502" for a device whose hardware key marks it as a
// multiport device.
#include "core/driver.h"
#include "engine/engine.h"

namespace {

constexpr WCHAR NC_DEVICE_ID[] = u"Modem0";
constexpr WCHAR NC_INSTANCE_ID[] = u"Modem1";
constexpr WCHAR NC_SERIAL_PORT_ID[] = u"*PNP0501";
constexpr WCHAR NC_MULTIPORT_ID[] = u"*PNP0502";
constexpr WCHAR NC_MULTIPORT_VALUE[] = u"MultiportDevice";

// The hardware-ID multi-string: the ID, its NUL, the list's closing NUL and two spare zero
// bytes.
constexpr ULONG NC_HARDWARE_ID_BYTES = 22;
constexpr USHORT NC_HARDWARE_ID_CAPACITY = 18;

// A paged-pool copy of a terminated wide string, or NULL.
PWSTR NC_CopyId(const WCHAR* Id, SIZE_T Bytes)
{
    auto copy = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, Bytes, NC_POOL_TAG));
    if (copy)
        RtlCopyMemory(copy, Id, Bytes);
    return copy;
}

VOID NC_ReplyId(PIRP Irp, const WCHAR* Id, SIZE_T Bytes)
{
    PWSTR copy = NC_CopyId(Id, Bytes);
    if (!copy) {
        Irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        return;
    }
    Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(copy);
    Irp->IoStatus.Status = STATUS_SUCCESS;
}

VOID NC_ReplyHardwareIds(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    HANDLE key;
    NTSTATUS status = IoOpenDeviceRegistryKey(DeviceObject, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_READ, &key);
    if (!NT_SUCCESS(status)) {
        Irp->IoStatus.Status = status;
        return;
    }

    ULONG multiport = 0;
    status = SerialGetRegistryKeyValue(key, NC_MULTIPORT_VALUE, sizeof NC_MULTIPORT_VALUE, &multiport,
                                       sizeof multiport);
    ZwClose(key);
    if (!NT_SUCCESS(status)) {
        Irp->IoStatus.Status = status;
        return;
    }

    const WCHAR* id = multiport ? NC_MULTIPORT_ID : NC_SERIAL_PORT_ID;
    auto buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, NC_HARDWARE_ID_BYTES, NC_POOL_TAG));
    if (!buffer) {
        Irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        return;
    }
    RtlZeroMemory(buffer, NC_HARDWARE_ID_BYTES);
    UNICODE_STRING list;
    list.Length = 0;
    list.MaximumLength = NC_HARDWARE_ID_CAPACITY;
    list.Buffer = buffer;
    RtlAppendUnicodeToString(&list, id);

    Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(buffer);
    Irp->IoStatus.Status = STATUS_SUCCESS;
}

} // namespace

VOID QueryPdoID(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    switch (IoGetCurrentIrpStackLocation(Irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
        NC_ReplyId(Irp, NC_DEVICE_ID, sizeof NC_DEVICE_ID);
        break;
    case BusQueryInstanceID:
        NC_ReplyId(Irp, NC_INSTANCE_ID, sizeof NC_INSTANCE_ID);
        break;
    case BusQueryHardwareIDs:
        NC_ReplyHardwareIds(DeviceObject, Irp);
        break;
    default:
        break;  // compatible IDs and the rest go down unchanged
    }
}

NTSTATUS SerialGetRegistryKeyValue(HANDLE KeyHandle, PCWSTR ValueName, ULONG ValueNameLength, PVOID Data,
                                   ULONG DataLength)
{
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, ValueName);

    ULONG size = ValueNameLength + DataLength + 24;
    auto info = static_cast<PKEY_VALUE_FULL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, size, NC_POOL_TAG));
    if (!info)
        return status;

    ULONG resultLength = 0;
    status = ZwQueryValueKey(KeyHandle, &name, KeyValueFullInformation, info, size, &resultLength);
    // The data is taken only when it lies wholly inside the answer that was written.
    if (NT_SUCCESS(status) && info->DataLength <= DataLength && info->DataOffset <= size &&
        info->DataLength <= size - info->DataOffset)
        RtlCopyMemory(Data, reinterpret_cast<PUCHAR>(info) + info->DataOffset, info->DataLength);

    ExFreePool(info);
    return status;
}
