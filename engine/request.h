// The three request chains of a port (engine-internal): what each one sends, how a chain
// starts, and what a request that came back to its completion routine means.
#pragma once

#include "engine/engine.h"
#include "engine/pipe_slot.h"
#include "platform/wdm.h"
#include "records/device_extension.h"

struct OurPort;

// The chains, in the order the port's requests are cancelled: receive, transmit, status.
enum class NC_Chain : UCHAR {
    Receive,
    Transmit,
    Status,
};

// What every request of one chain is.
struct NC_CHAIN {
    PipeSlot DeviceExtension::*Slot;    // the slot that owns the chain's request
    ULONG Pipe;                         // its pipe: the entry of InterfaceInfo (NC_PIPE_*)
    PIO_COMPLETION_ROUTINE Completion;  // its completion routine
    BOOLEAN ExtraLocation;              // one stack location more than LowerDevice has
    BOOLEAN ResendsResting;             // a start sends a request resting in the slot again
                                        // (otherwise it releases it and allocates a new one)
    ULONG TransferFlags;                // USBD_TRANSFER_* of every transfer
};

inline constexpr NC_CHAIN NC_Chains[] = {
    {&DeviceExtension::InSlot, NC_PIPE_BULK_IN, NC_InFifo_Complete, TRUE, FALSE,
     USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK},
    {&DeviceExtension::OutSlot, NC_PIPE_BULK_OUT, NC_OutFifo_Complete, FALSE, TRUE, USBD_SHORT_TRANSFER_OK},
    {&DeviceExtension::IntSlot, NC_PIPE_INTERRUPT_IN, NC_Interrupt_Complete, FALSE, FALSE,
     USBD_TRANSFER_DIRECTION_IN},
};

constexpr const NC_CHAIN& NC_ChainOf(NC_Chain Chain)
{
    return NC_Chains[static_cast<UCHAR>(Chain)];
}

inline PipeSlot* NC_ChainSlot(DeviceExtension* Ext, NC_Chain Chain)
{
    return &(Ext->*NC_ChainOf(Chain).Slot);
}

// The extension of the converter bound to Port, or NULL when the port is bound to none.
DeviceExtension* NC_BoundExtension(const OurPort* Port);

// The opening of a chain's start: makes the chain's request in the slot of the converter
// bound to Port ready to be filled and sent, with Buffer as the memory it transfers.
// STATUS_SUCCESS with *Ext set when it is; STATUS_UNSUCCESSFUL when the port is bound to no
// converter, or the pipe, the slot's URB or Buffer is missing; STATUS_PENDING when the slot's
// request is still with the lower driver (a cancel that timed out; its completion releases
// it); STATUS_INSUFFICIENT_RESOURCES when no request can be allocated.
NTSTATUS NC_PrepareChainStart(OurPort* Port, NC_Chain Chain, const VOID* Buffer, DeviceExtension** Ext);

// Allocates the slot's request: one stack location more than LowerDevice has with
// ExtraLocation, as many otherwise; initialised for LowerDevice's count.
BOOLEAN NC_AllocateSlotRequest(DeviceExtension* Ext, PipeSlot* Slot, BOOLEAN ExtraLocation);

// Fills the slot's URB as a bulk-or-interrupt transfer and passes the slot's request to
// LowerDevice with Completion (on success, error and cancel) and Port as context. The
// request holds the port until it is back.
VOID NC_SendPipeRequest(DeviceExtension* Ext, PipeSlot* Slot, USBD_PIPE_HANDLE Pipe, ULONG Flags,
                        PVOID Buffer, ULONG Length, PIO_COMPLETION_ROUTINE Completion, OurPort* Port);

// NC_SendPipeRequest for the chain: its slot, pipe, transfer flags and completion routine.
VOID NC_SendChainRequest(DeviceExtension* Ext, NC_Chain Chain, PVOID Buffer, ULONG Length, OurPort* Port);

// What a request that came back means for its chain.
enum class NC_Returned : UCHAR {
    Done,       // STATUS_SUCCESS: take what it carried and send it again
    Stalled,    // a nonzero status below 0x40000000: it rests in its slot
    Cancelled,  // STATUS_CANCELLED
    Failed,     // any other status of 0x40000000 or above (informational, warning, error)
    Forgotten,  // no longer its slot's request (a cancel timed out), its port's converter is
                // gone, or the record went while it was out: already released, nothing
                // more to do with it
};

// The first step of each chain's completion routine: gives the port's hold back, releases a
// request that no slot owns any more, and classifies the rest by its final status. For any
// result but Forgotten, *Ext is the extension of the converter bound to the port, whose
// chain slot still holds Irp.
NC_Returned NC_ChainRequestBack(OurPort* Port, NC_Chain Chain, PIRP Irp, DeviceExtension** Ext);

// A request that ended by cancellation or failure: releases it; when it is still the
// slot's own request, empties the slot and signals its event. (A request the slot forgot
// after a timed-out cancel is only released.)
VOID NC_ReleaseSlotRequest(PipeSlot* Slot, PIRP Irp);

// TRUE while the request is with the lower driver (sent and not yet completed back to us).
BOOLEAN NC_RequestWithLowerDriver(PIRP Irp);

// TRUE when the port list holds a "PORT" record: the polls have a port to serve.
BOOLEAN NC_AnyPortRecord();

// TRUE for a port that is open and not being closed: the only ones the timers serve.
BOOLEAN NC_PortRunning(const OurPort* Port);
