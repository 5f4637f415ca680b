// 64-bit quotients without the library call a 32-bit x86 build makes for a 64-bit division
// (many instructions on paths that run every frame): the clocks of the machine and the
// converter model divide nanoseconds by divisors that fit in 32 bits.
#pragma once

#include <cstdint>
#include <type_traits>

namespace wqn {

// a / d in two 32-bit steps on a 32-bit x86; the same quotient everywhere.
inline uint64_t divideBy32(uint64_t a, uint32_t d)
{
#if defined(__i386__)
    const uint32_t hi = static_cast<uint32_t>(a >> 32);
    uint32_t lo = static_cast<uint32_t>(a), rem = hi % d;
    // (rem:lo) / d in one instruction: the quotient fits in 32 bits since rem < d.
    asm("divl %2"
        : "+a"(lo), "+d"(rem)
        : "rm"(d));
    return (uint64_t(hi / d) << 32) | lo;
#else
    return a / d;
#endif
}
// a / d, by divideBy32 when d fits (and the call is not a constant expression).
constexpr uint64_t divide(uint64_t a, uint64_t d)
{
    if (!std::is_constant_evaluated() && d <= UINT32_MAX)
        return divideBy32(a, static_cast<uint32_t>(d));
    return a / d;
}

}  // namespace wqn
