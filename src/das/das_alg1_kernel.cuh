// Delay-and-sum algorithm 1 on the device: one thread per output point and per tile of
// consecutive batch frames. For every event row and channel the thread works out the tap (delay,
// sample index and fraction, range and orientation tests, weight) once and applies it to every
// frame of its tile, so the tile size trades geometry work for accumulator registers.
//
// The arithmetic is fixed operation by operation: which products are fused, which are rounded on
// their own, the approximate reciprocal square root and the fast sine and cosine. The code spells
// each operation with its intrinsic so that neither compiler (nvcc with -fmad=false, g++ with
// -ffp-contract=off) has any freedom left.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <type_traits>

#include "core/type_utils.h"

namespace vemto::detail {

// Threads per block of every algorithm-1 launch.
inline constexpr int das_alg1_block_threads = 128;

// Resident blocks per multiprocessor asked of the register allocator (0: its own choice). With
// its own choice ptxas for sm_120 spills a few bytes in the complex-double kernels of 8 and 16
// frames per thread; asking for two blocks lets it take the registers those accumulators need
// on every architecture.
template <typename Tacc, int tile_size>
inline constexpr int das_alg1_min_blocks = (std::is_same_v<Tacc, double2> && tile_size >= 8) ? 2 : 0;

namespace alg1 {

// The single-precision number nearest 1e-7. Raising the squared distance to at least 1e-7 in
// double precision and rounding back gives exactly max(s, this) in single precision (no float lies
// in [1e-7, this)), and a NaN distance becomes the floor either way.
inline constexpr float min_squared_distance = 1.0000000116860974e-07f;

// ---- fraction between the two neighbouring samples -----------------------------------------

// Half-precision samples are interpolated with the fraction rounded to half once per tap; every
// other element type uses the single-precision fraction as it is.
template <typename Tcompute>
struct fraction_type {
    using type = float;
};
template <>
struct fraction_type<__half> {
    using type = __half;
};
template <>
struct fraction_type<__half2> {
    using type = __half;
};

__device__ __forceinline__ float make_fraction(float fraction, float) { return fraction; }
__device__ __forceinline__ __half make_fraction(float fraction, __half) { return __float2half_rn(fraction); }

// ---- linear interpolation, returned in the accumulator's component precision ----------------

__device__ __forceinline__ float interpolate(float fraction, float x0, float x1) {
    return __fmaf_rn(fraction, __fsub_rn(x1, x0), x0);
}

__device__ __forceinline__ double interpolate(float fraction, double x0, double x1) {
    // Double subtraction; no product to contract with, so no intrinsic is needed.
    const double difference = x1 - x0;
    return __fma_rn(static_cast<double>(fraction), difference, x0);
}

__device__ __forceinline__ float2 interpolate(float fraction, float2 x0, float2 x1) {
    return make_float2(__fmaf_rn(fraction, __fsub_rn(x1.x, x0.x), x0.x),
                       __fmaf_rn(fraction, __fsub_rn(x1.y, x0.y), x0.y));
}

__device__ __forceinline__ double2 interpolate(float fraction, double2 x0, double2 x1) {
    const double wide_fraction = static_cast<double>(fraction);
    const double difference_re = x1.x - x0.x;
    const double difference_im = x1.y - x0.y;
    return make_double2(__fma_rn(wide_fraction, difference_re, x0.x),
                        __fma_rn(wide_fraction, difference_im, x0.y));
}

// Half samples: difference and fused multiply-add each rounded once to half (subnormals kept, no
// saturation), then widened exactly to single precision.
__device__ __forceinline__ float interpolate(__half fraction, __half x0, __half x1) {
    return __half2float(__hfma(fraction, __hsub(x1, x0), x0));
}

__device__ __forceinline__ float2 interpolate(__half fraction, __half2 x0, __half2 x1) {
    const __half2 result = __hfma2(__halves2half2(fraction, fraction), __hsub2(x1, x0), x0);
    return __half22float2(result);
}

// ---- widening into the accumulator type ------------------------------------------------------

template <typename Tacc>
__device__ __forceinline__ Tacc widen(float value) {
    return static_cast<Tacc>(value);
}
template <typename Tacc>
__device__ __forceinline__ Tacc widen(double value) {
    return value;
}
template <typename Tacc>
__device__ __forceinline__ Tacc widen(float2 value);
template <>
__device__ __forceinline__ float2 widen<float2>(float2 value) {
    return value;
}
template <>
__device__ __forceinline__ double2 widen<double2>(float2 value) {
    return make_double2(value.x, value.y);
}
template <typename Tacc>
__device__ __forceinline__ Tacc widen(double2 value) {
    return value;
}

template <typename Tacc>
__device__ __forceinline__ Tacc zero_value() {
    if constexpr (is_complex_v<Tacc>) {
        Tacc zero;
        zero.x = 0;
        zero.y = 0;
        return zero;
    } else {
        return Tacc(0);
    }
}

// ---- multiply-accumulate: one fused multiply-add per tap (real), the fixed rounding pattern of
// the complex product (the w.im * u.im product rounded on its own, not fused) ------------------

__device__ __forceinline__ float multiply_add(float w, float u, float acc) { return __fmaf_rn(w, u, acc); }

__device__ __forceinline__ double multiply_add(double w, double u, double acc) { return __fma_rn(w, u, acc); }

__device__ __forceinline__ float2 multiply_add(float2 w, float2 u, float2 acc) {
    const float re = __fsub_rn(__fmaf_rn(w.x, u.x, acc.x), __fmul_rn(w.y, u.y));
    const float im = __fmaf_rn(w.y, u.x, __fmaf_rn(w.x, u.y, acc.y));
    return make_float2(re, im);
}

__device__ __forceinline__ double2 multiply_add(double2 w, double2 u, double2 acc) {
    const double fused_re = __fma_rn(w.x, u.x, acc.x);
    const double cross = __dmul_rn(w.y, u.y);
    const double re = fused_re - cross;
    const double im = __fma_rn(w.y, u.x, __fma_rn(w.x, u.y, acc.y));
    return make_double2(re, im);
}

// ---- beta: zero overwrites without reading; otherwise beta times the previous value ----------

// Single-precision compares flush subnormals, so a subnormal float beta counts as zero.
__device__ __forceinline__ bool is_zero(float value) { return value == 0.0f; }
__device__ __forceinline__ bool is_zero(double value) { return value == 0.0; }
__device__ __forceinline__ bool is_zero(float2 value) { return value.x == 0.0f && value.y == 0.0f; }
__device__ __forceinline__ bool is_zero(double2 value) { return value.x == 0.0 && value.y == 0.0; }

// ---- tap weight --------------------------------------------------------------------------------

// Real data: the row weight, widened once per row for a double accumulator.
template <typename Tacc>
struct row_weight {
    using type = Tacc;
    __device__ static __forceinline__ Tacc make(float weight) { return static_cast<Tacc>(weight); }
};
// Complex data: the weight stays single precision until it has been rotated.
template <>
struct row_weight<float2> {
    using type = float;
    __device__ static __forceinline__ float make(float weight) { return weight; }
};
template <>
struct row_weight<double2> {
    using type = float;
    __device__ static __forceinline__ float make(float weight) { return weight; }
};

// A counted tap (in range and accepted) gets the row weight, rotated for complex data by the phase
// of the whole tap delay with the fast single-precision sine and cosine; any other tap weighs zero
// and its angle is never evaluated.
template <typename Tacc>
__device__ __forceinline__ Tacc tap_weight(bool counted, typename row_weight<Tacc>::type weight,
                                           float phase_per_sample, float tap_delay) {
    if constexpr (is_complex_v<Tacc>) {
        if (!counted) return zero_value<Tacc>();
        const float angle = __fmul_rn(phase_per_sample, tap_delay);
        const float cosine = __cosf(angle);
        const float sine = __sinf(angle);
        return widen<Tacc>(make_float2(__fmul_rn(weight, cosine), __fmul_rn(weight, sine)));
    } else {
        (void)phase_per_sample, (void)tap_delay;
        return counted ? weight : Tacc(0);
    }
}

}  // namespace alg1

// Point p = blockIdx.x * blockDim.x + threadIdx.x, frames blockIdx.y * tile_size onwards. The
// input is dense [frame][channel][event][sample] of Tcompute; rows of point_delays, point_weights
// and (sparse) sparse_indices lie num_points values apart; frame b of point p is written at
// output[b * output_batch_stride + p]. Parameters an instance does not read may hold anything.
template <typename Tcompute, typename Tacc, int tile_size, bool sparse, bool has_orientations>
__global__ void __launch_bounds__(das_alg1_block_threads, (das_alg1_min_blocks<Tacc, tile_size>))
    das_alg1_kernel(int num_samples, int num_events, int num_channels,
                    const float3* __restrict__ channel_positions,
                    const float4* __restrict__ channel_orientations, float phase_per_sample,
                    const Tcompute* __restrict__ input, int num_points, int output_batch_stride,
                    const float3* __restrict__ points, const float* __restrict__ point_delays,
                    const float* __restrict__ point_weights, int num_sparse,
                    const int* __restrict__ sparse_indices, Tacc beta, Tacc* __restrict__ output,
                    int batch_size) {
    static_assert(tile_size == 1 || tile_size == 2 || tile_size == 4 || tile_size == 8 || tile_size == 16,
                  "tile_size is a power of two up to 16");
    using fraction_t = typename alg1::fraction_type<Tcompute>::type;

    // The global index is formed without wrap-around: a grid that covers num_points near the top of
    // the 32-bit range has threads past it whose index does not fit a signed int.
    const unsigned point_index = blockIdx.x * blockDim.x + threadIdx.x;
    const int first_frame = static_cast<int>(blockIdx.y) * tile_size;
    if (static_cast<long long>(point_index) >= num_points || first_frame >= batch_size) return;
    const int point = static_cast<int>(point_index);
    const int frames_here = batch_size - first_frame < tile_size ? batch_size - first_frame : tile_size;

    Tacc acc[tile_size];
#pragma unroll
    for (int j = 0; j < tile_size; ++j) acc[j] = alg1::zero_value<Tacc>();

    const float3 point_position = points[point];
    const int num_rows = sparse ? num_sparse : num_events;
    const int last_valid_index = num_samples - 1;  // a tap needs samples i and i + 1
    const int frame_elements = num_channels * num_events * num_samples;

    for (int row = 0; row < num_rows; ++row) {
        const int row_offset = row * num_points + point;
        int event = row;
        if constexpr (sparse) {
            event = sparse_indices[row_offset];
            // An event index outside the input names no traces: the row adds nothing.
            if (event < 0 || event >= num_events) continue;
        }
        const float delay = point_delays[row_offset];
        const typename alg1::row_weight<Tacc>::type weight =
            alg1::row_weight<Tacc>::make(point_weights[row_offset]);

        for (int channel = 0; channel < num_channels; ++channel) {
            const float3 channel_position = channel_positions[channel];
            const float vx = __fsub_rn(point_position.x, channel_position.x);
            const float vy = __fsub_rn(point_position.y, channel_position.y);
            const float vz = __fsub_rn(point_position.z, channel_position.z);
            const float squared =
                fmaxf(__fmaf_rn(vz, vz, __fmaf_rn(vx, vx, __fmul_rn(vy, vy))), alg1::min_squared_distance);
            const float inverse_distance = rsqrtf(squared);
            const float tap_delay = __fmaf_rn(inverse_distance, squared, delay);
            const int sample = __float2int_rd(tap_delay);
            if (sample < 0 || sample >= last_valid_index) continue;  // out of range: nothing read
            const float fraction = __fsub_rn(tap_delay, __int2float_rn(sample));

            bool accepted = true;
            if constexpr (has_orientations) {
                const float4 orientation = channel_orientations[channel];
                const float facing =
                    __fmaf_rn(vz, orientation.z, __fmaf_rn(vx, orientation.x, __fmul_rn(vy, orientation.y)));
                accepted = __fmul_rn(inverse_distance, facing) > orientation.w;
            }
            // A rejected tap still reads its samples and adds zero times their value, so a
            // non-finite sample there still shows in the sum.
            const Tacc tap = alg1::tap_weight<Tacc>(accepted, weight, phase_per_sample, tap_delay);
            const fraction_t tap_fraction = alg1::make_fraction(fraction, fraction_t{});

            const int first_sample =
                ((first_frame * num_channels + channel) * num_events + event) * num_samples + sample;
#pragma unroll
            for (int j = 0; j < tile_size; ++j) {
                if (j < frames_here) {
                    const int offset = first_sample + j * frame_elements;
                    const Tcompute x0 = input[offset];
                    const Tcompute x1 = input[offset + 1];
                    const Tacc value = alg1::widen<Tacc>(alg1::interpolate(tap_fraction, x0, x1));
                    acc[j] = alg1::multiply_add(tap, value, acc[j]);
                }
            }
        }
    }

    const bool overwrite = alg1::is_zero(beta);
#pragma unroll
    for (int j = 0; j < tile_size; ++j) {
        if (j < frames_here) {
            Tacc* cell = output + (first_frame + j) * output_batch_stride + point;
            if (overwrite) {
                *cell = acc[j];  // the previous value is not read: it may be anything, NaN included
            } else {
                *cell = alg1::multiply_add(beta, *cell, acc[j]);
            }
        }
    }
}

}  // namespace vemto::detail
