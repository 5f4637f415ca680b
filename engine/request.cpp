// Sending the pipe requests of the three chains, and the stop of the driver-wide timers.
#include "engine/request.h"

#include "engine/engine.h"
#include "vcomm/port_record.h"

UCHAR HaveWrite;
UCHAR HaveTimer;

namespace {

// A block kept from the pool until every request of its port has come back.
struct NC_DEFERRED_FREE {
    NC_DEFERRED_FREE* Next;
    const OurPort* Port;
    PVOID Block;
};
NC_DEFERRED_FREE* pDeferredFree;

}  // namespace

VOID NC_FreeWhenIdle(OurPort* Port, PVOID Block)
{
    if (!Block)
        return;
    if (!Port->m_dwRequests) {
        NC_Free(Block);
        return;
    }
    auto* entry = static_cast<NC_DEFERRED_FREE*>(NC_Allocate(sizeof(NC_DEFERRED_FREE)));
    if (!entry)
        return;  // kept for good rather than freed under the bus
    entry->Next = pDeferredFree;
    entry->Port = Port;
    entry->Block = Block;
    pDeferredFree = entry;
}

VOID NC_ReleaseDeferred(const OurPort* Port)
{
    NC_DEFERRED_FREE** link = &pDeferredFree;
    while (*link) {
        NC_DEFERRED_FREE* entry = *link;
        if (entry->Port != Port) {
            link = &entry->Next;
            continue;
        }
        *link = entry->Next;
        NC_Free(entry->Block);
        NC_Free(entry);
    }
}

BOOLEAN NC_PipeRequestBack(OurPort* Port, PIRP Irp)
{
    if (!Irp)
        return FALSE;
    if (Port->m_dwRequests == 1)
        NC_ReleaseDeferred(Port);  // the port's last request out is back
    return NC_PortRequestReturned(Port, Irp);
}

BOOLEAN NC_AllocateSlotRequest(DeviceExtension* Ext, PipeSlot* Slot, BOOLEAN ExtraLocation)
{
    CCHAR stack = Ext->LowerDevice->StackSize;
    CCHAR size = static_cast<CCHAR>(stack + (ExtraLocation ? 1 : 0));
    PIRP irp = IoAllocateIrp(size, FALSE);
    if (!irp)
        return FALSE;
    IoInitializeIrp(irp, IoSizeOfIrp(size), stack);
    Slot->Irp = irp;
    return TRUE;
}

VOID NC_SendPipeRequest(DeviceExtension* Ext, PipeSlot* Slot, USBD_PIPE_HANDLE Pipe, ULONG Flags,
                        PVOID Buffer, ULONG Length, PIO_COMPLETION_ROUTINE Completion, OurPort* Port)
{
    PURB urb = Slot->Urb;
    RtlZeroMemory(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    UsbBuildInterruptOrBulkTransferRequest(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), Pipe,
                                           Buffer, NULL, Length, Flags, NULL);
    PIRP irp = Slot->Irp;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, Completion, Port, TRUE, TRUE, TRUE);
    ++Port->m_dwRequests;  // until the completion routine has it back (NC_PortRequestReturned)
    IofCallDriver(Ext->LowerDevice, irp);
}

VOID NC_ReleaseSlotRequest(PipeSlot* Slot, PIRP Irp)
{
    NC_FreeSlotIrp(Slot, Irp);
    if (Slot->Irp == Irp) {
        Slot->Irp = NULL;
        KeSetEvent(&Slot->Event, IO_NO_INCREMENT, FALSE);
    }
}

BOOLEAN NC_RequestWithLowerDriver(PIRP Irp)
{
    // A request of ours sits at the location past its last one until it is passed down;
    // its completion brings it back there.
    return Irp->CurrentLocation <= Irp->StackCount;
}

VOID NC_InitEngineTimers()
{
    KeInitializeTimer(&InPipeTimer);
    KeInitializeDpc(&InPipeDpc, ReadPipeProc, NULL);
    KeInitializeTimer(&OutPipeTimer1);
    KeInitializeDpc(&OutPipeDpc1, WritePipeProc, NULL);
    KeInitializeTimer(&TimeoutTimer);
    KeInitializeDpc(&TimeoutDpc, TimeoutProc, NULL);
    HaveWrite = 0;
    HaveTimer = 0;
    pDeferredFree = NULL;  // what an earlier load kept went with its pool
}

BOOLEAN NC_PortRunning(const OurPort* Port)
{
    return Port->m_dwOpen && !(Port->m_Flags & NC_FLAG_CLOSING);
}

VOID StopPollTimers()
{
    HaveWrite = 0;
    KeCancelTimer(&OutPipeTimer1);
    KeCancelTimer(&InPipeTimer);
    KeRemoveQueueDpc(&OutPipeDpc1);
    KeRemoveQueueDpc(&InPipeDpc);
}

VOID StopNotifyTimer()
{
    HaveTimer = 0;
    KeCancelTimer(&TimeoutTimer);
    KeRemoveQueueDpc(&TimeoutDpc);
}

BOOLEAN OtherPortRunning(const OurPort* Except)
{
    for (const OurPort* Port = pOurPort; Port; Port = Port->pNext)
        if (Port != Except && NC_PortRunning(Port) && Port->m_pIntBuffer)  // set up, receive queue or not
            return TRUE;
    return FALSE;
}

VOID ReleasePortBuffers(OurPort* Port, BOOLEAN Staging)
{
    if ((Port->m_Flags & NC_FLAG_OWN_RXQ) && Port->m_pd.QInAddr)
        NC_FreeWhenIdle(Port, NC_QueuePtr(Port->m_pd.QInAddr));
    if ((Port->m_Flags & NC_FLAG_OWN_TXQ) && Port->m_pd.QOutAddr)
        NC_FreeWhenIdle(Port, NC_QueuePtr(Port->m_pd.QOutAddr));
    Port->m_Flags &= ~(NC_FLAG_OWN_RXQ | NC_FLAG_OWN_TXQ);
    Port->m_pd.QInAddr = {};
    Port->m_pd.QOutAddr = {};
    Port->m_pd.QInSize = 0;
    Port->m_pd.QOutSize = 0;
    // The shadow queue went with the transmit queue: none of its room is left (a write
    // after a reopen without a set-up copied into the freed, nulled base).
    Port->m_TxShadow.Base = {};
    Port->m_TxShadow.Size = Port->m_TxShadow.Count = Port->m_TxShadow.Get = Port->m_TxShadow.Put = 0;
    if (Port->m_pIntBuffer) {
        NC_FreeWhenIdle(Port, Port->m_pIntBuffer);
        Port->m_pIntBuffer = NULL;
    }
    if (Staging && Port->m_pInBounce) {
        NC_FreeWhenIdle(Port, Port->m_pInBounce);
        Port->m_pInBounce = NULL;
    }
}

VOID NC_ArmTimer(PKTIMER Timer, LONGLONG DueTime, PKDPC Dpc)
{
    LARGE_INTEGER due;
    due.QuadPart = DueTime;
    KeSetTimer(Timer, due, Dpc);
}
