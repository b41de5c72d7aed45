// The Green's-function sums: the entry point vemto_greens, the checks and path choice of
// greens_impl, and the launchers of the tensor-core and single-precision kernels, each followed by
// the transposing copy of the result scratch into the caller's [batch][observation][wavenumber]
// output.
#include "greens/greens.h"

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/alignment.h"
#include "core/context.h"
#include "core/error_utils.h"
#include "core/launch.cuh"
#include "core/nvtx_range.h"
#include "core/scratch_buffer.h"
#include "core/tensor.h"
#include "greens/greens_kernel.cuh"
#include "layout/contiguous_copy.h"

namespace vemto::detail {

namespace {

// Template arguments of the kernels: warps per block, then the tile extents.
constexpr int greens_warps = 4;
constexpr int sm70_rows_per_warp = 16;
constexpr int sm70_batch_per_block = 16;
constexpr int sm70_sources_per_step = 16;
constexpr int sm53_batch_per_block = 32;
constexpr int sm53_sources_per_stage = 32;

constexpr int64_t extent_limit = int64_t{1} << 31;
constexpr int64_t max_elements = 2147483647;

// Whether `stride` equals a * b; a product that does not fit in 64 bits equals no stride.
bool stride_is_product(int64_t stride, int64_t a, int64_t b) {
    int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) return false;
    return stride == product;
}

// Dense row-major strides of a three-axis tensor of extents (outer, middle, inner), compared
// literally, last axis first: an axis of extent 1 still carries its row-major stride.
bool dense_three_axes(const vemto_tensor_desc& desc) {
    return desc.strides[2] == 1 && desc.strides[1] == desc.dims[2] &&
           stride_is_product(desc.strides[0], desc.dims[1], desc.dims[2]);
}

// Whether a * b * c (all nonnegative) stays at or below 2^31 - 1.
bool element_count_fits(int64_t a, int64_t b, int64_t c) {
    int64_t ab = 0;
    int64_t abc = 0;
    if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) return false;
    return abc <= max_elements;
}

// A three-axis descriptor value of complex-float elements.
vemto_tensor_desc complex_float_view(std::vector<int64_t> dims, std::vector<int64_t> strides) {
    vemto_tensor_desc view;
    view.dims = std::move(dims);
    view.strides = std::move(strides);
    view.dtype = VEMTO_TYPE_COMPLEX_FLOAT32;
    return view;
}

// Steps common to the three kernel launches: result scratch, launch, transposing copy. The grid
// (ceil(Nr / rows per block), ceil(F / batch per block), K) is refused by the launch itself when an
// extent is 0 or above its limit.
template <typename Kernel, typename T>
vemto_error_t launch_and_transpose(const vemto_context& ctx, Kernel kernel, int rows_per_block,
                                   int batch_per_block, int64_t num_wavenumbers, int64_t num_sources,
                                   const float3* source_positions, const float* wavenumbers, const T* input,
                                   int64_t num_observations, const float3* observation_positions,
                                   float2* output, int64_t batch_size) {
    scratch_buffer result(ctx);
    // Every count is at most 2^31 - 1 (checked by greens_impl): the byte count fits easily.
    const uint64_t result_bytes = static_cast<uint64_t>(num_wavenumbers) *
                                  static_cast<uint64_t>(num_observations) *
                                  static_cast<uint64_t>(batch_size) * sizeof(float2);
    const vemto_error_t allocated = result.allocate(result_bytes);
    if (allocated != VEMTO_STATUS_SUCCESS) return allocated;

    const dim3 grid(static_cast<unsigned>((num_observations + rows_per_block - 1) / rows_per_block),
                    static_cast<unsigned>((batch_size + batch_per_block - 1) / batch_per_block),
                    static_cast<unsigned>(num_wavenumbers));
    launch_kernel(kernel, grid, dim3(greens_block_threads), ctx.stream, static_cast<int>(num_wavenumbers),
                  static_cast<int>(num_sources), source_positions, wavenumbers, input,
                  static_cast<int>(num_observations), observation_positions, result.as<float2>(),
                  static_cast<int>(batch_size));
    const vemto_error_t launched = cuda_status(cudaGetLastError());
    if (launched != VEMTO_STATUS_SUCCESS) return launched;

    // The scratch read as [batch][observation][wavenumber]: batch fastest in memory. The scratch
    // goes back when this returns, after the copy is enqueued; its status is not reported.
    const vemto_tensor_desc transposing_view = complex_float_view(
        {batch_size, num_observations, num_wavenumbers}, {1, batch_size, batch_size * num_observations});
    return contiguous_copy_impl<float2, float2>(ctx, transposing_view, result.as<float2>(), output);
}

}  // namespace

template <typename T, typename Tout>
vemto_error_t greens_launch_sm70(const vemto_context& ctx, int64_t num_wavenumbers, int64_t num_sources,
                                 const float3* source_positions, const float* wavenumbers, const T* input,
                                 int64_t num_observations, const float3* observation_positions, Tout* output,
                                 int64_t batch_size) {
    static_assert(std::is_same_v<Tout, float2>, "the output is complex float");
    if constexpr (std::is_same_v<T, float2>) {
        // The tensor cores read half precision: round the input once into a dense scratch copy.
        const vemto_tensor_desc conversion_source = complex_float_view(
            {batch_size, num_sources, num_wavenumbers}, {num_sources * num_wavenumbers, num_wavenumbers, 1});
        scratch_buffer converted(ctx);
        const uint64_t converted_bytes = static_cast<uint64_t>(vemto_type_size(VEMTO_TYPE_COMPLEX_FLOAT32)) *
                                         static_cast<uint64_t>(batch_size) *
                                         static_cast<uint64_t>(num_sources) *
                                         static_cast<uint64_t>(num_wavenumbers) / 2;
        const vemto_error_t allocated = converted.allocate(converted_bytes);
        if (allocated != VEMTO_STATUS_SUCCESS) return allocated;
        const vemto_error_t copied =
            contiguous_copy_impl<float2, __half2>(ctx, conversion_source, input, converted.as<__half2>());
        if (copied != VEMTO_STATUS_SUCCESS) return copied;
        return greens_launch_sm70<__half2, float2>(ctx, num_wavenumbers, num_sources, source_positions,
                                                   wavenumbers, converted.as<__half2>(), num_observations,
                                                   observation_positions, output, batch_size);
    } else {
        return launch_and_transpose(
            ctx, greens_kernel<greens_warps, sm70_rows_per_warp, sm70_batch_per_block, sm70_sources_per_step>,
            greens_warps * sm70_rows_per_warp, sm70_batch_per_block, num_wavenumbers, num_sources,
            source_positions, wavenumbers, input, num_observations, observation_positions, output,
            batch_size);
    }
}

template <typename T, typename Tout>
vemto_error_t greens_launch_sm53(const vemto_context& ctx, int64_t num_wavenumbers, int64_t num_sources,
                                 const float3* source_positions, const float* wavenumbers, const T* input,
                                 int64_t num_observations, const float3* observation_positions, Tout* output,
                                 int64_t batch_size) {
    static_assert(std::is_same_v<Tout, float2>, "the output is complex float");
    return launch_and_transpose(
        ctx, greens_kernel_sm53<T, greens_warps, sm53_batch_per_block, sm53_sources_per_stage>, greens_warps,
        sm53_batch_per_block, num_wavenumbers, num_sources, source_positions, wavenumbers, input,
        num_observations, observation_positions, output, batch_size);
}

template <typename T, typename Tout>
vemto_error_t greens_impl(const vemto_context& ctx, const float3* source_positions, const float* wavenumbers,
                          const vemto_tensor_desc& input_desc, const T* input,
                          const float3* observation_positions, const vemto_tensor_desc& output_desc,
                          Tout* output) {
    if (input_desc.dims.size() != 3 || output_desc.dims.size() != 3) return VEMTO_STATUS_INVALID_DIMENSIONS;
    const int64_t batch_size = input_desc.dims[0];
    const int64_t num_sources = input_desc.dims[1];
    const int64_t num_wavenumbers = input_desc.dims[2];
    const int64_t num_observations = output_desc.dims[1];
    if (output_desc.dims[0] != batch_size) return VEMTO_STATUS_INVALID_DIMENSIONS;
    if (output_desc.dims[2] != num_wavenumbers) return VEMTO_STATUS_INVALID_DIMENSIONS;
    for (const int64_t extent : {batch_size, num_sources, num_wavenumbers, num_observations}) {
        if (extent >= extent_limit) return VEMTO_STATUS_EXTENT_TOO_LARGE;
    }
    if (!dense_three_axes(input_desc) || !dense_three_axes(output_desc)) return VEMTO_STATUS_NOT_CONTIGUOUS;
    for (const int64_t extent : {batch_size, num_sources, num_wavenumbers, num_observations}) {
        if (extent < 0) return VEMTO_STATUS_INVALID_DIMENSIONS;
    }
    // The kernels index the input, the result scratch and the output in 32 bits.
    if (!element_count_fits(batch_size, num_sources, num_wavenumbers) ||
        !element_count_fits(batch_size, num_observations, num_wavenumbers)) {
        return VEMTO_STATUS_INVALID_DIMENSIONS;
    }

    const vemto_error_t pending = check_no_pending_error();
    if (pending != VEMTO_STATUS_SUCCESS) return pending;

    if (ctx.compute_capability > 699) {
        return greens_launch_sm70<T, Tout>(ctx, num_wavenumbers, num_sources, source_positions, wavenumbers,
                                           input, num_observations, observation_positions, output,
                                           batch_size);
    }
    return greens_launch_sm53<T, Tout>(ctx, num_wavenumbers, num_sources, source_positions, wavenumbers,
                                       input, num_observations, observation_positions, output, batch_size);
}

#define VEMTO_INSTANTIATE_GREENS(T)                                                                      \
    template vemto_error_t greens_impl<T, float2>(const vemto_context&, const float3*, const float*,     \
                                                  const vemto_tensor_desc&, const T*, const float3*,     \
                                                  const vemto_tensor_desc&, float2*);                    \
    template vemto_error_t greens_launch_sm70<T, float2>(const vemto_context&, int64_t, int64_t,         \
                                                         const float3*, const float*, const T*, int64_t, \
                                                         const float3*, float2*, int64_t);               \
    template vemto_error_t greens_launch_sm53<T, float2>(const vemto_context&, int64_t, int64_t,         \
                                                         const float3*, const float*, const T*, int64_t, \
                                                         const float3*, float2*, int64_t);
VEMTO_GREENS_INPUT_TYPES(VEMTO_INSTANTIATE_GREENS)
#undef VEMTO_INSTANTIATE_GREENS

// The three kernels, the one list of them.
template __global__ void greens_kernel<4, 16, 16, 16>(int, int, const float3*, const float*, const __half2*,
                                                      int, const float3*, float2*, int);
template __global__ void greens_kernel_sm53<float2, 4, 32, 32>(int, int, const float3*, const float*,
                                                               const float2*, int, const float3*, float2*,
                                                               int);
template __global__ void greens_kernel_sm53<__half2, 4, 32, 32>(int, int, const float3*, const float*,
                                                                const __half2*, int, const float3*, float2*,
                                                                int);

}  // namespace vemto::detail

extern "C" VEMTO_API vemto_error_t vemto_greens(vemto_context* ctx, const float3* source_positions,
                                                const float* wavenumbers, const vemto_tensor_desc* input_desc,
                                                const void* input, const float3* observation_positions,
                                                const vemto_tensor_desc* output_desc, void* output) {
    using namespace vemto::detail;
    if (ctx == nullptr) return VEMTO_STATUS_INVALID_HANDLE;
    if (input_desc == nullptr || output_desc == nullptr) return VEMTO_STATUS_NULL_POINTER;
    if (source_positions == nullptr || wavenumbers == nullptr || input == nullptr ||
        observation_positions == nullptr || output == nullptr) {
        return VEMTO_STATUS_NULL_POINTER;
    }
    // The kernels and the conversion copy read and write whole elements.
    if (!is_aligned_for<float3>(source_positions) || !is_aligned_for<float>(wavenumbers) ||
        !is_aligned_for_element(input, input_desc->dtype) || !is_aligned_for<float3>(observation_positions) ||
        !is_aligned_for_element(output, output_desc->dtype)) {
        return VEMTO_STATUS_INVALID_ARGUMENT;
    }
    const vemto_error_t device_status = ctx->check_device();
    if (device_status != VEMTO_STATUS_SUCCESS) return device_status;

    return guard_host_exceptions([&]() -> vemto_error_t {
        const nvtx_range range(*ctx, "greens");
        // The descriptors are read in place, for the duration of the call.
        if (output_desc->dtype == VEMTO_TYPE_COMPLEX_FLOAT32) {
            if (input_desc->dtype == VEMTO_TYPE_COMPLEX_FLOAT32) {
                return greens_impl<float2, float2>(*ctx, source_positions, wavenumbers, *input_desc,
                                                   static_cast<const float2*>(input), observation_positions,
                                                   *output_desc, static_cast<float2*>(output));
            }
            if (input_desc->dtype == VEMTO_TYPE_COMPLEX_FLOAT16) {
                return greens_impl<__half2, float2>(*ctx, source_positions, wavenumbers, *input_desc,
                                                    static_cast<const __half2*>(input), observation_positions,
                                                    *output_desc, static_cast<float2*>(output));
            }
        }
        return VEMTO_STATUS_UNSUPPORTED_DATA_TYPE;
    });
}
