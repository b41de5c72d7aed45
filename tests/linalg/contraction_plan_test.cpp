// Contraction planning: the plan's fields for the worked examples and edge cases (read from the plan
// record), the cost model and its tie rule, the helpers of the search, the bounded search, and the
// statuses and the *plan rule of every refusal.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#include "contraction_test_support.h"
#include "linalg/contraction.h"
#include "support/nvtx_recording.h"
#include "support/platform.h"
#include "vemto.h"

namespace {

using contraction_test::desc_ptr;
using contraction_test::make_desc;
using contraction_test::plan_ptr;

using ContractionPlan = vemto_test::ContextTest;

struct planned {
    vemto_error_t status;
    plan_ptr plan;
};

planned plan_for(vemto_context* context, const std::vector<int32_t>& a_modes,
                 const std::vector<int64_t>& a_dims, const std::vector<int32_t>& b_modes,
                 const std::vector<int64_t>& b_dims, const std::vector<int32_t>& c_modes,
                 const std::vector<int64_t>& c_dims, vemto_data_type_t type = VEMTO_TYPE_FLOAT32) {
    const desc_ptr a = make_desc(a_dims, {}, type);
    const desc_ptr b = make_desc(b_dims, {}, type);
    const desc_ptr c = make_desc(c_dims, {}, type);
    vemto_contraction_plan* raw = nullptr;
    const vemto_error_t status = vemto_create_contraction(context, &raw, a.get(), a_modes.data(), b.get(),
                                                          b_modes.data(), c.get(), c_modes.data());
    return {status, plan_ptr(raw)};
}

using perm = std::vector<int64_t>;

// ---- worked examples and edge cases ----------------------------------------------------------------

TEST_F(ContractionPlan, MatrixProductNeedsNoCopies) {
    const int64_t I = 3, K = 4, J = 5;
    auto planned = plan_for(context, {1, 3}, {I, K}, {3, 2}, {K, J}, {1, 2}, {I, J});
    ASSERT_EQ(planned.status, VEMTO_STATUS_SUCCESS);
    const vemto_contraction_plan& p = *planned.plan;
    EXPECT_FALSE(p.permute_a || p.permute_b || p.permute_c);
    EXPECT_TRUE(p.swap_operands);
    EXPECT_EQ(p.m, J);
    EXPECT_EQ(p.n, I);
    EXPECT_EQ(p.k, K);
    EXPECT_FALSE(p.trans_a);
    EXPECT_FALSE(p.trans_b);
    EXPECT_EQ(p.lda, J);
    EXPECT_EQ(p.ldb, K);
    EXPECT_EQ(p.ldc, J);
    EXPECT_EQ(p.batch_count, 1);
    EXPECT_EQ(p.buffer_a.block, nullptr);
    EXPECT_EQ(p.buffer_b.block, nullptr);
    EXPECT_EQ(p.buffer_c.block, nullptr);
    EXPECT_EQ(p.perm_a, (perm{0, 1}));
    EXPECT_EQ(p.perm_b, (perm{0, 1}));
    EXPECT_EQ(p.perm_c, (perm{0, 1}));
}

TEST_F(ContractionPlan, BatchedProductWithTheBatchFirstEverywhere) {
    const int64_t Bt = 2, I = 3, K = 4, J = 5;
    auto planned = plan_for(context, {9, 1, 3}, {Bt, I, K}, {9, 3, 2}, {Bt, K, J}, {9, 1, 2}, {Bt, I, J});
    ASSERT_EQ(planned.status, VEMTO_STATUS_SUCCESS);
    const vemto_contraction_plan& p = *planned.plan;
    EXPECT_FALSE(p.permute_a || p.permute_b || p.permute_c);
    EXPECT_TRUE(p.swap_operands);
    EXPECT_EQ(p.m, J);
    EXPECT_EQ(p.n, I);
    EXPECT_EQ(p.k, K);
    EXPECT_FALSE(p.trans_a);
    EXPECT_FALSE(p.trans_b);
    EXPECT_EQ(p.lda, J);
    EXPECT_EQ(p.stride_a, J * K);
    EXPECT_EQ(p.ldb, K);
    EXPECT_EQ(p.stride_b, I * K);
    EXPECT_EQ(p.ldc, J);
    EXPECT_EQ(p.stride_c, J * I);
    EXPECT_EQ(p.batch_count, Bt);
}

TEST_F(ContractionPlan, TransposedResultNeedsNoResultCopy) {
    const int64_t I = 3, K = 4, J = 5;
    auto planned = plan_for(context, {1, 3}, {I, K}, {3, 2}, {K, J}, {2, 1}, {J, I});
    ASSERT_EQ(planned.status, VEMTO_STATUS_SUCCESS);
    const vemto_contraction_plan& p = *planned.plan;
    EXPECT_FALSE(p.permute_a || p.permute_b || p.permute_c);
    EXPECT_FALSE(p.swap_operands);
    EXPECT_EQ(p.m, I);
    EXPECT_EQ(p.n, J);
    EXPECT_TRUE(p.trans_a);
    EXPECT_TRUE(p.trans_b);
    EXPECT_EQ(p.lda, K);
    EXPECT_EQ(p.ldb, J);
    EXPECT_EQ(p.ldc, I);
}

TEST_F(ContractionPlan, OuterProductHasUnitInnerDimension) {
    auto planned = plan_for(context, {1}, {3}, {2}, {4}, {1, 2}, {3, 4});
    ASSERT_EQ(planned.status, VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(planned.plan->k, 1);
    EXPECT_EQ(planned.plan->batch_count, 1);
    EXPECT_EQ(planned.plan->m * planned.plan->n, 12);
}

// The very first candidate totals 0, and later zero totals do not replace it.
TEST_F(ContractionPlan, ElementwiseProductKeepsTheFirstZeroTotal) {
    const int64_t I = 3, J = 4;
    auto planned = plan_for(context, {1, 2}, {I, J}, {1, 2}, {I, J}, {1, 2}, {I, J});
    ASSERT_EQ(planned.status, VEMTO_STATUS_SUCCESS);
    const vemto_contraction_plan& p = *planned.plan;
    EXPECT_FALSE(p.permute_a || p.permute_b || p.permute_c);
    EXPECT_FALSE(p.swap_operands);
    EXPECT_EQ(p.m, 1);
    EXPECT_EQ(p.n, 1);
    EXPECT_EQ(p.k, 1);
    EXPECT_EQ(p.batch_count, I * J);
    EXPECT_FALSE(p.trans_a);
    EXPECT_TRUE(p.trans_b);
    EXPECT_EQ(p.lda, I * J);
    EXPECT_EQ(p.ldb, I * J);
    EXPECT_EQ(p.ldc, I * J);
    EXPECT_EQ(p.stride_a, 1);
    EXPECT_EQ(p.stride_b, 1);
    EXPECT_EQ(p.stride_c, 1);
}

// A (i, k, l), B (k, j), C (i, l, j), I = 2, K = 3, L = 4: no arrangement is A's own order. The costs
// of A's arrangements (T = 24 elements) are (k, i, l) 24/3 + 24/2 = 20, (i, l, k) 24/4 + 24/3 = 14,
// (k, l, i) 38 and (l, i, k) 32; B and the result need no copy in the cheapest, so A is arranged
// (i, l, k).
TEST_F(ContractionPlan, CostModelPicksTheCheapestOperandCopy) {
    const int64_t I = 2, K = 3, L = 4, J = 5;
    auto planned = plan_for(context, {1, 3, 4}, {I, K, L}, {3, 2}, {K, J}, {1, 4, 2}, {I, L, J});
    ASSERT_EQ(planned.status, VEMTO_STATUS_SUCCESS);
    const vemto_contraction_plan& p = *planned.plan;
    EXPECT_TRUE(p.permute_a);
    EXPECT_EQ(p.perm_a, (perm{0, 2, 1}));
    EXPECT_FALSE(p.permute_b);
    EXPECT_FALSE(p.permute_c);
    ASSERT_NE(p.buffer_a.block, nullptr);
    EXPECT_EQ(p.buffer_a.context, context);
    EXPECT_EQ(p.buffer_b.block, nullptr);
    EXPECT_EQ(p.buffer_c.block, nullptr);
    EXPECT_TRUE(p.swap_operands);
    EXPECT_EQ(p.m, J);
    EXPECT_EQ(p.n, I * L);
    EXPECT_EQ(p.k, K);
    EXPECT_FALSE(p.trans_a);
    EXPECT_FALSE(p.trans_b);
    EXPECT_EQ(p.lda, J);
    EXPECT_EQ(p.ldb, K);
    EXPECT_EQ(p.ldc, J);
}

// A result whose labels no output arrangement can match needs its own copy: C (l, i, j) with i and
// l free in A and j free in B interleaves the two operands' groups the other way round.
TEST_F(ContractionPlan, ResultCopyWhenNoArrangementMatchesC) {
    auto planned = plan_for(context, {1, 3, 4}, {2, 3, 2}, {3, 2}, {3, 2}, {4, 2, 1}, {2, 2, 2});
    ASSERT_EQ(planned.status, VEMTO_STATUS_SUCCESS);
    const vemto_contraction_plan& p = *planned.plan;
    EXPECT_TRUE(p.permute_c);
    ASSERT_NE(p.buffer_c.block, nullptr);
    EXPECT_EQ(p.buffer_c.context, context);
}

// An operand that needs no permutation but is not dense row-major is copied densely.
TEST_F(ContractionPlan, NonDenseOperandWithIdentityPermutationGetsItsCopy) {
    const int64_t I = 3, K = 4, J = 5;
    const desc_ptr a = make_desc({I, K}, {8, 1}, VEMTO_TYPE_FLOAT32);  // padded rows
    const desc_ptr b = make_desc({K, J}, {}, VEMTO_TYPE_FLOAT32);
    const desc_ptr c = make_desc({I, J}, {}, VEMTO_TYPE_FLOAT32);
    const int32_t a_modes[] = {1, 3}, b_modes[] = {3, 2}, c_modes[] = {1, 2};
    vemto_contraction_plan* raw = nullptr;
    ASSERT_EQ(vemto_create_contraction(context, &raw, a.get(), a_modes, b.get(), b_modes, c.get(), c_modes),
              VEMTO_STATUS_SUCCESS);
    plan_ptr plan(raw);
    EXPECT_EQ(plan->perm_a, (perm{0, 1}));
    EXPECT_TRUE(plan->permute_a);
    EXPECT_NE(plan->buffer_a.block, nullptr);
    EXPECT_FALSE(plan->permute_b);
    // The plan keeps its own copies of the descriptors.
    EXPECT_EQ(plan->a_desc.strides, (perm{8, 1}));
    EXPECT_EQ(plan->c_desc.dims, (perm{I, J}));
}

// The dot product: batch_count, m and n all 1.
TEST_F(ContractionPlan, DotProductShape) {
    auto planned = plan_for(context, {1, 3}, {1, 7}, {2, 3}, {1, 7}, {1, 2}, {1, 1});
    ASSERT_EQ(planned.status, VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(planned.plan->batch_count, 1);
    EXPECT_EQ(planned.plan->m, 1);
    EXPECT_EQ(planned.plan->n, 1);
    EXPECT_EQ(planned.plan->k, 7);
}

// Element types are not refused by planning: 16-bit integers and complex half plan.
TEST_F(ContractionPlan, EveryEqualElementTypePlans) {
    for (const vemto_data_type_t type : {VEMTO_TYPE_INT16, VEMTO_TYPE_COMPLEX_FLOAT16, VEMTO_TYPE_INT32}) {
        auto planned = plan_for(context, {1, 3}, {2, 2}, {3, 2}, {2, 2}, {1, 2}, {2, 2}, type);
        EXPECT_EQ(planned.status, VEMTO_STATUS_SUCCESS) << type;
        EXPECT_NE(planned.plan, nullptr);
    }
}

// ---- the bounded search ------------------------------------------------------------------------------

// Past the bound (9 contracted labels: 16 x 9! candidates) only the orders of appearance are tried:
// with B's contracted labels in A's order nothing is copied; in another order, B is copied.
TEST_F(ContractionPlan, PastTheBoundTheOrdersOfAppearanceAreUsed) {
    std::vector<int32_t> a_modes = {1}, b_modes, reversed_b_modes;
    std::vector<int64_t> a_dims = {3}, b_dims, reversed_b_dims;
    for (int32_t label = 10; label < 19; ++label) {
        a_modes.push_back(label);
        b_modes.push_back(label);
        a_dims.push_back(label % 3 == 0 ? 2 : 1);
        b_dims.push_back(label % 3 == 0 ? 2 : 1);
    }
    b_modes.push_back(2);
    b_dims.push_back(4);
    reversed_b_modes.assign(b_modes.rbegin() + 1, b_modes.rend());
    reversed_b_modes.push_back(2);
    reversed_b_dims.assign(b_dims.rbegin() + 1, b_dims.rend());
    reversed_b_dims.push_back(4);

    auto same = plan_for(context, a_modes, a_dims, b_modes, b_dims, {1, 2}, {3, 4});
    ASSERT_EQ(same.status, VEMTO_STATUS_SUCCESS);
    EXPECT_FALSE(same.plan->permute_a || same.plan->permute_b || same.plan->permute_c);
    EXPECT_EQ(same.plan->k, 8);
    EXPECT_EQ(same.plan->m * same.plan->n, 12);

    auto reversed = plan_for(context, a_modes, a_dims, reversed_b_modes, reversed_b_dims, {1, 2}, {3, 4});
    ASSERT_EQ(reversed.status, VEMTO_STATUS_SUCCESS);
    EXPECT_FALSE(reversed.plan->permute_a);
    EXPECT_TRUE(reversed.plan->permute_b);
    EXPECT_EQ(reversed.plan->k, 8);
}

// A (k1, i, k2) and B (k2, k1, j): A is copied whatever the order of the contracted group, and the
// search takes the order that spares B a copy (total 22) over A's own order (total 26: A (i, k1, k2)
// costs 10, B (k1, k2, j) 16). A arranged (k2, k1, i) and (i, k2, k1) both cost 22: the first
// visited, contracted before free, is kept.
TEST_F(ContractionPlan, SearchChoosesTheGroupOrderThatSparesACopy) {
    auto planned = plan_for(context, {10, 1, 11}, {2, 3, 2}, {11, 10, 2}, {2, 2, 4}, {1, 2}, {3, 4});
    ASSERT_EQ(planned.status, VEMTO_STATUS_SUCCESS);
    EXPECT_TRUE(planned.plan->permute_a);
    EXPECT_EQ(planned.plan->perm_a, (perm{2, 0, 1}));
    EXPECT_FALSE(planned.plan->permute_b);
    EXPECT_FALSE(planned.plan->permute_c);
}

// The same at the bound (eight contracted labels: 16 x 8! candidates, all visited), six of extent 1
// behind the two of the case above.
TEST_F(ContractionPlan, AtTheBoundTheSearchIsStillExhaustive) {
    std::vector<int32_t> a_modes = {10, 1, 11}, b_modes = {11, 10};
    std::vector<int64_t> a_dims = {2, 3, 2}, b_dims = {2, 2};
    for (int32_t label = 12; label < 18; ++label) {
        a_modes.push_back(label);
        a_dims.push_back(1);
        b_modes.push_back(label);
        b_dims.push_back(1);
    }
    b_modes.push_back(2);
    b_dims.push_back(4);
    auto planned = plan_for(context, a_modes, a_dims, b_modes, b_dims, {1, 2}, {3, 4});
    ASSERT_EQ(planned.status, VEMTO_STATUS_SUCCESS);
    EXPECT_TRUE(planned.plan->permute_a);
    EXPECT_FALSE(planned.plan->permute_b);
    EXPECT_EQ(planned.plan->k, 4);
    // Past the bound (one more contracted label) A's order is kept: then B is the one copied.
    a_modes.push_back(18);
    a_dims.push_back(1);
    b_modes.insert(b_modes.end() - 1, 18);
    b_dims.insert(b_dims.end() - 1, 1);
    auto past = plan_for(context, a_modes, a_dims, b_modes, b_dims, {1, 2}, {3, 4});
    ASSERT_EQ(past.status, VEMTO_STATUS_SUCCESS);
    EXPECT_TRUE(past.plan->permute_b);
    EXPECT_EQ(past.plan->k, 4);
}

// ---- helpers ------------------------------------------------------------------------------------------

TEST(ContractionHelpers, EstimatePermutationCost) {
    using vemto::detail::estimate_permutation_cost;
    EXPECT_EQ(estimate_permutation_cost({}, {}), 0);
    EXPECT_EQ(estimate_permutation_cost({2, 3, 4}, {0, 1, 2}), 0);
    // Swap of the last two axes: (24/4) * 1 + (24/3) * 1.
    EXPECT_EQ(estimate_permutation_cost({2, 3, 4}, {0, 2, 1}), 14);
    // Rotation (2, 0, 1): (24/4) * 2 + (24/2) * 1 + (24/3) * 1.
    EXPECT_EQ(estimate_permutation_cost({2, 3, 4}, {2, 0, 1}), 32);
    // Entries outside the rank and extents that are not positive are skipped.
    EXPECT_EQ(estimate_permutation_cost({2, 3}, {5, -1}), 0);
    EXPECT_EQ(estimate_permutation_cost({2, 0}, {1, 0}), 0);
    // No overflow: the cost saturates.
    const int64_t big = int64_t{1} << 40;
    EXPECT_EQ(estimate_permutation_cost({big, big, 2}, {2, 1, 0}), std::numeric_limits<int64_t>::max());
}

TEST(ContractionHelpers, PermutationsAndGroups) {
    using namespace vemto::detail;
    std::vector<int64_t> permutation;
    EXPECT_EQ(modes_to_permutation({5, 7, 9}, {9, 5, 7}, permutation), 0);
    EXPECT_EQ(permutation, (perm{2, 0, 1}));
    EXPECT_EQ(modes_to_permutation({5, 7}, {7, 8}, permutation), 1);
    EXPECT_EQ(invert_permutation({2, 0, 1}), (perm{1, 2, 0}));
    EXPECT_EQ(invert_permutation({}), (perm{}));

    const std::unordered_map<int32_t, mode_kind> kinds = {
        {1, mode_kind::free}, {2, mode_kind::batch}, {3, mode_kind::contracted}, {4, mode_kind::free}};
    std::vector<int32_t> free_modes = {99}, batch_modes, contracted_modes;
    EXPECT_EQ(group_modes({4, 3, 2, 1}, kinds, free_modes, batch_modes, contracted_modes), 0);
    EXPECT_EQ(free_modes, (std::vector<int32_t>{4, 1}));
    EXPECT_EQ(batch_modes, (std::vector<int32_t>{2}));
    EXPECT_EQ(contracted_modes, (std::vector<int32_t>{3}));

    const std::unordered_map<int32_t, size_t> axes = {{4, 0}, {3, 1}};
    EXPECT_EQ(combined_mode_size({4, 3, 8}, {5, 6}, axes), 30);
    EXPECT_EQ(combined_mode_size({}, {5, 6}, axes), 1);
}

// ---- statuses and the *plan rule ------------------------------------------------------------------------

vemto_contraction_plan* const untouched = reinterpret_cast<vemto_contraction_plan*>(uintptr_t{0x5a5a5a50});

struct refusal_case {
    const char* name;
    std::vector<int32_t> a_modes;
    std::vector<int64_t> a_dims, a_strides;
    vemto_data_type_t a_type;
    std::vector<int32_t> b_modes;
    std::vector<int64_t> b_dims;
    vemto_data_type_t b_type;
    std::vector<int32_t> c_modes;
    std::vector<int64_t> c_dims, c_strides;
    vemto_data_type_t c_type;
    vemto_error_t status;
    bool plan_nulled;  // else untouched
};

TEST_F(ContractionPlan, RefusalsAndThePlanPointer) {
    const auto f32 = VEMTO_TYPE_FLOAT32;
    const int64_t huge = int64_t{1} << 32;
    const std::vector<refusal_case> cases = {
        {"c_not_dense",
         {1, 3},
         {2, 3},
         {},
         f32,
         {3, 2},
         {3, 4},
         f32,
         {1, 2},
         {2, 4},
         {1, 2},
         f32,
         VEMTO_STATUS_INVALID_DIMENSIONS,
         false},
        {"c_not_dense_before_labels",
         {1, 1},
         {2, 3},
         {},
         f32,
         {3, 2},
         {3, 4},
         f32,
         {1, 2},
         {2, 4},
         {5, 1},
         f32,
         VEMTO_STATUS_INVALID_DIMENSIONS,
         false},
        {"types_differ_b",
         {1, 3},
         {2, 3},
         {},
         f32,
         {3, 2},
         {3, 4},
         VEMTO_TYPE_FLOAT64,
         {1, 2},
         {2, 4},
         {},
         f32,
         VEMTO_STATUS_UNSUPPORTED_DATA_TYPE,
         false},
        {"types_differ_c_before_extents",
         {1, 3},
         {2, 3},
         {},
         f32,
         {3, 2},
         {3, 4},
         f32,
         {1, 2},
         {0, 4},
         {},
         VEMTO_TYPE_FLOAT64,
         VEMTO_STATUS_UNSUPPORTED_DATA_TYPE,
         false},
        {"zero_extent",
         {1, 3},
         {2, 0},
         {},
         f32,
         {3, 2},
         {0, 4},
         f32,
         {1, 2},
         {2, 4},
         {},
         f32,
         VEMTO_STATUS_INVALID_DIMENSIONS,
         false},
        {"element_count_beyond_64_bits",
         {1, 3},
         {huge, huge},
         {1, 1},
         f32,
         {3, 2},
         {huge, 4},
         f32,
         {1, 2},
         {huge, 4},
         {},
         f32,
         VEMTO_STATUS_INVALID_DIMENSIONS,
         false},
        {"repeated_label",
         {1, 1},
         {2, 2},
         {},
         f32,
         {1, 2},
         {2, 4},
         f32,
         {1, 2},
         {2, 4},
         {},
         f32,
         VEMTO_STATUS_INVALID_ARGUMENT,
         true},
        {"repeated_label_in_c",
         {1, 3},
         {2, 3},
         {},
         f32,
         {3, 2},
         {3, 2},
         f32,
         {1, 1},
         {2, 2},
         {},
         f32,
         VEMTO_STATUS_INVALID_ARGUMENT,
         true},
        {"label_only_in_a_and_not_in_c",
         {1, 3, 7},
         {2, 3, 2},
         {},
         f32,
         {3, 2},
         {3, 4},
         f32,
         {1, 2},
         {2, 4},
         {},
         f32,
         VEMTO_STATUS_INVALID_ARGUMENT,
         true},
        {"label_of_c_in_neither_operand",
         {1, 3},
         {2, 3},
         {},
         f32,
         {3, 2},
         {3, 4},
         f32,
         {1, 2, 8},
         {2, 4, 1},
         {},
         f32,
         VEMTO_STATUS_INVALID_ARGUMENT,
         true},
        {"contracted_extents_differ",
         {1, 3},
         {2, 3},
         {},
         f32,
         {3, 2},
         {5, 4},
         f32,
         {1, 2},
         {2, 4},
         {},
         f32,
         VEMTO_STATUS_INVALID_ARGUMENT,
         true},
        {"batch_extent_differs_in_c",
         {5, 1, 3},
         {2, 2, 3},
         {},
         f32,
         {5, 3, 2},
         {2, 3, 4},
         f32,
         {5, 1, 2},
         {3, 2, 4},
         {},
         f32,
         VEMTO_STATUS_INVALID_ARGUMENT,
         true},
        {"free_extent_differs_in_c",
         {1, 3},
         {2, 3},
         {},
         f32,
         {3, 2},
         {3, 4},
         f32,
         {1, 2},
         {2, 5},
         {},
         f32,
         VEMTO_STATUS_INVALID_ARGUMENT,
         true},
    };
    for (const refusal_case& test : cases) {
        SCOPED_TRACE(test.name);
        const desc_ptr a = make_desc(test.a_dims, test.a_strides, test.a_type);
        const desc_ptr b = make_desc(test.b_dims, {}, test.b_type);
        const desc_ptr c = make_desc(test.c_dims, test.c_strides, test.c_type);
        vemto_contraction_plan* plan = untouched;
        EXPECT_EQ(vemto_create_contraction(context, &plan, a.get(), test.a_modes.data(), b.get(),
                                           test.b_modes.data(), c.get(), test.c_modes.data()),
                  test.status);
        EXPECT_EQ(plan, test.plan_nulled ? nullptr : untouched);
    }
}

TEST_F(ContractionPlan, NullArguments) {
    const desc_ptr a = make_desc({2, 3}, {}, VEMTO_TYPE_FLOAT32);
    const desc_ptr b = make_desc({3, 4}, {}, VEMTO_TYPE_FLOAT32);
    const desc_ptr c = make_desc({2, 4}, {}, VEMTO_TYPE_FLOAT32);
    const int32_t a_modes[] = {1, 3}, b_modes[] = {3, 2}, c_modes[] = {1, 2};
    vemto_contraction_plan* plan = untouched;
    EXPECT_EQ(vemto_create_contraction(nullptr, &plan, a.get(), a_modes, b.get(), b_modes, c.get(), c_modes),
              VEMTO_STATUS_INVALID_HANDLE);
    // A null context is answered first, even when everything else is null too.
    EXPECT_EQ(
        vemto_create_contraction(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        VEMTO_STATUS_INVALID_HANDLE);
    EXPECT_EQ(
        vemto_create_contraction(context, nullptr, a.get(), a_modes, b.get(), b_modes, c.get(), c_modes),
        VEMTO_STATUS_NULL_POINTER);
    for (int missing = 0; missing < 6; ++missing) {
        SCOPED_TRACE(missing);
        EXPECT_EQ(vemto_create_contraction(context, &plan, missing == 0 ? nullptr : a.get(),
                                           missing == 1 ? nullptr : a_modes, missing == 2 ? nullptr : b.get(),
                                           missing == 3 ? nullptr : b_modes, missing == 4 ? nullptr : c.get(),
                                           missing == 5 ? nullptr : c_modes),
                  VEMTO_STATUS_NULL_POINTER);
        EXPECT_EQ(plan, untouched);
    }
}

TEST_F(ContractionPlan, DeviceMismatchLeavesThePlanPointer) {
    VEMTO_REQUIRE_EMULATOR();
    ASSERT_EQ(vemto_destroy(context), VEMTO_STATUS_SUCCESS);
    context = nullptr;
    vemto_test::configure_devices({80, 80});
    ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaSetDevice(1));
    const desc_ptr a = make_desc({2, 3}, {}, VEMTO_TYPE_FLOAT32);
    const int32_t modes[] = {1, 2};
    vemto_contraction_plan* plan = untouched;
    EXPECT_EQ(vemto_create_contraction(context, &plan, a.get(), modes, a.get(), modes, a.get(), modes),
              VEMTO_STATUS_DEVICE_MISMATCH);
    EXPECT_EQ(plan, untouched);
    ASSERT_CUDA_OK(cudaSetDevice(0));
}

TEST_F(ContractionPlan, RangeEinsumPlanOnEveryPath) {
    VEMTO_REQUIRE_NVTX_TOOL();
    {
        vemto_test::nvtx_recording recording;
        auto planned = plan_for(context, {1, 3, 4}, {2, 3, 2}, {3, 2}, {3, 2}, {4, 2, 1}, {2, 2, 2});
        EXPECT_EQ(planned.status, VEMTO_STATUS_SUCCESS);
        EXPECT_TRUE(recording.balanced());
        ASSERT_EQ(recording.range_names(), (std::vector<std::string>{"einsum_plan"}));
        EXPECT_TRUE(vemto_test::has_library_attributes(recording.ranges()[0]));
    }
    {
        vemto_test::nvtx_recording recording;
        auto planned = plan_for(context, {1, 1}, {2, 2}, {1, 2}, {2, 2}, {1, 2}, {2, 2});
        EXPECT_EQ(planned.status, VEMTO_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(recording.balanced());
        EXPECT_EQ(recording.range_names(), (std::vector<std::string>{"einsum_plan"}));
    }
}

// Every scratch allocation of planning can fail; the plan goes, with the blocks already taken.
TEST_F(ContractionPlan, FailedScratchAllocationReleasesThePlan) {
    VEMTO_REQUIRE_EMULATOR();
    // A and C both need a block, above the allocator's largest bin so that none comes from its cache.
    for (int nth = 1; nth <= 2; ++nth) {
        SCOPED_TRACE(nth);
        // The allocator answers an exhausted device by emptying its cache and trying once more.
        vemto_test::inject_fault("cudaMalloc", nth, cudaErrorMemoryAllocation);
        vemto_test::inject_fault("cudaMalloc", nth + 1, cudaErrorMemoryAllocation);
        const int64_t size = 80000;  // 3.8 MB and 2.6 MB
        const desc_ptr a = make_desc({size, 3, 2}, {}, VEMTO_TYPE_FLOAT64);
        const desc_ptr b = make_desc({3, 2}, {}, VEMTO_TYPE_FLOAT64);
        const desc_ptr c = make_desc({2, 2, size}, {}, VEMTO_TYPE_FLOAT64);
        const int32_t a_modes[] = {1, 3, 4}, b_modes[] = {3, 2}, c_modes[] = {4, 2, 1};
        vemto_contraction_plan* plan = untouched;
        EXPECT_EQ(
            vemto_create_contraction(context, &plan, a.get(), a_modes, b.get(), b_modes, c.get(), c_modes),
            VEMTO_STATUS_CUDA_RUNTIME_ERROR);
        EXPECT_EQ(plan, nullptr);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        vemto_test::clear_faults();
        // The same planning succeeds afterwards.
        ASSERT_EQ(
            vemto_create_contraction(context, &plan, a.get(), a_modes, b.get(), b_modes, c.get(), c_modes),
            VEMTO_STATUS_SUCCESS);
        EXPECT_TRUE(plan->permute_a && plan->permute_c);
        vemto_destroy_contraction(context, plan);
    }
}

// A runtime error the caller left pending stays the caller's: planning refuses, whether the plan
// would need scratch blocks or not.
TEST_F(ContractionPlan, PendingErrorIsLeftForTheCaller) {
    VEMTO_REQUIRE_EMULATOR();
    for (const bool needs_blocks : {true, false}) {
        SCOPED_TRACE(needs_blocks);
        ASSERT_EQ(cudaSetDevice(99), cudaErrorInvalidDevice);
        auto planned = needs_blocks
                           ? plan_for(context, {1, 3, 4}, {2, 3, 2}, {3, 2}, {3, 2}, {4, 2, 1}, {2, 2, 2})
                           : plan_for(context, {1, 3}, {2, 3}, {3, 2}, {3, 4}, {1, 2}, {2, 4});
        EXPECT_EQ(planned.status, VEMTO_STATUS_CUDA_RUNTIME_ERROR);
        EXPECT_EQ(planned.plan, nullptr);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    }
}

TEST(ContractionDestroy, NullPlanAndNullContext) {
    EXPECT_EQ(vemto_destroy_contraction(nullptr, nullptr), VEMTO_STATUS_SUCCESS);
}

}  // namespace
