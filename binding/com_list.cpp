// The COM name list, the numbering queue and the binding of port records to converters.
#include "binding/com_list.h"

#include "engine/engine.h"
#include "engine/request.h"
#include "records/device_extension.h"
#include "records/our_port.h"

UsbCom* pUsbCom;
UCHAR gcCommCount;

namespace {

// Name comparison up to the terminating NUL of the entry's name, within the 8 bytes of
// both fields: a port name that fills all 8 bytes (no NUL) can never equal a COM name.
BOOLEAN ComNameMatches(const UsbCom* Entry, const OurPort* Port)
{
    for (ULONG i = 0; i < sizeof(Entry->szComName); ++i) {
        if (Entry->szComName[i] != Port->m_szName[i])
            return FALSE;
        if (Entry->szComName[i] == '\0')
            return TRUE;
    }
    return FALSE;
}

UsbCom* FindEntry(PDEVICE_OBJECT DeviceObject)
{
    if (!pUsbCom)
        return NULL;
    for (UsbCom* entry = pUsbCom->pNextCom; entry; entry = entry->pNextCom)
        if (entry->pComDevice == DeviceObject)
            return entry;
    return NULL;
}

// Releases the slot's URB buffer. A request still with the lower driver keeps the URB it
// carries, and the slot lets go of both: once its port has lost the converter, the request's
// completion cannot find the slot, so it releases the request and that URB itself
// (NC_FreeSlotIrp), and nothing is left pointing at them.
VOID ReleaseSlotUrb(PipeSlot* Slot)
{
    if (Slot->Irp && NC_RequestWithLowerDriver(Slot->Irp)) {
        Slot->Irp = NULL;
        Slot->Urb = NULL;
        return;
    }
    if (Slot->Urb)
        ExFreePool(Slot->Urb);
    Slot->Urb = NULL;
}

// The anchor goes with the last entry: pool the driver still held when it is unloaded would
// be lost, and a list head left pointing into it would outlive the driver's pool.
VOID ReleaseAnchorIfEmpty()
{
    if (pUsbCom && !pUsbCom->pNextCom) {
        ExFreePool(pUsbCom);
        pUsbCom = NULL;
    }
}

} // namespace

VOID NC_FormatPortNumber(ULONG Number, PCHAR Text)
{
    static const char digits[] = "0123456789abcdef";
    CHAR reversed[8];
    int n = 0;
    do {
        reversed[n++] = digits[Number & 0xF];
        Number >>= 4;
    } while (Number && n < 4);
    for (int i = 0; i < n; ++i)
        Text[i] = reversed[n - 1 - i];
    Text[n] = '\0';
}

BOOLEAN AddUsbComPort(PDEVICE_OBJECT DeviceObject)
{
    if (!pUsbCom) {
        pUsbCom = static_cast<UsbCom*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(UsbCom), NC_POOL_TAG));
        if (!pUsbCom)
            return FALSE;
        RtlZeroMemory(pUsbCom, sizeof(UsbCom));
    }
    if (!DeviceObject) {
        ReleaseAnchorIfEmpty();
        return FALSE;
    }

    UsbCom* entry = static_cast<UsbCom*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(UsbCom), NC_POOL_TAG));
    if (!entry) {
        ReleaseAnchorIfEmpty();
        return FALSE;
    }

    DeviceExtension* ext = NC_GetExtension(DeviceObject);
    PipeSlot* slots[] = {&ext->InSlot, &ext->OutSlot, &ext->IntSlot};
    PURB urbs[3] = {};
    for (int i = 0; i < 3; ++i) {
        urbs[i] = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, NC_URB_BULK_SIZE, NC_POOL_TAG));
        if (!urbs[i]) {
            for (int j = 0; j < i; ++j)
                ExFreePool(urbs[j]);
            ExFreePool(entry);
            ReleaseAnchorIfEmpty();
            return FALSE;
        }
    }
    for (int i = 0; i < 3; ++i)
        slots[i]->Urb = urbs[i];

    RtlZeroMemory(entry, sizeof(UsbCom));
    entry->pComDevice = DeviceObject;
    entry->pNextCom = NULL;
    for (PipeSlot* slot : slots)
        RtlZeroMemory(slot->Urb, NC_URB_BULK_SIZE);
    ext->AttachedPort = NULL;

    // "COM" and at most the four digits of ComNumber.
    entry->szComName[0] = 'C';
    entry->szComName[1] = 'O';
    entry->szComName[2] = 'M';
    ULONG n = 0;
    while (n < 4 && ext->ComNumber[n]) {
        entry->szComName[3 + n] = ext->ComNumber[n];
        ++n;
    }
    entry->szComName[3 + n] = '\0';

    UsbCom* last = pUsbCom;
    while (last->pNextCom)
        last = last->pNextCom;
    last->pNextCom = entry;
    entry->pPrevCom = last;
    return TRUE;
}

ULONG NC_ForgetPortDevice(PDEVICE_OBJECT DeviceObject)
{
    ULONG count = 0;
    OurPort* lists[] = {pOurPort, pDeletingPort};
    for (OurPort* list : lists) {
        for (OurPort* port = list; port; port = port->pNext) {
            if (port->m_pDeviceObject == DeviceObject) {
                port->m_pDeviceObject = NULL;
                ++count;
            }
        }
    }
    return count;
}

BOOLEAN DeleteUsbComPort(PDEVICE_OBJECT DeviceObject)
{
    // A converter that goes before it was numbered must not be reached by a later
    // KDXUSB_SetCommPort.
    NC_LeaveNumberingQueue(DeviceObject);

    UsbCom* entry = FindEntry(DeviceObject);
    if (!entry)
        return FALSE;

    DeviceExtension* ext = NC_GetExtension(DeviceObject);
    if (ext->AttachedPort)
        ext->AttachedPort->m_pDeviceObject = NULL;
    // Ports closed earlier lost the back-link but still name the converter.
    NC_ForgetPortDevice(DeviceObject);

    ReleaseSlotUrb(&ext->InSlot);
    ReleaseSlotUrb(&ext->OutSlot);
    ReleaseSlotUrb(&ext->IntSlot);

    entry->pPrevCom->pNextCom = entry->pNextCom;
    if (entry->pNextCom)
        entry->pNextCom->pPrevCom = entry->pPrevCom;
    ExFreePool(entry);
    ReleaseAnchorIfEmpty();
    return TRUE;
}

BOOLEAN AttachFreeUsbComPort(OurPort* Port)
{
    if (!pUsbCom)
        return FALSE;
    for (UsbCom* entry = pUsbCom->pNextCom; entry; entry = entry->pNextCom) {
        if (!ComNameMatches(entry, Port))
            continue;
        Port->m_pDeviceObject = entry->pComDevice;
        NC_GetExtension(entry->pComDevice)->AttachedPort = Port;
        return TRUE;
    }
    return FALSE;
}

BOOLEAN UnattachUsbComPort(OurPort* Port)
{
    if (!Port->m_pDeviceObject)
        return FALSE;
    CancelIntIrp(Port);
    CancelInIrp(Port);
    CancelOutIrp(Port);
    // The cancellation waits let the PnP thread run: the converter may have gone meanwhile.
    if (!Port->m_pDeviceObject)
        return TRUE;
    NC_GetExtension(Port->m_pDeviceObject)->AttachedPort = NULL;
    return TRUE;
}

BOOLEAN NC_LeaveNumberingQueue(PDEVICE_OBJECT DeviceObject)
{
    for (ULONG i = gcCommCount; i < gcDeviceCount; ++i) {
        if (gpDeviceObject[i] != DeviceObject)
            continue;
        for (ULONG j = i + 1; j < gcDeviceCount; ++j)
            gpDeviceObject[j - 1] = gpDeviceObject[j];
        --gcDeviceCount;
        gpDeviceObject[gcDeviceCount] = NULL;
        if (gcCommCount == gcDeviceCount) {
            gcCommCount = 0;
            gcDeviceCount = 0;
        }
        return TRUE;
    }
    return FALSE;
}

BOOLEAN KDXUSB_SetCommPort(ULONG PortNumber)
{
    // ComNumber holds four digits and its terminator.
    if (PortNumber > 0xFFFF)
        return FALSE;
    if (gcCommCount == gcDeviceCount)
        return FALSE;
    PDEVICE_OBJECT device = gpDeviceObject[gcCommCount];
    ++gcCommCount;
    if (gcCommCount == gcDeviceCount) {
        gcCommCount = 0;
        gcDeviceCount = 0;
    }
    NC_FormatPortNumber(PortNumber, NC_GetExtension(device)->ComNumber);
    return AddUsbComPort(device);
}

ULONG KDXUSB_GetComPortNumber(VOID)
{
    return gCurrentPort;
}
