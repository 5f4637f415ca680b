// Receive path: the bulk IN chain of each port, the staging copy and the 1 ms receive poll.
#include "engine/engine.h"
#include "engine/request.h"
#include "platform/vcomm.h"
#include "records/device_extension.h"
#include "records/our_port.h"

KTIMER InPipeTimer;
KDPC InPipeDpc;

// ---- Queue memory ---------------------------------------------------------------------

PVOID NC_Allocate(ULONG Size, const WQN_SITE& Site)
{
    return ExAllocatePoolWithTag(NonPagedPool, Size, NC_POOL_TAG, Site);
}

PVOID NC_ReAllocate(PVOID Block, ULONG Size, const WQN_SITE& Site)
{
    if (Block)
        ExFreePool(Block);
    return NC_Allocate(Size, Site);
}

VOID NC_Free(PVOID Block)
{
    ExFreePool(Block);
}

// ---- The chain ------------------------------------------------------------------------

VOID FixupInQueue(OurPort* Port, const UCHAR* Source, ULONG Length)
{
    _PortData& pd = Port->m_pd;
    PUCHAR base = NC_QueuePtr(pd.QInAddr);
    while (Length) {
        ULONG piece = pd.QInSize - pd.QInPut;
        if (pd.QInPut < pd.QInGet && pd.QInGet - pd.QInPut < piece)
            piece = pd.QInGet - pd.QInPut;
        if (piece > Length)
            piece = Length;
        if (piece == 0)
            return;  // nothing fits: the caller's check failed; never write past QInGet
        RtlCopyMemory(base + pd.QInPut, Source, piece);
        pd.QInPut += piece;
        pd.QInCount += piece;
        if (pd.QInPut >= pd.QInSize)
            pd.QInPut = 0;
        Source += piece;
        Length -= piece;
    }
}

// Fills the slot's URB for one packet and hands the request to the lower driver.
static VOID SubmitInRequest(OurPort* Port, DeviceExtension* Ext)
{
    _PortData& pd = Port->m_pd;
    Port->m_bInBusy = 0;
    Port->m_bInRunning = 1;

    const USBD_PIPE_INFORMATION& pipe = Ext->InterfaceInfo->Pipes[NC_PIPE_BULK_IN];
    ULONG length = pipe.MaximumPacketSize;
    PVOID target = NC_QueuePtr(pd.QInAddr) + pd.QInPut;
    if (pd.QInSize - pd.QInPut < length ||
        (pd.QInPut < pd.QInGet && pd.QInGet - pd.QInPut < length))
        target = Port->m_pInBounce;

    // Busy before the request goes down: a completion inside the call clears it for good.
    Port->m_bInBusy = 1;
    NC_SendPipeRequest(Ext, &Ext->InSlot, pipe.PipeHandle, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                       target, length, NC_InFifo_Complete, Port);
}

// A dropped packet is lost data: CE_RXOVER says the queue was full, CE_OVERRUN that bytes
// were lost (the early warning at the hold level is CE_RXOVER alone).
constexpr ULONG NC_RX_DROPPED = CE_RXOVER | CE_OVERRUN;

// Stores one successful completion (EV_RXCHAR, receive time, queue, notifications).
static VOID StoreInPacket(OurPort* Port, PURB Urb)
{
    _PortData& pd = Port->m_pd;
    Port->m_Notify &= ~NC_NOTIFY_RX_TOGGLE;
    *Port->m_pEvents |= EV_RXCHAR;

    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    *Port->m_pReceiveTime = static_cast<ULONG>(now.LowPart) / 10000;

    PUCHAR buffer = static_cast<PUCHAR>(Urb->UrbBulkOrInterruptTransfer.TransferBuffer);
    ULONG length = Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    // A request sent before the queue was set up again or its indexes reset (it outlived a
    // cancel that timed out) received where nothing counts: its bytes are not taken.
    if (buffer != Port->m_pInBounce && buffer != NC_QueuePtr(pd.QInAddr) + pd.QInPut)
        length = 0;
    BOOLEAN fits = pd.QInCount + length < pd.QInSize;

    if (buffer == Port->m_pInBounce) {
        if (fits)
            FixupInQueue(Port, buffer, length);
        else
            pd.dwCommError |= NC_RX_DROPPED;
    } else if (!fits) {
        pd.dwCommError |= NC_RX_DROPPED;
    } else {
        pd.QInCount += length;
        pd.QInPut += length;
        if (pd.QInPut >= pd.QInSize)
            pd.QInPut = 0;
        if (pd.QInCount >= Port->m_dcb.XoffLim) {
            pd.dwCommError |= CE_RXOVER;
            pd.dwLastError |= 0x0600;
            if (Port->m_RxTrigger == 0xFFFFFFFF)
                return;
            if (!(Port->m_Notify & NC_NOTIFY_RECEIVE))
                CallNotifyProc(Port, CN_RECEIVE);
        }
    }
    if (Port->m_RxTrigger != 0xFFFFFFFF && pd.QInCount > 0 && !(Port->m_Notify & NC_NOTIFY_RECEIVE))
        CallNotifyProc(Port, CN_RECEIVE);
}

NTSTATUS NC_InFifo_Complete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    OurPort* Port = static_cast<OurPort*>(Context);
    if (NC_PipeRequestBack(Port, Irp))
        return STATUS_MORE_PROCESSING_REQUIRED;  // the record went while this was out
    if (!Port->m_pDeviceObject || !Port->m_pDeviceObject->DeviceExtension) {
        if (!Irp) {
            Port->m_bInRunning = 0;  // nothing was started: the poll tries again
            return STATUS_UNSUCCESSFUL;
        }
        NC_FreeSlotIrp(NULL, Irp);  // its converter is gone; nobody else will release it
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    DeviceExtension* Ext = NC_GetExtension(Port->m_pDeviceObject);

    if (!Irp) {
        Port->m_bInBusy = 0;
        PipeSlot* slot = &Ext->InSlot;
        if (slot->Irp) {
            if (NC_RequestWithLowerDriver(slot->Irp)) {
                // A cancel that timed out left it with the bus; its completion frees it.
                Port->m_bInRunning = 0;
                return STATUS_MORE_PROCESSING_REQUIRED;
            }
            IoFreeIrp(slot->Irp);
            slot->Irp = NULL;
        }
        if (!NC_AllocateSlotRequest(Ext, slot, TRUE)) {
            Port->m_bInRunning = 0;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (!NC_HasPipe(Ext, NC_PIPE_BULK_IN) || !slot->Urb || !Port->m_pInBounce) {
            Port->m_bInRunning = 0;
            return STATUS_UNSUCCESSFUL;
        }
        SubmitInRequest(Port, Ext);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    if (Irp != Ext->InSlot.Irp) {
        // The slot forgot this request after a cancel timed out: release it (with the URB
        // it carries) whatever its status, never resend it, and leave the state of the
        // chain that has run since alone.
        NC_FreeSlotIrp(&Ext->InSlot, Irp);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    Port->m_bInBusy = 0;
    NTSTATUS status = Irp->IoStatus.Status;
    if (status == STATUS_CANCELLED || static_cast<ULONG>(status) >= 0x40000000) {
        // A failure stops reception: the reader must hear of it rather than wait for bytes
        // that can no longer come.
        if (status != STATUS_CANCELLED)
            Port->m_pd.dwCommError |= CE_IOE;
        NC_ReleaseSlotRequest(&Ext->InSlot, Irp);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (status != STATUS_SUCCESS) {
        Port->m_bInRunning = 0;
        Port->m_bInBusy = 1;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    StoreInPacket(Port, Ext->InSlot.Urb);
    SubmitInRequest(Port, Ext);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---- The poll -------------------------------------------------------------------------

static VOID ArmReadPoll()
{
    NC_ArmTimer(&InPipeTimer, NC_POLL_DUE, &InPipeDpc);
}

VOID ReadPipeProc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(DeferredContext);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    if (!HaveWrite)
        return;  // stopped while this DPC was already due: do not re-arm
    for (OurPort* Port = pOurPort; Port; Port = Port->pNext) {
        _PortData& pd = Port->m_pd;
        if (pd.QInSize == 0 || !NC_PortRunning(Port))
            continue;
        if (pd.QInCount > Port->m_dcb.XoffLim) {
            if (!Port->m_bInHeld) {
                Port->m_bInHeld = 1;
                if (!Port->m_bInBusy)
                    Port->m_bInBusy = 1;
            }
        } else if (pd.QInCount < Port->m_dcb.XonLim && Port->m_bInHeld) {
            Port->m_bInHeld = 0;
            if (Port->m_bInBusy)
                Port->m_bInBusy = 0;
        }
        if (!Port->m_bInBusy && !Port->m_bInRunning && !Port->m_bReading) {
            Port->m_bInRunning = 1;
            NC_InFifo_Complete(NULL, NULL, Port);
        }
    }
    ArmReadPoll();
}

VOID ReadTimer()
{
    for (OurPort* Port = pOurPort; Port; Port = Port->pNext) {
        if (Port->m_Signature == NC_PORT_SIGNATURE) {
            ArmReadPoll();
            return;
        }
    }
}
