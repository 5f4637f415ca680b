// The port list and the two exports that create and remove port records.
#include "vcomm/port_record.h"

#include "binding/com_list.h"
#include "engine/engine.h"
#include "engine/port_ref.h"
#include "engine/request.h"
#include "records/device_extension.h"
#include "vcomm/port_functions.h"

OurPort* pOurPort;
OurPort* pDeletingPort;

namespace {

VOID AppendPort(OurPort* Port)
{
    Port->pNext = NULL;
    if (!pOurPort) {
        Port->pPrev = NULL;
        pOurPort = Port;
        return;
    }
    OurPort* tail = pOurPort;
    while (tail->pNext)
        tail = tail->pNext;
    tail->pNext = Port;
    Port->pPrev = tail;
}

VOID UnlinkPort(OurPort* Port)
{
    OurPort** link = &pOurPort;
    while (*link && *link != Port)
        link = &(*link)->pNext;
    if (*link)
        *link = Port->pNext;
    if (Port->pNext)
        Port->pNext->pPrev = Port->pPrev;
}

// Records that KDXUSB_DeleteAll took off the list while a client held them open, chained
// through pNext: the client's handle still reaches the record, so it goes with its close.
OurPort* pHeldPort;

// TRUE when the slot's request carries Port and is still with the lower driver.
BOOLEAN SlotCarries(const PipeSlot* Slot, const OurPort* Port)
{
    return Slot->Irp && NC_RequestWithLowerDriver(Slot->Irp) && NC_RequestContext(Slot->Irp) == Port;
}

// Cancels the requests in the slots of Port's converter that carry Port and are still with
// the lower driver (waiting up to 500 ms for each). The converter may go during a wait.
VOID CancelPortRequestsInFlight(OurPort* Port)
{
    for (const NC_CHAIN& chain : NC_Chains) {
        DeviceExtension* ext = NC_BoundExtension(Port);
        if (!ext)
            return;
        PipeSlot* slot = &(ext->*chain.Slot);
        if (SlotCarries(slot, Port))
            CancelIrp(slot);
    }
}

// Port leaves its converter for good: the slots let go of the requests that carry it and
// are still out, and of the URBs they carry (both belong to the requests now; a slot gets a
// fresh URB for the converter's next port), and the device links are cut.
VOID LetGoOfConverter(OurPort* Port)
{
    if (DeviceExtension* ext = NC_BoundExtension(Port)) {
        for (const NC_CHAIN& chain : NC_Chains) {
            PipeSlot* slot = &(ext->*chain.Slot);
            if (SlotCarries(slot, Port))
                NC_SlotLetGo(slot);
        }
        if (ext->AttachedPort == Port)
            ext->AttachedPort = NULL;
    }
    Port->m_pDeviceObject = NULL;
}

// Port leaves its converter and goes with its buffers, now or, while requests still carry
// it, with the return of the last of them.
VOID FreeOrRetire(OurPort* Port)
{
    LetGoOfConverter(Port);
    NC_FreePortWhenIdle(Port);
}

// Closes Port if it is open and releases it with its buffers, or, while requests still
// carry it after their cancellation waits, retires it until they come back. A port a
// client held open is closed but kept until the client closes its handle.
VOID ReleasePort(OurPort* Port)
{
    BOOLEAN held = Port->m_dwOpen != 0;
    if (held)
        _Close(NC_HandleFromPort(Port));
    CancelPortRequestsInFlight(Port);
    if (held) {
        LetGoOfConverter(Port);
        Port->pNext = pHeldPort;
        pHeldPort = Port;
        return;
    }
    FreeOrRetire(Port);
}

// The name comparison of the port-open entry: byte for byte up to the NUL of Name, within
// the 8 bytes of the record's field.
BOOLEAN NameIs(const OurPort* Port, PCHAR Name)
{
    for (ULONG i = 0; i < sizeof(Port->m_szName); ++i) {
        if (Port->m_szName[i] != Name[i])
            return FALSE;
        if (Name[i] == '\0')
            return TRUE;
    }
    return Name[sizeof(Port->m_szName)] == '\0';
}

// The record that opening Name reaches: the first of that name in the list.
OurPort* FirstNamed(PCHAR Name)
{
    OurPort* port = pOurPort;
    while (port && !NameIs(port, Name))
        port = port->pNext;
    return port;
}

} // namespace

OurPort* KDXUSB_CreatePort(PCHAR name, ULONG param1, ULONG param2, ULONG param3)
{
    if (!name)
        return NULL;
    // A converter that comes back under its old name gets its old record again: a new record
    // behind it could never be opened, since opening takes the first record of a name. An
    // application that kept the port open through the absence works on with it.
    OurPort* earlier = FirstNamed(name);
    if (earlier && !earlier->m_pDeviceObject) {
        if (!AttachFreeUsbComPort(earlier))
            return NULL;
        earlier->m_dwParam1 = param1;
        earlier->m_dwParam2 = param2;
        earlier->m_dwParam3 = param3;
        if (earlier->m_dwOpen)
            NC_PortRebound(earlier);
        return earlier;
    }
    OurPort* port = static_cast<OurPort*>(ExAllocatePoolWithTag(NonPagedPool, NC_PORT_RECORD_SIZE, NC_POOL_TAG));
    if (!port)
        return NULL;
    RtlZeroMemory(port, NC_PORT_RECORD_SIZE);

    port->m_dwParam1 = param1;
    port->m_dwParam2 = param2;
    port->m_dwParam3 = param3;
    for (ULONG i = 0; i < sizeof(port->m_szName) && name[i]; ++i)
        port->m_szName[i] = name[i];

    port->m_Signature = NC_PORT_SIGNATURE;
    port->m_pPreOpen = _PreOpen;

    port->m_pInBounce = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, NC_BOUNCE_AT_CREATE, NC_POOL_TAG));
    if (!port->m_pInBounce) {
        ExFreePool(port);
        return NULL;
    }

    AppendPort(port);
    if (AttachFreeUsbComPort(port))
        return port;

    UnlinkPort(port);
    ExFreePool(port->m_pInBounce);
    ExFreePool(port);
    return NULL;
}

VOID KDXUSB_DeleteAll(VOID)
{
    // Open records, the first as every other, are closed as they are released (ReleasePort)
    // and kept until their client closes its handle.
    OurPort* first = pOurPort;
    // Cancel the timers, and DPCs already due with them: they walk the list being released.
    if (HaveTimer)
        StopNotifyTimer();
    if (HaveWrite)
        StopPollTimers();
    // Every record goes, not only the first: the list is the only way to reach them.
    pOurPort = NULL;
    pDeletingPort = first;
    while (first) {
        OurPort* next = first->pNext;
        ReleasePort(first);
        pDeletingPort = next;
        first = next;
    }
}

BOOLEAN NC_ReleaseHeldPort(OurPort* Port)
{
    OurPort** link = &pHeldPort;
    while (*link && *link != Port)
        link = &(*link)->pNext;
    if (!*link)
        return FALSE;
    *link = Port->pNext;
    FreeOrRetire(Port);
    return TRUE;
}

VOID NC_ReleaseHeldPorts()
{
    while (pHeldPort) {
        OurPort* port = pHeldPort;
        pHeldPort = port->pNext;
        FreeOrRetire(port);
    }
}

VOID NC_InitPortRecords()
{
    pHeldPort = NULL;
    pDeletingPort = NULL;
}
