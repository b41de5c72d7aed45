// Delay-and-sum algorithm 2 on the device: a warp-cooperative kernel. A warp owns points_per_warp
// consecutive points and a block frames_per_block consecutive frames. For each event the warp walks
// the channels in chunks of 32 / points_per_warp; in a chunk every lane works out one tap (sample
// index, fraction and weight of one channel for one point), publishes the weight in its warp's row
// of shared memory and the index with the fraction in one 32-bit word, and then every lane applies
// the chunk's taps of its own points to its own frames, fetching the words by indexed shuffles. The
// geometry of a tap is thus computed once per warp and shared by every lane that accumulates frames
// of that point, while the frames-innermost input lets neighbouring lanes read neighbouring frames
// with one vector load per sample.
//
// The arithmetic is fixed operation by operation (the helpers of algorithm 1 spell it with
// intrinsics); every accumulator takes its terms in the same order, events then channels ascending,
// so every launch shape of one element family gives bit-identical sums.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <type_traits>

#include "core/cached_reload.cuh"
#include "core/type_utils.h"
#include "das/das_alg1_kernel.cuh"
#include "das/das_alg2.h"

namespace vemto::detail {

namespace {

// The channel positions of the current call, one table per device. The kernels of one translation
// unit read the table that the launchers of the same unit fill, so each unit holds its own.
__constant__ float3 alg2_channel_pos[das_alg2_max_channels];

}  // namespace

namespace alg2 {

// Where a lane's accumulators lie, for one element family and launch shape (A frames per load, B
// points per warp, C frames per block). The lanes form point groups of `group_lanes` consecutive
// lanes: a group accumulates the same points and shares out the block's frames, one load of A
// frames per lane and step. A group is as wide as a 128-byte span of frames allows, no wider than
// the block's loads of frames, and never narrower than 32 / B lanes, so that every group has a
// point.
template <typename Tcompute, int frames_per_load, int points_per_warp, int frames_per_block>
struct lane_layout {
    static constexpr int element_bytes = static_cast<int>(sizeof(Tcompute));
    static constexpr int span_lanes = 128 / (frames_per_load * element_bytes);
    static constexpr int load_lanes = frames_per_block / frames_per_load;
    static constexpr int narrowest = 32 / points_per_warp;
    static constexpr int widest = load_lanes < span_lanes ? load_lanes : span_lanes;
    static constexpr int group_lanes_unclamped = narrowest > widest ? narrowest : widest;
    static constexpr int group_lanes = group_lanes_unclamped < 32 ? group_lanes_unclamped : 32;
    static constexpr int point_groups = 32 / group_lanes;
    static constexpr int point_slots = points_per_warp / point_groups;                       // per lane
    static constexpr int frame_groups = frames_per_block / (frames_per_load * group_lanes);  // per lane
    static constexpr int taps_per_chunk = 32 / points_per_warp;  // channels of one chunk
    // Taps of a chunk consumed per pass of the sample loop: as many as the 64 registers that a
    // 1024-thread block allows can keep in flight. Unrolled further, ptxas issues the loads of later
    // taps early and spills; four real or any complex accumulators leave room for fewer taps.
    static constexpr int accumulators = point_slots * frame_groups * frames_per_load;
    static constexpr int taps_unrolled_wanted =
        accumulators <= 2 ? 4 : (accumulators == 4 && !is_complex_v<Tcompute> ? 2 : 1);
    static constexpr int taps_unrolled =
        taps_unrolled_wanted < taps_per_chunk ? taps_unrolled_wanted : taps_per_chunk;
    // With four accumulators or more the point and its row entries are read again in every chunk
    // rather than held through the sample phase.
    static constexpr bool reread_point = accumulators >= 4;

    static_assert(32 * frames_per_load <= points_per_warp * frames_per_block,
                  "a lane must hold at least the frames of one load");
    static_assert(point_slots >= 1 && frame_groups >= 1, "every lane owns points and frames");
    static_assert(point_slots * frame_groups * frames_per_load == points_per_warp * frames_per_block / 32,
                  "the lanes share out the warp's points and the block's frames without overlap");
};

// A frames_per_load-wide vector of packed input, read with one aligned load of at most 16 bytes.
template <typename Tcompute, int frames_per_load>
struct alignas(sizeof(Tcompute) * frames_per_load) frame_vector {
    Tcompute frame[frames_per_load];
};

// Element `index` of a point-indexed array, read again where it stands (`again`) instead of being
// hoisted out of the loops and kept in a register for their whole length, yet still served from L1;
// without `again` an ordinary read, which the compiler may hold.
template <bool again, typename T>
__device__ __forceinline__ T reload(const T* base, unsigned index) {
    if constexpr (again) {
        return cached_reload(base, index);
    } else {
        return base[index];
    }
}

// ---- the packed tap word: bits 0-15 the sample index, bits 16-31 the fraction as a half ----------

__device__ __forceinline__ unsigned pack_tap(int sample, float fraction) {
    const unsigned fraction_bits = __half_as_ushort(__float2half_rn(fraction));
    return (static_cast<unsigned>(sample) & 0xffffu) | (fraction_bits << 16);
}

__device__ __forceinline__ int tap_sample(unsigned word) {
    return static_cast<int>(static_cast<short>(static_cast<unsigned short>(word & 0xffffu)));
}

__device__ __forceinline__ __half tap_fraction(unsigned word) {
    return __ushort_as_half(static_cast<unsigned short>(word >> 16));
}

// ---- interpolation of one load: every frame between sample i (x) and sample i + 1 (y) ----------

// Half data stays in half until the interpolated value: the difference and the fused multiply-add
// each round once to half. Two real frames go through one paired operation, which rounds each
// half on its own exactly as the single one does.
template <int frames_per_load>
__device__ __forceinline__ void interpolate_frames(__half fraction,
                                                   const frame_vector<__half, frames_per_load>& x,
                                                   const frame_vector<__half, frames_per_load>& y,
                                                   float (&value)[frames_per_load]) {
    if constexpr (frames_per_load == 1) {
        value[0] = alg1::interpolate(fraction, x.frame[0], y.frame[0]);
    } else {
        const __half2 fractions = __halves2half2(fraction, fraction);
#pragma unroll
        for (int pair = 0; pair < frames_per_load / 2; ++pair) {
            const __half2 x_pair = __halves2half2(x.frame[2 * pair], x.frame[2 * pair + 1]);
            const __half2 y_pair = __halves2half2(y.frame[2 * pair], y.frame[2 * pair + 1]);
            const float2 both = __half22float2(__hfma2(fractions, __hsub2(y_pair, x_pair), x_pair));
            value[2 * pair] = both.x;
            value[2 * pair + 1] = both.y;
        }
    }
}

template <int frames_per_load>
__device__ __forceinline__ void interpolate_frames(__half fraction,
                                                   const frame_vector<float, frames_per_load>& x,
                                                   const frame_vector<float, frames_per_load>& y,
                                                   float (&value)[frames_per_load]) {
    const float wide_fraction = __half2float(fraction);  // exact
#pragma unroll
    for (int a = 0; a < frames_per_load; ++a)
        value[a] = alg1::interpolate(wide_fraction, x.frame[a], y.frame[a]);
}

template <int frames_per_load>
__device__ __forceinline__ void interpolate_frames(__half fraction,
                                                   const frame_vector<__half2, frames_per_load>& x,
                                                   const frame_vector<__half2, frames_per_load>& y,
                                                   float2 (&value)[frames_per_load]) {
#pragma unroll
    for (int a = 0; a < frames_per_load; ++a) value[a] = alg1::interpolate(fraction, x.frame[a], y.frame[a]);
}

template <int frames_per_load>
__device__ __forceinline__ void interpolate_frames(__half fraction,
                                                   const frame_vector<float2, frames_per_load>& x,
                                                   const frame_vector<float2, frames_per_load>& y,
                                                   float2 (&value)[frames_per_load]) {
    const float wide_fraction = __half2float(fraction);  // exact
#pragma unroll
    for (int a = 0; a < frames_per_load; ++a)
        value[a] = alg1::interpolate(wide_fraction, x.frame[a], y.frame[a]);
}

}  // namespace alg2

// Warp w of the grid (block x times 32 plus the warp within the block) owns points w * B to w * B + B
// - 1 and block row y owns frames y * C to y * C + C - 1. The input is the dense [channel][event]
// [sample][frame] copy of Tcompute; rows of point_delays and point_weights lie num_points values
// apart; frame f of point p is written at output[f * output_batch_stride + p]. The launch has
// 1024-thread blocks and a grid that covers every point and frame; the callers keep num_channels at
// most 4096 and num_samples at most 32767.
template <typename Tcompute, typename Tacc, int warps_per_block, int frames_per_load, int points_per_warp,
          int frames_per_block, bool has_orientations>
__global__ void __launch_bounds__(32 * warps_per_block, 1)
    das_alg2_kernel(int num_samples, int num_events, int num_channels,
                    const float4* __restrict__ channel_orientations, float phase_per_sample,
                    const Tcompute* __restrict__ input, int num_points, int output_batch_stride,
                    const float3* __restrict__ points, const float* __restrict__ point_delays,
                    const float* __restrict__ point_weights, Tacc beta, Tacc* __restrict__ output,
                    int batch_size) {
    static_assert(warps_per_block == das_alg2_warps_per_block, "one row of shared weights per warp");
    using layout = alg2::lane_layout<Tcompute, frames_per_load, points_per_warp, frames_per_block>;
    using load_t = alg2::frame_vector<Tcompute, frames_per_load>;
    using value_t = std::conditional_t<is_complex_v<Tacc>, float2, float>;
    constexpr int A = frames_per_load;
    constexpr int B = points_per_warp;

    __shared__ Tacc shared_weight[warps_per_block][32];

    // Whole-launch exit: a batch that loads of A frames do not tile is never read.
    if (A > 1 && batch_size % A != 0) return;

    const int lane = static_cast<int>(threadIdx.x % 32u);
    const int warp_in_block = static_cast<int>(threadIdx.x / 32u);
    // Formed without wrap-around, in unsigned 32 bits: a grid that covers up to 2^31 - 1 points has
    // at most 2^26 blocks along x, whose warps' first points stay below 2^31 + 128, while the global
    // thread index and the signed first point of the last warps would not fit.
    // Blocks have warps_per_block warps (the launch contract); with that constant the block's part
    // stays a uniform value that the compiler can form again at the write-back instead of holding it.
    const unsigned warp_in_grid = blockIdx.x * static_cast<unsigned>(warps_per_block) + threadIdx.x / 32u;
    const unsigned first_point_unsigned = warp_in_grid * static_cast<unsigned>(B);
    const unsigned first_frame_unsigned = blockIdx.y * static_cast<unsigned>(frames_per_block);
    if (first_point_unsigned >= static_cast<unsigned>(num_points) ||
        first_frame_unsigned >= static_cast<unsigned>(batch_size)) {
        return;
    }
    const int first_point = static_cast<int>(first_point_unsigned);
    const int first_frame = static_cast<int>(first_frame_unsigned);
    Tacc* const weight_row = shared_weight[warp_in_block];

    // Channel phase: this lane's tap is that of point slot lane % B and channel c0 + lane / B. Points
    // past the last one read the last point; nothing is written for them.
    const int tap_slot = lane % B;
    const int tap_channel_offset = lane / B;
    const unsigned tap_point =
        static_cast<unsigned>(tap_slot < num_points - first_point ? first_point + tap_slot : num_points - 1);

    // Sample phase: point group g accumulates point slots g + G * j, position q within the group the
    // loads of frames first_frame + A * q + A * group_lanes * k. A load past the last frame reads the
    // last A frames instead (its sums are never written).
    const int group = lane / layout::group_lanes;
    const int position = lane % layout::group_lanes;
    int load_frame[layout::frame_groups];
#pragma unroll
    for (int k = 0; k < layout::frame_groups; ++k) {
        const int frame = first_frame + A * position + A * layout::group_lanes * k;
        load_frame[k] = frame < batch_size - A ? frame : batch_size - A;
    }

    Tacc acc[layout::point_slots][layout::frame_groups][A];
#pragma unroll
    for (int j = 0; j < layout::point_slots; ++j)
#pragma unroll
        for (int k = 0; k < layout::frame_groups; ++k)
#pragma unroll
            for (int a = 0; a < A; ++a) acc[j][k][a] = alg1::zero_value<Tacc>();

    const int last_channel = num_channels - 1;
    const int last_published_sample = num_samples - 2;
    // Elements between two channels and between two events of the packed input; the 32-bit index
    // rule of the packed copy keeps every offset below 2^31.
    const int event_elements = num_samples * batch_size;
    const int channel_elements = num_events * event_elements;

    // No sample pair exists with fewer than two samples: no tap can count and nothing is read.
    if (num_samples >= 2) {
        for (int event = 0; event < num_events; ++event) {
            if (num_channels < 1) continue;
            // Row starts in 64 bits: event * num_points need not fit 32 bits. The point is added
            // where the entry is read, so that no widened copy of it has to stay live.
            const size_t event_row = static_cast<size_t>(event) * static_cast<unsigned>(num_points);
            const float* const event_delays = point_delays + event_row;
            const float* const event_weights = point_weights + event_row;
            const int event_offset = event * event_elements;

            for (int chunk = 0; chunk < num_channels; chunk += layout::taps_per_chunk) {
                // ---- channel phase: one tap per lane ----
                const int channel = chunk + tap_channel_offset;
                const int clamped_channel = channel < last_channel ? channel : last_channel;
                const float3 channel_position = alg2_channel_pos[clamped_channel];
                // Where registers are scarce the point and its row entries are read again in
                // every chunk (cached loads) rather than held through the sample phase.
                const float3 point_position = alg2::reload<layout::reread_point>(points, tap_point);
                const float delay = alg2::reload<layout::reread_point>(event_delays, tap_point);
                const float point_weight = alg2::reload<layout::reread_point>(event_weights, tap_point);
                const float dx = __fsub_rn(point_position.x, channel_position.x);
                const float dy = __fsub_rn(point_position.y, channel_position.y);
                const float dz = __fsub_rn(point_position.z, channel_position.z);
                // fmaxf of the floor is the double-precision floor rounded back exactly: no float
                // lies in [1e-7, min_squared_distance), and a NaN distance takes the floor too.
                const float squared = fmaxf(__fmaf_rn(dz, dz, __fmaf_rn(dx, dx, __fmul_rn(dy, dy))),
                                            alg1::min_squared_distance);
                const float inverse_distance = rsqrtf(squared);
                const float tap_delay = __fmaf_rn(inverse_distance, squared, delay);
                const int sample = __float2int_rd(tap_delay);
                const float fraction = __fsub_rn(tap_delay, __int2float_rn(sample));
                bool counted = channel < num_channels && sample >= 0 && sample < num_samples - 1;
                if constexpr (has_orientations) {
                    const float4 orientation = channel_orientations[clamped_channel];
                    const float facing = __fmaf_rn(
                        dz, orientation.z, __fmaf_rn(dx, orientation.x, __fmul_rn(dy, orientation.y)));
                    counted = counted && __fmul_rn(inverse_distance, facing) > orientation.w;
                }
                weight_row[lane] = alg1::tap_weight<Tacc>(counted, point_weight, phase_per_sample, tap_delay);
                // A tap that does not count reads a pair of samples that exists and adds exactly
                // nothing: its fraction is 0, whatever its delay (an infinite one included).
                const int published_sample =
                    sample < 0 ? 0 : (sample > last_published_sample ? last_published_sample : sample);
                const unsigned tap_word = alg2::pack_tap(published_sample, counted ? fraction : 0.0f);
                __syncwarp();

                // ---- sample phase: this lane's points and frames, taps in channel order ----
#pragma unroll(layout::taps_unrolled)
                for (int t = 0; t < layout::taps_per_chunk; ++t) {
                    const int tap_channel = chunk + t < last_channel ? chunk + t : last_channel;
                    // One 32-bit element index per load: the packed copy holds fewer than 2^31
                    // elements, so the sum never wraps and the address is formed once.
                    const int trace_offset = tap_channel * channel_elements + event_offset;
#pragma unroll
                    for (int j = 0; j < layout::point_slots; ++j) {
                        const int source_lane = group + layout::point_groups * j + B * t;
                        const unsigned word = __shfl_sync(0xffffffffu, tap_word, source_lane, 32);
                        const Tacc weight = weight_row[source_lane];
                        const __half tap_fraction = alg2::tap_fraction(word);
                        const int pair_offset = trace_offset + alg2::tap_sample(word) * batch_size;
#pragma unroll
                        for (int k = 0; k < layout::frame_groups; ++k) {
                            const Tcompute* const first = input + (pair_offset + load_frame[k]);
                            const load_t x = *reinterpret_cast<const load_t*>(first);
                            const load_t y = *reinterpret_cast<const load_t*>(first + batch_size);
                            value_t value[A];
                            alg2::interpolate_frames<A>(tap_fraction, x, y, value);
#pragma unroll
                            for (int a = 0; a < A; ++a)
                                acc[j][k][a] = alg1::multiply_add(weight, value[a], acc[j][k][a]);
                        }
                    }
                }
                __syncwarp();
            }
        }
    }

    // ---- write-back: only this lane's own points and frames, inside the batch and the points ----
    const bool overwrite = alg1::is_zero(beta);
#pragma unroll
    for (int j = 0; j < layout::point_slots; ++j) {
        // Unsigned: the first point and a slot sum to less than 2^31 + 128.
        const unsigned point_unsigned =
            first_point_unsigned + static_cast<unsigned>(group + layout::point_groups * j);
        if (point_unsigned >= static_cast<unsigned>(num_points)) continue;
        const int point = static_cast<int>(point_unsigned);
#pragma unroll
        for (int k = 0; k < layout::frame_groups; ++k) {
#pragma unroll
            for (int a = 0; a < A; ++a) {
                const int frame = first_frame + A * position + A * layout::group_lanes * k + a;
                if (frame >= batch_size) continue;
                Tacc* const cell = output + (frame * output_batch_stride + point);
                if (overwrite) {
                    *cell = acc[j][k][a];  // the previous value is not read: it may be anything, NaN included
                } else {
                    *cell = alg1::multiply_add(beta, *cell, acc[j][k][a]);
                }
            }
        }
    }
}

}  // namespace vemto::detail
