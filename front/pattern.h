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

// A machine word of bytes a step (xorshift64 on a 64-bit build, xorshift32 on a 32-bit one),
// each masked to the line's data bits, for a benchmark whose own work must stay small beside
// what it measures: fill() writes the stream's next bytes, check() reads the next bytes and
// counts those that differ, so a lost, repeated or altered byte shows (and throws the rest of
// the stream out of step).
class WidePattern {
    using Word = std::uintptr_t;
    static constexpr size_t kWord = sizeof(Word);

public:
    WidePattern(uint64_t seed, uint8_t mask)
        : x_(Word(seed) ? Word(seed) : 1), mask_(Word(0x0101010101010101ull) * mask)
    {
    }

    void fill(std::span<uint8_t> out)
    {
        uint8_t* p = out.data();
        size_t n = out.size();
        if (n && used_ < kWord) {  // the rest of the word the last call began
            const size_t k = std::min<size_t>(n, kWord - used_);
            put(p, word_ >> (8 * used_), k);
            used_ += static_cast<unsigned>(k);
            p += k;
            n -= k;
        }
        for (; n >= kWord; n -= kWord, p += kWord) {
            const Word w = step();
            std::memcpy(p, &w, kWord);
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
        // With a word or more, a part word at either end is read as a whole word within them.
        const bool wide = n >= kWord;
        const uint8_t* const end = p + n;
        uint64_t bad = 0;
        if (n && used_ < kWord) {
            const size_t k = std::min<size_t>(n, kWord - used_);
            const Word w = word_ >> (8 * used_);
            bad += wide ? differingIn(load(p) & low(k), w, k) : differing(p, w, k);
            used_ += static_cast<unsigned>(k);
            p += k;
            n -= k;
        }
        for (; n >= kWord; n -= kWord, p += kWord) {
            const Word got = load(p);
            const Word w = step();
            if (got != w)
                bad += differingIn(got, w, kWord);
        }
        if (n) {
            word_ = step();
            used_ = static_cast<unsigned>(n);
            bad += wide ? differingIn(load(end - kWord) >> (8 * (kWord - n)), word_ & low(n), n)
                        : differing(p, word_, n);
        }
        return bad;
    }

private:
    // The next word, its bytes in memory order on a little-endian machine.
    Word step()
    {
        if constexpr (kWord == 8) {
            x_ ^= x_ << 13;
            x_ ^= x_ >> 7;
            x_ ^= x_ << 17;
        } else {
            x_ ^= x_ << 13;
            x_ ^= x_ >> 17;
            x_ ^= x_ << 5;
        }
        return x_ & mask_;
    }
    // The first `n` bytes of `w` (n <= kWord), lowest first: stored, or compared.
    static void put(uint8_t* p, Word w, size_t n)
    {
        for (size_t i = 0; i < n; ++i, w >>= 8)
            p[i] = uint8_t(w);
    }
    static Word load(const uint8_t* p)
    {
        Word w;
        std::memcpy(&w, p, kWord);
        return w;
    }
    // The low `n` bytes (n < kWord) of a word.
    static Word low(size_t n) { return (Word(1) << (8 * n)) - 1; }
    // Bytes that differ among the first `n` of two words.
    static unsigned differingIn(Word got, Word w, size_t n)
    {
        if (got == (n == kWord ? w : w & low(n)))
            return 0;
        unsigned bad = 0;
        for (size_t i = 0; i < n; ++i, got >>= 8, w >>= 8)
            bad += uint8_t(got) != uint8_t(w);
        return bad;
    }
    static unsigned differing(const uint8_t* p, Word w, size_t n)
    {
        unsigned bad = 0;
        for (size_t i = 0; i < n; ++i, w >>= 8)
            bad += p[i] != uint8_t(w);
        return bad;
    }

    Word x_;
    Word mask_;
    Word word_ = 0;
    unsigned used_ = kWord;  // bytes of word_ already given out
};

}  // namespace wqn::front
