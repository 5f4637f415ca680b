// The converter's UART registers.
#include "device/uart.h"

namespace wqn::device {

// Holds the converter's register state and turns codes and bits into line settings. Both table
// lookups scan in order and give nullopt when nothing matches. setInputs() gathers change bits in
// msr_ beside the current levels, and they stay until readModemStatus() or reset() clears them.
std::optional<uint32_t> baudRateOfCode(uint8_t code) {
    for (const NC_VENDOR_BAUD_CODE& b : NC_VendorBaudCodes)
        if (b.Code == code)
            return b.BaudRate;
    return std::nullopt;
}

std::optional<uint8_t> baudCodeOfRate(uint32_t rate) {
    for (const NC_VENDOR_BAUD_CODE& b : NC_VendorBaudCodes)
        if (b.BaudRate == rate)
            return b.Code;
    return std::nullopt;
}

LineFormat formatOf(uint32_t baud, uint8_t lineControl) {
    LineFormat f;
    f.baud = baud;
    // For example 0x1E gives 7E2: the low bits add 2 to 5, 0x04 is the second stop bit, and 0x08
    // with 0x10 is even parity.
    f.dataBits = static_cast<uint8_t>(5 + (lineControl & lcr::kWordLengthMask));
    if (lineControl & lcr::kExtraStop)
        f.stopBits = f.dataBits == 5 ? StopBits::OneAndHalf : StopBits::Two;
    if (lineControl & lcr::kParityEnable) {
        bool even = lineControl & lcr::kEvenParity;
        if (lineControl & lcr::kStickParity)
            f.parity = even ? Parity::Space : Parity::Mark;
        else
            f.parity = even ? Parity::Even : Parity::Odd;
    }
    return f;
}

bool Uart::setBaudCode(uint8_t code) {
    // Keeps baudCode_ inside the table, since baudRate() dereferences the lookup unchecked.
    if (!baudRateOfCode(code))
        return false;
    baudCode_ = code;
    return true;
}

bool Uart::setInputs(const ModemInputs& in) {
    uint8_t delta = 0;
    if (in.cts != inputs_.cts)
        delta |= msr::kDeltaCts;
    if (in.dsr != inputs_.dsr)
        delta |= msr::kDeltaDsr;
    if (inputs_.ri && !in.ri)
        delta |= msr::kTrailingRi;
    if (in.dcd != inputs_.dcd)
        delta |= msr::kDeltaDcd;
    bool changed = !(in == inputs_);
    inputs_ = in;
    // Earlier change bits are kept while the levels are rebuilt: CTS rising from a zero byte gives
    // 0x11, then 0x10 after a read.
    msr_ = static_cast<uint8_t>((msr_ & msr::kDeltaMask) | delta | (in.cts ? msr::kCts : 0) |
                                (in.dsr ? msr::kDsr : 0) | (in.ri ? msr::kRi : 0) | (in.dcd ? msr::kDcd : 0));
    return changed;
}

uint8_t Uart::readModemStatus() {
    uint8_t value = msr_;
    msr_ &= static_cast<uint8_t>(~msr::kDeltaMask);
    return value;
}

void Uart::reset() {
    ModemInputs in = inputs_; // the cable still drives the inputs
    *this = Uart{};
    setInputs(in);
    // setInputs() compared against a fresh Uart, so lines that are on looked like changes; those
    // bits are dropped.
    msr_ &= static_cast<uint8_t>(~msr::kDeltaMask);
}

} // namespace wqn::device
