// Statuses of the four entry points and their order, outputs left alone on refusals, errors pending
// from the caller, the plan's state after each kind of failure (through the emulator's fault
// injection), and the NVTX ranges.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "interpolation_test_support.h"
#include "support/nvtx_recording.h"
#include "support/offset_pointer.h"
#include "support/platform.h"

namespace {

using interpolation_test::create_plan;
using interpolation_test::descriptor;
using interpolation_test::device_array;
using interpolation_test::plan_owner;
using interpolation_test::read_back;

constexpr int nx = 4, ny = 3, nz = 2;

std::vector<float3> small_grid() {
    return interpolation_test::deformed_grid(nx, ny, nz, 1.0f, 0.1f);
}

// A grid on one plane: its hash is one lattice layer deep, so a plan costs little; nothing in it is
// ever located.
std::vector<float3> flat_grid() {
    std::vector<float3> grid = interpolation_test::deformed_grid(nx, ny, nz, 1.0f, 0.0f);
    for (float3& vertex : grid) vertex.z = 0.0f;
    return grid;
}

const std::vector<float3> some_targets = {
    {0.5f, 0.5f, 0.5f}, {1.5f, 1.2f, 0.4f}, {2.2f, 0.7f, 0.6f}, {8.0f, 8.0f, 8.0f}};

vemto_interpolation_plan* const untouched_plan = reinterpret_cast<vemto_interpolation_plan*>(0x1234);

std::size_t free_device_bytes() {
    size_t free_bytes = 0, total = 0;
    EXPECT_EQ(cudaMemGetInfo(&free_bytes, &total), cudaSuccess);
    return free_bytes;
}

// Leaves cudaErrorMemoryAllocation pending on the thread, as a failed call of the caller's would.
void leave_error_pending() {
    void* block = nullptr;
    ASSERT_NE(cudaMalloc(&block, size_t{1} << 60), cudaSuccess);
    ASSERT_EQ(cudaPeekAtLastError(), cudaErrorMemoryAllocation);
}

class InterpolationStatusTest : public vemto_test::ContextTest {};

// ---- creation ---------------------------------------------------------------------------------

TEST_F(InterpolationStatusTest, CreationChecksInOrderAndLeavesThePlanPointerAlone) {
    device_array<float3> points(small_grid());
    struct creation_case {
        const char* name;
        bool null_context, null_plan, null_grid;
        int64_t x, y, z;
        vemto_error_t expected;
    };
    const std::vector<creation_case> cases = {
        {"null context", true, false, false, nx, ny, nz, VEMTO_STATUS_INVALID_HANDLE},
        {"null context before null plan", true, true, true, 0, ny, nz, VEMTO_STATUS_INVALID_HANDLE},
        {"null plan", false, true, false, nx, ny, nz, VEMTO_STATUS_NULL_POINTER},
        {"null grid", false, false, true, nx, ny, nz, VEMTO_STATUS_NULL_POINTER},
        {"null grid before extents", false, false, true, 0, ny, nz, VEMTO_STATUS_NULL_POINTER},
        {"nx 0", false, false, false, 0, ny, nz, VEMTO_STATUS_INVALID_DIMENSIONS},
        {"ny negative", false, false, false, nx, -1, nz, VEMTO_STATUS_INVALID_DIMENSIONS},
        {"nz 0", false, false, false, nx, ny, 0, VEMTO_STATUS_INVALID_DIMENSIONS},
        {"2048^3 vertices", false, false, false, 2048, 2048, 2048, VEMTO_STATUS_INVALID_DIMENSIONS},
        {"vertex count beyond 64 bits", false, false, false, int64_t{1} << 40, int64_t{1} << 40, 2,
         VEMTO_STATUS_INVALID_DIMENSIONS},
    };
    for (const creation_case& c : cases) {
        vemto_interpolation_plan* plan = untouched_plan;
        EXPECT_EQ(
            vemto_create_interpolation_plan(c.null_context ? nullptr : context, c.null_plan ? nullptr : &plan,
                                            c.x, c.y, c.z, c.null_grid ? nullptr : points.get(), 1),
            c.expected)
            << c.name;
        EXPECT_EQ(plan, untouched_plan) << c.name;
    }
}

TEST_F(InterpolationStatusTest, CreationRefusesWhileACallersErrorIsPending) {
    device_array<float3> points(small_grid());
    vemto_interpolation_plan* plan = untouched_plan;
    leave_error_pending();
    EXPECT_EQ(vemto_create_interpolation_plan(context, &plan, nx, ny, nz, points.get(), 1),
              VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    EXPECT_EQ(plan, untouched_plan);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
}

// Every platform call of a creation can fail: each failure answers 31, leaves a null plan, releases
// every device block and leaves no error on the thread.
TEST_F(InterpolationStatusTest, EveryFailedCreationStepReleasesEverything) {
    VEMTO_REQUIRE_EMULATOR();
    device_array<float3> points(flat_grid());
    const std::size_t baseline = free_device_bytes();
    for (const char* function :
         {"cudaMalloc", "cudaLaunchKernel", "cudaMemcpyAsync", "cudaStreamSynchronize"}) {
        int failures = 0;
        for (int nth = 1; nth < 100; ++nth) {
            vemto_test::inject_fault(
                function, nth,
                function == std::string("cudaMalloc") ? cudaErrorMemoryAllocation : cudaErrorLaunchFailure);
            vemto_interpolation_plan* plan = untouched_plan;
            const vemto_error_t status =
                vemto_create_interpolation_plan(context, &plan, nx, ny, nz, points.get(), 1);
            vemto_test::clear_faults();
            if (status == VEMTO_STATUS_SUCCESS) {
                EXPECT_EQ(vemto_destroy_interpolation_plan(context, plan), VEMTO_STATUS_SUCCESS);
                break;
            }
            ++failures;
            EXPECT_EQ(status, VEMTO_STATUS_CUDA_RUNTIME_ERROR) << function << " call " << nth;
            EXPECT_EQ(plan, nullptr) << function << " call " << nth;
            EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << function << " call " << nth;
            EXPECT_EQ(free_device_bytes(), baseline) << function << " call " << nth;
        }
        EXPECT_GT(failures, 0) << function;
        EXPECT_EQ(free_device_bytes(), baseline) << function;
    }
}

// ---- preprocessing ----------------------------------------------------------------------------

TEST_F(InterpolationStatusTest, PreprocessChecksInOrder) {
    plan_owner plan;
    create_plan(context, plan, flat_grid(), nx, ny, nz, 1);
    struct preprocess_case {
        const char* name;
        bool null_context, null_plan, null_targets;
        int64_t count;
        vemto_error_t expected;
    };
    const std::vector<preprocess_case> cases = {
        {"null context", true, true, true, 0, VEMTO_STATUS_INVALID_HANDLE},
        {"null plan", false, true, false, 4, VEMTO_STATUS_NULL_POINTER},
        {"null targets", false, false, true, 4, VEMTO_STATUS_NULL_POINTER},
        {"null targets before count", false, false, true, 0, VEMTO_STATUS_NULL_POINTER},
        {"count 0", false, false, false, 0, VEMTO_STATUS_INVALID_DIMENSIONS},
        {"count negative", false, false, false, -3, VEMTO_STATUS_INVALID_DIMENSIONS},
    };
    for (const preprocess_case& c : cases) {
        EXPECT_EQ(vemto_interpolation_preprocess(c.null_context ? nullptr : context,
                                                 c.null_plan ? nullptr : plan.get(), c.count,
                                                 c.null_targets ? nullptr : some_targets.data()),
                  c.expected)
            << c.name;
        EXPECT_FALSE(plan->prepared) << c.name;
        EXPECT_EQ(plan->n_targets, 0) << c.name;
    }
    leave_error_pending();
    EXPECT_EQ(vemto_interpolation_preprocess(context, plan.get(), 4, some_targets.data()),
              VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_FALSE(plan->prepared);
    EXPECT_TRUE(plan->targets.empty());
}

// A failed copy of the targets answers 10 and keeps the earlier preparation in use for its count.
TEST_F(InterpolationStatusTest, FailedTargetCopyKeepsTheEarlierPreparation) {
    VEMTO_REQUIRE_EMULATOR();
    plan_owner plan;
    create_plan(context, plan, small_grid(), nx, ny, nz, 1);
    ASSERT_EQ(vemto_interpolation_preprocess(context, plan.get(), 2, some_targets.data()),
              VEMTO_STATUS_SUCCESS);
    const std::vector<int4> prepared = read_back(plan->simplex_vertices);

    std::vector<float> values(nx * ny * nz);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.5f * static_cast<float>(i);
    device_array<float> input(values);
    descriptor desc({nz, ny, nx}, VEMTO_TYPE_FLOAT32);
    const float fill = -1.0f;
    device_array<float> before(2);
    ASSERT_EQ(
        vemto_interpolation(context, plan.get(), 2, nullptr, desc.get(), input.get(), before.get(), &fill),
        VEMTO_STATUS_SUCCESS);

    // The growing vector's allocation, then the copy step itself.
    for (const char* function : {"cudaMalloc", "cudaLaunchKernel"}) {
        vemto_test::inject_fault(function, 1, cudaErrorMemoryAllocation);
        const std::vector<float3> others = {{2.0f, 1.0f, 0.5f}, {0.3f, 0.2f, 0.1f}, {1.0f, 1.0f, 0.5f}};
        EXPECT_EQ(vemto_interpolation_preprocess(context, plan.get(), 3, others.data()),
                  VEMTO_STATUS_ALLOCATION_FAILED)
            << function;
        vemto_test::clear_faults();
        EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << function;
        EXPECT_TRUE(plan->prepared) << function;
        EXPECT_EQ(plan->n_targets, 2) << function;
        const std::vector<int4> kept = read_back(plan->simplex_vertices);
        ASSERT_EQ(kept.size(), prepared.size());
        for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].x, prepared[i].x) << function;

        device_array<float> after(2);
        ASSERT_EQ(
            vemto_interpolation(context, plan.get(), 2, nullptr, desc.get(), input.get(), after.get(), &fill),
            VEMTO_STATUS_SUCCESS);
        EXPECT_EQ(after.download(), before.download()) << function;
    }
}

// A failed location leaves the new targets and count in the plan, unprepared; the next successful
// preparation makes it usable again.
TEST_F(InterpolationStatusTest, FailedLocationLeavesThePlanUnprepared) {
    VEMTO_REQUIRE_EMULATOR();
    plan_owner plan;
    create_plan(context, plan, flat_grid(), nx, ny, nz, 0);
    ASSERT_EQ(vemto_interpolation_preprocess(context, plan.get(), 2, some_targets.data()),
              VEMTO_STATUS_SUCCESS);
    descriptor desc({nz, ny, nx}, VEMTO_TYPE_FLOAT32);
    device_array<float> input(nx * ny * nz), output(4);
    const float fill = 0.0f;
    // The first launch-like call of a preparation is its copy step; the rest belong to the location.
    for (const char* function : {"cudaLaunchKernel", "cudaMalloc", "cudaFree"}) {
        const int first = function == std::string("cudaLaunchKernel") ? 2 : 1;
        int failures = 0;
        for (int nth = first; nth < 50; ++nth) {
            vemto_test::inject_fault(function, nth, cudaErrorLaunchFailure);
            const vemto_error_t status =
                vemto_interpolation_preprocess(context, plan.get(), 3, some_targets.data());
            vemto_test::clear_faults();
            if (status == VEMTO_STATUS_SUCCESS) {
                EXPECT_TRUE(plan->prepared);
                // Back to two targets for the next round.
                ASSERT_EQ(vemto_interpolation_preprocess(context, plan.get(), 2, some_targets.data()),
                          VEMTO_STATUS_SUCCESS);
                break;
            }
            ++failures;
            EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << function << " call " << nth;
            if (status == VEMTO_STATUS_ALLOCATION_FAILED) {
                // The allocation of the copy step (when the targets' storage has to grow).
                EXPECT_TRUE(plan->prepared) << function << " call " << nth;
                EXPECT_EQ(plan->n_targets, 2) << function << " call " << nth;
                continue;
            }
            EXPECT_EQ(status, VEMTO_STATUS_CUDA_RUNTIME_ERROR) << function << " call " << nth;
            EXPECT_FALSE(plan->prepared) << function << " call " << nth;
            EXPECT_EQ(plan->n_targets, 3) << function << " call " << nth;
            EXPECT_EQ(plan->targets.size(), 3u) << function << " call " << nth;
            // Unprepared: a call without targets is refused, whatever its count.
            EXPECT_EQ(vemto_interpolation(context, plan.get(), 3, nullptr, desc.get(), input.get(),
                                          output.get(), &fill),
                      VEMTO_STATUS_INVALID_ARGUMENT);
            ASSERT_EQ(vemto_interpolation_preprocess(context, plan.get(), 2, some_targets.data()),
                      VEMTO_STATUS_SUCCESS);
        }
        EXPECT_GT(failures, 0) << function;
    }
}

// ---- interpolation ----------------------------------------------------------------------------

TEST_F(InterpolationStatusTest, InterpolationChecksInOrderAndLeavesTheOutputAlone) {
    plan_owner prepared;
    plan_owner unprepared;
    create_plan(context, prepared, flat_grid(), nx, ny, nz, 1);
    create_plan(context, unprepared, flat_grid(), nx, ny, nz, 1);
    ASSERT_EQ(vemto_interpolation_preprocess(context, prepared.get(), 4, some_targets.data()),
              VEMTO_STATUS_SUCCESS);

    device_array<double> input(std::vector<double>(nx * ny * nz, 1.0));
    const std::vector<double> sentinel(16, 12345.0);
    device_array<double> output(sentinel);
    const double fill = 0.0;
    descriptor dense({nz, ny, nx}, VEMTO_TYPE_FLOAT64);
    descriptor rank_two({ny, nx}, VEMTO_TYPE_FLOAT64);
    descriptor rank_five({1, 1, nz, ny, nx}, VEMTO_TYPE_FLOAT64);
    descriptor swapped({1, nz, nx, ny}, VEMTO_TYPE_FLOAT64);
    descriptor half({nz, ny, nx}, VEMTO_TYPE_FLOAT16);
    descriptor int32({nz, ny, nx}, VEMTO_TYPE_INT32);
    descriptor swapped_half({nz, nx, ny}, VEMTO_TYPE_FLOAT16);
    descriptor padded_rows({nz, ny, nx}, VEMTO_TYPE_FLOAT64, {ny * (nx + 1), nx + 1, 1});
    descriptor transposed({nz, ny, nx}, VEMTO_TYPE_FLOAT64, {1, nz * nx, nz});
    descriptor padded_frames({2, nz, ny, nx}, VEMTO_TYPE_FLOAT64, {nz * ny * nx + 4, ny * nx, nx, 1});
    descriptor batch_of_one_strided({1, nz, ny, nx}, VEMTO_TYPE_FLOAT64, {7, ny * nx, nx, 1});
    descriptor huge_batch({int64_t{1} << 29, nz, ny, nx}, VEMTO_TYPE_FLOAT64);

    struct interpolation_case {
        const char* name;
        bool null_context;
        vemto_interpolation_plan* plan;
        int64_t count;
        const float3* targets;
        const vemto_tensor_desc* desc;
        bool null_input, null_output, null_fill;
        vemto_error_t expected;
    };
    const float3* targets = some_targets.data();
    const std::vector<interpolation_case> cases = {
        {"null context", true, prepared.get(), 4, targets, dense.get(), false, false, false,
         VEMTO_STATUS_INVALID_HANDLE},
        {"null output", false, prepared.get(), 4, targets, dense.get(), false, true, false,
         VEMTO_STATUS_NULL_POINTER},
        {"null fill", false, prepared.get(), 4, targets, dense.get(), false, false, true,
         VEMTO_STATUS_NULL_POINTER},
        {"null input", false, prepared.get(), 4, targets, dense.get(), true, false, false,
         VEMTO_STATUS_NULL_POINTER},
        {"null descriptor", false, prepared.get(), 4, targets, nullptr, false, false, false,
         VEMTO_STATUS_NULL_POINTER},
        {"null plan", false, nullptr, 4, targets, dense.get(), false, false, false,
         VEMTO_STATUS_NULL_POINTER},
        {"null targets, unprepared, count 0", false, unprepared.get(), 0, nullptr, dense.get(), false, false,
         false, VEMTO_STATUS_INVALID_ARGUMENT},
        {"prepared, count 0", false, prepared.get(), 0, nullptr, dense.get(), false, false, false,
         VEMTO_STATUS_INVALID_DIMENSIONS},
        {"rank 2", false, prepared.get(), 4, nullptr, rank_two.get(), false, false, false,
         VEMTO_STATUS_INVALID_DIMENSIONS},
        {"rank 5", false, prepared.get(), 4, nullptr, rank_five.get(), false, false, false,
         VEMTO_STATUS_INVALID_DIMENSIONS},
        {"(nz, nx, ny)", false, prepared.get(), 4, nullptr, swapped.get(), false, false, false,
         VEMTO_STATUS_INVALID_DIMENSIONS},
        {"half precision", false, prepared.get(), 4, nullptr, half.get(), false, false, false,
         VEMTO_STATUS_UNSUPPORTED_DATA_TYPE},
        {"int32", false, prepared.get(), 4, nullptr, int32.get(), false, false, false,
         VEMTO_STATUS_UNSUPPORTED_DATA_TYPE},
        {"wrong shape before wrong type", false, prepared.get(), 4, nullptr, swapped_half.get(), false, false,
         false, VEMTO_STATUS_INVALID_DIMENSIONS},
        {"padded rows", false, prepared.get(), 4, nullptr, padded_rows.get(), false, false, false,
         VEMTO_STATUS_INVALID_DIMENSIONS},
        {"transposed", false, prepared.get(), 4, nullptr, transposed.get(), false, false, false,
         VEMTO_STATUS_INVALID_DIMENSIONS},
        {"padded frames", false, prepared.get(), 4, nullptr, padded_frames.get(), false, false, false,
         VEMTO_STATUS_INVALID_DIMENSIONS},
        {"batch of one, stride not dense", false, prepared.get(), 4, nullptr, batch_of_one_strided.get(),
         false, false, false, VEMTO_STATUS_INVALID_DIMENSIONS},
        {"targets times batch 2^31", false, prepared.get(), 4, nullptr, huge_batch.get(), false, false, false,
         VEMTO_STATUS_INVALID_DIMENSIONS},
        {"2^31 targets", false, prepared.get(), int64_t{1} << 31, targets, dense.get(), false, false, false,
         VEMTO_STATUS_INVALID_DIMENSIONS},
        {"null targets, prepared for another count", false, prepared.get(), 3, nullptr, dense.get(), false,
         false, false, VEMTO_STATUS_INVALID_ARGUMENT},
    };
    for (const interpolation_case& c : cases) {
        EXPECT_EQ(vemto_interpolation(c.null_context ? nullptr : context, c.plan, c.count, c.targets, c.desc,
                                      c.null_input ? nullptr : input.get(),
                                      c.null_output ? nullptr : output.get(), c.null_fill ? nullptr : &fill),
                  c.expected)
            << c.name;
        EXPECT_EQ(output.download(), sentinel) << c.name;
        EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << c.name;
    }
    EXPECT_FALSE(unprepared->prepared);
    EXPECT_TRUE(prepared->prepared);
    EXPECT_EQ(prepared->n_targets, 4);

    // A caller's pending error: refused on both paths before anything is enqueued, and left pending.
    for (const float3* call_targets : {static_cast<const float3*>(nullptr), targets}) {
        const int64_t count = call_targets == nullptr ? 4 : 3;
        leave_error_pending();
        EXPECT_EQ(vemto_interpolation(context, prepared.get(), count, call_targets, dense.get(), input.get(),
                                      output.get(), &fill),
                  VEMTO_STATUS_CUDA_RUNTIME_ERROR);
        EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
        EXPECT_EQ(output.download(), sentinel);
    }
}

// ---- misaligned device arrays ------------------------------------------------------------------

// The grid is an array of float3: an address that is no multiple of 4 is refused after the null
// pointers and before the extents, with *plan untouched. A float-aligned one that is no multiple of
// 12 is a grid all the same.
TEST_F(InterpolationStatusTest, CreationRefusesAMisalignedGrid) {
    std::vector<float3> grid = flat_grid();
    grid.push_back(make_float3(0.0f, 0.0f, 0.0f));
    device_array<float3> points(grid);
    struct creation_case {
        const char* name;
        std::size_t offset;
        bool null_plan;
        int64_t x;
        vemto_error_t expected;
    };
    const creation_case cases[] = {
        {"by 1", 1, false, nx, VEMTO_STATUS_INVALID_ARGUMENT},
        {"by 2", 2, false, nx, VEMTO_STATUS_INVALID_ARGUMENT},
        {"by 6", 6, false, nx, VEMTO_STATUS_INVALID_ARGUMENT},
        {"null plan first", 2, true, nx, VEMTO_STATUS_NULL_POINTER},
        {"before the extents", 2, false, 0, VEMTO_STATUS_INVALID_ARGUMENT},
        {"by 4", 4, false, nx, VEMTO_STATUS_SUCCESS},
    };
    for (const creation_case& c : cases) {
        vemto_interpolation_plan* plan = untouched_plan;
        EXPECT_EQ(vemto_create_interpolation_plan(context, c.null_plan ? nullptr : &plan, c.x, ny, nz,
                                                  vemto_test::bytes_past(points.get(), c.offset), 1),
                  c.expected)
            << c.name;
        EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << c.name;
        if (c.expected == VEMTO_STATUS_SUCCESS) {
            EXPECT_EQ(vemto_destroy_interpolation_plan(context, plan), VEMTO_STATUS_SUCCESS);
        } else {
            EXPECT_EQ(plan, untouched_plan) << c.name;
        }
    }
}

// The kernels read the input and write the output as whole elements of the input's type: either
// one short of that alignment is refused right after the null pointers, before the plan's state,
// the shapes and the type, on the cached and the one-shot path alike. The output keeps every byte
// and the plan its preparation.
TEST_F(InterpolationStatusTest, InterpolationRefusesMisalignedInputOrOutput) {
    plan_owner plan;
    create_plan(context, plan, flat_grid(), nx, ny, nz, 1);
    ASSERT_EQ(vemto_interpolation_preprocess(context, plan.get(), 4, some_targets.data()),
              VEMTO_STATUS_SUCCESS);
    // Room for a batch of two frames of the widest type, shifted by up to 16 bytes.
    constexpr std::size_t block_bytes = 2 * nx * ny * nz * 16 + 64;
    device_array<unsigned char> input(std::vector<unsigned char>(block_bytes, 0));
    const std::vector<unsigned char> pattern(block_bytes, 0xA7);
    device_array<unsigned char> output(pattern);
    const double2 fill = make_double2(0.0, 0.0);
    descriptor rank_two({ny, nx}, VEMTO_TYPE_FLOAT64);
    descriptor half({nz, ny, nx}, VEMTO_TYPE_FLOAT16);

    struct alignment_case {
        const char* name;
        vemto_data_type_t type;
        std::size_t input_offset, output_offset;
        const float3* targets;  // null: the cached path
        int64_t count;
        const vemto_tensor_desc* desc;  // null: dense [2][nz][ny][nx] of `type`
        bool null_plan;
        vemto_error_t expected;
    };
    const float3* targets = some_targets.data();
    const alignment_case cases[] = {
        {"float input by 2", VEMTO_TYPE_FLOAT32, 2, 0, nullptr, 4, nullptr, false,
         VEMTO_STATUS_INVALID_ARGUMENT},
        {"float output by 1", VEMTO_TYPE_FLOAT32, 0, 1, nullptr, 4, nullptr, false,
         VEMTO_STATUS_INVALID_ARGUMENT},
        {"complex float input by 4", VEMTO_TYPE_COMPLEX_FLOAT32, 4, 0, nullptr, 4, nullptr, false,
         VEMTO_STATUS_INVALID_ARGUMENT},
        {"complex float output by 4", VEMTO_TYPE_COMPLEX_FLOAT32, 0, 4, nullptr, 4, nullptr, false,
         VEMTO_STATUS_INVALID_ARGUMENT},
        {"double input by 4", VEMTO_TYPE_FLOAT64, 4, 0, nullptr, 4, nullptr, false,
         VEMTO_STATUS_INVALID_ARGUMENT},
        {"double output by 4", VEMTO_TYPE_FLOAT64, 0, 4, nullptr, 4, nullptr, false,
         VEMTO_STATUS_INVALID_ARGUMENT},
        {"complex double input by 8", VEMTO_TYPE_COMPLEX_FLOAT64, 8, 0, nullptr, 4, nullptr, false,
         VEMTO_STATUS_INVALID_ARGUMENT},
        {"complex double output by 8", VEMTO_TYPE_COMPLEX_FLOAT64, 0, 8, nullptr, 4, nullptr, false,
         VEMTO_STATUS_INVALID_ARGUMENT},
        {"one-shot complex double output by 8", VEMTO_TYPE_COMPLEX_FLOAT64, 0, 8, targets, 3, nullptr, false,
         VEMTO_STATUS_INVALID_ARGUMENT},
        {"null plan first", VEMTO_TYPE_FLOAT64, 4, 0, nullptr, 4, nullptr, true, VEMTO_STATUS_NULL_POINTER},
        {"before the count", VEMTO_TYPE_FLOAT64, 0, 4, nullptr, 0, nullptr, false,
         VEMTO_STATUS_INVALID_ARGUMENT},
        {"before the rank", VEMTO_TYPE_FLOAT64, 4, 0, nullptr, 4, rank_two.get(), false,
         VEMTO_STATUS_INVALID_ARGUMENT},
        {"before the type", VEMTO_TYPE_FLOAT16, 1, 0, nullptr, 4, half.get(), false,
         VEMTO_STATUS_INVALID_ARGUMENT},
        {"complex float by 8", VEMTO_TYPE_COMPLEX_FLOAT32, 8, 8, nullptr, 4, nullptr, false,
         VEMTO_STATUS_SUCCESS},
        {"double by 8, one-shot", VEMTO_TYPE_FLOAT64, 8, 16, targets, 3, nullptr, false,
         VEMTO_STATUS_SUCCESS},
        {"complex double by 16", VEMTO_TYPE_COMPLEX_FLOAT64, 16, 32, nullptr, 4, nullptr, false,
         VEMTO_STATUS_SUCCESS},
    };
    for (const alignment_case& c : cases) {
        output.upload(pattern);
        descriptor dense({2, nz, ny, nx}, c.type);
        EXPECT_EQ(vemto_interpolation(context, c.null_plan ? nullptr : plan.get(), c.count, c.targets,
                                      c.desc == nullptr ? dense.get() : c.desc,
                                      vemto_test::bytes_past(input.get(), c.input_offset),
                                      vemto_test::bytes_past(output.get(), c.output_offset), &fill),
                  c.expected)
            << c.name;
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.name;
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.name;
        EXPECT_TRUE(plan->prepared) << c.name;
        EXPECT_EQ(plan->n_targets, 4) << c.name;
        if (c.expected != VEMTO_STATUS_SUCCESS) {
            EXPECT_EQ(output.download(), pattern) << c.name;
        }
    }
}

// The grid's y extent is the batch: 0 and 70000 are refused by the launch (on the one-shot path
// after the location has run). The plan is not changed.
TEST_F(InterpolationStatusTest, BatchOutsideTheLaunchLimitsIsARuntimeError) {
    plan_owner plan;
    create_plan(context, plan, flat_grid(), nx, ny, nz, 0);
    ASSERT_EQ(vemto_interpolation_preprocess(context, plan.get(), 4, some_targets.data()),
              VEMTO_STATUS_SUCCESS);
    device_array<float> input(nx * ny * nz), output(4);
    const float fill = 0.0f;
    for (int64_t batch : {int64_t{0}, int64_t{70000}}) {
        descriptor desc({batch, nz, ny, nx}, VEMTO_TYPE_FLOAT32);
        for (int64_t count : {int64_t{4}, int64_t{2}}) {
            EXPECT_EQ(vemto_interpolation(context, plan.get(), count, some_targets.data(), desc.get(),
                                          input.get(), output.get(), &fill),
                      VEMTO_STATUS_CUDA_RUNTIME_ERROR)
                << "batch " << batch << " count " << count;
            EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
        }
    }
    EXPECT_TRUE(plan->prepared);
    EXPECT_EQ(plan->n_targets, 4);
}

// With the cache in use, `targets` is not read at all: other points in it change nothing.
TEST_F(InterpolationStatusTest, PreparedCountIgnoresTheTargetsGiven) {
    plan_owner plan;
    create_plan(context, plan, small_grid(), nx, ny, nz, 1);
    ASSERT_EQ(vemto_interpolation_preprocess(context, plan.get(), 4, some_targets.data()),
              VEMTO_STATUS_SUCCESS);
    std::vector<float> values(nx * ny * nz);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    device_array<float> input(values), with_null(4), with_others(4), one_shot(3);
    descriptor desc({nz, ny, nx}, VEMTO_TYPE_FLOAT32);
    const float fill = -1.0f;
    const std::vector<float3> others = {
        {9.0f, 9.0f, 9.0f}, {9.0f, 9.0f, 9.0f}, {9.0f, 9.0f, 9.0f}, {9.0f, 9.0f, 9.0f}};
    ASSERT_EQ(
        vemto_interpolation(context, plan.get(), 4, nullptr, desc.get(), input.get(), with_null.get(), &fill),
        VEMTO_STATUS_SUCCESS);
    ASSERT_EQ(vemto_interpolation(context, plan.get(), 4, others.data(), desc.get(), input.get(),
                                  with_others.get(), &fill),
              VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(with_null.download(), with_others.download());
    // Another count locates its own targets; the following call for the prepared count still uses the cache.
    ASSERT_EQ(vemto_interpolation(context, plan.get(), 3, others.data(), desc.get(), input.get(),
                                  one_shot.get(), &fill),
              VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(one_shot.download(), std::vector<float>(3, fill));
    ASSERT_EQ(vemto_interpolation(context, plan.get(), 4, nullptr, desc.get(), input.get(), with_others.get(),
                                  &fill),
              VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(with_null.download(), with_others.download());

    // A second preparation with another count replaces the first: the first count no longer hits.
    ASSERT_EQ(vemto_interpolation_preprocess(context, plan.get(), 2, some_targets.data()),
              VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(
        vemto_interpolation(context, plan.get(), 4, nullptr, desc.get(), input.get(), with_null.get(), &fill),
        VEMTO_STATUS_INVALID_ARGUMENT);
}

// Failures of the interpolation's own platform calls: 31, nothing left on the thread, the plan
// unchanged; on the cached path nothing is written.
TEST_F(InterpolationStatusTest, FailedInterpolationStepsLeaveThePlanAlone) {
    VEMTO_REQUIRE_EMULATOR();
    plan_owner plan;
    create_plan(context, plan, flat_grid(), nx, ny, nz, 1);
    ASSERT_EQ(vemto_interpolation_preprocess(context, plan.get(), 4, some_targets.data()),
              VEMTO_STATUS_SUCCESS);
    device_array<float> input(std::vector<float>(nx * ny * nz, 2.0f));
    const std::vector<float> sentinel(4, 77.0f);
    device_array<float> output(sentinel);
    descriptor desc({nz, ny, nx}, VEMTO_TYPE_FLOAT32);
    const float fill = 0.0f;

    vemto_test::inject_fault("cudaLaunchKernel", 1, cudaErrorLaunchOutOfResources);
    EXPECT_EQ(
        vemto_interpolation(context, plan.get(), 4, nullptr, desc.get(), input.get(), output.get(), &fill),
        VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    vemto_test::clear_faults();
    EXPECT_EQ(output.download(), sentinel);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);

    const std::size_t baseline = free_device_bytes();
    for (const char* function : {"cudaLaunchKernel", "cudaMalloc", "cudaFree"}) {
        int failures = 0;
        for (int nth = 1; nth < 50; ++nth) {
            vemto_test::inject_fault(function, nth, cudaErrorLaunchFailure);
            const vemto_error_t status = vemto_interpolation(context, plan.get(), 3, some_targets.data(),
                                                             desc.get(), input.get(), output.get(), &fill);
            vemto_test::clear_faults();
            if (status == VEMTO_STATUS_SUCCESS) break;
            ++failures;
            EXPECT_EQ(status, VEMTO_STATUS_CUDA_RUNTIME_ERROR) << function << " call " << nth;
            EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << function << " call " << nth;
            EXPECT_TRUE(plan->prepared);
            EXPECT_EQ(plan->n_targets, 4);
            if (function != std::string("cudaFree")) {
                EXPECT_EQ(free_device_bytes(), baseline) << function << " call " << nth;
            }
        }
        EXPECT_GT(failures, 0) << function;
    }
}

// Kept as the operation has always behaved: grid interpolation does not check the current device,
// so another current device is no DEVICE_MISMATCH (the caller's duty is to keep the context's
// device current).
class InterpolationDeviceTest : public vemto_test::PlatformTest {};

TEST_F(InterpolationDeviceTest, AnotherCurrentDeviceIsNotChecked) {
    VEMTO_REQUIRE_EMULATOR();
    vemto_test::configure_devices({80, 80});
    vemto_context* context = nullptr;
    ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
    {
        device_array<float3> points(flat_grid());
        ASSERT_CUDA_OK(cudaSetDevice(1));
        vemto_interpolation_plan* plan = nullptr;
        EXPECT_EQ(vemto_create_interpolation_plan(context, &plan, nx, ny, nz, points.get(), 0),
                  VEMTO_STATUS_SUCCESS);
        EXPECT_EQ(vemto_interpolation_preprocess(context, plan, 4, some_targets.data()),
                  VEMTO_STATUS_SUCCESS);
        EXPECT_EQ(vemto_destroy_interpolation_plan(context, plan), VEMTO_STATUS_SUCCESS);
        ASSERT_CUDA_OK(cudaSetDevice(0));
    }
    EXPECT_EQ(vemto_destroy(context), VEMTO_STATUS_SUCCESS);
}

// A context whose device was reset is refused by every computing call before any work, right after
// the context's null test.
TEST_F(InterpolationDeviceTest, AResetContextIsRefusedBeforeAnyWork) {
    vemto_context* context = nullptr;
    ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaDeviceReset());
    {
        device_array<float3> points(flat_grid());
        device_array<float> input(nx * ny * nz);
        const std::vector<float> sentinel(4, 5.0f);
        device_array<float> output(sentinel);
        descriptor desc({nz, ny, nx}, VEMTO_TYPE_FLOAT32);
        const float fill = 0.0f;
        vemto_interpolation_plan* plan = untouched_plan;
        EXPECT_EQ(vemto_create_interpolation_plan(context, &plan, nx, ny, nz, points.get(), 1),
                  VEMTO_STATUS_INVALID_STATE);
        // Before the null tests that follow the context's.
        EXPECT_EQ(vemto_create_interpolation_plan(context, nullptr, nx, ny, nz, nullptr, 1),
                  VEMTO_STATUS_INVALID_STATE);
        EXPECT_EQ(plan, untouched_plan);
        EXPECT_EQ(vemto_interpolation_preprocess(context, untouched_plan, 4, some_targets.data()),
                  VEMTO_STATUS_INVALID_STATE);
        EXPECT_EQ(vemto_interpolation(context, untouched_plan, 4, some_targets.data(), desc.get(),
                                      input.get(), output.get(), &fill),
                  VEMTO_STATUS_INVALID_STATE);
        EXPECT_EQ(vemto_interpolation(context, nullptr, 4, nullptr, nullptr, nullptr, nullptr, nullptr),
                  VEMTO_STATUS_INVALID_STATE);
        EXPECT_EQ(output.download(), sentinel);
        EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    }
    (void)vemto_destroy(context);
}

// ---- a reset of the plan's device ---------------------------------------------------------------

constexpr unsigned char callers_pattern = 0x3c;

struct device_block {
    const void* address;
    std::size_t bytes;
};

// Every block the plan holds on the device, in the sizes they were allocated with.
std::vector<device_block> blocks_of(const vemto_interpolation_plan& plan) {
    std::vector<device_block> blocks;
    const auto add = [&](const auto& vector) {
        if (vector.capacity() != 0) {
            blocks.push_back(
                {thrust::raw_pointer_cast(vector.data()),
                 vector.capacity() * sizeof(typename std::decay_t<decltype(vector)>::value_type)});
        }
    };
    add(plan.targets), add(plan.nearest), add(plan.simplex_vertices), add(plan.weights);
    const vemto::detail::spatial_hash& hash = plan.hash;
    add(hash.vertices), add(hash.simplices), add(hash.simplex_boxes), add(hash.box_offsets);
    add(hash.keys), add(hash.key_simplices), add(hash.cell_start);
    return blocks;
}

enum class landing { on_a_plan_address, inside_a_plan_block, elsewhere };

landing where(const std::vector<device_block>& plan_blocks, const void* buffer, std::size_t bytes) {
    const auto byte = [](const void* address) { return reinterpret_cast<std::uintptr_t>(address); };
    landing place = landing::elsewhere;
    for (const device_block& block : plan_blocks) {
        if (block.address == buffer) return landing::on_a_plan_address;
        if (byte(buffer) < byte(block.address) + block.bytes && byte(block.address) < byte(buffer) + bytes) {
            place = landing::inside_a_plan_block;
        }
    }
    return place;
}

// Buffers of the caller made after a reset at the plan's addresses, each filled with the caller's
// pattern: for each of the plan's blocks, buffers of its size until the runtime hands out its
// address again (a GPU need not: a few tries each). A buffer that lands inside one of the plan's
// blocks at another address is given back at once; one that lands elsewhere is kept until the
// end, so that the runtime runs out of other places to put the next.
std::vector<device_block> callers_buffers(const std::vector<device_block>& plan_blocks) {
    std::vector<device_block> buffers;
    std::vector<void*> elsewhere;
    const auto reused = [&](const void* address) {
        for (const device_block& buffer : buffers) {
            if (buffer.address == address) return true;
        }
        return false;
    };
    for (const device_block& block : plan_blocks) {
        for (int attempt = 0; attempt < 32 && !reused(block.address); ++attempt) {
            void* buffer = nullptr;
            EXPECT_EQ(cudaMalloc(&buffer, block.bytes), cudaSuccess);
            switch (where(plan_blocks, buffer, block.bytes)) {
                case landing::on_a_plan_address:
                    EXPECT_EQ(cudaMemset(buffer, callers_pattern, block.bytes), cudaSuccess);
                    buffers.push_back({buffer, block.bytes});
                    break;
                case landing::inside_a_plan_block:
                    EXPECT_EQ(cudaFree(buffer), cudaSuccess);
                    break;
                case landing::elsewhere:
                    elsewhere.push_back(buffer);
                    break;
            }
        }
        if (vemto_test::emulated) {
            EXPECT_TRUE(reused(block.address)) << "an address not handed out again";
        }
    }
    for (void* buffer : elsewhere) EXPECT_EQ(cudaFree(buffer), cudaSuccess);
    return buffers;
}

// Every buffer still allocated (a freed one is refused by cudaMemcpy) and still the caller's bytes.
void expect_untouched(const std::vector<device_block>& buffers) {
    for (const device_block& buffer : buffers) {
        std::vector<unsigned char> bytes(buffer.bytes);
        ASSERT_EQ(cudaMemcpy(bytes.data(), buffer.address, buffer.bytes, cudaMemcpyDeviceToHost), cudaSuccess)
            << "a buffer of the caller was freed";
        for (const unsigned char byte : bytes)
            ASSERT_EQ(byte, callers_pattern) << "a buffer of the caller was written";
    }
}

// A plan outlived by a reset of its device: the reset freed its blocks, and the runtime may since
// have given their addresses to the caller. Used with a context made after the reset it is refused
// before any work, and destroying it frees nothing of the caller's.
TEST_F(InterpolationDeviceTest, APlanOutlivedByAResetFreesNothingOfTheCallers) {
    vemto_context* context = nullptr;
    ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
    vemto_interpolation_plan* plan = nullptr;
    {
        device_array<float3> points(small_grid());
        ASSERT_EQ(vemto_create_interpolation_plan(context, &plan, nx, ny, nz, points.get(), 1),
                  VEMTO_STATUS_SUCCESS);
    }
    ASSERT_EQ(vemto_interpolation_preprocess(context, plan, 4, some_targets.data()), VEMTO_STATUS_SUCCESS);
    const std::vector<device_block> plan_blocks = blocks_of(*plan);
    ASSERT_CUDA_OK(cudaDeviceSynchronize());

    ASSERT_CUDA_OK(cudaDeviceReset());
    const std::vector<device_block> buffers = callers_buffers(plan_blocks);
    vemto_context* after_reset = nullptr;
    ASSERT_EQ(vemto_create(&after_reset), VEMTO_STATUS_SUCCESS);
    {
        void* input = nullptr;
        void* output = nullptr;
        ASSERT_CUDA_OK(cudaMalloc(&input, sizeof(float) * nx * ny * nz));
        const std::vector<float> sentinel(4, 5.0f);
        ASSERT_CUDA_OK(cudaMalloc(&output, sizeof(float) * sentinel.size()));
        ASSERT_CUDA_OK(
            cudaMemcpy(output, sentinel.data(), sizeof(float) * sentinel.size(), cudaMemcpyHostToDevice));
        descriptor desc({nz, ny, nx}, VEMTO_TYPE_FLOAT32);
        const float fill = 0.0f;
        for (vemto_context* user : {context, after_reset}) {
            EXPECT_EQ(vemto_interpolation_preprocess(user, plan, 4, some_targets.data()),
                      VEMTO_STATUS_INVALID_STATE);
            // With the prepared count (the cache) and with another count (a one-shot location).
            EXPECT_EQ(vemto_interpolation(user, plan, 4, nullptr, desc.get(), input, output, &fill),
                      VEMTO_STATUS_INVALID_STATE);
            EXPECT_EQ(
                vemto_interpolation(user, plan, 3, some_targets.data(), desc.get(), input, output, &fill),
                VEMTO_STATUS_INVALID_STATE);
        }
        ASSERT_CUDA_OK(cudaDeviceSynchronize());
        std::vector<float> written(sentinel.size());
        ASSERT_CUDA_OK(
            cudaMemcpy(written.data(), output, sizeof(float) * written.size(), cudaMemcpyDeviceToHost));
        EXPECT_EQ(written, sentinel);
        EXPECT_EQ(cudaFree(input), cudaSuccess);
        EXPECT_EQ(cudaFree(output), cudaSuccess);
    }
    expect_untouched(buffers);

    EXPECT_EQ(vemto_destroy_interpolation_plan(after_reset, plan), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    expect_untouched(buffers);
    for (const device_block& buffer : buffers)
        EXPECT_EQ(cudaFree(const_cast<void*>(buffer.address)), cudaSuccess);

    // A plan made after the reset works, and is destroyed as usual.
    {
        device_array<float3> points(small_grid());
        plan_owner fresh;
        ASSERT_EQ(vemto_create_interpolation_plan(after_reset, fresh.out(), nx, ny, nz, points.get(), 1),
                  VEMTO_STATUS_SUCCESS);
        EXPECT_EQ(vemto_interpolation_preprocess(after_reset, fresh.get(), 4, some_targets.data()),
                  VEMTO_STATUS_SUCCESS);
    }
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    EXPECT_EQ(vemto_destroy(after_reset), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(vemto_destroy(context), VEMTO_STATUS_SUCCESS);
}

// Destroyed before anything uses the device again (its primary context is then inactive): nothing
// is freed and nothing is reported.
TEST_F(InterpolationDeviceTest, APlanDestroyedRightAfterAResetFreesNothing) {
    vemto_context* context = nullptr;
    ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
    vemto_interpolation_plan* plan = nullptr;
    {
        device_array<float3> points(flat_grid());
        ASSERT_EQ(vemto_create_interpolation_plan(context, &plan, nx, ny, nz, points.get(), 0),
                  VEMTO_STATUS_SUCCESS);
    }
    ASSERT_EQ(vemto_interpolation_preprocess(context, plan, 4, some_targets.data()), VEMTO_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaDeviceReset());
    EXPECT_EQ(vemto_destroy_interpolation_plan(nullptr, plan), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(vemto_destroy(context), VEMTO_STATUS_SUCCESS);
}

// A reset of another device leaves the plan alone: it keeps working, and its destruction frees
// all of its blocks.
TEST_F(InterpolationDeviceTest, OnlyThePlansOwnDeviceCounts) {
    VEMTO_REQUIRE_EMULATOR();
    vemto_test::configure_devices({80, 86});
    vemto_context* context = nullptr;
    ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
    {
        device_array<float3> points(flat_grid());
        const std::size_t baseline = free_device_bytes();
        vemto_interpolation_plan* plan = nullptr;
        ASSERT_EQ(vemto_create_interpolation_plan(context, &plan, nx, ny, nz, points.get(), 1),
                  VEMTO_STATUS_SUCCESS);
        ASSERT_CUDA_OK(cudaSetDevice(1));
        ASSERT_CUDA_OK(cudaDeviceReset());
        ASSERT_CUDA_OK(cudaSetDevice(0));
        EXPECT_EQ(vemto_interpolation_preprocess(context, plan, 4, some_targets.data()),
                  VEMTO_STATUS_SUCCESS);
        EXPECT_LT(free_device_bytes(), baseline);
        EXPECT_EQ(vemto_destroy_interpolation_plan(context, plan), VEMTO_STATUS_SUCCESS);
        EXPECT_EQ(free_device_bytes(), baseline);
    }
    EXPECT_EQ(vemto_destroy(context), VEMTO_STATUS_SUCCESS);
}

// Destruction takes no care of an error the caller left pending: it neither reports nor takes it.
TEST_F(InterpolationStatusTest, DestructionLeavesACallersErrorAlone) {
    vemto_interpolation_plan* plan = nullptr;
    device_array<float3> points(flat_grid());
    ASSERT_EQ(vemto_create_interpolation_plan(context, &plan, nx, ny, nz, points.get(), 1),
              VEMTO_STATUS_SUCCESS);
    leave_error_pending();
    EXPECT_EQ(vemto_destroy_interpolation_plan(context, plan), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
}

// ---- destruction and ranges -----------------------------------------------------------------------

TEST_F(InterpolationStatusTest, DestructionAcceptsNullAndReportsAFailedRelease) {
    EXPECT_EQ(vemto_destroy_interpolation_plan(context, nullptr), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(vemto_destroy_interpolation_plan(nullptr, nullptr), VEMTO_STATUS_SUCCESS);
    const std::size_t baseline = free_device_bytes();
    {
        plan_owner plan;
        create_plan(context, plan, flat_grid(), nx, ny, nz, 1);
        ASSERT_EQ(vemto_interpolation_preprocess(context, plan.get(), 4, some_targets.data()),
                  VEMTO_STATUS_SUCCESS);
        // plan_owner destroys with a null context.
    }
    EXPECT_EQ(free_device_bytes(), baseline);

    if (!vemto_test::emulated) return;
    vemto_interpolation_plan* plan = nullptr;
    device_array<float3> points(flat_grid());
    ASSERT_EQ(vemto_create_interpolation_plan(context, &plan, nx, ny, nz, points.get(), 1),
              VEMTO_STATUS_SUCCESS);
    ASSERT_EQ(vemto_interpolation_preprocess(context, plan, 4, some_targets.data()), VEMTO_STATUS_SUCCESS);
    const std::size_t with_plan = free_device_bytes();
    // The first release fails (the weights); the others still go.
    vemto_test::inject_fault("cudaFree", 1, cudaErrorLaunchFailure);
    EXPECT_EQ(vemto_destroy_interpolation_plan(context, plan), VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    vemto_test::clear_faults();
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    // What stays allocated: this test's grid and the weights' block, whose release failed.
    EXPECT_EQ(baseline - free_device_bytes(), sizeof(float3) * nx * ny * nz + sizeof(float4) * 4);
    EXPECT_GT(free_device_bytes(), with_plan);
}

TEST_F(InterpolationStatusTest, EachComputingCallOpensOneRange) {
    VEMTO_REQUIRE_NVTX_TOOL();
    device_array<float3> points(flat_grid());
    device_array<float> input(nx * ny * nz), output(4);
    descriptor desc({nz, ny, nx}, VEMTO_TYPE_FLOAT32);
    const float fill = 0.0f;
    vemto_interpolation_plan* plan = nullptr;
    {
        vemto_test::nvtx_recording recording;
        ASSERT_EQ(vemto_create_interpolation_plan(context, &plan, nx, ny, nz, points.get(), 1),
                  VEMTO_STATUS_SUCCESS);
        EXPECT_TRUE(recording.balanced());
        EXPECT_EQ(recording.range_names(), std::vector<std::string>{"interpolation_plan"});
    }
    {
        vemto_test::nvtx_recording recording;
        ASSERT_EQ(vemto_interpolation_preprocess(context, plan, 4, some_targets.data()),
                  VEMTO_STATUS_SUCCESS);
        EXPECT_TRUE(recording.balanced());
        EXPECT_EQ(recording.range_names(), std::vector<std::string>{"interpolation_preprocess"});
    }
    {
        vemto_test::nvtx_recording recording;
        ASSERT_EQ(
            vemto_interpolation(context, plan, 4, nullptr, desc.get(), input.get(), output.get(), &fill),
            VEMTO_STATUS_SUCCESS);
        // Refused after the range opened, and before it.
        EXPECT_EQ(vemto_interpolation(context, plan, 4, nullptr, nullptr, input.get(), output.get(), &fill),
                  VEMTO_STATUS_NULL_POINTER);
        descriptor wrong({nz, nx, ny}, VEMTO_TYPE_FLOAT32);
        EXPECT_EQ(
            vemto_interpolation(context, plan, 4, nullptr, wrong.get(), input.get(), output.get(), &fill),
            VEMTO_STATUS_INVALID_DIMENSIONS);
        EXPECT_TRUE(recording.balanced());
        EXPECT_EQ(recording.range_names(), (std::vector<std::string>{"interpolation", "interpolation"}));
    }
    {
        vemto_test::nvtx_recording recording;
        vemto_interpolation_plan* refused = untouched_plan;
        EXPECT_EQ(vemto_create_interpolation_plan(context, &refused, 0, ny, nz, points.get(), 1),
                  VEMTO_STATUS_INVALID_DIMENSIONS);
        EXPECT_EQ(vemto_interpolation_preprocess(context, plan, 0, some_targets.data()),
                  VEMTO_STATUS_INVALID_DIMENSIONS);
        EXPECT_EQ(vemto_destroy_interpolation_plan(context, plan), VEMTO_STATUS_SUCCESS);
        EXPECT_TRUE(recording.range_names().empty());
    }
}

}  // namespace
