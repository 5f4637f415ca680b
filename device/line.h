// The serial cable as the converter model sees it.
//
// A line carries characters with their own format and timing, a break (the line held at
// space), and the control lines of the sending end. Everything an end sends reaches the
// other end through the LineEnd interface; cables (loopback plug, null-modem cable, a host
// stream) are built from it in cables.h and stream_end.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "host/kernel/divide.h"

namespace wqn::device {

enum class Parity : uint8_t { None, Odd, Even, Mark, Space };
enum class StopBits : uint8_t { One, OneAndHalf, Two };

inline constexpr uint64_t kNsPerSecond = 1'000'000'000;

// The settings that shape a character on the line.
struct LineFormat {
    uint32_t baud = 9600;
    uint8_t dataBits = 8; // 5 to 8
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;

    // Length of one character (start bit, data bits, parity bit, stop bits) in half bits,
    // so that 1.5 stop bits count exactly.
    constexpr unsigned halfBits() const {
        unsigned bits = 1u + dataBits + (parity == Parity::None ? 0u : 1u);
        unsigned stop = stopBits == StopBits::One ? 2u : stopBits == StopBits::OneAndHalf ? 3u : 4u;
        return 2u * bits + stop;
    }
    // Nanoseconds from the start of the line's time base to the boundary after `halfBits`
    // half bits, rounded up: exact over any number of characters, no drift.
    constexpr uint64_t halfBitsToNs(uint64_t count) const {
        uint64_t den = 2ull * baud;
        return divide(count * kNsPerSecond + den - 1, den);
    }
    // Whole half bits that fit in `ns` nanoseconds.
    constexpr uint64_t nsToHalfBits(uint64_t ns) const { return divide(ns * 2ull * baud, kNsPerSecond); }

    constexpr bool operator==(const LineFormat&) const = default;
};

// The parity bit sent after `value` (its low `dataBits` bits); meaningless for Parity::None.
constexpr bool parityBit(uint8_t value, uint8_t dataBits, Parity parity) {
    unsigned ones = 0;
    for (unsigned i = 0; i < dataBits; ++i)
        ones += (value >> i) & 1u;
    switch (parity) {
    case Parity::Odd: return ones % 2 == 0;
    case Parity::Even: return ones % 2 == 1;
    case Parity::Mark: return true;
    case Parity::Space:
    case Parity::None: break;
    }
    return false;
}

// "115200 8N1", "9600 7E2", "300 5N1.5".
std::string toString(const LineFormat& format);

// One character as its transmitter put it on the wire: the start bit begins at `startNs`;
// `value` holds format.dataBits bits, sent least significant bit first.
struct Character {
    uint64_t startNs = 0;
    LineFormat format;
    uint8_t value = 0;
};

// Characters back to back on one time base, as a transmitter lays them down: character k
// (of `values`) starts at origin + format.halfBitsToNs(halfBits + k * format.halfBits()).
struct CharacterRun {
    LineFormat format;
    uint64_t origin = 0;
    uint64_t halfBits = 0;
    std::span<const uint8_t> values;

    uint64_t startOf(size_t k) const { return origin + format.halfBitsToNs(halfBits + k * format.halfBits()); }
    Character at(size_t k) const { return Character{startOf(k), format, values[k]}; }
};

// The control outputs of one end. A cable wires them to the inputs of the other end:
// RTS to CTS, DTR to DSR and DCD, and `ring` (driven only by a modem-like far end) to RI.
struct ControlLines {
    bool dtr = false;
    bool rts = false;
    bool ring = false;

    constexpr bool operator==(const ControlLines&) const = default;
};

// The receiving side of one end of a cable: what the other end's wires bring to it.
// Calls come in time order from the sender; `advance` promises that nothing more starts
// before `ns`, so the receiver may decide what the line carried up to that time.
class LineEnd {
public:
    virtual ~LineEnd() = default;

    // A character begins on the wire. Successive characters never overlap.
    virtual void character(const Character& ch) = 0;
    // A run of characters, as character() for each in turn; an end that takes them all in
    // one step overrides it.
    virtual void characters(const CharacterRun& run)
    {
        for (size_t k = 0; k < run.values.size(); ++k)
            character(run.at(k));
    }
    // The sender holds the line at space (on) or releases it (off) at `atNs`.
    virtual void breakSignal(bool on, uint64_t atNs) = 0;
    // The sender's control outputs changed at `atNs` (also sent once on connection, and
    // as all-off when the cable is pulled).
    virtual void controlLines(ControlLines lines, uint64_t atNs) = 0;
    // The sender's wire is known up to `ns`.
    virtual void advance(uint64_t ns) = 0;
    // characters(run), then advance(ns): a transmitter's frame of characters in one call, for
    // an end that takes both in one step.
    virtual void charactersUntil(const CharacterRun& run, uint64_t ns)
    {
        characters(run);
        advance(ns);
    }
    // The sender's line settings, for far ends that follow them (a pty has no format of its
    // own). Informational: a receiver that decodes bits ignores it.
    virtual void settings(const LineFormat& /*format*/) {}
    // The sender has new work that needs time to pass (bytes queued, a break): an end whose
    // clock drives both ends (a converter on the bus) makes sure that clock runs.
    virtual void wakeUp() {}
};

// Watches the line at one connector, each call with its time on the machine's clock: what
// this end sends (Tx: its characters, break and control outputs) and what the far end sends
// into it (Rx). Characters are whole frames (their bit edges follow from start, format and
// value); each side's calls come in time order, and `advance` says that side is known up to
// `ns`. Nothing is observed unless an observer is attached.
class LineObserver {
public:
    enum class Side : uint8_t { Tx, Rx };
    virtual ~LineObserver() = default;
    virtual void character(Side side, const Character& ch) = 0;
    virtual void breakSignal(Side side, bool on, uint64_t atNs) = 0;
    virtual void controlLines(Side side, ControlLines lines, uint64_t atNs) = 0;
    virtual void advance(Side side, uint64_t ns) = 0;
};

// A LineEnd that reports what passes through it to an observer as `side` and forwards it
// to `target` (which may be nullptr: a connector with nothing plugged in still drives its
// pins). Put between a sender and its far end only while observing, so that an unobserved
// line costs nothing.
class ObservedEnd final : public LineEnd {
public:
    ObservedEnd(LineObserver& observer, LineObserver::Side side) : observer_(observer), side_(side) {}
    void setTarget(LineEnd* target) { target_ = target; }
    void character(const Character& ch) override;
    void breakSignal(bool on, uint64_t atNs) override;
    void controlLines(ControlLines lines, uint64_t atNs) override;
    void advance(uint64_t ns) override;
    void settings(const LineFormat& format) override;
    void wakeUp() override;

private:
    LineObserver& observer_;
    LineObserver::Side side_;
    LineEnd* target_ = nullptr;
};

// A serial connector (DB9) of a device or far end: receives through LineEnd and sends to
// whatever a cable has plugged into it. plug() wires two connectors both ways (a connector
// plugged into itself is a loopback plug); the pulled side of a cable sees its inputs drop.
class Connector : public LineEnd {
public:
    Connector() = default;
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    // Plugs a cable between this connector and `other` (itself: a loopback plug); whatever
    // was plugged into either is pulled first.
    void plug(Connector& other);
    void unplug();
    Connector* peer() const { return peer_; }
    // True while this end has timed work on its side of the cable: characters queued or
    // still on the wire.
    virtual bool lineBusy() const { return false; }

protected:
    // Final classes call unplug() in their destructor, while they can still be told.
    ~Connector() override;
    // This connector now sends to `far` (nullptr: nothing plugged) instead of `old`. The
    // implementation tells `old` that its signals are gone and brings `far` up to date
    // (settings, control lines, break).
    virtual void farEndChanged(LineEnd* far, LineEnd* old) = 0;

private:
    Connector* peer_ = nullptr;
};

} // namespace wqn::device
