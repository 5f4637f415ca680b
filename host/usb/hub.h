// An external full-speed hub of 4 or 7 downstream ports, as a device on the bus: its device
// and configuration descriptors (class 9, one interface with the status change interrupt IN
// endpoint 0x81), the hub class descriptor, hub and port status with their change bits,
// port power, enable and reset, and the status change bitmap (bit 0 the hub, bit n port n).
//
// The downstream side is physical: connect() and disconnect() say that a device was plugged
// into a port or pulled out. A connection shows only on a powered port. A port reset
// (SET_FEATURE PORT_RESET) lasts kResetNs, then the port is enabled and C_PORT_RESET set;
// resetting the device itself, and addressing it, is the host's work once it sees that.
// A disconnect disables the port. The hub never reports over-current.
#pragma once

#include <cstdint>
#include <vector>

#include "host/usb/function.h"

namespace wqn::usb {

// Hub class request codes, features and port status bits (USB 1.1, chapter 11).
namespace hub {
constexpr uint8_t kDescriptorType = 0x29;
constexpr uint8_t kStatusEndpoint = 0x81;
constexpr uint16_t kPortConnection = 0, kPortEnable = 1, kPortSuspend = 2, kPortOverCurrent = 3, kPortReset = 4,
                   kPortPower = 8, kPortLowSpeed = 9, kCPortConnection = 16, kCPortEnable = 17, kCPortSuspend = 18,
                   kCPortOverCurrent = 19, kCPortReset = 20;
// wPortStatus and wPortChange bits.
constexpr uint16_t kStatusConnection = 1 << 0, kStatusEnable = 1 << 1, kStatusReset = 1 << 4,
                   kStatusPower = 1 << 8;
constexpr uint16_t kChangeConnection = 1 << 0, kChangeEnable = 1 << 1, kChangeReset = 1 << 4;
} // namespace hub

class HubFunction final : public Function {
public:
    static constexpr uint64_t kResetNs = 10'000'000;  // 10 ms of reset signalling
    static constexpr uint16_t kVendor = 0x6A2F;

    // `ports` is 4 or 7.
    explicit HubFunction(unsigned ports);

    unsigned portCount() const { return static_cast<unsigned>(ports_.size()); }
    // A device plugged into downstream `port` (1-based), or pulled out.
    void connect(unsigned port);
    void disconnect(unsigned port);
    bool enabled(unsigned port) const;
    bool powered(unsigned port) const;
    uint16_t portStatus(unsigned port) const;
    uint16_t portChange(unsigned port) const;

    void attached(BusPort& port) override;
    void detached() override;
    Handshake control(const SetupPacket& setup, std::span<const uint8_t> out, std::vector<uint8_t>& in) override;
    Handshake in(uint8_t endpointAddress, std::span<uint8_t> buf, size_t& length) override;
    Handshake out(uint8_t, std::span<const uint8_t>) override { return Handshake::Stall; }
    void frame(uint64_t nowNs) override;
    bool idle() const override;

private:
    struct Port {
        bool connected = false;  // physically: a device is in the socket
        bool powered = false;
        bool enabled = false;
        bool resetting = false;
        uint64_t resetEndsNs = 0;
        uint16_t change = 0;
    };
    Port* port(uint16_t index);
    Handshake portFeature(bool set, uint16_t feature, Port& p);
    void changed();

    std::vector<Port> ports_;
    std::vector<uint8_t> deviceDesc_, configDesc_;
    BusPort* bus_ = nullptr;
    uint8_t address_ = 0;
    uint8_t configuration_ = 0;
};

} // namespace wqn::usb
