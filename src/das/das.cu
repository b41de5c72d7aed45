// The delay-and-sum entry points vemto_das and vemto_das_sparse, and the problem record that the
// algorithm-1 drivers draw from the two descriptors. The entry points check the context, the
// device and the descriptors, pair the element types, read beta, apply the 32-bit index rule and
// hand the call to the driver that the element types and the algorithm selector choose.
#include <cuda_fp16.h>
#include <vector_types.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/alignment.h"
#include "core/context.h"
#include "core/error_utils.h"
#include "core/nvtx_range.h"
#include "core/tensor.h"
#include "das/das_alg1.h"
#include "das/das_alg2.h"
#include "das/das_alg4.h"
#include "das/das_params.h"
#include "vemto.h"

namespace vemto::detail {

namespace {

// Whether the point axes of the output, from `first_point_axis` on, are packed row-major: the
// innermost stride 1 and each outer stride the product of the extents inside it. An axis of extent
// 1 may carry any stride, since it never moves the address.
bool point_axes_packed(const vemto_tensor_desc& output_desc, size_t first_point_axis) {
    int64_t expected_stride = 1;
    for (size_t axis = output_desc.dims.size(); axis-- > first_point_axis;) {
        const int64_t extent = output_desc.dims[axis];
        if (extent != 1 && output_desc.strides[axis] != expected_stride) return false;
        if (__builtin_mul_overflow(expected_stride, extent, &expected_stride)) return false;
    }
    return true;
}

}  // namespace

vemto_error_t get_das_problem_params(const vemto_tensor_desc& input_desc,
                                     const vemto_tensor_desc& output_desc, das_problem_params& params) {
    const size_t input_rank = input_desc.dims.size();
    const size_t output_rank = output_desc.dims.size();
    if (input_rank != 3 && input_rank != 4) return VEMTO_STATUS_INVALID_DIMENSIONS;
    if (output_rank == 0) return VEMTO_STATUS_INVALID_DIMENSIONS;

    // Every field is the low 32 bits of its extent or stride; the 32-bit index rule that both
    // tensors passed keeps every value that addresses an element within range.
    const auto low32 = [](int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); };
    const size_t frame_axes = input_rank == 4 ? 1 : 0;
    params.batched = input_rank == 4;
    params.num_samples = low32(input_desc.dims[frame_axes + 2]);
    params.num_events = low32(input_desc.dims[frame_axes + 1]);
    params.num_channels = low32(input_desc.dims[frame_axes]);
    if (params.batched) {
        params.batch_size = low32(input_desc.dims[0]);
        if (output_rank < 2 || output_desc.dims[0] != static_cast<int64_t>(params.batch_size)) {
            return VEMTO_STATUS_INVALID_DIMENSIONS;
        }
    } else {
        params.batch_size = 1;
    }

    uint32_t num_points = 1;
    for (size_t axis = frame_axes; axis < output_rank; ++axis) {
        num_points *= static_cast<uint32_t>(output_desc.dims[axis]);
    }
    params.num_points = static_cast<int32_t>(num_points);

    params.channel_stride = low32(input_desc.strides[frame_axes]);
    params.event_stride = low32(input_desc.strides[frame_axes + 1]);
    params.sample_stride = low32(input_desc.strides[frame_axes + 2]);
    params.input_batch_stride = params.batched ? low32(input_desc.strides[0]) : 0;
    params.output_batch_stride = params.batched ? low32(output_desc.strides[0]) : 0;

    // The kernel writes frame b of point p at b * frame stride + p. That stays inside the described
    // output, and gives every cell one thread, only when the point axes are packed and frames do
    // not overlap. The layout is refused even when there are no points, so that a layout the
    // kernel cannot honour never depends on the extents of one call.
    if (!point_axes_packed(output_desc, frame_axes)) return VEMTO_STATUS_INVALID_DIMENSIONS;
    if (params.batched && params.batch_size > 1) {
        const int64_t frame_stride = output_desc.strides[0];
        const int64_t frame_distance = frame_stride < 0 ? -frame_stride : frame_stride;
        if (frame_stride == INT64_MIN || frame_distance < params.num_points)
            return VEMTO_STATUS_INVALID_DIMENSIONS;
    }

    if (params.sample_stride != 1) return VEMTO_STATUS_INVALID_ARGUMENT;
    return VEMTO_STATUS_SUCCESS;
}

namespace {

// The arguments of one call as the entry point received them.
struct das_request {
    vemto_context& context;
    const float3* channel_positions;
    const float4* channel_orientations;
    float phase_per_sample;
    const vemto_tensor_desc& input_desc;
    const void* input;
    const float3* points;
    const float* point_delays;
    const float* point_weights;
    int num_sparse;
    const int* sparse_indices;
    const void* beta;
    const vemto_tensor_desc& output_desc;
    void* output;
    vemto_compute_type_t compute_type;
    uint32_t algorithm;
};

// Steps after the pairing, for one (input, accumulator) pair: beta, the 32-bit rule, the selector.
template <typename Tin, typename Tacc, bool sparse>
vemto_error_t dispatch(const das_request& request) {
    // A null beta has no value to read.
    if (request.beta == nullptr) return VEMTO_STATUS_NULL_POINTER;
    Tacc beta;
    std::memcpy(&beta, request.beta, sizeof(Tacc));

    if (!can_use_int32_indexing(request.input_desc)) return VEMTO_STATUS_INVALID_DIMENSIONS;
    if (!can_use_int32_indexing(request.output_desc)) return VEMTO_STATUS_INVALID_DIMENSIONS;

    const Tin* input = static_cast<const Tin*>(request.input);
    Tacc* output = static_cast<Tacc*>(request.output);
    if (request.algorithm == VEMTO_DAS_ALGORITHM_DEFAULT || request.algorithm == VEMTO_DAS_ALGORITHM_1) {
        if constexpr (sparse) {
            return das_alg1_sparse<Tin, Tacc>(
                request.context, request.channel_positions, request.channel_orientations,
                request.phase_per_sample, request.input_desc, input, request.points, request.point_delays,
                request.point_weights, request.num_sparse, request.sparse_indices, beta, request.output_desc,
                output, request.compute_type);
        } else {
            return das_alg1_strided<Tin, Tacc>(
                request.context, request.channel_positions, request.channel_orientations,
                request.phase_per_sample, request.input_desc, input, request.points, request.point_delays,
                request.point_weights, beta, request.output_desc, output, request.compute_type);
        }
    }
    if constexpr (sparse) {
        return VEMTO_STATUS_INVALID_ARGUMENT;  // the sparse form has algorithm 1 only
    } else if constexpr (std::is_same_v<Tacc, double> || std::is_same_v<Tacc, double2>) {
        return VEMTO_STATUS_UNSUPPORTED_DATA_TYPE;  // double data has algorithm 1 only
    } else {
        if (request.algorithm == VEMTO_DAS_ALGORITHM_2) {
            return das_alg2_strided<Tin, Tacc>(
                request.context, request.channel_positions, request.channel_orientations,
                request.phase_per_sample, request.input_desc, input, request.points, request.point_delays,
                request.point_weights, beta, request.output_desc, output, request.compute_type);
        }
        if (request.algorithm == VEMTO_DAS_ALGORITHM_4) {
            return das_alg4_strided<Tin, Tacc>(
                request.context, request.channel_positions, request.channel_orientations,
                request.phase_per_sample, request.input_desc, input, request.points, request.point_delays,
                request.point_weights, beta, request.output_desc, output, request.compute_type);
        }
        return VEMTO_STATUS_INVALID_ARGUMENT;
    }
}

// Pairs the input element type with the output element type it requires.
template <bool sparse>
vemto_error_t pair_and_dispatch(const das_request& request) {
    const vemto_data_type_t output_type = request.output_desc.dtype;
    const auto required = [&](vemto_data_type_t type) { return output_type == type; };
    switch (request.input_desc.dtype) {
        case VEMTO_TYPE_FLOAT32:
            if (!required(VEMTO_TYPE_FLOAT32)) break;
            return dispatch<float, float, sparse>(request);
        case VEMTO_TYPE_FLOAT16:
            if (!required(VEMTO_TYPE_FLOAT32)) break;
            return dispatch<__half, float, sparse>(request);
        case VEMTO_TYPE_COMPLEX_FLOAT32:
            if (!required(VEMTO_TYPE_COMPLEX_FLOAT32)) break;
            return dispatch<float2, float2, sparse>(request);
        case VEMTO_TYPE_COMPLEX_FLOAT16:
            if (!required(VEMTO_TYPE_COMPLEX_FLOAT32)) break;
            return dispatch<__half2, float2, sparse>(request);
        case VEMTO_TYPE_FLOAT64:
            if (!required(VEMTO_TYPE_FLOAT64)) break;
            return dispatch<double, double, sparse>(request);
        case VEMTO_TYPE_COMPLEX_FLOAT64:
            if (!required(VEMTO_TYPE_COMPLEX_FLOAT64)) break;
            return dispatch<double2, double2, sparse>(request);
        default:
            break;
    }
    return VEMTO_STATUS_UNSUPPORTED_DATA_TYPE;
}

// The common road of both entry points: context, device, descriptors, copies, range, pairing.
template <bool sparse>
vemto_error_t das_entry(vemto_context* context, const float3* channel_positions,
                        const float4* channel_orientations, float phase_per_sample,
                        const vemto_tensor_desc* input_desc, const void* input, const float3* points,
                        const float* point_delays, const float* point_weights, int num_sparse,
                        const int* sparse_indices, const void* beta, const vemto_tensor_desc* output_desc,
                        void* output, vemto_compute_type_t compute_type, vemto_das_algorithm_t algorithm) {
    if (context == nullptr) return VEMTO_STATUS_INVALID_HANDLE;
    const vemto_error_t device_status = context->check_device();
    if (device_status != VEMTO_STATUS_SUCCESS) return device_status;
    if (output_desc == nullptr || input_desc == nullptr) return VEMTO_STATUS_NULL_POINTER;
    // The arrays the kernel reads or writes; a null one would fault on the device, which a GPU
    // reports as a sticky error that ends every later call of the process. Orientations are
    // optional.
    if (channel_positions == nullptr || input == nullptr || points == nullptr || point_delays == nullptr ||
        point_weights == nullptr || output == nullptr || (sparse && sparse_indices == nullptr)) {
        return VEMTO_STATUS_NULL_POINTER;
    }
    // Each array as the kernels and the packing copy read it: the input and output as their
    // descriptors' element types, positions and rows as floats, orientations as whole float4s
    // (null, when absent, passes).
    if (!is_aligned_for<float3>(channel_positions) || !is_aligned_for<float4>(channel_orientations) ||
        !is_aligned_for_element(input, input_desc->dtype) || !is_aligned_for<float3>(points) ||
        !is_aligned_for<float>(point_delays) || !is_aligned_for<float>(point_weights) ||
        !is_aligned_for_element(output, output_desc->dtype) || !is_aligned_for<int>(sparse_indices)) {
        return VEMTO_STATUS_INVALID_ARGUMENT;
    }

    return guard_host_exceptions([&]() -> vemto_error_t {
        // The copies outlive the range: it closes first, then they are released.
        const vemto_tensor_desc input_copy = *input_desc;
        const vemto_tensor_desc output_copy = *output_desc;
        const nvtx_range range(*context, sparse ? "das_sparse" : "das");
        const das_request request{*context,
                                  channel_positions,
                                  channel_orientations,
                                  phase_per_sample,
                                  input_copy,
                                  input,
                                  points,
                                  point_delays,
                                  point_weights,
                                  num_sparse,
                                  sparse_indices,
                                  beta,
                                  output_copy,
                                  output,
                                  compute_type,
                                  static_cast<uint32_t>(algorithm)};
        return pair_and_dispatch<sparse>(request);
    });
}

}  // namespace

}  // namespace vemto::detail

extern "C" {

VEMTO_API vemto_error_t vemto_das(vemto_context* context, const float3* channel_positions,
                                  const float4* channel_orientations, float phase_per_sample,
                                  const vemto_tensor_desc* input_desc, const void* input,
                                  const float3* points, const float* point_delays, const float* point_weights,
                                  const void* beta, const vemto_tensor_desc* output_desc, void* output,
                                  vemto_compute_type_t compute_type, vemto_das_algorithm_t algorithm) {
    return vemto::detail::das_entry<false>(context, channel_positions, channel_orientations, phase_per_sample,
                                           input_desc, input, points, point_delays, point_weights, 0, nullptr,
                                           beta, output_desc, output, compute_type, algorithm);
}

VEMTO_API vemto_error_t vemto_das_sparse(vemto_context* context, const float3* channel_positions,
                                         const float4* channel_orientations, float phase_per_sample,
                                         const vemto_tensor_desc* input_desc, const void* input,
                                         const float3* points, const float* point_delays,
                                         const float* point_weights, int num_sparse,
                                         const int* sparse_indices, const void* beta,
                                         const vemto_tensor_desc* output_desc, void* output,
                                         vemto_compute_type_t compute_type, vemto_das_algorithm_t algorithm) {
    return vemto::detail::das_entry<true>(context, channel_positions, channel_orientations, phase_per_sample,
                                          input_desc, input, points, point_delays, point_weights, num_sparse,
                                          sparse_indices, beta, output_desc, output, compute_type, algorithm);
}

}  // extern "C"
