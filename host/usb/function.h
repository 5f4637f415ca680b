// The contract between the emulated USB bus and a device plugged into it.
//
// A device model sees USB only as the bus hands it transactions: setup packets on the
// default pipe, IN tokens and OUT packets on its other endpoints, and the start of each
// 1 ms full-speed frame. It never sees URBs, IRPs or any driver type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace wqn::usb {

// The 8-byte setup packet of a control transfer, in host order.
struct SetupPacket {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;

    bool deviceToHost() const { return (bmRequestType & 0x80) != 0; }
};

// How a device answers one transaction.
enum class Handshake { Ack, Nak, Stall };

// The bus side of a plugged-in device: lets the device tell the bus that an endpoint that
// NAKed has something to do now, so that the bus need not poll it every frame.
class BusPort {
public:
    virtual ~BusPort() = default;
    virtual void wake(uint8_t endpointAddress) = 0;
};

class Function {
public:
    virtual ~Function() = default;

    // Called when the device is plugged in (and after a bus reset); `port` stays valid until
    // detached() is called.
    virtual void attached(BusPort& port) = 0;
    virtual void detached() = 0;

    // A control transfer on the default pipe. For a host-to-device request `out` holds the
    // data stage (wLength bytes); for a device-to-host one the device appends at most
    // wLength bytes to `in`. Ack completes the status stage; Stall refuses the request.
    virtual Handshake control(const SetupPacket& setup, std::span<const uint8_t> out,
                              std::vector<uint8_t>& in) = 0;

    // One IN token on a bulk or interrupt endpoint (address with bit 7 set). On Ack the
    // device has written `length` bytes, at most buf.size() (the endpoint's packet size); a
    // longer answer is babble and fails the transfer. A packet shorter than the packet size
    // ends the transfer. A device that NAKs calls BusPort::wake once it has data.
    virtual Handshake in(uint8_t endpointAddress, std::span<uint8_t> buf, size_t& length) = 0;

    // One OUT data packet on a bulk endpoint. Nak means no room now; the bus retries after
    // the device calls BusPort::wake for the endpoint.
    virtual Handshake out(uint8_t endpointAddress, std::span<const uint8_t> data) = 0;

    // The start of a frame; `nowNs` is the machine's time in nanoseconds. Devices advance
    // their own timed behaviour (the serial line) here, from `nowNs` rather than by counting
    // calls: frames are 1 ms apart while the bus runs them, but the bus pauses its frames
    // when nothing can progress (see idle()), and the next frame then comes later.
    virtual void frame(uint64_t nowNs) = 0;

    // True when the device has no timed behaviour under way and needs no frames until the
    // bus next gives it a transaction or it calls BusPort::wake. The bus stops its frame
    // clock while every device is idle and every queued transfer waits on an endpoint that
    // NAKed (or is held); wake() or a new transfer starts it again. The default keeps the
    // frames running for as long as the device is attached.
    virtual bool idle() const { return false; }
};

} // namespace wqn::usb
