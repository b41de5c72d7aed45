// Failed host allocations in contraction planning and execution: ALLOCATION_FAILED, the *plan rule
// (untouched while the label lists are copied, null once the plan record exists), nothing leaked,
// and a plan that still runs after an execution failed.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "contraction_test_support.h"
#include "core/host_allocation_hook.h"
#include "linalg/contraction.h"
#include "support/platform.h"
#include "vemto.h"

namespace {

using contraction_test::desc_ptr;
using contraction_test::make_desc;
using contraction_test::plan_ptr;

// Arms the failure of the nth coming allocation of `size` bytes on this thread.
struct failing_allocation {
    failing_allocation(long nth, size_t size) { arm_failing_allocation(nth, size); }
    ~failing_allocation() { arm_failing_allocation(0, 0); }
};

vemto_contraction_plan* const untouched = reinterpret_cast<vemto_contraction_plan*>(uintptr_t{0x5a5a5a50});

using ContractionHostAllocation = vemto_test::ContextTest;

TEST_F(ContractionHostAllocation, Planning) {
    // A has seven axes, so its label list is the only 28-byte allocation of the call.
    const std::vector<int32_t> a_modes = {1, 3, 4, 5, 6, 7, 8}, b_modes = {3, 4, 5, 6, 7, 8, 2},
                               c_modes = {2, 1};
    const desc_ptr a = make_desc({2, 3, 1, 1, 1, 1, 2}, {}, VEMTO_TYPE_FLOAT32);
    const desc_ptr b = make_desc({3, 1, 1, 1, 1, 2, 4}, {}, VEMTO_TYPE_FLOAT32);
    const desc_ptr c = make_desc({4, 2}, {}, VEMTO_TYPE_FLOAT32);
    struct failure {
        const char* what;
        size_t size;
        vemto_contraction_plan* plan_after;
    } failures[] = {
        {"label list", a_modes.size() * sizeof(int32_t), untouched},
        {"plan record", sizeof(vemto_contraction_plan), nullptr},
    };
    for (const failure& f : failures) {
        SCOPED_TRACE(f.what);
        vemto_contraction_plan* plan = untouched;
        vemto_error_t status;
        {
            failing_allocation fail(1, f.size);
            status = vemto_create_contraction(context, &plan, a.get(), a_modes.data(), b.get(),
                                              b_modes.data(), c.get(), c_modes.data());
            EXPECT_TRUE(failing_allocation_consumed());
        }
        EXPECT_EQ(status, VEMTO_STATUS_ALLOCATION_FAILED);
        EXPECT_EQ(plan, f.plan_after);
    }
}

TEST_F(ContractionHostAllocation, ExecutionLeavesThePlanUsable) {
    std::mt19937 generator(2);
    const contraction_test::tensor_spec a_spec{{1, 3, 4}, {2, 3, 2}, {}}, b_spec{{3, 2}, {3, 2}, {}},
        c_spec{{4, 2, 1}, {2, 2, 2}, {}};
    auto a = contraction_test::make_operand<float>(a_spec, generator);
    auto b = contraction_test::make_operand<float>(b_spec, generator);
    const desc_ptr c_desc = make_desc(c_spec.dims, {}, VEMTO_TYPE_FLOAT32);
    vemto_contraction_plan* raw = nullptr;
    ASSERT_EQ(vemto_create_contraction(context, &raw, a.desc.get(), a_spec.modes.data(), b.desc.get(),
                                       b_spec.modes.data(), c_desc.get(), c_spec.modes.data()),
              VEMTO_STATUS_SUCCESS);
    plan_ptr plan(raw);
    contraction_test::device_bytes c(8 * sizeof(float));
    const auto expected = vemto_reference::einsum(a.logical, b.logical, c_spec.modes, c_spec.dims);
    // The permuted views' extents and strides, and the copy engine's dense strides, are the call's
    // 24-byte allocations (three axes of 64 bits).
    long failures = 0;
    for (long nth = 1; nth <= 6; ++nth) {
        vemto_error_t status;
        bool consumed;
        {
            failing_allocation fail(nth, 3 * sizeof(int64_t));
            status = vemto_contraction(context, plan.get(), a.storage->get(), b.storage->get(), c.get());
            consumed = failing_allocation_consumed();
        }
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        if (!consumed) {
            EXPECT_EQ(status, VEMTO_STATUS_SUCCESS);
            break;
        }
        EXPECT_EQ(status, VEMTO_STATUS_ALLOCATION_FAILED) << nth;
        ++failures;
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        ASSERT_EQ(vemto_contraction(context, plan.get(), a.storage->get(), b.storage->get(), c.get()),
                  VEMTO_STATUS_SUCCESS);
        EXPECT_TRUE(contraction_test::within_rounding(c.download<float>(), expected)) << nth;
    }
    EXPECT_GE(failures, 3);  // A's view, the result's view, the copy engine's strides
}

}  // namespace
