// Names and summaries the front end prints: event and error bits, USB traffic per endpoint.
#pragma once

#include <cstdint>
#include <string>

namespace wqn::usb {
class Bus;
}

namespace wqn::front {

// "RXCHAR TXEMPTY CTS" for EV_ bits; "none" for 0.
std::string eventNames(uint32_t events);
// "OVERRUN FRAME" for CE_ bits; "none" for 0.
std::string errorNames(uint32_t errors);
// One line per endpoint of the device on `port`: "ep 0x81 bulk-in: 17 transfers, 1048576 bytes, 3 NAKs".
std::string usbTraffic(const usb::Bus& bus, unsigned port, const std::string& indent);

}  // namespace wqn::front
