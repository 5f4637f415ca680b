// What the start, stop and removal paths call in the COM numbering and binding code and in
// the pipe slots (defined in binding/ and engine/).
#pragma once

#include "engine/pipe_slot.h"
#include "platform/wdm.h"

// The converter's stored COM number in packed BCD, 255 when none is stored yet.
ULONG TOLVEK_Init_VxD();
// Creates the converter's COM name entry from its ComNumber and its slots' URB buffers.
BOOLEAN AddUsbComPort(PDEVICE_OBJECT DeviceObject);
// Unbinds the converter's port, frees its slots' URB buffers, removes its COM name entry.
BOOLEAN DeleteUsbComPort(PDEVICE_OBJECT DeviceObject);
// Cancels the slot's request and waits up to 500 ms for it to end; TRUE when it ended.
BOOLEAN CancelIrp(PipeSlot* Slot);
