#include "tests/usb/test_function.h"

#include <algorithm>
#include <memory>

namespace wqn::usb::test {

std::vector<uint8_t> deviceDescriptor(uint16_t vid, uint16_t pid, uint16_t bcdDevice, uint8_t maxPacket0)
{
    return {18, 1, 0x10, 0x01, 0, 0, 0, maxPacket0, static_cast<uint8_t>(vid), static_cast<uint8_t>(vid >> 8),
            static_cast<uint8_t>(pid), static_cast<uint8_t>(pid >> 8), static_cast<uint8_t>(bcdDevice),
            static_cast<uint8_t>(bcdDevice >> 8), 0, 0, 0, 1};
}

std::vector<uint8_t> configurationDescriptor(const std::vector<InterfaceSpec>& interfaces, uint8_t value)
{
    std::vector<uint8_t> d{9, 2, 0, 0, static_cast<uint8_t>(interfaces.size()), value, 0, 0x80, 50};
    for (const InterfaceSpec& i : interfaces) {
        d.insert(d.end(), {9, 4, i.number, 0, static_cast<uint8_t>(i.endpoints.size()), i.cls, 0, 0, 0});
        for (const EndpointSpec& e : i.endpoints)
            d.insert(d.end(), {7, 5, e.address, e.attributes, static_cast<uint8_t>(e.maxPacket),
                               static_cast<uint8_t>(e.maxPacket >> 8), e.interval});
    }
    d[2] = static_cast<uint8_t>(d.size());
    d[3] = static_cast<uint8_t>(d.size() >> 8);
    return d;
}

InterfaceSpec serialInterface(uint8_t number)
{
    return {number, 0xFF, {{0x81, 3, 8, 1}, {0x82, 2, 64, 0}, {0x03, 2, 64, 0}}};
}

std::shared_ptr<TestFunction> TestFunction::serial(uint16_t vid, uint16_t pid)
{
    return std::make_shared<TestFunction>(deviceDescriptor(vid, pid), configurationDescriptor({serialInterface()}));
}

Handshake TestFunction::control(const SetupPacket& setup, std::span<const uint8_t> out, std::vector<uint8_t>& in)
{
    controls.push_back({setup, std::vector<uint8_t>(out.begin(), out.end())});
    auto reply = [&](const std::vector<uint8_t>& d) {
        in.insert(in.end(), d.begin(), d.begin() + static_cast<ptrdiff_t>(std::min<size_t>(d.size(), setup.wLength)));
        return Handshake::Ack;
    };
    const uint8_t type = setup.bmRequestType & 0x60;
    if (type == 0x40) {
        if (stallVendor)
            return Handshake::Stall;
        return setup.deviceToHost() ? reply(vendorReply) : Handshake::Ack;
    }
    if (type != 0)
        return Handshake::Stall;
    switch (setup.bRequest) {
    case 6:  // GET_DESCRIPTOR
        if (setup.wValue >> 8 == 1)
            return reply(device_);
        if (setup.wValue >> 8 == 2)
            return reply(config_);
        return Handshake::Stall;
    case 5: address_ = static_cast<uint8_t>(setup.wValue); return Handshake::Ack;
    case 9: configuration = static_cast<uint8_t>(setup.wValue); return Handshake::Ack;
    case 8: return reply({configuration});
    case 0: return reply({0, 0});
    case 1:
    case 3: return Handshake::Ack;
    default: return Handshake::Stall;
    }
}

Handshake TestFunction::in(uint8_t endpointAddress, std::span<uint8_t> buf, size_t& length)
{
    auto& q = inQueue[endpointAddress];
    if (q.empty())
        return Handshake::Nak;
    std::vector<uint8_t> p = std::move(q.front());
    q.pop_front();
    // A test may hand out a packet larger than the endpoint allows (babble).
    length = p.size();
    std::copy_n(p.begin(), std::min(p.size(), buf.size()), buf.begin());
    return Handshake::Ack;
}

Handshake TestFunction::out(uint8_t endpointAddress, std::span<const uint8_t> data)
{
    if (unsigned& n = outNaks[endpointAddress]; n > 0) {
        --n;
        return Handshake::Nak;
    }
    auto& r = received[endpointAddress];
    r.insert(r.end(), data.begin(), data.end());
    return Handshake::Ack;
}

void TestFunction::feed(uint8_t endpoint, std::vector<uint8_t> packet)
{
    inQueue[endpoint].push_back(std::move(packet));
    wake(endpoint);
}

} // namespace wqn::usb::test
