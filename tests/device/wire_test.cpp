// The bit-level line on its own: a receiver's samples read back-to-back characters of its own
// format exactly, by the shortcut for untouched characters and by sampling alike.
#include "device/wire.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace wqn::device::test
