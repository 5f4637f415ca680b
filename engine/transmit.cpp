// Transmit path: the bulk OUT chain of each port in chunks of at most 16 bytes, and the
// 1 ms transmit poll.
#include "engine/engine.h"
#include "engine/request.h"
#include "platform/vcomm.h"
#include "records/device_extension.h"
#include "records/our_port.h"

KTIMER OutPipeTimer1;
KDPC OutPipeDpc1;

VOID NC_EmptyTxQueue(OurPort* Port)
{
    Port->m_pd.QOutCount = 0;
    Port->m_pd.QOutGet = 0;
    Port->m_pd.QOutPut = 0;
    if (!(Port->m_Flags & NC_FLAG_CLIENT_TXQ)) {
        Port->m_TxShadow.Count = 0;
        Port->m_TxShadow.Get = 0;
        Port->m_TxShadow.Put = 0;
    }
}

// Takes the next chunk off the queue and sends it with the slot's request.
static NTSTATUS SendNextChunk(OurPort* Port, DeviceExtension* Ext)
{
    _PortData& pd = Port->m_pd;
    if (pd.QOutCount == 0) {
        Port->m_bOutBusy = 0;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    ULONG n = NC_TX_CHUNK;
    if (pd.QOutCount < n)
        n = pd.QOutCount;
    if (pd.QOutSize - pd.QOutGet < n)
        n = pd.QOutSize - pd.QOutGet;

    PUCHAR source = NC_QueuePtr(pd.QOutAddr) + pd.QOutGet;
    pd.QOutCount -= n;
    pd.QOutGet = (pd.QOutGet + n >= pd.QOutSize) ? 0 : pd.QOutGet + n;
    if (!(Port->m_Flags & NC_FLAG_CLIENT_TXQ)) {
        NC_TX_SHADOW& q = Port->m_TxShadow;
        q.Count -= n;
        source = NC_QueuePtr(q.Base) + q.Get;
        q.Get = (q.Get + n >= q.Size) ? 0 : q.Get + n;
    }

    // The chunk leaves the queue's count now; send it from a copy so that a writer
    // refilling the freed room cannot change it before the bus has read it.
    PUCHAR chunk = Port->m_pIntBuffer + NC_TX_CHUNK_OFFSET;
    RtlCopyMemory(chunk, source, n);

    NC_SendChainRequest(Ext, NC_Chain::Transmit, chunk, n, Port);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS NC_OutFifo_Start(OurPort* Port)
{
    // Busy from here: a start that sends nothing clears it again.
    Port->m_bOutBusy = 1;
    if (Port->m_bOutPurge && NC_BoundExtension(Port)) {
        // A purge that found the chain idle: discard what it was meant to discard.
        Port->m_bOutPurge = 0;
        NC_EmptyTxQueue(Port);
        Port->m_bOutBusy = 0;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    DeviceExtension* Ext = NULL;
    NTSTATUS status = NC_PrepareChainStart(Port, NC_Chain::Transmit, Port->m_pIntBuffer, &Ext);
    if (status != STATUS_SUCCESS) {
        Port->m_bOutBusy = 0;
        // Still with the bus after a timed-out cancel: the poll tries again.
        return status == STATUS_PENDING ? STATUS_MORE_PROCESSING_REQUIRED : status;
    }
    return SendNextChunk(Port, Ext);
}

NTSTATUS NC_OutFifo_Complete(PDEVICE_OBJECT, PIRP Irp, PVOID Context)
{
    OurPort* Port = static_cast<OurPort*>(Context);
    DeviceExtension* Ext = NULL;
    NC_Returned back = NC_ChainRequestBack(Port, NC_Chain::Transmit, Irp, &Ext);
    if (back == NC_Returned::Forgotten)
        return STATUS_MORE_PROCESSING_REQUIRED;  // the chain that has run since is left alone

    Port->m_bOutBusy = 1;
    switch (back) {
    case NC_Returned::Cancelled:
        NC_ReleaseSlotRequest(&Ext->OutSlot, Irp);
        Port->m_bOutBusy = 0;
        NC_EmptyTxQueue(Port);
        return STATUS_MORE_PROCESSING_REQUIRED;
    case NC_Returned::Failed:
        NC_ReleaseSlotRequest(&Ext->OutSlot, Irp);
        NC_EmptyTxQueue(Port);
        Port->m_pd.dwCommError |= CE_IOE;  // the queued bytes are lost: the writer must hear of it
        return STATUS_MORE_PROCESSING_REQUIRED;  // stopped until the next set-up
    case NC_Returned::Stalled:
        NC_EmptyTxQueue(Port);
        Port->m_pd.dwCommError |= CE_IOE;
        return STATUS_MORE_PROCESSING_REQUIRED;
    case NC_Returned::Done:
    case NC_Returned::Forgotten:
        break;
    }

    *Port->m_pEvents |= EV_TXCHAR;
    if (Port->m_pd.QOutCount == 0) {
        *Port->m_pEvents |= EV_TXEMPTY;
        // Nothing is left for a pending purge to discard; a mark kept here would eat the
        // next write instead.
        Port->m_bOutPurge = 0;
        if (!(Port->m_Notify & NC_NOTIFY_TRANSMIT))
            CallNotifyProc(Port, CN_TRANSMIT);
        Port->m_bOutBusy = 0;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (Port->m_bOutPurge) {
        Port->m_bOutPurge = 0;
        Port->m_bOutBusy = 0;
        NC_EmptyTxQueue(Port);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    return SendNextChunk(Port, Ext);
}

VOID CheckAllCondition(OurPort* Port)
{
    if (!Port->m_bOutBusy && Port->m_pd.QOutCount > 0)
        NC_OutFifo_Start(Port);
}

static VOID ArmWritePoll()
{
    NC_ArmTimer(&OutPipeTimer1, NC_POLL_DUE, &OutPipeDpc1);
}

VOID WritePipeProc(PKDPC, PVOID, PVOID, PVOID)
{
    if (!HaveWrite)
        return;  // stopped while this DPC was already due: do not re-arm
    for (OurPort* Port = pOurPort; Port; Port = Port->pNext)
        if (NC_PortRunning(Port))
            CheckAllCondition(Port);
    ArmWritePoll();
}

VOID WriteTimer()
{
    if (NC_AnyPortRecord())
        ArmWritePoll();
}
