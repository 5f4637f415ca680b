// The driver image as the machine loads it: its entry point, the four functions it exports
// to the sibling enumerator, and the device descriptor block of its VxD facet.
//
// The driver defines one instance (WqnDriverImage); the machine and the enumerator see only
// this record, never the driver's own types. A port record returned by KDXUSB_CreatePort is
// opaque to them except for the port-open entry stored in it at PortOpenOffset.
#pragma once

#include <cstddef>

#include "platform/configmg.h"
#include "platform/vcomm.h"
#include "platform/wdm.h"

struct WQN_DRIVER_IMAGE {
    const char* FileName;  // "WQNWDM.SYS"

    // Called once when the image is loaded; registers dispatch routines and AddDevice.
    NTSTATUS (*DriverEntry)(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

    // Creates the port record for the COM name `name` and binds it to the converter carrying
    // that name. The three values are kept in the record and not used. Returns the record, or
    // NULL when no converter carries the name or pool is exhausted. PASSIVE_LEVEL.
    PVOID (*KDXUSB_CreatePort)(PCHAR name, ULONG p1, ULONG p2, ULONG p3);

    // Closes the port records that are open, stops the driver's timers and releases the
    // records; the port list is empty afterwards (a record that requests the bus still holds
    // carry goes when the last of them comes back). PASSIVE_LEVEL.
    VOID (*KDXUSB_DeleteAll)(VOID);

    // Numbers the converter that has waited longest with the packed-BCD PortNumber (COM12 is
    // 0x12, at most four digits). FALSE when no converter waits or naming failed.
    BOOLEAN (*KDXUSB_SetCommPort)(ULONG PortNumber);

    // The packed-BCD number that the device-tree lookup found at the latest start that found
    // one; 0 until then.
    ULONG (*KDXUSB_GetComPortNumber)(VOID);

    // The VxD facet's device descriptor block.
    const VxD_Desc_Block* Ddb;

    // Byte offset in a port record of its port-open entry (a PCOMM_PORT_OPEN), which the
    // enumerator hands to VCOMM for the port's name.
    size_t PortOpenOffset;
};

// The driver's image; defined by the driver.
extern const WQN_DRIVER_IMAGE WqnDriverImage;

// The port-open entry stored in a port record returned by KDXUSB_CreatePort.
inline PCOMM_PORT_OPEN WqnPortRecordOpenEntry(const WQN_DRIVER_IMAGE& image, const void* record)
{
    PCOMM_PORT_OPEN entry = nullptr;
    const auto* bytes = static_cast<const unsigned char*>(record) + image.PortOpenOffset;
    __builtin_memcpy(&entry, bytes, sizeof entry);
    return entry;
}
