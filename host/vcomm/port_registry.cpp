#include "host/vcomm/port_registry.h"

#include <algorithm>
#include <cctype>

namespace wqn::vcomm {

bool PortRegistry::Less::operator()(const std::string& a, const std::string& b) const
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::toupper(static_cast<unsigned char>(x)) < std::toupper(static_cast<unsigned char>(y));
    });
}

bool PortRegistry::Register(std::string_view name, PCOMM_PORT_OPEN entry)
{
    if (!entry || name.empty())
        return false;
    ports_[std::string(name)] = entry;
    return true;
}

bool PortRegistry::Unregister(std::string_view name)
{
    return ports_.erase(std::string(name)) != 0;
}

PCOMM_PORT_OPEN PortRegistry::Find(std::string_view name) const
{
    auto it = ports_.find(std::string(name));
    return it == ports_.end() ? nullptr : it->second;
}

std::vector<std::string> PortRegistry::Names() const
{
    std::vector<std::string> names;
    for (const auto& [name, entry] : ports_)
        names.push_back(name);
    return names;
}

} // namespace wqn::vcomm
