// Algorithm 2 of delay-and-sum as the entry point sees it: the driver, one instance per (input,
// accumulator) element pair, and the launcher members that its shape dispatcher chooses among.
// The driver checks the shapes, reads VEMTO_ALG2_M and VEMTO_ALG2_N and picks the launch shape; the
// dispatcher picks the element type the kernel reads and the frames per load; the launcher packs
// the input frames-innermost and launches one das_alg2_kernel instance.
#pragma once

#include <cuda_fp16.h>
#include <vector_types.h>

#include <cstdint>

#include "core/context.h"
#include "core/tensor.h"
#include "das/das_params.h"
#include "vemto.h"

namespace vemto::detail {

// Limits of the kernel: the constant table holds 4096 channel positions, and the packed tap word
// carries a sample index in 16 bits.
inline constexpr int das_alg2_max_channels = 4096;
inline constexpr int das_alg2_max_samples = 32767;
// Every launch has 32 warps of 32 lanes per block, one row of shared weights per warp.
inline constexpr int das_alg2_warps_per_block = 32;
inline constexpr int das_alg2_block_threads = 32 * das_alg2_warps_per_block;

// `beta` is the value the caller's pointer held; the descriptors are the entry point's copies. The
// double-precision instances answer VEMTO_STATUS_UNSUPPORTED_DATA_TYPE and read nothing.
template <typename Tin, typename Tacc>
vemto_error_t das_alg2_strided(vemto_context& context, const float3* channel_positions,
                               const float4* channel_orientations, float phase_per_sample,
                               const vemto_tensor_desc& input_desc, const Tin* input, const float3* points,
                               const float* point_delays, const float* point_weights, Tacc beta,
                               const vemto_tensor_desc& output_desc, Tacc* output,
                               vemto_compute_type_t compute_type);

// One launch shape of one element triple: uploads the channel positions, packs the input into a
// scratch block as Tcompute with the frames innermost, and launches the kernel with or without the
// orientation test on the context's stream. Returns without waiting.
template <typename Tin, typename Tacc, typename Tcompute, int frames_per_load, int points_per_warp,
          int frames_per_block>
vemto_error_t das_alg2_launch(vemto_context& context, const das_problem_params& params,
                              const float3* channel_positions, const float4* channel_orientations,
                              float phase_per_sample, const Tin* input, const float3* points,
                              const float* point_delays, const float* point_weights, Tacc beta, Tacc* output);

// The (input, accumulator) pairs of the driver; the accumulator is also the output and beta type.
#define VEMTO_DAS_ALG2_DRIVER_PAIRS(X) \
    X(__half, float)                   \
    X(float, float)                    \
    X(__half2, float2)                 \
    X(float2, float2)                  \
    X(double, double)                  \
    X(double2, double2)

#define VEMTO_DECLARE_DAS_ALG2_DRIVER(Tin, Tacc)                                                   \
    extern template vemto_error_t das_alg2_strided<Tin, Tacc>(                                     \
        vemto_context&, const float3*, const float4*, float, const vemto_tensor_desc&, const Tin*, \
        const float3*, const float*, const float*, Tacc, const vemto_tensor_desc&, Tacc*,          \
        vemto_compute_type_t);
VEMTO_DAS_ALG2_DRIVER_PAIRS(VEMTO_DECLARE_DAS_ALG2_DRIVER)
#undef VEMTO_DECLARE_DAS_ALG2_DRIVER

// ---- the launch shapes, the one list of them ----------------------------------------------------
// (frames_per_load, points_per_warp, frames_per_block) with 32 * frames_per_load at most
// points_per_warp * frames_per_block, split by points per warp so that the kernels compile in
// several units. Loads of four frames exist for 2- and 4-byte elements only (at most 16 bytes).

#define VEMTO_DAS_ALG2_SHAPES_NARROW_PAIRS(X, ...) \
    X(__VA_ARGS__, 1, 1, 32)                       \
    X(__VA_ARGS__, 1, 1, 64)                       \
    X(__VA_ARGS__, 2, 1, 64)                       \
    X(__VA_ARGS__, 1, 2, 16)                       \
    X(__VA_ARGS__, 1, 2, 32)                       \
    X(__VA_ARGS__, 2, 2, 32)                       \
    X(__VA_ARGS__, 1, 2, 64)                       \
    X(__VA_ARGS__, 2, 2, 64)
#define VEMTO_DAS_ALG2_SHAPES_NARROW_QUAD(X, ...) X(__VA_ARGS__, 4, 2, 64)
#define VEMTO_DAS_ALG2_SHAPES_WIDE_PAIRS(X, ...) \
    X(__VA_ARGS__, 1, 4, 8)                      \
    X(__VA_ARGS__, 1, 4, 16)                     \
    X(__VA_ARGS__, 2, 4, 16)                     \
    X(__VA_ARGS__, 1, 4, 32)                     \
    X(__VA_ARGS__, 2, 4, 32)                     \
    X(__VA_ARGS__, 1, 4, 64)                     \
    X(__VA_ARGS__, 2, 4, 64)
#define VEMTO_DAS_ALG2_SHAPES_WIDE_QUAD(X, ...) \
    X(__VA_ARGS__, 4, 4, 32)                    \
    X(__VA_ARGS__, 4, 4, 64)

// Points per warp 1 and 2 (9 shapes, 8 for complex float), and 4 (9 shapes, 7 for complex float).
#define VEMTO_DAS_ALG2_SHAPES_NARROW(X, ...) \
    VEMTO_DAS_ALG2_SHAPES_NARROW_PAIRS(X, __VA_ARGS__) VEMTO_DAS_ALG2_SHAPES_NARROW_QUAD(X, __VA_ARGS__)
#define VEMTO_DAS_ALG2_SHAPES_WIDE(X, ...) \
    VEMTO_DAS_ALG2_SHAPES_WIDE_PAIRS(X, __VA_ARGS__) VEMTO_DAS_ALG2_SHAPES_WIDE_QUAD(X, __VA_ARGS__)
#define VEMTO_DAS_ALG2_SHAPES_NARROW_NO_QUAD(X, ...) VEMTO_DAS_ALG2_SHAPES_NARROW_PAIRS(X, __VA_ARGS__)
#define VEMTO_DAS_ALG2_SHAPES_WIDE_NO_QUAD(X, ...) VEMTO_DAS_ALG2_SHAPES_WIDE_PAIRS(X, __VA_ARGS__)

// Launcher members: (input, accumulator, read type) triples; each launches the kernels of its read
// type. Complex float read as it is has no four-frame loads.
#define VEMTO_DAS_ALG2_LAUNCH_TRIPLES(X) \
    X(__half, float, __half)             \
    X(float, float, __half)              \
    X(float, float, float)               \
    X(__half2, float2, __half2)          \
    X(float2, float2, __half2)           \
    X(float2, float2, float2)

}  // namespace vemto::detail
