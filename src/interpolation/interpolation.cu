// Grid interpolation: vemto_create_interpolation_plan, vemto_interpolation_preprocess,
// vemto_interpolation (-> interpolation_impl -> interp_nearest_kernel / interp_linear_kernel) and
// vemto_destroy_interpolation_plan.
#include "interpolation/interpolation.h"

#include <cuda_runtime_api.h>
#include <vector_types.h>

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/alignment.h"
#include "core/error_utils.h"
#include "core/launch.cuh"
#include "core/nvtx_range.h"
#include "core/tensor.h"

// The element types of interpolation, one list for every instantiation below.
#define VEMTO_INTERPOLATION_TYPES(X) X(float) X(float2) X(double) X(double2)

namespace vemto::detail {

namespace {

constexpr unsigned int interpolation_block_threads = 256;

// Single-precision weights widen exactly to double; a subnormal weight is flushed to a zero of its
// sign first, as single precision is everywhere in this library.
__device__ __forceinline__ double widen_weight(float weight) {
    return static_cast<double>(fabsf(weight) < FLT_MIN ? weight * 0.0f : weight);
}

// w1*B first, then w0*A, w2*C and w3*D added by fused multiply-adds.
__device__ __forceinline__ float weighted_sum(float a, float b, float c, float d, const float4& w) {
    float sum = __fmul_rn(w.y, b);
    sum = __fmaf_rn(w.x, a, sum);
    sum = __fmaf_rn(w.z, c, sum);
    return __fmaf_rn(w.w, d, sum);
}

__device__ __forceinline__ double weighted_sum(double a, double b, double c, double d, const float4& w) {
    double sum = __dmul_rn(widen_weight(w.y), b);
    sum = __fma_rn(widen_weight(w.x), a, sum);
    sum = __fma_rn(widen_weight(w.z), c, sum);
    return __fma_rn(widen_weight(w.w), d, sum);
}

__device__ __forceinline__ float2 weighted_sum(const float2& a, const float2& b, const float2& c,
                                               const float2& d, const float4& w) {
    return make_float2(weighted_sum(a.x, b.x, c.x, d.x, w), weighted_sum(a.y, b.y, c.y, d.y, w));
}

__device__ __forceinline__ double2 weighted_sum(const double2& a, const double2& b, const double2& c,
                                                const double2& d, const float4& w) {
    return make_double2(weighted_sum(a.x, b.x, c.x, d.x, w), weighted_sum(a.y, b.y, c.y, d.y, w));
}

// Copies the host targets into `vector`, growing its storage when needed. 0 or the step's status.
vemto_error_t upload_targets(device_vector<float3>& vector, std::int64_t n_targets, const float3* targets) {
    return thrust_step([&](auto&) { vector.assign(targets, targets + n_targets); });
}

template <typename T>
vemto_error_t launch_interpolation(const vemto_context& ctx, const vemto_interpolation_plan& plan,
                                   std::int64_t n_targets, std::int64_t batch, std::int64_t num_vertices,
                                   const std::int32_t* nearest, const int4* simplex_vertices,
                                   const float4* weights, const T* input, T* output, const T& fill_value) {
    const auto blocks =
        static_cast<unsigned int>((static_cast<std::uint64_t>(n_targets) + interpolation_block_threads - 1) /
                                  interpolation_block_threads);
    // A batch of 0, or beyond the grid's y limit, is refused by the launch itself.
    const dim3 grid(blocks, static_cast<unsigned int>(batch), 1);
    const dim3 block(interpolation_block_threads, 1, 1);
    if (plan.method == 0) {
        launch_kernel(interp_nearest_kernel<T>, grid, block, ctx.stream, input, output,
                      static_cast<std::int32_t>(n_targets), nearest, static_cast<std::int32_t>(batch),
                      static_cast<std::int32_t>(num_vertices), fill_value);
    } else {
        launch_kernel(interp_linear_kernel<T>, grid, block, ctx.stream, input, output,
                      static_cast<std::int32_t>(n_targets), simplex_vertices, weights,
                      static_cast<std::int32_t>(batch), static_cast<std::int32_t>(num_vertices), fill_value);
    }
    return cuda_status(cudaGetLastError());
}

}  // namespace

template <typename T>
vemto_error_t interpolation_impl(const vemto_context& ctx, const vemto_interpolation_plan& plan,
                                 std::int64_t n_targets, const float3* targets,
                                 const vemto_tensor_desc& input_desc, const T* input, T* output,
                                 const T& fill_value) {
    const std::int64_t batch = input_desc.dims.size() == 4 ? input_desc.dims[0] : 1;
    const std::int64_t num_vertices = plan.nz * plan.ny * plan.nx;
    std::int64_t outputs = 0;
    std::int64_t inputs = 0;
    if (__builtin_mul_overflow(n_targets, batch, &outputs) || outputs > int32_limit ||
        __builtin_mul_overflow(num_vertices, batch, &inputs) || inputs > int32_limit) {
        return VEMTO_STATUS_INVALID_DIMENSIONS;
    }

    const bool cached = plan.prepared && plan.n_targets == n_targets;
    if (!cached && targets == nullptr) {
        return VEMTO_STATUS_INVALID_ARGUMENT;
    }
    const vemto_error_t pending = check_no_pending_error();
    if (pending != VEMTO_STATUS_SUCCESS) {
        return pending;
    }
    if (cached) {
        return launch_interpolation(ctx, plan, n_targets, batch, num_vertices,
                                    thrust::raw_pointer_cast(plan.nearest.data()),
                                    thrust::raw_pointer_cast(plan.simplex_vertices.data()),
                                    thrust::raw_pointer_cast(plan.weights.data()), input, output, fill_value);
    }

    // One-shot: locate the targets in vectors of this call's own; the plan is not changed.
    device_vector<float3> own_targets;
    device_vector<std::int32_t> nearest;
    device_vector<int4> simplex_vertices;
    device_vector<float4> weights;
    vemto_error_t status = upload_targets(own_targets, n_targets, targets);
    if (status == VEMTO_STATUS_SUCCESS) {
        status = plan.method == 0 ? find_nearest_vertex(ctx, plan.hash, own_targets, nearest)
                                  : find_simplex(ctx, plan.hash, own_targets, simplex_vertices, weights);
    }
    if (status == VEMTO_STATUS_SUCCESS) {
        status = launch_interpolation(ctx, plan, n_targets, batch, num_vertices,
                                      thrust::raw_pointer_cast(nearest.data()),
                                      thrust::raw_pointer_cast(simplex_vertices.data()),
                                      thrust::raw_pointer_cast(weights.data()), input, output, fill_value);
    }
    // cudaFree waits for the device, so the kernel has finished once these are gone; a fault it
    // met shows here.
    keep_first_error(status, release_storage(weights));
    keep_first_error(status, release_storage(simplex_vertices));
    keep_first_error(status, release_storage(nearest));
    keep_first_error(status, release_storage(own_targets));
    return status;
}

vemto_error_t destroy_interpolation_plan(vemto_interpolation_plan* plan) noexcept {
    // The reset freed the plan's blocks, and the runtime may since have given their addresses to
    // the caller: freeing them now would free the caller's memory.
    const storage_abandonment abandon(plan->check_not_reset() != VEMTO_STATUS_SUCCESS);
    vemto_error_t status = release_storage(plan->weights);
    keep_first_error(status, release_storage(plan->simplex_vertices));
    keep_first_error(status, release_storage(plan->nearest));
    keep_first_error(status, release_storage(plan->targets));
    keep_first_error(status, release_spatial_hash(plan->hash));
    delete plan;
    return status;
}

template <typename T>
__global__ void interp_nearest_kernel(const T* __restrict__ input, T* output, std::int32_t n_targets,
                                      const std::int32_t* __restrict__ nearest, std::int32_t batch,
                                      std::int32_t num_vertices, T fill_value) {
    const std::int32_t i = static_cast<std::int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    const std::int32_t frame = static_cast<std::int32_t>(blockIdx.y * blockDim.y);
    if (i >= n_targets || frame >= batch) return;
    const std::int32_t vertex = __ldg(&nearest[i]);
    output[n_targets * frame + i] = vertex == -1 ? fill_value : __ldg(&input[num_vertices * frame + vertex]);
}

template <typename T>
__global__ void interp_linear_kernel(const T* __restrict__ input, T* output, std::int32_t n_targets,
                                     const int4* __restrict__ simplex_vertices,
                                     const float4* __restrict__ weights, std::int32_t batch,
                                     std::int32_t num_vertices, T fill_value) {
    const std::int32_t i = static_cast<std::int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    const std::int32_t frame = static_cast<std::int32_t>(blockIdx.y * blockDim.y);
    if (i >= n_targets || frame >= batch) return;
    const std::int32_t o = n_targets * frame + i;
    // Point location writes all four entries as -1 together, and no weights then.
    const std::int32_t a = __ldg(&simplex_vertices[i].x);
    if (a == -1) {
        output[o] = fill_value;
        return;
    }
    const int4 s = __ldg(&simplex_vertices[i]);
    const float4 w = __ldg(&weights[i]);
    const T* frame_input = input + num_vertices * frame;
    output[o] = weighted_sum(__ldg(&frame_input[a]), __ldg(&frame_input[s.y]), __ldg(&frame_input[s.z]),
                             __ldg(&frame_input[s.w]), w);
}

#define VEMTO_INSTANTIATE_INTERPOLATION(T)                                                                   \
    template vemto_error_t interpolation_impl<T>(const vemto_context&, const vemto_interpolation_plan&,      \
                                                 std::int64_t, const float3*, const vemto_tensor_desc&,      \
                                                 const T*, T*, const T&);                                    \
    template __global__ void interp_nearest_kernel<T>(const T*, T*, std::int32_t, const std::int32_t*,       \
                                                      std::int32_t, std::int32_t, T);                        \
    template __global__ void interp_linear_kernel<T>(const T*, T*, std::int32_t, const int4*, const float4*, \
                                                     std::int32_t, std::int32_t, T);
VEMTO_INTERPOLATION_TYPES(VEMTO_INSTANTIATE_INTERPOLATION)
#undef VEMTO_INSTANTIATE_INTERPOLATION

namespace {

vemto_error_t create_plan_checked(vemto_context& ctx, vemto_interpolation_plan** plan, std::int64_t nx,
                                  std::int64_t ny, std::int64_t nz, const float3* grid_points, int method) {
    const nvtx_range range(ctx, "interpolation_plan");
    auto* record = new (std::nothrow) vemto_interpolation_plan;
    if (record == nullptr) {
        *plan = nullptr;
        return VEMTO_STATUS_ALLOCATION_FAILED;
    }
    record->nz = nz;
    record->ny = ny;
    record->nx = nx;
    record->method = method;
    // The context passed its reset check, so its id is still that of the device's primary context.
    record->device = ctx.device;
    record->primary_context_id = ctx.primary_context_id;
    *plan = record;

    const std::int64_t num_vertices = nx * ny * nz;
    device_vector<float3> grid;
    vemto_error_t status = thrust_step([&](auto&) { grid.resize(static_cast<std::size_t>(num_vertices)); });
    if (status == VEMTO_STATUS_SUCCESS) {
        status = cuda_status(cudaMemcpyAsync(thrust::raw_pointer_cast(grid.data()), grid_points,
                                             static_cast<std::size_t>(num_vertices) * sizeof(float3),
                                             cudaMemcpyDeviceToDevice, ctx.stream));
    }
    if (status == VEMTO_STATUS_SUCCESS) {
        status = build_spatial_hash(ctx, nx, ny, nz, grid, record->hash);
    }
    keep_first_error(status, release_storage(grid));
    if (status != VEMTO_STATUS_SUCCESS) {
        (void)destroy_interpolation_plan(record);
        *plan = nullptr;
    }
    return status;
}

vemto_error_t preprocess_checked(vemto_context& ctx, vemto_interpolation_plan& plan, std::int64_t n_targets,
                                 const float3* targets) {
    const nvtx_range range(ctx, "interpolation_preprocess");
    // A failed copy leaves the plan as it was: its results are still those of its own count.
    if (upload_targets(plan.targets, n_targets, targets) != VEMTO_STATUS_SUCCESS) {
        return VEMTO_STATUS_ALLOCATION_FAILED;
    }
    plan.n_targets = n_targets;
    plan.prepared = false;
    const vemto_error_t status =
        plan.method != 0 ? find_simplex(ctx, plan.hash, plan.targets, plan.simplex_vertices, plan.weights)
                         : find_nearest_vertex(ctx, plan.hash, plan.targets, plan.nearest);
    plan.prepared = status == VEMTO_STATUS_SUCCESS;
    return status;
}

template <typename T>
vemto_error_t interpolate_as(vemto_context& ctx, const vemto_interpolation_plan& plan, std::int64_t n_targets,
                             const float3* targets, const vemto_tensor_desc& input_desc, const void* input,
                             void* output, const void* fill_value) {
    T fill;
    std::memcpy(static_cast<void*>(&fill), fill_value, sizeof fill);
    return interpolation_impl<T>(ctx, plan, n_targets, targets, input_desc, static_cast<const T*>(input),
                                 static_cast<T*>(output), fill);
}

vemto_error_t interpolation_checked(vemto_context& ctx, const vemto_interpolation_plan& plan,
                                    std::int64_t n_targets, const float3* targets,
                                    const vemto_tensor_desc& caller_desc, const void* input, void* output,
                                    const void* fill_value) {
    const nvtx_range range(ctx, "interpolation");
    const vemto_tensor_desc input_desc = caller_desc;
    const std::size_t rank = input_desc.dims.size();
    if (rank != 3 && rank != 4) {
        return VEMTO_STATUS_INVALID_DIMENSIONS;
    }
    if (input_desc.dims[rank - 3] != plan.nz || input_desc.dims[rank - 2] != plan.ny ||
        input_desc.dims[rank - 1] != plan.nx) {
        return VEMTO_STATUS_INVALID_DIMENSIONS;
    }
    // The kernels read the input as dense [frame][z][y][x]; any other layout would give wrong values.
    if (!is_dense_row_major(input_desc)) {
        return VEMTO_STATUS_INVALID_DIMENSIONS;
    }
    switch (input_desc.dtype) {
        case VEMTO_TYPE_FLOAT32:
            return interpolate_as<float>(ctx, plan, n_targets, targets, input_desc, input, output,
                                         fill_value);
        case VEMTO_TYPE_COMPLEX_FLOAT32:
            return interpolate_as<float2>(ctx, plan, n_targets, targets, input_desc, input, output,
                                          fill_value);
        case VEMTO_TYPE_FLOAT64:
            return interpolate_as<double>(ctx, plan, n_targets, targets, input_desc, input, output,
                                          fill_value);
        case VEMTO_TYPE_COMPLEX_FLOAT64:
            return interpolate_as<double2>(ctx, plan, n_targets, targets, input_desc, input, output,
                                           fill_value);
        default:
            return VEMTO_STATUS_UNSUPPORTED_DATA_TYPE;
    }
}

}  // namespace

}  // namespace vemto::detail

extern "C" VEMTO_API vemto_error_t vemto_create_interpolation_plan(vemto_context* ctx,
                                                                   vemto_interpolation_plan** plan,
                                                                   int64_t nx, int64_t ny, int64_t nz,
                                                                   const float3* grid_points, int method) {
    if (ctx == nullptr) {
        return VEMTO_STATUS_INVALID_HANDLE;
    }
    const vemto_error_t reset_status = ctx->check_not_reset();
    if (reset_status != VEMTO_STATUS_SUCCESS) {
        return reset_status;
    }
    if (plan == nullptr || grid_points == nullptr) {
        return VEMTO_STATUS_NULL_POINTER;
    }
    // A float3 array like every other of the interface: aligned to a float, whichever way it is read.
    if (!vemto::detail::is_aligned_for<float3>(grid_points)) {
        return VEMTO_STATUS_INVALID_ARGUMENT;
    }
    std::int64_t num_vertices = 0;
    if (nx < 1 || ny < 1 || nz < 1 || __builtin_mul_overflow(nx, ny, &num_vertices) ||
        __builtin_mul_overflow(num_vertices, nz, &num_vertices) ||
        num_vertices > vemto::detail::int32_limit) {
        return VEMTO_STATUS_INVALID_DIMENSIONS;
    }
    // The hash build refuses more tetrahedra than 32-bit indices reach; knowing it now spares the
    // copy of a grid that large.
    if (6 * (nx - 1) * (ny - 1) * (nz - 1) > vemto::detail::int32_limit) {
        return VEMTO_STATUS_INVALID_DIMENSIONS;
    }
    const vemto_error_t pending = vemto::detail::check_no_pending_error();
    if (pending != VEMTO_STATUS_SUCCESS) {
        return pending;
    }
    return vemto::detail::guard_host_exceptions(
        [&] { return vemto::detail::create_plan_checked(*ctx, plan, nx, ny, nz, grid_points, method); });
}

extern "C" VEMTO_API vemto_error_t vemto_interpolation_preprocess(vemto_context* ctx,
                                                                  vemto_interpolation_plan* plan,
                                                                  int64_t n_targets, const float3* targets) {
    if (ctx == nullptr) {
        return VEMTO_STATUS_INVALID_HANDLE;
    }
    const vemto_error_t reset_status = ctx->check_not_reset();
    if (reset_status != VEMTO_STATUS_SUCCESS) {
        return reset_status;
    }
    if (plan == nullptr || targets == nullptr) {
        return VEMTO_STATUS_NULL_POINTER;
    }
    // A plan outlives a reset of its device only to be destroyed, also with a context made since.
    const vemto_error_t plan_reset_status = plan->check_not_reset();
    if (plan_reset_status != VEMTO_STATUS_SUCCESS) {
        return plan_reset_status;
    }
    if (n_targets < 1) {
        return VEMTO_STATUS_INVALID_DIMENSIONS;
    }
    const vemto_error_t pending = vemto::detail::check_no_pending_error();
    if (pending != VEMTO_STATUS_SUCCESS) {
        return pending;
    }
    return vemto::detail::guard_host_exceptions(
        [&] { return vemto::detail::preprocess_checked(*ctx, *plan, n_targets, targets); });
}

extern "C" VEMTO_API vemto_error_t vemto_interpolation(vemto_context* ctx, vemto_interpolation_plan* plan,
                                                       int64_t n_targets, const float3* targets,
                                                       const vemto_tensor_desc* input_desc, const void* input,
                                                       void* output, const void* fill_value) {
    if (ctx == nullptr) {
        return VEMTO_STATUS_INVALID_HANDLE;
    }
    const vemto_error_t reset_status = ctx->check_not_reset();
    if (reset_status != VEMTO_STATUS_SUCCESS) {
        return reset_status;
    }
    if (output == nullptr || fill_value == nullptr || input == nullptr || input_desc == nullptr) {
        return VEMTO_STATUS_NULL_POINTER;
    }
    if (plan == nullptr) {
        return VEMTO_STATUS_NULL_POINTER;
    }
    // The kernels read the input and write the output as whole elements of the input's type.
    if (!vemto::detail::is_aligned_for_element(input, input_desc->dtype) ||
        !vemto::detail::is_aligned_for_element(output, input_desc->dtype)) {
        return VEMTO_STATUS_INVALID_ARGUMENT;
    }
    const vemto_error_t plan_reset_status = plan->check_not_reset();
    if (plan_reset_status != VEMTO_STATUS_SUCCESS) {
        return plan_reset_status;
    }
    if (targets == nullptr && !plan->prepared) {
        return VEMTO_STATUS_INVALID_ARGUMENT;
    }
    if (n_targets < 1) {
        return VEMTO_STATUS_INVALID_DIMENSIONS;
    }
    return vemto::detail::guard_host_exceptions([&] {
        return vemto::detail::interpolation_checked(*ctx, *plan, n_targets, targets, *input_desc, input,
                                                    output, fill_value);
    });
}

extern "C" VEMTO_API vemto_error_t vemto_destroy_interpolation_plan(vemto_context* /*ctx*/,
                                                                    vemto_interpolation_plan* plan) {
    if (plan == nullptr) {
        return VEMTO_STATUS_SUCCESS;
    }
    return vemto::detail::destroy_interpolation_plan(plan);
}
