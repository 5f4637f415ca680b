// The driver image that the machine loads: entry point, exports and the facet's block.
#include "platform/image.h"

#include "binding/com_list.h"
#include "binding/tolvek.h"
#include "core/driver.h"
#include "vcomm/port_record.h"

namespace {

PVOID CreatePortExport(PCHAR name, ULONG p1, ULONG p2, ULONG p3)
{
    return KDXUSB_CreatePort(name, p1, p2, p3);
}

}  // namespace

const WQN_DRIVER_IMAGE WqnDriverImage = {
    .FileName = "WQNWDM.SYS",
    .DriverEntry = DriverEntry,
    .KDXUSB_CreatePort = CreatePortExport,
    .KDXUSB_DeleteAll = KDXUSB_DeleteAll,
    .KDXUSB_SetCommPort = KDXUSB_SetCommPort,
    .KDXUSB_GetComPortNumber = KDXUSB_GetComPortNumber,
    .Ddb = &TOLVEK_DDB,
    .PortOpenOffset = offsetof(OurPort, m_pPreOpen),
};
