// The driver's own replies to IRP_MN_QUERY_ID: device ID "Modem0", instance ID "Modem1",
// hardware ID "*PNP0501", or "*PNP0502" for a device whose hardware key marks it as a
// multiport device.
#include "core/driver.h"
#include "engine/engine.h"

namespace {

constexpr WCHAR kDeviceId[] = u"Modem0";
constexpr WCHAR kInstanceId[] = u"Modem1";
constexpr WCHAR kSerialPortId[] = u"*PNP0501";
constexpr WCHAR kMultiportId[] = u"*PNP0502";
constexpr WCHAR kMultiportValue[] = u"MultiportDevice";

// The hardware-ID multi-string: the ID, its NUL, the list's closing NUL and two spare zero
// bytes.
constexpr ULONG kHardwareIdBytes = 22;
constexpr USHORT kHardwareIdCapacity = 18;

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
    status = SerialGetRegistryKeyValue(key, kMultiportValue, sizeof kMultiportValue, &multiport, sizeof multiport);
    ZwClose(key);
    if (!NT_SUCCESS(status)) {
        Irp->IoStatus.Status = status;
        return;
    }

    const WCHAR* id = multiport ? kMultiportId : kSerialPortId;
    auto buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, kHardwareIdBytes, NC_POOL_TAG));
    if (!buffer) {
        Irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        return;
    }
    RtlZeroMemory(buffer, kHardwareIdBytes);
    UNICODE_STRING list;
    list.Length = 0;
    list.MaximumLength = kHardwareIdCapacity;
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
        NC_ReplyId(Irp, kDeviceId, sizeof kDeviceId);
        break;
    case BusQueryInstanceID:
        NC_ReplyId(Irp, kInstanceId, sizeof kInstanceId);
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
