// The exports that create and remove port records, and the records kept aside while a
// client holds them or their converter goes. The record itself is records/our_port.h.
#pragma once

#include "platform/wdm.h"
#include "records/our_port.h"

// Creates the record of port `name` (copied with a limit of 8 characters), keeps the three
// values, sets the signature, the port-open entry and a 397-byte staging buffer, appends
// it to pOurPort and binds it to the converter whose COM name equals the port's name.
// Returns the record, or NULL (pool exhausted, or no converter carries the name) with the
// list as it was. PASSIVE_LEVEL.
OurPort* KDXUSB_CreatePort(PCHAR name, ULONG param1, ULONG param2, ULONG param3);

// Closes each record of the list that is open, stops the driver's timers, and releases the
// records and their buffers; the list is empty afterwards. A record that requests still
// carry after their cancellation waits (m_dwRequests) leaves the list unbound and is
// released by the return of its last request. A converter may be removed during the waits.
// PASSIVE_LEVEL.
VOID KDXUSB_DeleteAll(VOID);

// The port-record state of a freshly loaded image: no records waiting aside for their
// client's close or being released (those of an earlier load went with its pool; the records
// waiting for their last request are the engine's, NC_InitEngineTimers). Called by
// DriverEntry.
VOID NC_InitPortRecords();

// Called first by _Close: when KDXUSB_DeleteAll took Port off the list while a client held
// it open, the record goes now (or with its last request) and TRUE is returned; the caller
// must not touch it.
BOOLEAN NC_ReleaseHeldPort(OurPort* Port);
// Releases every record still held that way (driver unload).
VOID NC_ReleaseHeldPorts();
