// A USB function that stands between the bus and a real converter model and, at each
// transaction, lets a fuzz input decide whether the model's answer goes through or a lie
// goes out instead. An exhausted input lets everything through.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "device/converter.h"
#include "host/usb/function.h"

namespace wqn::fuzz {

class HostileShim final : public usb::Function {
public:
    HostileShim(std::shared_ptr<device::Converter> model, FuzzedDataProvider& in) : model_(std::move(model)), in_(in) {}

    void attached(usb::BusPort& port) override
    {
        port_ = &port;
        model_->attached(port);
    }
    void detached() override
    {
        model_->detached();
        port_ = nullptr;
    }

    usb::Handshake control(const usb::SetupPacket& setup, std::span<const uint8_t> out,
                           std::vector<uint8_t>& reply) override
    {
        if (neverControl_) return usb::Handshake::Nak;
        switch (in_.ConsumeIntegralInRange<uint8_t>(0, 15)) {
        case 8: {  // short
            auto h = model_->control(setup, out, reply);
            if (!reply.empty()) reply.resize(in_.ConsumeIntegralInRange<size_t>(0, reply.size() - 1));
            return h;
        }
        case 9: {  // long: more than wLength
            auto h = model_->control(setup, out, reply);
            auto more = in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange<size_t>(1, 80));
            reply.insert(reply.end(), more.begin(), more.end());
            return h;
        }
        case 10:
            return usb::Handshake::Stall;
        case 11:  // NAK this time, answer a later try
            wakeSoon(0);
            return usb::Handshake::Nak;
        case 12:
            neverControl_ = true;
            return usb::Handshake::Nak;
        case 13: {  // any bytes at all
            reply = in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange<size_t>(0, setup.wLength + 8u));
            return usb::Handshake::Ack;
        }
        case 14: {  // the model's answer with bytes changed (descriptor fields among them)
            auto h = model_->control(setup, out, reply);
            for (int n = in_.ConsumeIntegralInRange<int>(1, 4); n > 0 && !reply.empty(); --n)
                reply[in_.ConsumeIntegralInRange<size_t>(0, reply.size() - 1)] = in_.ConsumeIntegral<uint8_t>();
            return h;
        }
        default:
            return model_->control(setup, out, reply);
        }
    }

    usb::Handshake in(uint8_t ep, std::span<uint8_t> buf, size_t& length) override
    {
        if (neverIn_ & bit(ep)) return usb::Handshake::Nak;
        switch (in_.ConsumeIntegralInRange<uint8_t>(0, 11)) {
        case 7:
            wakeSoon(ep);
            return usb::Handshake::Nak;
        case 8: {  // a packet of any size (up to one byte of babble) and content
            auto bytes = in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange<size_t>(0, buf.size() + 1));
            length = bytes.size();
            std::copy_n(bytes.begin(), std::min(bytes.size(), buf.size()), buf.begin());
            return usb::Handshake::Ack;
        }
        case 9:
            return usb::Handshake::Stall;
        case 10:
            neverIn_ |= bit(ep);
            return usb::Handshake::Nak;
        default:
            return model_->in(ep, buf, length);
        }
    }

    usb::Handshake out(uint8_t ep, std::span<const uint8_t> data) override
    {
        switch (in_.ConsumeIntegralInRange<uint8_t>(0, 9)) {
        case 7:
            wakeSoon(ep);
            return usb::Handshake::Nak;
        case 8:
            return usb::Handshake::Stall;
        case 9:
            return usb::Handshake::Ack;  // taken and lost
        default:
            return model_->out(ep, data);
        }
    }

    void frame(uint64_t nowNs) override
    {
        model_->frame(nowNs);
        if (port_ && wake_) {
            auto w = wake_;
            wake_ = 0;
            for (unsigned i = 0; i < 32; ++i)
                if (w & (1u << i)) port_->wake(static_cast<uint8_t>((i & 15) | (i >= 16 ? 0x80 : 0)));
        }
    }
    bool idle() const override { return wake_ == 0 && model_->idle(); }

private:
    static uint32_t bit(uint8_t ep) { return 1u << ((ep & 15) + ((ep & 0x80) ? 16 : 0)); }
    void wakeSoon(uint8_t ep) { wake_ |= bit(ep); }

    std::shared_ptr<device::Converter> model_;
    FuzzedDataProvider& in_;
    usb::BusPort* port_ = nullptr;
    uint32_t wake_ = 0;
    uint32_t neverIn_ = 0;
    bool neverControl_ = false;
};

}  // namespace wqn::fuzz
