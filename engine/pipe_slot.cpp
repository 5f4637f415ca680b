// Cancellation of the pipe requests, and the release of a request together with a URB that
// its slot has let go of.
#include "engine/pipe_slot.h"

#include "engine/engine.h"
#include "engine/request.h"
#include "records/device_extension.h"
#include "records/our_port.h"

namespace {

// The chain's slot of the converter bound to Port, or NULL when the port is bound to none.
PipeSlot* BoundSlot(OurPort* Port, NC_Chain Chain)
{
    DeviceExtension* ext = Port ? NC_BoundExtension(Port) : NULL;
    return ext ? NC_ChainSlot(ext, Chain) : NULL;
}

// The URB a request of ours was sent with (the argument of the location we filled).
PURB RequestUrb(PIRP Irp)
{
    return static_cast<PURB>(IoGetNextIrpStackLocation(Irp)->Parameters.Others.Argument1);
}

} // namespace

BOOLEAN CancelIrp(PipeSlot* Slot)
{
    if (!Slot->Irp)
        return TRUE;
    // A request resting in its slot (never sent, or stalled after a completion) has nothing
    // to end: the pipe is already still.
    if (!NC_RequestWithLowerDriver(Slot->Irp))
        return TRUE;
    // A request whose cancellation was asked for already (a close and a stop overlapping)
    // has its event reset since then and not signalled: a completion that signals it also
    // empties the slot. This caller joins that wait; initialising the event again would pull
    // it from under the thread that waits on it.
    if (!Slot->Irp->Cancel)
        KeInitializeEvent(&Slot->Event, NotificationEvent, FALSE);
    IoCancelIrp(Slot->Irp);
    LARGE_INTEGER timeout;
    timeout.QuadPart = NC_CANCEL_WAIT;
    NTSTATUS status = KeWaitForSingleObject(&Slot->Event, Executive, KernelMode, FALSE, &timeout);
    // A request back during the wait with a status that keeps it in its slot (a stall) rests
    // there to be sent again: the cancel is over and must not end its next send at once.
    if (Slot->Irp && !NC_RequestWithLowerDriver(Slot->Irp))
        Slot->Irp->Cancel = FALSE;
    return status == STATUS_SUCCESS;
}

BOOLEAN CancelInIrp(OurPort* Port)
{
    PipeSlot* slot = BoundSlot(Port, NC_Chain::Receive);
    return slot ? CancelIrp(slot) : TRUE;
}

BOOLEAN CancelIntIrp(OurPort* Port)
{
    PipeSlot* slot = BoundSlot(Port, NC_Chain::Status);
    return slot ? CancelIrp(slot) : TRUE;
}

BOOLEAN CancelOutIrp(OurPort* Port)
{
    PipeSlot* slot = BoundSlot(Port, NC_Chain::Transmit);
    if (!slot || CancelIrp(slot))
        return TRUE;
    if (slot->Irp && NC_RequestWithLowerDriver(slot->Irp)) {
        // The next transmit start must not refill a URB that the lower driver may yet write
        // back into. The late completion releases both (NC_FreeSlotIrp).
        NC_SlotLetGo(slot);
    } else if (slot->Irp) {
        // Back during the wait but kept (a status that stalls the chain): ours to release.
        IoFreeIrp(slot->Irp);
        slot->Irp = NULL;
    }
    return FALSE;
}

VOID NC_SlotLetGo(PipeSlot* Slot)
{
    Slot->Irp = NULL;
    PURB fresh = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, NC_URB_BULK_SIZE, NC_POOL_TAG));
    if (fresh)
        RtlZeroMemory(fresh, NC_URB_BULK_SIZE);
    Slot->Urb = fresh;  // NULL: the slot's path stays stopped until the next binding
}

PVOID NC_RequestContext(PIRP Irp)
{
    // The location we filled is the top one of the request's own StackCount.
    return (reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + Irp->StackCount - 1)->Context;
}

VOID NC_FreeSlotIrp(PipeSlot* Slot, PIRP Irp)
{
    PURB urb = RequestUrb(Irp);
    if (urb && (!Slot || urb != Slot->Urb))
        ExFreePool(urb);
    IoFreeIrp(Irp);
}
