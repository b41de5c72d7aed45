// The multiply-high constants of gather and scatter against plain integer division: the listed
// pairs, every divisor below 2^16, every power of two, a large random sample of divisors up to
// 2^31 - 1, each at the numerators where an error would first show.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "layout/magic_division.cuh"

namespace {

using vemto::detail::compute_magic_pair_unsigned;
using vemto::detail::magic_pair;
using vemto::detail::magic_quotient;

constexpr std::uint32_t largest_numerator = 2147483647u;

// The numerators next to which a too small or too large multiplier first gives a wrong quotient:
// both sides of the first multiple, both sides of the last multiple below the limit, the limit.
std::vector<std::uint32_t> boundary_numerators(std::uint32_t divisor) {
    const std::uint32_t last_multiple = largest_numerator - largest_numerator % divisor;
    return {0u, divisor - 1u, divisor, last_multiple - 1u, last_multiple, largest_numerator};
}

// Checks the quotient rule at the boundary numerators (and `extra` ones) and the shape of the pair:
// multiplier floor(2^p / d) + 1 with p = 32 + shift, shift at most 30. Returns false after the
// first failure so that a sweep stops early.
bool pair_is_exact(std::uint32_t divisor, const std::vector<std::uint32_t>& extra = {}) {
    const magic_pair pair = compute_magic_pair_unsigned(divisor);
    if (pair.shift > 30u) {
        ADD_FAILURE() << "divisor " << divisor << ": shift " << pair.shift;
        return false;
    }
    const std::uint64_t two_pow_p = std::uint64_t{1} << (32u + pair.shift);
    if (pair.multiplier != two_pow_p / divisor + 1u) {
        ADD_FAILURE() << "divisor " << divisor << ": multiplier " << pair.multiplier << ", shift "
                      << pair.shift << " is not floor(2^p / d) + 1";
        return false;
    }
    std::vector<std::uint32_t> numerators = boundary_numerators(divisor);
    numerators.insert(numerators.end(), extra.begin(), extra.end());
    for (const std::uint32_t numerator : numerators) {
        if (magic_quotient(numerator, pair) != numerator / divisor) {
            ADD_FAILURE() << "divisor " << divisor << ", numerator " << numerator << ": quotient "
                          << magic_quotient(numerator, pair) << ", expected " << numerator / divisor;
            return false;
        }
    }
    return true;
}

TEST(MagicDivision, ListedPairs) {
    struct listed {
        std::uint32_t divisor;
        std::uint32_t multiplier;
        std::uint32_t shift;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> numerator_quotient;
    };
    const std::vector<listed> table = {
        {2, 2147483649u, 0, {{2147483647u, 1073741823u}}},
        {3, 1431655766u, 0, {{2147483647u, 715827882u}}},
        {7, 2454267027u, 2, {{100u, 14u}, {2147483647u, 306783378u}}},
        {10, 1717986919u, 2, {{99u, 9u}, {2147483647u, 214748364u}}},
        {1000, 274877907u, 6, {{2147483647u, 2147483u}}},
        {1073741824u, 2147483649u, 29, {{1073741823u, 0u}, {1073741824u, 1u}}},
        {2147483646u, 2147483651u, 30, {{2147483645u, 0u}, {2147483646u, 1u}}},
        {2147483647u, 1073741825u, 29, {{2147483646u, 0u}, {2147483647u, 1u}}},
        {6700417u, 641u, 0, {}},  // the smallest multiplier listed for the table's range
    };
    for (const listed& row : table) {
        SCOPED_TRACE(row.divisor);
        const magic_pair pair = compute_magic_pair_unsigned(row.divisor);
        EXPECT_EQ(pair.multiplier, row.multiplier);
        EXPECT_EQ(pair.shift, row.shift);
        for (const auto& [numerator, quotient] : row.numerator_quotient) {
            EXPECT_EQ(magic_quotient(numerator, pair), quotient) << "numerator " << numerator;
        }
        EXPECT_EQ(magic_quotient(0u, pair), 0u);
    }
}

// Numerators of 2^31 and above lie outside the design: the pairs are tuned to 2^31 - 1.
TEST(MagicDivision, RangeEndsAtTwoPowThirtyOneMinusOne) {
    const magic_pair three = compute_magic_pair_unsigned(3);
    EXPECT_EQ(magic_quotient(2147483647u, three), 715827882u);
    EXPECT_EQ(magic_quotient(2147483648u, three), 715827883u) << "one too many, as documented";
}

TEST(MagicDivision, EveryDivisorBelowTwoPowSixteen) {
    for (std::uint32_t divisor = 2; divisor < 65536u; ++divisor) {
        ASSERT_TRUE(pair_is_exact(divisor));
    }
}

TEST(MagicDivision, EveryPowerOfTwo) {
    for (std::uint32_t k = 1; k <= 30; ++k) {
        const std::uint32_t divisor = 1u << k;
        SCOPED_TRACE(divisor);
        const magic_pair pair = compute_magic_pair_unsigned(divisor);
        EXPECT_EQ(pair.multiplier, 2147483649u);
        EXPECT_EQ(pair.shift, k - 1u);
        ASSERT_TRUE(pair_is_exact(divisor, {divisor + 1u, 2u * divisor - 1u}));
    }
}

// Divisors drawn uniformly up to 2^31 - 1 and log-uniformly (so that every magnitude is met), each
// also at a few random numerators and on both sides of a random multiple.
TEST(MagicDivision, LargeRandomSampleOfDivisors) {
    std::mt19937_64 rng(20261214);
    std::uniform_int_distribution<std::uint32_t> uniform(2u, largest_numerator);
    std::uniform_int_distribution<std::uint32_t> numerator(0u, largest_numerator);
    std::uniform_real_distribution<double> log_magnitude(1.0, 31.0);
    for (int sample = 0; sample < 1000000; ++sample) {
        std::uint32_t divisor = uniform(rng);
        if (sample % 2 == 1) {
            divisor = static_cast<std::uint32_t>(std::exp2(log_magnitude(rng)));
            divisor = divisor < 2u ? 2u : (divisor > largest_numerator ? largest_numerator : divisor);
        }
        const std::uint32_t multiple = numerator(rng) / divisor * divisor;
        const std::vector<std::uint32_t> extra = {numerator(rng), numerator(rng), multiple,
                                                  multiple == 0u ? 0u : multiple - 1u};
        ASSERT_TRUE(pair_is_exact(divisor, extra)) << "sample " << sample;
    }
}

// The largest divisors of all, where the shift and the multiplier reach their extremes.
TEST(MagicDivision, TopDivisors) {
    for (std::uint32_t divisor = largest_numerator; divisor > largest_numerator - 4096u; --divisor) {
        ASSERT_TRUE(pair_is_exact(divisor));
    }
    for (std::uint32_t divisor = (1u << 30) - 2048u; divisor < (1u << 30) + 2048u; ++divisor) {
        ASSERT_TRUE(pair_is_exact(divisor));
    }
}

}  // namespace
