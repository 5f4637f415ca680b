// Client notification and the 100 ms notification timer.
#include "engine/engine.h"
#include "engine/request.h"
#include "platform/vcomm.h"
#include "records/our_port.h"

// Delivers receive, transmit and event notifications to client procedures, and runs a timer that
// catches received bytes and masked events still waiting. ManageTimer starts it once a port record
// exists; TimeoutProc then walks the pOurPort list and re-arms until HaveTimer is cleared. Marks
// in m_Notify, set by CallNotifyProc and tested before each timed call, keep the timer from
// re-entering a procedure still running.
KTIMER TimeoutTimer;
KDPC TimeoutDpc;

// One trace line: the prefix, the message, a lone carriage return.
#define NC_TRACE(...)                 \
    do {                              \
        DbgPrint("KDXUSB.SYS: ");     \
        DbgPrint(__VA_ARGS__);        \
        DbgPrint("\r");               \
    } while (0)

VOID CallNotifyProc(OurPort* Port, ULONG Code)
{
    Port->m_Notify |= static_cast<UCHAR>(Code);
    // Read once before the call: event bits raised while the procedure runs are not in the value
    // passed to it.
    ULONG events = *Port->m_pEvents;
    NC_TRACE("Enter CallNotifyProc(): code:%8.8x\n", Code);
    NC_TRACE("&m_pd:%x events:%8.8x\n", static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(&Port->m_pd)), events);
    HPORT handle = reinterpret_cast<HPORT>(&Port->m_pd);
    switch (Code) {
    case CN_RECEIVE:
        NC_TRACE("Calling Client RECEIVENotify()\n");
        if (Port->m_pReadNotify)
            Port->m_pReadNotify(handle, Port->m_ReadRefData, CN_RECEIVE, events);
        break;
    case CN_TRANSMIT:
        if (Port->m_pWriteNotify)
            Port->m_pWriteNotify(handle, Port->m_WriteRefData, CN_TRANSMIT, events);
        break;
    case CN_EVENT:
        if (Port->m_pEventNotify)
            Port->m_pEventNotify(handle, Port->m_EventRefData, CN_EVENT, events);
        break;
    default:
        break;
    }
    Port->m_Notify &= static_cast<UCHAR>(~Code);
}

static VOID ArmNotifyTimer()
{
    NC_ArmTimer(&TimeoutTimer, NC_NOTIFY_DUE, &TimeoutDpc);
}

VOID TimeoutProc(PKDPC, PVOID, PVOID, PVOID)
{
    if (!HaveTimer)
        return;  // stopped while this DPC was already due: do not re-arm
    for (OurPort* Port = pOurPort; Port; Port = Port->pNext) {
        // A closed port's client is gone: its procedures must not be called.
        if (!NC_PortRunning(Port))
            continue;
        if (!(Port->m_Flags & NC_FLAG_NO_TIMER_RX) && Port->m_RxTrigger != NC_TRIGGER_NONE &&
            Port->m_pd.QInCount != 0 && !(Port->m_Notify & NC_NOTIFY_RECEIVE)) {
            // With bytes waiting, one tick sets the toggle and the next clears it and calls.
            // StoreInPacket clears it for each packet, restarting the count, so the call comes
            // after roughly 100 to 200 ms without new data.
            Port->m_Notify ^= NC_NOTIFY_RX_TOGGLE;
            if (!(Port->m_Notify & NC_NOTIFY_RX_TOGGLE))
                CallNotifyProc(Port, CN_RECEIVE);
        }
        // Nothing here clears the event word, so a masked bit left set causes a call on each tick.
        if ((*Port->m_pEvents & Port->m_EventMask) && !(Port->m_Notify & NC_NOTIFY_EVENT))
            CallNotifyProc(Port, CN_EVENT);
    }
    ArmNotifyTimer();
}

VOID ManageTimer()
{
    if (pOurPort && !HaveTimer) {
        // Set before arming, since TimeoutProc returns without re-arming when it finds the flag
        // clear.
        HaveTimer = 1;
        ArmNotifyTimer();
    } else if (!pOurPort && HaveTimer) {
        StopNotifyTimer();
    }
}
