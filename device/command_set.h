// The converter's vendor command set on the default pipe: every request is a vendor request
// to the device with one data byte, wValue 0 and wIndex 0.
#pragma once

#include <cstdint>

namespace wqn::device::command {

inline constexpr uint8_t kRequestTypeOut = 0x40; // vendor, device, host-to-device
inline constexpr uint8_t kRequestTypeIn = 0xC0;  // vendor, device, device-to-host

inline constexpr uint8_t kGetModemStatus = 2;   // IN: modem status byte; clears its change bits
inline constexpr uint8_t kSetBaudRate = 5;      // OUT: baud code 1 to 12
inline constexpr uint8_t kSetLineControl = 7;   // OUT: line control byte (break is bit 6)
inline constexpr uint8_t kSendImmediate = 8;    // OUT: a character sent ahead of the FIFO
inline constexpr uint8_t kSetModemControl = 10; // OUT: modem control byte (DTR, RTS, OUT2)
inline constexpr uint8_t kSetAux = 11;          // OUT: sent with 0 after every baud change; stored
inline constexpr uint8_t kSetCtsHandshake = 12; // OUT: nonzero holds transmission while CTS is off

} // namespace wqn::device::command
