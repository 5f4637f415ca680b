// A converter on a fake bus with a fake clock: the tests play the host controller, sending
// setup packets, IN tokens and OUT packets and starting a frame every millisecond.
#pragma once

#include "device/cables.h"
#include "device/converter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace wqn::device::test {

using usb::Handshake;

inline constexpr uint64_t kMs = 1'000'000;

struct FakeBus : usb::BusPort {
    std::vector<uint8_t> wakes;
    void wake(uint8_t endpointAddress) override { wakes.push_back(endpointAddress); }
    bool woke(uint8_t ep) const { return std::find(wakes.begin(), wakes.end(), ep) != wakes.end(); }
};

struct Rig {
    Converter dev;
    FakeBus bus;
    uint64_t now = 0;
    std::vector<uint8_t> received; // what bulk IN delivered
    std::vector<size_t> packets;   // the length of each bulk IN packet

    explicit Rig(ConverterOptions options = {}, bool configure = true) : dev(std::move(options)) {
        dev.attached(bus);
        dev.frame(now);
        if (configure) {
            EXPECT_EQ(request(0x00, 9, 1), Handshake::Ack);
        }
    }

    Handshake request(uint8_t type, uint8_t req, uint16_t value, uint16_t index = 0, uint16_t length = 0,
                      std::vector<uint8_t> data = {}, std::vector<uint8_t>* in = nullptr) {
        std::vector<uint8_t> sink;
        return dev.control({type, req, value, index, length}, data, in ? *in : sink);
    }
    // The form the driver sends: one data byte, wValue and wIndex 0.
    Handshake vendorOut(uint8_t req, uint8_t byte) { return request(0x40, req, 0, 0, 1, {byte}); }
    std::optional<uint8_t> vendorIn(uint8_t req) {
        std::vector<uint8_t> in;
        if (request(0xC0, req, 0, 0, 1, {}, &in) != Handshake::Ack || in.size() != 1)
            return std::nullopt;
        return in[0];
    }
    // 115200 8N1 with DTR, RTS and OUT2.
    void setLine(uint8_t baudCode = 12, uint8_t lcr = 0x03, uint8_t mcr = 0x0B) {
        EXPECT_EQ(vendorOut(7, lcr), Handshake::Ack);
        EXPECT_EQ(vendorOut(5, baudCode), Handshake::Ack);
        EXPECT_EQ(vendorOut(10, mcr), Handshake::Ack);
    }

    Handshake outPacket(std::span<const uint8_t> data) { return dev.out(dev.dataOutEndpoint(), data); }
    // Sends `bytes` in packets of 64 until the device NAKs; returns how many it took.
    size_t offer(std::span<const uint8_t> bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            auto chunk = bytes.subspan(sent, std::min<size_t>(64, bytes.size() - sent));
            if (outPacket(chunk) != Handshake::Ack)
                break;
            sent += chunk.size();
        }
        return sent;
    }
    // IN tokens on bulk IN until NAK.
    void drainIn() {
        uint8_t buf[64];
        size_t n = 0;
        while (dev.in(dev.dataInEndpoint(), buf, n) == Handshake::Ack) {
            received.insert(received.end(), buf, buf + n);
            packets.push_back(n);
        }
    }
    std::optional<std::vector<uint8_t>> statusReport() {
        uint8_t buf[8];
        size_t n = 0;
        if (dev.in(dev.statusEndpoint(), buf, n) != Handshake::Ack)
            return std::nullopt;
        return std::vector<uint8_t>(buf, buf + n);
    }
    void tick() {
        now += kMs;
        dev.frame(now);
    }
};

// Runs `ms` frames on several rigs sharing one clock; `each` runs after every frame.
template <class F>
void run(std::initializer_list<Rig*> rigs, unsigned ms, F each) {
    for (unsigned i = 0; i < ms; ++i) {
        for (Rig* r : rigs)
            r->tick();
        each();
    }
}
inline void run(std::initializer_list<Rig*> rigs, unsigned ms) {
    run(rigs, ms, [] {});
}

} // namespace wqn::device::test
