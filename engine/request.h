// Sending the pipe requests of the three chains (engine-internal helpers).
#pragma once

#include "engine/pipe_slot.h"
#include "platform/wdm.h"
#include "records/device_extension.h"

struct OurPort;

// Allocates the slot's request: one stack location more than LowerDevice has for the bulk
// IN slot (ExtraLocation), as many for the others; initialised for LowerDevice's count.
BOOLEAN NC_AllocateSlotRequest(DeviceExtension* Ext, PipeSlot* Slot, BOOLEAN ExtraLocation);

// Fills the slot's URB as a bulk-or-interrupt transfer and passes the slot's request to
// LowerDevice with Completion (on success, error and cancel) and Port as context.
VOID NC_SendPipeRequest(DeviceExtension* Ext, PipeSlot* Slot, USBD_PIPE_HANDLE Pipe, ULONG Flags,
                        PVOID Buffer, ULONG Length, PIO_COMPLETION_ROUTINE Completion, OurPort* Port);

// A request that ended by cancellation or failure: releases it; when it is still the
// slot's own request, empties the slot and signals its event. (A request the slot forgot
// after a timed-out cancel is only released.)
VOID NC_ReleaseSlotRequest(PipeSlot* Slot, PIRP Irp);

// TRUE while the request is with the lower driver (sent and not yet completed back to us).
BOOLEAN NC_RequestWithLowerDriver(PIRP Irp);


// TRUE for a port that is open and not being closed: the only ones the timers serve.
BOOLEAN NC_PortRunning(const OurPort* Port);
