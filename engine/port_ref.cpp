// The hold that requests keep on their port record, and what waits for it to end: blocks
// freed and records retired while their port was held.
#include "engine/port_ref.h"

#include "engine/engine.h"
#include "engine/pipe_slot.h"
#include "records/our_port.h"

namespace {

// A block kept from the pool until every request of its port has come back.
struct NC_DEFERRED_FREE {
    NC_DEFERRED_FREE* Next;
    const OurPort* Port;
    PVOID Block;
};
NC_DEFERRED_FREE* pDeferredFree;

// Records retired while requests still carried them, chained through pNext; each goes with
// the return of its last request.
OurPort* pRetiredPort;

// Frees the blocks kept for Port.
VOID ReleaseDeferred(const OurPort* Port)
{
    NC_DEFERRED_FREE** link = &pDeferredFree;
    while (*link) {
        NC_DEFERRED_FREE* entry = *link;
        if (entry->Port != Port) {
            link = &entry->Next;
            continue;
        }
        *link = entry->Next;
        NC_Free(entry->Block);
        NC_Free(entry);
    }
}

VOID FreePortRecord(OurPort* Port)
{
    ReleasePortBuffers(Port, TRUE);
    ExFreePool(Port);
}

}  // namespace

VOID NC_HoldPort(OurPort* Port)
{
    ++Port->m_dwRequests;
}

BOOLEAN NC_PortHeld(const OurPort* Port)
{
    return Port->m_dwRequests != 0;
}

BOOLEAN NC_ReleasePortHold(OurPort* Port, PIRP Irp)
{
    if (Port->m_dwRequests == 1)
        ReleaseDeferred(Port);  // the port's last request out is back
    OurPort** link = &pRetiredPort;
    while (*link && *link != Port)
        link = &(*link)->pNext;
    if (Port->m_dwRequests)
        --Port->m_dwRequests;
    if (!*link)
        return FALSE;
    if (Irp)
        NC_FreeSlotIrp(NULL, Irp);
    if (!Port->m_dwRequests) {
        *link = Port->pNext;
        FreePortRecord(Port);
    }
    return TRUE;
}

VOID NC_FreeWhenIdle(OurPort* Port, PVOID Block)
{
    if (!Block)
        return;
    if (!NC_PortHeld(Port)) {
        NC_Free(Block);
        return;
    }
    auto* entry = static_cast<NC_DEFERRED_FREE*>(NC_Allocate(sizeof(NC_DEFERRED_FREE)));
    if (!entry)
        return;  // kept for good rather than freed under the bus
    entry->Next = pDeferredFree;
    entry->Port = Port;
    entry->Block = Block;
    pDeferredFree = entry;
}

VOID NC_FreePortWhenIdle(OurPort* Port)
{
    if (!NC_PortHeld(Port)) {
        FreePortRecord(Port);
        return;
    }
    Port->pNext = pRetiredPort;
    pRetiredPort = Port;
}

VOID NC_InitPortHolds()
{
    pDeferredFree = NULL;
    pRetiredPort = NULL;
}
