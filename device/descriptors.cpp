// Serialising the converter's descriptors.
#include "device/descriptors.h"

#include <algorithm>

namespace wqn::device {

DescriptorSet DescriptorSet::standard(std::string serial) {
    DescriptorSet set;
    set.interfaces.push_back({kInterfaceDescriptor, {kStatusEndpoint, kDataInEndpoint, kDataOutEndpoint}, {}});
    set.strings = {kManufacturer, kProduct, std::move(serial)};
    return set;
}

std::vector<uint8_t> deviceDescriptorBytes(const DescriptorSet& set) {
    std::vector<uint8_t> out;
    appendDescriptor(out, set.device);
    return out;
}

std::vector<uint8_t> configurationBytes(const DescriptorSet& set) {
    std::vector<uint8_t> body;
    for (const InterfaceSet& i : set.interfaces) {
        InterfaceDescriptor d = i.descriptor;
        d.bNumEndpoints = static_cast<uint8_t>(i.endpoints.size());
        appendDescriptor(body, d);
        body.insert(body.end(), i.extra.begin(), i.extra.end());
        for (const EndpointDescriptor& e : i.endpoints)
            appendDescriptor(body, e);
    }
    ConfigurationDescriptor c = set.configuration;
    c.wTotalLength = set.totalLengthClaim.value_or(static_cast<uint16_t>(sizeof c + body.size()));
    // Alternate settings do not count as interfaces.
    uint8_t count = 0;
    for (const InterfaceSet& i : set.interfaces)
        count = static_cast<uint8_t>(count + (i.descriptor.bAlternateSetting == 0 ? 1 : 0));
    c.bNumInterfaces = set.numInterfacesClaim.value_or(count);
    std::vector<uint8_t> out;
    appendDescriptor(out, c);
    out.insert(out.end(), body.begin(), body.end());
    if (set.configurationLimit && out.size() > *set.configurationLimit)
        out.resize(*set.configurationLimit);
    return out;
}

std::optional<std::vector<uint8_t>> stringDescriptorBytes(const DescriptorSet& set, uint8_t index) {
    std::vector<uint8_t> out{0, kStringDescriptorType};
    if (index == 0) {
        out.push_back(static_cast<uint8_t>(set.language));
        out.push_back(static_cast<uint8_t>(set.language >> 8));
    } else if (index <= set.strings.size()) {
        // ASCII text as UTF-16LE; a descriptor holds at most 126 characters.
        const std::string& s = set.strings[index - 1];
        for (size_t i = 0; i < std::min<size_t>(s.size(), 126); ++i) {
            out.push_back(static_cast<uint8_t>(s[i]));
            out.push_back(0);
        }
    } else {
        return std::nullopt;
    }
    out[0] = static_cast<uint8_t>(out.size());
    return out;
}

} // namespace wqn::device
