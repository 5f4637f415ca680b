// A small USB device for the bus tests: descriptors built from a table, IN endpoints fed
// from packet queues (NAK while empty), OUT endpoints that record what they receive (and
// NAK a set number of times first), and a log of every control request.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "host/usb/function.h"

namespace wqn::usb::test {

struct EndpointSpec {
    uint8_t address;
    uint8_t attributes;   // 2 bulk, 3 interrupt
    uint16_t maxPacket;
    uint8_t interval = 1;
};

struct InterfaceSpec {
    uint8_t number = 0;
    uint8_t cls = 0xFF;
    std::vector<EndpointSpec> endpoints;
};

// Device descriptor (VID/PID/bcdDevice) and a configuration of the given interfaces.
std::vector<uint8_t> deviceDescriptor(uint16_t vid, uint16_t pid, uint16_t bcdDevice = 0x0100, uint8_t maxPacket0 = 8);
std::vector<uint8_t> configurationDescriptor(const std::vector<InterfaceSpec>& interfaces, uint8_t value = 1);

// The converter-shaped interface: interrupt IN 0x81, bulk IN 0x82 (64), bulk OUT 0x03 (64).
InterfaceSpec serialInterface(uint8_t number = 0);

class TestFunction : public Function {
public:
    TestFunction(std::vector<uint8_t> device, std::vector<uint8_t> config)
        : device_(std::move(device)), config_(std::move(config))
    {
    }
    static std::shared_ptr<TestFunction> serial(uint16_t vid = 0x6A2F, uint16_t pid = 0x4410);

    void attached(BusPort& port) override { port_ = &port; address_ = 0; ++resets; }
    void detached() override { port_ = nullptr; ++detaches; }
    Handshake control(const SetupPacket& setup, std::span<const uint8_t> out, std::vector<uint8_t>& in) override;
    Handshake in(uint8_t endpointAddress, std::span<uint8_t> buf, size_t& length) override;
    Handshake out(uint8_t endpointAddress, std::span<const uint8_t> data) override;
    void frame(uint64_t nowNs) override { lastFrameNs = nowNs; ++frames; }
    bool idle() const override { return idleFlag; }

    // Queues one IN packet (may be empty: a zero-length packet) and wakes the endpoint.
    void feed(uint8_t endpoint, std::vector<uint8_t> packet);
    void wake(uint8_t endpoint) { if (port_) port_->wake(endpoint); }

    struct ControlRecord {
        SetupPacket setup;
        std::vector<uint8_t> data;  // host-to-device data stage
    };
    std::vector<ControlRecord> controls;
    std::map<uint8_t, std::vector<uint8_t>> received;   // OUT data per endpoint
    std::map<uint8_t, unsigned> outNaks;                // NAKs still to give per OUT endpoint
    std::map<uint8_t, std::deque<std::vector<uint8_t>>> inQueue;
    std::vector<uint8_t> vendorReply{0x30};             // data of device-to-host vendor requests
    bool stallVendor = false;
    uint8_t address_ = 0;
    uint8_t configuration = 0;
    unsigned resets = 0, detaches = 0, frames = 0;
    uint64_t lastFrameNs = 0;
    bool idleFlag = true;

private:
    std::vector<uint8_t> device_, config_;
    BusPort* port_ = nullptr;
};

} // namespace wqn::usb::test
