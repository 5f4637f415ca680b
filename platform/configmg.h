// CONFIGMG, the Windows 9x Configuration Manager, as a VxD sees it: device nodes of the
// device tree, their status flags, their registry values, and the loading of dynamically
// loadable VxDs for a node. Also the VxD device descriptor block a VxD declares itself with.
//
// Every service returns a CONFIGRET; CR_SUCCESS means success. Services are called at
// PASSIVE_LEVEL from a thread of the machine and complete synchronously.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/wdm.h"

// A device node of the device tree (a 32-bit handle; 0 is no node).
typedef ULONG DEVNODE;
typedef DEVNODE* PDEVNODE;

typedef ULONG CONFIGRET;

// ---- CONFIGRET values ---------------------------------------------------------------------
constexpr CONFIGRET CR_SUCCESS = 0x00;
constexpr CONFIGRET CR_DEFAULT = 0x01;
constexpr CONFIGRET CR_OUT_OF_MEMORY = 0x02;
constexpr CONFIGRET CR_INVALID_POINTER = 0x03;
constexpr CONFIGRET CR_INVALID_FLAG = 0x04;
constexpr CONFIGRET CR_INVALID_DEVNODE = 0x05;
constexpr CONFIGRET CR_DLVXD_NOT_FOUND = 0x0C;
constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0D;
constexpr CONFIGRET CR_ALREADY_SUCH_DEVNODE = 0x10;
constexpr CONFIGRET CR_FAILURE = 0x13;
constexpr CONFIGRET CR_INVALID_LOAD_TYPE = 0x19;
constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;
constexpr CONFIGRET CR_NO_REGISTRY_HANDLE = 0x1C;
constexpr CONFIGRET CR_REGISTRY_ERROR = 0x1D;
constexpr CONFIGRET CR_INVALID_DEVICE_ID = 0x1E;
constexpr CONFIGRET CR_INVALID_DATA = 0x1F;
constexpr CONFIGRET CR_DEVICE_NOT_THERE = 0x24;
constexpr CONFIGRET CR_NO_SUCH_VALUE = 0x25;
constexpr CONFIGRET CR_WRONG_TYPE = 0x26;

// ---- DN_ device node status flags ---------------------------------------------------------
constexpr ULONG DN_ROOT_ENUMERATED = 0x00000001;  // enumerated by the root enumerator
constexpr ULONG DN_DRIVER_LOADED = 0x00000002;    // a device driver is loaded for the node
constexpr ULONG DN_ENUM_LOADED = 0x00000004;      // an enumerator is loaded for the node
constexpr ULONG DN_STARTED = 0x00000008;          // the node is configured and running
constexpr ULONG DN_MANUAL = 0x00000010;
constexpr ULONG DN_NEED_TO_ENUM = 0x00000020;     // the node is due for enumeration
constexpr ULONG DN_NOT_FIRST_TIME = 0x00000040;   // the node has been configured before
constexpr ULONG DN_HARDWARE_ENUM = 0x00000080;    // enumerated by a hardware enumerator
constexpr ULONG DN_HAS_PROBLEM = 0x00000400;
constexpr ULONG DN_DISABLEABLE = 0x00002000;
constexpr ULONG DN_REMOVABLE = 0x00004000;
constexpr ULONG DN_WILL_BE_REMOVED = 0x00040000;

// ---- _CONFIGMG_Read_Registry_Value flags: which key of the node --------------------------
constexpr ULONG CM_REGISTRY_HARDWARE = 0x00000000;  // the node's hardware key
constexpr ULONG CM_REGISTRY_SOFTWARE = 0x00000001;  // the node's software (driver) key

// Registry value types.
constexpr ULONG CM_REG_SZ = 1;
constexpr ULONG CM_REG_BINARY = 3;
constexpr ULONG CM_REG_DWORD = 4;

// ---- _CONFIGMG_Load_DLVxDs load types -----------------------------------------------------
constexpr ULONG DLVXD_LOAD_ENUMERATOR = 0;
constexpr ULONG DLVXD_LOAD_DEVLOADER = 1;
constexpr ULONG DLVXD_LOAD_DRIVER = 2;

// ---- Services -----------------------------------------------------------------------------

// The node with the given device ID; a NULL ID (or empty) locates the root of the tree.
CONFIGRET _CONFIGMG_Locate_DevNode(PDEVNODE pdnDevNode, const char* pDeviceID, ULONG ulFlags);

// The node's first child; CR_NO_SUCH_DEVNODE when it has none.
CONFIGRET _CONFIGMG_Get_Child(PDEVNODE pdnDevNode, DEVNODE dnDevNode, ULONG ulFlags);

// The node's next sibling; CR_NO_SUCH_DEVNODE when it is the last.
CONFIGRET _CONFIGMG_Get_Sibling(PDEVNODE pdnDevNode, DEVNODE dnDevNode, ULONG ulFlags);

// The node's parent; CR_NO_SUCH_DEVNODE at the root.
CONFIGRET _CONFIGMG_Get_Parent(PDEVNODE pdnDevNode, DEVNODE dnDevNode, ULONG ulFlags);

// The node's DN_ status flags and problem number.
CONFIGRET _CONFIGMG_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber,
                                       DEVNODE dnDevNode, ULONG ulFlags);

// Reads value pszValueName of the node's hardware key (CM_REGISTRY_HARDWARE) or software key,
// or of its subkey pszSubKey when not NULL. On entry *pulLength is the capacity of Buffer;
// on success it is the value's length in bytes (for text, including the terminating NUL).
// Fails with CR_NO_SUCH_VALUE when the value is missing, CR_WRONG_TYPE when it is not of
// ulExpectedType, CR_BUFFER_SMALL (*pulLength then the length needed) when it does not fit.
CONFIGRET _CONFIGMG_Read_Registry_Value(DEVNODE dnDevNode, const char* pszSubKey, const char* pszValueName,
                                        ULONG ulExpectedType, PVOID Buffer, PULONG pulLength,
                                        ULONG ulFlags);

// Writes a value of the node's hardware or software key (used by enumerators).
CONFIGRET _CONFIGMG_Write_Registry_Value(DEVNODE dnDevNode, const char* pszSubKey, const char* pszValueName,
                                         ULONG ulType, PVOID Buffer, ULONG ulLength,
                                         ULONG ulFlags);

// Loads the dynamically loadable VxD(s) named in pszVxDName for the node in the role given by
// ulLoadType (DLVXD_LOAD_ENUMERATOR, DLVXD_LOAD_DEVLOADER, DLVXD_LOAD_DRIVER).
CONFIGRET _CONFIGMG_Load_DLVxDs(DEVNODE dnDevNode, const char* pszVxDName, ULONG ulLoadType,
                                ULONG ulFlags);

// ---- VxD device descriptor block ------------------------------------------------------------

// A VxD's system control procedure: receives each system control message and returns TRUE
// for success.
typedef ULONG (*PVXD_CONTROL_PROC)(ULONG Message);

constexpr USHORT UNDEFINED_DEVICE_ID = 0x0000;
constexpr ULONG UNDEFINED_INIT_ORDER = 0x80000000;
constexpr USHORT DDK_VERSION_4_90 = 0x045A;
// Standard initial values of the trailing fields of a declared device.
constexpr ULONG VXD_DDB_PREV_INIT = 0x50726576;   // 'Prev'
constexpr ULONG VXD_DDB_RSV1_INIT = 0x52737631;   // 'Rsv1'
constexpr ULONG VXD_DDB_RSV2_INIT = 0x52737632;   // 'Rsv2'
constexpr ULONG VXD_DDB_RSV3_INIT = 0x52737633;   // 'Rsv3'

// System control messages (low byte).
constexpr ULONG SYS_CRITICAL_INIT = 0x00;
constexpr ULONG DEVICE_INIT = 0x01;
constexpr ULONG INIT_COMPLETE = 0x02;
constexpr ULONG SYS_DYNAMIC_DEVICE_INIT = 0x1B;
constexpr ULONG SYS_DYNAMIC_DEVICE_EXIT = 0x1C;
constexpr ULONG PNP_NEW_DEVNODE = 0x1E;

#pragma pack(push, 1)
struct VxD_Desc_Block {
    ULONG DDB_Next;
    USHORT DDB_SDK_Version;
    USHORT DDB_Req_Device_Number;
    UCHAR DDB_Dev_Major_Version;
    UCHAR DDB_Dev_Minor_Version;
    USHORT DDB_Flags;
    CHAR DDB_Name[8];           // blank-padded, no terminator
    ULONG DDB_Init_Order;
    PVXD_CONTROL_PROC DDB_Control_Proc;
    ULONG DDB_V86_API_Proc;
    ULONG DDB_PM_API_Proc;
    ULONG DDB_V86_API_CSIP;
    ULONG DDB_PM_API_CSIP;
    ULONG DDB_Reference_Data;
    const ULONG* DDB_Service_Table_Ptr;
    ULONG DDB_Service_Table_Size;
    ULONG DDB_Win32_Service_Table;
    ULONG DDB_Prev;
    ULONG DDB_Size;             // sizeof the block: 80
    ULONG DDB_Reserved1;
    ULONG DDB_Reserved2;
    ULONG DDB_Reserved3;
};
#pragma pack(pop)

constexpr ULONG VXD_DDB_SIZE = 80;

#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(VxD_Desc_Block) == VXD_DDB_SIZE);
static_assert(offsetof(VxD_Desc_Block, DDB_Name) == 12);
static_assert(offsetof(VxD_Desc_Block, DDB_Control_Proc) == 24);
static_assert(offsetof(VxD_Desc_Block, DDB_Prev) == 60);
#endif
