// Synchronous USB requests and the configuration of a converter.
#pragma once

#include "platform/usb.h"
#include "platform/wdm.h"
#include "records/pipe_slot.h"

// Submits Urb to the device's LowerDevice and waits, without a time-out, until the bus
// driver has finished with it; the bus updates the URB in place. Returns the carrying IRP's
// final status (STATUS_INSUFFICIENT_RESOURCES if no IRP could be built). PASSIVE_LEVEL only.
NTSTATUS NC_CallUSBD(PDEVICE_OBJECT DeviceObject, PURB Urb);

// Start: marks the device Started, reads its device descriptor, then configures it.
NTSTATUS NC_StartDevice(PDEVICE_OBJECT DeviceObject);

// Reads the whole configuration descriptor (growing the buffer to wTotalLength) and
// selects the first interface.
NTSTATUS NC_ConfigureDevice(PDEVICE_OBJECT DeviceObject);

// Selects the configuration with its first interface (MaximumTransferSize 4096 per pipe)
// and keeps a copy of the interface information in InterfaceInfo. ConfigDesc's
// wTotalLength must not exceed the bytes the device wrote (NC_ConfigureDevice trims it).
NTSTATUS NC_SelectInterfaces(PDEVICE_OBJECT DeviceObject, PUSB_CONFIGURATION_DESCRIPTOR ConfigDesc);

// Stop: sends the deconfiguration request; STATUS_SUCCESS unless its URB cannot be allocated.
NTSTATUS NC_StopDevice(PDEVICE_OBJECT DeviceObject);

// URB sizes the driver builds: 72 (records/pipe_slot.h), 80 and 60 bytes where pointers are
// 4 bytes.
constexpr USHORT NC_URB_DESCRIPTOR_SIZE = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
constexpr USHORT NC_URB_VENDOR_SIZE = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
constexpr USHORT NC_URB_DECONFIGURE_SIZE = sizeof(struct _URB_SELECT_CONFIGURATION);
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(NC_URB_BULK_SIZE == 72 && NC_URB_DESCRIPTOR_SIZE == 80 && NC_URB_VENDOR_SIZE == 80 &&
              NC_URB_DECONFIGURE_SIZE == 60);
#endif
// The length field the selection request carries in its header.
constexpr USHORT NC_URB_SELECT_HEADER_LENGTH = 96;
constexpr ULONG NC_MAX_TRANSFER_SIZE = 4096;
// The first configuration-descriptor read: configuration, interface, one endpoint.
constexpr ULONG NC_FIRST_CONFIG_READ = 25;
