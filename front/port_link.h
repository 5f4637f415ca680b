// The seam between a COM port held by the machine and the host-side back ends (pty, RFC 2217).
//
// A back end never blocks and never calls the port functions itself: it queues requests on a
// PortLink, which a kernel thread of the machine (the "Windows program" that holds the port)
// carries out through VCOMM's client interface, and it receives bytes and line events through
// the BackEnd interface, each bounded by what it says it can take (back-pressure both ways).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace wqn::front {

enum class Parity : uint8_t { None, Odd, Even, Mark, Space };
enum class StopBits : uint8_t { One, OnePointFive, Two };
// Flow control of one direction. Outbound: None, XonXoff, Hardware (CTS), Dsr.
// Inbound: None, XonXoff, Hardware (RTS), Dtr.
enum class Flow : uint8_t { None, XonXoff, Hardware, Dsr, Dtr };

struct LineSettings {
    uint32_t baud = 9600;
    uint8_t dataBits = 8;
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;
    Flow outFlow = Flow::None;
    Flow inFlow = Flow::None;
    bool operator==(const LineSettings&) const = default;
};

// The port as the last request left it.
struct PortState {
    LineSettings line;
    bool dtr = true;
    bool rts = true;
    bool brk = false;
    uint8_t modem = 0;      // modem status, MS_ layout: CTS 0x10, DSR 0x20, RING 0x40, RLSD 0x80
    uint32_t errors = 0;    // CE_ bits reported since the last state
    bool accepted = true;   // false when the driver refused the request (state unchanged)
};

enum class RequestKind : uint8_t {
    Query,        // nothing changes; reports the state
    SetLine,      // all of `line` at once (a termios change)
    SetBaud, SetDataBits, SetParity, SetStopBits, SetOutFlow, SetInFlow,  // one field of `line`
    SetDtr, SetRts, SetBreak,   // `value` 0 or 1
    PurgeRx, PurgeTx,           // drop what the port holds in that direction
    ReadModem,                  // read the modem status from the converter
    // Of the bytes written before it, what the port's transmit queue takes now is sent and
    // the rest dropped; done once that queue is empty (or after twice its time at the line
    // rate and a second, when what is left is purged). Later bytes and requests wait for it.
    Drain,
};

struct PortRequest {
    RequestKind kind = RequestKind::Query;
    uint32_t value = 0;
    LineSettings line{};
};

// What a back end may ask of its port. Nothing here blocks; `done` runs later on the host
// side (never inside the call) with the state after the request.
class PortLink {
public:
    using Done = std::function<void(const PortState&)>;
    virtual ~PortLink() = default;
    // Bytes the port accepts now for transmission.
    virtual size_t writable() const = 0;
    // Queues data for transmission; at most writable() bytes.
    virtual void write(std::span<const uint8_t> data) = 0;
    virtual void submit(const PortRequest& request, Done done) = 0;
};

// What the port delivers to a back end. Called on the host side; never blocks.
class BackEnd {
public:
    virtual ~BackEnd() = default;
    // Bytes the back end can take now.
    virtual size_t room() const = 0;
    // Bytes received on the port; at most room().
    virtual void deliver(std::span<const uint8_t> data) = 0;
    // Modem lines or line errors changed; `events` are the EV_ bits that said so.
    virtual void lineEvent(const PortState& state, uint32_t events) = 0;
    // The port took queued bytes and can take more (see PortLink::writable()).
    virtual void portReady() {}
};

}  // namespace wqn::front
