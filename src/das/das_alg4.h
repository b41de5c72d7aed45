// Algorithm 4 of delay-and-sum as the entry point sees it: the driver, one instance per (input,
// accumulator) element pair of vemto_das. Complex data on devices of compute capability 8.0 and
// above are summed with sparse tensor-core products; the other pairs answer their status at once.
#pragma once

#include <cuda_fp16.h>
#include <vector_types.h>

#include "core/context.h"
#include "core/tensor.h"
#include "vemto.h"

namespace vemto::detail {

// `beta` is the value the caller's pointer held; the descriptors are the entry point's copies.
template <typename Tin, typename Tacc>
vemto_error_t das_alg4_strided(vemto_context& context, const float3* channel_positions,
                               const float4* channel_orientations, float phase_per_sample,
                               const vemto_tensor_desc& input_desc, const Tin* input, const float3* points,
                               const float* point_delays, const float* point_weights, Tacc beta,
                               const vemto_tensor_desc& output_desc, Tacc* output,
                               vemto_compute_type_t compute_type);

#define VEMTO_DAS_ALG4_DRIVER_PAIRS(X) \
    X(__half, float)                   \
    X(float, float)                    \
    X(__half2, float2)                 \
    X(float2, float2)                  \
    X(double, double)                  \
    X(double2, double2)

#define VEMTO_DECLARE_DAS_ALG4_DRIVER(Tin, Tacc)                                                   \
    extern template vemto_error_t das_alg4_strided<Tin, Tacc>(                                     \
        vemto_context&, const float3*, const float4*, float, const vemto_tensor_desc&, const Tin*, \
        const float3*, const float*, const float*, Tacc, const vemto_tensor_desc&, Tacc*,          \
        vemto_compute_type_t);
VEMTO_DAS_ALG4_DRIVER_PAIRS(VEMTO_DECLARE_DAS_ALG4_DRIVER)
#undef VEMTO_DECLARE_DAS_ALG4_DRIVER

}  // namespace vemto::detail
