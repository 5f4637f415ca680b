// The VCOMM port functions of this driver and its port-open entry.
//
// Every function takes the port handle (the address of the record's m_pd) first and runs
// at thread level (PASSIVE_LEVEL) unless noted; most may block the caller (vendor requests,
// request cancellation, read and write time-outs). On failure m_pd.dwLastError holds the
// reason.
#pragma once

#include "platform/vcomm.h"
#include "platform/vmm.h"
#include "platform/wdm.h"
#include "engine/engine.h"

struct OurPort;

// The record of a port handle, and back.
OurPort* NC_PortFromHandle(HPORT hPort);
HPORT NC_HandleFromPort(OurPort* Port);

// ---- Open, set-up, close --------------------------------------------------------------

// VCOMM's port-open entry: the handle of the port named Name, or 0 with IE_HARDWARE (no
// such port) or IE_OPEN (already open) at lpError.
HPORT _PreOpen(PCHAR Name, ULONG VMHandle, LONG* lpError);
// Resets the record for a new opening; always 1.
ULONG _Open(OurPort* Port, ULONG VMHandle, LONG* lpError);
BOOL _Setup(HPORT hPort, PUCHAR RxQueue, ULONG RxLength, PUCHAR TxQueue, ULONG TxLength);
BOOL _Close(HPORT hPort);
// A converter was bound again to Port while a client holds it open: the line state goes
// back to the converter and the engine runs again, without a call from the client.
VOID NC_PortRebound(OurPort* Port);

// ---- Line settings --------------------------------------------------------------------

BOOL _SetCommState(HPORT hPort, _DCB* pDcb, ULONG ActionMask);
BOOL _GetCommState(HPORT hPort, _DCB* pDcb);
BOOL _SetCommConfig(HPORT hPort, _COMMCONFIG* lpCommConfig, ULONG dwSize);
BOOL _GetCommConfig(HPORT hPort, _COMMCONFIG* lpCommConfig, PULONG lpSize);
BOOL _CheckState(OurPort* Port, const _DCB* pDcb, ULONG ActionMask);
VOID _EndSetState(OurPort* Port, ULONG Changed);
// Sends the port's whole line state (line control, baud, handshake, modem control, then a
// fresh modem status) to a converter that came back under an open port.
VOID NC_RestoreLine(OurPort* Port);
// TRUE when the converter has a baud code for BaudRate (a rate or a CBR_ index).
BOOL NC_BaudRateRunnable(ULONG BaudRate);

// ---- Modem lines, escapes, errors -----------------------------------------------------

BOOL _EscapeFunction(HPORT hPort, ULONG lFunc, ULONG_PTR InData, PVOID OutData);
BOOL _SecondaryEscapeFunction(ULONG lFunc, ULONG_PTR InData, PVOID OutData, OurPort* Port);
BOOL _TransmitChar(HPORT hPort, CHAR ch);
BOOL _GetModemStatus(HPORT hPort, PULONG lpModemStatus);
BOOL _SetModemStatusShadow(HPORT hPort, PUCHAR pMSRShadow);
BOOL _GetProperties(HPORT hPort, _COMMPROP* lpCommProp);
BOOL _ClearError(HPORT hPort, _COMSTAT* lpComstat, LONG* lpErrors);
BOOL _GetError(HPORT hPort, LONG* lpError);

// ---- Queues ---------------------------------------------------------------------------

BOOL _Write(HPORT hPort, PCHAR lpBuffer, ULONG cbToWrite, PULONG lpcbWritten);
BOOL _GetQueueStatus(HPORT hPort, _COMSTAT* lpComStat);
BOOL _Purge(HPORT hPort, ULONG dwQueue);
BOOL _Read(HPORT hPort, PCHAR lpBuffer, ULONG cbToRead, PULONG lpcbRead);

// ---- Events and callbacks -------------------------------------------------------------

BOOL _SetEventMask(HPORT hPort, ULONG dwMask, PULONG lpEvents);
BOOL _GetEventMask(HPORT hPort, ULONG dwMaskToClear, PULONG lpEvents);
BOOL _EnableNotification(HPORT hPort, PCOMM_NOTIFY_PROC lpEventNotify, ULONG_PTR dwRefData);
BOOL _SetReadCallback(HPORT hPort, ULONG dwRxTrigger, PCOMM_NOTIFY_PROC lpReadNotify, ULONG_PTR dwRefData);
BOOL _SetWriteCallback(HPORT hPort, ULONG dwTxTrigger, PCOMM_NOTIFY_PROC lpWriteNotify, ULONG_PTR dwRefData);

// ---- Shared values --------------------------------------------------------------------

// BaudRate given to a port at open.
extern ULONG sdwBaudRate;

// The flow-control characters: a new port's XonChar and XoffChar, and what the SETXON and
// SETXOFF escapes send.
constexpr UCHAR NC_XON_CHAR = 0x11;
constexpr UCHAR NC_XOFF_CHAR = 0x13;

// The port function table handed to VCOMM in every port data block (23 functions used).
extern PortFunctions _VcommFuncList;
