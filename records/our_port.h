// The VCOMM port record OurPort and the port list pOurPort.
//
// The record is byte-packed with a fixed layout (397 bytes on the 32-bit platform): the
// enumerator that receives it from KDXUSB_CreatePort may read any field. VCOMM knows the
// port by the address of m_pd (the port handle), 8 bytes into the record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vcomm.h"
#include "platform/wdm.h"

#pragma pack(push, 1)

// Descriptor of the driver's default transmit queue.
struct NC_TX_SHADOW {
    ULONG_PTR Base;  // queue address
    ULONG Size;      // 4096
    ULONG Count;     // bytes waiting
    ULONG Get;       // read index
    ULONG Put;       // write index
};

struct OurPort {
    OurPort* pNext;    // next record of the list, NULL at the tail
    OurPort* pPrev;    // previous record at append time; never read
    _PortData m_pd;    // VCOMM's port data; &m_pd is the port handle
    _DCB m_dcb;        // current line settings
    CHAR m_szName[8];  // port name, NUL-terminated only when shorter than 8
    ULONG m_dwParam1;  // the enumerator's three values, kept and not used
    ULONG m_dwParam2;
    ULONG m_dwParam3;
    ULONG m_dwOpen;         // 1 while the port is open
    ULONG m_dwRequests;     // pipe requests with the lower driver, and vendor
                            // requests queued to the worker thread, that carry this
                            // record (a word the layout leaves reserved)
    PULONG m_pReceiveTime;  // word receiving the time of the last receive (ms)
    PULONG m_pEvents;       // word receiving the detected EV_ bits
    ULONG m_EventMask;      // events enabled by the client
    PUCHAR m_pMSRShadow;    // byte mirroring the modem status
    ULONG m_TxTrigger;      // transmit notification threshold; NC_TRIGGER_NONE
    ULONG m_RxTrigger;      // receive notification threshold; NC_TRIGGER_NONE
    ULONG_PTR m_EventRefData;
    ULONG_PTR m_ReadRefData;
    ULONG_PTR m_WriteRefData;
    PCOMM_NOTIFY_PROC m_pEventNotify;  // CN_EVENT procedure or NULL
    PCOMM_NOTIFY_PROC m_pReadNotify;   // CN_RECEIVE procedure or NULL
    PCOMM_NOTIFY_PROC m_pWriteNotify;  // CN_TRANSMIT procedure or NULL
    USHORT m_Flags;                    // NC_FLAG_* (below)
    UCHAR m_Notify;                    // NC_NOTIFY_* marks
    PCOMM_PORT_OPEN m_pPreOpen;        // the port-open entry, for the enumerator
    PDEVICE_OBJECT m_pDeviceObject;    // bound converter's functional device object, or NULL
    PUCHAR m_pInBounce;                // receive staging buffer
    UCHAR m_Reserved295[16];
    UCHAR m_Reserved311;
    UCHAR m_Reserved312;
    UCHAR m_bFlowStatus;  // fXoffHold, fXoffSent (the _COMSTAT bits)
    UCHAR m_Reserved314;
    UCHAR m_bOutHandshake;  // modem status required for output: MS_CTS_ON, MS_DSR_ON
    UCHAR m_Reserved316[11];
    ULONG m_Signature;  // "PORT"
    UCHAR m_bLCR;       // line control image (16550 LCR)
    UCHAR m_bMCR;       // modem control image (16550 MCR)
    UCHAR m_Reserved333[6];
    PUCHAR m_pIntBuffer;  // status transfer buffer
    UCHAR m_Reserved343;
    NC_TX_SHADOW m_TxShadow;  // the default transmit queue
    UCHAR m_bReading;         // _Read copies out of the receive queue
    UCHAR m_bWriteBusy;       // _Write copies into the transmit queue
    UCHAR m_Reserved366[26];
    UCHAR m_bInHeld;     // receive hold on
    UCHAR m_bInRunning;  // bulk IN chain running
    UCHAR m_bInBusy;     // bulk IN request out, chain stalled or held
    UCHAR m_bOutBusy;    // bulk OUT transfer in progress
    UCHAR m_bOutPurge;   // transmit purge asked for
};

#pragma pack(pop)

#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(NC_TX_SHADOW) == 20);
static_assert(sizeof(OurPort) == 397);
static_assert(offsetof(OurPort, pPrev) == 4);
static_assert(offsetof(OurPort, m_pd) == 8);
static_assert(offsetof(OurPort, m_pd.PDLength) == 8);
static_assert(offsetof(OurPort, m_pd.PDVersion) == 10);
static_assert(offsetof(OurPort, m_pd.PDfunctions) == 12);
static_assert(offsetof(OurPort, m_pd.PDNumFunctions) == 16);
static_assert(offsetof(OurPort, m_pd.dwLastError) == 20);
static_assert(offsetof(OurPort, m_pd.dwDetectedEvents) == 56);
static_assert(offsetof(OurPort, m_pd.dwCommError) == 60);
static_assert(offsetof(OurPort, m_pd.bMSRShadow) == 64);
static_assert(offsetof(OurPort, m_pd.QInAddr) == 68);
static_assert(offsetof(OurPort, m_pd.QInSize) == 72);
static_assert(offsetof(OurPort, m_pd.QOutAddr) == 76);
static_assert(offsetof(OurPort, m_pd.QOutSize) == 80);
static_assert(offsetof(OurPort, m_pd.QInCount) == 84);
static_assert(offsetof(OurPort, m_pd.QInGet) == 88);
static_assert(offsetof(OurPort, m_pd.QInPut) == 92);
static_assert(offsetof(OurPort, m_pd.QOutCount) == 96);
static_assert(offsetof(OurPort, m_pd.QOutGet) == 100);
static_assert(offsetof(OurPort, m_pd.QOutPut) == 104);
static_assert(offsetof(OurPort, m_pd.cmto) == 116);
static_assert(offsetof(OurPort, m_pd.dwLastReceiveTime) == 144);
static_assert(offsetof(OurPort, m_dcb) == 156);
static_assert(offsetof(OurPort, m_dcb.BaudRate) == 160);
static_assert(offsetof(OurPort, m_dcb.BitMask) == 164);
static_assert(offsetof(OurPort, m_dcb.XonLim) == 168);
static_assert(offsetof(OurPort, m_dcb.XoffLim) == 172);
static_assert(offsetof(OurPort, m_dcb.wReserved) == 176);
static_assert(offsetof(OurPort, m_dcb.ByteSize) == 178);
static_assert(offsetof(OurPort, m_dcb.Parity) == 179);
static_assert(offsetof(OurPort, m_dcb.StopBits) == 180);
static_assert(offsetof(OurPort, m_dcb.XonChar) == 181);
static_assert(offsetof(OurPort, m_dcb.XoffChar) == 182);
static_assert(offsetof(OurPort, m_dcb.ErrorChar) == 183);
static_assert(offsetof(OurPort, m_dcb.EofChar) == 184);
static_assert(offsetof(OurPort, m_dcb.EvtChar1) == 185);
static_assert(offsetof(OurPort, m_dcb.EvtChar2) == 186);
static_assert(offsetof(OurPort, m_dcb.bReserved) == 187);
static_assert(offsetof(OurPort, m_dcb.RlsTimeout) == 188);
static_assert(offsetof(OurPort, m_dcb.CtsTimeout) == 192);
static_assert(offsetof(OurPort, m_dcb.DsrTimeout) == 196);
static_assert(offsetof(OurPort, m_dcb.TxDelay) == 200);
static_assert(offsetof(OurPort, m_szName) == 204);
static_assert(offsetof(OurPort, m_dwParam1) == 212);
static_assert(offsetof(OurPort, m_dwParam2) == 216);
static_assert(offsetof(OurPort, m_dwParam3) == 220);
static_assert(offsetof(OurPort, m_dwOpen) == 224);
static_assert(offsetof(OurPort, m_dwRequests) == 228);
static_assert(offsetof(OurPort, m_pReceiveTime) == 232);
static_assert(offsetof(OurPort, m_pEvents) == 236);
static_assert(offsetof(OurPort, m_EventMask) == 240);
static_assert(offsetof(OurPort, m_pMSRShadow) == 244);
static_assert(offsetof(OurPort, m_TxTrigger) == 248);
static_assert(offsetof(OurPort, m_RxTrigger) == 252);
static_assert(offsetof(OurPort, m_EventRefData) == 256);
static_assert(offsetof(OurPort, m_ReadRefData) == 260);
static_assert(offsetof(OurPort, m_WriteRefData) == 264);
static_assert(offsetof(OurPort, m_pEventNotify) == 268);
static_assert(offsetof(OurPort, m_pReadNotify) == 272);
static_assert(offsetof(OurPort, m_pWriteNotify) == 276);
static_assert(offsetof(OurPort, m_Flags) == 280);
static_assert(offsetof(OurPort, m_Notify) == 282);
static_assert(offsetof(OurPort, m_pPreOpen) == 283);
static_assert(offsetof(OurPort, m_pDeviceObject) == 287);
static_assert(offsetof(OurPort, m_pInBounce) == 291);
static_assert(offsetof(OurPort, m_Reserved295) == 295);
static_assert(offsetof(OurPort, m_Reserved311) == 311);
static_assert(offsetof(OurPort, m_Reserved312) == 312);
static_assert(offsetof(OurPort, m_bFlowStatus) == 313);
static_assert(offsetof(OurPort, m_Reserved314) == 314);
static_assert(offsetof(OurPort, m_bOutHandshake) == 315);
static_assert(offsetof(OurPort, m_Reserved316) == 316);
static_assert(offsetof(OurPort, m_Signature) == 327);
static_assert(offsetof(OurPort, m_bLCR) == 331);
static_assert(offsetof(OurPort, m_bMCR) == 332);
static_assert(offsetof(OurPort, m_Reserved333) == 333);
static_assert(offsetof(OurPort, m_pIntBuffer) == 339);
static_assert(offsetof(OurPort, m_Reserved343) == 343);
static_assert(offsetof(OurPort, m_TxShadow) == 344);
static_assert(offsetof(OurPort, m_TxShadow.Size) == 348);
static_assert(offsetof(OurPort, m_TxShadow.Count) == 352);
static_assert(offsetof(OurPort, m_TxShadow.Get) == 356);
static_assert(offsetof(OurPort, m_TxShadow.Put) == 360);
static_assert(offsetof(OurPort, m_bReading) == 364);
static_assert(offsetof(OurPort, m_bWriteBusy) == 365);
static_assert(offsetof(OurPort, m_Reserved366) == 366);
static_assert(offsetof(OurPort, m_bInHeld) == 392);
static_assert(offsetof(OurPort, m_bInRunning) == 393);
static_assert(offsetof(OurPort, m_bInBusy) == 394);
static_assert(offsetof(OurPort, m_bOutBusy) == 395);
static_assert(offsetof(OurPort, m_bOutPurge) == 396);
#endif

// m_Signature of a record.
constexpr ULONG NC_PORT_SIGNATURE = 0x54524F50;  // "PORT"

// m_RxTrigger, m_TxTrigger: no notification threshold (also what a client passes for none).
constexpr ULONG NC_TRIGGER_NONE = 0xFFFFFFFF;

// m_pd.dwLastError bits set when a reception fills the receive queue to XoffLim.
constexpr LONG NC_LAST_ERROR_RX_FULL = 0x0600;

// m_Notify bits.
constexpr UCHAR NC_NOTIFY_RECEIVE = 0x01;
constexpr UCHAR NC_NOTIFY_TRANSMIT = 0x02;
constexpr UCHAR NC_NOTIFY_EVENT = 0x04;
constexpr UCHAR NC_NOTIFY_ENABLED = 0x40;
constexpr UCHAR NC_NOTIFY_RX_TOGGLE = 0x80;

// m_Flags bits.
constexpr USHORT NC_FLAG_CLIENT_TXQ = 0x0001;
constexpr USHORT NC_FLAG_OWN_RXQ = 0x0002;
constexpr USHORT NC_FLAG_OWN_TXQ = 0x0004;
constexpr USHORT NC_FLAG_NO_TIMER_RX = 0x0008;
constexpr USHORT NC_FLAG_IGNORE_ERRORS = 0x0010;
constexpr USHORT NC_FLAG_CLOSING = 0x0020;
constexpr USHORT NC_FLAG_STATE_SET = 0x0040;

// Size of a port record as allocated (397 bytes on the platform).
constexpr ULONG NC_PORT_RECORD_SIZE = sizeof(OurPort);

// Head of the port list: records in creation order along pNext; NULL when empty.
extern OurPort* pOurPort;
// The records KDXUSB_DeleteAll has taken off the list and not yet released, chained through
// pNext from the one being released: a converter removed during its waits must still be
// able to cut their device links.
extern OurPort* pDeletingPort;
