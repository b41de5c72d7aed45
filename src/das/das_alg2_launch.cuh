// The algorithm-2 launcher, included by the units that compile the kernel instances: each unit has
// its own table of channel positions (das_alg2_kernel.cuh), which only the launchers compiled with
// the kernels that read it may fill.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "core/context.h"
#include "core/error_utils.h"
#include "core/launch.cuh"
#include "core/scratch_buffer.h"
#include "das/das_alg2.h"
#include "das/das_alg2_kernel.cuh"
#include "das/das_packing.h"
#include "das/das_params.h"

namespace vemto::detail {

template <typename Tin, typename Tacc, typename Tcompute, int frames_per_load, int points_per_warp,
          int frames_per_block>
vemto_error_t das_alg2_launch(vemto_context& context, const das_problem_params& params,
                              const float3* channel_positions, const float4* channel_orientations,
                              float phase_per_sample, const Tin* input, const float3* points,
                              const float* point_delays, const float* point_weights, Tacc beta,
                              Tacc* output) {
    // The kernel takes frames from the batch axis only, in whole loads.
    if (!params.batched) return VEMTO_STATUS_INVALID_DIMENSIONS;
    if (params.batch_size % frames_per_load != 0) return VEMTO_STATUS_INVALID_DIMENSIONS;
    // An error the caller left pending would be answered as this call's own after the work ran.
    const vemto_error_t pending = check_no_pending_error();
    if (pending != VEMTO_STATUS_SUCCESS) return pending;

    const size_t position_bytes =
        static_cast<size_t>(static_cast<int64_t>(params.num_channels)) * sizeof(float3);
    const vemto_error_t uploaded = cuda_status(cudaMemcpyToSymbolAsync(
        alg2_channel_pos, channel_positions, position_bytes, 0, cudaMemcpyDeviceToDevice, context.stream));
    if (uploaded != VEMTO_STATUS_SUCCESS) return uploaded;

    scratch_buffer packed_input(context);
    const vemto_error_t packed = pack_frames_innermost<Tin, Tcompute>(context, params, input, packed_input);
    if (packed != VEMTO_STATUS_SUCCESS) return packed;

    const bool has_orientations = channel_orientations != nullptr;
    const auto kernel = has_orientations
                            ? das_alg2_kernel<Tcompute, Tacc, das_alg2_warps_per_block, frames_per_load,
                                              points_per_warp, frames_per_block, true>
                            : das_alg2_kernel<Tcompute, Tacc, das_alg2_warps_per_block, frames_per_load,
                                              points_per_warp, frames_per_block, false>;
    const vemto_error_t cached =
        cuda_status(cudaFuncSetCacheConfig(reinterpret_cast<const void*>(kernel), cudaFuncCachePreferL1));
    if (cached != VEMTO_STATUS_SUCCESS) return cached;

    // Grid extents without wrap-around, up to 2^31 - 1 points or frames; an extent of 0 (no points)
    // or above the device's limits is refused by the launch itself.
    constexpr int64_t points_per_block = 32 * points_per_warp;
    const dim3 grid(static_cast<unsigned>((static_cast<int64_t>(params.num_points) + points_per_block - 1) /
                                          points_per_block),
                    static_cast<unsigned>((static_cast<int64_t>(params.batch_size) + frames_per_block - 1) /
                                          frames_per_block),
                    1);
    const dim3 block(das_alg2_block_threads, 1, 1);
    launch_kernel(kernel, grid, block, context.stream, params.num_samples, params.num_events,
                  params.num_channels, has_orientations ? channel_orientations : nullptr, phase_per_sample,
                  static_cast<const Tcompute*>(packed_input.as<Tcompute>()), params.num_points,
                  params.output_batch_stride, points, point_delays, point_weights, beta, output,
                  params.batch_size);
    // The block goes back once the kernel that reads it is queued; the allocator reuses it in stream
    // order only, and the status of the hand-back is not the call's.
    const vemto_error_t launched = cuda_status(cudaGetLastError());
    (void)packed_input.release();
    return launched;
}

// Explicit instances of the launcher members of one read type and one group of shapes; each
// brings in the two kernels (with and without the orientation test) of its shape.
#define VEMTO_DAS_ALG2_LAUNCH_MEMBER(Tin, Tacc, Tcompute, frames_per_load, points_per_warp,         \
                                     frames_per_block)                                              \
    template vemto_error_t                                                                          \
    das_alg2_launch<Tin, Tacc, Tcompute, frames_per_load, points_per_warp, frames_per_block>(       \
        vemto_context&, const das_problem_params&, const float3*, const float4*, float, const Tin*, \
        const float3*, const float*, const float*, Tacc, Tacc*);

#define VEMTO_DAS_ALG2_KERNEL_PAIR(Tcompute, Tacc, frames_per_load, points_per_warp, frames_per_block) \
    template __global__ void                                                                           \
    das_alg2_kernel<Tcompute, Tacc, 32, frames_per_load, points_per_warp, frames_per_block, false>(    \
        int, int, int, const float4*, float, const Tcompute*, int, int, const float3*, const float*,   \
        const float*, Tacc, Tacc*, int);                                                               \
    template __global__ void                                                                           \
    das_alg2_kernel<Tcompute, Tacc, 32, frames_per_load, points_per_warp, frames_per_block, true>(     \
        int, int, int, const float4*, float, const Tcompute*, int, int, const float3*, const float*,   \
        const float*, Tacc, Tacc*, int);

}  // namespace vemto::detail
