// The request slot of one converter pipe: its request, its URB and the event that signals
// the request's end. The slots' routines (allocation, sending, cancellation) are engine/.
#pragma once

#include <cstdint>

#include "platform/usb.h"
#include "platform/wdm.h"

#pragma pack(push, 1)
struct PipeSlot {
    PIRP Irp;      // the pipe's own request, or NULL
    PURB Urb;      // 72-byte bulk-or-interrupt transfer URB, or NULL while unbound
    KEVENT Event;  // notification event: the request ended by cancellation or failure
};
#pragma pack(pop)

// A bulk-or-interrupt transfer URB (72 bytes where pointers are 4 bytes): the URB buffer of
// each slot, and the URB of a diagnostic transfer.
constexpr USHORT NC_URB_BULK_SIZE = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);

#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(PipeSlot) == 24);  // IRP pointer, URB pointer, 16-byte KEVENT
#endif
