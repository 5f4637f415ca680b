// The vendor command channel and the converter's command set.
//
// Every command is a vendor control transfer to the device (recipient device) on the
// default pipe, with wValue 0, wIndex 0 and one data byte.
#pragma once

#include "platform/usb.h"
#include "platform/wdm.h"

struct OurPort;

// 1 while the driver is loaded: set by every AddDevice, cleared by every removal (one flag
// for all converters; core/device.cpp). While it is 0 the channel refuses every request.
extern UCHAR PlugIn;

// ---- The command set ------------------------------------------------------------------

constexpr UCHAR VENDOR_REQUEST_TYPE_OUT = 0x40;  // host-to-device, vendor, device
constexpr UCHAR VENDOR_REQUEST_TYPE_IN = 0xC0;   // device-to-host, vendor, device

constexpr UCHAR VENDOR_GET_MODEM_STATUS = 2;   // in:  modem status byte (MSR_ bits)
constexpr UCHAR VENDOR_SET_BAUD_CODE = 5;      // out: baud code 1..12
constexpr UCHAR VENDOR_SET_LINE_CONTROL = 7;   // out: line control byte (LCR_ bits)
constexpr UCHAR VENDOR_SEND_IMMEDIATE = 8;     // out: one character, outside the data stream
constexpr UCHAR VENDOR_SET_MODEM_CONTROL = 10; // out: modem control byte (MCR_ bits)
constexpr UCHAR VENDOR_BAUD_CHANGED = 11;      // out: 0, right after every request 5
constexpr UCHAR VENDOR_SET_CTS_HANDSHAKE = 12; // out: 1 = output flow control by CTS

// Line control byte (request 7).
constexpr UCHAR LCR_WORD_LENGTH_MASK = 0x03;  // 0 = 5 bits ... 3 = 8 bits
constexpr UCHAR LCR_EXTRA_STOP_BIT = 0x04;    // 1.5 stop bits with 5-bit words, else 2
constexpr UCHAR LCR_PARITY_ENABLE = 0x08;
constexpr UCHAR LCR_EVEN_PARITY = 0x10;
constexpr UCHAR LCR_STICK_PARITY = 0x20;
constexpr UCHAR LCR_BREAK = 0x40;

// Modem control byte (request 10).
constexpr UCHAR MCR_DTR = 0x01;
constexpr UCHAR MCR_RTS = 0x02;
constexpr UCHAR MCR_OUT2 = 0x08;  // always set by the driver

// Modem status byte (request 2 and the interrupt pipe's report).
constexpr UCHAR MSR_DELTA_CTS = 0x01;
constexpr UCHAR MSR_DELTA_DSR = 0x02;
constexpr UCHAR MSR_TRAILING_RI = 0x04;
constexpr UCHAR MSR_DELTA_DCD = 0x08;
constexpr UCHAR MSR_CTS = 0x10;
constexpr UCHAR MSR_DSR = 0x20;
constexpr UCHAR MSR_RI = 0x40;
constexpr UCHAR MSR_DCD = 0x80;

// Baud codes of request 5: the divisor of a 115200 baud base clock for each code 1..12.
struct VendorBaudCode {
    UCHAR Code;
    ULONG BaudRate;
    USHORT Divisor;
};
inline constexpr VendorBaudCode VendorBaudCodes[] = {
    {1, 300, 384},    {2, 600, 192},    {3, 1200, 96},    {4, 2400, 48},
    {5, 3600, 32},    {6, 4800, 24},    {7, 7200, 16},    {8, 9600, 12},
    {9, 19200, 6},    {10, 38400, 3},   {11, 57600, 2},   {12, 115200, 1},
};

// The baud code for a divisor; any divisor not in the table gives code 12.
constexpr UCHAR VendorBaudCodeFromDivisor(ULONG Divisor)
{
    for (const VendorBaudCode& c : VendorBaudCodes)
        if (c.Divisor == Divisor)
            return c.Code;
    return 12;
}

// TRUE when the divisor has a baud code of its own.
constexpr BOOLEAN VendorBaudCodeKnown(ULONG Divisor)
{
    for (const VendorBaudCode& c : VendorBaudCodes)
        if (c.Divisor == Divisor)
            return TRUE;
    return FALSE;
}

// ---- The channel ----------------------------------------------------------------------

// Called when a request has finished: (port, context, status).
typedef VOID (*PVENDOR_COMMAND_COMPLETION)(OurPort* Port, PVOID Context, NTSTATUS Status);

// Sends one vendor request to the device bound to Port (Port->m_pDeviceObject).
//   Buffer: the bytes to send, or where the bytes received go.
//   LpLength: on entry the data length, on success the bytes transferred; NULL = no data.
//   DirectionIn: nonzero for a device-to-host request.
// Below DISPATCH_LEVEL the request runs at once (the caller blocks) and its status is
// returned, after Completion (if any) was called with it. At DISPATCH_LEVEL or above the
// request is copied (data bytes and length included) into a work record, queued to the
// system worker thread and STATUS_PENDING is returned (the request holds Port's record,
// m_dwRequests, until it has run): *LpLength is set to 0 at once and
// neither Buffer nor LpLength is touched again (the caller's storage may be gone by then);
// bytes that a queued device-to-host request receives are dropped, and its status goes
// only to Completion. STATUS_INSUFFICIENT_RESOURCES: PlugIn is 0, the port is bound to no
// device, or pool is exhausted.
NTSTATUS USBKDX_ControlVendorCommand(OurPort* Port, UCHAR Request, USHORT Value, USHORT Index,
                                     PVOID Buffer, PULONG LpLength, UCHAR DirectionIn,
                                     PVENDOR_COMMAND_COMPLETION Completion, PVOID Context);

// Performs one request synchronously (PASSIVE_LEVEL) and returns its status. On success
// with LpLength set, *LpLength gets the bytes transferred and, for a device-to-host request,
// that many bytes are copied to Buffer; on failure neither is written.
NTSTATUS USBKDX_ControlVendorCommandWorker(OurPort* Port, UCHAR Request, USHORT Value,
                                           USHORT Index, PVOID Buffer, PULONG LpLength,
                                           UCHAR DirectionIn);

// The work-item routine: runs a queued request on the worker thread (refused with
// STATUS_INSUFFICIENT_RESOURCES when its port left the port list meanwhile), calls its
// completion routine, releases the work record and lets the port record go.
VOID USBKDX_CommandWorkItem(PVOID WorkRecord);

// ---- Command-set helpers (each one request through the channel, no completion) --------

// Sends a one-byte host-to-device request (5, 7, 8, 10, 11, 12).
inline NTSTATUS VendorWriteByte(OurPort* Port, UCHAR Request, UCHAR Data)
{
    ULONG length = 1;
    return USBKDX_ControlVendorCommand(Port, Request, 0, 0, &Data, &length, 0, nullptr, nullptr);
}

// Reads the modem status byte (request 2). *Status is written only when a byte came back
// synchronously; Received (optional) gets the bytes received.
inline NTSTATUS VendorReadModemStatus(OurPort* Port, PUCHAR Status, PULONG Received = nullptr)
{
    ULONG length = 1;
    NTSTATUS status = USBKDX_ControlVendorCommand(Port, VENDOR_GET_MODEM_STATUS, 0, 0, Status,
                                                  &length, 1, nullptr, nullptr);
    if (Received)
        *Received = length;
    return status;
}
