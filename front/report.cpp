// Names of event and error bits, and the USB traffic summary.
#include "front/report.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "host/usb/bus.h"
#include "platform/vcomm.h"

namespace wqn::front {

namespace {

constexpr std::array kEvents{
    BitName{EV_RXCHAR, "RXCHAR"}, BitName{EV_RXFLAG, "RXFLAG"}, BitName{EV_TXEMPTY, "TXEMPTY"},
    BitName{EV_CTS, "CTS"},       BitName{EV_DSR, "DSR"},       BitName{EV_RLSD, "RLSD"},
    BitName{EV_BREAK, "BREAK"},   BitName{EV_ERR, "ERR"},       BitName{EV_RING, "RING"},
    BitName{EV_PERR, "PERR"},     BitName{EV_CTSS, "CTSS"},     BitName{EV_DSRS, "DSRS"},
    BitName{EV_RLSDS, "RLSDS"},   BitName{EV_RingTe, "RINGTE"}, BitName{EV_TXCHAR, "TXCHAR"},
};

constexpr std::array kErrors{
    BitName{CE_RXOVER, "RXOVER"}, BitName{CE_OVERRUN, "OVERRUN"}, BitName{CE_RXPARITY, "PARITY"},
    BitName{CE_FRAME, "FRAME"},   BitName{CE_BREAK, "BREAK"},     BitName{CE_TXFULL, "TXFULL"},
};

}  // namespace

std::span<const BitName> eventBits() { return kEvents; }
std::span<const BitName> errorBits() { return kErrors; }

std::string bitNames(uint32_t bits, std::span<const BitName> table)
{
    std::string out;
    for (const auto& b : table) {
        if (!(bits & b.bit)) continue;
        if (!out.empty()) out += ' ';
        out += b.name;
        bits &= ~b.bit;
    }
    if (bits) out += fmt::format("{}0x{:X}", out.empty() ? "" : " ", bits);
    return out.empty() ? "none" : out;
}

std::optional<uint32_t> bitNamed(std::span<const BitName> table, std::string_view name)
{
    for (const auto& b : table)
        if (b.name == name) return b.bit;
    return std::nullopt;
}

std::string usbTraffic(const usb::Bus& bus, unsigned port, const std::string& indent) {
    std::string out;
    for (uint8_t ep : bus.endpoints(port)) {
        const usb::EndpointStats s = bus.stats(port, ep);
        const std::string_view kind = ep == 0 ? "control" : (ep & 0x80) ? "in" : "out";
        out += fmt::format("{}ep 0x{:02X} {:<7} {:>7} transfers {:>9} bytes {:>7} NAKs", indent, ep, kind,
                           s.transfers, s.bytes, s.naks);
        if (s.stalls || s.errors || s.cancels)
            out += fmt::format(" {} stalls {} errors {} cancelled", s.stalls, s.errors, s.cancels);
        out += '\n';
    }
    return out;
}

}  // namespace wqn::front
