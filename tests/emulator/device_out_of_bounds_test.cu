// In the AddressSanitizer build a kernel that writes past the end of a cudaMalloc allocation is
// reported, as compute-sanitizer would report it on a GPU, and the process stops.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include "core/launch.cuh"
#include "device_test_support.h"

namespace device_bounds_kernels {

__global__ void write_one_past_the_end_kernel(float* values, int count) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    // The guard should be i < count.
    if (i <= count) values[i] = 1.0f;
}

}  // namespace device_bounds_kernels

namespace {

#if defined(VEMTO_EMULATOR_ASAN)
void write_past_allocation(int count) {
    float* values = nullptr;
    if (cudaMalloc(reinterpret_cast<void**>(&values), count * sizeof(float)) != cudaSuccess) return;
    vemto::detail::launch_kernel(device_bounds_kernels::write_one_past_the_end_kernel, dim3(1), dim3(128),
                                 nullptr, values, count);
    cudaDeviceSynchronize();
    cudaFree(values);
}
#endif

// 100 floats end inside a 256-byte granule; 64 fill theirs, so the step lands in the room the
// emulator leaves after every allocation for its BLAS backend, which must stay poisoned.
TEST(DeviceOutOfBoundsDeathTest, WriteOnePastAnAllocationIsReported) {
#if defined(VEMTO_EMULATOR_ASAN)
    for (const int count : {100, 64}) {
        SCOPED_TRACE(count);
        EXPECT_DEATH(write_past_allocation(count),
                     "AddressSanitizer.*(use-after-poison|heap-buffer-overflow|unknown-crash)");
    }
#else
    GTEST_SKIP() << "needs the AddressSanitizer build of the emulator";
#endif
}

}  // namespace
