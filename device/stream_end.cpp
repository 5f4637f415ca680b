// The byte-stream far end of a converter's cable.
#include "device/stream_end.h"

#include <algorithm>

namespace wqn::device {

// Couples a host-side byte stream to the line. Calls from the far end go to receiver_, whose
// callbacks fill rx_ until read() drains it; write() fills tx_, which advance() hands to
// transmitter_ as line time allows. now_ moves only in advance(), so control and break changes
// made between two such calls carry the time of the last one. With flow control on, updateFlow()
// ties RTS to how full rx_ is.
StreamEnd::StreamEnd() : StreamEnd(Options{}) {}

// Without a fixed format, receiver_ and transmitter_ keep their initial one until settings()
// brings the sender's.
StreamEnd::StreamEnd(Options options)
    : options_(std::move(options)),
      receiver_({[this](std::span<const ReceivedChar> chars) {
                     for (const ReceivedChar& rc : chars)
                         received(rc);
                 },
                 [this](uint64_t) { ++counters_.breaks; }, [this](const ReceivedRun& run) { received(run); }})
{
    if (options_.format) {
        receiver_.setFormat(*options_.format);
        transmitter_.setFormat(*options_.format);
    }
}

StreamEnd::~StreamEnd() {
    onActivity = nullptr; // the host side may already be gone
    unplug();
}

bool StreamEnd::lineBusy() const { return !tx_.empty() || transmitter_.busyUntil() > now_ || receiver_.pending(); }

size_t StreamEnd::read(std::span<uint8_t> buf) {
    size_t n = std::min(buf.size(), rx_.size());
    std::copy_n(rx_.begin(), n, buf.begin());
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(n));
    // Draining may take rx_ below a quarter of the limit, and RTS then rises again here.
    updateFlow();
    return n;
}

size_t StreamEnd::writable() const { return options_.sendLimit - std::min(options_.sendLimit, tx_.size()); }

size_t StreamEnd::write(std::span<const uint8_t> bytes) {
    size_t n = std::min(bytes.size(), writable());
    const bool wasEmpty = tx_.empty();
    tx_.insert(tx_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    if (n) {
        // This end's clock is the converter's and may stand still while the bus pauses:
        // the bytes are ready from the next advance, the first moment known to be after now.
        readyOnAdvance_ = readyOnAdvance_ || wasEmpty;
        if (far_)
            far_->wakeUp();
    }
    return n;
}

ControlLines StreamEnd::outputs() const {
    ControlLines lines = options_.outputs;
    // Masks RTS without touching options_.outputs, so the host's own choice returns once
    // throttling ends.
    if (throttled_)
        lines.rts = false;
    return lines;
}

void StreamEnd::setOutputs(ControlLines lines) {
    ControlLines before = outputs();
    options_.outputs = lines;
    if (far_ && !(before == outputs()))
        far_->controlLines(outputs(), now_);
}

void StreamEnd::setBreak(bool on) {
    if (on == breakOn_)
        return;
    breakOn_ = on;
    if (!on) { // a character of mark after the break
        const LineFormat f = transmitter_.format();
        // At 9600 8N1 a character is 20 half bits, so this passes now_ plus 1,041,667 ns.
        transmitter_.ready(now_ + f.halfBitsToNs(f.halfBits()));
    }
    if (far_) {
        far_->breakSignal(on, now_);
        far_->wakeUp();
    }
}

void StreamEnd::updateFlow() {
    if (!options_.rtsFlowControl)
        return;
    ControlLines before = outputs();
    // With the default limit of 65536, RTS drops at 49153 bytes and returns at 16383; in between
    // the state holds, so it does not flicker around one threshold.
    if (!throttled_ && rx_.size() > options_.receiveLimit / 4 * 3)
        throttled_ = true;
    else if (throttled_ && rx_.size() < options_.receiveLimit / 4)
        throttled_ = false;
    if (far_ && !(before == outputs()))
        far_->controlLines(outputs(), now_);
}

void StreamEnd::notify() {
    if (onActivity)
        onActivity();
}

void StreamEnd::received(const ReceivedChar& rc) {
    if (rc.framingError)
        ++counters_.framingErrors;
    if (rc.parityError)
        ++counters_.parityErrors;
    // Characters with errors are counted above but still stored; when the buffer is full the new
    // one is dropped and the older bytes stay.
    if (rx_.size() >= options_.receiveLimit) {
        ++counters_.lost;
        return;
    }
    rx_.push_back(rc.value);
    ++counters_.received;
    updateFlow();
}

// Characters read exactly as sent: as received() for each, at once.
void StreamEnd::received(const ReceivedRun& run)
{
    // Bytes in values are taken before those in more, and the rest is lost: with room for 6, 4 in
    // values and 5 in more, 4 and 2 are stored and 3 are counted lost.
    const size_t room = options_.receiveLimit - std::min(options_.receiveLimit, rx_.size());
    const size_t first = std::min(run.values.size(), room);
    const size_t more = std::min(run.more.size(), room - first);
    rx_.insert(rx_.end(), run.values.begin(), run.values.begin() + static_cast<std::ptrdiff_t>(first));
    rx_.insert(rx_.end(), run.more.begin(), run.more.begin() + static_cast<std::ptrdiff_t>(more));
    counters_.received += first + more;
    counters_.lost += run.size() - first - more;
    updateFlow();
}

void StreamEnd::character(const Character& ch) { receiver_.character(ch); }
void StreamEnd::characters(const CharacterRun& run) { receiver_.characters(run); }

void StreamEnd::breakSignal(bool on, uint64_t atNs) {
    receiver_.breakSignal(on, atNs);
    peerBreak_ = on;
    notify();
}

void StreamEnd::controlLines(ControlLines lines, uint64_t) {
    if (lines == peerLines_)
        return;
    peerLines_ = lines;
    notify();
}

void StreamEnd::settings(const LineFormat& format) {
    if (options_.format)
        return;
    receiver_.setFormat(format);
    transmitter_.setFormat(format);
}

// The converter's clock drives this end: decode what arrived, then send what is queued.
void StreamEnd::advance(uint64_t ns) {
    now_ = std::max(now_, ns);
    // Sizes from before the work; a difference at the end calls onActivity once for the whole
    // batch.
    const size_t before = rx_.size();
    const size_t queued = tx_.size();
    receiver_.advance(now_);
    if (readyOnAdvance_) {
        transmitter_.ready(now_);
        readyOnAdvance_ = false;
    }
    // What may start by now goes in steps of many characters (nothing while break holds the line).
    while (!breakOn_ && !tx_.empty()) {
        // Asks for at most kSendStep slots, so that n fits the values array below.
        const size_t slots = transmitter_.slots(now_, kSendStep);
        const size_t n = std::min(slots, tx_.size());
        if (n == 0)
            break;
        uint8_t values[kSendStep];
        std::copy_n(tx_.begin(), n, values);
        tx_.erase(tx_.begin(), tx_.begin() + static_cast<std::ptrdiff_t>(n));
        transmitter_.send(values, n);
        counters_.sent += n;
        // n below slots means the queue ran dry; a next start after now_ means the line is taken
        // for now. Otherwise another step follows, so 150 bytes that may all start by now go as
        // 64, 64 and 22.
        if (n < slots || transmitter_.nextStart() > now_)
            break;
    }
    transmitter_.finish(now_);
    if (rx_.size() != before || tx_.size() != queued)
        notify();
}

void StreamEnd::farEndChanged(LineEnd* far, LineEnd* old) {
    if (old) {
        // Releases a held break, or the old end would go on seeing it after the cable is pulled.
        if (breakOn_)
            old->breakSignal(false, now_);
        old->controlLines({}, now_);
    }
    far_ = far;
    transmitter_.setFar(far);
    if (far) {
        far->settings(transmitter_.format());
        far->controlLines(outputs(), now_);
        if (breakOn_)
            far->breakSignal(true, now_);
    }
}

} // namespace wqn::device
