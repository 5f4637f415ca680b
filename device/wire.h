// Bit-level timing of one direction of a serial line.
//
// Wire: the signal on one wire as a receiver sees it, rebuilt from the characters and breaks
// its transmitter sent. LineReceiver: samples that signal in the middle of each bit of its
// own format, as a UART does, so that a receiver set differently from the transmitter gets
// what a real one would (wrong bytes, framing and parity errors). LineTransmitter: lays
// characters on the line back to back at the rate of its format, with exact time accounting.
#pragma once

#include "device/line.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace wqn::device {

class Wire {
public:
    static constexpr uint64_t kForever = UINT64_MAX;

    // Lays down a character; one that starts before the end of the previous one cuts it.
    void add(const Character& ch);
    void setBreak(bool on, uint64_t atNs);
    void advance(uint64_t ns);
    uint64_t known() const { return known_; }

    // The level at `t`: true = mark (idle), false = space.
    bool level(uint64_t t) const;
    // The first time in [from, known()) at which the line has `level`, if any.
    std::optional<uint64_t> firstAt(bool level, uint64_t from) const;
    // The first time at or after `from` at which the line is at space, known or not yet.
    std::optional<uint64_t> firstSpace(uint64_t from) const;
    // A break that has not ended yet.
    bool breakActive() const { return !breaks_.empty() && breaks_.back().end == kForever; }
    // True when no break is on the wire and from `from` on it carries only uncut characters
    // in `format`, the first of them after a stretch of mark when `needMark`: a receiver of
    // that format reads exactly their values. They are put in `out`; `end` is where the last
    // character on the wire ends (0 if none).
    bool cleanFrom(uint64_t from, bool needMark, const LineFormat& format, std::vector<Character>& out,
                   uint64_t& end) const;
    // The character whose start bit begins at `t`, when nothing else (a break, a cut)
    // touches it: what a receiver of the same format samples is then exactly its value.
    const Character* cleanCharacterAt(uint64_t t) const;
    // Forgets what ended before `t`.
    void prune(uint64_t t);
    void clear();

private:
    struct Frame {
        Character ch;
        uint64_t start;
        uint64_t end;
        LineFormat format;
        uint32_t spaceMask; // bit h set: half bit h is at space
        unsigned halfBits;
    };
    struct Span {
        uint64_t start;
        uint64_t end;
    };
    std::deque<Frame> frames_;
    std::deque<Span> breaks_;
    uint64_t known_ = 0;
};

// One character as a receiver sampled it.
struct ReceivedChar {
    uint8_t value = 0;
    uint64_t atNs = 0; // middle of the first stop bit, when the receiver has it
    bool framingError = false;
    bool parityError = false;
};

class LineReceiver {
public:
    struct Sink {
        std::function<void(const ReceivedChar&)> received;
        std::function<void(uint64_t atNs)> breakDetected;
    };
    explicit LineReceiver(Sink sink) : sink_(std::move(sink)) { setFormat(format_); }

    void setFormat(const LineFormat& format);
    const LineFormat& format() const { return format_; }

    // The LineEnd calls of the transmitter, forwarded here.
    void character(const Character& ch);
    void breakSignal(bool on, uint64_t atNs);
    void advance(uint64_t ns);
    // Forgets the line (cable pulled, power lost).
    void reset();
    // Decodes every character bit by bit from the rebuilt wire, never directly (what the
    // direct path must match; a line observer that needs every edge).
    void decodeEveryBit(bool on);
    // True while something on the wire is still to be decoded (an unending break, which
    // only its release can change, does not count).
    bool pending() const;

private:
    void decode();
    void decodeQueued(uint64_t known);
    void takeSlowPath();

    Sink sink_;
    LineFormat format_;
    Wire wire_;
    uint64_t searchFrom_ = 0;
    bool needMark_ = false; // after a character: a start bit must follow a return to mark

    // While the line carries only characters in this receiver's own format, each starting
    // after the previous one has ended, with no break, what the samples read is exactly
    // each character's value: such characters wait in `queued_` and are decoded without
    // rebuilding the wire. Anything else (another format, a break, an overlap, a setting
    // change while characters wait) puts the queued characters on the wire and decodes bit
    // by bit until the line is at mark with nothing left to decode.
    bool direct_ = true;
    bool everyBit_ = false;
    std::vector<Character> queued_;
    size_t queuedHead_ = 0;
    uint64_t directEnd_ = 0;     // end of the last character on the line
    uint64_t lastSampleNs_ = 0;  // from a start bit to the middle of the first stop bit
    uint64_t lengthNs_ = 0;      // of one character
};

class LineTransmitter {
public:
    // Gives the character to start at `startNs`, or nothing when nothing may be sent then
    // (empty FIFO, output held by handshake or break).
    using Next = std::function<std::optional<uint8_t>(uint64_t startNs)>;

    LineTransmitter() { timeBase(); }

    void setFar(LineEnd* far) { far_ = far; }
    LineEnd* far() const { return far_; }
    // Takes effect with the next character.
    void setFormat(const LineFormat& format);
    const LineFormat& format() const { return format_; }

    // Something became sendable at `atNs` (bytes into an empty source, a hold released):
    // no character starts before it. While characters flow this changes nothing, since the
    // next one is due after the last `now` anyway.
    void ready(uint64_t atNs);
    // Sends every character that starts at or before `now`, taking them from `next`; then
    // tells the far end its wire is known up to `now`. Returns the characters sent.
    size_t run(uint64_t now, const Next& next);
    // Line busy until this time (end of the last character).
    uint64_t busyUntil() const { return origin_ + sentNs_ + (sentRem_ != 0); }
    void reset(uint64_t now);

private:
    void timeBase();
    void restart(uint64_t origin);

    LineEnd* far_ = nullptr;
    LineFormat format_;
    uint64_t origin_ = 0;       // time base of the current run of characters
    uint64_t sentHalfBits_ = 0; // half bits laid down since origin_
    // sentHalfBits_ in nanoseconds, as a whole part and a remainder in 1/(2 baud) ns, kept
    // by adding one character's worth at a time: format_.halfBitsToNs(sentHalfBits_) without
    // a division per character.
    uint64_t sentNs_ = 0, sentRem_ = 0;
    uint64_t charNs_ = 0, charRem_ = 0, den_ = 1;
    uint64_t readyAt_ = 0;
};

} // namespace wqn::device
