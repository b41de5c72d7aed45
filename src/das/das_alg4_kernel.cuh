// Delay-and-sum algorithm 4 on the device: sums formed by sparse tensor-core products. A warp owns
// 8 points and 8 x frames_per_load frames and walks the channels four at a time. For each channel
// the 8 points usually need different sample indices; the warp groups equal indices into slots,
// and the products let every point's row pick, per channel, the one slot that holds its own
// sample. A 16-row operand carries the real and imaginary parts of the 8 points' interpolation
// weights; the 16 x 8 sample operand is shared by the warp.
//
// The arithmetic is fixed operation by operation, as in algorithm 1: each fused multiply-add and
// each separately rounded product is spelt with its intrinsic.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <type_traits>

#include "core/sparse_mma.cuh"
#include "das/das_alg4_slots.cuh"

namespace vemto::detail {

// Channel positions of the running call; the launcher fills the first num_channels entries. Defined
// here, for the one source of the module: das_alg4.cu alone includes this header.
__constant__ float3 alg4_channel_pos[4096];
inline constexpr int alg4_max_channels = 4096;

namespace alg4 {

// Resident blocks per multiprocessor asked of the register allocator. Left to its own choice,
// ptxas for sm_90 and above holds several instances at 48 to 64 registers and spills; asking for
// one block lets it take the registers the accumulators and operands need (at most 128 for 512
// threads, 255 for 256).
inline constexpr int min_blocks = 1;

// The single-precision number nearest 1e-7 (see algorithm 1): raising the squared distance to at
// least 1e-7 in double precision and rounding back gives exactly max(s, this), NaN included.
inline constexpr float min_squared_distance = 1.0000000116860974e-07f;

__device__ __forceinline__ uint32_t float_bits(float value) {
    return __float_as_uint(value);
}

__device__ __forceinline__ uint32_t half2_bits(__half2 value) {
    uint32_t bits;
    static_assert(sizeof(bits) == sizeof(value), "a half pair is 32 bits");
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

// frames_per_load consecutive frames of one sample, as the 32-bit registers the products take:
// one register per frame for complex half (real part in the low half), two per frame for complex
// float (real, imaginary). One vector load; zeros when `load` is false.
template <typename Tcompute, int frames_per_load>
struct frame_registers {
    static constexpr int per_frame = std::is_same_v<Tcompute, __half2> ? 1 : 2;
    uint32_t bits[frames_per_load * per_frame];

    __device__ __forceinline__ void load_or_zero(bool load, const Tcompute* address) {
        constexpr int words = frames_per_load * per_frame;
        static_assert(words == 1 || words == 2 || words == 4, "one, two or four words per load");
        if constexpr (words == 1) {
            bits[0] = load ? *reinterpret_cast<const uint32_t*>(address) : 0u;
        } else if constexpr (words == 2) {
            const uint2 value = load ? *reinterpret_cast<const uint2*>(address) : make_uint2(0u, 0u);
            bits[0] = value.x;
            bits[1] = value.y;
        } else {
            const uint4 value = load ? *reinterpret_cast<const uint4*>(address) : make_uint4(0u, 0u, 0u, 0u);
            bits[0] = value.x;
            bits[1] = value.y;
            bits[2] = value.z;
            bits[3] = value.w;
        }
    }
};

// The operand A registers of one lane for the two taps: complex half holds (Re P, -Im P) and
// (Im P, Re P) as half pairs; complex float holds Re P, Im P, -Im P, Re P as TF32 bit patterns.
template <typename Tcompute>
struct tap_operands;

template <>
struct tap_operands<__half2> {
    uint32_t first[2];   // P1 = (1 - phi) w, tap k
    uint32_t second[2];  // P2 = phi w, tap k + 1

    __device__ __forceinline__ void make(float fraction, float2 weight) {
        const __half phi = __float2half_rn(fraction);
        const __half2 phi2 = __halves2half2(phi, phi);
        const __half2 w = __floats2half2_rn(weight.x, weight.y);
        const __half2 p1 = __hfma2(__hneg2(phi2), w, w);
        const __half2 p2 = __hmul2(phi2, w);
        first[0] = half2_bits(__halves2half2(__low2half(p1), __hneg(__high2half(p1))));
        first[1] = half2_bits(__halves2half2(__high2half(p1), __low2half(p1)));
        second[0] = half2_bits(__halves2half2(__low2half(p2), __hneg(__high2half(p2))));
        second[1] = half2_bits(__halves2half2(__high2half(p2), __low2half(p2)));
    }
};

template <>
struct tap_operands<float2> {
    uint32_t first[4];
    uint32_t second[4];

    __device__ __forceinline__ void make(float fraction, float2 weight) {
        const float p1_re = __fmaf_rn(-fraction, weight.x, weight.x);
        const float p1_im = __fmaf_rn(-fraction, weight.y, weight.y);
        const float p2_re = __fmul_rn(fraction, weight.x);
        const float p2_im = __fmul_rn(fraction, weight.y);
        first[0] = float_bits(p1_re);
        first[1] = float_bits(p1_im);
        first[2] = float_bits(-p1_im);
        first[3] = float_bits(p1_re);
        second[0] = float_bits(p2_re);
        second[1] = float_bits(p2_im);
        second[2] = float_bits(-p2_im);
        second[3] = float_bits(p2_re);
    }
};

// One product per frame of the vector loads: accumulators acc[frame][i] follow the D fragment
// (i = 0, 1: real parts of columns 2t, 2t + 1; i = 2, 3: imaginary parts).
template <int frames_per_load>
__device__ __forceinline__ void multiply(float (&acc)[frames_per_load][4], const uint32_t (&a)[2],
                                         bool supplies, const frame_registers<__half2, frames_per_load>& lo,
                                         const frame_registers<__half2, frames_per_load>& hi,
                                         uint32_t metadata) {
    const uint32_t a0 = supplies ? a[0] : 0u;
    const uint32_t a1 = supplies ? a[1] : 0u;
#pragma unroll
    for (int frame = 0; frame < frames_per_load; ++frame)
        sparse_mma_m16n8k16_f16(acc[frame], a0, a1, lo.bits[frame], hi.bits[frame], metadata);
}

template <int frames_per_load>
__device__ __forceinline__ void multiply(float (&acc)[frames_per_load][4], const uint32_t (&a)[4],
                                         bool supplies, const frame_registers<float2, frames_per_load>& lo,
                                         const frame_registers<float2, frames_per_load>& hi,
                                         uint32_t metadata) {
    uint32_t a_regs[4];
#pragma unroll
    for (int i = 0; i < 4; ++i) a_regs[i] = supplies ? a[i] : 0u;
#pragma unroll
    for (int frame = 0; frame < frames_per_load; ++frame) {
        // Rows t, t + 4, t + 8, t + 12: Re lo, Re hi, Im lo, Im hi.
        const uint32_t b_regs[4] = {lo.bits[2 * frame], hi.bits[2 * frame], lo.bits[2 * frame + 1],
                                    hi.bits[2 * frame + 1]};
        sparse_mma_m16n8k16_tf32(acc[frame], a_regs, b_regs, metadata);
    }
}

}  // namespace alg4

// Warp W = global thread index / 32 owns points 8W .. 8W + 7 (lane: g = lane / 4 its point,
// t = lane % 4 its channel within the chunk); block row y owns frames y * frames_per_block
// onwards. The input is the packed copy: element (channel c, event m, sample k, frame f) at
// ((c * T + m) * S + k) * B + f. Rows of point_delays and point_weights lie num_points apart;
// frame f of point p is written at output[f * output_batch_stride + p].
template <typename Tcompute, typename Tacc, int warps_per_block, int frames_per_load, int points_per_warp,
          int frames_per_block, bool has_orientations>
__global__ void __launch_bounds__(32 * warps_per_block, alg4::min_blocks)
    das_alg4_kernel(int num_samples, int num_events, int num_channels,
                    const float4* __restrict__ channel_orientations, float phase_per_sample,
                    const Tcompute* __restrict__ input, int num_points, int output_batch_stride,
                    const float3* __restrict__ points, const float* __restrict__ point_delays,
                    const float* __restrict__ point_weights, Tacc beta, Tacc* __restrict__ output,
                    int batch_size) {
    static_assert(std::is_same_v<Tacc, float2>, "complex-float accumulators");
    static_assert(points_per_warp == 8 && frames_per_block == 8 * frames_per_load,
                  "8 points and 8 vectors a warp");
    static_assert((std::is_same_v<Tcompute, __half2> && warps_per_block == 16 &&
                   (frames_per_load == 1 || frames_per_load == 2 || frames_per_load == 4)) ||
                      (std::is_same_v<Tcompute, float2> && warps_per_block == 8 &&
                       (frames_per_load == 1 || frames_per_load == 2)),
                  "the instances of the family");
    using operands_t = alg4::tap_operands<Tcompute>;
    using frames_t = alg4::frame_registers<Tcompute, frames_per_load>;

    __shared__ int index_table[warps_per_block][32];

    // A batch the vector loads cannot tile: nothing to do (the launcher never launches one).
    if (frames_per_load > 1 && batch_size % frames_per_load != 0) return;

    const unsigned lane = threadIdx.x % 32;
    const unsigned warp = threadIdx.x / 32;
    const unsigned g = lane / 4;
    const unsigned t = lane % 4;
    // Formed without overflow for any point count up to 2^31 - 1.
    const long long first_point = alg4::first_point_of_warp(blockIdx.x, blockDim.x, threadIdx.x);
    // A warp past the last point has nothing to write; it leaves whole, so no product lacks a lane.
    if (first_point >= num_points) return;
    const long long point_wide = first_point + g;
    const bool writes = point_wide < num_points;
    const int point = writes ? static_cast<int>(point_wide) : num_points - 1;
    const int first_frame = static_cast<int>(blockIdx.y) * frames_per_block;
    const int frame_column = first_frame + frames_per_load * static_cast<int>(g);
    const bool frames_here = frame_column < batch_size;

    float acc[frames_per_load][4];
#pragma unroll
    for (int frame = 0; frame < frames_per_load; ++frame)
#pragma unroll
        for (int i = 0; i < 4; ++i) acc[frame][i] = 0.0f;

    const float3 position = points[point];
    const long long last_index = static_cast<long long>(num_samples) - 2;  // a tap needs samples k and k + 1
    int* const table = index_table[warp];

    for (int event = 0; event < num_events; ++event) {
        const long long row = static_cast<long long>(event) * num_points + point;
        const float delay = point_delays[row];
        const float row_weight = point_weights[row];

        for (int first_channel = 0; first_channel < num_channels; first_channel += 4) {
            // ---- 1. the tap of this lane's point and channel ----
            const int channel = first_channel + static_cast<int>(t);
            const int read_channel = channel < num_channels ? channel : num_channels - 1;
            const float3 channel_position = alg4_channel_pos[read_channel];
            const float dx = __fsub_rn(position.x, channel_position.x);
            const float dy = __fsub_rn(position.y, channel_position.y);
            const float dz = __fsub_rn(position.z, channel_position.z);
            const float squared =
                fmaxf(__fmaf_rn(dz, dz, __fmaf_rn(dx, dx, __fmul_rn(dy, dy))), alg4::min_squared_distance);
            const float inverse_distance = rsqrtf(squared);
            const float tap_delay = __fmaf_rn(inverse_distance, squared, delay);
            const int index = __float2int_rd(tap_delay);
            bool counted = channel < num_channels && index >= 0 && index <= last_index;
            if constexpr (has_orientations) {
                const float4 orientation = channel_orientations[read_channel];
                const float facing =
                    __fmaf_rn(dz, orientation.z, __fmaf_rn(dx, orientation.x, __fmul_rn(dy, orientation.y)));
                counted = counted && __fmul_rn(inverse_distance, facing) > orientation.w;
            }
            // A tap that does not count weighs exactly zero and has fraction 0, so both of its
            // operand values are zero whatever its delay (an infinite delay would make 0 x inf).
            float2 weight = make_float2(0.0f, 0.0f);
            float fraction = 0.0f;
            if (counted) {
                const float angle = __fmul_rn(phase_per_sample, tap_delay);
                weight =
                    make_float2(__fmul_rn(row_weight, __cosf(angle)), __fmul_rn(row_weight, __sinf(angle)));
                fraction = __fsub_rn(tap_delay, __int2float_rn(index));
            }
            operands_t operands;
            operands.make(fraction, weight);

            // ---- 2. slots: equal indices of one channel share one, numbered by their lowest lane ----
            const alg4::slot_grouping slots = alg4::group_slots(table, lane, index);
            const int rank = slots.rank;

            // ---- 3. metadata: slot 2j (0b0100) or 2j + 1 (0b1110) for each channel of the quad ----
            uint32_t metadata = ((rank & 1) ? 0xeu : 0x4u) << (4 * t);
            metadata |= __shfl_xor_sync(alg4::full_mask, metadata, 1);
            metadata |= __shfl_xor_sync(alg4::full_mask, metadata, 2);
            metadata |= metadata << 16;

            // ---- 5. the two rows this lane loads: channels c0 + t / 2 and c0 + 2 + t / 2 ----
            const int channel_lo = min(first_channel + static_cast<int>(t / 2), num_channels - 1);
            const int channel_hi = min(first_channel + 2 + static_cast<int>(t / 2), num_channels - 1);
            const int base_lo = (channel_lo * num_events + event) * num_samples;
            const int base_hi = (channel_hi * num_events + event) * num_samples;
            __syncwarp();  // the leaders' slots are in the table

            // ---- 6. passes over pairs of slots ----
            for (int pass = 0; 2 * pass < slots.most_slots; ++pass) {
                const int slot = 2 * pass + static_cast<int>(t % 2);
                const int index_lo = table[(t / 2) * 8 + static_cast<unsigned>(slot)];
                const int index_hi = table[(2 + t / 2) * 8 + static_cast<unsigned>(slot)];
                const bool load_lo =
                    slot < slots.count_lo && frames_here && index_lo >= 0 && index_lo <= last_index;
                const bool load_hi =
                    slot < slots.count_hi && frames_here && index_hi >= 0 && index_hi <= last_index;
                const bool supplies = (rank >> 1) == pass;

                // Offsets only of slots that are read: they lie inside the packed copy, whose
                // element count fits a signed 32-bit integer.
                const int offset_lo = load_lo ? (index_lo + base_lo) * batch_size + frame_column : 0;
                const int offset_hi = load_hi ? (index_hi + base_hi) * batch_size + frame_column : 0;

                frames_t lo, hi;
                lo.load_or_zero(load_lo, input + offset_lo);
                hi.load_or_zero(load_hi, input + offset_hi);
                __syncwarp();
                alg4::multiply<frames_per_load>(acc, operands.first, supplies, lo, hi, metadata);

                lo.load_or_zero(load_lo, input + (offset_lo + batch_size));
                hi.load_or_zero(load_hi, input + (offset_hi + batch_size));
                __syncwarp();
                alg4::multiply<frames_per_load>(acc, operands.second, supplies, lo, hi, metadata);
            }
        }
    }

    // ---- 8. output: frames f0 + 2 * frames_per_load * t + u ----
    if (!writes) return;
    const bool overwrite = beta.x == 0.0f && beta.y == 0.0f;
#pragma unroll
    for (int column = 0; column < 2; ++column) {
#pragma unroll
        for (int frame = 0; frame < frames_per_load; ++frame) {
            const int f = first_frame + frames_per_load * (2 * static_cast<int>(t) + column) + frame;
            if (f >= batch_size) continue;
            Tacc* cell = output + (static_cast<long long>(f) * output_batch_stride + point);
            const float re = acc[frame][column];
            const float im = acc[frame][2 + column];
            if (overwrite) {
                *cell = make_float2(re, im);  // the previous value is not read: it may be NaN
            } else {
                const Tacc old = *cell;
                *cell = make_float2(__fsub_rn(__fmaf_rn(beta.x, old.x, re), __fmul_rn(beta.y, old.y)),
                                    __fmaf_rn(beta.y, old.x, __fmaf_rn(beta.x, old.y, im)));
            }
        }
    }
}

}  // namespace vemto::detail
