// VCOMM, the Windows 9x communications layer, as a port driver sees it: the port data block
// it publishes for each open port, the device control block of the line settings, the
// time-outs, queue status and properties records, the port function table, the client
// notification procedure, and the IE_, CE_, EV_, CN_, MS_ values and escape codes.
//
// Records are byte-packed with the layout of the 32-bit platform; sizes and offsets are
// checked below where pointers are 4 bytes. Kernel types come from platform/wdm.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/wdm.h"

// VCOMM's 32-bit boolean: nonzero for success.
typedef int BOOL;

struct _PortData;
struct _DCB;
struct _COMSTAT;
struct _COMMPROP;
struct _COMMCONFIG;

// A port handle is the address of the port's _PortData.
typedef struct _PortData* HPORT;

// A client notification procedure: Proc(hPort, RefData, code, Events), code one of CN_*,
// Events the value of the port's detected-events word at the call. Must not block.
typedef VOID (*PCOMM_NOTIFY_PROC)(HPORT hPort, ULONG_PTR RefData, ULONG code, ULONG Events);

// The port-open entry a port driver registers with VCOMM for each port name. Returns the
// port handle, or NULL with an IE_ code stored at *lpError.
typedef HPORT (*PCOMM_PORT_OPEN)(PCHAR PortName, ULONG VMHandle, LONG* lpError);

#pragma pack(push, 1)

// Time-outs in milliseconds, filled by VCOMM from the client and read by the port driver.
typedef struct _COMMTIMEOUTS {
    ULONG ReadIntervalTimeout;
    ULONG ReadTotalTimeoutMultiplier;
    ULONG ReadTotalTimeoutConstant;
    ULONG WriteTotalTimeoutMultiplier;
    ULONG WriteTotalTimeoutConstant;
} _COMMTIMEOUTS;

// The port function table: 24 pointer slots in VCOMM's PortFunctions order, of which the
// port data announces the first 23 (PDNumFunctions); the last is a trailing slot left NULL.
// Each function takes the port handle first and returns a 32-bit boolean; on failure the
// reason is in the port data's dwLastError.
struct _PortFunctions {
    BOOL (*pPortSetCommState)(HPORT hPort, _DCB* pDcb, ULONG ActionMask);
    BOOL (*pPortGetCommState)(HPORT hPort, _DCB* pDcb);
    BOOL (*pPortSetup)(HPORT hPort, PUCHAR RxQueue, ULONG RxLength, PUCHAR TxQueue, ULONG TxLength);
    BOOL (*pPortTransmitChar)(HPORT hPort, CHAR ch);
    BOOL (*pPortClose)(HPORT hPort);
    BOOL (*pPortGetQueueStatus)(HPORT hPort, _COMSTAT* lpComStat);
    BOOL (*pPortClearError)(HPORT hPort, _COMSTAT* lpComStat, LONG* lpErrors);
    BOOL (*pPortSetModemStatusShadow)(HPORT hPort, PUCHAR pMSRShadow);
    BOOL (*pPortGetProperties)(HPORT hPort, _COMMPROP* lpCommProp);
    BOOL (*pPortEscapeFunction)(HPORT hPort, ULONG lFunc, ULONG_PTR InData, PVOID OutData);
    BOOL (*pPortPurge)(HPORT hPort, ULONG dwQueue);
    BOOL (*pPortSetEventMask)(HPORT hPort, ULONG dwMask, PULONG lpEvents);
    BOOL (*pPortGetEventMask)(HPORT hPort, ULONG dwMaskToClear, PULONG lpEvents);
    BOOL (*pPortWrite)(HPORT hPort, PCHAR lpBuffer, ULONG cbToWrite, PULONG lpcbWritten);
    BOOL (*pPortRead)(HPORT hPort, PCHAR lpBuffer, ULONG cbToRead, PULONG lpcbRead);
    BOOL (*pPortEnableNotification)(HPORT hPort, PCOMM_NOTIFY_PROC lpEventNotify, ULONG_PTR dwRefData);
    BOOL (*pPortSetReadCallBack)(HPORT hPort, ULONG dwRxTrigger, PCOMM_NOTIFY_PROC lpReadNotify,
                                 ULONG_PTR dwRefData);
    BOOL (*pPortSetWriteCallBack)(HPORT hPort, ULONG dwTxTrigger, PCOMM_NOTIFY_PROC lpWriteNotify,
                                  ULONG_PTR dwRefData);
    BOOL (*pPortGetModemStatus)(HPORT hPort, PULONG lpModemStatus);
    BOOL (*pPortGetCommConfig)(HPORT hPort, _COMMCONFIG* lpCommConfig, PULONG lpSize);
    BOOL (*pPortSetCommConfig)(HPORT hPort, _COMMCONFIG* lpCommConfig, ULONG dwSize);
    BOOL (*pPortGetError)(HPORT hPort, LONG* lpError);
    BOOL (*pPortDeviceIOCtl)(HPORT hPort, ULONG dwIoControlCode, PVOID lpInBuf, ULONG cbInBuf,
                             PVOID lpOutBuf, ULONG cbOutBuf, PULONG lpcbBytesReturned);
    PVOID pPortTrailing;  // the trailing slot, NULL
};
typedef struct _PortFunctions PortFunctions;
constexpr ULONG VCOMM_PORT_FUNCTION_COUNT = 23;

// The port data block VCOMM reads and writes for an open port (148 bytes). The port driver
// owns the header, the error words and the queue descriptors; the client fields between
// dwClientEventMask and dwCallerVMId, ValidPortData, lpLoadHandle, the request queues,
// wFlags, LossByte and the reserved words belong to VCOMM.
struct _PortData {
    USHORT PDLength;            // 148
    USHORT PDVersion;           // VCOMM_PORTDATA_VERSION
    PortFunctions* PDfunctions; // the port driver's function table
    ULONG PDNumFunctions;       // entries of PDfunctions VCOMM may call
    LONG dwLastError;           // IE_ code of the last operation, 0 after success
    ULONG dwClientEventMask;
    ULONG_PTR lpClientEventNotify;
    ULONG_PTR lpClientReadNotify;
    ULONG_PTR lpClientWriteNotify;
    ULONG_PTR dwClientRefData;
    ULONG dwWin32Reserved;
    ULONG dwClientEvent;
    ULONG dwCallerVMId;
    ULONG dwDetectedEvents;     // EV_ bits detected by the port driver
    ULONG dwCommError;          // CE_ bits gathered since the last clear
    UCHAR bMSRShadow;           // last modem status byte (16550 MSR layout)
    USHORT wFlags;
    UCHAR LossByte;
    ULONG_PTR QInAddr;          // receive queue: base, size, unread count, get and put index
    ULONG QInSize;
    ULONG_PTR QOutAddr;         // transmit queue: base and size ...
    ULONG QOutSize;
    ULONG QInCount;
    ULONG QInGet;
    ULONG QInPut;
    ULONG QOutCount;            // ... and its count, get and put index
    ULONG QOutGet;
    ULONG QOutPut;
    ULONG ValidPortData;
    ULONG_PTR lpLoadHandle;
    _COMMTIMEOUTS cmto;         // the client's time-outs
    ULONG_PTR lpReadRequestQueue;
    ULONG_PTR lpWriteRequestQueue;
    ULONG dwLastReceiveTime;    // milliseconds of the last receive completion
    ULONG dwReserved1;
    ULONG dwReserved2;
};
typedef struct _PortData PortData;

constexpr USHORT VCOMM_PORTDATA_LENGTH = 148;
constexpr USHORT VCOMM_PORTDATA_VERSION = 0x10A;

// VCOMM's device control block: the line settings of a port (48 bytes).
struct _DCB {
    ULONG DCBLength;
    ULONG BaudRate;     // bits per second, or a CBR_ index
    ULONG BitMask;      // fBinary ... flag word below
    ULONG XonLim;       // receive level below which reading resumes
    ULONG XoffLim;      // receive level above which reading stops
    USHORT wReserved;
    UCHAR ByteSize;     // 5 to 8
    UCHAR Parity;       // NOPARITY ... SPACEPARITY
    UCHAR StopBits;     // ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS
    CHAR XonChar;
    CHAR XoffChar;
    CHAR ErrorChar;
    CHAR EofChar;
    CHAR EvtChar1;
    CHAR EvtChar2;
    UCHAR bReserved;
    ULONG RlsTimeout;
    ULONG CtsTimeout;
    ULONG DsrTimeout;
    ULONG TxDelay;
};
typedef struct _DCB DCB_VCOMM;

// Queue status as reported by PortGetQueueStatus (BitMask: fCtsHold ... fTxim).
struct _COMSTAT {
    ULONG BitMask;
    ULONG cbInque;
    ULONG cbOutque;
};

// Port capabilities (Win32 COMMPROP layout, 64 bytes).
struct _COMMPROP {
    USHORT wPacketLength;
    USHORT wPacketVersion;
    ULONG dwServiceMask;
    ULONG dwReserved1;
    ULONG dwMaxTxQueue;
    ULONG dwMaxRxQueue;
    ULONG dwMaxBaud;
    ULONG dwProvSubType;
    ULONG dwProvCapabilities;
    ULONG dwSettableParams;
    ULONG dwSettableBaud;
    USHORT wSettableData;
    USHORT wSettableStopParity;
    ULONG dwCurrentTxQueue;
    ULONG dwCurrentRxQueue;
    ULONG dwProvSpec1;
    ULONG dwProvSpec2;
    USHORT wcProvChar[1];
    USHORT wPad;        // the record's natural size on the platform
};

// The Win32 device control block (28 bytes), carried inside COMMCONFIG.
struct _WIN32_DCB {
    ULONG DCBlength;
    ULONG BaudRate;
    ULONG Flags;        // fBinary bit 0, fParity 1, fOutxCtsFlow 2, fOutxDsrFlow 3,
                        // fDtrControl 4-5, fDsrSensitivity 6, fTXContinueOnXoff 7, fOutX 8,
                        // fInX 9, fErrorChar 10, fNull 11, fRtsControl 12-13, fAbortOnError 14
    USHORT wReserved;
    USHORT XonLim;
    USHORT XoffLim;
    UCHAR ByteSize;
    UCHAR Parity;
    UCHAR StopBits;
    CHAR XonChar;
    CHAR XoffChar;
    CHAR ErrorChar;
    CHAR EofChar;
    CHAR EvtChar;
    USHORT wReserved1;
};
typedef struct _WIN32_DCB WIN32_DCB;

// The Win32 communications configuration record (52 bytes).
struct _COMMCONFIG {
    ULONG dwSize;
    USHORT wVersion;
    USHORT wReserved;
    WIN32_DCB dcb;
    ULONG dwProviderSubType;
    ULONG dwProviderOffset;
    ULONG dwProviderSize;
    USHORT wcProviderData[1];
    USHORT wPad;        // the record's natural size on the platform
};
typedef struct _COMMCONFIG COMMCONFIG;

#pragma pack(pop)

// Win32 DCB flag bits used when a COMMCONFIG is applied.
constexpr ULONG WIN32_DCB_fBinary = 0x0001;
constexpr ULONG WIN32_DCB_fParity = 0x0002;
constexpr ULONG WIN32_DCB_fOutxCtsFlow = 0x0004;
constexpr ULONG WIN32_DCB_fOutxDsrFlow = 0x0008;
constexpr ULONG WIN32_DCB_fOutX = 0x0100;
constexpr ULONG WIN32_DCB_fInX = 0x0200;

// ---- _DCB.BitMask flags ---------------------------------------------------------------
constexpr ULONG fBinary = 0x00000001;
constexpr ULONG fRTSDisable = 0x00000002;
constexpr ULONG fParity = 0x00000004;
constexpr ULONG fOutXCTSFlow = 0x00000008;
constexpr ULONG fOutXDSRFlow = 0x00000010;
constexpr ULONG fEnqAck = 0x00000020;
constexpr ULONG fEtxAck = 0x00000040;
constexpr ULONG fDTRDisable = 0x00000080;
constexpr ULONG fOutX = 0x00000100;
constexpr ULONG fInX = 0x00000200;
constexpr ULONG fPErrChar = 0x00000400;
constexpr ULONG fNullStrip = 0x00000800;
constexpr ULONG fCharEvent = 0x00001000;
constexpr ULONG fDTRFlow = 0x00002000;
constexpr ULONG fRTSFlow = 0x00004000;
constexpr ULONG fWin30Compat = 0x00008000;
constexpr ULONG fDsrDisable = 0x00010000;
constexpr ULONG fEOFStrip = 0x00020000;
constexpr ULONG fDTRAlwaysOn = 0x00040000;  // raise DTR whatever else is set
constexpr ULONG fRTSAlwaysOn = 0x00200000;  // raise RTS even with fRTSDisable

// ---- PortSetCommState ActionMask: one bit per _DCB field, in field order ------------------
constexpr ULONG fBaudRate = 0x00000001;
constexpr ULONG fBitMask = 0x00000002;
constexpr ULONG fXonLim = 0x00000004;
constexpr ULONG fXoffLim = 0x00000008;
constexpr ULONG fByteSize = 0x00000010;
constexpr ULONG fbParity = 0x00000020;
constexpr ULONG fStopBits = 0x00000040;
constexpr ULONG fXonChar = 0x00000080;
constexpr ULONG fXoffChar = 0x00000100;
constexpr ULONG fErrorChar = 0x00000200;
constexpr ULONG fEofChar = 0x00000400;
constexpr ULONG fEvtChar1 = 0x00000800;
constexpr ULONG fEvtChar2 = 0x00001000;
constexpr ULONG fRlsTimeout = 0x00002000;
constexpr ULONG fCtsTimeout = 0x00004000;
constexpr ULONG fDsrTimeout = 0x00008000;
constexpr ULONG fTxDelay = 0x00010000;

// ---- Parity and stop bits of _DCB ---------------------------------------------------------
constexpr UCHAR NOPARITY = 0;
constexpr UCHAR ODDPARITY = 1;
constexpr UCHAR EVENPARITY = 2;
constexpr UCHAR MARKPARITY = 3;
constexpr UCHAR SPACEPARITY = 4;
constexpr UCHAR ONESTOPBIT = 0;
constexpr UCHAR ONE5STOPBITS = 1;
constexpr UCHAR TWOSTOPBITS = 2;

// ---- CBR_ baud rate indexes ---------------------------------------------------------------
constexpr ULONG CBR_110 = 0xFF10;
constexpr ULONG CBR_300 = 0xFF11;
constexpr ULONG CBR_600 = 0xFF12;
constexpr ULONG CBR_1200 = 0xFF13;
constexpr ULONG CBR_2400 = 0xFF14;
constexpr ULONG CBR_4800 = 0xFF15;
constexpr ULONG CBR_9600 = 0xFF16;
constexpr ULONG CBR_14400 = 0xFF17;
constexpr ULONG CBR_19200 = 0xFF18;
constexpr ULONG CBR_38400 = 0xFF1B;
constexpr ULONG CBR_56000 = 0xFF1F;
constexpr ULONG CBR_128000 = 0xFF23;
constexpr ULONG CBR_256000 = 0xFF27;

// ---- IE_: error codes of dwLastError (negative) -----------------------------------------------
constexpr LONG IE_BADID = -1;
constexpr LONG IE_OPEN = -2;         // port already open
constexpr LONG IE_NOPEN = -3;
constexpr LONG IE_MEMORY = -4;
constexpr LONG IE_DEFAULT = -5;      // bad stop bits or parity
constexpr LONG IE_HARDWARE = -10;    // no such port
constexpr LONG IE_BYTESIZE = -11;
constexpr LONG IE_BAUDRATE = -12;
constexpr LONG IE_EXTINVALID = -20;  // unknown escape function
constexpr LONG IE_INVALIDPARAM = -21;  // configuration record too short

// ---- CE_: line error bits of dwCommError --------------------------------------------------
constexpr ULONG CE_RXOVER = 0x0001;
constexpr ULONG CE_OVERRUN = 0x0002;
constexpr ULONG CE_RXPARITY = 0x0004;
constexpr ULONG CE_FRAME = 0x0008;
constexpr ULONG CE_BREAK = 0x0010;
constexpr ULONG CE_CTSTO = 0x0020;
constexpr ULONG CE_DSRTO = 0x0040;
constexpr ULONG CE_RLSDTO = 0x0080;
constexpr ULONG CE_TXFULL = 0x0100;
constexpr ULONG CE_PTO = 0x0200;
constexpr ULONG CE_IOE = 0x0400;
constexpr ULONG CE_DNS = 0x0800;
constexpr ULONG CE_OOP = 0x1000;
constexpr ULONG CE_MODE = 0x8000;

// ---- EV_: detected-event bits ---------------------------------------------------------------
constexpr ULONG EV_RXCHAR = 0x00000001;
constexpr ULONG EV_RXFLAG = 0x00000002;
constexpr ULONG EV_TXEMPTY = 0x00000004;
constexpr ULONG EV_CTS = 0x00000008;
constexpr ULONG EV_DSR = 0x00000010;
constexpr ULONG EV_RLSD = 0x00000020;
constexpr ULONG EV_BREAK = 0x00000040;
constexpr ULONG EV_ERR = 0x00000080;
constexpr ULONG EV_RING = 0x00000100;
constexpr ULONG EV_PERR = 0x00000200;
constexpr ULONG EV_CTSS = 0x00000400;
constexpr ULONG EV_DSRS = 0x00000800;
constexpr ULONG EV_RLSDS = 0x00001000;
constexpr ULONG EV_RingTe = 0x00002000;
constexpr ULONG EV_TXCHAR = 0x00004000;

// ---- CN_: notification codes ------------------------------------------------------------------
constexpr ULONG CN_RECEIVE = 1;
constexpr ULONG CN_TRANSMIT = 2;
constexpr ULONG CN_EVENT = 4;

// ---- MS_: modem status bits (16550 MSR layout, as PortGetModemStatus reports) ----------------
constexpr ULONG MS_DCTS = 0x01;      // CTS changed
constexpr ULONG MS_DDSR = 0x02;      // DSR changed
constexpr ULONG MS_TERI = 0x04;      // trailing edge of the ring indicator
constexpr ULONG MS_DDCD = 0x08;      // DCD changed
constexpr ULONG MS_CTS_ON = 0x10;
constexpr ULONG MS_DSR_ON = 0x20;
constexpr ULONG MS_RING_ON = 0x40;
constexpr ULONG MS_RLSD_ON = 0x80;

// ---- _COMSTAT.BitMask ---------------------------------------------------------------------
constexpr ULONG fCtsHold = 0x01;
constexpr ULONG fDsrHold = 0x02;
constexpr ULONG fRlsdHold = 0x04;
constexpr ULONG fXoffHold = 0x08;
constexpr ULONG fXoffSent = 0x10;
constexpr ULONG fEof = 0x20;
constexpr ULONG fTxim = 0x40;

// ---- Escape functions (PortEscapeFunction lFunc) ------------------------------------------
constexpr ULONG SETXOFF = 1;
constexpr ULONG SETXON = 2;
constexpr ULONG SETRTS = 3;
constexpr ULONG CLRRTS = 4;
constexpr ULONG SETDTR = 5;
constexpr ULONG CLRDTR = 6;
constexpr ULONG RESETDEV = 7;
constexpr ULONG GETLPTMAX = 8;
constexpr ULONG GETCOMMAX = 9;
constexpr ULONG GETCOMBASEIRQ = 10;
constexpr ULONG GETCOMBASEIRQ1 = 11;
constexpr ULONG SETBREAK = 12;
constexpr ULONG CLRBREAK = 13;
constexpr ULONG CLRTIMERLOGIC = 16;
constexpr ULONG SETUPDATETIMEADDR = 19;
constexpr ULONG IGNOREERRORONREADS = 20;
constexpr ULONG ENABLETIMERLOGIC = 21;
constexpr ULONG PEEKCHAR = 200;

// ---- PortPurge queue codes -------------------------------------------------------------------
constexpr ULONG PURGE_TRANSMIT_QUEUE = 0;
constexpr ULONG PURGE_RECEIVE_QUEUE = 1;

// ---- _COMMPROP values ---------------------------------------------------------------------------
constexpr ULONG SP_SERIALCOMM = 0x00000001;
constexpr ULONG PST_RS232 = 0x00000001;
constexpr ULONG BAUD_075 = 0x00000001;
constexpr ULONG BAUD_110 = 0x00000002;
constexpr ULONG BAUD_134_5 = 0x00000004;
constexpr ULONG BAUD_150 = 0x00000008;
constexpr ULONG BAUD_300 = 0x00000010;
constexpr ULONG BAUD_600 = 0x00000020;
constexpr ULONG BAUD_1200 = 0x00000040;
constexpr ULONG BAUD_1800 = 0x00000080;
constexpr ULONG BAUD_2400 = 0x00000100;
constexpr ULONG BAUD_4800 = 0x00000200;
constexpr ULONG BAUD_7200 = 0x00000400;
constexpr ULONG BAUD_9600 = 0x00000800;
constexpr ULONG BAUD_14400 = 0x00001000;
constexpr ULONG BAUD_19200 = 0x00002000;
constexpr ULONG BAUD_38400 = 0x00004000;
constexpr ULONG BAUD_56K = 0x00008000;
constexpr ULONG BAUD_128K = 0x00010000;
constexpr ULONG BAUD_115200 = 0x00020000;
constexpr ULONG BAUD_57600 = 0x00040000;
constexpr ULONG PCF_DTRDSR = 0x0001;
constexpr ULONG PCF_RTSCTS = 0x0002;
constexpr ULONG PCF_RLSD = 0x0004;
constexpr ULONG PCF_PARITY_CHECK = 0x0008;
constexpr ULONG PCF_XONXOFF = 0x0010;
constexpr ULONG PCF_SETXCHAR = 0x0020;
constexpr ULONG PCF_TOTALTIMEOUTS = 0x0040;
constexpr ULONG PCF_INTTIMEOUTS = 0x0080;
constexpr ULONG SP_PARITY = 0x0001;
constexpr ULONG SP_BAUD = 0x0002;
constexpr ULONG SP_DATABITS = 0x0004;
constexpr ULONG SP_STOPBITS = 0x0008;
constexpr ULONG SP_HANDSHAKING = 0x0010;
constexpr ULONG SP_PARITY_CHECK = 0x0020;
constexpr USHORT DATABITS_5 = 0x0001;
constexpr USHORT DATABITS_6 = 0x0002;
constexpr USHORT DATABITS_7 = 0x0004;
constexpr USHORT DATABITS_8 = 0x0008;
constexpr USHORT STOPBITS_10 = 0x0001;
constexpr USHORT STOPBITS_15 = 0x0002;
constexpr USHORT STOPBITS_20 = 0x0004;
constexpr USHORT PARITY_NONE = 0x0100;
constexpr USHORT PARITY_ODD = 0x0200;
constexpr USHORT PARITY_EVEN = 0x0400;
constexpr USHORT PARITY_MARK = 0x0800;
constexpr USHORT PARITY_SPACE = 0x1000;

#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(_COMMTIMEOUTS) == 20);
static_assert(sizeof(PortFunctions) == 24 * 4);
static_assert(sizeof(_PortData) == 148);
static_assert(offsetof(_PortData, PDVersion) == 2);
static_assert(offsetof(_PortData, PDfunctions) == 4);
static_assert(offsetof(_PortData, PDNumFunctions) == 8);
static_assert(offsetof(_PortData, dwLastError) == 12);
static_assert(offsetof(_PortData, dwClientEventMask) == 16);
static_assert(offsetof(_PortData, dwCallerVMId) == 44);
static_assert(offsetof(_PortData, dwDetectedEvents) == 48);
static_assert(offsetof(_PortData, dwCommError) == 52);
static_assert(offsetof(_PortData, bMSRShadow) == 56);
static_assert(offsetof(_PortData, QInAddr) == 60);
static_assert(offsetof(_PortData, QInSize) == 64);
static_assert(offsetof(_PortData, QOutAddr) == 68);
static_assert(offsetof(_PortData, QOutSize) == 72);
static_assert(offsetof(_PortData, QInCount) == 76);
static_assert(offsetof(_PortData, QInGet) == 80);
static_assert(offsetof(_PortData, QInPut) == 84);
static_assert(offsetof(_PortData, QOutCount) == 88);
static_assert(offsetof(_PortData, QOutGet) == 92);
static_assert(offsetof(_PortData, QOutPut) == 96);
static_assert(offsetof(_PortData, cmto) == 108);
static_assert(offsetof(_PortData, dwLastReceiveTime) == 136);
#endif
static_assert(sizeof(_DCB) == 48);
static_assert(offsetof(_DCB, BaudRate) == 4);
static_assert(offsetof(_DCB, XonLim) == 12);
static_assert(offsetof(_DCB, XoffLim) == 16);
static_assert(offsetof(_DCB, ByteSize) == 22);
static_assert(offsetof(_DCB, StopBits) == 24);
static_assert(offsetof(_DCB, XonChar) == 25);
static_assert(offsetof(_DCB, EvtChar2) == 30);
static_assert(offsetof(_DCB, RlsTimeout) == 32);
static_assert(offsetof(_DCB, TxDelay) == 44);
static_assert(sizeof(_COMSTAT) == 12);
static_assert(sizeof(_COMMPROP) == 64);
static_assert(offsetof(_COMMPROP, dwCurrentTxQueue) == 44);
static_assert(sizeof(WIN32_DCB) == 28);
static_assert(sizeof(COMMCONFIG) == 52);
static_assert(offsetof(COMMCONFIG, dwProviderSubType) == 36);
