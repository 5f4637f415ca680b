// VCOMM's port registry: the port names that port drivers (through the enumerator) have
// registered, each with its port-open entry. Opening a port by name calls that entry.
//
// Names compare case-insensitively, as VCOMM compares them; an entry registered again under
// the same name replaces the old one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vcomm.h"

namespace wqn {
class Machine;
}

namespace wqn::vcomm {

class PortRegistry {
public:
    PortRegistry() = default;
    // As a machine component (machine.add<PortRegistry>()).
    explicit PortRegistry(Machine&) {}
    PortRegistry(const PortRegistry&) = delete;
    PortRegistry& operator=(const PortRegistry&) = delete;

    // Registers (or replaces) the port-open entry of `name`. A null entry is refused.
    bool Register(std::string_view name, PCOMM_PORT_OPEN entry);
    // Withdraws `name`; false if it was not registered.
    bool Unregister(std::string_view name);
    void Clear() { ports_.clear(); }

    // The entry registered for `name`, or nullptr.
    PCOMM_PORT_OPEN Find(std::string_view name) const;
    bool Contains(std::string_view name) const { return Find(name) != nullptr; }
    // Registered names in order.
    std::vector<std::string> Names() const;

private:
    struct Less {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    std::map<std::string, PCOMM_PORT_OPEN, Less> ports_;
};

} // namespace wqn::vcomm
