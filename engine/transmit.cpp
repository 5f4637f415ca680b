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

    const USBD_PIPE_INFORMATION& pipe = Ext->InterfaceInfo->Pipes[NC_PIPE_BULK_OUT];
    NC_SendPipeRequest(Ext, &Ext->OutSlot, pipe.PipeHandle, USBD_SHORT_TRANSFER_OK, chunk, n,
                       NC_OutFifo_Complete, Port);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS NC_OutFifo_Complete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    OurPort* Port = static_cast<OurPort*>(Context);
    if (NC_PipeRequestBack(Port, Irp))
        return STATUS_MORE_PROCESSING_REQUIRED;  // the record went while this was out
    const UCHAR wasBusy = Port->m_bOutBusy;
    Port->m_bOutBusy = 1;
    if (!Port->m_pDeviceObject || !Port->m_pDeviceObject->DeviceExtension) {
        if (Irp) {
            NC_FreeSlotIrp(NULL, Irp);  // its converter is gone; nobody else will release it
            Port->m_bOutBusy = wasBusy;
        } else {
            Port->m_bOutBusy = 0;
        }
        return Irp ? STATUS_MORE_PROCESSING_REQUIRED : STATUS_UNSUCCESSFUL;
    }
    DeviceExtension* Ext = NC_GetExtension(Port->m_pDeviceObject);

    if (!Irp) {
        if (Port->m_bOutPurge) {
            // A purge that found the chain idle: discard what it was meant to discard.
            Port->m_bOutPurge = 0;
            NC_EmptyTxQueue(Port);
            Port->m_bOutBusy = 0;
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        PipeSlot* slot = &Ext->OutSlot;
        if (slot->Irp && NC_RequestWithLowerDriver(slot->Irp)) {
            Port->m_bOutBusy = 0;  // still with the bus after a timed-out cancel: retry later
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        if (!slot->Irp && !NC_AllocateSlotRequest(Ext, slot, FALSE)) {
            Port->m_bOutBusy = 0;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (!NC_HasPipe(Ext, NC_PIPE_BULK_OUT) || !slot->Urb || !Port->m_pIntBuffer) {
            Port->m_bOutBusy = 0;
            return STATUS_UNSUCCESSFUL;
        }
        return SendNextChunk(Port, Ext);
    }

    NTSTATUS status = Irp->IoStatus.Status;
    if (Irp != Ext->OutSlot.Irp) {
        // The slot forgot this request after a cancel timed out; release it only and leave
        // the state of the chain that has run since alone.
        NC_FreeSlotIrp(&Ext->OutSlot, Irp);
        Port->m_bOutBusy = wasBusy;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (status == STATUS_CANCELLED) {
        NC_ReleaseSlotRequest(&Ext->OutSlot, Irp);
        Port->m_bOutBusy = 0;
        NC_EmptyTxQueue(Port);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (static_cast<ULONG>(status) >= 0x40000000) {
        NC_ReleaseSlotRequest(&Ext->OutSlot, Irp);
        NC_EmptyTxQueue(Port);
        Port->m_pd.dwCommError |= CE_IOE;  // the queued bytes are lost: the writer must hear of it
        return STATUS_MORE_PROCESSING_REQUIRED;  // stopped until the next set-up
    }
    if (status != STATUS_SUCCESS) {
        NC_EmptyTxQueue(Port);
        Port->m_pd.dwCommError |= CE_IOE;
        return STATUS_MORE_PROCESSING_REQUIRED;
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
        NC_OutFifo_Complete(NULL, NULL, Port);
}

static VOID ArmWritePoll()
{
    NC_ArmTimer(&OutPipeTimer1, NC_POLL_DUE, &OutPipeDpc1);
}

VOID WritePipeProc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(DeferredContext);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    if (!HaveWrite)
        return;  // stopped while this DPC was already due: do not re-arm
    for (OurPort* Port = pOurPort; Port; Port = Port->pNext)
        if (NC_PortRunning(Port))
            CheckAllCondition(Port);
    ArmWritePoll();
}

VOID WriteTimer()
{
    for (OurPort* Port = pOurPort; Port; Port = Port->pNext) {
        if (Port->m_Signature == NC_PORT_SIGNATURE) {
            ArmWritePoll();
            return;
        }
    }
}
