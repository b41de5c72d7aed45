// Einsum-style tensor contraction: the plan record, the layout search's small helpers and the
// execution template. vemto_create_contraction (contraction_plan.cu) classifies the mode labels,
// searches the operand and result arrangements by a permutation cost model and records the cuBLAS
// parameters; vemto_contraction (contraction.cu) runs the plan as at most two permuting copies, one
// cuBLAS product and at most one more copy.
//
// The helpers are defined here, inline, so that the tests check them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/tensor.h"
#include "vemto.h"

namespace vemto::detail {

// A scratch block of a plan and the context whose allocator supplied it (both null when unused).
struct plan_buffer {
    const vemto_context* context = nullptr;
    void* block = nullptr;
};

}  // namespace vemto::detail

struct vemto_contraction_plan {
    vemto_tensor_desc a_desc;
    vemto_tensor_desc b_desc;
    vemto_tensor_desc c_desc;
    // swap_operands: B is the first cuBLAS operand. A permute flag: that tensor passes through its
    // scratch block (its permutation is not the identity, or an operand is not dense row-major).
    bool swap_operands = false;
    bool permute_a = false;
    bool permute_b = false;
    bool permute_c = false;
    // perm_a, perm_b: position j holds the operand axis of the label at position j of its
    // arrangement. perm_c: position j holds the position within the product's output arrangement
    // of the label of C's axis j.
    std::vector<int64_t> perm_a;
    std::vector<int64_t> perm_b;
    std::vector<int64_t> perm_c;
    bool trans_a = false;
    bool trans_b = false;
    int64_t m = 0;
    int64_t n = 0;
    int64_t k = 0;
    int64_t lda = 0;
    int64_t ldb = 0;
    int64_t ldc = 0;
    int64_t stride_a = 0;
    int64_t stride_b = 0;
    int64_t stride_c = 0;
    int64_t batch_count = 0;
    vemto::detail::plan_buffer buffer_a;
    vemto::detail::plan_buffer buffer_b;
    vemto::detail::plan_buffer buffer_c;

    vemto_contraction_plan() = default;
    vemto_contraction_plan(const vemto_contraction_plan&) = delete;
    vemto_contraction_plan& operator=(const vemto_contraction_plan&) = delete;
    // Hands the blocks back, C's first, to the allocators they came from; statuses are not looked
    // at (a plan goes whatever happens). After a reset of the device the blocks are abandoned: the
    // reset freed them, and the runtime may since have given their addresses to the caller.
    ~vemto_contraction_plan() {
        for (vemto::detail::plan_buffer* buffer : {&buffer_c, &buffer_b, &buffer_a}) {
            if (buffer->block != nullptr && buffer->context != nullptr && buffer->context->is_alive() &&
                buffer->context->check_not_reset() == VEMTO_STATUS_SUCCESS) {
                (void)buffer->context->device_free(buffer->block);
            }
            buffer->block = nullptr;
            buffer->context = nullptr;
        }
    }
};

namespace vemto::detail {

enum class mode_kind { free, batch, contracted };

// Planning visits every order of every group while their number, (batch)! (contracted)!
// (free-A)! (free-B)! times 16 flag combinations, stays at or below this; above it, only the
// orders in which the labels appear in A (and the free-B labels in B). The slowest searches at the
// bound take 0.1 to 0.4 s on the (shared) development machine (benchmarks/contraction_planning.cpp);
// one more label in a group would multiply that by up to 9.
inline constexpr int64_t max_exhaustive_candidates = 16 * 40320;  // 16 x 8!

// Empties the three lists, then appends each label, in list order, to the list of its kind.
inline int group_modes(const std::vector<int32_t>& labels,
                       const std::unordered_map<int32_t, mode_kind>& kinds, std::vector<int32_t>& free_modes,
                       std::vector<int32_t>& batch_modes, std::vector<int32_t>& contracted_modes) {
    free_modes.clear();
    batch_modes.clear();
    contracted_modes.clear();
    for (const int32_t label : labels) {
        switch (kinds.at(label)) {
            case mode_kind::free:
                free_modes.push_back(label);
                break;
            case mode_kind::batch:
                batch_modes.push_back(label);
                break;
            case mode_kind::contracted:
                contracted_modes.push_back(label);
                break;
        }
    }
    return 0;
}

// Product of the extents at the axes of the listed labels that `axes` holds (others skipped; an
// empty list gives 1). The planner has checked that every product it forms fits in 64 bits.
inline int64_t combined_mode_size(const std::vector<int32_t>& labels, const std::vector<int64_t>& dims,
                                  const std::unordered_map<int32_t, size_t>& axes) {
    int64_t size = 1;
    for (const int32_t label : labels) {
        const auto found = axes.find(label);
        if (found != axes.end()) size *= dims[found->second];
    }
    return size;
}

// For each label of `second`, the position of its first occurrence in `first`; 1 (and a partial
// result) when a label of `second` is missing from `first`.
inline int modes_to_permutation(const std::vector<int32_t>& first, const std::vector<int32_t>& second,
                                std::vector<int64_t>& permutation) {
    permutation.clear();
    for (const int32_t label : second) {
        size_t position = 0;
        while (position < first.size() && first[position] != label) ++position;
        if (position == first.size()) return 1;
        permutation.push_back(static_cast<int64_t>(position));
    }
    return 0;
}

// Positions 0 to n-1 sorted by ascending perm value: for a permutation, i lands at perm[i].
inline std::vector<int64_t> invert_permutation(const std::vector<int64_t>& perm) {
    std::vector<int64_t> positions(perm.size());
    for (size_t i = 0; i < perm.size(); ++i) positions[i] = static_cast<int64_t>(i);
    // A stable insertion sort keeps equal values (a non-permutation) in position order.
    for (size_t i = 1; i < positions.size(); ++i) {
        const int64_t moving = positions[i];
        size_t j = i;
        while (j > 0 && perm[static_cast<size_t>(positions[j - 1])] > perm[static_cast<size_t>(moving)]) {
            positions[j] = positions[j - 1];
            --j;
        }
        positions[j] = moving;
    }
    return positions;
}

// Moving an axis by d positions costs d times the number of elements in the other axes; the
// identity costs 0. Positions whose entry is outside the rank, or whose extent is not positive,
// are skipped. Sums and products saturate at 2^63 - 1 instead of overflowing.
inline int64_t estimate_permutation_cost(const std::vector<int64_t>& shape,
                                         const std::vector<int64_t>& perm) {
    constexpr int64_t saturated = std::numeric_limits<int64_t>::max();
    const int64_t rank = static_cast<int64_t>(shape.size());
    int64_t total = 1;
    for (const int64_t extent : shape) {
        if (__builtin_mul_overflow(total, extent, &total)) total = saturated;
    }
    int64_t cost = 0;
    for (int64_t i = 0; i < rank && i < static_cast<int64_t>(perm.size()); ++i) {
        const int64_t p = perm[static_cast<size_t>(i)];
        if (p < 0 || p >= rank || shape[static_cast<size_t>(p)] <= 0) continue;
        const int64_t distance = i > p ? i - p : p - i;
        int64_t term = 0;
        if (__builtin_mul_overflow(total / shape[static_cast<size_t>(p)], distance, &term) ||
            __builtin_add_overflow(cost, term, &cost)) {
            cost = saturated;
        }
    }
    return cost;
}

// Executes a plan on data of element type T (one of __half, float, __half2, float2, double,
// double2) on the context's stream. The caller has checked the context, the device and the plan.
template <typename T>
vemto_error_t contraction_impl(const vemto_context& ctx, const vemto_contraction_plan& plan, const T* a,
                               const T* b, T* c);

}  // namespace vemto::detail
