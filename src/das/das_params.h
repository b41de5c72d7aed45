// The record that describes one delay-and-sum call to the drivers and launchers of every algorithm,
// the one function that fills it from the call's two tensor descriptors.
#pragma once

#include <vector_types.h>

#include <cstdint>

#include "core/tensor.h"
#include "vemto.h"

namespace vemto::detail {

// Sizes and strides of one call, all 32-bit as the kernels take them. The rows of point_delays,
// point_weights and sparse_indices are num_points values apart, whatever the output frame stride.
struct das_problem_params {
    int32_t num_samples = 0;
    int32_t num_events = 0;
    int32_t num_channels = 0;
    int32_t batch_size = 0;
    int32_t num_points = 0;  // product of the output's point extents
    int32_t channel_stride = 0;
    int32_t event_stride = 0;
    int32_t sample_stride = 0;
    int32_t input_batch_stride = 0;   // 0 for a 3-D input
    int32_t output_batch_stride = 0;  // 0 for a 3-D input
    bool batched = false;             // the input has a frame axis (rank 4)
    int32_t num_sparse = 0;           // event rows per point of the sparse form; 0 for dense calls
};

// Fills `params` (every field but num_sparse) from the input [frame][channel][event][sample] or
// [channel][event][sample] and the output [frame][point...] or [point...]. Shape faults give
// VEMTO_STATUS_INVALID_DIMENSIONS; an input sample stride other than 1 gives
// VEMTO_STATUS_INVALID_ARGUMENT, tested after every shape rule.
vemto_error_t get_das_problem_params(const vemto_tensor_desc& input_desc,
                                     const vemto_tensor_desc& output_desc, das_problem_params& params);

// The arguments of one call as a driver hands them to the launcher instance it chose, in every
// algorithm. Only algorithm 1's sparse form reads sparse_indices.
template <typename Tin, typename Tacc>
struct das_launch_args {
    vemto_context& context;
    const das_problem_params& params;
    const float3* channel_positions;
    const float4* channel_orientations;
    float phase_per_sample;
    const Tin* input;
    const float3* points;
    const float* point_delays;
    const float* point_weights;
    Tacc beta;
    Tacc* output;
    const int* sparse_indices = nullptr;
};

// True when L rows of num_points entries can be addressed with 32-bit signed offsets.
inline bool das_rows_fit_int32(int32_t num_rows, int32_t num_points) {
    return static_cast<int64_t>(num_rows) * static_cast<int64_t>(num_points) <= INT32_MAX;
}

}  // namespace vemto::detail
