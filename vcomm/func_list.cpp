// The port function table, in VCOMM's PortFunctions order.
#include "vcomm/port_functions.h"

PortFunctions _VcommFuncList = {
    _SetCommState,          // 0
    _GetCommState,          // 1
    _Setup,                 // 2
    _TransmitChar,          // 3
    _Close,                 // 4
    _GetQueueStatus,        // 5
    _ClearError,            // 6
    _SetModemStatusShadow,  // 7
    _GetProperties,         // 8
    _EscapeFunction,        // 9
    _Purge,                 // 10
    _SetEventMask,          // 11
    _GetEventMask,          // 12
    _Write,                 // 13
    _Read,                  // 14
    _EnableNotification,    // 15
    _SetReadCallback,       // 16
    _SetWriteCallback,      // 17
    _GetModemStatus,        // 18
    _GetCommConfig,         // 19
    _SetCommConfig,         // 20
    _GetError,              // 21
    NULL,                   // 22: device I/O control is not supported
    NULL,                   // 23: the trailing slot
};
