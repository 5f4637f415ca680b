// Bit-level timing of one direction of a serial line.
//
// Wire: the signal on one wire as a receiver sees it, rebuilt from the characters and breaks
// its transmitter sent. LineReceiver: samples that signal in the middle of each bit of its
// own format, as a UART does, so that a receiver set differently from the transmitter gets
// what a real one would (wrong bytes, framing and parity errors). LineTransmitter: lays
// characters on the line back to back at the rate of its format, with exact time accounting.
#pragma once

#include "device/line.h"
#include "device/ring.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <utility>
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

// Times on the time base of a run of characters: character k of the run is at
// origin + ceil((halfBits + k * length) half bits at `baud`) + offsetNs.
struct RunClock {
    uint64_t origin = 0;
    uint64_t halfBits = 0;
    uint64_t offsetNs = 0;
    uint32_t baud = 1;
    uint32_t length = 0;  // half bits of one character

    uint64_t at(uint64_t k) const
    {
        const uint64_t den = 2ull * baud;
        return origin + divide((halfBits + k * length) * kNsPerSecond + den - 1, den) + offsetNs;
    }
    // How many of the first `count` characters are at a time before `t`.
    uint64_t before(uint64_t t, uint64_t count) const;
    void skip(uint64_t k) { halfBits += k * length; }
    // True when `next` is this clock `k` characters on: the two runs are one.
    bool continuedBy(const RunClock& next, uint64_t k) const
    {
        return length != 0 && next.origin == origin && next.halfBits == halfBits + k * length &&
               next.offsetNs == offsetNs && next.baud == baud && next.length == length;
    }
};

// Characters read exactly as sent, back to back: value k was read at clock.at(k), those
// beyond `values` are in `more`.
struct ReceivedRun {
    std::span<const uint8_t> values;
    RunClock clock;
    std::span<const uint8_t> more = {};

    size_t size() const { return values.size() + more.size(); }
    uint8_t operator[](size_t k) const { return k < values.size() ? values[k] : more[k - values.size()]; }
};

class LineReceiver {
public:
    struct Sink {
        // Characters in the order received, a run of them at once where they were decoded in
        // one step; without `receivedRun` such runs come here too, character by character.
        std::function<void(std::span<const ReceivedChar>)> received;
        std::function<void(uint64_t atNs)> breakDetected;
        std::function<void(const ReceivedRun&)> receivedRun;
    };
    explicit LineReceiver(Sink sink) : sink_(std::move(sink)) { setFormat(format_); }

    void setFormat(const LineFormat& format);
    const LineFormat& format() const { return format_; }

    // The LineEnd calls of the transmitter, forwarded here.
    void character(const Character& ch);
    void characters(const CharacterRun& run);
    void breakSignal(bool on, uint64_t atNs);
    void advance(uint64_t ns);
    void charactersUntil(const CharacterRun& run, uint64_t ns);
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
    void searchOn(uint64_t known);
    void takeSlowPath();
    void deliver(const ReceivedChar& rc);
    void flushDelivered();
    void deliverRun(const ReceivedRun& run)
    {
        if (sink_.receivedRun)
            sink_.receivedRun(run);
        else
            deliverEach(run);
    }
    void deliverEach(const ReceivedRun& run);

    Sink sink_;
    LineFormat format_;
    Wire wire_;
    uint64_t searchFrom_ = 0;
    bool needMark_ = false; // after a character: a start bit must follow a return to mark

    // While the line carries only characters in this receiver's own format, each starting
    // after the previous one has ended, with no break, what the samples read is exactly
    // each character's value: such characters wait in the queue as runs (their values in
    // the data bits, and the clock of the middles of their first stop bits) and go to the
    // sink a run at a time without rebuilding the wire. Anything else (another format, a
    // break, an overlap, a setting change while characters wait) puts the queued characters
    // on the wire and decodes bit by bit until the line is at mark with nothing left to
    // decode.
    struct QueuedRun {
        RunClock clock;
        size_t count;  // values waiting in queuedValues_, so it fits in size_t
    };
    void queue(uint64_t origin, uint64_t halfBits, const uint8_t* values, size_t count);
    bool direct(uint64_t startNs) const;
    bool direct_ = true;
    bool everyBit_ = false;
    Ring<uint8_t> queuedValues_{64};
    Ring<QueuedRun> queuedRuns_{8};
    std::vector<Character> clean_;  // what the wire holds when it turns clean
    uint8_t valueMask_ = 0xFF;
    // End of the last character on the line: directEnd_, or where lastEnd_ puts it (the last
    // character of a run, its end worked out only when asked for).
    uint64_t directEnd_ = 0;
    struct LastEnd {
        uint64_t origin = 0;
        uint64_t halfBits = 0;
        bool pending = false;
    } lastEnd_;
    uint64_t directEnd() const
    {
        return lastEnd_.pending ? lastEnd_.origin + format_.halfBitsToNs(lastEnd_.halfBits) + lengthNs_ : directEnd_;
    }
    void endAt(uint64_t ns)
    {
        directEnd_ = ns;
        lastEnd_.pending = false;
    }
    void endAfter(const CharacterRun& run)
    {
        lastEnd_ = {run.origin, run.halfBits + (run.values.size() - 1) * charHalfBits_, true};
    }
    uint64_t lastSampleNs_ = 0;  // from a start bit to the middle of the first stop bit
    uint64_t lengthNs_ = 0;      // of one character
    unsigned charHalfBits_ = 0;  // of one character
    // Decoded characters not yet handed to the sink: a run goes out in one call.
    static constexpr size_t kBatch = 64;
    std::array<ReceivedChar, kBatch> batch_;
    size_t batched_ = 0;
};

class LineTransmitter {
public:
    LineTransmitter() { timeBase(); }

    void setFar(LineEnd* far) { far_ = far; }
    LineEnd* far() const { return far_; }
    // Takes effect with the next character.
    void setFormat(const LineFormat& format);
    const LineFormat& format() const { return format_; }

    // Something became sendable at `atNs` (bytes into an empty source, a hold released):
    // no character starts before it. While characters flow this changes nothing, since the
    // next one is due after the last `now` anyway.
    void ready(uint64_t atNs) { readyAt_ = std::max(readyAt_, atNs); }
    // Sends every character that starts at or before `now`, taking them from `next`, which
    // gives the character to start at the time it is called with, or nothing when nothing
    // may be sent then (empty FIFO, output held by handshake or break); then tells the far
    // end its wire is known up to `now`. Returns the characters sent.
    template <class Next>
    size_t run(uint64_t now, Next&& next);

    // The same in steps of many characters, for a sender that knows what it may send over
    // a stretch of time: when the next character may start, how many could start back to
    // back from then until `now` (at most `max`), then send() lays that many or fewer down
    // at once, and finish() tells the far end its wire is known up to `now`. sendHeld() is
    // send() for bytes that stay as they are until the next send or finish(): they are
    // handed on from where they are.
    uint64_t nextStart() const { return std::max(busyUntil(), readyAt_); }
    size_t slots(uint64_t now, size_t max) const;
    void send(const uint8_t* values, size_t count) { lay(values, count, true); }
    void sendHeld(const uint8_t* values, size_t count)
    {
        if (count == 0)
            return;
        if (batched_ == 0 && piece_.values.empty() && readyAt_ <= busy_ &&
            sentHalfBits_ + count * charHalfBits_ <= kRebase) {  // the next piece of the run
            piece_ = CharacterRun{format_, origin_, sentHalfBits_, {values, count}};
            advance(count);
            return;
        }
        lay(values, count, false);
    }
    void finish(uint64_t now);

    // Line busy until this time (end of the last character).
    uint64_t busyUntil() const { return busy_; }
    void reset(uint64_t now);

private:
    void timeBase();
    void restart(uint64_t origin);
    void lay(const uint8_t* values, size_t count, bool batch);
    // The time base moves on by `n` characters.
    void advance(size_t n)
    {
        sentHalfBits_ += n * charHalfBits_;
        sentNs_ += n * charNs_;
        sentRem_ += n * charRem_;
        if (sentRem_ >= den_) {
            if (sentRem_ <= UINT32_MAX && den_ <= UINT32_MAX) {
                const uint32_t rem = static_cast<uint32_t>(sentRem_), den = static_cast<uint32_t>(den_);
                sentNs_ += rem / den;
                sentRem_ = rem % den;
            } else {
                sentNs_ += sentRem_ / den_;
                sentRem_ %= den_;
            }
        }
        busy_ = origin_ + sentNs_ + (sentRem_ != 0);
    }
    // Runs are rebased once more than this many half bits are sent.
    static constexpr uint64_t kRebase = 1ull << 32;
    void handOn();
    void flush();

    LineEnd* far_ = nullptr;
    LineFormat format_;
    uint64_t origin_ = 0;       // time base of the current run of characters
    uint64_t sentHalfBits_ = 0; // half bits laid down since origin_
    // sentHalfBits_ in nanoseconds, as a whole part and a remainder in 1/(2 baud) ns, kept
    // by adding one character's worth at a time: format_.halfBitsToNs(sentHalfBits_) without
    // a division per character.
    uint64_t sentNs_ = 0, sentRem_ = 0;
    uint64_t busy_ = 0;  // origin_ + sentNs_ + (sentRem_ != 0), kept with them
    uint64_t charNs_ = 0, charRem_ = 0, den_ = 1;
    unsigned charHalfBits_ = 0;
    uint64_t readyAt_ = 0;
    // Characters laid down and not yet handed to the far end, which gets them in runs: the
    // time base of the first of them, and their values.
    static constexpr size_t kBatch = 64;
    uint64_t runOrigin_ = 0, runHalfBits_ = 0;
    std::array<uint8_t, kBatch> batch_;
    size_t batched_ = 0;
    CharacterRun piece_;  // laid down by sendHeld(), not yet handed on (its values are the caller's)
};

// Character k from the time base starts at origin_ + ceil((h + k * length) * 1e9 / den_) with
// h half bits sent, so it starts by `now` when h + k * length <= floor((now - origin_) *
// den_ / 1e9). With h half bits at sentNs_ + sentRem_ / den_ ns, that is k <= ((now - origin_ -
// sentNs_) * den_ - sentRem_) / (1e9 * length): one division while the product fits. Long runs
// are rebased once more than 2^32 half bits are sent; the count stops at the character that
// does it.
inline size_t LineTransmitter::slots(uint64_t now, size_t max) const
{
    const uint64_t start = nextStart();
    if (start > now || max == 0)
        return 0;
    const bool fresh = start != busyUntil();
    const uint64_t sent = fresh ? 0 : sentHalfBits_;
    uint64_t count;
    const uint64_t since = now - (fresh ? start : origin_ + sentNs_);
    if (since <= UINT32_MAX && den_ <= UINT32_MAX) {
        const uint64_t product = uint64_t(uint32_t(since)) * uint32_t(den_);
        const uint64_t reach = divide(product - (fresh ? 0 : sentRem_), kNsPerSecond);
        count = (reach <= UINT32_MAX ? uint32_t(reach) / charHalfBits_ : divide(reach, charHalfBits_)) + 1;
    } else {
        const uint64_t elapsed = now - (fresh ? start : origin_);
        const uint64_t reach = elapsed / kNsPerSecond * den_ + elapsed % kNsPerSecond * den_ / kNsPerSecond;
        count = (reach - sent) / charHalfBits_ + 1;
    }
    const uint64_t limit = 1ull << 32;
    if (sent > limit)
        return 1;
    // Within `max` first: the count that stops at the rebase is the same either way.
    const size_t within = static_cast<size_t>(std::min<uint64_t>(count, max));
    if (uint64_t(within - 1) * charHalfBits_ > limit - sent)
        return static_cast<size_t>((limit - sent) / charHalfBits_ + 1);
    return within;
}

inline void LineTransmitter::finish(uint64_t now)
{
    if (!far_) {
        piece_.values = {};
        batched_ = 0;
        return;
    }
    if (!piece_.values.empty()) {
        const CharacterRun run = piece_;
        piece_.values = {};
        far_->charactersUntil(run, now);
    } else if (batched_ != 0) {
        const size_t n = std::exchange(batched_, 0);
        far_->charactersUntil(CharacterRun{format_, runOrigin_, runHalfBits_, {batch_.data(), n}}, now);
    } else {
        far_->advance(now);
    }
}

template <class Next>
size_t LineTransmitter::run(uint64_t now, Next&& next)
{
    size_t count = 0;
    for (;;) {
        if (nextStart() > now)
            break;
        const std::optional<uint8_t> value = next(nextStart());
        if (!value)
            break;
        lay(&*value, 1, true);
        ++count;
    }
    finish(now);
    return count;
}

} // namespace wqn::device
