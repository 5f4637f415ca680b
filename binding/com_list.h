// The COM name list, the numbering queue and the binding of port records to converters.
//
// A converter gets a COM name entry ("COM" + its ComNumber) when its number is known: at
// start when the device-tree lookup found a stored number, or when the enumerator numbers
// it through KDXUSB_SetCommPort after it waited in start order. A port record binds to the
// converter whose entry carries its name. Port numbers are packed BCD (COM12 is 0x12).
//
// Callers: the Plug and Play paths, the enumerator's export calls and VCOMM's open and
// close, all at PASSIVE_LEVEL in the caller's thread; nothing here takes a lock.
#pragma once

#include "platform/wdm.h"

struct OurPort;

#pragma pack(push, 1)
// One entry of the COM name list. The anchor (first element) has no device and no name.
struct UsbCom {
    UsbCom* pNextCom;          // next entry, NULL at the tail
    UsbCom* pPrevCom;          // previous entry; the anchor for the first real entry
    PDEVICE_OBJECT pComDevice; // the converter's functional device object; NULL in the anchor
    CHAR szComName[8];         // "COM" + ComNumber, NUL-terminated
};
#pragma pack(pop)

// The anchor of the COM name list; NULL while the list has no entry (it is allocated by
// the first AddUsbComPort and released with the last entry).
extern UsbCom* pUsbCom;
// The numbering queue: converters that started before their COM number was known, in start
// order (defined in core/, which fills it at start).
constexpr ULONG NC_MAX_WAITING_DEVICES = 128;
extern PDEVICE_OBJECT gpDeviceObject[NC_MAX_WAITING_DEVICES];
extern UCHAR gcDeviceCount;  // index of the next free entry of gpDeviceObject
// Index of the next waiting converter to be numbered.
extern UCHAR gcCommCount;
// The packed-BCD port number that the device-tree lookup found at the latest start that
// found one; 0 until then (defined in core/).
extern ULONG gCurrentPort;

// Gives converter DeviceObject its COM name entry from its ComNumber and the 72-byte URB
// buffers of its three pipe slots; clears its AttachedPort. FALSE (nothing left allocated;
// the anchor only while other entries exist) when DeviceObject is NULL or pool is
// exhausted.
BOOLEAN AddUsbComPort(PDEVICE_OBJECT DeviceObject);

// Removes the converter's COM name entry: cuts the device link of every port bound to it,
// releases its URB buffers (a request still in flight keeps the buffer it carries, and the
// slot lets go of both: the request's completion releases them) and unlinks the entry. Also takes the converter out of the numbering queue.
// FALSE when the converter has no entry.
BOOLEAN DeleteUsbComPort(PDEVICE_OBJECT DeviceObject);

// Clears the device link of every record bound to DeviceObject, so that no port, open or
// closed, can reach a converter that has gone: those of the list, and those KDXUSB_DeleteAll
// is still releasing. Returns the number of records unbound.
ULONG NC_ForgetPortDevice(PDEVICE_OBJECT DeviceObject);

// Binds Port to the first converter (in list order) whose COM name equals the port's name
// byte for byte; FALSE when there is none.
BOOLEAN AttachFreeUsbComPort(OurPort* Port);

// Cancels the port's three pipe requests and clears its converter's back-link; the port
// keeps its device link. FALSE when the port is bound to no device. PASSIVE_LEVEL (waits
// up to 500 ms per request).
BOOLEAN UnattachUsbComPort(OurPort* Port);

// Takes DeviceObject out of the numbering queue if it waits there (stop or removal before
// it was numbered). TRUE if it was waiting.
BOOLEAN NC_LeaveNumberingQueue(PDEVICE_OBJECT DeviceObject);

// Exported: numbers the converter that has waited longest with the packed-BCD PortNumber
// and gives it its COM name entry. FALSE with nothing changed when no converter waits or
// PortNumber has more than four digits; else the result of AddUsbComPort.
BOOLEAN KDXUSB_SetCommPort(ULONG PortNumber);

// Exported: the packed-BCD number the lookup found at the latest start that found one.
ULONG KDXUSB_GetComPortNumber(VOID);

// Writes the decimal text of packed-BCD Number (its radix-16 digits, no leading zeros) into
// Text, which holds at least five characters; Number has at most four digits.
VOID NC_FormatPortNumber(ULONG Number, PCHAR Text);
