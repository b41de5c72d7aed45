// Division by a run-time constant through a multiply-high and a shift, for the coordinate walks of
// gather and scatter. The host computes one pair per divisor; the device replaces each 32-bit
// division of a linear index by the quotient rule below.
//
// The pair is exact for every divisor from 2 to 2^31 - 1 and every numerator from 0 to 2^31 - 1,
// which covers every linear index of a tensor that passes the 32-bit indexing rule. A divisor of 1
// has no usable pair: callers take the numerator itself as the quotient.
//
// Each unit that includes this header gets its own private copy of the host function.
#pragma once

#include <cstdint>

namespace vemto::detail {

// Layout as the constant tables hold it: two 32-bit words, multiplier first.
struct magic_pair {
    std::uint32_t multiplier;
    std::uint32_t shift;
};
static_assert(sizeof(magic_pair) == 8, "a pair is two 32-bit words in the tables");

namespace {

// The pair of `divisor` (1 to 2^31 - 1). The smallest power 2^p (p >= 32) is sought for which
// m = floor(2^p / d) + 1 still keeps the error of every numerator up to 2^31 - 1 below one unit of
// the quotient: with nc the largest multiple of d not above 2^31 - 1 and delta = m * d - 2^p, that
// holds once nc * delta < 2^p. The loop tracks 2^p / nc and 2^p / d by doubling, so no product
// leaves 64 bits.
inline magic_pair compute_magic_pair_unsigned(std::uint32_t divisor) {
    const std::uint64_t d = divisor;
    const std::uint64_t largest_numerator = 0x7fffffffu;
    const std::uint64_t nc = largest_numerator - largest_numerator % d;
    const std::uint64_t two_pow_31 = std::uint64_t{1} << 31;
    std::uint64_t q1 = two_pow_31 / nc;
    std::uint64_t r1 = two_pow_31 % nc;
    std::uint64_t q2 = two_pow_31 / d;
    std::uint64_t r2 = two_pow_31 % d;
    std::uint32_t p = 31;
    std::uint64_t delta = 0;
    do {
        ++p;
        q1 *= 2;
        r1 *= 2;
        if (r1 >= nc) {
            ++q1;
            r1 -= nc;
        }
        q2 *= 2;
        r2 *= 2;
        if (r2 >= d) {
            ++q2;
            r2 -= d;
        }
        delta = d - r2;
    } while (q1 < delta || (q1 == delta && r1 == 0));
    return magic_pair{static_cast<std::uint32_t>(q2 + 1), p - 32};
}

}  // namespace

// floor(numerator / d) for the pair of d >= 2: the high word of the 64-bit product, shifted. On the
// device the product compiles to one multiply-high.
__host__ __device__ inline std::uint32_t magic_quotient(std::uint32_t numerator, magic_pair pair) {
    const std::uint64_t product = static_cast<std::uint64_t>(numerator) * pair.multiplier;
    return static_cast<std::uint32_t>(product >> 32) >> pair.shift;
}

}  // namespace vemto::detail
