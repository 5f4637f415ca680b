// The vendor command channel: one control transfer per request on the default pipe of the
// converter bound to a port, synchronously at thread level, or through the system worker
// thread when the caller runs at DISPATCH_LEVEL or above.
#include "usb/vendor.h"

#include "engine/engine.h"
#include "engine/port_ref.h"
#include "usb/usb_access.h"
#include "records/our_port.h"

namespace {

// A request carried to the worker thread. The fields up to Context are those the caller
// passed; the request's own copies of the length word and data bytes follow, and Buffer
// and LpLength point at them, because the caller's storage may be gone by the time the
// worker runs.
struct CommandWorkRecord {
    OurPort* Port;
    WORK_QUEUE_ITEM WorkItem;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    PVOID Buffer;
    PULONG LpLength;
    UCHAR DirectionIn;
    PVENDOR_COMMAND_COMPLETION Completion;
    PVOID Context;
    ULONG Length;  // the request's copy of the length word; the data bytes follow the record
};
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(offsetof(CommandWorkRecord, Length) == 48);
#endif

// Setup packets carry a 16-bit wLength.
constexpr ULONG NC_MAX_VENDOR_DATA = 0xFFFF;

// TRUE while Port is still a record of the port list (KDXUSB_DeleteAll may have taken it
// off while the request waited).
BOOLEAN NC_PortListed(const OurPort* Port)
{
    for (const OurPort* p = pOurPort; p; p = p->pNext)
        if (p == Port)
            return TRUE;
    return FALSE;
}

} // namespace

NTSTATUS USBKDX_ControlVendorCommandWorker(OurPort* Port, UCHAR Request, USHORT Value, USHORT Index,
                                           PVOID Buffer, PULONG LpLength, UCHAR DirectionIn)
{
    ULONG length = LpLength ? *LpLength : 0;
    if (!PlugIn || !Port || !Port->m_pDeviceObject)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (length > NC_MAX_VENDOR_DATA || (length && !Buffer))
        return STATUS_INVALID_PARAMETER;

    // The data bytes first, the URB right behind them.
    auto block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, length + NC_URB_VENDOR_SIZE, NC_POOL_TAG));
    if (!block)
        return STATUS_INSUFFICIENT_RESOURCES;
    PUCHAR data = length ? block : nullptr;
    if (data) {
        if (DirectionIn)
            RtlZeroMemory(data, length);
        else
            RtlCopyMemory(data, Buffer, length);
    }
    auto urb = reinterpret_cast<PURB>(block + length);
    RtlZeroMemory(urb, NC_URB_VENDOR_SIZE);
    UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_DEVICE, NC_URB_VENDOR_SIZE,
                          DirectionIn ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT, 0, Request, Value,
                          Index, data, nullptr, length, nullptr);

    NTSTATUS status = NC_CallUSBD(Port->m_pDeviceObject, urb);
    if (NT_SUCCESS(status) && LpLength) {
        ULONG moved = urb->UrbControlVendorClassRequest.TransferBufferLength;
        if (moved > length)
            moved = length;
        *LpLength = moved;
        if (DirectionIn && data)
            RtlCopyMemory(Buffer, data, moved);
    }

    ExFreePool(block);
    return status;
}

NTSTATUS USBKDX_ControlVendorCommand(OurPort* Port, UCHAR Request, USHORT Value, USHORT Index, PVOID Buffer,
                                     PULONG LpLength, UCHAR DirectionIn, PVENDOR_COMMAND_COMPLETION Completion,
                                     PVOID Context)
{
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        NTSTATUS status = USBKDX_ControlVendorCommandWorker(Port, Request, Value, Index, Buffer, LpLength, DirectionIn);
        if (Completion)
            Completion(Port, Context, status);
        return status;
    }

    ULONG length = LpLength ? *LpLength : 0;
    if (length > NC_MAX_VENDOR_DATA || (length && !Buffer))
        return STATUS_INVALID_PARAMETER;
    auto record = static_cast<CommandWorkRecord*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(CommandWorkRecord) + length, NC_POOL_TAG));
    if (!record)
        return STATUS_INSUFFICIENT_RESOURCES;

    PUCHAR data = reinterpret_cast<PUCHAR>(record + 1);
    if (length) {
        if (DirectionIn)
            RtlZeroMemory(data, length);
        else
            RtlCopyMemory(data, Buffer, length);
    }
    record->Port = Port;
    record->Request = Request;
    record->Value = Value;
    record->Index = Index;
    record->Length = length;
    record->Buffer = length ? data : nullptr;
    record->LpLength = LpLength ? &record->Length : nullptr;
    record->DirectionIn = DirectionIn;
    record->Completion = Completion;
    record->Context = Context;
    // The port record stays until the request has run.
    if (Port)
        NC_HoldPort(Port);
    ExInitializeWorkItem(&record->WorkItem, USBKDX_CommandWorkItem, record);
    ExQueueWorkItem(&record->WorkItem, DelayedWorkQueue);

    // Nothing has been transferred yet, and the caller's storage is not written again.
    if (LpLength)
        *LpLength = 0;
    return STATUS_PENDING;
}

VOID USBKDX_CommandWorkItem(PVOID WorkRecord)
{
    auto record = static_cast<CommandWorkRecord*>(WorkRecord);
    OurPort* port = record->Port;
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    // The request holds its port record, so the record is still this port's; one that
    // KDXUSB_DeleteAll has released since has no device to reach.
    if (NC_PortListed(port))
        status = USBKDX_ControlVendorCommandWorker(port, record->Request, record->Value, record->Index,
                                                   record->Buffer, record->LpLength, record->DirectionIn);
    if (record->Completion)
        record->Completion(port, record->Context, status);
    ExFreePool(record);
    if (!port)
        return;
    // Accounted at DISPATCH_LEVEL, as the pipe completions do, so that none runs in between.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NC_ReleasePortHold(port, NULL);
    KeLowerIrql(old);
}
