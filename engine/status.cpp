// Status path: the interrupt IN chain that carries the converter's modem status reports.
#include "engine/engine.h"
#include "engine/request.h"
#include "platform/vcomm.h"
#include "records/device_extension.h"
#include "records/our_port.h"

namespace {

// One line of the event table: change bit, event, state bit, state event (modem status
// bits, the report's layout).
struct LineEvent {
    ULONG ChangeBit;
    ULONG Event;
    ULONG StateBit;
    ULONG StateEvent;
};

constexpr LineEvent LineEvents[] = {
    {MS_DCTS, EV_CTS, MS_CTS_ON, EV_CTSS},
    {MS_DDSR, EV_DSR, MS_DSR_ON, EV_DSRS},
    {MS_TERI, EV_RingTe, MS_RING_ON, EV_RING},
    {MS_DDCD, EV_RLSD, MS_RLSD_ON, EV_RLSDS},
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
    NC_SendChainRequest(Ext, NC_Chain::Status, Port->m_pIntBuffer, 2, Port);
}

}  // namespace

NTSTATUS NC_Interrupt_Start(OurPort* Port)
{
    DeviceExtension* Ext = NULL;
    NTSTATUS status = NC_PrepareChainStart(Port, NC_Chain::Status, Port->m_pIntBuffer, &Ext);
    if (status != STATUS_SUCCESS)
        // STATUS_PENDING: still with the bus after a cancel that timed out; it cannot be
        // sent again, and releasing it would pull it from under the bus driver.
        return status == STATUS_PENDING ? STATUS_UNSUCCESSFUL : status;
    SendIntRequest(Port, Ext);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS NC_Interrupt_Complete(PDEVICE_OBJECT, PIRP Irp, PVOID Context)
{
    OurPort* Port = static_cast<OurPort*>(Context);
    DeviceExtension* Ext = NULL;
    switch (NC_ChainRequestBack(Port, NC_Chain::Status, Irp, &Ext)) {
    case NC_Returned::Forgotten:
        return STATUS_MORE_PROCESSING_REQUIRED;
    case NC_Returned::Cancelled:
    case NC_Returned::Failed:
        NC_ReleaseSlotRequest(&Ext->IntSlot, Irp);  // the chain has ended until the next set-up
        return STATUS_MORE_PROCESSING_REQUIRED;
    case NC_Returned::Done: {
        PURB urb = Ext->IntSlot.Urb;
        PUCHAR report = static_cast<PUCHAR>(urb->UrbBulkOrInterruptTransfer.TransferBuffer);
        ULONG length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        // A report is two bytes; a short one carries no valid second byte.
        if (length >= 2 && report[1] == 0)
            ApplyReport(Port, report[0]);
        break;
    }
    case NC_Returned::Stalled:
        break;  // sent again without a look at the buffer
    }
    SendIntRequest(Port, Ext);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
