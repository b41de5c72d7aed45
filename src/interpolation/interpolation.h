// Grid interpolation: the plan record shared by the four entry points, the execution template and
// the two interpolation kernels.
#pragma once

#include <vector_types.h>

#include <cstdint>

#include "core/context.h"
#include "core/tensor.h"
#include "interpolation/spatial_hash.h"
#include "interpolation/thrust_seam.h"
#include "vemto.h"

struct vemto_interpolation_plan {
    vemto::detail::spatial_hash hash;  // built once at creation, only read afterwards
    std::int64_t nz = 0;               // vertices along z, the slowest grid axis
    std::int64_t ny = 0;
    std::int64_t nx = 0;      // the fastest axis: vertex (x, y, z) is (z * ny + y) * nx + x
    std::int32_t method = 0;  // 0 nearest vertex, anything else barycentric
    // The cache of the last preparation: targets, and the location results of the plan's method.
    vemto::detail::device_vector<float3> targets;
    vemto::detail::device_vector<std::int32_t> nearest;
    vemto::detail::device_vector<int4> simplex_vertices;
    vemto::detail::device_vector<float4> weights;  // unwritten where simplex_vertices holds -1
    std::int64_t n_targets = 0;
    bool prepared = false;  // the results are valid for n_targets targets
    // The device the plan was made on (its context's, which the caller keeps current) and the id
    // of that device's primary context then. A device reset destroys that primary context and
    // frees every block of the plan; the next primary context has another id.
    std::int32_t device = 0;
    unsigned long long primary_context_id = 0;

    // VEMTO_STATUS_INVALID_STATE when the plan's device has been reset since the plan was made (or
    // the driver cannot tell): its blocks then belong to nobody, or to the caller.
    vemto_error_t check_not_reset() const {
        unsigned long long id = 0;
        if (!vemto::detail::current_primary_context_id(device, id) || id != primary_context_id) {
            return VEMTO_STATUS_INVALID_STATE;
        }
        return VEMTO_STATUS_SUCCESS;
    }
};

namespace vemto::detail {

// Interpolates `input` (dense [frame][z][y][x], described by `input_desc`) to the targets, using the
// plan's cached location when it is prepared for `n_targets` (then `targets` is not read), else
// locating the `n_targets` host points of `targets` for this call alone. Writes the dense
// [frame][target] output; targets in no tetrahedron get `fill_value`. T is float, float2, double
// or double2.
template <typename T>
vemto_error_t interpolation_impl(const vemto_context& ctx, const vemto_interpolation_plan& plan,
                                 std::int64_t n_targets, const float3* targets,
                                 const vemto_tensor_desc& input_desc, const T* input, T* output,
                                 const T& fill_value);

// Releases every vector of the plan (reverse field order, then the hash's) and deletes it; a failed
// release does not stop the others and makes the status VEMTO_STATUS_CUDA_RUNTIME_ERROR. After a
// reset of the plan's device nothing is freed: the vectors' storage is abandoned, and the status is
// VEMTO_STATUS_SUCCESS.
vemto_error_t destroy_interpolation_plan(vemto_interpolation_plan* plan) noexcept;

template <typename T>
__global__ void interp_nearest_kernel(const T* __restrict__ input, T* output, std::int32_t n_targets,
                                      const std::int32_t* __restrict__ nearest, std::int32_t batch,
                                      std::int32_t num_vertices, T fill_value);

template <typename T>
__global__ void interp_linear_kernel(const T* __restrict__ input, T* output, std::int32_t n_targets,
                                     const int4* __restrict__ simplex_vertices,
                                     const float4* __restrict__ weights, std::int32_t batch,
                                     std::int32_t num_vertices, T fill_value);

}  // namespace vemto::detail
