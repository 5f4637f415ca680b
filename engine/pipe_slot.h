// The request slot of one converter pipe, and the cancellation of its request.
//
// Each converter has three slots in its DeviceExtension: InSlot (bulk IN), OutSlot (bulk
// OUT) and IntSlot (interrupt IN). A slot owns its request: the path's start routine
// allocates it (engine/request.h: one spare stack location for bulk IN), every successful
// completion resends it, and a completion by cancellation or failure releases it, empties
// the slot and signals the event. A request that the lower driver holds is never released.
#pragma once

#include "platform/wdm.h"
#include "records/pipe_slot.h"

struct OurPort;

// How long a cancellation is waited for: 500 ms, relative, in 100-ns units.
constexpr LONGLONG NC_CANCEL_WAIT = -5000000;

// Cancels the slot's request and waits up to 500 ms for its completion routine to signal
// the slot's event. TRUE at once when the slot has no request; TRUE when the request ended
// in time; FALSE on time-out (the slot keeps its request). A request that came back during
// the wait and rests in its slot (a stall) is left with its cancel flag clear, ready to be
// sent again. A second caller while one waits joins that wait (with its own 500 ms).
// PASSIVE_LEVEL only.
BOOLEAN CancelIrp(PipeSlot* Slot);

// CancelIrp on the InSlot / IntSlot of the converter bound to Port; TRUE at once when the
// port is bound to no device object. On a time-out the slot keeps its request, which the
// completion routine releases when the lower driver returns it. PASSIVE_LEVEL only.
BOOLEAN CancelInIrp(OurPort* Port);
BOOLEAN CancelIntIrp(OurPort* Port);

// CancelIrp on the OutSlot; on a time-out the slot forgets its request (the next transmit
// start allocates a new one) and FALSE is returned; the completion routine releases the
// forgotten request when the lower driver returns it. PASSIVE_LEVEL only.
BOOLEAN CancelOutIrp(OurPort* Port);

// The slot forgets its request, which is still with the lower driver, and the URB that the
// request carries (both belong to the request now, NC_FreeSlotIrp); the slot gets a fresh
// zeroed URB, or none when the pool is exhausted (its path then stays stopped until the
// next binding).
VOID NC_SlotLetGo(PipeSlot* Slot);

// The completion context (the OurPort) of a request of ours that the lower driver holds.
PVOID NC_RequestContext(PIRP Irp);

// Releases a request of Slot that has come back from the lower driver (cancellation or
// failure). Its URB goes with it when the slot let go of that URB while the request was in
// flight (a timed-out cancel, or the converter's binding removed meanwhile): such a URB
// belongs to the request alone. Slot NULL: the request belongs to no slot any more (its
// port lost its converter), so its URB is the request's too.
VOID NC_FreeSlotIrp(PipeSlot* Slot, PIRP Irp);
