// Deterministic byte streams (xorshift): both ends of a direction build the same one, so the
// receiver checks every byte without keeping what was sent.
#pragma once

#include <algorithm>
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
        if (n && used_ < 8) {  // the rest of the word the last call began
            const size_t k = std::min<size_t>(n, 8 - used_);
            put(p, word_ >> (8 * used_), k);
            used_ += static_cast<unsigned>(k);
            p += k;
            n -= k;
        }
        for (; n >= 8; n -= 8, p += 8) {
            const uint64_t w = step();
            std::memcpy(p, &w, 8);
        }
        if (n) {
            word_ = step();
            used_ = static_cast<unsigned>(n);
            put(p, word_, n);
        }
    }
    uint64_t check(std::span<const uint8_t> in)
    {
        const uint8_t* p = in.data();
        size_t n = in.size();
        // With 8 bytes or more, a part word at either end is read as a whole word within them.
        const bool wide = n >= 8;
        const uint8_t* const end = p + n;
        uint64_t bad = 0;
        if (n && used_ < 8) {
            const size_t k = std::min<size_t>(n, 8 - used_);
            const uint64_t w = word_ >> (8 * used_);
            bad += wide ? differingIn(load(p) & low(k), w, k) : differing(p, w, k);
            used_ += static_cast<unsigned>(k);
            p += k;
            n -= k;
        }
        for (; n >= 8; n -= 8, p += 8) {
            const uint64_t got = load(p);
            const uint64_t w = step();
            if (got != w)
                bad += differingIn(got, w, 8);
        }
        if (n) {
            word_ = step();
            used_ = static_cast<unsigned>(n);
            bad += wide ? differingIn(load(end - 8) >> (8 * (8 - n)), word_ & low(n), n) : differing(p, word_, n);
        }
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
    // The first `n` bytes of `w` (n <= 8), lowest first: stored, or compared.
    static void put(uint8_t* p, uint64_t w, size_t n)
    {
        for (size_t i = 0; i < n; ++i, w >>= 8)
            p[i] = uint8_t(w);
    }
    static uint64_t load(const uint8_t* p)
    {
        uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    }
    // The low `n` bytes (n < 8) of a word.
    static uint64_t low(size_t n) { return (uint64_t(1) << (8 * n)) - 1; }
    // Bytes that differ among the first `n` of two words.
    static unsigned differingIn(uint64_t got, uint64_t w, size_t n)
    {
        if (got == (n == 8 ? w : w & low(n)))
            return 0;
        unsigned bad = 0;
        for (size_t i = 0; i < n; ++i, got >>= 8, w >>= 8)
            bad += uint8_t(got) != uint8_t(w);
        return bad;
    }
    static unsigned differing(const uint8_t* p, uint64_t w, size_t n)
    {
        unsigned bad = 0;
        for (size_t i = 0; i < n; ++i, w >>= 8)
            bad += p[i] != uint8_t(w);
        return bad;
    }

    uint64_t x_;
    uint64_t mask_;
    uint64_t word_ = 0;
    unsigned used_ = 8;  // bytes of word_ already given out
};

}  // namespace wqn::front
