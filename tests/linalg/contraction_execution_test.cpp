// Contraction execution: which cuBLAS call each plan shape makes, the refusals (null table, element
// types, alignment, devices, a caller's pending error) with the output untouched, complex half,
// the range "einsum", injected failures of every copy, allocation and cuBLAS call with the plan
// still usable afterwards, execution on another context and on a non-blocking stream.
#include <gtest/gtest.h>

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>
#include <cublas_v2.h>
#include <vector_types.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "contraction_test_support.h"
#include "linalg/contraction.h"
#include "reference/einsum_reference.h"
#include "support/nvtx_recording.h"
#include "support/platform.h"
#include "vemto.h"

namespace {

using contraction_test::desc_ptr;
using contraction_test::device_bytes;
using contraction_test::make_desc;
using contraction_test::make_operand;
using contraction_test::plan_ptr;
using contraction_test::tensor_spec;

// One contraction of float data with its operands, a NaN-filled output and the reference result.
struct float_case {
    contraction_test::device_operand<float> a, b;
    desc_ptr c_desc;
    std::unique_ptr<device_bytes> c;
    plan_ptr plan;
    vemto_reference::einsum_result expected;
    tensor_spec c_spec;
};

constexpr float output_guard = 12345.0f;

vemto_contraction_plan* untouched_plan() {
    return reinterpret_cast<vemto_contraction_plan*>(uintptr_t{0x5a5a5a50});
}

float_case make_case(vemto_context* context, const tensor_spec& a, const tensor_spec& b, const tensor_spec& c,
                     unsigned seed = 5) {
    std::mt19937 generator(seed);
    float_case made;
    made.a = make_operand<float>(a, generator);
    made.b = make_operand<float>(b, generator);
    made.c_spec = c;
    made.c_desc = make_desc(c.dims, {}, VEMTO_TYPE_FLOAT32);
    made.c = std::make_unique<device_bytes>(static_cast<size_t>(contraction_test::storage_elements(c)) *
                                            sizeof(float));
    vemto_contraction_plan* raw = nullptr;
    EXPECT_EQ(vemto_create_contraction(context, &raw, made.a.desc.get(), a.modes.data(), made.b.desc.get(),
                                       b.modes.data(), made.c_desc.get(), c.modes.data()),
              VEMTO_STATUS_SUCCESS);
    made.plan.reset(raw);
    made.expected = vemto_reference::einsum(made.a.logical, made.b.logical, c.modes, c.dims);
    return made;
}

void fill_output(float_case& test, float value) {
    test.c->upload(std::vector<float>(test.c->size() / sizeof(float), value));
}

bool output_untouched(const float_case& test) {
    for (const float value : test.c->download<float>())
        if (value != output_guard) return false;
    return true;
}

vemto_error_t run(vemto_context* context, const float_case& test) {
    return vemto_contraction(context, test.plan.get(), test.a.storage->get(), test.b.storage->get(),
                             test.c->get());
}

// Shapes: (i, k)(k, j) -> (i, j) copies nothing and calls cublasGemmEx_64; the dot product also
// calls cublasGemmEx_64; an elementwise product calls cublasGemmStridedBatchedEx_64; (i, k, l)(k, j) ->
// (l, j, i) copies A and the result.
const tensor_spec matrix_a{{1, 3}, {3, 4}, {}}, matrix_b{{3, 2}, {4, 5}, {}}, matrix_c{{1, 2}, {3, 5}, {}};
const tensor_spec dot_a{{1, 3}, {1, 6}, {}}, dot_b{{2, 3}, {1, 6}, {}}, dot_c{{1, 2}, {1, 1}, {}};
const tensor_spec each_a{{1, 2}, {3, 4}, {}}, each_c{{1, 2}, {3, 4}, {}};
const tensor_spec permuted_a{{1, 3, 4}, {2, 3, 2}, {}}, permuted_b{{3, 2}, {3, 2}, {}},
    permuted_c{{4, 2, 1}, {2, 2, 2}, {}};

using ContractionExecution = vemto_test::ContextTest;

TEST_F(ContractionExecution, EachShapeMakesItsOwnCublasCall) {
    VEMTO_REQUIRE_EMULATOR();
    struct shape_case {
        const char* name;
        tensor_spec a, b, c;
        const char* call;
        const char* other_call;
    } cases[] = {
        {"matrix_product", matrix_a, matrix_b, matrix_c, "cublasGemmEx_64", "cublasGemmStridedBatchedEx_64"},
        {"dot_product", dot_a, dot_b, dot_c, "cublasGemmEx_64", "cublasDotEx_64"},
        {"elementwise_product", each_a, each_a, each_c, "cublasGemmStridedBatchedEx_64", "cublasGemmEx_64"},
    };
    for (const shape_case& shape : cases) {
        SCOPED_TRACE(shape.name);
        float_case test = make_case(context, shape.a, shape.b, shape.c);
        fill_output(test, output_guard);
        // Its own call failing fails the execution, with nothing written ...
        vemto_test::inject_fault(shape.call, 1, CUBLAS_STATUS_EXECUTION_FAILED);
        EXPECT_EQ(run(context, test), VEMTO_STATUS_CUBLAS_ERROR);
        EXPECT_TRUE(output_untouched(test));
        vemto_test::clear_faults();
        // ... while the other call is not made, nor any copy.
        vemto_test::inject_fault(shape.other_call, 1, CUBLAS_STATUS_EXECUTION_FAILED);
        vemto_test::inject_fault("cudaLaunchKernel", 1, cudaErrorLaunchFailure);
        EXPECT_EQ(run(context, test), VEMTO_STATUS_SUCCESS);
        vemto_test::clear_faults();
        EXPECT_TRUE(contraction_test::within_rounding(test.c->download<float>(), test.expected));
    }
}

TEST_F(ContractionExecution, NullArgumentsLeaveTheOutputUntouched) {
    float_case test = make_case(context, matrix_a, matrix_b, matrix_c);
    fill_output(test, output_guard);
    void* a = test.a.storage->get();
    void* b = test.b.storage->get();
    void* c = test.c->get();
    EXPECT_EQ(vemto_contraction(nullptr, test.plan.get(), a, b, c), VEMTO_STATUS_INVALID_HANDLE);
    EXPECT_EQ(vemto_contraction(nullptr, nullptr, nullptr, nullptr, nullptr), VEMTO_STATUS_INVALID_HANDLE);
    EXPECT_EQ(vemto_contraction(context, nullptr, a, b, c), VEMTO_STATUS_NULL_POINTER);
    EXPECT_EQ(vemto_contraction(context, test.plan.get(), nullptr, b, c), VEMTO_STATUS_NULL_POINTER);
    EXPECT_EQ(vemto_contraction(context, test.plan.get(), a, nullptr, c), VEMTO_STATUS_NULL_POINTER);
    EXPECT_EQ(vemto_contraction(context, test.plan.get(), a, b, nullptr), VEMTO_STATUS_NULL_POINTER);
    EXPECT_TRUE(output_untouched(test));
}

TEST_F(ContractionExecution, MisalignedPointersAreRefused) {
    float_case test = make_case(context, matrix_a, matrix_b, matrix_c);
    fill_output(test, output_guard);
    auto* a = static_cast<char*>(test.a.storage->get());
    auto* b = static_cast<char*>(test.b.storage->get());
    auto* c = static_cast<char*>(test.c->get());
    EXPECT_EQ(vemto_contraction(context, test.plan.get(), a + 2, b, c), VEMTO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(vemto_contraction(context, test.plan.get(), a, b + 1, c), VEMTO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(vemto_contraction(context, test.plan.get(), a, b, c + 2), VEMTO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(output_untouched(test));
}

// 16-bit integers plan and are refused at execution, after the device check, inside "einsum".
TEST_F(ContractionExecution, SixteenBitIntegersAreRefusedAtExecution) {
    const desc_ptr a = make_desc({2, 3}, {}, VEMTO_TYPE_INT16);
    const desc_ptr b = make_desc({3, 2}, {}, VEMTO_TYPE_INT16);
    const desc_ptr c = make_desc({2, 2}, {}, VEMTO_TYPE_INT16);
    const int32_t a_modes[] = {1, 3}, b_modes[] = {3, 2}, c_modes[] = {1, 2};
    vemto_contraction_plan* raw = nullptr;
    ASSERT_EQ(vemto_create_contraction(context, &raw, a.get(), a_modes, b.get(), b_modes, c.get(), c_modes),
              VEMTO_STATUS_SUCCESS);
    plan_ptr plan(raw);
    device_bytes a_data(12), b_data(12), c_data(8);
    c_data.upload(std::vector<short>{7, 7, 7, 7});
    {
        vemto_test::nvtx_recording recording;
        EXPECT_EQ(vemto_contraction(context, plan.get(), a_data.get(), b_data.get(), c_data.get()),
                  VEMTO_STATUS_UNSUPPORTED_DATA_TYPE);
        EXPECT_TRUE(recording.balanced());
        if (vemto_test::nvtx_tool_attached()) {
            EXPECT_EQ(recording.range_names(), (std::vector<std::string>{"einsum"}));
        }
    }
    EXPECT_EQ(c_data.download<short>(), (std::vector<short>{7, 7, 7, 7}));
}

// Complex half plans, but cuBLAS has no complex half-precision product: CUBLAS_ERROR.
TEST_F(ContractionExecution, ComplexHalfIsRefusedByCublas) {
    const desc_ptr a = make_desc({2, 3}, {}, VEMTO_TYPE_COMPLEX_FLOAT16);
    const desc_ptr b = make_desc({3, 2}, {}, VEMTO_TYPE_COMPLEX_FLOAT16);
    const desc_ptr c = make_desc({2, 2}, {}, VEMTO_TYPE_COMPLEX_FLOAT16);
    const int32_t a_modes[] = {1, 3}, b_modes[] = {3, 2}, c_modes[] = {1, 2};
    vemto_contraction_plan* raw = nullptr;
    ASSERT_EQ(vemto_create_contraction(context, &raw, a.get(), a_modes, b.get(), b_modes, c.get(), c_modes),
              VEMTO_STATUS_SUCCESS);
    plan_ptr plan(raw);
    device_bytes a_data(24), b_data(24), c_data(16);
    const std::vector<uint32_t> guard(4, 0x3c003c00u);
    c_data.upload(guard);
    EXPECT_EQ(vemto_contraction(context, plan.get(), a_data.get(), b_data.get(), c_data.get()),
              VEMTO_STATUS_CUBLAS_ERROR);
    EXPECT_EQ(c_data.download<uint32_t>(), guard);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// A runtime error the caller left pending: refused before anything is enqueued, and left pending.
TEST_F(ContractionExecution, PendingErrorIsLeftForTheCaller) {
    VEMTO_REQUIRE_EMULATOR();
    float_case test = make_case(context, permuted_a, permuted_b, permuted_c);
    fill_output(test, output_guard);
    ASSERT_EQ(cudaSetDevice(99), cudaErrorInvalidDevice);
    EXPECT_EQ(run(context, test), VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    EXPECT_TRUE(output_untouched(test));
    // Then it runs.
    EXPECT_EQ(run(context, test), VEMTO_STATUS_SUCCESS);
    EXPECT_TRUE(contraction_test::within_rounding(test.c->download<float>(), test.expected));
}

// Every copy, scratch allocation and the cuBLAS call of a plan that copies A and the result can fail;
// the status says which, nothing is left pending, and the plan runs correctly afterwards.
TEST_F(ContractionExecution, InjectedFailuresLeaveThePlanUsable) {
    VEMTO_REQUIRE_EMULATOR();
    struct fault_case {
        const char* function;
        int nth;
        int error;
        vemto_error_t status;
    } cases[] = {
        {"cudaMemcpyAsync", 1, cudaErrorInvalidValue, VEMTO_STATUS_CUDA_RUNTIME_ERROR},  // A's tables
        {"cudaMemcpyAsync", 3, cudaErrorInvalidValue, VEMTO_STATUS_CUDA_RUNTIME_ERROR},
        {"cudaLaunchKernel", 1, cudaErrorLaunchOutOfResources, VEMTO_STATUS_CUDA_RUNTIME_ERROR},  // A's copy
        {"cublasGemmEx_64", 1, CUBLAS_STATUS_EXECUTION_FAILED, VEMTO_STATUS_CUBLAS_ERROR},
        {"cudaMemcpyAsync", 4, cudaErrorInvalidValue,
         VEMTO_STATUS_CUDA_RUNTIME_ERROR},  // the result's tables
        {"cudaLaunchKernel", 2, cudaErrorLaunchOutOfResources,
         VEMTO_STATUS_CUDA_RUNTIME_ERROR},                                          // result copy
        {"cudaMalloc", 1, cudaErrorInvalidValue, VEMTO_STATUS_CUDA_RUNTIME_ERROR},  // a table block
    };
    for (const fault_case& fault : cases) {
        SCOPED_TRACE(std::string(fault.function) + " #" + std::to_string(fault.nth));
        // A fresh context each time, so that the copy engine's table blocks are not cached yet.
        vemto_context* fresh = nullptr;
        ASSERT_EQ(vemto_create(&fresh), VEMTO_STATUS_SUCCESS);
        {
            float_case test = make_case(fresh, permuted_a, permuted_b, permuted_c);
            ASSERT_TRUE(test.plan->permute_a && !test.plan->permute_b && test.plan->permute_c);
            fill_output(test, output_guard);
            vemto_test::inject_fault(fault.function, fault.nth, fault.error);
            EXPECT_EQ(run(fresh, test), fault.status);
            vemto_test::clear_faults();
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            // Failures before the result copy leave C as it was.
            if (fault.status == VEMTO_STATUS_CUBLAS_ERROR || fault.nth == 1) {
                EXPECT_TRUE(output_untouched(test));
            }
            EXPECT_EQ(run(fresh, test), VEMTO_STATUS_SUCCESS);
            EXPECT_TRUE(contraction_test::within_rounding(test.c->download<float>(), test.expected));
        }
        EXPECT_EQ(vemto_destroy(fresh), VEMTO_STATUS_SUCCESS);
    }
}

TEST_F(ContractionExecution, RangeEinsumWithItsCopies) {
    VEMTO_REQUIRE_NVTX_TOOL();
    float_case copies = make_case(context, permuted_a, permuted_b, permuted_c);
    float_case no_copies = make_case(context, matrix_a, matrix_b, matrix_c);
    {
        vemto_test::nvtx_recording recording;
        EXPECT_EQ(run(context, copies), VEMTO_STATUS_SUCCESS);
        EXPECT_TRUE(recording.balanced());
        const auto ranges = recording.ranges();
        EXPECT_EQ(recording.range_names(),
                  (std::vector<std::string>{"einsum", "contiguous_copy_impl", "contiguous_copy_impl"}));
        ASSERT_EQ(ranges.size(), 3u);
        EXPECT_EQ(ranges[0].level, 0);
        EXPECT_EQ(ranges[1].level, 1);
        EXPECT_EQ(ranges[2].level, 1);
        EXPECT_TRUE(vemto_test::has_library_attributes(ranges[0]));
    }
    {
        vemto_test::nvtx_recording recording;
        EXPECT_EQ(run(context, no_copies), VEMTO_STATUS_SUCCESS);
        EXPECT_TRUE(recording.balanced());
        EXPECT_EQ(recording.range_names(), (std::vector<std::string>{"einsum"}));
    }
}

// The context passed to execution supplies the stream: a plan made on one context runs on another
// of the same device, bound to a non-blocking stream, and leaves the legacy stream alone.
TEST_F(ContractionExecution, AnotherContextOnANonBlockingStream) {
    float_case test = make_case(context, permuted_a, permuted_b, permuted_c);
    vemto_context* other = nullptr;
    ASSERT_EQ(vemto_create(&other), VEMTO_STATUS_SUCCESS);
    cudaStream_t stream = nullptr;
    ASSERT_CUDA_OK(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
    ASSERT_EQ(vemto_set_stream(other, stream), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(run(other, test), VEMTO_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaStreamSynchronize(stream));
    EXPECT_TRUE(contraction_test::within_rounding(test.c->download<float>(), test.expected));
    test.plan.reset();
    EXPECT_EQ(vemto_destroy(other), VEMTO_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaStreamDestroy(stream));
}

// A plan's blocks live on the device it was planned on: a context of another device is refused.
TEST_F(ContractionExecution, PlanBlocksOnAnotherDevice) {
    VEMTO_REQUIRE_EMULATOR();
    ASSERT_EQ(vemto_destroy(context), VEMTO_STATUS_SUCCESS);
    context = nullptr;
    vemto_test::configure_devices({80, 80});
    ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
    float_case test = make_case(context, permuted_a, permuted_b, permuted_c);
    fill_output(test, output_guard);
    ASSERT_CUDA_OK(cudaSetDevice(1));
    vemto_context* second = nullptr;
    ASSERT_EQ(vemto_create(&second), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(run(second, test), VEMTO_STATUS_DEVICE_MISMATCH);
    // The first context from the second device: the device check answers.
    EXPECT_EQ(run(context, test), VEMTO_STATUS_DEVICE_MISMATCH);
    EXPECT_EQ(vemto_destroy(second), VEMTO_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaSetDevice(0));
    EXPECT_TRUE(output_untouched(test));
}

// Half data: alpha = 1 and beta = 0, so an output full of NaN is overwritten, never read.
TEST_F(ContractionExecution, HalfOutputIsOverwrittenNotRead) {
    std::mt19937 generator(3);
    auto a = make_operand<__half>(matrix_a, generator);
    auto b = make_operand<__half>(matrix_b, generator);
    const desc_ptr c_desc = make_desc(matrix_c.dims, {}, VEMTO_TYPE_FLOAT16);
    vemto_contraction_plan* raw = nullptr;
    ASSERT_EQ(vemto_create_contraction(context, &raw, a.desc.get(), matrix_a.modes.data(), b.desc.get(),
                                       matrix_b.modes.data(), c_desc.get(), matrix_c.modes.data()),
              VEMTO_STATUS_SUCCESS);
    plan_ptr plan(raw);
    device_bytes c(15 * sizeof(__half));
    c.upload(std::vector<uint16_t>(15, 0x7e00));  // NaN
    ASSERT_EQ(vemto_contraction(context, plan.get(), a.storage->get(), b.storage->get(), c.get()),
              VEMTO_STATUS_SUCCESS);
    EXPECT_TRUE(contraction_test::within_rounding(
        c.download<__half>(), vemto_reference::einsum(a.logical, b.logical, matrix_c.modes, matrix_c.dims)));
}

}  // namespace

namespace {

// After a reset of the device a plan's blocks belong to nobody, or to the caller: planning and
// execution refuse the context, and destroying the plan frees none of the caller's buffers.
TEST(ContractionDeviceReset, PlanOutlivedByAResetFreesNothingOfTheCallers) {
    VEMTO_REQUIRE_EMULATOR();
    vemto_test::reset_platform();
    vemto_context* context = nullptr;
    ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
    float_case test = make_case(context, permuted_a, permuted_b, permuted_c);
    ASSERT_NE(test.plan->buffer_a.block, nullptr);
    ASSERT_NE(test.plan->buffer_c.block, nullptr);
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    // The caller's new buffers, in the size class of the plan's blocks.
    std::vector<void*> buffers(4, nullptr);
    for (void*& buffer : buffers) {
        ASSERT_EQ(cudaMalloc(&buffer, 512), cudaSuccess);
        ASSERT_EQ(cudaMemset(buffer, 0x3c, 512), cudaSuccess);
    }
    void* c = nullptr;
    ASSERT_EQ(cudaMalloc(&c, 64), cudaSuccess);
    EXPECT_EQ(vemto_contraction(context, test.plan.get(), buffers[0], buffers[1], c),
              VEMTO_STATUS_INVALID_STATE);
    vemto_contraction_plan* again = untouched_plan();
    EXPECT_EQ(vemto_create_contraction(context, &again, test.a.desc.get(), permuted_a.modes.data(),
                                       test.b.desc.get(), permuted_b.modes.data(), test.c_desc.get(),
                                       permuted_c.modes.data()),
              VEMTO_STATUS_INVALID_STATE);
    EXPECT_EQ(again, untouched_plan());
    test.plan.reset();
    for (void* buffer : buffers) {
        unsigned char bytes[512];
        ASSERT_EQ(cudaMemcpy(bytes, buffer, sizeof bytes, cudaMemcpyDeviceToHost), cudaSuccess)
            << "a buffer of the caller was freed";
        for (const unsigned char byte : bytes) ASSERT_EQ(byte, 0x3c);
        ASSERT_EQ(cudaFree(buffer), cudaSuccess);
    }
    ASSERT_EQ(cudaFree(c), cudaSuccess);
    test = float_case{};
    EXPECT_EQ(vemto_destroy(context), VEMTO_STATUS_SUCCESS);
}

}  // namespace
