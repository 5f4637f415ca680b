// The two services of the Windows 9x Virtual Machine Manager that the driver calls: the
// millisecond system clock and the sleep service. They share the basic types of wdm.h.
#pragma once

#include "platform/wdm.h"

typedef ULONG DWORD;   // 32 bits on every build
typedef USHORT WORD;
typedef UCHAR BYTE;
typedef DWORD* PDWORD;

// The sleep service's number in the VMM service table.
inline constexpr DWORD VMM_Time_Slice_Sleep_Service = 0x00010161;

// Milliseconds since the machine started; wraps after about 49.7 days.
DWORD Get_System_Time(VOID);

// The sleep service: suspends the calling thread for at least Milliseconds while timers,
// DPCs, work items and the bus go on. Only a kernel thread below DISPATCH_LEVEL, with
// interrupts enabled, may sleep. 0 gives the processor away once and returns.
VOID Time_Slice_Sleep(DWORD Milliseconds, const WQN_SITE& Site = WQN_SITE_HERE);
