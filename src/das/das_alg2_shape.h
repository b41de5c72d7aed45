// How algorithm 2 picks its launch shape on the host: the two tuning variables, the frames per
// block and points per warp that the batch size and the settings give, and the frames per vector
// load. Pure functions, so that the whole table can be tested without launching anything.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "das/das_environment.h"
#include "vemto.h"

namespace vemto::detail {

// Reads VEMTO_ALG2_M or VEMTO_ALG2_N as "%d" does (leading white space, an optional sign, decimal
// digits, the rest ignored) without its undefined behaviour: a value beyond the 32-bit range
// saturates to the nearest limit. `fallback` when the variable is unset or starts with no number.
inline int32_t das_alg2_read_setting(const char* name, int32_t fallback) {
    const char* setting = std::getenv(name);
    int64_t value = 0;
    if (setting == nullptr || !scan_decimal(setting, value)) return fallback;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

struct das_alg2_block_shape {
    vemto_error_t status = VEMTO_STATUS_SUCCESS;
    int frames_per_block = 0;
    int points_per_warp = 0;
};

// frames_per_block allowed for each points_per_warp: 32 and 64 for one point, 16 to 64 for two, 8
// to 64 for four, so that a lane holds 1 to 8 accumulators.
inline bool das_alg2_frames_per_block_allowed(int points_per_warp, int frames_per_block) {
    switch (frames_per_block) {
        case 8:
            return points_per_warp == 4;
        case 16:
            return points_per_warp == 2 || points_per_warp == 4;
        case 32:
        case 64:
            return points_per_warp == 1 || points_per_warp == 2 || points_per_warp == 4;
        default:
            return false;
    }
}

// From a batch size of at least 1 and the settings M (least points per warp) and N (most frames
// per block): the batch size rounded up to a multiple of 16 (not to a power of two) and capped by
// N, then the points per warp that give each lane at least one accumulator, at least M. Anything
// without a kernel is VEMTO_STATUS_INVALID_ARGUMENT. Formed in 64 bits, where a batch size or a
// setting near the 32-bit limits cannot wrap.
inline das_alg2_block_shape das_alg2_choose_block_shape(int32_t batch_size, int32_t least_points_per_warp,
                                                        int32_t most_frames_per_block) {
    das_alg2_block_shape shape;
    const int64_t rounded_batch = (static_cast<int64_t>(batch_size) + 15) / 16 * 16;
    const int64_t frames_per_block =
        most_frames_per_block < rounded_batch ? most_frames_per_block : rounded_batch;
    const int64_t derived_points = frames_per_block >= 1 ? 32 / frames_per_block : 0;
    const int64_t points_per_warp =
        derived_points > least_points_per_warp ? derived_points : least_points_per_warp;
    const auto power_of_two = [](int64_t value) { return value > 0 && (value & (value - 1)) == 0; };
    if (frames_per_block < 1 || !power_of_two(frames_per_block) || !power_of_two(points_per_warp) ||
        (points_per_warp * frames_per_block) % 32 != 0 || points_per_warp > 4 ||
        !das_alg2_frames_per_block_allowed(static_cast<int>(points_per_warp),
                                           static_cast<int>(frames_per_block))) {
        shape.status = VEMTO_STATUS_INVALID_ARGUMENT;
        return shape;
    }
    shape.frames_per_block = static_cast<int>(frames_per_block);
    shape.points_per_warp = static_cast<int>(points_per_warp);
    return shape;
}

// Frames per vector load: from the lowest set bit of the batch size (1, 2 or 4), at most 2 when the
// kernel reads complex float (a load of four would be 32 bytes), and at most the accumulators per
// lane. It always divides the batch size.
inline int das_alg2_frames_per_load(int32_t batch_size, int points_per_warp, int frames_per_block,
                                    bool reads_complex_float) {
    int frames_per_load = (batch_size % 4 == 0) ? 4 : (batch_size % 2 == 0 ? 2 : 1);
    if (reads_complex_float && frames_per_load > 2) frames_per_load = 2;
    const int accumulators = points_per_warp * frames_per_block / 32;
    return frames_per_load < accumulators ? frames_per_load : accumulators;
}

}  // namespace vemto::detail
