// The bus faults a scenario step and a control request name in words.
#pragma once

#include <string>

#include "device/converter.h"
#include "host/usb/host_controller.h"

namespace wqn::front {

// A fault of `kind` (stall, error, ignore-cancel, remove) on one of the converter's pipes
// (status, data-in, data-out, control), once unless the caller says otherwise. Throws
// std::invalid_argument naming the choices.
usb::Fault busFault(const device::Converter& c, const std::string& kind, const std::string& endpoint);

}  // namespace wqn::front
