// Names and summaries the front end prints: event and error bits, USB traffic per endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wqn::usb {
class Bus;
}

namespace wqn::front {

// A bit of a code family and its name. One table a family serves reports, messages and the
// parsing of scenario steps alike, so a name printed is always a name taken.
struct BitName {
    uint32_t bit;
    std::string_view name;
};

std::span<const BitName> eventBits();  // EV_ bits, as the port reports them
std::span<const BitName> errorBits();  // CE_ bits

// The names of the bits set, in table order, separated by blanks; bits without a name in
// hex; "none" for 0.
std::string bitNames(uint32_t bits, std::span<const BitName> table);
// The bit a name stands for, if the table has it.
std::optional<uint32_t> bitNamed(std::span<const BitName> table, std::string_view name);

// "RXCHAR TXEMPTY CTS" for EV_ bits; "none" for 0.
inline std::string eventNames(uint32_t events) { return bitNames(events, eventBits()); }
// "OVERRUN FRAME" for CE_ bits; "none" for 0.
inline std::string errorNames(uint32_t errors) { return bitNames(errors, errorBits()); }
// One line per endpoint of the device on `port`: "ep 0x81 bulk-in: 17 transfers, 1048576 bytes, 3 NAKs".
std::string usbTraffic(const usb::Bus& bus, unsigned port, const std::string& indent);

}  // namespace wqn::front
