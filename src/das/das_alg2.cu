// Delay-and-sum algorithm 2 on the host: the driver, which checks the shapes, reads the tuning
// variables and picks the points per warp and frames per block, and the shape dispatcher, which
// picks the element type the kernel reads and the frames per vector load and calls one launcher
// member. Neither allocates nor enqueues anything: every status of their own comes before the
// launcher runs. The launcher members and the kernels are compiled in das_alg2_launch_*.cu.
#include "das/das_alg2.h"

#include <cuda_fp16.h>

#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "das/das_alg2_shape.h"
#include "das/das_params.h"

namespace vemto::detail {

namespace {

// Whether a launcher member exists: a lane holds at least one load of frames, and one load is at
// most 16 bytes.
template <typename Tcompute, int frames_per_load, int points_per_warp, int frames_per_block>
inline constexpr bool alg2_member_exists = 32 * frames_per_load <=
                                           points_per_warp* frames_per_block&& frames_per_load *
                                               sizeof(Tcompute) <=
                                           16;

template <typename Tin, typename Tacc, typename Tcompute, int frames_per_load, int points_per_warp,
          int frames_per_block>
vemto_error_t launch(const das_launch_args<Tin, Tacc>& call) {
    if constexpr (alg2_member_exists<Tcompute, frames_per_load, points_per_warp, frames_per_block>) {
        return das_alg2_launch<Tin, Tacc, Tcompute, frames_per_load, points_per_warp, frames_per_block>(
            call.context, call.params, call.channel_positions, call.channel_orientations,
            call.phase_per_sample, call.input, call.points, call.point_delays, call.point_weights, call.beta,
            call.output);
    } else {
        (void)call;
        return VEMTO_STATUS_INTERNAL_ERROR;  // the dispatcher caps frames_per_load below these
    }
}

template <typename Tin, typename Tacc, typename Tcompute, int points_per_warp, int frames_per_block>
vemto_error_t launch_with_load(int frames_per_load, const das_launch_args<Tin, Tacc>& call) {
    switch (frames_per_load) {
        case 1:
            return launch<Tin, Tacc, Tcompute, 1, points_per_warp, frames_per_block>(call);
        case 2:
            return launch<Tin, Tacc, Tcompute, 2, points_per_warp, frames_per_block>(call);
        default:
            return launch<Tin, Tacc, Tcompute, 4, points_per_warp, frames_per_block>(call);
    }
}

template <typename Tin, typename Tacc, typename Tcompute, int points_per_warp>
vemto_error_t launch_with_shape(int frames_per_block, const das_launch_args<Tin, Tacc>& call) {
    const int frames_per_load = das_alg2_frames_per_load(call.params.batch_size, points_per_warp,
                                                         frames_per_block, std::is_same_v<Tcompute, float2>);
    switch (frames_per_block) {
        case 8:
            if constexpr (points_per_warp == 4)
                return launch_with_load<Tin, Tacc, Tcompute, 4, 8>(frames_per_load, call);
            break;
        case 16:
            if constexpr (points_per_warp >= 2) {
                return launch_with_load<Tin, Tacc, Tcompute, points_per_warp, 16>(frames_per_load, call);
            }
            break;
        case 32:
            return launch_with_load<Tin, Tacc, Tcompute, points_per_warp, 32>(frames_per_load, call);
        case 64:
            return launch_with_load<Tin, Tacc, Tcompute, points_per_warp, 64>(frames_per_load, call);
        default:
            break;
    }
    return VEMTO_STATUS_INTERNAL_ERROR;  // the dispatcher lets no other frames_per_block through
}

}  // namespace

// The shape dispatcher for one points_per_warp: frames_per_block, then the read type, then the
// frames per load.
template <typename Tin, typename Tacc, int points_per_warp>
vemto_error_t das_alg2_dispatch_n(int frames_per_block, vemto_context& context,
                                  const das_problem_params& params, const float3* channel_positions,
                                  const float4* channel_orientations, float phase_per_sample,
                                  const Tin* input, const float3* points, const float* point_delays,
                                  const float* point_weights, Tacc beta, Tacc* output,
                                  vemto_compute_type_t compute_type) {
    if (!das_alg2_frames_per_block_allowed(points_per_warp, frames_per_block))
        return VEMTO_STATUS_INVALID_ARGUMENT;
    const bool reduced = static_cast<int32_t>(compute_type) == VEMTO_COMPUTE_REDUCED;
    const das_launch_args<Tin, Tacc> call{
        context, params, channel_positions, channel_orientations, phase_per_sample,
        input,   points, point_delays,      point_weights,        beta,
        output};
    if constexpr (std::is_same_v<Tin, __half> || std::is_same_v<Tin, __half2>) {
        // Half data has no lower precision to be read in.
        if (reduced) return VEMTO_STATUS_UNSUPPORTED_DATA_TYPE;
        return launch_with_shape<Tin, Tacc, Tin, points_per_warp>(frames_per_block, call);
    } else if constexpr (std::is_same_v<Tin, float>) {
        if (reduced) return launch_with_shape<Tin, Tacc, __half, points_per_warp>(frames_per_block, call);
        return launch_with_shape<Tin, Tacc, float, points_per_warp>(frames_per_block, call);
    } else {
        static_assert(std::is_same_v<Tin, float2>, "unexpected input type");
        if (reduced) return launch_with_shape<Tin, Tacc, __half2, points_per_warp>(frames_per_block, call);
        return launch_with_shape<Tin, Tacc, float2, points_per_warp>(frames_per_block, call);
    }
}

template <typename Tin, typename Tacc>
vemto_error_t das_alg2_strided(vemto_context& context, const float3* channel_positions,
                               const float4* channel_orientations, float phase_per_sample,
                               const vemto_tensor_desc& input_desc, const Tin* input, const float3* points,
                               const float* point_delays, const float* point_weights, Tacc beta,
                               const vemto_tensor_desc& output_desc, Tacc* output,
                               vemto_compute_type_t compute_type) {
    if constexpr (std::is_same_v<Tacc, double> || std::is_same_v<Tacc, double2>) {
        // Double data has algorithm 1 only; nothing is read.
        (void)context, (void)channel_positions, (void)channel_orientations, (void)phase_per_sample;
        (void)input_desc, (void)input, (void)points, (void)point_delays, (void)point_weights, (void)beta;
        (void)output_desc, (void)output, (void)compute_type;
        return VEMTO_STATUS_UNSUPPORTED_DATA_TYPE;
    } else {
        das_problem_params params;
        params.num_sparse = 0;
        const vemto_error_t shaped = get_das_problem_params(input_desc, output_desc, params);
        if (shaped != VEMTO_STATUS_SUCCESS) return shaped;
        // The constant table holds 4096 positions; the tap word carries a sample index in 16 bits.
        if (params.num_channels > das_alg2_max_channels) return VEMTO_STATUS_INVALID_DIMENSIONS;
        if (params.num_samples > das_alg2_max_samples) return VEMTO_STATUS_INVALID_DIMENSIONS;

        // Read on every call, in this order, whatever the shapes that follow.
        const int32_t least_points_per_warp = das_alg2_read_setting("VEMTO_ALG2_M", 2);
        const int32_t most_frames_per_block = das_alg2_read_setting("VEMTO_ALG2_N", 64);

        if (params.batch_size < 1) return VEMTO_STATUS_INVALID_DIMENSIONS;
        const das_alg2_block_shape shape =
            das_alg2_choose_block_shape(params.batch_size, least_points_per_warp, most_frames_per_block);
        if (shape.status != VEMTO_STATUS_SUCCESS) return shape.status;

        const int block_frames = shape.frames_per_block;
        switch (shape.points_per_warp) {
            case 1:
                return das_alg2_dispatch_n<Tin, Tacc, 1>(
                    block_frames, context, params, channel_positions, channel_orientations, phase_per_sample,
                    input, points, point_delays, point_weights, beta, output, compute_type);
            case 2:
                return das_alg2_dispatch_n<Tin, Tacc, 2>(
                    block_frames, context, params, channel_positions, channel_orientations, phase_per_sample,
                    input, points, point_delays, point_weights, beta, output, compute_type);
            case 4:
                return das_alg2_dispatch_n<Tin, Tacc, 4>(
                    block_frames, context, params, channel_positions, channel_orientations, phase_per_sample,
                    input, points, point_delays, point_weights, beta, output, compute_type);
            default:
                return VEMTO_STATUS_INVALID_ARGUMENT;  // no kernel has 8 or more points per warp
        }
    }
}

#define VEMTO_DEFINE_DAS_ALG2_DRIVER(Tin, Tacc)                                                    \
    template vemto_error_t das_alg2_strided<Tin, Tacc>(                                            \
        vemto_context&, const float3*, const float4*, float, const vemto_tensor_desc&, const Tin*, \
        const float3*, const float*, const float*, Tacc, const vemto_tensor_desc&, Tacc*,          \
        vemto_compute_type_t);
VEMTO_DAS_ALG2_DRIVER_PAIRS(VEMTO_DEFINE_DAS_ALG2_DRIVER)

}  // namespace vemto::detail
