// The bit-level line on its own: a receiver's samples read back-to-back characters of its own
// format exactly, by the shortcut for untouched characters and by sampling alike; runs of
// characters are read and laid down as the same characters one at a time.
#include "device/ring.h"
#include "device/wire.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace wqn::device::test {
namespace {

std::vector<ReceivedChar> receive(const LineFormat& f, const std::vector<uint8_t>& values, bool forceSampling) {
    std::vector<ReceivedChar> got;
    auto take = [&](std::span<const ReceivedChar> rcs) { got.insert(got.end(), rcs.begin(), rcs.end()); };
    LineReceiver rx({take, {}, {}});
    rx.setFormat(f);
    uint64_t t = 1000;
    for (uint8_t v : values) {
        rx.character(Character{t, f, v});
        t += f.halfBitsToNs(f.halfBits());
    }
    if (forceSampling) { // a glitch far behind the data keeps the shortcut off
        rx.breakSignal(true, t + 10 * kNsPerSecond);
        rx.breakSignal(false, t + 10 * kNsPerSecond + 1);
    }
    rx.advance(t + kNsPerSecond);
    return got;
}

// What a receiver handed on: its characters and the times of the breaks it saw.
struct Seen {
    std::vector<ReceivedChar> chars;
    std::vector<uint64_t> breaks;
};

// One receiver for each record, handing on into it.
std::vector<LineReceiver> RecordingReceivers(std::span<Seen> seen)
{
    std::vector<LineReceiver> rx;
    for (Seen& s : seen)
        rx.emplace_back(LineReceiver::Sink{[&s](std::span<const ReceivedChar> rcs) {
                                               s.chars.insert(s.chars.end(), rcs.begin(), rcs.end());
                                           },
                                           [&s](uint64_t at) { s.breaks.push_back(at); },
                                           {}});
    return rx;
}

// Two receivers read the same characters (values, times, errors) and the same breaks.
void ExpectSameReception(const Seen& a, const Seen& b)
{
    ASSERT_EQ(a.chars.size(), b.chars.size());
    for (size_t i = 0; i < a.chars.size(); ++i) {
        const ReceivedChar &x = a.chars[i], &y = b.chars[i];
        ASSERT_TRUE(x.value == y.value && x.atNs == y.atNs && x.framingError == y.framingError &&
                    x.parityError == y.parityError)
            << "character " << i << ": " << unsigned(x.value) << "@" << x.atNs << " against " << unsigned(y.value)
            << "@" << y.atNs;
    }
    EXPECT_EQ(a.breaks, b.breaks);
}

// The end of a random walk over the receivers: a break still on is lifted at t, and each sees
// the wire up to a second later.
void EndWalk(std::vector<LineReceiver>& rx, bool breakOn, uint64_t t)
{
    for (auto& r : rx) {
        if (breakOn)
            r.breakSignal(false, t);
        r.advance(t + kNsPerSecond);
    }
}

TEST(LineReceiver, SamplingAndShortcutReadEveryFormatExactly) {
    const LineFormat formats[] = {
        {300, 5, Parity::None, StopBits::OneAndHalf}, {1200, 6, Parity::Odd, StopBits::One},
        {9600, 7, Parity::Even, StopBits::Two},       {57600, 8, Parity::Mark, StopBits::One},
        {115200, 8, Parity::Space, StopBits::One},    {115200, 8, Parity::None, StopBits::Two},
    };
    for (const LineFormat& f : formats) {
        SCOPED_TRACE(toString(f));
        std::vector<uint8_t> values;
        for (unsigned v = 0; v < 256; v += 3)
            values.push_back(static_cast<uint8_t>(v & ((1u << f.dataBits) - 1)));
        for (bool sampling : {false, true}) {
            auto got = receive(f, values, sampling);
            ASSERT_EQ(got.size(), values.size()) << "sampling " << sampling;
            for (size_t i = 0; i < values.size(); ++i) {
                EXPECT_EQ(got[i].value, values[i]);
                EXPECT_FALSE(got[i].framingError || got[i].parityError);
            }
        }
    }
}

// A receiver that takes characters directly must report exactly what one that decodes every
// bit reports: the same values at the same times, the same errors and breaks, the same
// pending state, whatever mix of formats, gaps, breaks and setting changes the line carries.
TEST(LineReceiver, DirectDecodingMatchesBitLevelDecoding) {
    const LineFormat formats[] = {
        {115200, 8, Parity::None, StopBits::One},
        {115200, 7, Parity::Even, StopBits::Two},
        {57600, 8, Parity::None, StopBits::One},
        {9600, 8, Parity::Odd, StopBits::One},
    };
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
        Seen seen[2];
        std::vector<LineReceiver> rx = RecordingReceivers(seen);
        rx[1].decodeEveryBit(true);
        LineFormat rxFormat = formats[0], txFormat = formats[0];
        for (auto& r : rx)
            r.setFormat(rxFormat);
        uint64_t t = 1000, known = 0;
        bool breakOn = false;
        for (int step = 0; step < 400; ++step) {
            const unsigned what = pick(100);
            if (what < 70) { // a character, mostly back to back
                const uint64_t gap = pick(4) == 0 ? pick(200'000) : 0;
                const Character ch{t + gap, txFormat, static_cast<uint8_t>(rng())};
                for (auto& r : rx)
                    r.character(ch);
                t = ch.startNs + txFormat.halfBitsToNs(txFormat.halfBits());
            } else if (what < 80) { // the wire known up to some time
                known = std::max(known, t - std::min<uint64_t>(t, pick(150'000)));
                for (auto& r : rx)
                    r.advance(known);
                ASSERT_EQ(rx[0].pending(), rx[1].pending()) << "step " << step;
            } else if (what < 85) {
                breakOn = !breakOn;
                t += pick(100'000);
                for (auto& r : rx)
                    r.breakSignal(breakOn, t);
            } else if (what < 92) {
                rxFormat = pick(3) ? formats[0] : formats[pick(4)];
                for (auto& r : rx)
                    r.setFormat(rxFormat);
            } else {
                txFormat = pick(3) ? formats[0] : formats[pick(4)];
            }
        }
        EndWalk(rx, breakOn, t);
        ASSERT_NO_FATAL_FAILURE(ExpectSameReception(seen[0], seen[1]));
    }
}

// A run of characters handed over in one call is read exactly as the same characters one at
// a time, and as decoding every bit reads them, wherever a break, a setting change, another
// format, a cut or a gap falls against the run and the times the wire is known up to.
TEST(LineReceiver, RunsAreReadAsTheirCharacters)
{
    const LineFormat formats[] = {
        {115200, 8, Parity::None, StopBits::One},
        {115200, 7, Parity::Even, StopBits::Two},
        {57600, 8, Parity::None, StopBits::One},
        {9600, 5, Parity::Odd, StopBits::OneAndHalf},
    };
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto pick = [&](uint64_t n) { return rng() % n; };
        Seen seen[3];  // by runs, one character at a time, every bit
        std::vector<LineReceiver> rx = RecordingReceivers(seen);
        rx[2].decodeEveryBit(true);
        LineFormat rxFormat = formats[0], txFormat = formats[0];
        for (auto& r : rx)
            r.setFormat(rxFormat);
        uint64_t t = 1000, last = 0, known = 0;  // where the last character on the wire ends, starts
        bool breakOn = false;
        for (int step = 0; step < 300; ++step) {
            const unsigned what = static_cast<unsigned>(pick(100));
            const uint64_t length = txFormat.halfBitsToNs(txFormat.halfBits());
            // A time inside the last character.
            const uint64_t inLast = t > last + 1 ? last + 1 + pick(t - last - 1) : t;
            // A run, mostly right after the last character, at times cutting it or after a gap.
            if (what < 55) {
                const unsigned where = static_cast<unsigned>(pick(8));
                const uint64_t gap = pick(300'000);
                const uint64_t origin = where == 0 ? t + gap : where == 1 ? inLast
                                                                          : t;
                const uint64_t half = pick(3) == 0 ? pick(2000) : 0;
                std::vector<uint8_t> values(1 + pick(40));
                for (uint8_t& v : values)
                    v = static_cast<uint8_t>(rng());
                const CharacterRun run{txFormat, origin, half, values};
                rx[0].characters(run);
                for (size_t k = 0; k < values.size(); ++k) {
                    rx[1].character(run.at(k));
                    rx[2].character(run.at(k));
                }
                last = run.startOf(values.size() - 1);
                t = last + length;
            } else if (what < 72) {  // the wire known up to some time, at times inside the last run
                known = std::max(known, t - std::min<uint64_t>(t, pick(3 * length)));
                for (auto& r : rx)
                    r.advance(known);
                ASSERT_EQ(rx[0].pending(), rx[1].pending()) << "step " << step;
                ASSERT_EQ(rx[0].pending(), rx[2].pending()) << "step " << step;
            } else if (what < 80) {  // a break, at times cutting the last character
                breakOn = !breakOn;
                const uint64_t at = breakOn && pick(2) ? inLast : t + pick(100'000);
                if (at >= t)
                    last = t = at;
                for (auto& r : rx)
                    r.breakSignal(breakOn, at);
            } else if (what < 90) {
                rxFormat = pick(3) ? formats[0] : formats[pick(4)];
                for (auto& r : rx)
                    r.setFormat(rxFormat);
            } else {
                txFormat = pick(3) ? formats[0] : formats[pick(4)];
            }
        }
        EndWalk(rx, breakOn, t);
        for (int i : {0, 2}) {
            SCOPED_TRACE(i == 0 ? "by runs" : "every bit");
            ASSERT_NO_FATAL_FAILURE(ExpectSameReception(seen[i], seen[1]));
        }
    }
}

// Sending in steps of many characters (how many may start by now, then those at once) lays
// down exactly what sending one at a time does: the same characters at the same times, none
// starting after the time it was sent at, whatever the rates, pauses, holds and step sizes.
TEST(LineTransmitter, StepsOfManyCharactersLayDownWhatOneAtATimeDoes)
{
    struct Recorder final : LineEnd {
        std::vector<Character> chars;
        std::vector<uint64_t> advances;
        void character(const Character& ch) override { chars.push_back(ch); }
        void breakSignal(bool, uint64_t) override {}
        void controlLines(ControlLines, uint64_t) override {}
        void advance(uint64_t ns) override { advances.push_back(ns); }
    };
    const LineFormat formats[] = {
        {115200, 8, Parity::None, StopBits::One},
        {9600, 7, Parity::Even, StopBits::Two},
        {300, 5, Parity::None, StopBits::OneAndHalf},
        {57600, 8, Parity::Mark, StopBits::One},
    };
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto pick = [&](uint64_t n) { return rng() % n; };
        LineTransmitter one, many;
        Recorder oneFar, manyFar;
        one.setFar(&oneFar);
        many.setFar(&manyFar);
        std::deque<uint8_t> oneQueue, manyQueue;
        uint64_t now = 0;
        for (int step = 0; step < 300; ++step) {
            const unsigned what = static_cast<unsigned>(pick(100));
            if (what < 40) {  // bytes to send, ready from now
                for (uint64_t n = 1 + pick(200); n > 0; --n) {
                    const auto v = static_cast<uint8_t>(rng());
                    oneQueue.push_back(v);
                    manyQueue.push_back(v);
                }
                one.ready(now);
                many.ready(now);
            } else if (what < 85) {  // time passes: a frame, or a long pause
                now += pick(4) ? pick(2'000'000) : pick(200'000'000);
                const size_t before = manyFar.chars.size();
                one.run(now, [&](uint64_t) -> std::optional<uint8_t> {
                    if (oneQueue.empty())
                        return std::nullopt;
                    const uint8_t v = oneQueue.front();
                    oneQueue.pop_front();
                    return v;
                });
                for (;;) {
                    const size_t slots = many.slots(now, 1 + pick(70));
                    std::vector<uint8_t> values;
                    while (values.size() < slots && !manyQueue.empty()) {
                        values.push_back(manyQueue.front());
                        manyQueue.pop_front();
                    }
                    many.send(values.data(), values.size());
                    if (values.size() < slots || slots == 0)
                        break;
                }
                many.finish(now);
                for (size_t k = before; k < manyFar.chars.size(); ++k)
                    ASSERT_LE(manyFar.chars[k].startNs, now) << "step " << step;
            } else if (what < 93) {
                const LineFormat& f = formats[pick(4)];
                one.setFormat(f);
                many.setFormat(f);
            } else {  // held until a moment from now, as after a break
                const uint64_t at = now + pick(5'000'000);
                one.ready(at);
                many.ready(at);
            }
            ASSERT_EQ(one.busyUntil(), many.busyUntil()) << "step " << step;
        }
        ASSERT_EQ(oneFar.chars.size(), manyFar.chars.size());
        for (size_t k = 0; k < oneFar.chars.size(); ++k) {
            const Character &a = oneFar.chars[k], &b = manyFar.chars[k];
            ASSERT_TRUE(a.startNs == b.startNs && a.format == b.format && a.value == b.value)
                << "character " << k << ": " << a.startNs << " against " << b.startNs;
        }
        EXPECT_EQ(oneFar.advances, manyFar.advances);
    }
}

// Appends of every length at every place of the ring, wrapped or not, keep the bytes in order
// (short runs are copied in pieces that overlap, long or wrapped ones otherwise).
TEST(FifoRing, AppendsKeepOrderAtEveryOffset)
{
    constexpr size_t kCap = 24;
    for (size_t head = 0; head < kCap; ++head) {
        for (size_t fill = 0; fill < kCap; ++fill) {
            for (size_t n = 0; n <= kCap - fill; ++n) {
                Ring<uint8_t> ring(kCap);
                std::deque<uint8_t> model;
                std::vector<uint8_t> lead(head, 0xEE);
                ring.append(lead.data(), lead.size());
                ring.drop(head);
                uint8_t next = 0;
                for (size_t k = 0; k < fill; ++k) {
                    ring.push_back(next);
                    model.push_back(next++);
                }
                std::vector<uint8_t> run(n);
                for (uint8_t& v : run) {
                    v = next++;
                    model.push_back(v);
                }
                ring.append(run.data(), n);
                std::vector<uint8_t> got(ring.size());
                ring.take(got.begin(), got.size());
                EXPECT_EQ(got, std::vector<uint8_t>(model.begin(), model.end()))
                    << "head " << head << " fill " << fill << " n " << n;
            }
        }
    }
}

} // namespace
} // namespace wqn::device::test
