// Starting, sending and taking back the requests of the three chains, and the stop of the
// driver-wide timers.
#include "engine/request.h"

#include "engine/engine.h"
#include "engine/port_ref.h"
#include "records/our_port.h"

UCHAR HaveWrite;
UCHAR HaveTimer;

DeviceExtension* NC_BoundExtension(const OurPort* Port)
{
    if (!Port->m_pDeviceObject || !Port->m_pDeviceObject->DeviceExtension)
        return NULL;
    return NC_GetExtension(Port->m_pDeviceObject);
}

NTSTATUS NC_PrepareChainStart(OurPort* Port, NC_Chain Chain, const VOID* Buffer, DeviceExtension** Ext)
{
    DeviceExtension* ext = NC_BoundExtension(Port);
    if (!ext)
        return STATUS_UNSUCCESSFUL;
    *Ext = ext;
    const NC_CHAIN& chain = NC_ChainOf(Chain);
    PipeSlot* slot = NC_ChainSlot(ext, Chain);
    if (slot->Irp) {
        if (NC_RequestWithLowerDriver(slot->Irp))
            return STATUS_PENDING;  // it cannot be sent again, nor released under the bus
        if (!chain.ResendsResting) {
            IoFreeIrp(slot->Irp);
            slot->Irp = NULL;
        }
    }
    if (!slot->Irp && !NC_AllocateSlotRequest(ext, slot, chain.ExtraLocation))
        return STATUS_INSUFFICIENT_RESOURCES;
    if (!NC_HasPipe(ext, chain.Pipe) || !slot->Urb || !Buffer)
        return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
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
    RtlZeroMemory(urb, NC_URB_BULK_SIZE);
    UsbBuildInterruptOrBulkTransferRequest(urb, NC_URB_BULK_SIZE, Pipe,
                                           Buffer, NULL, Length, Flags, NULL);
    PIRP irp = Slot->Irp;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, Completion, Port, TRUE, TRUE, TRUE);
    NC_HoldPort(Port);  // until the completion routine has it back (NC_ChainRequestBack)
    IofCallDriver(Ext->LowerDevice, irp);
}

VOID NC_SendChainRequest(DeviceExtension* Ext, NC_Chain Chain, PVOID Buffer, ULONG Length, OurPort* Port)
{
    const NC_CHAIN& chain = NC_ChainOf(Chain);
    NC_SendPipeRequest(Ext, &(Ext->*chain.Slot), Ext->InterfaceInfo->Pipes[chain.Pipe].PipeHandle,
                       chain.TransferFlags, Buffer, Length, chain.Completion, Port);
}

NC_Returned NC_ChainRequestBack(OurPort* Port, NC_Chain Chain, PIRP Irp, DeviceExtension** Ext)
{
    if (NC_ReleasePortHold(Port, Irp))
        return NC_Returned::Forgotten;  // the record went while this was out
    DeviceExtension* ext = NC_BoundExtension(Port);
    if (!ext) {
        NC_FreeSlotIrp(NULL, Irp);  // its converter is gone; nobody else will release it
        return NC_Returned::Forgotten;
    }
    PipeSlot* slot = NC_ChainSlot(ext, Chain);
    if (Irp != slot->Irp) {
        // The slot forgot this request after a cancel timed out: release it (with the URB
        // it carries) whatever its status, never resend it, and leave the state of the
        // chain that has run since alone.
        NC_FreeSlotIrp(slot, Irp);
        return NC_Returned::Forgotten;
    }
    *Ext = ext;
    NTSTATUS status = Irp->IoStatus.Status;
    if (status == STATUS_SUCCESS)
        return NC_Returned::Done;
    if (status == STATUS_CANCELLED)
        return NC_Returned::Cancelled;
    if (!NT_SUCCESS(status) || NT_INFORMATION(status))
        return NC_Returned::Failed;
    return NC_Returned::Stalled;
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
    NC_InitPortHolds();
}

BOOLEAN NC_AnyPortRecord()
{
    for (const OurPort* Port = pOurPort; Port; Port = Port->pNext)
        if (Port->m_Signature == NC_PORT_SIGNATURE)
            return TRUE;
    return FALSE;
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
