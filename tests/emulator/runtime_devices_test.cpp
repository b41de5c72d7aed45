// Devices of the emulated platform: configuration, properties, the per-thread current device and
// last error, device reset and the driver's view of the primary context, error texts, and CUB's
// caching allocator running over the runtime.
#include <gtest/gtest.h>

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cub/util_allocator.cuh>

#include <cstring>
#include <string>
#include <thread>

#include "support/platform.h"

namespace {

using vemto_test::PlatformTest;

class RuntimeDevices : public PlatformTest {};

TEST_F(RuntimeDevices, ConfiguredDevicesAndTheirProperties) {
    VEMTO_REQUIRE_EMULATOR();
    vemto_test::configure_devices({52, 86});
    int count = 0;
    ASSERT_CUDA_OK(cudaGetDeviceCount(&count));
    ASSERT_EQ(count, 2);
    const int expected[2][2] = {{5, 2}, {8, 6}};
    for (int device = 0; device < 2; ++device) {
        cudaDeviceProp prop;
        ASSERT_CUDA_OK(cudaGetDeviceProperties(&prop, device));
        EXPECT_STREQ(prop.name, "Emulated GPU");
        EXPECT_EQ(prop.major, expected[device][0]);
        EXPECT_EQ(prop.minor, expected[device][1]);
        EXPECT_EQ(prop.warpSize, 32);
        EXPECT_EQ(prop.maxThreadsPerBlock, 1024);
        EXPECT_EQ(prop.maxThreadsDim[2], 64);
        EXPECT_EQ(prop.maxGridSize[0], 2147483647);
        EXPECT_EQ(prop.maxGridSize[1], 65535);
        EXPECT_EQ(prop.sharedMemPerBlock, 48u * 1024u);
        EXPECT_EQ(prop.totalConstMem, 64u * 1024u);
        int major = 0;
        ASSERT_CUDA_OK(cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device));
        EXPECT_EQ(major, expected[device][0]);
    }
    cudaDeviceProp prop;
    EXPECT_EQ(cudaGetDeviceProperties(&prop, 2), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaSetDevice(2), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);

    vemto_test::configure_devices({});
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
    EXPECT_EQ(count, 0);
}

TEST_F(RuntimeDevices, DefaultIsOneDeviceOfComputeCapability80) {
    int count = 0;
    ASSERT_CUDA_OK(cudaGetDeviceCount(&count));
    EXPECT_EQ(count, 1);
    cudaDeviceProp prop;
    ASSERT_CUDA_OK(cudaGetDeviceProperties(&prop, 0));
    EXPECT_EQ(prop.major * 10 + prop.minor, 80);
}

TEST_F(RuntimeDevices, CurrentDeviceAndLastErrorBelongToEachThread) {
    VEMTO_REQUIRE_EMULATOR();
    vemto_test::configure_devices({80, 80});
    ASSERT_CUDA_OK(cudaSetDevice(1));
    EXPECT_EQ(cudaSetDevice(7), cudaErrorInvalidDevice);

    int other_thread_device = -1;
    cudaError_t other_thread_first_error = cudaSuccess, other_thread_own_error = cudaSuccess;
    std::thread other([&] {
        cudaGetDevice(&other_thread_device);
        other_thread_first_error = cudaGetLastError();  // this thread has had no error
        cudaMalloc(nullptr, 1);
        other_thread_own_error = cudaGetLastError();
    });
    other.join();
    EXPECT_EQ(other_thread_device, 0);
    EXPECT_EQ(other_thread_first_error, cudaSuccess);
    EXPECT_EQ(other_thread_own_error, cudaErrorInvalidValue);

    int device = -1;
    ASSERT_CUDA_OK(cudaGetDevice(&device));
    EXPECT_EQ(device, 1);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);  // peeking keeps it
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(RuntimeDevices, ConfigurationStartsEveryThreadOver) {
    VEMTO_REQUIRE_EMULATOR();
    vemto_test::configure_devices({80, 80});
    ASSERT_CUDA_OK(cudaSetDevice(1));
    cudaMalloc(nullptr, 1);
    vemto_test::configure_devices({80, 80});
    int device = -1;
    ASSERT_CUDA_OK(cudaGetDevice(&device));
    EXPECT_EQ(device, 0);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

int primary_context_active(int device) {
    unsigned flags = 99;
    int active = -1;
    EXPECT_EQ(cuDevicePrimaryCtxGetState(device, &flags, &active), CUDA_SUCCESS);
    return active;
}

TEST_F(RuntimeDevices, ResetLeavesThePrimaryContextInactiveUntilTheNextCall) {
    VEMTO_REQUIRE_EMULATOR();
    vemto_test::configure_devices({80, 80});
    ASSERT_CUDA_OK(cudaFree(nullptr));  // the usual way to bring the context up
    EXPECT_EQ(primary_context_active(0), 1);
    EXPECT_EQ(primary_context_active(1), 0);

    void* block = nullptr;
    cudaStream_t stream = nullptr;
    cudaEvent_t event = nullptr;
    ASSERT_CUDA_OK(cudaMalloc(&block, 64));
    ASSERT_CUDA_OK(cudaStreamCreate(&stream));
    ASSERT_CUDA_OK(cudaEventCreate(&event));
    ASSERT_CUDA_OK(cudaDeviceReset());
    EXPECT_EQ(primary_context_active(0), 0);
    // Everything of the device went with it.
    EXPECT_EQ(cudaFree(block), cudaErrorInvalidValue);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventDestroy(event), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(primary_context_active(0), 1);  // those calls brought it back

    unsigned flags = 0;
    int active = 0;
    EXPECT_EQ(cuDevicePrimaryCtxGetState(2, &flags, &active), CUDA_ERROR_INVALID_DEVICE);
    EXPECT_EQ(cuDevicePrimaryCtxGetState(0, nullptr, &active), CUDA_ERROR_INVALID_VALUE);
}

// Each activation of a primary context makes a new context with an id of its own; a handle kept
// past the reset still answers, as destroyed.
TEST_F(RuntimeDevices, EveryPrimaryContextHasItsOwnIdAndAResetEndsIt) {
    VEMTO_REQUIRE_EMULATOR();
    vemto_test::configure_devices({80, 80});
    ASSERT_CUDA_OK(cudaInitDevice(0, 0, 0));
    CUcontext first = nullptr;
    ASSERT_EQ(cuDevicePrimaryCtxRetain(&first, 0), CUDA_SUCCESS);
    unsigned long long first_id = 0;
    ASSERT_EQ(cuCtxGetId(first, &first_id), CUDA_SUCCESS);
    ASSERT_EQ(cuDevicePrimaryCtxRelease(0), CUDA_SUCCESS);
    // The runtime still holds it: the driver's last release does not end it.
    EXPECT_EQ(primary_context_active(0), 1);
    CUcontext again = nullptr;
    ASSERT_EQ(cuDevicePrimaryCtxRetain(&again, 0), CUDA_SUCCESS);
    unsigned long long again_id = 0;
    ASSERT_EQ(cuCtxGetId(again, &again_id), CUDA_SUCCESS);
    EXPECT_EQ(again_id, first_id);
    ASSERT_EQ(cuDevicePrimaryCtxRelease(0), CUDA_SUCCESS);

    ASSERT_CUDA_OK(cudaDeviceReset());
    unsigned long long id = 0;
    EXPECT_EQ(cuCtxGetId(first, &id), CUDA_ERROR_CONTEXT_IS_DESTROYED);
    ASSERT_CUDA_OK(cudaFree(nullptr));
    CUcontext second = nullptr;
    ASSERT_EQ(cuDevicePrimaryCtxRetain(&second, 0), CUDA_SUCCESS);
    unsigned long long second_id = 0;
    ASSERT_EQ(cuCtxGetId(second, &second_id), CUDA_SUCCESS);
    EXPECT_NE(second_id, first_id);
    ASSERT_EQ(cuDevicePrimaryCtxRelease(0), CUDA_SUCCESS);

    // Retained by the driver alone, a context lives until its last release.
    EXPECT_EQ(primary_context_active(1), 0);
    CUcontext other = nullptr;
    ASSERT_EQ(cuDevicePrimaryCtxRetain(&other, 1), CUDA_SUCCESS);
    EXPECT_EQ(primary_context_active(1), 1);
    unsigned long long other_id = 0;
    ASSERT_EQ(cuCtxGetId(other, &other_id), CUDA_SUCCESS);
    EXPECT_NE(other_id, second_id);
    ASSERT_EQ(cuDevicePrimaryCtxRelease(1), CUDA_SUCCESS);
    EXPECT_EQ(primary_context_active(1), 0);
    EXPECT_EQ(cuDevicePrimaryCtxRelease(1), CUDA_ERROR_INVALID_CONTEXT);

    EXPECT_EQ(cuCtxGetId(nullptr, &id), CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(cuCtxGetId(second, nullptr), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cuDevicePrimaryCtxRetain(nullptr, 0), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cuDevicePrimaryCtxRetain(&other, 2), CUDA_ERROR_INVALID_DEVICE);
    EXPECT_EQ(cudaInitDevice(2, 0, 0), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaInitDevice(0, 0, 2), cudaErrorInvalidValue);
    (void)cudaGetLastError();
}

TEST_F(RuntimeDevices, ErrorNamesAndTexts) {
    struct text_case {
        cudaError_t error;
        const char* name;
        const char* text;
    };
    const text_case cases[] = {
        {cudaSuccess, "cudaSuccess", "no error"},
        {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
        {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
        {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
        {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
        {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
        {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
        {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
        {static_cast<cudaError_t>(10), "unrecognized error code", "unrecognized error code"},
        {static_cast<cudaError_t>(12345), "unrecognized error code", "unrecognized error code"},
    };
    for (const text_case& c : cases) {
        EXPECT_STREQ(cudaGetErrorName(c.error), c.name);
        EXPECT_STREQ(cudaGetErrorString(c.error), c.text);
    }
}

TEST_F(RuntimeDevices, CubCachingAllocatorReusesBlocks) {
    // The library's scratch memory runs on this allocator: bins of powers of 8 from 8^3 to 8^7 bytes.
    cub::CachingDeviceAllocator allocator(8, 3, 7, 6291455, false);
    cudaStream_t stream = nullptr, other_stream = nullptr;
    ASSERT_CUDA_OK(cudaStreamCreate(&stream));
    ASSERT_CUDA_OK(cudaStreamCreate(&other_stream));

    void* first = nullptr;
    ASSERT_CUDA_OK(allocator.DeviceAllocate(&first, 1000, stream));
    ASSERT_NE(first, nullptr);
    ASSERT_CUDA_OK(allocator.DeviceFree(first));
    void* again = nullptr;
    ASSERT_CUDA_OK(allocator.DeviceAllocate(&again, 3000, stream));  // same 4096-byte bin, same stream
    EXPECT_EQ(again, first);
    ASSERT_CUDA_OK(allocator.DeviceFree(again));

    // Another stream takes the cached block once the event recorded at the free has completed.
    ASSERT_CUDA_OK(cudaStreamSynchronize(stream));
    void* elsewhere = nullptr;
    ASSERT_CUDA_OK(allocator.DeviceAllocate(&elsewhere, 4096, other_stream));
    EXPECT_EQ(elsewhere, first);
    ASSERT_CUDA_OK(allocator.DeviceFree(elsewhere));

    void* large = nullptr;  // above the largest bin: allocated and freed directly
    ASSERT_CUDA_OK(allocator.DeviceAllocate(&large, 3 << 20, stream));
    ASSERT_CUDA_OK(allocator.DeviceFree(large));
    ASSERT_CUDA_OK(allocator.FreeAllCached());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_CUDA_OK(cudaStreamDestroy(stream));
    ASSERT_CUDA_OK(cudaStreamDestroy(other_stream));
}

}  // namespace
