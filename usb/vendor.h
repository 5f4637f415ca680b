// The vendor command channel: the one way the driver sends the converter's command set
// (usb/command_set.h).
#pragma once

#include "platform/usb.h"
#include "platform/wdm.h"
#include "usb/command_set.h"

struct OurPort;

// 1 while the driver is loaded: set by every AddDevice, cleared by every removal (one flag
// for all converters; core/device.cpp). While it is 0 the channel refuses every request.
extern UCHAR PlugIn;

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
    NTSTATUS status = USBKDX_ControlVendorCommand(Port, NC_VENDOR_GET_MODEM_STATUS, 0, 0, Status,
                                                  &length, 1, nullptr, nullptr);
    if (Received)
        *Received = length;
    return status;
}
