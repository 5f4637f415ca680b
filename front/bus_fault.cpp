// Bus faults by name.
#include "front/bus_fault.h"

#include <stdexcept>

namespace wqn::front {

// Turns two words into a usb::Fault by exact, case-sensitive comparison, kind first and then
// endpoint, and throws std::invalid_argument on the first word that is unknown.
usb::Fault busFault(const device::Converter& c, const std::string& kind, const std::string& endpoint) {
    usb::Fault f;
    if (kind == "stall") f.kind = usb::FaultKind::Stall;
    else if (kind == "error") f.kind = usb::FaultKind::Error;
    else if (kind == "ignore-cancel") f.kind = usb::FaultKind::IgnoreCancel;
    else if (kind == "remove") f.kind = usb::FaultKind::Remove;
    else throw std::invalid_argument("fault kinds: stall, error, ignore-cancel, remove");
    // The data and status endpoints are asked of the converter; the control pipe is endpoint 0 on
    // every USB device.
    if (endpoint == "status") f.endpoint = c.statusEndpoint();
    else if (endpoint == "data-in") f.endpoint = c.dataInEndpoint();
    else if (endpoint == "data-out") f.endpoint = c.dataOutEndpoint();
    else if (endpoint == "control") f.endpoint = 0;
    else throw std::invalid_argument("endpoints: status, data-in, data-out, control");
    return f;
}

}  // namespace wqn::front
