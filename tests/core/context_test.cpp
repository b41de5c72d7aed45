// Context creation and its rollback at every failing step, destruction, stream binding and the
// device check. Platform failures come from the emulator's fault injection.
#include <gtest/gtest.h>

#include <cublas_v2.h>
#include <cusolverDn.h>

#include <cstdint>

#include "core/context.h"
#include "support/platform.h"
#include "vemto.h"

namespace {

using vemto_test::PlatformTest;

vemto_context* const untouched = reinterpret_cast<vemto_context*>(uintptr_t{0x5678});

// Destroys a context at the end of a test, whatever happened in between.
struct context_guard {
    vemto_context* context = nullptr;
    ~context_guard() {
        if (context != nullptr) vemto_destroy(context);
    }
};

class Context : public PlatformTest {};

TEST_F(Context, CreatedOnTheCurrentDeviceWithTheLegacyDefaultStream) {
    context_guard guard;
    ASSERT_EQ(vemto_create(&guard.context), VEMTO_STATUS_SUCCESS);
    ASSERT_NE(guard.context, nullptr);
    int current = -1;
    ASSERT_CUDA_OK(cudaGetDevice(&current));
    EXPECT_EQ(guard.context->device, current);
    EXPECT_NE(guard.context->blas_handle, nullptr);
    EXPECT_NE(guard.context->solver_handle, nullptr);
    EXPECT_NE(guard.context->allocator, nullptr);
    EXPECT_GE(guard.context->compute_capability, 530);

    cudaStream_t stream = reinterpret_cast<cudaStream_t>(uintptr_t{1});
    EXPECT_EQ(vemto_get_stream(guard.context, &stream), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(vemto_destroy(guard.context), VEMTO_STATUS_SUCCESS);
    guard.context = nullptr;
}

TEST_F(Context, NullArguments) {
    EXPECT_EQ(vemto_create(nullptr), VEMTO_STATUS_NULL_POINTER);
    EXPECT_EQ(vemto_destroy(nullptr), VEMTO_STATUS_INVALID_HANDLE);
    EXPECT_EQ(vemto_set_stream(nullptr, nullptr), VEMTO_STATUS_INVALID_HANDLE);
    cudaStream_t stream = nullptr;
    EXPECT_EQ(vemto_get_stream(nullptr, &stream), VEMTO_STATUS_INVALID_HANDLE);
    EXPECT_EQ(vemto_get_stream(nullptr, nullptr), VEMTO_STATUS_INVALID_HANDLE);
    context_guard guard;
    ASSERT_EQ(vemto_create(&guard.context), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(vemto_get_stream(guard.context, nullptr), VEMTO_STATUS_NULL_POINTER);
}

TEST_F(Context, ComputeCapabilityLimit) {
    VEMTO_REQUIRE_EMULATOR();
    const struct {
        int device;  // major * 10 + minor, as the emulator takes it
        vemto_error_t status;
        int32_t stored;
    } cases[] = {
        {52, VEMTO_STATUS_INSUFFICIENT_COMPUTE_CAPABILITY, 0},
        {30, VEMTO_STATUS_INSUFFICIENT_COMPUTE_CAPABILITY, 0},
        {53, VEMTO_STATUS_SUCCESS, 530},
        {75, VEMTO_STATUS_SUCCESS, 750},
        {86, VEMTO_STATUS_SUCCESS, 860},
        {120, VEMTO_STATUS_SUCCESS, 1200},
    };
    for (const auto& c : cases) {
        vemto_test::configure_devices({c.device});
        vemto_context* context = untouched;
        EXPECT_EQ(vemto_create(&context), c.status) << "device " << c.device;
        if (c.status == VEMTO_STATUS_SUCCESS) {
            ASSERT_NE(context, nullptr);
            EXPECT_EQ(context->compute_capability, c.stored) << "device " << c.device;
            EXPECT_EQ(vemto_destroy(context), VEMTO_STATUS_SUCCESS);
        } else {
            EXPECT_EQ(context, nullptr) << "device " << c.device;
        }
    }
}

// Rollback: every failing step answers its status, clears the out-pointer and releases what was
// made. Whether the cuBLAS handle was destroyed shows through an armed fault on cublasDestroy_v2:
// the rollback consumes it, so the next context destroys cleanly.
TEST_F(Context, CreationRollsBackAtEveryFailingStep) {
    VEMTO_REQUIRE_EMULATOR();
    const struct {
        const char* function;
        int error;
        vemto_error_t status;
        bool blas_handle_made;
    } cases[] = {
        {"cudaGetDevice", cudaErrorNoDevice, VEMTO_STATUS_CUDA_RUNTIME_ERROR, false},
        {"cudaGetDeviceProperties", cudaErrorInvalidDevice, VEMTO_STATUS_CUDA_RUNTIME_ERROR, false},
        {"cudaInitDevice", cudaErrorDevicesUnavailable, VEMTO_STATUS_CUDA_RUNTIME_ERROR, false},
        {"cuDevicePrimaryCtxGetState", CUDA_ERROR_UNKNOWN, VEMTO_STATUS_CUDA_DRIVER_ERROR, true},
        {"cuCtxGetId", CUDA_ERROR_UNKNOWN, VEMTO_STATUS_CUDA_DRIVER_ERROR, true},
        {"cublasCreate_v2", CUBLAS_STATUS_NOT_INITIALIZED, VEMTO_STATUS_CUBLAS_ERROR, false},
        {"cublasCreate_v2", CUBLAS_STATUS_ALLOC_FAILED, VEMTO_STATUS_CUBLAS_ERROR, false},
        {"cusolverDnCreate", CUSOLVER_STATUS_NOT_INITIALIZED, VEMTO_STATUS_CUSOLVER_ERROR, true},
        {"cusolverDnCreate", CUSOLVER_STATUS_ALLOC_FAILED, VEMTO_STATUS_CUSOLVER_ERROR, true},
    };
    for (const auto& c : cases) {
        vemto_test::reset_platform();
        vemto_test::inject_fault(c.function, 1, c.error);
        vemto_test::inject_fault("cublasDestroy_v2", 1, CUBLAS_STATUS_INTERNAL_ERROR);
        vemto_context* context = untouched;
        EXPECT_EQ(vemto_create(&context), c.status) << c.function;
        EXPECT_EQ(context, nullptr) << c.function;
        EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << c.function << "'s failure left pending";

        // The failed creation left the platform usable, and destroyed exactly the handle it had
        // made: the probe is still armed for the next destruction only when it had none.
        ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS) << c.function;
        EXPECT_EQ(vemto_destroy(context),
                  c.blas_handle_made ? VEMTO_STATUS_SUCCESS : VEMTO_STATUS_CUBLAS_ERROR)
            << c.function;
        vemto_test::clear_faults();
    }
}

TEST_F(Context, DestroyReportsTheFirstHandleFailureAndStillReleasesEverything) {
    VEMTO_REQUIRE_EMULATOR();
    const struct {
        bool blas_fails, solver_fails;
        vemto_error_t status;
    } cases[] = {
        {true, false, VEMTO_STATUS_CUBLAS_ERROR},
        {false, true, VEMTO_STATUS_CUSOLVER_ERROR},
        {true, true, VEMTO_STATUS_CUBLAS_ERROR},
    };
    for (const auto& c : cases) {
        vemto_context* context = nullptr;
        ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
        void* block = nullptr;
        ASSERT_EQ(context->device_alloc(1000, &block), VEMTO_STATUS_SUCCESS);
        ASSERT_EQ(context->device_free(block), VEMTO_STATUS_SUCCESS);
        if (c.blas_fails) vemto_test::inject_fault("cublasDestroy_v2", 1, CUBLAS_STATUS_INTERNAL_ERROR);
        if (c.solver_fails) vemto_test::inject_fault("cusolverDnDestroy", 1, CUSOLVER_STATUS_INTERNAL_ERROR);
        EXPECT_EQ(vemto_destroy(context), c.status);
        vemto_test::clear_faults();
    }
}

TEST_F(Context, DestroyAfterDeviceResetAbandonsTheHandles) {
    VEMTO_REQUIRE_EMULATOR();
    vemto_context* context = nullptr;
    ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
    EXPECT_TRUE(context->is_alive());
    // A cached scratch block makes the allocator's release meet memory the reset already freed.
    void* block = nullptr;
    ASSERT_EQ(context->device_alloc(4096, &block), VEMTO_STATUS_SUCCESS);
    ASSERT_EQ(context->device_free(block), VEMTO_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaDeviceReset());
    EXPECT_FALSE(context->is_alive());
    // Destroying the handles of a reset device would be refused; they must not even be tried.
    vemto_test::inject_fault("cublasDestroy_v2", 1, CUBLAS_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(vemto_destroy(context), VEMTO_STATUS_SUCCESS);
    vemto_test::clear_faults();
    (void)cudaGetLastError();
}

TEST_F(Context, IsAliveIsFalseWhenTheDriverQueryFails) {
    VEMTO_REQUIRE_EMULATOR();
    context_guard guard;
    ASSERT_EQ(vemto_create(&guard.context), VEMTO_STATUS_SUCCESS);
    vemto_test::inject_fault("cuDevicePrimaryCtxGetState", 1, CUDA_ERROR_INVALID_DEVICE);
    EXPECT_FALSE(guard.context->is_alive());
    EXPECT_TRUE(guard.context->is_alive());
}

TEST_F(Context, SetStreamKeepsTheStreamEvenWhenALibraryRefusesIt) {
    VEMTO_REQUIRE_EMULATOR();
    context_guard guard;
    ASSERT_EQ(vemto_create(&guard.context), VEMTO_STATUS_SUCCESS);
    cudaStream_t first = nullptr, second = nullptr;
    ASSERT_CUDA_OK(cudaStreamCreateWithFlags(&first, cudaStreamNonBlocking));
    ASSERT_CUDA_OK(cudaStreamCreateWithFlags(&second, cudaStreamDefault));

    // Each case names the stream the two library handles are bound to afterwards.
    const struct {
        cudaStream_t stream;
        const char* failing;  // null: nothing fails
        int error;
        vemto_error_t status;
        cudaStream_t blas_stream, solver_stream;
    } cases[] = {
        {first, nullptr, 0, VEMTO_STATUS_SUCCESS, first, first},
        // cuBLAS refusing the stream stops the binding before cuSOLVER is asked.
        {second, "cublasSetStream_v2", CUBLAS_STATUS_INVALID_VALUE, VEMTO_STATUS_CUBLAS_ERROR, first, first},
        {second, "cusolverDnSetStream", CUSOLVER_STATUS_INVALID_VALUE, VEMTO_STATUS_CUSOLVER_ERROR, second,
         first},
        {nullptr, nullptr, 0, VEMTO_STATUS_SUCCESS, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        if (c.failing != nullptr) vemto_test::inject_fault(c.failing, 1, c.error);
        EXPECT_EQ(vemto_set_stream(guard.context, c.stream), c.status);
        vemto_test::clear_faults();
        cudaStream_t bound = reinterpret_cast<cudaStream_t>(uintptr_t{1});
        EXPECT_EQ(vemto_get_stream(guard.context, &bound), VEMTO_STATUS_SUCCESS);
        EXPECT_EQ(bound, c.stream);
        cudaStream_t blas_stream = bound, solver_stream = bound;
        ASSERT_EQ(cublasGetStream_v2(guard.context->blas_handle, &blas_stream), CUBLAS_STATUS_SUCCESS);
        ASSERT_EQ(cusolverDnGetStream(guard.context->solver_handle, &solver_stream), CUSOLVER_STATUS_SUCCESS);
        EXPECT_EQ(blas_stream, c.blas_stream);
        EXPECT_EQ(solver_stream, c.solver_stream);
    }

    EXPECT_EQ(vemto_set_stream(guard.context, nullptr), VEMTO_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaStreamDestroy(first));
    ASSERT_CUDA_OK(cudaStreamDestroy(second));
}

TEST_F(Context, CheckDeviceFollowsTheCallingThreadsCurrentDevice) {
    VEMTO_REQUIRE_EMULATOR();
    vemto_test::configure_devices({80, 86});
    context_guard guard;
    ASSERT_EQ(vemto_create(&guard.context), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(guard.context->device, 0);
    EXPECT_EQ(guard.context->check_device(), VEMTO_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaSetDevice(1));
    EXPECT_EQ(guard.context->check_device(), VEMTO_STATUS_DEVICE_MISMATCH);
    int current = -1;
    ASSERT_CUDA_OK(cudaGetDevice(&current));
    EXPECT_EQ(current, 1) << "check_device must not change the current device";
    ASSERT_CUDA_OK(cudaSetDevice(0));
    EXPECT_EQ(guard.context->check_device(), VEMTO_STATUS_SUCCESS);
    vemto_test::inject_fault("cudaGetDevice", 1, cudaErrorUnknown);
    EXPECT_EQ(guard.context->check_device(), VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << "the query's failure left pending";
    vemto_test::clear_faults();
}

TEST_F(Context, ContextOnTheSecondDeviceAndDestroyFromTheOther) {
    VEMTO_REQUIRE_EMULATOR();
    vemto_test::configure_devices({80, 75});
    ASSERT_CUDA_OK(cudaSetDevice(1));
    vemto_context* context = nullptr;
    ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(context->device, 1);
    EXPECT_EQ(context->compute_capability, 750);
    void* block = nullptr;
    ASSERT_EQ(context->device_alloc(100, &block), VEMTO_STATUS_SUCCESS);
    ASSERT_EQ(context->device_free(block), VEMTO_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaSetDevice(0));
    EXPECT_EQ(vemto_destroy(context), VEMTO_STATUS_SUCCESS);
    int current = -1;
    ASSERT_CUDA_OK(cudaGetDevice(&current));
    EXPECT_EQ(current, 0);
}

TEST_F(Context, TwoContextsOnOneDeviceAreIndependent) {
    vemto_context* first = nullptr;
    vemto_context* second = nullptr;
    ASSERT_EQ(vemto_create(&first), VEMTO_STATUS_SUCCESS);
    ASSERT_EQ(vemto_create(&second), VEMTO_STATUS_SUCCESS);
    EXPECT_NE(first->blas_handle, second->blas_handle);
    EXPECT_NE(first->solver_handle, second->solver_handle);
    EXPECT_NE(first->allocator.get(), second->allocator.get());

    cudaStream_t stream = nullptr;
    ASSERT_CUDA_OK(cudaStreamCreate(&stream));
    EXPECT_EQ(vemto_set_stream(second, stream), VEMTO_STATUS_SUCCESS);
    void* block = nullptr;
    ASSERT_EQ(first->device_alloc(512, &block), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(vemto_destroy(second), VEMTO_STATUS_SUCCESS);
    cudaStream_t bound = reinterpret_cast<cudaStream_t>(uintptr_t{1});
    EXPECT_EQ(vemto_get_stream(first, &bound), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(bound, nullptr);
    EXPECT_EQ(first->device_free(block), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(vemto_destroy(first), VEMTO_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaStreamDestroy(stream));
}

}  // namespace
