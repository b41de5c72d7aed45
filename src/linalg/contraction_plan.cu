// Contraction planning: vemto_create_contraction checks the three descriptors and their mode
// labels, sorts the labels into free, batch and contracted groups, searches the arrangements of the
// groups for the one whose permuting copies cost least, and records the cuBLAS parameters and the
// scratch blocks that execution needs. Host code only; nothing is enqueued.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/error_utils.h"
#include "core/nvtx_range.h"
#include "core/tensor.h"
#include "linalg/contraction.h"
#include "vemto.h"

namespace vemto::detail {

namespace {

constexpr int64_t no_cost_yet = std::numeric_limits<int64_t>::max();

bool extents_positive(const vemto_tensor_desc& desc) {
    return std::all_of(desc.dims.begin(), desc.dims.end(), [](int64_t extent) { return extent >= 1; });
}

// Every size the plan forms (group products, leading dimensions, batch strides, costs' totals) is
// at most a tensor's element count, so counts that fit in 64 bits keep the arithmetic defined.
bool element_count_fits(const vemto_tensor_desc& desc) {
    int64_t count = 1;
    for (const int64_t extent : desc.dims) {
        if (__builtin_mul_overflow(count, extent, &count)) return false;
    }
    return true;
}

bool is_identity(const std::vector<int64_t>& perm) {
    for (size_t i = 0; i < perm.size(); ++i) {
        if (perm[i] != static_cast<int64_t>(i)) return false;
    }
    return true;
}

// A label's axis in one tensor; a label repeated within one list answers false.
bool map_axes(const std::vector<int32_t>& labels, std::unordered_map<int32_t, size_t>& axes) {
    for (size_t axis = 0; axis < labels.size(); ++axis) {
        if (!axes.emplace(labels[axis], axis).second) return false;
    }
    return true;
}

// The labels of the three tensors, their kinds and the group sizes.
struct label_groups {
    std::vector<int32_t> a_labels, b_labels, c_labels;
    std::unordered_map<int32_t, size_t> a_axes, b_axes, c_axes;
    std::vector<int32_t> free_a, free_b, batch, contracted;  // in A's (free-B: B's) label order
    int64_t m = 1, n = 1, k = 1, l = 1;
};

vemto_error_t classify(const vemto_contraction_plan& plan, label_groups& groups) {
    if (!map_axes(groups.a_labels, groups.a_axes) || !map_axes(groups.b_labels, groups.b_axes) ||
        !map_axes(groups.c_labels, groups.c_axes)) {
        return VEMTO_STATUS_INVALID_ARGUMENT;
    }
    for (const int32_t label : groups.c_labels) {
        if (groups.a_axes.count(label) == 0 && groups.b_axes.count(label) == 0)
            return VEMTO_STATUS_INVALID_ARGUMENT;
    }

    std::unordered_map<int32_t, mode_kind> kinds;
    const auto extent_in = [](const vemto_tensor_desc& desc, const std::unordered_map<int32_t, size_t>& axes,
                              int32_t label) { return desc.dims[axes.at(label)]; };
    const auto classify_label = [&](int32_t label) -> bool {
        const bool in_a = groups.a_axes.count(label) != 0;
        const bool in_b = groups.b_axes.count(label) != 0;
        const bool in_c = groups.c_axes.count(label) != 0;
        if (in_a && in_b) {
            const int64_t extent = extent_in(plan.a_desc, groups.a_axes, label);
            if (extent_in(plan.b_desc, groups.b_axes, label) != extent) return false;
            if (in_c && extent_in(plan.c_desc, groups.c_axes, label) != extent) return false;
            kinds[label] = in_c ? mode_kind::batch : mode_kind::contracted;
            return true;
        }
        // In one operand only: free, and then C must carry it with the same extent.
        if (!in_c) return false;
        const int64_t extent = in_a ? extent_in(plan.a_desc, groups.a_axes, label)
                                    : extent_in(plan.b_desc, groups.b_axes, label);
        if (extent_in(plan.c_desc, groups.c_axes, label) != extent) return false;
        kinds[label] = mode_kind::free;
        return true;
    };
    for (const int32_t label : groups.a_labels) {
        if (!classify_label(label)) return VEMTO_STATUS_INVALID_ARGUMENT;
    }
    for (const int32_t label : groups.b_labels) {
        if (!classify_label(label)) return VEMTO_STATUS_INVALID_ARGUMENT;
    }

    std::vector<int32_t> unused_batch, unused_contracted;
    group_modes(groups.a_labels, kinds, groups.free_a, groups.batch, groups.contracted);
    group_modes(groups.b_labels, kinds, groups.free_b, unused_batch, unused_contracted);
    groups.m = combined_mode_size(groups.free_a, plan.a_desc.dims, groups.a_axes);
    groups.n = combined_mode_size(groups.free_b, plan.b_desc.dims, groups.b_axes);
    groups.k = combined_mode_size(groups.contracted, plan.a_desc.dims, groups.a_axes);
    groups.l = combined_mode_size(groups.batch, plan.a_desc.dims, groups.a_axes);
    return VEMTO_STATUS_SUCCESS;
}

// Number of orders of a group of `size` labels, times `factor`, saturating above `limit`.
int64_t times_orders(int64_t factor, size_t size, int64_t limit) {
    for (size_t i = 2; i <= size; ++i) {
        if (__builtin_mul_overflow(factor, static_cast<int64_t>(i), &factor) || factor > limit)
            return limit + 1;
    }
    return factor;
}

// The arrangement of an operand for one flag pair, outermost first.
void arrange(bool batch_first, bool contracted_last, const std::vector<int32_t>& batch,
             const std::vector<int32_t>& contracted, const std::vector<int32_t>& free_modes,
             std::vector<int32_t>& arrangement) {
    arrangement.clear();
    const auto append = [&](const std::vector<int32_t>& group) {
        arrangement.insert(arrangement.end(), group.begin(), group.end());
    };
    if (batch_first) {
        append(batch);
        append(contracted_last ? free_modes : contracted);
        append(contracted_last ? contracted : free_modes);
    } else {
        append(contracted_last ? free_modes : contracted);
        append(batch);
        append(contracted_last ? contracted : free_modes);
    }
}

// Leading dimension and batch stride of an operand arrangement; f is M for A and N for B.
void operand_layout(bool batch_first, bool contracted_last, int64_t f, int64_t k, int64_t l, int64_t& ld,
                    int64_t& batch_stride) {
    if (batch_first) {
        ld = contracted_last ? k : f;
        batch_stride = f * k;
    } else {
        ld = contracted_last ? k * l : f * l;
        batch_stride = contracted_last ? k : f;
    }
}

// The best arrangement found so far, and what the plan needs of it.
struct best_layout {
    int64_t total = no_cost_yet;
    bool a_batch_first = false, a_contracted_last = false;
    bool b_batch_first = false, b_contracted_last = false;
    bool swap_operands = false, c_batch_first = false;
    std::vector<int64_t> perm_a, perm_b, perm_c;
};

// Evaluates candidates in the order the arrangement search enumerates them and keeps the first
// strictly lowest total. Nothing is stored per candidate: planning memory does not grow with the
// number of candidates.
class layout_search {
public:
    layout_search(const vemto_contraction_plan& plan, const label_groups& groups)
        : plan_(plan), groups_(groups) {}

    // Every order of every group, or (above the bound) the orders of appearance only.
    vemto_error_t run(bool exhaustive) {
        std::vector<int32_t> batch = groups_.batch;
        std::vector<int32_t> contracted = groups_.contracted;
        std::vector<int32_t> free_a = groups_.free_a;
        std::vector<int32_t> free_b = groups_.free_b;
        if (!exhaustive) return visit_a(batch, contracted, free_a, free_b);
        std::sort(batch.begin(), batch.end());
        do {
            std::sort(contracted.begin(), contracted.end());
            do {
                std::sort(free_a.begin(), free_a.end());
                do {
                    const vemto_error_t status = visit_a(batch, contracted, free_a, free_b, true);
                    if (status != VEMTO_STATUS_SUCCESS) return status;
                } while (std::next_permutation(free_a.begin(), free_a.end()));
            } while (std::next_permutation(contracted.begin(), contracted.end()));
        } while (std::next_permutation(batch.begin(), batch.end()));
        return VEMTO_STATUS_SUCCESS;
    }

    const best_layout& best() const { return best_; }

private:
    // The four A arrangements of one choice of batch, contracted and free-A orders; for each, the
    // free-B orders (all of them when `all_free_b`, else B's own order).
    vemto_error_t visit_a(const std::vector<int32_t>& batch, const std::vector<int32_t>& contracted,
                          const std::vector<int32_t>& free_a, std::vector<int32_t>& free_b,
                          bool all_free_b = false) {
        for (const bool a_batch_first : {false, true}) {
            for (const bool a_contracted_last : {false, true}) {
                arrange(a_batch_first, a_contracted_last, batch, contracted, free_a, arrangement_);
                if (modes_to_permutation(groups_.a_labels, arrangement_, perm_a_) != 0) {
                    return VEMTO_STATUS_INVALID_ARGUMENT;
                }
                const int64_t cost_a = estimate_permutation_cost(plan_.a_desc.dims, perm_a_);
                if (all_free_b) std::sort(free_b.begin(), free_b.end());
                do {
                    const vemto_error_t status =
                        visit_b(batch, contracted, free_a, free_b, a_batch_first, a_contracted_last, cost_a);
                    if (status != VEMTO_STATUS_SUCCESS) return status;
                } while (all_free_b && std::next_permutation(free_b.begin(), free_b.end()));
            }
        }
        return VEMTO_STATUS_SUCCESS;
    }

    vemto_error_t visit_b(const std::vector<int32_t>& batch, const std::vector<int32_t>& contracted,
                          const std::vector<int32_t>& free_a, const std::vector<int32_t>& free_b,
                          bool a_batch_first, bool a_contracted_last, int64_t cost_a) {
        for (const bool b_batch_first : {false, true}) {
            for (const bool b_contracted_last : {false, true}) {
                arrange(b_batch_first, b_contracted_last, batch, contracted, free_b, arrangement_);
                if (modes_to_permutation(groups_.b_labels, arrangement_, perm_b_) != 0) {
                    return VEMTO_STATUS_INVALID_ARGUMENT;
                }
                const int64_t cost_b = estimate_permutation_cost(plan_.b_desc.dims, perm_b_);
                for (const bool swap_operands : {false, true}) {
                    const std::vector<int32_t>& g1 = swap_operands ? free_a : free_b;
                    const std::vector<int32_t>& g2 = swap_operands ? free_b : free_a;
                    for (const bool c_batch_first : {false, true}) {
                        output_.clear();
                        if (c_batch_first) output_.insert(output_.end(), batch.begin(), batch.end());
                        output_.insert(output_.end(), g1.begin(), g1.end());
                        if (!c_batch_first) output_.insert(output_.end(), batch.begin(), batch.end());
                        output_.insert(output_.end(), g2.begin(), g2.end());
                        if (modes_to_permutation(output_, groups_.c_labels, perm_c_) != 0) {
                            return VEMTO_STATUS_INVALID_ARGUMENT;
                        }
                        // The arrangement's extents: C's extent of the label at each position.
                        output_shape_.assign(output_.size(), 0);
                        for (size_t axis = 0; axis < perm_c_.size(); ++axis) {
                            output_shape_[static_cast<size_t>(perm_c_[axis])] = plan_.c_desc.dims[axis];
                        }
                        const int64_t cost_c = estimate_permutation_cost(output_shape_, perm_c_);
                        int64_t total = 0;
                        if (__builtin_add_overflow(cost_a, cost_b, &total) ||
                            __builtin_add_overflow(total, cost_c, &total)) {
                            total = no_cost_yet;
                        }
                        if (total < best_.total) {
                            best_.total = total;
                            best_.a_batch_first = a_batch_first;
                            best_.a_contracted_last = a_contracted_last;
                            best_.b_batch_first = b_batch_first;
                            best_.b_contracted_last = b_contracted_last;
                            best_.swap_operands = swap_operands;
                            best_.c_batch_first = c_batch_first;
                            best_.perm_a = perm_a_;
                            best_.perm_b = perm_b_;
                            best_.perm_c = perm_c_;
                        }
                    }
                }
            }
        }
        return VEMTO_STATUS_SUCCESS;
    }

    const vemto_contraction_plan& plan_;
    const label_groups& groups_;
    best_layout best_;
    // Working space, reused by every candidate.
    std::vector<int32_t> arrangement_, output_;
    std::vector<int64_t> perm_a_, perm_b_, perm_c_, output_shape_;
};

// Fills the plan's cuBLAS fields from the chosen arrangement.
void record_layout(const best_layout& best, const label_groups& groups, vemto_contraction_plan& plan) {
    int64_t a_ld = 0, a_stride = 0, b_ld = 0, b_stride = 0;
    operand_layout(best.a_batch_first, best.a_contracted_last, groups.m, groups.k, groups.l, a_ld, a_stride);
    operand_layout(best.b_batch_first, best.b_contracted_last, groups.n, groups.k, groups.l, b_ld, b_stride);
    plan.swap_operands = best.swap_operands;
    plan.k = groups.k;
    if (!best.swap_operands) {
        plan.m = groups.m;
        plan.n = groups.n;
        plan.trans_a = best.a_contracted_last;
        plan.trans_b = !best.b_contracted_last;
        plan.lda = a_ld;
        plan.stride_a = a_stride;
        plan.ldb = b_ld;
        plan.stride_b = b_stride;
    } else {
        plan.m = groups.n;
        plan.n = groups.m;
        plan.trans_a = best.b_contracted_last;
        plan.trans_b = !best.a_contracted_last;
        plan.lda = b_ld;
        plan.stride_a = b_stride;
        plan.ldb = a_ld;
        plan.stride_b = a_stride;
    }
    if (best.c_batch_first) {
        plan.ldc = plan.m;
        plan.stride_c = plan.m * plan.n;
    } else {
        plan.ldc = groups.l * plan.m;
        plan.stride_c = plan.m;
    }
    plan.batch_count = groups.l;
    plan.perm_a = best.perm_a;
    plan.perm_b = best.perm_b;
    plan.perm_c = best.perm_c;
}

// Everything after the plan record exists: labels, search, layout, scratch blocks.
vemto_error_t fill_plan(const vemto_context& ctx, vemto_contraction_plan& plan, label_groups& groups) {
    const vemto_error_t classified = classify(plan, groups);
    if (classified != VEMTO_STATUS_SUCCESS) return classified;

    int64_t candidates = 16;
    for (const auto* group : {&groups.batch, &groups.contracted, &groups.free_a, &groups.free_b}) {
        candidates = times_orders(candidates, group->size(), max_exhaustive_candidates);
    }
    layout_search search(plan, groups);
    const vemto_error_t searched = search.run(candidates <= max_exhaustive_candidates);
    if (searched != VEMTO_STATUS_SUCCESS) return searched;
    if (search.best().total == no_cost_yet) return VEMTO_STATUS_INTERNAL_ERROR;
    record_layout(search.best(), groups, plan);

    // An operand that needs no permutation is read in place as dense row-major; one that is not
    // dense gets a copy too, which makes it so.
    plan.permute_a = !is_identity(plan.perm_a) || !is_dense_row_major(plan.a_desc);
    plan.permute_b = !is_identity(plan.perm_b) || !is_dense_row_major(plan.b_desc);
    plan.permute_c = !is_identity(plan.perm_c);

    // Planning takes device memory for its blocks, so it refuses to start under a caller's pending
    // error as every operation that uses the device does (also when this plan needs no block, so
    // that the answer does not depend on the shapes), and leaves that error for the caller.
    const vemto_error_t pending = check_no_pending_error();
    if (pending != VEMTO_STATUS_SUCCESS) return pending;
    const struct {
        bool needed;
        const vemto_tensor_desc& desc;
        plan_buffer& buffer;
    } blocks[] = {{plan.permute_a, plan.a_desc, plan.buffer_a},
                  {plan.permute_b, plan.b_desc, plan.buffer_b},
                  {plan.permute_c, plan.c_desc, plan.buffer_c}};
    for (const auto& block : blocks) {
        if (!block.needed) continue;
        void* address = nullptr;
        const vemto_error_t allocated = ctx.device_alloc(block.desc.nbytes(), &address);
        if (allocated != VEMTO_STATUS_SUCCESS) return allocated;
        block.buffer.context = &ctx;
        block.buffer.block = address;
    }
    return VEMTO_STATUS_SUCCESS;
}

vemto_error_t create_contraction(const vemto_context& ctx, vemto_contraction_plan** plan,
                                 const vemto_tensor_desc& a_desc, const int32_t* a_modes,
                                 const vemto_tensor_desc& b_desc, const int32_t* b_modes,
                                 const vemto_tensor_desc& c_desc, const int32_t* c_modes) {
    if (!is_dense_row_major(c_desc)) return VEMTO_STATUS_INVALID_DIMENSIONS;
    if (b_desc.dtype != a_desc.dtype || c_desc.dtype != a_desc.dtype)
        return VEMTO_STATUS_UNSUPPORTED_DATA_TYPE;
    for (const vemto_tensor_desc* desc : {&a_desc, &b_desc, &c_desc}) {
        if (!extents_positive(*desc) || !element_count_fits(*desc)) return VEMTO_STATUS_INVALID_DIMENSIONS;
    }

    // Until the record exists, a failure leaves *plan alone.
    label_groups groups;
    const vemto_error_t copied = guard_host_exceptions([&] {
        groups.a_labels.assign(a_modes, a_modes + a_desc.dims.size());
        groups.b_labels.assign(b_modes, b_modes + b_desc.dims.size());
        groups.c_labels.assign(c_modes, c_modes + c_desc.dims.size());
        return VEMTO_STATUS_SUCCESS;
    });
    if (copied != VEMTO_STATUS_SUCCESS) return copied;

    vemto_contraction_plan* record = new (std::nothrow) vemto_contraction_plan;
    *plan = record;
    if (record == nullptr) return VEMTO_STATUS_ALLOCATION_FAILED;
    const vemto_error_t status = guard_host_exceptions([&] {
        record->a_desc = a_desc;
        record->b_desc = b_desc;
        record->c_desc = c_desc;
        return fill_plan(ctx, *record, groups);
    });
    if (status != VEMTO_STATUS_SUCCESS) {
        delete record;
        *plan = nullptr;
    }
    return status;
}

}  // namespace

}  // namespace vemto::detail

extern "C" VEMTO_API vemto_error_t
vemto_create_contraction(vemto_context* ctx, vemto_contraction_plan** plan, const vemto_tensor_desc* a_desc,
                         const int32_t* a_modes, const vemto_tensor_desc* b_desc, const int32_t* b_modes,
                         const vemto_tensor_desc* c_desc, const int32_t* c_modes) {
    if (ctx == nullptr) return VEMTO_STATUS_INVALID_HANDLE;
    if (plan == nullptr || a_desc == nullptr || a_modes == nullptr || b_desc == nullptr ||
        b_modes == nullptr || c_desc == nullptr || c_modes == nullptr) {
        return VEMTO_STATUS_NULL_POINTER;
    }
    const vemto_error_t device_status = ctx->check_device();
    if (device_status != VEMTO_STATUS_SUCCESS) return device_status;
    const vemto::detail::nvtx_range range(*ctx, "einsum_plan");
    return vemto::detail::create_contraction(*ctx, plan, *a_desc, a_modes, *b_desc, b_modes, *c_desc,
                                             c_modes);
}
