// Modem lines, the escape functions, the port's properties and its error word.
#include "engine/engine.h"
#include "usb/vendor.h"
#include "vcomm/port_functions.h"
#include "vcomm/port_record.h"

namespace {


VOID SendModemControl(OurPort* Port)
{
    VendorWriteByte(Port, NC_VENDOR_SET_MODEM_CONTROL, Port->m_bMCR);
}

}  // namespace

BOOL _SecondaryEscapeFunction(ULONG lFunc, ULONG_PTR InData, PVOID OutData, OurPort* Port)
{
    UNREFERENCED_PARAMETER(InData);
    UNREFERENCED_PARAMETER(OutData);
    switch (lFunc) {
    case 0:                         // nothing
    case RESETDEV:
    case GETCOMBASEIRQ:             // the output is not written
    case GETCOMBASEIRQ1:
        return TRUE;
    case SETXOFF:
        Port->m_bFlowStatus |= fXoffHold;
        VendorWriteByte(Port, NC_VENDOR_SEND_IMMEDIATE, NC_XOFF_CHAR);
        return TRUE;
    case SETXON:
        // XON ends the hold that SETXOFF began as well as the XOFF-sent state.
        Port->m_bFlowStatus &= static_cast<UCHAR>(~(fXoffSent | fXoffHold));
        VendorWriteByte(Port, NC_VENDOR_SEND_IMMEDIATE, NC_XON_CHAR);
        return TRUE;
    case SETRTS:
        Port->m_bMCR |= NC_MCR_RTS | NC_MCR_OUT2;
        SendModemControl(Port);
        return TRUE;
    case CLRRTS:
        Port->m_bMCR = static_cast<UCHAR>((Port->m_bMCR & ~NC_MCR_RTS) | NC_MCR_OUT2);
        SendModemControl(Port);
        return TRUE;
    case SETDTR:
        Port->m_bMCR |= NC_MCR_DTR | NC_MCR_OUT2;
        SendModemControl(Port);
        return TRUE;
    case CLRDTR:
        Port->m_bMCR = static_cast<UCHAR>((Port->m_bMCR & ~NC_MCR_DTR) | NC_MCR_OUT2);
        SendModemControl(Port);
        return TRUE;
    case SETBREAK:
        // The break bit of the line control byte holds the line in the spacing state until
        // CLRBREAK; a later line setting keeps it, as the UART register would.
        Port->m_bLCR |= NC_LCR_BREAK;
        VendorWriteByte(Port, NC_VENDOR_SET_LINE_CONTROL, Port->m_bLCR);
        return TRUE;
    case CLRBREAK:
        Port->m_bLCR &= ~NC_LCR_BREAK;
        VendorWriteByte(Port, NC_VENDOR_SET_LINE_CONTROL, Port->m_bLCR);
        return TRUE;
    default:                        // GETLPTMAX, GETCOMMAX and unknown codes
        return FALSE;
    }
}

BOOL _EscapeFunction(HPORT hPort, ULONG lFunc, ULONG_PTR InData, PVOID OutData)
{
    OurPort* Port = NC_PortFromHandle(hPort);
    _PortData& pd = Port->m_pd;
    pd.dwLastError = 0;
    switch (lFunc) {
    case CLRTIMERLOGIC:
        Port->m_Flags |= NC_FLAG_NO_TIMER_RX;
        return TRUE;
    case SETUPDATETIMEADDR:
        // No address: back to the port data's own word (the receive path writes through it).
        Port->m_pReceiveTime = InData ? reinterpret_cast<PULONG>(InData) : &pd.dwLastReceiveTime;
        return TRUE;
    case IGNOREERRORONREADS:
        Port->m_Flags |= NC_FLAG_IGNORE_ERRORS;
        return TRUE;
    case ENABLETIMERLOGIC:
        Port->m_Flags &= ~NC_FLAG_NO_TIMER_RX;
        return TRUE;
    case PEEKCHAR:
        if (pd.QInCount == 0 || !OutData)
            return FALSE;
        *static_cast<PUCHAR>(OutData) = NC_QueuePtr(pd.QInAddr)[pd.QInGet];
        return TRUE;
    default:
        if (!_SecondaryEscapeFunction(lFunc, InData, OutData, Port)) {
            pd.dwLastError = IE_EXTINVALID;
            return FALSE;
        }
        return TRUE;
    }
}

BOOL _TransmitChar(HPORT hPort, CHAR ch)
{
    VendorWriteByte(NC_PortFromHandle(hPort), NC_VENDOR_SEND_IMMEDIATE, static_cast<UCHAR>(ch));
    return TRUE;
}

BOOL _GetModemStatus(HPORT hPort, PULONG lpModemStatus)
{
    OurPort* Port = NC_PortFromHandle(hPort);
    // A failed read reports the last known status instead of an undefined byte.
    UCHAR status = Port->m_pd.bMSRShadow;
    VendorReadModemStatus(Port, &status);
    Port->m_pd.bMSRShadow = status;
    if (lpModemStatus)
        *lpModemStatus = static_cast<ULONG>(status & *Port->m_pMSRShadow);
    return TRUE;
}

BOOL _SetModemStatusShadow(HPORT hPort, PUCHAR pMSRShadow)
{
    OurPort* Port = NC_PortFromHandle(hPort);
    Port->m_pd.dwLastError = 0;
    // No address: back to the port data's own byte (the status path writes through it).
    Port->m_pMSRShadow = pMSRShadow ? pMSRShadow : &Port->m_pd.bMSRShadow;
    Port->m_pd.bMSRShadow = *Port->m_pMSRShadow;
    return TRUE;
}

BOOL _GetProperties(HPORT hPort, _COMMPROP* lpCommProp)
{
    OurPort* Port = NC_PortFromHandle(hPort);
    RtlZeroMemory(lpCommProp, 64);
    lpCommProp->wPacketLength = 64;
    lpCommProp->wPacketVersion = 0xFFFF;
    lpCommProp->dwServiceMask = SP_SERIALCOMM;
    lpCommProp->dwMaxBaud = BAUD_115200;
    lpCommProp->dwProvSubType = PST_RS232;
    lpCommProp->dwProvCapabilities = PCF_DTRDSR | PCF_RTSCTS | PCF_PARITY_CHECK | PCF_XONXOFF |
                                     PCF_TOTALTIMEOUTS | PCF_INTTIMEOUTS;
    lpCommProp->dwSettableParams = SP_PARITY | SP_BAUD | SP_DATABITS | SP_STOPBITS | SP_HANDSHAKING |
                                   SP_PARITY_CHECK;
    // Only the rates the converter runs: not 1800 or 14400 (no baud code).
    lpCommProp->dwSettableBaud = BAUD_300 | BAUD_600 | BAUD_1200 | BAUD_2400 | BAUD_4800 | BAUD_7200 | BAUD_9600 |
                                 BAUD_19200 | BAUD_38400 | BAUD_56K | BAUD_57600 | BAUD_115200;
    lpCommProp->wSettableData = DATABITS_5 | DATABITS_6 | DATABITS_7 | DATABITS_8;
    lpCommProp->wSettableStopParity = STOPBITS_10 | STOPBITS_15 | STOPBITS_20 | PARITY_NONE | PARITY_ODD |
                                      PARITY_EVEN | PARITY_MARK | PARITY_SPACE;
    lpCommProp->dwCurrentTxQueue = Port->m_pd.QOutSize;
    lpCommProp->dwCurrentRxQueue = Port->m_pd.QInSize;
    Port->m_pd.dwLastError = 0;
    return TRUE;
}

BOOL _ClearError(HPORT hPort, _COMSTAT* lpComstat, LONG* lpErrors)
{
    OurPort* Port = NC_PortFromHandle(hPort);
    _PortData& pd = Port->m_pd;
    // The pending line error is reported and cleared too: it is what refuses a reader, and a
    // program that only reads has no other call that clears it.
    LONG errors;
    {
        NC_InterruptsOff off;
        errors = pd.dwLastError;
        if (pd.dwCommError) {
            errors = (errors > 0 ? errors : 0) | static_cast<LONG>(pd.dwCommError);
            pd.dwCommError = 0;
        }
        pd.dwLastError = 0;
    }
    if (lpComstat)
        _GetQueueStatus(hPort, lpComstat);
    if (lpErrors)
        *lpErrors = errors;
    pd.dwLastError = 0;
    return TRUE;
}

BOOL _GetError(HPORT hPort, LONG* lpError)
{
    if (lpError)
        *lpError = NC_PortFromHandle(hPort)->m_pd.dwLastError;
    return TRUE;
}
