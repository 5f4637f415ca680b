// Opening, set-up and close of a port: the port-open entry, the queues and the start and
// stop of the transfer engine.
#include "binding/com_list.h"
#include "engine/engine.h"
#include "engine/request.h"
#include "records/device_extension.h"
#include "vcomm/port_functions.h"
#include "vcomm/port_record.h"

ULONG sdwBaudRate = 0;

OurPort* NC_PortFromHandle(HPORT hPort)
{
    return reinterpret_cast<OurPort*>(reinterpret_cast<PUCHAR>(hPort) - offsetof(OurPort, m_pd));
}

HPORT NC_HandleFromPort(OurPort* Port)
{
    return reinterpret_cast<HPORT>(&Port->m_pd);
}

// Name comparison up to the NUL of Name; the record's name holds at most 8 bytes.
static BOOLEAN NameMatches(const OurPort* Port, PCHAR Name)
{
    ULONG i = 0;
    for (; i < sizeof(Port->m_szName); ++i) {
        if (Port->m_szName[i] != Name[i])
            return FALSE;
        if (Name[i] == 0)
            return TRUE;
    }
    return Name[i] == 0;  // an 8-character name fills the field without a terminator
}

HPORT _PreOpen(PCHAR Name, ULONG VMHandle, LONG* lpError)
{
    OurPort* Port = pOurPort;
    while (Port && !NameMatches(Port, Name))
        Port = Port->pNext;
    if (!Port) {
        *lpError = IE_HARDWARE;
        return 0;
    }
    if (Port->m_dwOpen) {
        *lpError = IE_OPEN;
        return 0;
    }
    _Open(Port, VMHandle, lpError);
    Port->m_dwOpen = 1;
    return NC_HandleFromPort(Port);
}

ULONG _Open(OurPort* Port, ULONG VMHandle, LONG* lpError)
{
    UNREFERENCED_PARAMETER(VMHandle);
    UNREFERENCED_PARAMETER(lpError);
    // The queues and status buffer of an earlier opening would be lost with m_pd: release
    // what the driver owns.
    ReleasePortBuffers(Port, FALSE);

    RtlZeroMemory(&Port->m_pd, sizeof(Port->m_pd));
    Port->m_pd.PDLength = sizeof(_PortData);
    Port->m_pd.PDVersion = VCOMM_PORTDATA_VERSION;
    Port->m_pd.PDfunctions = &_VcommFuncList;
    Port->m_pd.PDNumFunctions = 23;

    RtlZeroMemory(&Port->m_dcb, sizeof(Port->m_dcb));
    Port->m_dcb.BaudRate = sdwBaudRate;
    Port->m_dcb.ByteSize = 8;
    Port->m_dcb.XonLim = NC_RX_HOLD_OFF;
    Port->m_dcb.XoffLim = NC_RX_HOLD_ON;

    Port->m_RxTrigger = NC_TRIGGER_NONE;
    Port->m_TxTrigger = NC_TRIGGER_NONE;
    Port->m_pReceiveTime = &Port->m_pd.dwLastReceiveTime;
    Port->m_pEvents = &Port->m_pd.dwDetectedEvents;
    Port->m_pMSRShadow = &Port->m_pd.bMSRShadow;
    Port->m_EventMask = 0;

    Port->m_Flags = 0;
    Port->m_Notify = 0;
    Port->m_bReading = 0;
    Port->m_bWriteBusy = 0;
    Port->m_pIntBuffer = NULL;
    Port->m_bLCR = 3;
    Port->m_bMCR = 8;
    Port->m_bOutBusy = 1;  // nothing is sent before the queues exist
    return 1;
}

// Stops the port's three requests (each cancel waits up to 500 ms).
static VOID CancelPortRequests(OurPort* Port)
{
    CancelInIrp(Port);
    CancelOutIrp(Port);
    CancelIntIrp(Port);
}

// The staging buffer must hold a whole packet of the bulk IN pipe.
static ULONG BounceSizeNeeded(OurPort* Port, ULONG Least)
{
    ULONG size = Least;
    PDEVICE_OBJECT device = Port->m_pDeviceObject;
    if (device && device->DeviceExtension) {
        DeviceExtension* ext = NC_GetExtension(device);
        if (ext->InterfaceInfo && ext->InterfaceInfo->NumberOfPipes > NC_PIPE_BULK_IN) {
            ULONG packet = ext->InterfaceInfo->Pipes[NC_PIPE_BULK_IN].MaximumPacketSize;
            if (packet > size)
                size = packet;
        }
    }
    return size;
}

// Installs the receive and transmit queues and the status buffer; FALSE when pool runs out
// (what was allocated before stays in place).
static BOOL SetupQueues(OurPort* Port, PUCHAR RxQueue, ULONG RxLength, PUCHAR TxQueue, ULONG TxLength)
{
    _PortData& pd = Port->m_pd;
    BOOL ok = TRUE;
    // Receive queue.
    if (RxQueue) {
        if (Port->m_Flags & NC_FLAG_OWN_RXQ) {
            NC_FreeWhenIdle(Port, NC_QueuePtr(pd.QInAddr));
            Port->m_Flags &= ~NC_FLAG_OWN_RXQ;
        }
        pd.QInAddr = decltype(pd.QInAddr)(RxQueue);
        pd.QInSize = RxLength;
        ULONG need = BounceSizeNeeded(Port, NC_BOUNCE_AT_CREATE);
        if (need > NC_BOUNCE_AT_CREATE) {
            NC_FreeWhenIdle(Port, Port->m_pInBounce);
            Port->m_pInBounce = static_cast<PUCHAR>(NC_ReAllocate(NULL, need));
            if (!Port->m_pInBounce)
                ok = FALSE;
        }
    } else if (RxLength > 0) {
        if (Port->m_Flags & NC_FLAG_OWN_RXQ) {
            NC_FreeWhenIdle(Port, NC_QueuePtr(pd.QInAddr));
            Port->m_Flags &= ~NC_FLAG_OWN_RXQ;
        }
        pd.QInAddr = {};
        pd.QInSize = 0;
        PVOID queue = NC_Allocate(RxLength);
        if (!queue) {
            ok = FALSE;
        } else {
            Port->m_Flags |= NC_FLAG_OWN_RXQ;
            pd.QInAddr = decltype(pd.QInAddr)(queue);
            pd.QInSize = RxLength;
            // The old staging buffer may still be the target of a request that outlived
            // its cancel: it goes once that request is back.
            NC_FreeWhenIdle(Port, Port->m_pInBounce);
            Port->m_pInBounce = static_cast<PUCHAR>(NC_ReAllocate(NULL, BounceSizeNeeded(Port, NC_BOUNCE_AT_SETUP)));
            if (!Port->m_pInBounce)
                ok = FALSE;
        }
    }
    if (!ok)
        return FALSE;

    // Transmit queue.
    if (Port->m_Flags & NC_FLAG_OWN_TXQ) {
        NC_FreeWhenIdle(Port, NC_QueuePtr(pd.QOutAddr));
        Port->m_Flags &= ~NC_FLAG_OWN_TXQ;
        pd.QOutAddr = {};
        pd.QOutSize = 0;
        Port->m_TxShadow.Base = {};
        Port->m_TxShadow.Size = 0;
    }
    if (TxQueue) {
        pd.QOutAddr = decltype(pd.QOutAddr)(TxQueue);
        pd.QOutSize = TxLength;
        Port->m_Flags |= NC_FLAG_CLIENT_TXQ;
    } else if (TxLength > 0) {
        PVOID queue = NC_Allocate(TxLength);
        if (!queue)
            return FALSE;
        Port->m_Flags |= NC_FLAG_OWN_TXQ | NC_FLAG_CLIENT_TXQ;
        pd.QOutAddr = decltype(pd.QOutAddr)(queue);
        pd.QOutSize = TxLength;
    } else {
        PVOID queue = NC_Allocate(NC_DEFAULT_TX_QUEUE);
        if (!queue)
            return FALSE;
        Port->m_Flags |= NC_FLAG_OWN_TXQ;
        pd.QOutAddr = decltype(pd.QOutAddr)(queue);
        pd.QOutSize = NC_DEFAULT_TX_QUEUE;
        Port->m_TxShadow.Base = decltype(Port->m_TxShadow.Base)(queue);
        Port->m_TxShadow.Size = NC_DEFAULT_TX_QUEUE;
    }

    if (!Port->m_pIntBuffer) {
        Port->m_pIntBuffer = static_cast<PUCHAR>(NC_Allocate(NC_INT_BUFFER_SIZE));
        if (!Port->m_pIntBuffer)
            return FALSE;
        RtlZeroMemory(Port->m_pIntBuffer, NC_INT_BUFFER_SIZE);
    }
    return TRUE;
}

// Arms the polls and the notification timer again for a port that is set up, if nothing
// else has.
static VOID RestartPortTimers(OurPort* Port)
{
    if (!NC_PortRunning(Port) || !Port->m_pIntBuffer)
        return;
    if (!HaveWrite) {
        HaveWrite = 1;
        ReadTimer();
        WriteTimer();
    }
    if (Port->m_pReadNotify || Port->m_pWriteNotify || Port->m_pEventNotify)
        ManageTimer();
}

VOID NC_PortRebound(OurPort* Port)
{
    if (!NC_PortRunning(Port))
        return;
    NC_RestoreLine(Port);
    if (!Port->m_pIntBuffer || !Port->m_pDeviceObject)
        return;  // not set up yet: its _Setup starts the engine
    // The chains ended with the converter: the receive poll starts bulk IN again, the status
    // chain is started here, and the transmit poll goes on with what is queued.
    Port->m_bInHeld = Port->m_bInBusy = Port->m_bInRunning = 0;
    RestartPortTimers(Port);
    NC_Interrupt_Start(Port);
}

BOOL _Setup(HPORT hPort, PUCHAR RxQueue, ULONG RxLength, PUCHAR TxQueue, ULONG TxLength)
{
    OurPort* Port = NC_PortFromHandle(hPort);
    _PortData& pd = Port->m_pd;

    // Stop this port's engine before its queues change. The polls of other ports stop
    // only for the moment of this set-up (they are armed again below).
    if (HaveWrite)
        StopPollTimers();
    CancelPortRequests(Port);

    pd.dwCommError = 0;
    pd.dwLastError = 0;
    pd.QInCount = pd.QInGet = pd.QInPut = 0;
    pd.QOutCount = pd.QOutGet = pd.QOutPut = 0;
    Port->m_bInHeld = Port->m_bInBusy = Port->m_bInRunning = 0;
    Port->m_bOutBusy = Port->m_bWriteBusy = Port->m_bOutPurge = 0;
    Port->m_TxShadow.Count = Port->m_TxShadow.Get = Port->m_TxShadow.Put = 0;
    Port->m_pEventNotify = NULL;
    Port->m_pReadNotify = NULL;
    Port->m_pWriteNotify = NULL;
    Port->m_EventRefData = Port->m_ReadRefData = Port->m_WriteRefData = 0;

    BOOL ok = SetupQueues(Port, RxQueue, RxLength, TxQueue, TxLength);
    if (ok) {
        Port->m_dcb.XonChar = NC_XON_CHAR;
        Port->m_dcb.XoffChar = NC_XOFF_CHAR;
    }
    // Arm the polls for this port (the transmit poll serves a port without a receive queue
    // too, and the receive poll skips it), and again for the other ports whose polls were
    // stopped above.
    if (ok || OtherPortRunning(Port)) {
        HaveWrite = 1;
        ReadTimer();
        WriteTimer();
    }
    if (!ok)
        return FALSE;
    NC_Interrupt_Start(Port);
    return TRUE;
}

BOOL _Close(HPORT hPort)
{
    OurPort* Port = NC_PortFromHandle(hPort);
    if (NC_ReleaseHeldPort(Port))
        return TRUE;  // the enumerator removed the port while it was open
    if (!Port->m_dwOpen)
        return TRUE;
    // Without a converter the close fails and the port stays open: refuse before anything
    // is stopped or emptied, so the port keeps working when the converter comes back.
    if (!Port->m_pDeviceObject) {
        Port->m_pd.dwLastError = IE_OPEN;
        return FALSE;
    }
    Port->m_Flags |= NC_FLAG_CLOSING;

    // The timers serve every port: they stop only when no other port still runs.
    BOOLEAN others = OtherPortRunning(Port);
    if (!others)
        StopNotifyTimer();
    Port->m_pd.QInCount = 0;
    Port->m_pd.QOutCount = 0;
    Port->m_TxShadow.Count = 0;
    Port->m_pd.dwCommError = 0;
    if (!others)
        StopPollTimers();

    CancelPortRequests(Port);

    if (!UnattachUsbComPort(Port)) {
        // Only a close that succeeded leaves the port marked closing.
        Port->m_Flags &= ~NC_FLAG_CLOSING;
        RestartPortTimers(Port);
        Port->m_pd.dwLastError = IE_OPEN;
        return FALSE;
    }
    Port->m_dwOpen = 0;
    Port->m_pd.dwLastError = 0;
    return TRUE;
}
