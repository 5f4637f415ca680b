// The request slot of one converter pipe: the IRP in flight, the pipe's 72-byte URB and
// the event its completion routine signals when a cancelled or failed request has ended.
#pragma once

#include "platform/usb.h"
#include "platform/wdm.h"

#pragma pack(push, 1)
struct PipeSlot {
    PIRP Irp;      // the pipe's own request, or NULL
    PURB Urb;      // 72-byte bulk-or-interrupt transfer URB, or NULL while unbound
    KEVENT Event;  // notification event: the request ended by cancellation or failure
};
#pragma pack(pop)
