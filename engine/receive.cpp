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
    NC_SendChainRequest(Ext, NC_Chain::Receive, target, length, Port);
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
            pd.dwLastError |= NC_LAST_ERROR_RX_FULL;
            if (Port->m_RxTrigger == NC_TRIGGER_NONE)
                return;
            if (!(Port->m_Notify & NC_NOTIFY_RECEIVE))
                CallNotifyProc(Port, CN_RECEIVE);
        }
    }
    if (Port->m_RxTrigger != NC_TRIGGER_NONE && pd.QInCount > 0 && !(Port->m_Notify & NC_NOTIFY_RECEIVE))
        CallNotifyProc(Port, CN_RECEIVE);
}

NTSTATUS NC_InFifo_Start(OurPort* Port)
{
    DeviceExtension* Ext = NULL;
    NTSTATUS status = NC_PrepareChainStart(Port, NC_Chain::Receive, Port->m_pInBounce, &Ext);
    if (status != STATUS_SUCCESS) {
        Port->m_bInRunning = 0;  // nothing was started: the poll tries again
        // A request still with the bus after a cancel timed out: its completion frees it.
        return status == STATUS_PENDING ? STATUS_MORE_PROCESSING_REQUIRED : status;
    }
    SubmitInRequest(Port, Ext);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS NC_InFifo_Complete(PDEVICE_OBJECT, PIRP Irp, PVOID Context)
{
    OurPort* Port = static_cast<OurPort*>(Context);
    DeviceExtension* Ext = NULL;
    NC_Returned back = NC_ChainRequestBack(Port, NC_Chain::Receive, Irp, &Ext);
    if (back == NC_Returned::Forgotten)
        return STATUS_MORE_PROCESSING_REQUIRED;

    Port->m_bInBusy = 0;
    switch (back) {
    case NC_Returned::Failed:
        // A failure stops reception: the reader must hear of it rather than wait for bytes
        // that can no longer come.
        Port->m_pd.dwCommError |= CE_IOE;
        [[fallthrough]];
    case NC_Returned::Cancelled:
        NC_ReleaseSlotRequest(&Ext->InSlot, Irp);
        break;
    case NC_Returned::Stalled:
        Port->m_bInRunning = 0;
        Port->m_bInBusy = 1;
        break;
    case NC_Returned::Done:
        StoreInPacket(Port, Ext->InSlot.Urb);
        SubmitInRequest(Port, Ext);
        break;
    case NC_Returned::Forgotten:
        break;
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---- The poll -------------------------------------------------------------------------

static VOID ArmReadPoll()
{
    NC_ArmTimer(&InPipeTimer, NC_POLL_DUE, &InPipeDpc);
}

VOID ReadPipeProc(PKDPC, PVOID, PVOID, PVOID)
{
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
            NC_InFifo_Start(Port);
        }
    }
    ArmReadPoll();
}

VOID ReadTimer()
{
    if (NC_AnyPortRecord())
        ArmReadPoll();
}
