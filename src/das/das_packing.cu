// The frame-innermost copy of a delay-and-sum input; see das_packing.h.
#include "das/das_packing.h"

#include <cstdint>
#include <vector>

#include "core/tensor.h"
#include "core/type_utils.h"
#include "layout/contiguous_copy.h"

namespace vemto::detail {

template <typename Tin, typename Tcompute>
vemto_error_t pack_frames_innermost(vemto_context& context, const das_problem_params& params,
                                    const Tin* input, scratch_buffer& packed) {
    // The caller's input read in the order channel, event, sample, frame; the copy engine writes it
    // densely in that order. The view's host lists go when this function returns.
    vemto_tensor_desc view;
    view.dims =
        std::vector<int64_t>{params.num_channels, params.num_events, params.num_samples, params.batch_size};
    view.strides = std::vector<int64_t>{params.channel_stride, params.event_stride, params.sample_stride,
                                        params.input_batch_stride};
    view.dtype = data_type_of_v<Tcompute>;
    // A negative extent (a 32-bit field of a larger one) describes no tensor, as the copy engine says.
    for (const int64_t extent : view.dims) {
        if (extent < 0) return VEMTO_STATUS_INVALID_DIMENSIONS;
    }
    if (!can_use_int32_indexing(view)) return VEMTO_STATUS_INVALID_DIMENSIONS;

    // The four extents are 32-bit, so their product fits 64 bits before the element size is applied;
    // the index rule just passed bounds it by 2^31 - 1 anyway.
    const uint64_t elements =
        static_cast<uint64_t>(params.num_channels) * static_cast<uint64_t>(params.num_events) *
        static_cast<uint64_t>(params.num_samples) * static_cast<uint64_t>(params.batch_size);
    const vemto_error_t allocated = packed.allocate(elements * element_size(view.dtype));
    if (allocated != VEMTO_STATUS_SUCCESS) return allocated;

    return contiguous_copy_impl<Tin, Tcompute>(context, view, input, packed.as<Tcompute>());
}

#define VEMTO_DEFINE_DAS_PACKING(Tin, Tcompute)                                                            \
    template vemto_error_t pack_frames_innermost<Tin, Tcompute>(vemto_context&, const das_problem_params&, \
                                                                const Tin*, scratch_buffer&);
VEMTO_DAS_PACKING_PAIRS(VEMTO_DEFINE_DAS_PACKING)

}  // namespace vemto::detail
