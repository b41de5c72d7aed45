// Delay-and-sum algorithm 1: the launcher, which brings the input into the kernel's dense layout and
// precision and launches one kernel instance, and the dense and sparse drivers, which choose the
// tile size and the precision the kernel reads. The kernel itself is in das_alg1_kernel.cuh.
#include "das/das_alg1.h"

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include "core/context.h"
#include "core/error_utils.h"
#include "core/launch.cuh"
#include "core/nvtx_range.h"
#include "core/scratch_buffer.h"
#include "core/tensor.h"
#include "core/type_utils.h"
#include "das/das_alg1_kernel.cuh"
#include "das/das_environment.h"
#include "das/das_params.h"
#include "layout/contiguous_copy.h"

namespace vemto::detail {

namespace {

// Whether the caller's input already has the kernel's layout, dense [frame][channel][event][sample].
// An axis of extent 1 may have any stride; the sample stride is 1 by now.
bool input_is_dense(const das_problem_params& params) {
    const int64_t samples = params.num_samples;
    const int64_t event_elements = static_cast<int64_t>(params.num_events) * samples;
    const int64_t frame_elements = static_cast<int64_t>(params.num_channels) * event_elements;
    if (params.num_events > 1 && params.event_stride != samples) return false;
    if (params.num_channels > 1 && params.channel_stride != event_elements) return false;
    if (params.batched && params.batch_size > 1 && params.input_batch_stride != frame_elements) return false;
    return true;
}

// The kernel instance for one call: with or without the orientation test.
template <typename Tcompute, typename Tacc, int tile_size, bool sparse>
auto select_alg1_kernel(bool has_orientations) {
    return has_orientations ? das_alg1_kernel<Tcompute, Tacc, tile_size, sparse, true>
                            : das_alg1_kernel<Tcompute, Tacc, tile_size, sparse, false>;
}

}  // namespace

// Packs or converts the input when needed, then launches one kernel instance on the context's
// stream and returns without waiting. Ranges: "das_alg1_launch" around everything, the copy
// engine's own range inside it, then "das_alg1_kernel" around the launch.
template <typename Tin, typename Tacc, typename Tcompute, int tile_size, bool sparse>
vemto_error_t das_alg1_launch(vemto_context& context, const das_problem_params& params,
                              const float3* channel_positions, const float4* channel_orientations,
                              float phase_per_sample, const Tin* input, const float3* points,
                              const float* point_delays, const float* point_weights,
                              const int* sparse_indices, Tacc beta, Tacc* output) {
    // Declared before the range, so the range closes first and the block goes back after it.
    scratch_buffer packed_input(context);
    const nvtx_range launch_range(context, "das_alg1_launch");

    const Tcompute* kernel_input = nullptr;
    if constexpr (std::is_same_v<Tin, Tcompute>) {
        kernel_input = input;
    }
    const bool needs_packing = !std::is_same_v<Tin, Tcompute> || !input_is_dense(params);
    // Host lists of the view are released on return, once the copy is enqueued.
    vemto_tensor_desc view;
    if (needs_packing) {
        view.dims = std::vector<int64_t>{params.batch_size, params.num_channels, params.num_events,
                                         params.num_samples};
        view.strides = std::vector<int64_t>{params.input_batch_stride, params.channel_stride,
                                            params.event_stride, params.sample_stride};
        view.dtype = data_type_of_v<Tcompute>;
        if (!can_use_int32_indexing(view)) return VEMTO_STATUS_INVALID_DIMENSIONS;
    }
    // Every check has passed. Under an error the caller left pending the launch status below could
    // not tell it from a failure of this call, and the output would be written all the same.
    const vemto_error_t pending = check_no_pending_error();
    if (pending != VEMTO_STATUS_SUCCESS) return pending;

    if (needs_packing) {
        // At most 2^31 - 1 elements of at most 16 bytes: the product fits easily in 64 bits.
        const uint64_t elements =
            static_cast<uint64_t>(params.batch_size) * static_cast<uint64_t>(params.num_channels) *
            static_cast<uint64_t>(params.num_events) * static_cast<uint64_t>(params.num_samples);
        const vemto_error_t allocated = packed_input.allocate(elements * vemto_type_size(view.dtype));
        if (allocated != VEMTO_STATUS_SUCCESS) return allocated;

        const vemto_error_t copied =
            contiguous_copy_impl<Tin, Tcompute>(context, view, input, packed_input.as<Tcompute>());
        if (copied != VEMTO_STATUS_SUCCESS) return copied;
        kernel_input = packed_input.as<Tcompute>();
    }

    // Grid extents without wrap-around: x covers every point, y every tile of frames. An extent of
    // 0 (no points or no frames) or above the limits is refused by the launch itself.
    const dim3 block(das_alg1_block_threads, 1, 1);
    const dim3 grid(
        static_cast<unsigned>((static_cast<int64_t>(params.num_points) + das_alg1_block_threads - 1) /
                              das_alg1_block_threads),
        static_cast<unsigned>((static_cast<int64_t>(params.batch_size) + tile_size - 1) / tile_size), 1);

    const bool has_orientations = channel_orientations != nullptr;
    const auto kernel = select_alg1_kernel<Tcompute, Tacc, tile_size, sparse>(has_orientations);
    // The runtime's C entry, which both builds have; the kernel's address names the instance.
    if (cudaFuncSetCacheConfig(reinterpret_cast<const void*>(kernel), cudaFuncCachePreferL1) != cudaSuccess) {
        // The refusal is answered here; leaving it pending would fail the thread's next call too.
        (void)cudaGetLastError();
        return VEMTO_STATUS_CUDA_RUNTIME_ERROR;
    }
    {
        const nvtx_range kernel_range(context, "das_alg1_kernel");
        launch_kernel(kernel, grid, block, context.stream, params.num_samples, params.num_events,
                      params.num_channels, channel_positions,
                      has_orientations ? channel_orientations : nullptr, phase_per_sample, kernel_input,
                      params.num_points, params.output_batch_stride, points, point_delays, point_weights,
                      sparse ? params.num_sparse : 0, sparse_indices, beta, output, params.batch_size);
    }
    // The launch's own status: nothing was pending when the call started.
    return cuda_status(cudaGetLastError());
}

namespace {

// ---- tile size ----------------------------------------------------------------------------------

// Frames per thread: from VEMTO_ALG1_TILE_SIZE when it is set (read on every call), else the
// largest power of two not above the batch size, at most `derived_cap`. Only 1, 2, 4, 8 and 16
// pass: a value that is no power of two (every negative one among them) is INVALID_ARGUMENT, and
// 0 (also the derived value for an empty batch) or a power of two above 16 is INVALID_DIMENSIONS.
vemto_error_t choose_tile_size(int32_t batch_size, int32_t derived_cap, int& tile_size) {
    uint32_t candidate = 0;
    if (const char* setting = std::getenv("VEMTO_ALG1_TILE_SIZE")) {
        int64_t value = 0;
        if (!scan_decimal(setting, value)) return VEMTO_STATUS_INVALID_ARGUMENT;
        // Beyond 32 bits "%d" has no defined value: a negative one is no power of two, a positive
        // one is far above 16.
        if (value < INT32_MIN) return VEMTO_STATUS_INVALID_ARGUMENT;
        if (value > INT32_MAX) return VEMTO_STATUS_INVALID_DIMENSIONS;
        candidate = static_cast<uint32_t>(static_cast<int32_t>(value));
    } else if (batch_size >= 1) {
        candidate = 1;
        while (candidate * 2 <= static_cast<uint32_t>(batch_size) &&
               candidate * 2 <= static_cast<uint32_t>(derived_cap)) {
            candidate *= 2;
        }
    }
    if ((candidate & (candidate - 1)) != 0) return VEMTO_STATUS_INVALID_ARGUMENT;
    if (candidate > 16 || candidate == 0) return VEMTO_STATUS_INVALID_DIMENSIONS;
    tile_size = static_cast<int>(candidate);
    return VEMTO_STATUS_SUCCESS;
}

// ---- dispatch from the drivers to one launcher instance -----------------------------------------

template <typename Tin, typename Tacc, typename Tcompute, int tile_size, bool sparse>
vemto_error_t launch(const das_launch_args<Tin, Tacc>& call) {
    return das_alg1_launch<Tin, Tacc, Tcompute, tile_size, sparse>(
        call.context, call.params, call.channel_positions, call.channel_orientations, call.phase_per_sample,
        call.input, call.points, call.point_delays, call.point_weights, call.sparse_indices, call.beta,
        call.output);
}

template <typename Tin, typename Tacc, typename Tcompute, bool sparse>
vemto_error_t launch_with_tile(int tile_size, const das_launch_args<Tin, Tacc>& call) {
    switch (tile_size) {
        case 1:
            return launch<Tin, Tacc, Tcompute, 1, sparse>(call);
        case 2:
            return launch<Tin, Tacc, Tcompute, 2, sparse>(call);
        case 4:
            return launch<Tin, Tacc, Tcompute, 4, sparse>(call);
        case 8:
            return launch<Tin, Tacc, Tcompute, 8, sparse>(call);
        case 16:
            return launch<Tin, Tacc, Tcompute, 16, sparse>(call);
        default:
            return VEMTO_STATUS_INTERNAL_ERROR;  // choose_tile_size lets nothing else through
    }
}

// The element type the kernel reads. VEMTO_COMPUTE_REDUCED reads float data as half; half data
// has nothing lower and double data is refused it. VEMTO_COMPUTE_SINGLE reads double data as float
// while the sums stay double. Every other value reads the input in its own type.
template <typename Tin, typename Tacc, bool sparse>
vemto_error_t launch_with_compute_type(int tile_size, vemto_compute_type_t compute_type,
                                       const das_launch_args<Tin, Tacc>& call) {
    const bool reduced = static_cast<int32_t>(compute_type) == VEMTO_COMPUTE_REDUCED;
    const bool single = static_cast<int32_t>(compute_type) == VEMTO_COMPUTE_SINGLE;
    if constexpr (std::is_same_v<Tin, float>) {
        if (reduced) return launch_with_tile<Tin, Tacc, __half, sparse>(tile_size, call);
    } else if constexpr (std::is_same_v<Tin, float2>) {
        if (reduced) return launch_with_tile<Tin, Tacc, __half2, sparse>(tile_size, call);
    } else if constexpr (std::is_same_v<Tin, double>) {
        if (reduced) return VEMTO_STATUS_UNSUPPORTED_DATA_TYPE;
        if (single) return launch_with_tile<Tin, Tacc, float, sparse>(tile_size, call);
    } else if constexpr (std::is_same_v<Tin, double2>) {
        if (reduced) return VEMTO_STATUS_UNSUPPORTED_DATA_TYPE;
        if (single) return launch_with_tile<Tin, Tacc, float2, sparse>(tile_size, call);
    } else {
        static_assert(std::is_same_v<Tin, __half> || std::is_same_v<Tin, __half2>, "unexpected input type");
        if (reduced) return VEMTO_STATUS_UNSUPPORTED_DATA_TYPE;
    }
    (void)single;
    return launch_with_tile<Tin, Tacc, Tin, sparse>(tile_size, call);
}

// Largest tile derived from the batch size: 16 frames per thread, except 8 for complex double
// (128 bytes of accumulators either way) and for every sparse call.
template <typename Tin, bool sparse>
constexpr int32_t derived_tile_cap() {
    return (sparse || std::is_same_v<Tin, double2>) ? 8 : 16;
}

}  // namespace

template <typename Tin, typename Tacc>
vemto_error_t das_alg1_strided(vemto_context& context, const float3* channel_positions,
                               const float4* channel_orientations, float phase_per_sample,
                               const vemto_tensor_desc& input_desc, const Tin* input, const float3* points,
                               const float* point_delays, const float* point_weights, Tacc beta,
                               const vemto_tensor_desc& output_desc, Tacc* output,
                               vemto_compute_type_t compute_type) {
    das_problem_params params;
    params.num_sparse = 0;
    const vemto_error_t shaped = get_das_problem_params(input_desc, output_desc, params);
    if (shaped != VEMTO_STATUS_SUCCESS) return shaped;
    // The kernels address the delay and weight rows with 32-bit offsets.
    if (!das_rows_fit_int32(params.num_events, params.num_points)) return VEMTO_STATUS_INVALID_DIMENSIONS;

    int tile_size = 0;
    const vemto_error_t tiled =
        choose_tile_size(params.batch_size, derived_tile_cap<Tin, false>(), tile_size);
    if (tiled != VEMTO_STATUS_SUCCESS) return tiled;

    const das_launch_args<Tin, Tacc> call{
        context, params, channel_positions, channel_orientations, phase_per_sample,
        input,   points, point_delays,      point_weights,        beta,
        output};
    return launch_with_compute_type<Tin, Tacc, false>(tile_size, compute_type, call);
}

template <typename Tin, typename Tacc>
vemto_error_t das_alg1_sparse(vemto_context& context, const float3* channel_positions,
                              const float4* channel_orientations, float phase_per_sample,
                              const vemto_tensor_desc& input_desc, const Tin* input, const float3* points,
                              const float* point_delays, const float* point_weights, int num_sparse,
                              const int* sparse_indices, Tacc beta, const vemto_tensor_desc& output_desc,
                              Tacc* output, vemto_compute_type_t compute_type) {
    das_problem_params params;
    const vemto_error_t shaped = get_das_problem_params(input_desc, output_desc, params);
    if (shaped != VEMTO_STATUS_SUCCESS) return shaped;
    if (num_sparse < 1) return VEMTO_STATUS_INVALID_ARGUMENT;
    params.num_sparse = num_sparse;
    // The kernels address the sparse rows with 32-bit offsets.
    if (!das_rows_fit_int32(params.num_sparse, params.num_points)) return VEMTO_STATUS_INVALID_DIMENSIONS;

    int tile_size = 0;
    const vemto_error_t tiled = choose_tile_size(params.batch_size, derived_tile_cap<Tin, true>(), tile_size);
    if (tiled != VEMTO_STATUS_SUCCESS) return tiled;

    const das_launch_args<Tin, Tacc> call{
        context, params,        channel_positions, channel_orientations, phase_per_sample,
        input,   points,        point_delays,      point_weights,        beta,
        output,  sparse_indices};
    return launch_with_compute_type<Tin, Tacc, true>(tile_size, compute_type, call);
}

// ---- the compiled instances, all in one place ---------------------------------------------------

// Kernels: eight (read, accumulate) element pairs, five tile sizes, dense and sparse rows, with
// and without the orientation test: 160 instances.
#define VEMTO_DAS_ALG1_KERNEL_PAIRS(X) \
    X(__half, float)                   \
    X(float, float)                    \
    X(float, double)                   \
    X(double, double)                  \
    X(__half2, float2)                 \
    X(float2, float2)                  \
    X(float2, double2)                 \
    X(double2, double2)

#define VEMTO_DAS_ALG1_KERNEL(Tcompute, Tacc, tile_size, sparse, has_orientations)                    \
    template __global__ void das_alg1_kernel<Tcompute, Tacc, tile_size, sparse, has_orientations>(    \
        int, int, int, const float3*, const float4*, float, const Tcompute*, int, int, const float3*, \
        const float*, const float*, int, const int*, Tacc, Tacc*, int);
#define VEMTO_DAS_ALG1_KERNEL_VARIANTS(Tcompute, Tacc, tile_size)  \
    VEMTO_DAS_ALG1_KERNEL(Tcompute, Tacc, tile_size, false, false) \
    VEMTO_DAS_ALG1_KERNEL(Tcompute, Tacc, tile_size, false, true)  \
    VEMTO_DAS_ALG1_KERNEL(Tcompute, Tacc, tile_size, true, false)  \
    VEMTO_DAS_ALG1_KERNEL(Tcompute, Tacc, tile_size, true, true)
#define VEMTO_DAS_ALG1_KERNEL_TILES(Tcompute, Tacc)   \
    VEMTO_DAS_ALG1_KERNEL_VARIANTS(Tcompute, Tacc, 1) \
    VEMTO_DAS_ALG1_KERNEL_VARIANTS(Tcompute, Tacc, 2) \
    VEMTO_DAS_ALG1_KERNEL_VARIANTS(Tcompute, Tacc, 4) \
    VEMTO_DAS_ALG1_KERNEL_VARIANTS(Tcompute, Tacc, 8) \
    VEMTO_DAS_ALG1_KERNEL_VARIANTS(Tcompute, Tacc, 16)
VEMTO_DAS_ALG1_KERNEL_PAIRS(VEMTO_DAS_ALG1_KERNEL_TILES)

// Launchers: ten (input, accumulate, read) element triples, five tile sizes, dense and sparse:
// 100 instances, each launching the two kernels of its read type, accumulator, tile and rows.
#define VEMTO_DAS_ALG1_LAUNCH_TRIPLES(X) \
    X(__half, float, __half)             \
    X(float, float, float)               \
    X(float, float, __half)              \
    X(double, double, double)            \
    X(double, double, float)             \
    X(__half2, float2, __half2)          \
    X(float2, float2, float2)            \
    X(float2, float2, __half2)           \
    X(double2, double2, double2)         \
    X(double2, double2, float2)

#define VEMTO_DAS_ALG1_LAUNCH(Tin, Tacc, Tcompute, tile_size, sparse)                               \
    template vemto_error_t das_alg1_launch<Tin, Tacc, Tcompute, tile_size, sparse>(                 \
        vemto_context&, const das_problem_params&, const float3*, const float4*, float, const Tin*, \
        const float3*, const float*, const float*, const int*, Tacc, Tacc*);
#define VEMTO_DAS_ALG1_LAUNCH_TILES(Tin, Tacc, Tcompute)                                                     \
    VEMTO_DAS_ALG1_LAUNCH(Tin, Tacc, Tcompute, 1, false)                                                     \
    VEMTO_DAS_ALG1_LAUNCH(Tin, Tacc, Tcompute, 1, true)                                                      \
    VEMTO_DAS_ALG1_LAUNCH(Tin, Tacc, Tcompute, 2, false)                                                     \
    VEMTO_DAS_ALG1_LAUNCH(Tin, Tacc, Tcompute, 2, true) VEMTO_DAS_ALG1_LAUNCH(Tin, Tacc, Tcompute, 4, false) \
        VEMTO_DAS_ALG1_LAUNCH(Tin, Tacc, Tcompute, 4, true)                                                  \
            VEMTO_DAS_ALG1_LAUNCH(Tin, Tacc, Tcompute, 8, false)                                             \
                VEMTO_DAS_ALG1_LAUNCH(Tin, Tacc, Tcompute, 8, true)                                          \
                    VEMTO_DAS_ALG1_LAUNCH(Tin, Tacc, Tcompute, 16, false)                                    \
                        VEMTO_DAS_ALG1_LAUNCH(Tin, Tacc, Tcompute, 16, true)
VEMTO_DAS_ALG1_LAUNCH_TRIPLES(VEMTO_DAS_ALG1_LAUNCH_TILES)

// Drivers: the six element pairs of the entry points (das_alg1.h).
#define VEMTO_DEFINE_DAS_ALG1_DRIVERS(Tin, Tacc)                                                           \
    template vemto_error_t das_alg1_strided<Tin, Tacc>(                                                    \
        vemto_context&, const float3*, const float4*, float, const vemto_tensor_desc&, const Tin*,         \
        const float3*, const float*, const float*, Tacc, const vemto_tensor_desc&, Tacc*,                  \
        vemto_compute_type_t);                                                                             \
    template vemto_error_t das_alg1_sparse<Tin, Tacc>(                                                     \
        vemto_context&, const float3*, const float4*, float, const vemto_tensor_desc&, const Tin*,         \
        const float3*, const float*, const float*, int, const int*, Tacc, const vemto_tensor_desc&, Tacc*, \
        vemto_compute_type_t);
VEMTO_DAS_ALG1_DRIVER_PAIRS(VEMTO_DEFINE_DAS_ALG1_DRIVERS)

}  // namespace vemto::detail
