// The bit-level line on its own: a receiver's samples read back-to-back characters of its own
// format exactly, by the shortcut for untouched characters and by sampling alike.
#include "device/wire.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace wqn::device::test {
namespace {

std::vector<ReceivedChar> receive(const LineFormat& f, const std::vector<uint8_t>& values, bool forceSampling) {
    std::vector<ReceivedChar> got;
    LineReceiver rx({[&](const ReceivedChar& rc) { got.push_back(rc); }, {}});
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
        {115200, 8, Parity::None, StopBits::One}, {115200, 7, Parity::Even, StopBits::Two},
        {57600, 8, Parity::None, StopBits::One},  {9600, 8, Parity::Odd, StopBits::One},
    };
    struct Seen {
        std::vector<ReceivedChar> chars;
        std::vector<uint64_t> breaks;
    };
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
        Seen seen[2];
        std::vector<LineReceiver> rx;
        for (Seen& s : seen)
            rx.emplace_back(LineReceiver::Sink{[&s](const ReceivedChar& rc) { s.chars.push_back(rc); },
                                               [&s](uint64_t at) { s.breaks.push_back(at); }});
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
        if (breakOn)
            for (auto& r : rx)
                r.breakSignal(false, t);
        for (auto& r : rx)
            r.advance(t + kNsPerSecond);
        ASSERT_EQ(seen[0].chars.size(), seen[1].chars.size());
        for (size_t i = 0; i < seen[0].chars.size(); ++i) {
            const ReceivedChar &a = seen[0].chars[i], &b = seen[1].chars[i];
            ASSERT_TRUE(a.value == b.value && a.atNs == b.atNs && a.framingError == b.framingError &&
                        a.parityError == b.parityError)
                << "character " << i << ": " << unsigned(a.value) << "@" << a.atNs << " against " << unsigned(b.value) << "@"
                << b.atNs;
        }
        EXPECT_EQ(seen[0].breaks, seen[1].breaks);
    }
}

} // namespace
} // namespace wqn::device::test
