// Status path: the interrupt IN chain that carries the converter's modem status reports.
#include "engine/engine.h"
#include "engine/request.h"
#include "platform/vcomm.h"
#include "records/device_extension.h"
#include "records/our_port.h"

namespace {

// One line of the event table: change bit, event, state bit, state event.
struct LineEvent {
    UCHAR ChangeBit;
    ULONG Event;
    UCHAR StateBit;
    ULONG StateEvent;
};

constexpr LineEvent LineEvents[] = {
    {0x01, EV_CTS, 0x10, EV_CTSS},
    {0x02, EV_DSR, 0x20, EV_DSRS},
    {0x04, EV_RingTe, 0x40, EV_RING},
    {0x08, EV_RLSD, 0x80, EV_RLSDS},
};

VOID ApplyReport(OurPort* Port, UCHAR Status)
{
    *Port->m_pMSRShadow = Status;
    Port->m_pd.bMSRShadow = Status;
    ULONG& events = *Port->m_pEvents;
    for (const LineEvent& line : LineEvents) {
        if (!(Status & line.ChangeBit))
            continue;
        events |= line.Event;
        if (Status & line.StateBit)
            events |= line.StateEvent;
        else
            events &= ~line.StateEvent;
    }
}

VOID SendIntRequest(OurPort* Port, DeviceExtension* Ext)
{
    const USBD_PIPE_INFORMATION& pipe = Ext->InterfaceInfo->Pipes[NC_PIPE_INTERRUPT_IN];
    NC_SendPipeRequest(Ext, &Ext->IntSlot, pipe.PipeHandle, USBD_TRANSFER_DIRECTION_IN,
                       Port->m_pIntBuffer, 2, NC_Interrupt_Complete, Port);
}

}  // namespace

NTSTATUS NC_Interrupt_Complete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    OurPort* Port = static_cast<OurPort*>(Context);
    if (NC_PipeRequestBack(Port, Irp))
        return STATUS_MORE_PROCESSING_REQUIRED;  // the record went while this was out
    if (!Port->m_pDeviceObject || !Port->m_pDeviceObject->DeviceExtension) {
        if (!Irp)
            return STATUS_UNSUCCESSFUL;
        NC_FreeSlotIrp(NULL, Irp);  // its converter is gone; nobody else will release it
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    DeviceExtension* Ext = NC_GetExtension(Port->m_pDeviceObject);
    PipeSlot* slot = &Ext->IntSlot;

    if (!Irp) {
        if (slot->Irp) {
            // Still with the bus after a cancel that timed out: it cannot be sent again,
            // and releasing it would pull it from under the bus driver.
            if (NC_RequestWithLowerDriver(slot->Irp))
                return STATUS_UNSUCCESSFUL;
            IoFreeIrp(slot->Irp);
            slot->Irp = NULL;
        }
        if (!NC_AllocateSlotRequest(Ext, slot, FALSE))
            return STATUS_INSUFFICIENT_RESOURCES;
        if (!NC_HasPipe(Ext, NC_PIPE_INTERRUPT_IN) || !slot->Urb || !Port->m_pIntBuffer)
            return STATUS_UNSUCCESSFUL;
        SendIntRequest(Port, Ext);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    NTSTATUS status = Irp->IoStatus.Status;
    if (status == STATUS_CANCELLED || static_cast<ULONG>(status) >= 0x40000000 || Irp != slot->Irp) {
        NC_ReleaseSlotRequest(slot, Irp);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (status == STATUS_SUCCESS) {
        PUCHAR report = static_cast<PUCHAR>(slot->Urb->UrbBulkOrInterruptTransfer.TransferBuffer);
        ULONG length = slot->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        // A report is two bytes; a short one carries no valid second byte.
        if (length >= 2 && report[1] == 0)
            ApplyReport(Port, report[0]);
    }
    SendIntRequest(Port, Ext);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
