// The Green's-function sums: vemto_greens -> greens_impl (checks, path choice) -> greens_launch_sm70
// (tensor cores, from compute capability 7.0) or greens_launch_sm53 (single precision) -> the
// kernels of greens_kernel.cuh -> the transposing copy into the caller's output.
#pragma once

#include <cuda_fp16.h>
#include <vector_types.h>

#include <cstdint>

#include "core/context.h"
#include "core/tensor.h"
#include "vemto.h"

namespace vemto::detail {

// Checks the two descriptors (ranks, matching batch and wavenumber extents, extent limits, dense
// row-major strides, element counts) and runs the path the context's compute capability selects.
// The caller has checked the context's device and the pointers.
template <typename T, typename Tout>
vemto_error_t greens_impl(const vemto_context& ctx, const float3* source_positions, const float* wavenumbers,
                          const vemto_tensor_desc& input_desc, const T* input,
                          const float3* observation_positions, const vemto_tensor_desc& output_desc,
                          Tout* output);

// The two paths, on extents that greens_impl has checked. Enqueued on the context's stream; they
// return without waiting. Complex-float input on the tensor-core path is first rounded to complex
// half in a scratch copy.
template <typename T, typename Tout>
vemto_error_t greens_launch_sm70(const vemto_context& ctx, int64_t num_wavenumbers, int64_t num_sources,
                                 const float3* source_positions, const float* wavenumbers, const T* input,
                                 int64_t num_observations, const float3* observation_positions, Tout* output,
                                 int64_t batch_size);
template <typename T, typename Tout>
vemto_error_t greens_launch_sm53(const vemto_context& ctx, int64_t num_wavenumbers, int64_t num_sources,
                                 const float3* source_positions, const float* wavenumbers, const T* input,
                                 int64_t num_observations, const float3* observation_positions, Tout* output,
                                 int64_t batch_size);

// The compiled input element types, the one list of them; the output is complex float.
#define VEMTO_GREENS_INPUT_TYPES(X) \
    X(float2)                       \
    X(__half2)

#define VEMTO_DECLARE_GREENS(T)                                                                             \
    extern template vemto_error_t greens_impl<T, float2>(const vemto_context&, const float3*, const float*, \
                                                         const vemto_tensor_desc&, const T*, const float3*, \
                                                         const vemto_tensor_desc&, float2*);                \
    extern template vemto_error_t greens_launch_sm70<T, float2>(const vemto_context&, int64_t, int64_t,     \
                                                                const float3*, const float*, const T*,      \
                                                                int64_t, const float3*, float2*, int64_t);  \
    extern template vemto_error_t greens_launch_sm53<T, float2>(const vemto_context&, int64_t, int64_t,     \
                                                                const float3*, const float*, const T*,      \
                                                                int64_t, const float3*, float2*, int64_t);
VEMTO_GREENS_INPUT_TYPES(VEMTO_DECLARE_GREENS)
#undef VEMTO_DECLARE_GREENS

}  // namespace vemto::detail
