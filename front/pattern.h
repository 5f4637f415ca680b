// Deterministic byte streams (xorshift): both ends of a direction build the same one, so the
// receiver checks every byte without keeping what was sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace wqn::front {

// One byte a step, for wqn demo (its bytes are what its captures show).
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

// Eight bytes a step (xorshift64), each masked to the line's data bits, for a benchmark whose
// own work must stay small beside what it measures: fill() writes the stream's next bytes,
// check() reads the next bytes and counts those that differ, so a lost, repeated or altered
// byte shows (and throws the rest of the stream out of step).
class WidePattern {
public:
    WidePattern(uint64_t seed, uint8_t mask) : x_(seed ? seed : 1), mask_(0x0101010101010101ull * mask) {}

    void fill(std::span<uint8_t> out)
    {
        uint8_t* p = out.data();
        size_t n = out.size();
        for (; n && used_ < 8; --n)
            *p++ = byte();
        for (; n >= 8; n -= 8, p += 8) {
            const uint64_t w = step();
            std::memcpy(p, &w, 8);
        }
        for (; n; --n)
            *p++ = byte();
    }
    uint64_t check(std::span<const uint8_t> in)
    {
        const uint8_t* p = in.data();
        size_t n = in.size();
        uint64_t bad = 0;
        for (; n && used_ < 8; --n)
            bad += *p++ != byte();
        for (; n >= 8; n -= 8, p += 8) {
            uint64_t got;
            std::memcpy(&got, p, 8);
            const uint64_t w = step();
            if (got != w)
                for (unsigned i = 0; i < 8; ++i)
                    bad += p[i] != uint8_t(w >> (8 * i));
        }
        for (; n; --n)
            bad += *p++ != byte();
        return bad;
    }

private:
    // The next word, its bytes in memory order on a little-endian machine.
    uint64_t step()
    {
        x_ ^= x_ << 13;
        x_ ^= x_ >> 7;
        x_ ^= x_ << 17;
        return x_ & mask_;
    }
    // The next byte, taking a word apart where fill() or check() start or end inside one.
    uint8_t byte()
    {
        if (used_ == 8) {
            word_ = step();
            used_ = 0;
        }
        return uint8_t(word_ >> (8 * used_++));
    }

    uint64_t x_;
    uint64_t mask_;
    uint64_t word_ = 0;
    unsigned used_ = 8;  // bytes of word_ already given out
};

}  // namespace wqn::front
