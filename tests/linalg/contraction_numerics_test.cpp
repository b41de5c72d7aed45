// Contraction results against the reference einsum (plain double loops), for every element type
// that executes, over a table of equations: products, transposes, batches in several places, outer
// and elementwise products, the dot product, permuted operands and results, labels out of numeric
// order, transposed and padded operand views, and a contraction past the planning bound.
#include <gtest/gtest.h>

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>
#include <vector_types.h>

#include <random>
#include <string>
#include <vector>

#include "contraction_test_support.h"
#include "linalg/contraction.h"
#include "reference/einsum_reference.h"
#include "support/platform.h"
#include "vemto.h"

namespace {

using contraction_test::device_bytes;
using contraction_test::make_desc;
using contraction_test::make_operand;
using contraction_test::plan_ptr;
using contraction_test::tensor_spec;

struct equation {
    std::string name;
    tensor_spec a;
    tensor_spec b;
    tensor_spec c;  // dense; strides unused
};

// Labels: i = 1, j = 2, k = 3, l = 4, b = 5 unless a case says otherwise.
std::vector<equation> equations() {
    return {
        {"matrix_product", {{1, 3}, {3, 4}, {}}, {{3, 2}, {4, 5}, {}}, {{1, 2}, {3, 5}, {}}},
        {"transposed_result", {{1, 3}, {3, 4}, {}}, {{3, 2}, {4, 5}, {}}, {{2, 1}, {5, 3}, {}}},
        {"batch_first", {{5, 1, 3}, {2, 3, 4}, {}}, {{5, 3, 2}, {2, 4, 5}, {}}, {{5, 1, 2}, {2, 3, 5}, {}}},
        {"batch_in_the_middle",
         {{1, 5, 3}, {3, 2, 4}, {}},
         {{3, 5, 2}, {4, 2, 5}, {}},
         {{1, 5, 2}, {3, 2, 5}, {}}},
        {"batch_last_in_result",
         {{5, 1, 3}, {2, 3, 4}, {}},
         {{5, 3, 2}, {2, 4, 5}, {}},
         {{1, 2, 5}, {3, 5, 2}, {}}},
        {"outer_product", {{1}, {3}, {}}, {{2}, {4}, {}}, {{1, 2}, {3, 4}, {}}},
        {"elementwise_product", {{1, 2}, {3, 4}, {}}, {{1, 2}, {3, 4}, {}}, {{1, 2}, {3, 4}, {}}},
        {"dot_product", {{1, 3}, {1, 7}, {}}, {{2, 3}, {1, 7}, {}}, {{1, 2}, {1, 1}, {}}},
        {"three_modes_permuted_operand",
         {{1, 3, 4}, {2, 3, 4}, {}},
         {{3, 2}, {3, 5}, {}},
         {{1, 4, 2}, {2, 4, 5}, {}}},
        {"labels_out_of_numeric_order",
         {{40, 10, 30}, {3, 2, 4}, {}},
         {{30, 10, 20}, {4, 2, 3}, {}},
         {{20, 40}, {3, 3}, {}}},
        {"two_contracted_labels_swapped_in_b",
         {{1, 3, 4}, {2, 3, 2}, {}},
         {{4, 3, 2}, {2, 3, 3}, {}},
         {{2, 1}, {3, 2}, {}}},
        {"transposed_view_of_a", {{1, 3}, {3, 4}, {1, 3}}, {{3, 2}, {4, 5}, {}}, {{1, 2}, {3, 5}, {}}},
        {"padded_view_of_a", {{1, 3}, {3, 4}, {7, 1}}, {{3, 2}, {4, 5}, {}}, {{1, 2}, {3, 5}, {}}},
        {"padded_and_transposed_view_of_b",
         {{1, 3}, {3, 4}, {}},
         {{3, 2}, {4, 5}, {1, 6}},
         {{1, 2}, {3, 5}, {}}},
        {"contracted_batch_and_free_everywhere",
         {{5, 3, 1, 4}, {2, 2, 3, 2}, {}},
         {{4, 2, 5, 3}, {2, 3, 2, 2}, {}},
         {{2, 5, 1}, {3, 2, 3}, {}}},
    };
}

template <typename T>
class ContractionNumerics : public vemto_test::ContextTest {};

using executing_types = ::testing::Types<float, double, float2, double2, __half>;
TYPED_TEST_SUITE(ContractionNumerics, executing_types);

template <typename T>
void check_equation(vemto_context* context, const equation& eq, std::mt19937& generator) {
    SCOPED_TRACE(eq.name);
    auto a = make_operand<T>(eq.a, generator);
    auto b = make_operand<T>(eq.b, generator);
    const auto c_desc = make_desc(eq.c.dims, {}, contraction_test::element<T>::type);
    vemto_contraction_plan* raw_plan = nullptr;
    ASSERT_EQ(vemto_create_contraction(context, &raw_plan, a.desc.get(), eq.a.modes.data(), b.desc.get(),
                                       eq.b.modes.data(), c_desc.get(), eq.c.modes.data()),
              VEMTO_STATUS_SUCCESS);
    plan_ptr plan(raw_plan);
    int64_t c_count = 1;
    for (const int64_t extent : eq.c.dims) c_count *= extent;
    device_bytes c(static_cast<size_t>(c_count) * sizeof(T));
    ASSERT_EQ(vemto_contraction(context, plan.get(), a.storage->get(), b.storage->get(), c.get()),
              VEMTO_STATUS_SUCCESS);
    const auto expected = vemto_reference::einsum(a.logical, b.logical, eq.c.modes, eq.c.dims);
    EXPECT_TRUE(contraction_test::within_rounding(c.download<T>(), expected));
}

TYPED_TEST(ContractionNumerics, MatchesTheReferenceEinsum) {
    std::mt19937 generator(12);
    for (const equation& eq : equations()) check_equation<TypeParam>(this->context, eq, generator);
}

// Beyond the planning bound (nine contracted labels: 9! x 16 candidates) planning takes the labels
// in their order of appearance; the result is the same contraction.
TYPED_TEST(ContractionNumerics, PastThePlanningBound) {
    std::mt19937 generator(13);
    const equation same_order{"nine_contracted_labels_in_the_same_order",
                              {{1, 10, 11, 12, 13, 14, 15, 16, 17, 18}, {3, 2, 1, 1, 2, 1, 1, 1, 1, 2}, {}},
                              {{10, 11, 12, 13, 14, 15, 16, 17, 18, 2}, {2, 1, 1, 2, 1, 1, 1, 1, 2, 2}, {}},
                              {{1, 2}, {3, 2}, {}}};
    check_equation<TypeParam>(this->context, same_order, generator);
    const equation other_order{"nine_contracted_labels_in_another_order_in_b",
                               {{1, 10, 11, 12, 13, 14, 15, 16, 17, 18}, {3, 2, 1, 1, 2, 1, 1, 1, 1, 2}, {}},
                               {{18, 17, 16, 15, 14, 13, 12, 11, 10, 2}, {2, 1, 1, 1, 1, 2, 1, 1, 2, 2}, {}},
                               {{2, 1}, {2, 3}, {}}};
    check_equation<TypeParam>(this->context, other_order, generator);
}

// A plan is reusable: two executions on different data give two independent results, also through
// the scratch blocks of a permuted operand and result.
TYPED_TEST(ContractionNumerics, PlanExecutedTwiceOnDifferentData) {
    using T = TypeParam;
    const equation eq{"permuted_operand_and_result",
                      {{1, 3, 4}, {2, 3, 2}, {}},
                      {{3, 2}, {3, 2}, {}},
                      {{4, 2, 1}, {2, 2, 2}, {}}};
    std::mt19937 generator(14);
    auto a1 = make_operand<T>(eq.a, generator);
    auto b1 = make_operand<T>(eq.b, generator);
    auto a2 = make_operand<T>(eq.a, generator);
    auto b2 = make_operand<T>(eq.b, generator);
    const auto c_desc = make_desc(eq.c.dims, {}, contraction_test::element<T>::type);
    vemto_contraction_plan* raw_plan = nullptr;
    ASSERT_EQ(vemto_create_contraction(this->context, &raw_plan, a1.desc.get(), eq.a.modes.data(),
                                       b1.desc.get(), eq.b.modes.data(), c_desc.get(), eq.c.modes.data()),
              VEMTO_STATUS_SUCCESS);
    plan_ptr plan(raw_plan);
    EXPECT_TRUE(plan->permute_a);
    EXPECT_TRUE(plan->permute_c);
    device_bytes c1(8 * sizeof(T)), c2(8 * sizeof(T));
    ASSERT_EQ(vemto_contraction(this->context, plan.get(), a1.storage->get(), b1.storage->get(), c1.get()),
              VEMTO_STATUS_SUCCESS);
    ASSERT_EQ(vemto_contraction(this->context, plan.get(), a2.storage->get(), b2.storage->get(), c2.get()),
              VEMTO_STATUS_SUCCESS);
    EXPECT_TRUE(contraction_test::within_rounding(
        c1.download<T>(), vemto_reference::einsum(a1.logical, b1.logical, eq.c.modes, eq.c.dims)));
    EXPECT_TRUE(contraction_test::within_rounding(
        c2.download<T>(), vemto_reference::einsum(a2.logical, b2.logical, eq.c.modes, eq.c.dims)));
}

// Complex operands are multiplied without conjugation on every path: exact on values whose
// products and sums are representable.
TEST(ContractionConjugation, NoOperandIsConjugated) {
    vemto_test::reset_platform();
    vemto_context* context = nullptr;
    ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
    {
        // (i,k)(k,j), the dot product, and a batched elementwise product.
        const std::vector<std::vector<std::vector<int32_t>>> label_sets = {
            {{1, 3}, {3, 2}, {1, 2}}, {{1, 3}, {2, 3}, {1, 2}}, {{1}, {1}, {1}}};
        const std::vector<std::vector<std::vector<int64_t>>> extent_sets = {
            {{1, 2}, {2, 1}, {1, 1}}, {{1, 2}, {1, 2}, {1, 1}}, {{2}, {2}, {2}}};
        for (size_t set = 0; set < label_sets.size(); ++set) {
            SCOPED_TRACE(set);
            const auto& labels = label_sets[set];
            const auto& extents = extent_sets[set];
            auto a_desc = make_desc(extents[0], {}, VEMTO_TYPE_COMPLEX_FLOAT64);
            auto b_desc = make_desc(extents[1], {}, VEMTO_TYPE_COMPLEX_FLOAT64);
            auto c_desc = make_desc(extents[2], {}, VEMTO_TYPE_COMPLEX_FLOAT64);
            vemto_contraction_plan* raw_plan = nullptr;
            ASSERT_EQ(
                vemto_create_contraction(context, &raw_plan, a_desc.get(), labels[0].data(), b_desc.get(),
                                         labels[1].data(), c_desc.get(), labels[2].data()),
                VEMTO_STATUS_SUCCESS);
            plan_ptr plan(raw_plan);
            // Every element i (0 + 1i) times (0 + 1i): -1 per term, where a conjugate would give +1.
            device_bytes a(2 * sizeof(double2)), b(2 * sizeof(double2)), c(2 * sizeof(double2));
            a.upload(std::vector<double2>(2, make_double2(0.0, 1.0)));
            b.upload(std::vector<double2>(2, make_double2(0.0, 1.0)));
            ASSERT_EQ(vemto_contraction(context, plan.get(), a.get(), b.get(), c.get()),
                      VEMTO_STATUS_SUCCESS);
            const auto result = c.download<double2>();
            const double expected = set == 1 ? -2.0 : -1.0;
            const size_t count = set == 2 ? 2 : 1;
            for (size_t i = 0; i < count; ++i) {
                EXPECT_EQ(result[i].x, set == 0 ? -2.0 : expected);
                EXPECT_EQ(result[i].y, 0.0);
            }
        }
    }
    EXPECT_EQ(vemto_destroy(context), VEMTO_STATUS_SUCCESS);
}

}  // namespace
