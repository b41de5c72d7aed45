// The reading of the delay-and-sum tuning variables (VEMTO_ALG1_TILE_SIZE, VEMTO_ALG2_M,
// VEMTO_ALG2_N), shared by the drivers of algorithms 1 and 2.
#pragma once

#include <cstdint>

namespace vemto::detail {

// Reads an integer the way "%d" does (leading white space, an optional sign, decimal digits, the
// rest ignored) without its undefined behaviour on overflow: the magnitude saturates far above
// any 32-bit value, so callers can tell values beyond 32 bits by sign. False when there are no
// digits.
inline bool scan_decimal(const char* text, int64_t& value) {
    const char* cursor = text;
    while (*cursor == ' ' || *cursor == '\t' || *cursor == '\n' || *cursor == '\v' || *cursor == '\f' ||
           *cursor == '\r') {
        ++cursor;
    }
    bool negative = false;
    if (*cursor == '+' || *cursor == '-') {
        negative = *cursor == '-';
        ++cursor;
    }
    if (*cursor < '0' || *cursor > '9') return false;
    constexpr int64_t saturated = int64_t{1} << 40;
    int64_t magnitude = 0;
    for (; *cursor >= '0' && *cursor <= '9'; ++cursor) {
        magnitude = magnitude * 10 + (*cursor - '0');
        if (magnitude > saturated) magnitude = saturated;
    }
    value = negative ? -magnitude : magnitude;
    return true;
}

}  // namespace vemto::detail
