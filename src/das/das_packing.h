// The frame-innermost copy of a delay-and-sum input that the warp-cooperative kernels read: the
// caller's traces, whatever their strides, rewritten densely as [channel][event][sample][frame] in
// the element type the kernel reads, so that one vector load fetches neighbouring frames of one
// sample. The copy is always made, also for an input that is already dense: it is the transpose
// that the kernels need, and under reduced precision the same pass rounds float data to half.
#pragma once

#include <cuda_fp16.h>
#include <vector_types.h>

#include "core/context.h"
#include "core/scratch_buffer.h"
#include "das/das_params.h"
#include "vemto.h"

namespace vemto::detail {

// Copies `input` (channel, event, sample and frame strides and extents from `params`, in elements of
// Tin) into a block that `packed` takes from the context's allocator, converted to Tcompute: the
// element of channel c, event m, sample s and frame f lands at ((c * T + m) * S + s) * N + f (T
// events, S samples, N = batch_size frames; a 3-D input is one frame with batch stride 0). Work is
// queued on the context's stream; the block stays in `packed`, which hands it back when the caller
// releases it or goes out of scope.
//
// In order: a view that fails the 32-bit index rule gives VEMTO_STATUS_INVALID_DIMENSIONS before
// anything is allocated; a failed allocation gives the allocator's status; a failed copy (an input
// without elements included) gives the copy engine's status. A failed host allocation throws
// std::bad_alloc for the entry point's guard.
template <typename Tin, typename Tcompute>
vemto_error_t pack_frames_innermost(vemto_context& context, const das_problem_params& params,
                                    const Tin* input, scratch_buffer& packed);

// The (input, packed) element pairs: each element type as it is, and float data rounded to half.
#define VEMTO_DAS_PACKING_PAIRS(X) \
    X(__half, __half)              \
    X(float, __half)               \
    X(float, float)                \
    X(__half2, __half2)            \
    X(float2, __half2)             \
    X(float2, float2)

#define VEMTO_DECLARE_DAS_PACKING(Tin, Tcompute)                        \
    extern template vemto_error_t pack_frames_innermost<Tin, Tcompute>( \
        vemto_context&, const das_problem_params&, const Tin*, scratch_buffer&);
VEMTO_DAS_PACKING_PAIRS(VEMTO_DECLARE_DAS_PACKING)
#undef VEMTO_DECLARE_DAS_PACKING

}  // namespace vemto::detail
