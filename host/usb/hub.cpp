#include "host/usb/hub.h"

#include <stdexcept>

#include "platform/usb.h"

namespace wqn::usb {

namespace {

void put16(std::vector<uint8_t>& v, uint16_t x)
{
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

} // namespace

HubFunction::HubFunction(unsigned ports) : ports_(ports)
{
    if (ports != 4 && ports != 7)
        throw std::invalid_argument("a hub has 4 or 7 ports");
    deviceDesc_ = {18, USB_DEVICE_DESCRIPTOR_TYPE, 0x10, 0x01, 9, 0, 0, 64};
    put16(deviceDesc_, kVendor);
    put16(deviceDesc_, static_cast<uint16_t>(0x0900 | ports));
    put16(deviceDesc_, 0x0100);
    deviceDesc_.insert(deviceDesc_.end(), {0, 0, 0, 1});
    // Self-powered; one interface of class 9 with the status change endpoint, polled every
    // 12 frames, one byte of bitmap (the hub and up to 7 ports).
    configDesc_ = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 25, 0, 1, 1, 0, 0xE0, 50,
                   9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 1, 9, 0, 0, 0,
                   7, USB_ENDPOINT_DESCRIPTOR_TYPE, hub::kStatusEndpoint, 0x03, 1, 0, 12};
}

HubFunction::Port* HubFunction::port(uint16_t index)
{
    return index >= 1 && index <= ports_.size() ? &ports_[index - 1] : nullptr;
}

void HubFunction::connect(unsigned n)
{
    Port* p = port(static_cast<uint16_t>(n));
    if (!p || p->connected)
        return;
    p->connected = true;
    if (p->powered) {
        p->change |= hub::kChangeConnection;
        changed();
    }
}

void HubFunction::disconnect(unsigned n)
{
    Port* p = port(static_cast<uint16_t>(n));
    if (!p || !p->connected)
        return;
    p->connected = false;
    p->resetting = false;
    if (p->enabled)
        p->change |= hub::kChangeEnable;
    p->enabled = false;
    if (p->powered) {
        p->change |= hub::kChangeConnection;
        changed();
    }
}

bool HubFunction::enabled(unsigned n) const { return n >= 1 && n <= ports_.size() && ports_[n - 1].enabled; }
bool HubFunction::powered(unsigned n) const { return n >= 1 && n <= ports_.size() && ports_[n - 1].powered; }

uint16_t HubFunction::portStatus(unsigned n) const
{
    if (n < 1 || n > ports_.size())
        return 0;
    const Port& p = ports_[n - 1];
    uint16_t s = 0;
    if (p.powered) {
        s |= hub::kStatusPower;
        if (p.connected)
            s |= hub::kStatusConnection;
    }
    if (p.enabled)
        s |= hub::kStatusEnable;
    if (p.resetting)
        s |= hub::kStatusReset;
    return s;
}

uint16_t HubFunction::portChange(unsigned n) const { return n >= 1 && n <= ports_.size() ? ports_[n - 1].change : 0; }

void HubFunction::changed()
{
    if (bus_)
        bus_->wake(hub::kStatusEndpoint);
}

void HubFunction::attached(BusPort& bus)
{
    // A bus reset: unaddressed, unconfigured, every port off.
    bus_ = &bus;
    address_ = 0;
    configuration_ = 0;
    for (Port& p : ports_) {
        const bool connected = p.connected;
        p = Port{};
        p.connected = connected;
    }
}

void HubFunction::detached()
{
    bus_ = nullptr;
    for (Port& p : ports_) {
        const bool connected = p.connected;
        p = Port{};
        p.connected = connected;
    }
}

Handshake HubFunction::portFeature(bool set, uint16_t feature, Port& p)
{
    switch (feature) {
    case hub::kPortPower:
        if (set && !p.powered) {
            p.powered = true;
            if (p.connected) {
                p.change |= hub::kChangeConnection;
                changed();
            }
        } else if (!set) {
            const bool connected = p.connected;
            p = Port{};
            p.connected = connected;
        }
        return Handshake::Ack;
    case hub::kPortReset:
        if (!set)
            return Handshake::Stall;
        // Only a powered port with a device on it signals a reset.
        if (p.powered && p.connected) {
            p.resetting = true;
            p.resetEndsNs = 0;  // counted from the next frame
        }
        return Handshake::Ack;
    case hub::kPortEnable:
        if (set)
            return Handshake::Stall;  // a port is enabled by its reset
        p.enabled = false;
        return Handshake::Ack;
    case hub::kPortSuspend:
        return Handshake::Ack;
    case hub::kCPortConnection: p.change &= ~hub::kChangeConnection; return set ? Handshake::Stall : Handshake::Ack;
    case hub::kCPortEnable: p.change &= ~hub::kChangeEnable; return set ? Handshake::Stall : Handshake::Ack;
    case hub::kCPortReset: p.change &= ~hub::kChangeReset; return set ? Handshake::Stall : Handshake::Ack;
    case hub::kCPortSuspend:
    case hub::kCPortOverCurrent: return set ? Handshake::Stall : Handshake::Ack;
    default: return Handshake::Stall;
    }
}

Handshake HubFunction::control(const SetupPacket& s, std::span<const uint8_t>, std::vector<uint8_t>& in)
{
    auto reply = [&](const std::vector<uint8_t>& v) {
        in.assign(v.begin(), v.begin() + std::min<size_t>(v.size(), s.wLength));
        return Handshake::Ack;
    };
    switch (s.bmRequestType) {
    case 0x80:  // standard, device to host
        if (s.bRequest == USB_REQUEST_GET_DESCRIPTOR) {
            if (s.wValue >> 8 == USB_DEVICE_DESCRIPTOR_TYPE)
                return reply(deviceDesc_);
            if (s.wValue >> 8 == USB_CONFIGURATION_DESCRIPTOR_TYPE)
                return reply(configDesc_);
            return Handshake::Stall;
        }
        if (s.bRequest == USB_REQUEST_GET_STATUS)
            return reply({1, 0});  // self-powered
        if (s.bRequest == USB_REQUEST_GET_CONFIGURATION)
            return reply({configuration_});
        return Handshake::Stall;
    case 0x00:  // standard, host to device
        if (s.bRequest == USB_REQUEST_SET_ADDRESS) {
            address_ = static_cast<uint8_t>(s.wValue & 0x7F);
            return Handshake::Ack;
        }
        if (s.bRequest == USB_REQUEST_SET_CONFIGURATION && s.wValue <= 1) {
            configuration_ = static_cast<uint8_t>(s.wValue);
            return Handshake::Ack;
        }
        return Handshake::Stall;
    case 0xA0:  // class, hub
        if (s.bRequest == USB_REQUEST_GET_DESCRIPTOR && s.wValue >> 8 == hub::kDescriptorType) {
            // Individual power switching and over-current reporting; 100 ms from power-on to
            // power good; every device removable; DeviceRemovable and PortPwrCtrlMask one
            // byte each (up to 7 ports).
            return reply({9, hub::kDescriptorType, static_cast<uint8_t>(ports_.size()), 0x09, 0x00, 50, 100, 0x00,
                          0xFF});
        }
        if (s.bRequest == USB_REQUEST_GET_STATUS)
            return reply({0, 0, 0, 0});
        return Handshake::Stall;
    case 0x20:  // class, hub, host to device: local power and over-current changes only
        return s.bRequest == USB_REQUEST_CLEAR_FEATURE && s.wValue <= 1 ? Handshake::Ack : Handshake::Stall;
    case 0xA3:  // class, port
        if (s.bRequest == USB_REQUEST_GET_STATUS && port(s.wIndex)) {
            const uint16_t st = portStatus(s.wIndex), ch = portChange(s.wIndex);
            return reply({static_cast<uint8_t>(st), static_cast<uint8_t>(st >> 8), static_cast<uint8_t>(ch),
                          static_cast<uint8_t>(ch >> 8)});
        }
        return Handshake::Stall;
    case 0x23:  // class, port, host to device
        if (Port* p = port(s.wIndex);
            p && (s.bRequest == USB_REQUEST_SET_FEATURE || s.bRequest == USB_REQUEST_CLEAR_FEATURE))
            return portFeature(s.bRequest == USB_REQUEST_SET_FEATURE, s.wValue, *p);
        return Handshake::Stall;
    default:
        return Handshake::Stall;
    }
}

Handshake HubFunction::in(uint8_t endpointAddress, std::span<uint8_t> buf, size_t& length)
{
    if (endpointAddress != hub::kStatusEndpoint || configuration_ == 0 || buf.empty())
        return Handshake::Stall;
    uint8_t bitmap = 0;
    for (size_t i = 0; i < ports_.size(); ++i)
        if (ports_[i].change)
            bitmap |= static_cast<uint8_t>(1u << (i + 1));
    if (!bitmap)
        return Handshake::Nak;
    buf[0] = bitmap;
    length = 1;
    return Handshake::Ack;
}

void HubFunction::frame(uint64_t nowNs)
{
    for (Port& p : ports_) {
        if (!p.resetting)
            continue;
        if (p.resetEndsNs == 0) {
            p.resetEndsNs = nowNs + kResetNs;
            continue;
        }
        if (nowNs < p.resetEndsNs)
            continue;
        p.resetting = false;
        p.enabled = p.connected;
        p.change |= hub::kChangeReset;
        changed();
    }
}

bool HubFunction::idle() const
{
    for (const Port& p : ports_)
        if (p.resetting)
            return false;
    return true;
}

} // namespace wqn::usb
