// The per-converter record kept in the extension of each functional device object.
//
// Every part of the driver reaches a converter through this record: the device stack
// (PhysicalDevice, LowerDevice), the descriptors and pipe information of its configuration,
// the VCOMM port bound to it, the three pipe request slots and the text of its COM number.
// The record is byte-packed; IoCreateDevice allocates it and NC_CreateDeviceObject zeroes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/usb.h"
#include "platform/wdm.h"
#include "records/pipe_slot.h"

// The VCOMM port record (records/our_port.h); only its address is kept here.
struct OurPort;

#pragma pack(push, 1)
struct DeviceExtension {
    PDEVICE_OBJECT PhysicalDevice;              // the physical device object handed to AddDevice
    PDEVICE_OBJECT LowerDevice;                 // what IoAttachDeviceToDeviceStack returned
    UCHAR Started;                              // 1 from start handling until the next stop/removal
    PUSB_CONFIGURATION_DESCRIPTOR ConfigDesc;   // only while the configuration runs
    PUSB_DEVICE_DESCRIPTOR DeviceDesc;          // 18 bytes, from start until removal
    PUSBD_INTERFACE_INFORMATION InterfaceInfo;  // copy of the selected interface, or NULL
    OurPort* AttachedPort;                      // the bound port record, or NULL
    PipeSlot InSlot;                            // bulk IN  (pipe 1)
    PipeSlot OutSlot;                           // bulk OUT (pipe 2)
    PipeSlot IntSlot;                           // interrupt IN (pipe 0)
    char ComNumber[5];                          // NUL-terminated decimal digits of the COM number
};
#pragma pack(pop)

// Roles of the pipe entries of InterfaceInfo.
constexpr ULONG NC_PIPE_INTERRUPT_IN = 0;
constexpr ULONG NC_PIPE_BULK_IN = 1;
constexpr ULONG NC_PIPE_BULK_OUT = 2;

// The DeviceExtension of one of this driver's functional device objects.
inline DeviceExtension* NC_GetExtension(PDEVICE_OBJECT DeviceObject)
{
    return static_cast<DeviceExtension*>(DeviceObject->DeviceExtension);
}

// TRUE when the stored interface information has the pipe entry Pipe. A device may
// present fewer than the three pipes of the converter's interface; its missing pipes are
// never addressed.
inline BOOLEAN NC_HasPipe(const DeviceExtension* Ext, ULONG Pipe)
{
    PUSBD_INTERFACE_INFORMATION info = Ext->InterfaceInfo;
    return info && Pipe < info->NumberOfPipes;
}

#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(offsetof(DeviceExtension, PhysicalDevice) == 0);
static_assert(offsetof(DeviceExtension, LowerDevice) == 4);
static_assert(offsetof(DeviceExtension, Started) == 8);
static_assert(offsetof(DeviceExtension, ConfigDesc) == 9);
static_assert(offsetof(DeviceExtension, DeviceDesc) == 13);
static_assert(offsetof(DeviceExtension, InterfaceInfo) == 17);
static_assert(offsetof(DeviceExtension, AttachedPort) == 21);
static_assert(offsetof(DeviceExtension, InSlot) == 25);
static_assert(offsetof(DeviceExtension, OutSlot) == 49);
static_assert(offsetof(DeviceExtension, IntSlot) == 73);
static_assert(offsetof(DeviceExtension, ComNumber) == 97);
static_assert(sizeof(DeviceExtension) == 102);
#endif
