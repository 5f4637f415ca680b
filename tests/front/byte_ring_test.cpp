// The port holder's transmit ring: bytes come out in the order they went in, across the
// wrap of the buffer, when it grows, and when a piece taken from the front wraps.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "front/byte_ring.h"

namespace wqn::front {
namespace {

TEST(ByteRing, KeepsOrderAcrossWrapGrowthAndTurning) {
    struct Case {
        size_t capacity, push, pop, rounds;
    };
    const Case cases[] = {
        {16, 5, 5, 40},    // wraps every few rounds, never full
        {16, 7, 3, 10},    // fills up and grows while wrapped
        {64, 40, 33, 20},  // pieces longer than the part before the wrap
    };
    for (const Case& c : cases) {
        ByteRing ring(c.capacity);
        uint8_t next = 0, expect = 0;
        size_t held = 0;
        for (size_t r = 0; r < c.rounds; ++r) {
            std::vector<uint8_t> in(c.push);
            for (auto& b : in) b = next++;
            ring.push(in);
            held += c.push;
            ASSERT_EQ(ring.size(), held);
            auto out = ring.front(c.pop);
            ASSERT_EQ(out.size(), std::min(c.pop, held));
            for (uint8_t b : out) ASSERT_EQ(b, expect++) << "capacity " << c.capacity << " round " << r;
            ring.pop(out.size());
            held -= out.size();
        }
        auto rest = ring.front(held);
        ASSERT_EQ(rest.size(), held);
        for (uint8_t b : rest) ASSERT_EQ(b, expect++);
        ring.clear();
        EXPECT_TRUE(ring.empty());
        EXPECT_TRUE(ring.front(10).empty());
    }
}

}  // namespace
}  // namespace wqn::front
