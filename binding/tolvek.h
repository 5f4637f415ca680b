// The VxD facet TOLVEK: its device descriptor block, its control procedure, and the
// device-tree lookup of the converter's stored COM number.
#pragma once

#include "platform/configmg.h"
#include "platform/wdm.h"

// The facet's requested VxD device number.
constexpr USHORT TOLVEK_DEVICE_ID = 0x4A2F;

extern const VxD_Desc_Block TOLVEK_DDB;

// The lookup's answer when no COM number is stored for the converter.
constexpr ULONG NC_PORT_NUMBER_UNKNOWN = 255;

// Stores the low byte of Message and reports success for every message.
ULONG TOLVEK_Control(ULONG Message);

// Walks the device tree from the root (depth first, pre-order) to the first converter node
// being configured for the first time, has the sibling enumerator loaded for it as its
// enumerator and as its driver, and returns the node's "PortNumber" in packed BCD.
// 255 when no number is stored (value missing, empty or longer than three digits), when the
// pass meets no such node or the root cannot be located; 0 when the enumerator cannot be
// loaded as the node's driver. One lookup at a time (module-level state); PASSIVE_LEVEL.
ULONG TOLVEK_Init_VxD();

// The low byte of the last system control message.
extern UCHAR current_msg;
