// A deterministic byte stream (xorshift): both ends of a direction build the same one, so the
// receiver checks every byte without keeping what was sent.
#pragma once

#include <cstdint>

namespace wqn::front {

class Pattern {
public:
    explicit Pattern(uint32_t seed) : x_(seed ? seed : 1) {}
    uint8_t next()
    {
        x_ ^= x_ << 13;
        x_ ^= x_ >> 17;
        x_ ^= x_ << 5;
        return uint8_t(x_ >> 11);
    }

private:
    uint32_t x_;
};

}  // namespace wqn::front
