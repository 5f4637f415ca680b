// The VxD facet TOLVEK: device descriptor block, control procedure and the device-tree
// lookup of the converter's stored COM number.
#include "binding/tolvek.h"


UCHAR current_msg;

namespace {

const ULONG TOLVEK_Service_Table[1] = {0};  // the facet offers no services

// The lookup's state lives at module level, as the facet keeps it.
DEVNODE DevNode;
DEVNODE Child;
DEVNODE Sibling;
DEVNODE Parent;
UCHAR RegistryBuf[513];
ULONG len;
ULONG status;
ULONG Problem;
const char vxdname[] = "WQNENUM.VXD";

constexpr char NC_VENDOR_DIGITS[] = "6A2F";
constexpr char NC_PRODUCT_DIGITS[] = "4410";
constexpr ULONG NC_VENDOR_AT = 8;  // USB\VID_vvvv&PID_pppp
constexpr ULONG NC_PRODUCT_AT = 17;

BOOLEAN ReadValue(const char* Name, ULONG Capacity)
{
    len = Capacity;
    return _CONFIGMG_Read_Registry_Value(DevNode, NULL, Name, CM_REG_SZ, RegistryBuf, &len,
                                         CM_REGISTRY_HARDWARE) == CR_SUCCESS;
}

BOOLEAN SameChars(ULONG At, const char* Digits)
{
    for (ULONG i = 0; i < 4; ++i)
        if (RegistryBuf[At + i] != static_cast<UCHAR>(Digits[i]))
            return FALSE;
    return TRUE;
}

ULONG DigitValue(UCHAR c)
{
    return c & 0xCF;
}

} // namespace

const VxD_Desc_Block TOLVEK_DDB = {
    .DDB_Next = 0,
    .DDB_SDK_Version = DDK_VERSION_4_90,
    .DDB_Req_Device_Number = TOLVEK_DEVICE_ID,
    .DDB_Dev_Major_Version = 1,
    .DDB_Dev_Minor_Version = 0,
    .DDB_Flags = 0,
    .DDB_Name = {'T', 'O', 'L', 'V', 'E', 'K', ' ', ' '},
    .DDB_Init_Order = UNDEFINED_INIT_ORDER,
    .DDB_Control_Proc = TOLVEK_Control,
    .DDB_V86_API_Proc = 0,
    .DDB_PM_API_Proc = 0,
    .DDB_V86_API_CSIP = 0,
    .DDB_PM_API_CSIP = 0,
    .DDB_Reference_Data = 0,
    .DDB_Service_Table_Ptr = TOLVEK_Service_Table,
    .DDB_Service_Table_Size = 0,
    .DDB_Win32_Service_Table = 0,
    .DDB_Prev = VXD_DDB_PREV_INIT,
    .DDB_Size = VXD_DDB_SIZE,
    .DDB_Reserved1 = VXD_DDB_RSV1_INIT,
    .DDB_Reserved2 = VXD_DDB_RSV2_INIT,
    .DDB_Reserved3 = VXD_DDB_RSV3_INIT,
};

ULONG TOLVEK_Control(ULONG Message)
{
    current_msg = static_cast<UCHAR>(Message & 0xFF);
    return TRUE;
}

ULONG TOLVEK_Init_VxD()
{
    ULONG result;

    if (_CONFIGMG_Locate_DevNode(&DevNode, NULL, 0) != CR_SUCCESS)
        return NC_PORT_NUMBER_UNKNOWN;

GetRegistryValue:
    if (!ReadValue("Class", 200))
        goto FindNextClass;
    if (RegistryBuf[0] != 'U' || RegistryBuf[1] != 'S' || RegistryBuf[2] != 'B')
        goto FindNextClass;
    if (!ReadValue("HardwareID", 512))
        goto FindNextClass;
    // Both groups of digits must lie inside the value just read, not in what an earlier,
    // longer value left in the buffer.
    if (len < NC_PRODUCT_AT + 4 + 1)
        goto FindNextClass;
    if (!SameChars(NC_VENDOR_AT, NC_VENDOR_DIGITS) || !SameChars(NC_PRODUCT_AT, NC_PRODUCT_DIGITS))
        goto FindNextClass;
    if (_CONFIGMG_Get_DevNode_Status(&status, &Problem, DevNode, 0) != CR_SUCCESS)
        goto FindNextClass0;
    if ((status & DN_NOT_FIRST_TIME) || !(status & DN_NEED_TO_ENUM))
        goto FindNextClass;
    goto LoadEnumerator;

FindNextClass:
    if (_CONFIGMG_Get_Child(&Child, DevNode, 0) == CR_SUCCESS) {
        DevNode = Child;
        goto GetRegistryValue;
    }
FindNextClass0:
    if (_CONFIGMG_Get_Sibling(&Sibling, DevNode, 0) == CR_SUCCESS) {
        DevNode = Sibling;
        goto GetRegistryValue;
    }
    goto FindNextClass1;

FindNextClass1:
    if (_CONFIGMG_Get_Parent(&Parent, DevNode, 0) == CR_SUCCESS) {
        DevNode = Parent;
        goto FindNextClass0;
    }
    // Back at the root: one whole pass without a converter node to number.
    return NC_PORT_NUMBER_UNKNOWN;

LoadEnumerator:
    _CONFIGMG_Load_DLVxDs(DevNode, vxdname, DLVXD_LOAD_ENUMERATOR, 0);
    if (_CONFIGMG_Load_DLVxDs(DevNode, vxdname, DLVXD_LOAD_DRIVER, 0) != CR_SUCCESS)
        return 0;
    if (!ReadValue("PortNumber", 4))
        return NC_PORT_NUMBER_UNKNOWN;
    goto SendPortNumberBack;

SendPortNumberBack:
    switch (len) {
    case 2:
        result = DigitValue(RegistryBuf[0]);
        break;
    case 3:
        result = DigitValue(RegistryBuf[0]) * 16 + DigitValue(RegistryBuf[1]);
        break;
    case 4:
        result = DigitValue(RegistryBuf[0]) * 256 + DigitValue(RegistryBuf[1]) * 16 + DigitValue(RegistryBuf[2]);
        break;
    default:
        // An empty text carries no digits: no number is stored yet.
        return NC_PORT_NUMBER_UNKNOWN;
    }
    goto PortNumberDone;

PortNumberDone:
    return result;
}
