// The queue functions: write (with its time-out), queue status, purge, and read (with the
// read time-outs).
#include "engine/engine.h"
#include "engine/request.h"
#include "vcomm/port_functions.h"
#include "vcomm/port_record.h"

namespace {

// Copies N bytes into a circular queue at Put, in at most two pieces; returns the new Put.
ULONG CopyIntoQueue(PUCHAR Base, ULONG Size, ULONG Put, const UCHAR* Source, ULONG N)
{
    ULONG first = Size - Put < N ? Size - Put : N;
    RtlCopyMemory(Base + Put, Source, first);
    if (N > first)
        RtlCopyMemory(Base, Source + first, N - first);
    ULONG put = Put + N;
    return put >= Size ? put - Size : put;
}

// Waits in 1 ms steps, for at most Total ms of the VMM clock, until Done() holds. A caller
// at DISPATCH_LEVEL (a client inside its notification) cannot sleep and does not wait.
template <class F>
VOID WaitUpTo(ULONG Total, F Done)
{
    if (Total == 0 || KeGetCurrentIrql() >= DISPATCH_LEVEL)
        return;
    ULONG start = Get_System_Time();
    while (Get_System_Time() - start < Total && !Done())
        Time_Slice_Sleep(1);
}

}  // namespace

BOOL _Write(HPORT hPort, PCHAR lpBuffer, ULONG cbToWrite, PULONG lpcbWritten)
{
    OurPort* Port = NC_PortFromHandle(hPort);
    if (!lpBuffer)
        cbToWrite = 0;  // nothing to copy from
    _PortData& pd = Port->m_pd;
    if (!(Port->m_Flags & NC_FLAG_IGNORE_ERRORS) && pd.dwCommError != 0) {
        pd.dwLastError = static_cast<LONG>(pd.dwCommError);
        pd.dwCommError = 0;
        if (lpcbWritten)
            *lpcbWritten = 0;
        return TRUE;
    }

    ULONG n;
    Port->m_bWriteBusy = 1;
    if (Port->m_Flags & NC_FLAG_CLIENT_TXQ) {
        ULONG room = pd.QOutSize - pd.QOutCount;
        n = room < cbToWrite ? room : cbToWrite;
        ULONG put = n ? CopyIntoQueue(NC_QueuePtr(pd.QOutAddr), pd.QOutSize, pd.QOutPut, reinterpret_cast<const UCHAR*>(lpBuffer), n) : pd.QOutPut;
        NC_InterruptsOff off;
        pd.QOutPut = put;
        pd.QOutCount += n;
        if (pd.QOutCount >= Port->m_TxTrigger)
            Port->m_Notify &= ~NC_NOTIFY_TRANSMIT;
    } else {
        NC_TX_SHADOW& q = Port->m_TxShadow;
        ULONG room = q.Size - q.Count;
        n = room < cbToWrite ? room : cbToWrite;
        ULONG put = n ? CopyIntoQueue(NC_QueuePtr(q.Base), q.Size, q.Put, reinterpret_cast<const UCHAR*>(lpBuffer), n) : q.Put;
        NC_InterruptsOff off;
        q.Put = put;
        q.Count += n;
        pd.QOutCount = q.Count;
        pd.QOutAddr = decltype(pd.QOutAddr)(q.Base);
        pd.QOutPut = q.Put;
        pd.QOutSize = q.Size;
        pd.QOutGet = q.Get;
    }
    Port->m_bWriteBusy = 0;
    if (n < cbToWrite)
        pd.dwCommError |= CE_TXFULL;

    ULONG total = pd.cmto.WriteTotalTimeoutMultiplier * n + pd.cmto.WriteTotalTimeoutConstant;
    WaitUpTo(total, [&] { return pd.QOutCount == 0; });
    if (lpcbWritten)
        *lpcbWritten = n;
    return TRUE;
}

BOOL _GetQueueStatus(HPORT hPort, _COMSTAT* lpComStat)
{
    OurPort* Port = NC_PortFromHandle(hPort);
    _PortData& pd = Port->m_pd;
    ULONG bits = 0;
    bits |= Port->m_bFlowStatus & (fXoffHold | fXoffSent);
    // Output waits for a handshake line the converter reports off.
    if ((Port->m_bOutHandshake & MS_CTS_ON) && !(pd.bMSRShadow & MS_CTS_ON))
        bits |= fCtsHold;
    if ((Port->m_bOutHandshake & MS_DSR_ON) && !(pd.bMSRShadow & MS_DSR_ON))
        bits |= fDsrHold;
    NC_InterruptsOff off;
    lpComStat->BitMask = bits;
    lpComStat->cbInque = pd.QInCount;
    lpComStat->cbOutque = pd.QOutCount;
    pd.dwLastError = 0;
    return TRUE;
}

BOOL _Purge(HPORT hPort, ULONG dwQueue)
{
    OurPort* Port = NC_PortFromHandle(hPort);
    _PortData& pd = Port->m_pd;
    if (dwQueue == 0) {
        if (pd.QOutCount != 0 && Port->m_TxTrigger != 0 && !(Port->m_Notify & NC_NOTIFY_TRANSMIT))
            CallNotifyProc(Port, CN_TRANSMIT);
        NC_InterruptsOff off;
        if (!Port->m_bOutBusy)
            NC_EmptyTxQueue(Port);  // idle chain: discard now, leave no mark for later bytes
        else
            Port->m_bOutPurge = 1;
    } else if (dwQueue == 1) {
        // End the bulk IN request first: a packet it still carried into the queue must not
        // be counted at the reset index. (At DISPATCH_LEVEL the wait is impossible.) A
        // request that is still out receives at QInPut: the queue is then emptied at that
        // index, so that its packet is counted where it lands.
        BOOLEAN ended = KeGetCurrentIrql() < DISPATCH_LEVEL ? CancelInIrp(Port) : FALSE;
        {
            NC_InterruptsOff off;
            pd.QInCount = 0;
            if (ended)
                pd.QInGet = pd.QInPut = 0;
            else
                pd.QInGet = pd.QInPut;
        }
        if (ended)
            Port->m_bInRunning = 0;
        Port->m_Notify &= ~NC_NOTIFY_RECEIVE;
    }
    pd.dwLastError = 0;
    return TRUE;
}

BOOL _Read(HPORT hPort, PCHAR lpBuffer, ULONG cbToRead, PULONG lpcbRead)
{
    OurPort* Port = NC_PortFromHandle(hPort);
    ULONG ignored;
    if (!lpcbRead)
        lpcbRead = &ignored;
    if (!lpBuffer)
        cbToRead = 0;  // nowhere to copy to
    _PortData& pd = Port->m_pd;
    if (!(Port->m_Flags & NC_FLAG_IGNORE_ERRORS) && pd.dwCommError != 0) {
        pd.dwLastError = static_cast<LONG>(pd.dwCommError);
        return FALSE;
    }
    pd.dwLastError = 0;
    if (pd.cmto.ReadIntervalTimeout == 0xFFFFFFFF && pd.QInCount == 0) {
        *lpcbRead = 0;
        return TRUE;
    }
    ULONG total = pd.cmto.ReadTotalTimeoutMultiplier * cbToRead + pd.cmto.ReadTotalTimeoutConstant;
    WaitUpTo(total, [&] { return pd.QInCount >= cbToRead; });

    Port->m_bReading = 1;
    ULONG count = pd.QInCount;
    if (count == 0) {
        *lpcbRead = 0;
        Port->m_bReading = 0;
        return TRUE;
    }
    ULONG n = count < cbToRead ? count : cbToRead;
    PUCHAR base = NC_QueuePtr(pd.QInAddr);
    ULONG get = pd.QInGet;
    ULONG first = pd.QInSize - get < n ? pd.QInSize - get : n;
    RtlCopyMemory(lpBuffer, base + get, first);
    if (n > first)
        RtlCopyMemory(lpBuffer + first, base, n - first);
    get += n;
    if (get >= pd.QInSize)
        get -= pd.QInSize;
    {
        NC_InterruptsOff off;
        pd.QInCount -= n;
        Port->m_Notify &= ~NC_NOTIFY_RECEIVE;
        pd.QInGet = get;
    }
    *lpcbRead = n;
    Port->m_bReading = 0;
    return TRUE;
}
