// The hold that requests keep on their port record.
//
// Every request that carries a port record holds it: a pipe request from its sending until
// its completion routine has it back, a vendor request queued to the worker thread until it
// has run. Whatever is handed over while the port is held, a block freed or the record
// itself, stays until the last of its requests is back, since a request that outlived its
// cancel wait may still receive into or send from it, or reach the record through its
// context. The count of holds is the record's m_dwRequests.
#pragma once

#include "platform/wdm.h"

struct OurPort;

// A request carrying Port goes out (to the lower driver, or to the worker thread).
VOID NC_HoldPort(OurPort* Port);
// TRUE while a request carrying Port is out.
BOOLEAN NC_PortHeld(const OurPort* Port);

// A request carrying Port is back: called first by each pipe completion routine with the
// request, and with Irp NULL by a queued vendor request once it has run. With the last
// request back, the blocks kept for Port are freed. TRUE when Port is a record that was
// retired while the request was out: the request and the URB it carries are then released
// here, and the record with its last request; the caller must touch neither.
BOOLEAN NC_ReleasePortHold(OurPort* Port, PIRP Irp);

// Frees Block now when Port is not held; otherwise keeps it until the last request is back.
// PASSIVE_LEVEL, or any level when Port is not held.
VOID NC_FreeWhenIdle(OurPort* Port, PVOID Block);

// Frees the record with its buffers (ReleasePortBuffers) now when it is not held;
// otherwise retires it until its last request is back. The record must be on no list and
// bound to no converter.
VOID NC_FreePortWhenIdle(OurPort* Port);

// The state of a freshly loaded image: nothing kept (what an earlier load kept went with
// its pool). Called by NC_InitEngineTimers.
VOID NC_InitPortHolds();
