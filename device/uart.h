// The converter's UART registers, in the layout of the 16550 family: baud code, line
// control, modem control, modem status with change bits, and the CTS output handshake.
// Pure register state; the timed line lives in the converter.
#pragma once

#include "device/line.h"
#include "usb/command_set.h"

#include <array>
#include <cstdint>
#include <optional>

namespace wqn::device {

// Line control byte.
namespace lcr {
inline constexpr uint8_t kWordLengthMask = 0x03; // 0 = 5 bits ... 3 = 8 bits
inline constexpr uint8_t kExtraStop = 0x04;      // 1.5 stop bits with 5-bit words, else 2
inline constexpr uint8_t kParityEnable = 0x08;
inline constexpr uint8_t kEvenParity = 0x10;
inline constexpr uint8_t kStickParity = 0x20;
inline constexpr uint8_t kBreak = 0x40;
} // namespace lcr

// Modem control byte.
namespace mcr {
inline constexpr uint8_t kDtr = 0x01;
inline constexpr uint8_t kRts = 0x02;
inline constexpr uint8_t kOut1 = 0x04;
inline constexpr uint8_t kOut2 = 0x08;
} // namespace mcr

// Modem status byte (also byte 0 of the interrupt pipe's report).
namespace msr {
inline constexpr uint8_t kDeltaCts = 0x01;
inline constexpr uint8_t kDeltaDsr = 0x02;
inline constexpr uint8_t kTrailingRi = 0x04; // ring indicator went off
inline constexpr uint8_t kDeltaDcd = 0x08;
inline constexpr uint8_t kCts = 0x10;
inline constexpr uint8_t kDsr = 0x20;
inline constexpr uint8_t kRi = 0x40;
inline constexpr uint8_t kDcd = 0x80;
inline constexpr uint8_t kDeltaMask = 0x0F;
} // namespace msr

// Baud codes (usb/command_set.h: NC_VendorBaudCodes).
std::optional<uint32_t> baudRateOfCode(uint8_t code);
std::optional<uint8_t> baudCodeOfRate(uint32_t rate);

// The line format a baud rate and a line control byte give.
LineFormat formatOf(uint32_t baud, uint8_t lineControl);

// The modem input lines at the connector.
struct ModemInputs {
    bool cts = false;
    bool dsr = false;
    bool ri = false;
    bool dcd = false;
    constexpr bool operator==(const ModemInputs&) const = default;
};

class Uart {
public:
    static constexpr uint8_t kResetBaudCode = 8; // 9600
    static constexpr uint8_t kResetLineControl = 0x03; // 8N1

    // false (and no change) for a code outside the table.
    bool setBaudCode(uint8_t code);
    void setLineControl(uint8_t value) { lcr_ = value; }
    void setModemControl(uint8_t value) { mcr_ = value; }
    void setCtsHandshake(bool on) { ctsHandshake_ = on; }
    void setAux(uint8_t value) { aux_ = value; }

    // New input levels; sets the change bits. Returns true when any line changed.
    bool setInputs(const ModemInputs& inputs);
    // Reads the modem status byte and clears its change bits, as reading the register does.
    uint8_t readModemStatus();
    // The modem status byte without side effects.
    uint8_t modemStatus() const { return msr_; }

    uint8_t baudCode() const { return baudCode_; }
    uint32_t baudRate() const { return *baudRateOfCode(baudCode_); }
    uint8_t lineControl() const { return lcr_; }
    uint8_t modemControl() const { return mcr_; }
    uint8_t aux() const { return aux_; }
    bool ctsHandshake() const { return ctsHandshake_; }
    bool breakOn() const { return (lcr_ & lcr::kBreak) != 0; }
    bool dtr() const { return (mcr_ & mcr::kDtr) != 0; }
    bool rts() const { return (mcr_ & mcr::kRts) != 0; }
    const ModemInputs& inputs() const { return inputs_; }
    LineFormat format() const { return formatOf(baudRate(), lcr_); }

    // Power-on state: 9600 8N1, all outputs off, handshake off, no change bits; the input
    // levels stay what the cable drives.
    void reset();

private:
    uint8_t baudCode_ = kResetBaudCode;
    uint8_t lcr_ = kResetLineControl;
    uint8_t mcr_ = 0;
    uint8_t aux_ = 0;
    uint8_t msr_ = 0;
    bool ctsHandshake_ = false;
    ModemInputs inputs_;
};

} // namespace wqn::device
