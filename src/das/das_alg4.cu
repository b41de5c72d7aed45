// Delay-and-sum algorithm 4: the driver, which checks the device and the shapes and chooses the
// frames per vector load and the precision the kernel reads, and the launcher, which uploads the
// channel positions, packs the input frames innermost and launches one kernel instance. The
// kernel itself is in das_alg4_kernel.cuh. No NVTX range of its own: the copy opens its range
// inside the entry point's "das".
#include "das/das_alg4.h"

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <type_traits>

#include "core/context.h"
#include "core/error_utils.h"
#include "core/launch.cuh"
#include "core/scratch_buffer.h"
#include "core/tensor.h"
#include "core/type_utils.h"
#include "das/das_alg4_kernel.cuh"
#include "das/das_packing.h"
#include "das/das_params.h"

namespace vemto::detail {

namespace {

// The shape of the kernel instances that read Tcompute.
template <typename Tcompute>
inline constexpr int alg4_warps_per_block = std::is_same_v<Tcompute, __half2> ? 16 : 8;

template <typename Tcompute, int frames_per_load>
auto select_alg4_kernel(bool has_orientations) {
    constexpr int warps = alg4_warps_per_block<Tcompute>;
    return has_orientations
               ? das_alg4_kernel<Tcompute, float2, warps, frames_per_load, 8, 8 * frames_per_load, true>
               : das_alg4_kernel<Tcompute, float2, warps, frames_per_load, 8, 8 * frames_per_load, false>;
}

}  // namespace

// Uploads the channel positions, packs the input [channel][event][sample][frame] in Tcompute and
// launches one kernel instance on the context's stream; returns without waiting.
template <typename Tin, typename Tcompute, int frames_per_load>
vemto_error_t das_alg4_launch(vemto_context& context, const das_problem_params& params,
                              const float3* channel_positions, const float4* channel_orientations,
                              float phase_per_sample, const Tin* input, const float3* points,
                              const float* point_delays, const float* point_weights, float2 beta,
                              float2* output) {
    if (frames_per_load > 1 && params.batch_size % frames_per_load != 0) return VEMTO_STATUS_INVALID_ARGUMENT;
    // Nothing of this call is enqueued while the caller's own error is pending.
    if (const vemto_error_t pending = check_no_pending_error(); pending != VEMTO_STATUS_SUCCESS)
        return pending;

    const size_t position_bytes =
        static_cast<size_t>(static_cast<uint32_t>(params.num_channels)) * sizeof(float3);
    if (const vemto_error_t uploaded =
            cuda_status(cudaMemcpyToSymbolAsync(alg4_channel_pos, channel_positions, position_bytes, 0,
                                                cudaMemcpyDeviceToDevice, context.stream));
        uploaded != VEMTO_STATUS_SUCCESS) {
        return uploaded;
    }

    // The input as [channel][event][sample][frame], dense in the kernel's element type.
    scratch_buffer packed_input(context);
    if (const vemto_error_t packed =
            pack_frames_innermost<Tin, Tcompute>(context, params, input, packed_input);
        packed != VEMTO_STATUS_SUCCESS) {
        return packed;
    }

    const bool has_orientations = channel_orientations != nullptr;
    const auto kernel = select_alg4_kernel<Tcompute, frames_per_load>(has_orientations);
    if (const vemto_error_t preferred =
            cuda_status(cudaFuncSetCacheConfig(reinterpret_cast<const void*>(kernel), cudaFuncCachePreferL1));
        preferred != VEMTO_STATUS_SUCCESS) {
        return preferred;
    }

    // Ceilings without wrap-around; an extent of 0 (no points, no frames) is refused by the launch.
    constexpr int warps = alg4_warps_per_block<Tcompute>;
    constexpr int frames_per_block = 8 * frames_per_load;
    const dim3 block(32 * warps, 1, 1);
    const dim3 grid(
        static_cast<unsigned>((static_cast<int64_t>(params.num_points) + 8 * warps - 1) / (8 * warps)),
        static_cast<unsigned>((static_cast<int64_t>(params.batch_size) + frames_per_block - 1) /
                              frames_per_block),
        1);
    // Delay and weight rows lie num_points apart for every input; the output's frames lie its frame
    // stride apart (a 3-D input has the single frame 0).
    launch_kernel(kernel, grid, block, context.stream, params.num_samples, params.num_events,
                  params.num_channels, has_orientations ? channel_orientations : nullptr, phase_per_sample,
                  static_cast<const Tcompute*>(packed_input.as<Tcompute>()), params.num_points,
                  params.output_batch_stride, points, point_delays, point_weights, beta, output,
                  params.batch_size);
    const vemto_error_t launched = cuda_status(cudaGetLastError());
    (void)packed_input.release();  // stream-ordered; its status never replaces the call's
    return launched;
}

namespace {

template <typename Tin, typename Tcompute, int frames_per_load>
vemto_error_t launch(const das_launch_args<Tin, float2>& call) {
    return das_alg4_launch<Tin, Tcompute, frames_per_load>(
        call.context, call.params, call.channel_positions, call.channel_orientations, call.phase_per_sample,
        call.input, call.points, call.point_delays, call.point_weights, call.beta, call.output);
}

}  // namespace

template <typename Tin, typename Tacc>
vemto_error_t das_alg4_strided(vemto_context& context, const float3* channel_positions,
                               const float4* channel_orientations, float phase_per_sample,
                               const vemto_tensor_desc& input_desc, const Tin* input, const float3* points,
                               const float* point_delays, const float* point_weights, Tacc beta,
                               const vemto_tensor_desc& output_desc, Tacc* output,
                               vemto_compute_type_t compute_type) {
    if constexpr (std::is_same_v<Tacc, double> || std::is_same_v<Tacc, double2>) {
        return VEMTO_STATUS_UNSUPPORTED_DATA_TYPE;  // vemto_das never routes double data here
    } else {
        if (context.compute_capability < 800) return VEMTO_STATUS_INSUFFICIENT_COMPUTE_CAPABILITY;
        if constexpr (!std::is_same_v<Tacc, float2>) {
            return VEMTO_STATUS_UNSUPPORTED_DATA_TYPE;  // real data has no sparse-product form
        } else {
            das_problem_params params;
            params.num_sparse = 0;
            // Ranks, the output's frames against the batch, a point layout the kernel can write
            // without leaving the output, then the sample stride.
            if (const vemto_error_t shaped = get_das_problem_params(input_desc, output_desc, params);
                shaped != VEMTO_STATUS_SUCCESS) {
                return shaped;
            }
            if (params.num_channels > alg4_max_channels) return VEMTO_STATUS_INVALID_DIMENSIONS;
            // The kernel addresses the delay and weight rows with 32-bit offsets.
            if (!das_rows_fit_int32(params.num_events, params.num_points))
                return VEMTO_STATUS_INVALID_DIMENSIONS;

            // The largest power of two, at most 4 (complex float: 2), that divides the batch.
            const uint32_t batch_bits = static_cast<uint32_t>(params.batch_size);
            const uint32_t lowest_bit = batch_bits == 0 ? 1u : (batch_bits & (~batch_bits + 1u));
            if (lowest_bit == 0x80000000u) return VEMTO_STATUS_INVALID_ARGUMENT;

            const das_launch_args<Tin, float2> call{
                context, params, channel_positions, channel_orientations, phase_per_sample,
                input,   points, point_delays,      point_weights,        beta,
                output};
            const bool reads_half =
                std::is_same_v<Tin, __half2> || static_cast<int32_t>(compute_type) == VEMTO_COMPUTE_REDUCED;
            if (reads_half) {
                if (lowest_bit == 1) return launch<Tin, __half2, 1>(call);
                if (lowest_bit == 2) return launch<Tin, __half2, 2>(call);
                return launch<Tin, __half2, 4>(call);
            }
            if constexpr (std::is_same_v<Tin, float2>) {
                if (lowest_bit == 1) return launch<Tin, float2, 1>(call);
                return launch<Tin, float2, 2>(call);
            } else {
                return VEMTO_STATUS_INTERNAL_ERROR;  // complex half always reads half
            }
        }
    }
}

// ---- the compiled instances, all in one place ---------------------------------------------------

// Kernels: complex half with 1, 2 or 4 frames per load and complex float with 1 or 2, each with and
// without the orientation test: 10 instances.
#define VEMTO_DAS_ALG4_KERNEL(Tcompute, warps, frames_per_load, has_orientations)                        \
    template __global__ void                                                                             \
    das_alg4_kernel<Tcompute, float2, warps, frames_per_load, 8, 8 * frames_per_load, has_orientations>( \
        int, int, int, const float4*, float, const Tcompute*, int, int, const float3*, const float*,     \
        const float*, float2, float2*, int);
#define VEMTO_DAS_ALG4_KERNEL_VARIANTS(Tcompute, warps, frames_per_load) \
    VEMTO_DAS_ALG4_KERNEL(Tcompute, warps, frames_per_load, false)       \
    VEMTO_DAS_ALG4_KERNEL(Tcompute, warps, frames_per_load, true)
VEMTO_DAS_ALG4_KERNEL_VARIANTS(__half2, 16, 1)
VEMTO_DAS_ALG4_KERNEL_VARIANTS(__half2, 16, 2)
VEMTO_DAS_ALG4_KERNEL_VARIANTS(__half2, 16, 4)
VEMTO_DAS_ALG4_KERNEL_VARIANTS(float2, 8, 1)
VEMTO_DAS_ALG4_KERNEL_VARIANTS(float2, 8, 2)

// Launchers: eight (input, read type, frames per load) triples.
#define VEMTO_DAS_ALG4_LAUNCH(Tin, Tcompute, frames_per_load)                                       \
    template vemto_error_t das_alg4_launch<Tin, Tcompute, frames_per_load>(                         \
        vemto_context&, const das_problem_params&, const float3*, const float4*, float, const Tin*, \
        const float3*, const float*, const float*, float2, float2*);
VEMTO_DAS_ALG4_LAUNCH(__half2, __half2, 1)
VEMTO_DAS_ALG4_LAUNCH(__half2, __half2, 2)
VEMTO_DAS_ALG4_LAUNCH(__half2, __half2, 4)
VEMTO_DAS_ALG4_LAUNCH(float2, __half2, 1)
VEMTO_DAS_ALG4_LAUNCH(float2, __half2, 2)
VEMTO_DAS_ALG4_LAUNCH(float2, __half2, 4)
VEMTO_DAS_ALG4_LAUNCH(float2, float2, 1)
VEMTO_DAS_ALG4_LAUNCH(float2, float2, 2)

// Drivers: the six element pairs of the entry point (das_alg4.h).
#define VEMTO_DEFINE_DAS_ALG4_DRIVER(Tin, Tacc)                                                    \
    template vemto_error_t das_alg4_strided<Tin, Tacc>(                                            \
        vemto_context&, const float3*, const float4*, float, const vemto_tensor_desc&, const Tin*, \
        const float3*, const float*, const float*, Tacc, const vemto_tensor_desc&, Tacc*,          \
        vemto_compute_type_t);
VEMTO_DAS_ALG4_DRIVER_PAIRS(VEMTO_DEFINE_DAS_ALG4_DRIVER)

}  // namespace vemto::detail
