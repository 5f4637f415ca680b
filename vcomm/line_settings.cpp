// Line settings: validation of a DCB and the vendor requests that carry the changes to
// the converter, in the fixed order line control, baud code, modem control, modem status.
#include "engine/engine.h"
#include "usb/vendor.h"
#include "vcomm/port_functions.h"
#include "vcomm/port_record.h"

namespace {

// Divisors of a 115200 baud base for the CBR_ indexes 0xFF10 + i; 0 marks a refused index.
constexpr USHORT NC_DivisorFromIndex[20] = {1047, 384, 192, 96, 48, 24, 12, 8, 6, 0,
                                            0, 3, 0, 0, 0, 2, 1, 0, 0, 0};
constexpr ULONG NC_CBR_FIRST = CBR_110;
constexpr ULONG NC_CBR_LAST = 0xFF20;


// Not a DCB field: the CTS handshake bit of BitMask changed (request 12 goes out even
// without a baud change).
constexpr ULONG NC_CHANGED_CTS_HANDSHAKE = 0x80000000;

// How far the rate the converter runs may be from the rate asked for: within it the line
// works with a peer at the asked rate, beyond it the bytes come out garbled.
constexpr ULONG NC_RATE_TOLERANCE_PERCENT = 3;

constexpr ULONG NC_MODEM_STATUS_PAUSE_MS = 100;
constexpr ULONG NC_MODEM_STATUS_SLEEP_MS = 50;

template <class T>
VOID TakeField(ULONG bit, ULONG ActionMask, T& current, const T& wanted, ULONG& changed)
{
    if (!(ActionMask & bit))
        return;
    if (current != wanted)
        changed |= bit;
    current = wanted;
}

// The divisor of a 115200 baud base for a BaudRate (a rate or a CBR_ index); 0 when none.
ULONG DivisorOf(ULONG BaudRate)
{
    if (BaudRate >= NC_CBR_FIRST && BaudRate <= NC_CBR_LAST)
        return NC_DivisorFromIndex[BaudRate - NC_CBR_FIRST];
    return BaudRate ? NC_VENDOR_BAUD_BASE / BaudRate : 0;
}

// The rate in bits per second a BaudRate asks for.
ULONG RateOf(ULONG BaudRate)
{
    if (BaudRate >= NC_CBR_FIRST && BaudRate <= NC_CBR_LAST) {
        static constexpr ULONG rates[17] = {110,   300,   600,   1200, 2400, 4800, 9600, 14400, 19200,
                                            0,     0,     38400, 0,    0,    0,    56000, 115200};
        return rates[BaudRate - NC_CBR_FIRST];
    }
    return BaudRate;
}

// TRUE when the converter has a baud code for the rate, within the tolerance: a rate it
// cannot run is refused rather than run at another speed.
BOOLEAN RateRunnable(ULONG BaudRate)
{
    ULONG divisor = DivisorOf(BaudRate);
    ULONG rate = RateOf(BaudRate);
    if (divisor == 0 || rate == 0 || !VendorBaudCodeKnown(divisor))
        return FALSE;
    ULONG runs = NC_VENDOR_BAUD_BASE / divisor;
    ULONG off = runs > rate ? runs - rate : rate - runs;
    return off * 100 <= rate * NC_RATE_TOLERANCE_PERCENT;
}

// Baud code, request 11, CTS handshake: the requests of a baud change.
VOID SendBaud(OurPort* Port)
{
    const _DCB& dcb = Port->m_dcb;
    VendorWriteByte(Port, NC_VENDOR_SET_BAUD_RATE, VendorBaudCodeFromDivisor(DivisorOf(dcb.BaudRate)));
    VendorWriteByte(Port, NC_VENDOR_SET_AUX, 0);
    VendorWriteByte(Port, NC_VENDOR_SET_CTS_HANDSHAKE, (dcb.BitMask & fOutXCTSFlow) ? 1 : 0);
}

// Sleeps until at least Ms milliseconds of the VMM clock have passed.
VOID PauseAtLeast(ULONG Ms)
{
    ULONG start = Get_System_Time();
    do {
        Time_Slice_Sleep(NC_MODEM_STATUS_SLEEP_MS);
    } while (Get_System_Time() - start < Ms);
}

// A fresh modem status, at least 100 ms after the line changed.
VOID ReadFreshModemStatus(OurPort* Port)
{
    // At DISPATCH_LEVEL nothing may sleep; the status read is queued behind the other
    // requests there anyway.
    if (KeGetCurrentIrql() < DISPATCH_LEVEL)
        PauseAtLeast(NC_MODEM_STATUS_PAUSE_MS);
    // A failed read keeps the last known status rather than an undefined byte.
    UCHAR status = Port->m_pd.bMSRShadow;
    VendorReadModemStatus(Port, &status);
    Port->m_pd.bMSRShadow = status;
    Port->m_bFlowStatus = 0;
}

}  // namespace

BOOL _CheckState(OurPort* Port, const _DCB* pDcb, ULONG ActionMask)
{
    LONG error = 0;
    if ((ActionMask & fStopBits) && pDcb->StopBits > 2)
        error = IE_DEFAULT;
    else if ((ActionMask & fbParity) && pDcb->Parity > 4)
        error = IE_DEFAULT;
    else if ((ActionMask & fByteSize) && (pDcb->ByteSize < 5 || pDcb->ByteSize > 8))
        error = IE_BYTESIZE;
    else if (ActionMask & fBaudRate) {
        ULONG rate = pDcb->BaudRate;
        if (rate >= NC_CBR_FIRST && rate <= NC_CBR_LAST) {
            if (!RateRunnable(rate))
                error = IE_BAUDRATE;
        } else if (rate < 2 || rate > 115200 || !RateRunnable(rate)) {
            error = IE_BAUDRATE;
        }
    }
    if (error) {
        Port->m_pd.dwLastError = error;
        return FALSE;
    }
    return TRUE;
}

VOID _EndSetState(OurPort* Port, ULONG Changed)
{
    const _DCB& dcb = Port->m_dcb;

    // 1. Line control.
    if (Changed & fbParity) {
        UCHAR lcr = Port->m_bLCR;
        switch (dcb.Parity) {
        case 0: lcr &= ~NC_LCR_PARITY_ENABLE; break;
        case 1: lcr = (lcr | NC_LCR_PARITY_ENABLE) & ~(NC_LCR_EVEN_PARITY | NC_LCR_STICK_PARITY); break;
        case 2: lcr = (lcr | NC_LCR_PARITY_ENABLE | NC_LCR_EVEN_PARITY) & ~NC_LCR_STICK_PARITY; break;
        case 3: lcr = (lcr | NC_LCR_PARITY_ENABLE | NC_LCR_STICK_PARITY) & ~NC_LCR_EVEN_PARITY; break;
        default: lcr |= NC_LCR_PARITY_ENABLE | NC_LCR_EVEN_PARITY | NC_LCR_STICK_PARITY; break;
        }
        Port->m_bLCR = lcr;
    }
    if (Changed & fByteSize)
        Port->m_bLCR = static_cast<UCHAR>((Port->m_bLCR & ~NC_LCR_WORD_LENGTH_MASK) | ((dcb.ByteSize - 5) & 3));
    if (Changed & fStopBits) {
        if (dcb.StopBits == 0)
            Port->m_bLCR &= ~NC_LCR_EXTRA_STOP_BIT;
        else
            Port->m_bLCR |= NC_LCR_EXTRA_STOP_BIT;
    }
    if (Changed & (fbParity | fByteSize | fStopBits))
        VendorWriteByte(Port, NC_VENDOR_SET_LINE_CONTROL, Port->m_bLCR);

    // 2. Baud rate, then the two requests that follow every baud change.
    // A change of the CTS handshake alone is sent on its own.
    if (Changed & fBaudRate)
        SendBaud(Port);
    else if (Changed & NC_CHANGED_CTS_HANDSHAKE)
        VendorWriteByte(Port, NC_VENDOR_SET_CTS_HANDSHAKE, (dcb.BitMask & fOutXCTSFlow) ? 1 : 0);

    // 3. Modem control, always. RTS follows fRTSDisable (and its override); fDTRDisable
    // lowers both lines.
    UCHAR mcr = (dcb.BitMask & fDTRDisable) ? NC_MCR_OUT2 : NC_MCR_OUT2 | NC_MCR_DTR;
    if (dcb.BitMask & fDTRAlwaysOn)
        mcr |= NC_MCR_DTR;
    if (!(dcb.BitMask & fRTSDisable) || (dcb.BitMask & fRTSAlwaysOn))
        mcr |= NC_MCR_RTS;
    if (dcb.BitMask & fDTRDisable)
        mcr &= ~NC_MCR_RTS;
    Port->m_bMCR = mcr;
    VendorWriteByte(Port, NC_VENDOR_SET_MODEM_CONTROL, Port->m_bMCR);
    Port->m_bOutHandshake = static_cast<UCHAR>(((dcb.BitMask & fOutXCTSFlow) ? MS_CTS_ON : 0) |
                                               ((dcb.BitMask & fOutXDSRFlow) ? MS_DSR_ON : 0));

    // 4. A fresh modem status after the first setting of an opening and every baud change.
    if (!(Port->m_Flags & NC_FLAG_STATE_SET) || (Changed & fBaudRate))
        ReadFreshModemStatus(Port);
}

VOID NC_RestoreLine(OurPort* Port)
{
    if (!(Port->m_Flags & NC_FLAG_STATE_SET))
        return;  // nothing was set in this opening: the converter's own defaults stand
    VendorWriteByte(Port, NC_VENDOR_SET_LINE_CONTROL, Port->m_bLCR);
    SendBaud(Port);
    VendorWriteByte(Port, NC_VENDOR_SET_MODEM_CONTROL, Port->m_bMCR);
    ReadFreshModemStatus(Port);
}

BOOL NC_BaudRateRunnable(ULONG BaudRate)
{
    return RateRunnable(BaudRate);
}

BOOL _SetCommState(HPORT hPort, _DCB* pDcb, ULONG ActionMask)
{
    OurPort* Port = NC_PortFromHandle(hPort);
    if (!_CheckState(Port, pDcb, ActionMask))
        return FALSE;
    pDcb->XonLim = NC_RX_HOLD_OFF;
    pDcb->XoffLim = NC_RX_HOLD_ON;

    _DCB& cur = Port->m_dcb;
    ULONG changed = 0;
    if ((ActionMask & fBitMask) && ((cur.BitMask ^ pDcb->BitMask) & fOutXCTSFlow))
        changed |= NC_CHANGED_CTS_HANDSHAKE;
    TakeField(fBaudRate, ActionMask, cur.BaudRate, pDcb->BaudRate, changed);
    TakeField(fBitMask, ActionMask, cur.BitMask, pDcb->BitMask, changed);
    TakeField(fXonLim, ActionMask, cur.XonLim, pDcb->XonLim, changed);
    TakeField(fXoffLim, ActionMask, cur.XoffLim, pDcb->XoffLim, changed);
    TakeField(fByteSize, ActionMask, cur.ByteSize, pDcb->ByteSize, changed);
    TakeField(fbParity, ActionMask, cur.Parity, pDcb->Parity, changed);
    TakeField(fStopBits, ActionMask, cur.StopBits, pDcb->StopBits, changed);
    TakeField(fXonChar, ActionMask, cur.XonChar, pDcb->XonChar, changed);
    TakeField(fXoffChar, ActionMask, cur.XoffChar, pDcb->XoffChar, changed);
    TakeField(fErrorChar, ActionMask, cur.ErrorChar, pDcb->ErrorChar, changed);
    TakeField(fEofChar, ActionMask, cur.EofChar, pDcb->EofChar, changed);
    TakeField(fEvtChar1, ActionMask, cur.EvtChar1, pDcb->EvtChar1, changed);
    TakeField(fEvtChar2, ActionMask, cur.EvtChar2, pDcb->EvtChar2, changed);
    TakeField(fRlsTimeout, ActionMask, cur.RlsTimeout, pDcb->RlsTimeout, changed);
    TakeField(fCtsTimeout, ActionMask, cur.CtsTimeout, pDcb->CtsTimeout, changed);
    TakeField(fDsrTimeout, ActionMask, cur.DsrTimeout, pDcb->DsrTimeout, changed);
    TakeField(fTxDelay, ActionMask, cur.TxDelay, pDcb->TxDelay, changed);

    _EndSetState(Port, changed);
    Port->m_Flags |= NC_FLAG_STATE_SET;
    Port->m_pd.dwLastError = 0;
    return TRUE;
}

BOOL _GetCommState(HPORT hPort, _DCB* pDcb)
{
    OurPort* Port = NC_PortFromHandle(hPort);
    RtlCopyMemory(pDcb, &Port->m_dcb, sizeof(_DCB));
    Port->m_pd.dwLastError = 0;
    return TRUE;
}

BOOL _SetCommConfig(HPORT hPort, _COMMCONFIG* lpCommConfig, ULONG dwSize)
{
    OurPort* Port = NC_PortFromHandle(hPort);
    if (dwSize < 52 || !lpCommConfig) {
        Port->m_pd.dwLastError = IE_INVALIDPARAM;
        return FALSE;
    }
    const WIN32_DCB& w = lpCommConfig->dcb;
    _DCB dcb;
    RtlZeroMemory(&dcb, sizeof(dcb));
    dcb.DCBLength = w.DCBlength;
    dcb.BaudRate = w.BaudRate;
    dcb.ByteSize = w.ByteSize;
    dcb.Parity = w.Parity;
    dcb.StopBits = w.StopBits;
    dcb.XonChar = w.XonChar;
    dcb.XoffChar = w.XoffChar;
    dcb.ErrorChar = w.ErrorChar;
    dcb.EofChar = w.EofChar;
    dcb.EvtChar1 = w.EvtChar;
    dcb.XonLim = NC_RX_HOLD_OFF;
    dcb.XoffLim = NC_RX_HOLD_ON;
    if (w.Flags & WIN32_DCB_fBinary) dcb.BitMask |= fBinary;
    if (w.Flags & WIN32_DCB_fParity) dcb.BitMask |= fParity;
    if (w.Flags & WIN32_DCB_fOutxCtsFlow) dcb.BitMask |= fOutXCTSFlow;
    if (w.Flags & WIN32_DCB_fOutxDsrFlow) dcb.BitMask |= fOutXDSRFlow;
    if (w.Flags & WIN32_DCB_fOutX) dcb.BitMask |= fOutX;
    if (w.Flags & WIN32_DCB_fInX) dcb.BitMask |= fInX;
    return _SetCommState(hPort, &dcb, 0xFFFFFFFF);
}

BOOL _GetCommConfig(HPORT hPort, _COMMCONFIG* lpCommConfig, PULONG lpSize)
{
    OurPort* Port = NC_PortFromHandle(hPort);
    ULONG size = *lpSize;
    *lpSize = 52;
    if (size < 52 || !lpCommConfig)
        return TRUE;
    lpCommConfig->dwSize = 52;
    lpCommConfig->wVersion = 0x100;
    lpCommConfig->dwProviderSubType = 1;
    lpCommConfig->dwProviderOffset = 0;
    lpCommConfig->dwProviderSize = 0;
    WIN32_DCB& w = lpCommConfig->dcb;
    const _DCB& d = Port->m_dcb;
    w.DCBlength = 28;
    w.BaudRate = d.BaudRate;
    w.XonLim = static_cast<WORD>(d.XonLim);
    w.XoffLim = static_cast<WORD>(d.XoffLim);
    w.ByteSize = d.ByteSize;
    w.Parity = d.Parity;
    w.StopBits = d.StopBits;
    w.XonChar = d.XonChar;
    w.XoffChar = d.XoffChar;
    w.ErrorChar = d.ErrorChar;
    w.EofChar = d.EofChar;
    w.EvtChar = d.EvtChar1;
    return TRUE;
}
