// Bit-level timing of one direction of a serial line: the wire, the sampling receiver and
// the transmitter that lays characters down back to back.
#include "device/wire.h"

#include <algorithm>
#include <utility>

namespace wqn::device {

namespace {

// The half bits of one character at space: start bit, zero data bits, a zero parity bit.
uint32_t spaceMaskOf(const Character& ch) {
    const LineFormat& f = ch.format;
    uint32_t mask = 0b11; // start bit
    unsigned h = 2;
    for (unsigned i = 0; i < f.dataBits; ++i, h += 2)
        if (((ch.value >> i) & 1u) == 0)
            mask |= 0b11u << h;
    if (f.parity != Parity::None) {
        if (!parityBit(ch.value, f.dataBits, f.parity))
            mask |= 0b11u << h;
    }
    return mask; // stop bits are mark
}

} // namespace

// ---------------------------------------------------------------------------------------
// Wire
// ---------------------------------------------------------------------------------------

void Wire::add(const Character& ch) {
    Frame f{ch, ch.startNs, 0, ch.format, spaceMaskOf(ch), ch.format.halfBits()};
    f.end = f.start + f.format.halfBitsToNs(f.halfBits);
    if (!frames_.empty() && frames_.back().end > f.start)
        frames_.back().end = std::max(frames_.back().start, f.start);
    frames_.push_back(f);
}

void Wire::setBreak(bool on, uint64_t atNs) {
    bool active = !breaks_.empty() && breaks_.back().end == kForever;
    if (on && !active)
        breaks_.push_back({atNs, kForever});
    else if (!on && active)
        breaks_.back().end = std::max(atNs, breaks_.back().start);
}

void Wire::advance(uint64_t ns) { known_ = std::max(known_, ns); }

bool Wire::level(uint64_t t) const {
    for (const Span& b : breaks_)
        if (b.start <= t && t < b.end)
            return false;
    for (const Frame& f : frames_) {
        if (t < f.start)
            break;
        if (t < f.end) {
            uint64_t h = f.format.nsToHalfBits(t - f.start);
            return h >= f.halfBits || ((f.spaceMask >> h) & 1u) == 0;
        }
    }
    return true;
}

std::optional<uint64_t> Wire::firstSpace(uint64_t from) const {
    std::optional<uint64_t> best;
    for (const Span& b : breaks_)
        if (b.end > from) {
            best = std::max(b.start, from);
            break;
        }
    for (const Frame& f : frames_) {
        if (f.end <= from)
            continue;
        if (best && f.start >= *best)
            break;
        uint64_t h = from > f.start ? f.format.nsToHalfBits(from - f.start) : 0;
        for (; h < f.halfBits; ++h) {
            uint64_t t = std::max(from, f.start + f.format.halfBitsToNs(h));
            if (t >= f.end)
                break;
            if ((f.spaceMask >> h) & 1u) {
                if (!best || t < *best)
                    best = t;
                return best;
            }
        }
    }
    return best;
}

std::optional<uint64_t> Wire::firstAt(bool mark, uint64_t from) const {
    if (!mark) {
        auto t = firstSpace(from);
        if (t && *t < known_)
            return t;
        return std::nullopt;
    }
    uint64_t t = from;
    while (t < known_) {
        uint64_t skipTo = t;
        for (const Span& b : breaks_)
            if (b.start <= t && t < b.end)
                skipTo = b.end;
        if (skipTo == kForever)
            return std::nullopt;
        if (skipTo == t) {
            for (const Frame& f : frames_) {
                if (t < f.start)
                    break;
                if (t >= f.end)
                    continue;
                uint64_t h = f.format.nsToHalfBits(t - f.start);
                if (h < f.halfBits && ((f.spaceMask >> h) & 1u))
                    skipTo = std::min(f.end, f.start + f.format.halfBitsToNs(h + 1));
                break;
            }
        }
        if (skipTo == t)
            return t;
        t = skipTo;
    }
    return std::nullopt;
}

bool Wire::cleanFrom(uint64_t from, bool needMark, const LineFormat& format, std::vector<Character>& out,
                     uint64_t& end) const {
    if (!breaks_.empty())
        return false;
    size_t i = 0;
    while (i < frames_.size() && frames_[i].start < from)
        ++i;
    const std::optional<uint64_t> space = firstSpace(from);
    if (i == frames_.size()) {
        if (space)
            return false;
    } else {
        const Frame& first = frames_[i];
        if (!space || *space != first.start || (needMark && first.start == from))
            return false;
        for (size_t j = i; j < frames_.size(); ++j) {
            const Frame& f = frames_[j];
            if (!(f.format == format) || f.end + 1 < f.start + f.format.halfBitsToNs(f.halfBits))
                return false;
        }
    }
    out.clear();
    for (size_t j = i; j < frames_.size(); ++j)
        out.push_back(frames_[j].ch);
    end = frames_.empty() ? 0 : frames_.back().start + frames_.back().format.halfBitsToNs(frames_.back().halfBits);
    return true;
}

const Character* Wire::cleanCharacterAt(uint64_t t) const {
    if (!breaks_.empty())
        return nullptr;
    for (const Frame& f : frames_) {
        if (f.start > t)
            break;
        if (f.start == t)
            return f.end + 1 >= f.start + f.format.halfBitsToNs(f.halfBits) ? &f.ch : nullptr;
    }
    return nullptr;
}

void Wire::prune(uint64_t t) {
    while (!frames_.empty() && frames_.front().end <= t)
        frames_.pop_front();
    while (!breaks_.empty() && breaks_.front().end <= t)
        breaks_.pop_front();
}

void Wire::clear() {
    frames_.clear();
    breaks_.clear();
}

// ---------------------------------------------------------------------------------------
// LineReceiver
// ---------------------------------------------------------------------------------------

uint64_t RunClock::before(uint64_t t, uint64_t count) const
{
    if (count == 0 || t <= origin + offsetNs)
        return 0;
    // at(k) < t when halfBits + k * length <= floor((t - 1 - origin - offsetNs) * 2 baud / 1e9).
    const uint64_t e = t - 1 - origin - offsetNs, den = 2ull * baud;
    uint64_t product;
    bool over;
    if (sizeof(size_t) == 4 && den <= UINT32_MAX) {  // 32-bit multiplies on a 32-bit build
        const uint64_t low = uint64_t(uint32_t(e)) * uint32_t(den), high = uint64_t(uint32_t(e >> 32)) * uint32_t(den);
        over = (high >> 32) != 0 || __builtin_add_overflow(low, high << 32, &product);
    } else {
        over = __builtin_mul_overflow(e, den, &product);
    }
    const uint64_t reach = over ? e / kNsPerSecond * den + e % kNsPerSecond * den / kNsPerSecond
                                : divide(product, kNsPerSecond);
    if (reach < halfBits)
        return 0;
    if (length == 0)
        return count;
    const uint64_t ahead = reach - halfBits;  // within a run, a frame's worth or so
    return std::min(count, (ahead <= UINT32_MAX ? uint32_t(ahead) / length : divide(ahead, length)) + 1);
}

void LineReceiver::setFormat(const LineFormat& format) {
    directEnd_ = directEnd();  // in the format its last character was sent in
    lastEnd_ = {};
    if (!(format == format_) && !queuedRuns_.empty())
        takeSlowPath(); // waiting characters are sampled in the new format
    format_ = format;
    valueMask_ = static_cast<uint8_t>((1u << format.dataBits) - 1);
    const unsigned samples = 1u + format.dataBits + (format.parity != Parity::None ? 1u : 0u) + 1u;
    lastSampleNs_ = format.halfBitsToNs(2ull * (samples - 1) + 1);
    lengthNs_ = format.halfBitsToNs(format.halfBits());
    charHalfBits_ = format.halfBits();
}

// A character in this receiver's format starting there joins the queue. The transmitter
// rounds each start up on its own exact time base, so a character may begin up to 1 ns
// before the previous one would end by its own length.
bool LineReceiver::direct(uint64_t startNs) const
{
    return direct_ && startNs + 1 >= directEnd() && (needMark_ ? startNs > searchFrom_ : startNs >= searchFrom_);
}

// Characters in this receiver's format, back to back from `halfBits` on the time base at
// `origin`, join the queue as the samples will read them.
void LineReceiver::queue(uint64_t origin, uint64_t halfBits, const uint8_t* values, size_t count)
{
    queuedValues_.grow(count);
    if (valueMask_ == 0xFF) {
        queuedValues_.append(values, count);
    } else {
        for (size_t k = 0; k < count; ++k)
            queuedValues_.push_back(static_cast<uint8_t>(values[k] & valueMask_));
    }
    const RunClock clock{origin, halfBits, lastSampleNs_, format_.baud, charHalfBits_};
    if (!queuedRuns_.empty() && queuedRuns_.back().clock.continuedBy(clock, queuedRuns_.back().count)) {
        queuedRuns_.back().count += count;  // the next piece of the transmitter's run
        return;
    }
    queuedRuns_.grow(1);
    queuedRuns_.push_back({clock, count});
}

void LineReceiver::character(const Character& ch) {
    if (ch.format == format_ && direct(ch.startNs)) {
        queue(ch.startNs, 0, &ch.value, 1);
        endAt(ch.startNs + lengthNs_);
        return;
    }
    takeSlowPath();
    wire_.add(ch);
}

// The characters of a run follow each other back to back in one format: when the first
// joins the queue, all do.
void LineReceiver::characters(const CharacterRun& run)
{
    const size_t count = run.values.size();
    if (count == 0)
        return;
    if (!(run.format == format_) || !direct(run.startOf(0))) {
        for (size_t k = 0; k < count; ++k)
            character(run.at(k));
        return;
    }
    queue(run.origin, run.halfBits, run.values.data(), count);
    endAfter(run);
}

void LineReceiver::breakSignal(bool on, uint64_t atNs) {
    takeSlowPath();
    wire_.setBreak(on, atNs);
}

void LineReceiver::decodeEveryBit(bool on) {
    everyBit_ = on;
    if (on)
        takeSlowPath();
}

void LineReceiver::takeSlowPath() {
    if (!direct_)
        return;
    while (!queuedRuns_.empty()) {
        const QueuedRun& r = queuedRuns_.front();
        for (uint64_t k = 0; k < r.count; ++k) {
            wire_.add(Character{r.clock.at(k) - r.clock.offsetNs, format_, queuedValues_.front()});
            queuedValues_.pop_front();
        }
        queuedRuns_.pop_front();
    }
    direct_ = false;
}

void LineReceiver::advance(uint64_t ns) {
    wire_.advance(ns);
    if (direct_) {
        decodeQueued(wire_.known());
        return;
    }
    decode();
    uint64_t end = 0;
    if (!everyBit_ && wire_.cleanFrom(searchFrom_, needMark_, format_, clean_, end)) {
        wire_.clear(); // what is left is clean characters on a line at mark
        queuedValues_.clear();
        queuedRuns_.clear();
        for (const Character& ch : clean_)
            queue(ch.startNs, 0, &ch.value, 1);
        endAt(end);
        direct_ = true;
    }
}

// What decode() finds for characters alone on an idle line in this receiver's format: the
// start bit where each begins, every sample as sent.
void LineReceiver::decodeQueued(uint64_t known) {
    while (!queuedRuns_.empty()) {
        QueuedRun& r = queuedRuns_.front();
        const uint64_t n = r.clock.before(known, r.count);
        if (n == 0)
            break;
        searchFrom_ = r.clock.at(n - 1);
        needMark_ = true;
        const RunClock clock = r.clock;
        const bool whole = n == r.count;
        r.clock.skip(n);
        r.count -= n;
        if (whole)
            queuedRuns_.pop_front();
        const auto [a, b] = queuedValues_.first(static_cast<size_t>(n));
        deliverRun(ReceivedRun{a, clock, b});
        queuedValues_.drop(static_cast<size_t>(n));
        if (!whole)
            break;
    }
    searchOn(known);
}

// Where decode() would stop after the queued characters it has read: past the return to mark,
// at the next start bit it can see.
void LineReceiver::searchOn(uint64_t known)
{
    if (needMark_) {
        if (searchFrom_ >= known)
            return;
        needMark_ = false;
    }
    if (!queuedRuns_.empty()) {
        const RunClock& c = queuedRuns_.front().clock;
        const uint64_t start = c.at(0) - c.offsetNs;
        if (start < known) {
            searchFrom_ = start;
            return;
        }
    }
    searchFrom_ = std::max(searchFrom_, known);
}

// characters(run) and then advance(ns), without queueing what is read at once: when the run
// is in this receiver's format (of 8 data bits, read as sent) and joins the queue as its only
// run, the characters read by `ns` go to the sink from where they are, the queued ones first.
void LineReceiver::charactersUntil(const CharacterRun& run, uint64_t ns)
{
    const size_t count = run.values.size();
    if (!direct_ || count == 0 || valueMask_ != 0xFF || queuedRuns_.size() > 1 || !(run.format == format_)) {
        characters(run);
        advance(ns);
        return;
    }
    RunClock clock;
    size_t queued = 0;
    if (!queuedRuns_.empty()) {
        // The next characters of the queued run: they start where direct() lets them, on or
        // after the end of the last queued one (less its rounding) and past the search. A run
        // waits only in this receiver's format (a change of it takes the slow path first), so
        // only the time bases are compared.
        const QueuedRun& r = queuedRuns_.front();
        if (run.origin != r.clock.origin || run.halfBits != r.clock.halfBits + uint64_t(r.count) * charHalfBits_) {
            characters(run);
            advance(ns);
            return;
        }
        clock = r.clock;
        queued = r.count;
    } else if (direct(run.startOf(0))) {
        clock = RunClock{run.origin, run.halfBits, lastSampleNs_, format_.baud, charHalfBits_};
    } else {
        characters(run);
        advance(ns);
        return;
    }
    wire_.advance(ns);
    const uint64_t known = wire_.known();
    const uint64_t total = queued + count;
    // Where the last character starts. Successive starts are at least lengthNs_ - 1 apart and
    // a character's last sample comes before the next one starts, so when the last one is not
    // read yet, the one before it usually is: one division instead of a count of them.
    const uint64_t last = run.origin + format_.halfBitsToNs(run.halfBits + (count - 1) * charHalfBits_);
    endAt(last + lengthNs_);
    uint64_t n;
    if (last + lastSampleNs_ < known)
        n = total;
    else if (total >= 2 && last + 1 + lastSampleNs_ < known + lengthNs_)
        n = total - 1;
    else
        n = clock.before(known, total);
    if (n <= queued) {  // none of the run is read yet
        queue(run.origin, run.halfBits, run.values.data(), count);
        decodeQueued(known);
        return;
    }
    // Where searchOn() leaves the search after the last character read (its return to mark
    // is known, since it was read before `known`): at the next one's start bit if that has
    // begun, else at `known`.
    needMark_ = false;
    searchFrom_ = known;
    const size_t now = static_cast<size_t>(n - queued);
    if (queued) {
        const auto [a, b] = queuedValues_.first(static_cast<size_t>(queued));
        if (b.empty()) {
            deliverRun(ReceivedRun{a, clock, run.values.first(now)});
        } else {
            deliverRun(ReceivedRun{a, clock, b});
            RunClock rest = clock;
            rest.skip(queued);
            deliverRun(ReceivedRun{run.values.first(now), rest});
        }
        queuedValues_.clear();
        clock.skip(queued);
    } else {
        deliverRun(ReceivedRun{run.values.first(now), clock});
    }
    if (now < count) {
        clock.skip(now);
        queuedValues_.grow(count - now);
        queuedValues_.append(run.values.data() + now, count - now);
        if (queued) {  // the queued run goes on, later on its clock
            QueuedRun& r = queuedRuns_.front();
            r.clock.halfBits = clock.halfBits;
            r.count = count - now;
        } else {
            queuedRuns_.grow(1);
            queuedRuns_.push_back({clock, count - now});
        }
        const uint64_t start = n + 1 == total ? last : clock.at(0) - clock.offsetNs;
        if (start < known)
            searchFrom_ = start;
    } else if (queued) {
        queuedRuns_.clear();
    }
}

void LineReceiver::deliverEach(const ReceivedRun& run)
{
    for (size_t k = 0; k < run.size(); ++k)
        deliver(ReceivedChar{run[k], run.clock.at(k), false, false});
    flushDelivered();
}

bool LineReceiver::pending() const {
    if (direct_)
        return !queuedRuns_.empty();
    if (!wire_.firstSpace(searchFrom_))
        return false;
    return !(needMark_ && wire_.breakActive() && !wire_.level(searchFrom_));
}

void LineReceiver::reset() {
    wire_.clear();
    queuedValues_.clear();
    queuedRuns_.clear();
    direct_ = !everyBit_;
    endAt(0);
    searchFrom_ = wire_.known();
    needMark_ = false; // the line counts as idle before now
}

// Finds each start bit (a fall from mark to space) and samples the middle of every bit of
// this receiver's own format, up to the first stop bit. A character whose last sample is
// not yet known waits for the next advance.
void LineReceiver::decode() {
    const uint64_t known = wire_.known();
    for (;;) {
        if (needMark_) {
            auto t = wire_.firstAt(true, searchFrom_);
            if (!t) {
                searchFrom_ = std::max(searchFrom_, known);
                break;
            }
            searchFrom_ = *t;
            needMark_ = false;
        }
        auto start = wire_.firstAt(false, searchFrom_);
        if (!start) {
            searchFrom_ = std::max(searchFrom_, known);
            break;
        }
        const LineFormat& f = format_;
        const bool hasParity = f.parity != Parity::None;
        const unsigned samples = 1u + f.dataBits + (hasParity ? 1u : 0u) + 1u;
        auto sampleAt = [&](unsigned bit) { return *start + f.halfBitsToNs(2ull * bit + 1); };
        const uint64_t last = sampleAt(samples - 1);
        if (last >= known) {
            searchFrom_ = *start;
            break;
        }
        if (const Character* ch = wire_.cleanCharacterAt(*start); ch && ch->format == f) {
            // Sent in this receiver's own format and untouched: the samples read it exactly.
            searchFrom_ = last;
            needMark_ = true;
            deliver(ReceivedChar{static_cast<uint8_t>(ch->value & ((1u << f.dataBits) - 1)), last, false, false});
            continue;
        }
        if (wire_.level(sampleAt(0))) { // too short to be a start bit
            searchFrom_ = sampleAt(0);
            continue;
        }
        uint8_t value = 0;
        for (unsigned i = 0; i < f.dataBits; ++i)
            if (wire_.level(sampleAt(1 + i)))
                value |= static_cast<uint8_t>(1u << i);
        bool parity = hasParity && wire_.level(sampleAt(1 + f.dataBits));
        bool stop = wire_.level(last);
        searchFrom_ = last;
        needMark_ = true;
        if (value == 0 && !parity && !stop) {
            flushDelivered();
            if (sink_.breakDetected)
                sink_.breakDetected(last);
            continue;
        }
        deliver(ReceivedChar{value, last, !stop, hasParity && parity != parityBit(value, f.dataBits, f.parity)});
    }
    flushDelivered();
    wire_.prune(searchFrom_);
}

void LineReceiver::deliver(const ReceivedChar& rc)
{
    batch_[batched_++] = rc;
    if (batched_ == kBatch)
        flushDelivered();
}

void LineReceiver::flushDelivered()
{
    const size_t n = std::exchange(batched_, 0);
    if (n && sink_.received)
        sink_.received(std::span<const ReceivedChar>(batch_.data(), n));
}

// ---------------------------------------------------------------------------------------
// LineTransmitter
// ---------------------------------------------------------------------------------------

void LineTransmitter::timeBase() {
    den_ = 2ull * format_.baud;
    charHalfBits_ = format_.halfBits();
    const uint64_t length = uint64_t(charHalfBits_) * kNsPerSecond;
    charNs_ = length / den_;
    charRem_ = length % den_;
}

void LineTransmitter::restart(uint64_t origin) {
    origin_ = origin;
    sentHalfBits_ = 0;
    sentNs_ = sentRem_ = 0;
    busy_ = origin;
}

void LineTransmitter::setFormat(const LineFormat& format) {
    if (format == format_)
        return;
    flush();
    restart(busyUntil());
    format_ = format;
    timeBase();
    if (far_)
        far_->settings(format_);
}

// What send() and run() lay down waits in the batch, and what follows joins it, so that the
// far end gets it as one run. A piece laid down by sendHeld() waits as the caller's bytes
// (not copied) until the next piece or finish() hands it on. The frame's last piece or batch
// goes to the far end together with the time its wire is known up to.
void LineTransmitter::lay(const uint8_t* values, size_t count, bool batch)
{
    if (count == 0)
        return;
    const uint64_t start = nextStart();
    if (start != busyUntil()) {  // a new run of characters: restart the exact time base
        flush();
        restart(start);
    }
    const uint64_t limit = kRebase;
    while (count > 0) {
        const uint64_t runHalfBits = sentHalfBits_;
        // Up to the character that takes the time base past 2^32 half bits.
        size_t n = count;
        if (batch || batched_ != 0)
            n = std::min(n, kBatch - batched_);
        if (sentHalfBits_ + n * charHalfBits_ > limit)
            n = std::min(n, size_t((limit - sentHalfBits_) / charHalfBits_ + 1));
        advance(n);
        if (batch || batched_ != 0) {
            handOn();
            if (batched_ == 0) {
                runOrigin_ = origin_;
                runHalfBits_ = runHalfBits;
            }
            std::copy_n(values, n, batch_.begin() + static_cast<std::ptrdiff_t>(batched_));
            batched_ += n;
            if (batched_ == kBatch)
                flush();
        } else {
            handOn();
            piece_ = CharacterRun{format_, origin_, runHalfBits, {values, n}};
        }
        values += n;
        count -= n;
        if (sentHalfBits_ > limit) {  // rebase long runs, as the time base always did
            flush();
            restart(busyUntil());
        }
    }
}

// Hands the waiting piece on.
void LineTransmitter::handOn()
{
    if (piece_.values.empty())
        return;
    const CharacterRun run = piece_;
    piece_.values = {};
    if (far_)
        far_->characters(run);
}

void LineTransmitter::flush()
{
    handOn();
    const size_t n = std::exchange(batched_, 0);
    if (n && far_)
        far_->characters(CharacterRun{format_, runOrigin_, runHalfBits_, {batch_.data(), n}});
}

void LineTransmitter::reset(uint64_t now) {
    restart(now);
    readyAt_ = now;
}

} // namespace wqn::device
