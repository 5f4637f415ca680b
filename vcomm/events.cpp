// The event mask, the detected-events word and the three client notification procedures.
#include "engine/engine.h"
#include "vcomm/port_functions.h"
#include "vcomm/port_record.h"

BOOL _SetEventMask(HPORT hPort, ULONG dwMask, PULONG lpEvents)
{
    OurPort* Port = NC_PortFromHandle(hPort);
    Port->m_EventMask = dwMask;
    if (lpEvents)
        Port->m_pEvents = lpEvents;
    Port->m_pd.dwLastError = 0;
    return TRUE;
}

BOOL _GetEventMask(HPORT hPort, ULONG dwMaskToClear, PULONG lpEvents)
{
    OurPort* Port = NC_PortFromHandle(hPort);
    Port->m_pd.dwLastError = 0;
    NC_InterruptsOff off;
    if (lpEvents)
        *lpEvents = *Port->m_pEvents;
    *Port->m_pEvents &= ~dwMaskToClear;
    return TRUE;
}

BOOL _EnableNotification(HPORT hPort, PCOMM_NOTIFY_PROC lpEventNotify, ULONG_PTR dwRefData)
{
    OurPort* Port = NC_PortFromHandle(hPort);
    {
        NC_InterruptsOff off;
        Port->m_pEventNotify = lpEventNotify;
        Port->m_EventRefData = dwRefData;
    }
    if (lpEventNotify) {
        ULONG pending;
        {
            NC_InterruptsOff off;
            pending = *Port->m_pEvents & Port->m_EventMask;
        }
        if (pending)
            CallNotifyProc(Port, CN_EVENT);
        ManageTimer();
    }
    Port->m_pd.dwLastError = 0;
    return TRUE;
}

BOOL _SetReadCallback(HPORT hPort, ULONG dwRxTrigger, PCOMM_NOTIFY_PROC lpReadNotify, ULONG_PTR dwRefData)
{
    OurPort* Port = NC_PortFromHandle(hPort);
    ULONG trigger = dwRxTrigger;
    if (trigger != NC_TRIGGER_NONE && trigger > Port->m_pd.QInSize)
        trigger = Port->m_pd.QInSize;
    if (!lpReadNotify)
        trigger = NC_TRIGGER_NONE;
    {
        NC_InterruptsOff off;
        Port->m_pReadNotify = lpReadNotify;
        Port->m_RxTrigger = trigger;
        Port->m_ReadRefData = dwRefData;
    }
    if (Port->m_pd.QInCount == 0)
        *Port->m_pReceiveTime = 0;
    ManageTimer();
    return TRUE;
}

BOOL _SetWriteCallback(HPORT hPort, ULONG dwTxTrigger, PCOMM_NOTIFY_PROC lpWriteNotify, ULONG_PTR dwRefData)
{
    OurPort* Port = NC_PortFromHandle(hPort);
    ULONG trigger = dwTxTrigger == NC_TRIGGER_NONE ? 0 : dwTxTrigger;
    if ((Port->m_Flags & NC_FLAG_CLIENT_TXQ) && trigger > Port->m_pd.QOutSize)
        trigger = Port->m_pd.QOutSize;
    if (!lpWriteNotify)
        trigger = 0;
    NC_InterruptsOff off;
    Port->m_pWriteNotify = lpWriteNotify;
    Port->m_TxTrigger = trigger;
    Port->m_WriteRefData = dwRefData;
    return TRUE;
}
