// Scratch memory through the context's caching allocator: the behaviours the operations rely on
// (bin sizes, the 2 MiB and 6291455-byte limits, stream-ordered reuse, the reporting of a pending
// runtime error), and the scope guard that hands blocks back.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/context.h"
#include "core/launch.cuh"
#include "core/scratch_buffer.h"
#include "support/platform.h"
#include "vemto.h"

namespace {

constexpr size_t mib = size_t{1} << 20;

__global__ void empty_kernel() {}

// Leaves a launch error pending on the calling thread, as a kernel launched with an empty grid does.
void leave_pending_launch_error() {
    vemto::detail::launch_kernel(empty_kernel, dim3(0), dim3(1), nullptr);
    ASSERT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration);
}

// An exhausted device: the allocator answers a failed cudaMalloc by releasing its cache and
// trying once more, so both attempts fail.
void fail_next_device_allocation() {
    vemto_test::inject_fault("cudaMalloc", 1, cudaErrorMemoryAllocation);
    vemto_test::inject_fault("cudaMalloc", 2, cudaErrorMemoryAllocation);
}

class Scratch : public vemto_test::ContextTest {
protected:
    size_t live_bytes() const { return context->allocator->cached_bytes[context->device].live; }
    size_t cached_free_bytes() const { return context->allocator->cached_bytes[context->device].free; }
};

TEST_F(Scratch, DefaultConfiguration) {
    const cub::CachingDeviceAllocator& allocator = *context->allocator;
    EXPECT_EQ(allocator.bin_growth, 8u);
    EXPECT_EQ(allocator.min_bin_bytes, 512u);
    EXPECT_EQ(allocator.max_bin_bytes, 2 * mib);
    EXPECT_EQ(allocator.max_cached_bytes, 6291455u);
    EXPECT_FALSE(allocator.skip_cleanup);
    EXPECT_FALSE(allocator.debug);
}

TEST_F(Scratch, RequestsAreRoundedUpToTheirBinOrServedExactlyAboveTwoMiB) {
    const struct {
        size_t requested, block;
    } cases[] = {
        {0, 512},           {1, 512},
        {512, 512},         {513, 4096},
        {4096, 4096},       {4097, 32768},
        {32769, 262144},    {262145, 2 * mib},
        {2 * mib, 2 * mib}, {2 * mib + 1, 2 * mib + 1},
        {3 * mib, 3 * mib},
    };
    for (const auto& c : cases) {
        void* block = nullptr;
        ASSERT_EQ(context->device_alloc(c.requested, &block), VEMTO_STATUS_SUCCESS) << c.requested;
        EXPECT_NE(block, nullptr);
        EXPECT_EQ(live_bytes(), c.block) << c.requested;
        // The whole block is usable device memory.
        EXPECT_EQ(cudaMemset(block, 0xA5, c.block), cudaSuccess) << c.requested;
        ASSERT_EQ(context->device_free(block), VEMTO_STATUS_SUCCESS);
        EXPECT_EQ(live_bytes(), 0u);
    }
}

TEST_F(Scratch, SameStreamReusesTheCachedBlockWithoutTheRuntime) {
    void* first = nullptr;
    ASSERT_EQ(context->device_alloc(1000, &first), VEMTO_STATUS_SUCCESS);
    ASSERT_EQ(context->device_free(first), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(cached_free_bytes(), 4096u);
    // A cached block is handed out without asking the runtime: an armed allocation failure stays
    // unused.
    fail_next_device_allocation();
    void* second = nullptr;
    ASSERT_EQ(context->device_alloc(1000, &second), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(second, first);
    void* third = nullptr;
    EXPECT_EQ(context->device_alloc(1000, &third), VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    EXPECT_EQ(third, nullptr);
    EXPECT_EQ(context->device_free(second), VEMTO_STATUS_SUCCESS);
}

TEST_F(Scratch, BlocksAboveTwoMiBGoBackToTheRuntimeAtOnce) {
    void* block = nullptr;
    ASSERT_EQ(context->device_alloc(3 * mib, &block), VEMTO_STATUS_SUCCESS);
    ASSERT_EQ(context->device_free(block), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(cached_free_bytes(), 0u);
    EXPECT_EQ(live_bytes(), 0u);
    // The next request of the same size must allocate again.
    fail_next_device_allocation();
    EXPECT_EQ(context->device_alloc(3 * mib, &block), VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    EXPECT_EQ(block, nullptr);
}

TEST_F(Scratch, AtMost6291455BytesStayCached) {
    void* blocks[3] = {};
    for (void*& block : blocks) ASSERT_EQ(context->device_alloc(2 * mib, &block), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(context->device_free(blocks[0]), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(context->device_free(blocks[1]), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(cached_free_bytes(), 4 * mib);
    // A third cached 2 MiB block would make 6291456 bytes, one too many.
    EXPECT_EQ(context->device_free(blocks[2]), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(cached_free_bytes(), 4 * mib);
    EXPECT_EQ(live_bytes(), 0u);
    // Smaller blocks still fit under the limit.
    void* small = nullptr;
    ASSERT_EQ(context->device_alloc(262144, &small), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(context->device_free(small), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(cached_free_bytes(), 4 * mib + 262144);
}

TEST_F(Scratch, AnotherStreamReusesABlockOnceItsStreamIsIdle) {
    void* first = nullptr;
    ASSERT_EQ(context->device_alloc(100, &first), VEMTO_STATUS_SUCCESS);
    ASSERT_EQ(context->device_free(first), VEMTO_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaDeviceSynchronize());
    cudaStream_t stream = nullptr;
    ASSERT_CUDA_OK(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
    ASSERT_EQ(vemto_set_stream(context, stream), VEMTO_STATUS_SUCCESS);
    void* second = nullptr;
    ASSERT_EQ(context->device_alloc(100, &second), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(second, first);
    EXPECT_EQ(context->device_free(second), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(vemto_set_stream(context, nullptr), VEMTO_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaStreamSynchronize(stream));
    ASSERT_CUDA_OK(cudaStreamDestroy(stream));
}

TEST_F(Scratch, PendingErrorIsAnsweredByTheNextAllocation) {
    leave_pending_launch_error();
    void* block = reinterpret_cast<void*>(uintptr_t{1});
    EXPECT_EQ(context->device_alloc(100, &block), VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(live_bytes(), 0u);
    // Answered, and left for the caller whose error it is.
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(context->device_alloc(100, &block), VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    (void)cudaGetLastError();
    ASSERT_EQ(context->device_alloc(100, &block), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(context->device_free(block), VEMTO_STATUS_SUCCESS);
}

TEST_F(Scratch, PendingErrorIsAnsweredByTheNextFreeWhichStillHandsTheBlockBack) {
    for (const size_t bytes : {size_t{1000}, 3 * mib}) {
        void* block = nullptr;
        ASSERT_EQ(context->device_alloc(bytes, &block), VEMTO_STATUS_SUCCESS);
        leave_pending_launch_error();
        EXPECT_EQ(context->device_free(block), VEMTO_STATUS_CUDA_RUNTIME_ERROR) << bytes;
        EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
        EXPECT_EQ(live_bytes(), 0u) << bytes;
        if (bytes > 2 * mib) {
            // Really given back to the runtime, not dropped from the books and leaked.
            EXPECT_NE(cudaMemset(block, 0, 16), cudaSuccess);
            (void)cudaGetLastError();
        }
        // The 1000-byte block is cached (and stays so); the 3 MiB one went to the runtime.
        EXPECT_EQ(cached_free_bytes(), 4096u) << bytes;
    }
    // The cached block is whole: the next request on the stream gets it.
    void* block = nullptr;
    ASSERT_EQ(context->device_alloc(1000, &block), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(context->device_free(block), VEMTO_STATUS_SUCCESS);
}

TEST_F(Scratch, BlockHandedBackUnderAPendingErrorIsReusedOnlyInStreamOrder) {
    cudaStream_t first = nullptr, second = nullptr;
    ASSERT_CUDA_OK(cudaStreamCreateWithFlags(&first, cudaStreamNonBlocking));
    ASSERT_CUDA_OK(cudaStreamCreateWithFlags(&second, cudaStreamNonBlocking));
    ASSERT_EQ(vemto_set_stream(context, first), VEMTO_STATUS_SUCCESS);
    void* block = nullptr;
    ASSERT_EQ(context->device_alloc(1000, &block), VEMTO_STATUS_SUCCESS);
    for (int fill = 0; fill < 4; ++fill) ASSERT_CUDA_OK(cudaMemsetAsync(block, fill, 1000, first));
    leave_pending_launch_error();
    EXPECT_EQ(context->device_free(block), VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    // The work on the first stream may still be using the block: another stream gets a new one.
    ASSERT_EQ(vemto_set_stream(context, second), VEMTO_STATUS_SUCCESS);
    void* other = nullptr;
    ASSERT_EQ(context->device_alloc(1000, &other), VEMTO_STATUS_SUCCESS);
    EXPECT_NE(other, block);
    EXPECT_EQ(context->device_free(other), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(vemto_set_stream(context, nullptr), VEMTO_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaDeviceSynchronize());
    ASSERT_CUDA_OK(cudaStreamDestroy(first));
    ASSERT_CUDA_OK(cudaStreamDestroy(second));
}

TEST_F(Scratch, FailedHandBackLeavesNoUnguardedBlockInTheCache) {
    VEMTO_REQUIRE_EMULATOR();
    void* cached = nullptr;
    ASSERT_EQ(context->device_alloc(100, &cached), VEMTO_STATUS_SUCCESS);
    ASSERT_EQ(context->device_free(cached), VEMTO_STATUS_SUCCESS);
    void* block = nullptr;
    ASSERT_EQ(context->device_alloc(1000, &block), VEMTO_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaMemsetAsync(block, 0, 1000, nullptr));
    // Without its event the block could go to another stream while the memset still runs.
    vemto_test::inject_fault("cudaEventRecord", 1, cudaErrorLaunchFailure);
    EXPECT_EQ(context->device_free(block), VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    vemto_test::clear_faults();
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    EXPECT_EQ(cached_free_bytes(), 0u);
    EXPECT_EQ(live_bytes(), 0u);
    ASSERT_EQ(context->device_alloc(1000, &block), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(context->device_free(block), VEMTO_STATUS_SUCCESS);
}

TEST_F(Scratch, RuntimeFailuresBecomeCudaRuntimeError) {
    void* block = reinterpret_cast<void*>(uintptr_t{1});
    fail_next_device_allocation();
    EXPECT_EQ(context->device_alloc(100, &block), VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(live_bytes(), 0u);
    // Answered once: the error of the second cudaMalloc is not left pending.
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);

    // A size no device can hold (what nbytes saturates to) fails like an exhausted device.
    for (const size_t bytes : {std::numeric_limits<size_t>::max(), size_t{1} << 62}) {
        block = reinterpret_cast<void*>(uintptr_t{1});
        EXPECT_EQ(context->device_alloc(bytes, &block), VEMTO_STATUS_CUDA_RUNTIME_ERROR) << bytes;
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(live_bytes(), 0u);
        EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << bytes;
    }

    ASSERT_EQ(context->device_alloc(3 * mib, &block), VEMTO_STATUS_SUCCESS);
    vemto_test::inject_fault("cudaFree", 1, cudaErrorInvalidValue);
    EXPECT_EQ(context->device_free(block), VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    vemto_test::clear_faults();
    (void)cudaGetLastError();
    // The block the failed cudaFree kept is the platform's to reclaim at reset.
}

// CUB retries only an out-of-memory cudaMalloc; any other failure is overwritten by the creation of
// the block's event, so the allocator answers success with a null block and keeps a live entry
// (with its event) for it. Neither the null block nor the entry nor the cudaMalloc error may
// outlive the failed request, whatever the size.
TEST_F(Scratch, AllocationFailureOtherThanOutOfMemoryIsAFailure) {
    VEMTO_REQUIRE_EMULATOR();
    const size_t sizes[] = {0, 1000, 2 * mib, 3 * mib};
    for (const size_t bytes : sizes) {
        vemto_test::inject_fault("cudaMalloc", 1, cudaErrorInvalidValue);
        void* block = reinterpret_cast<void*>(uintptr_t{1});
        EXPECT_EQ(context->device_alloc(bytes, &block), VEMTO_STATUS_CUDA_RUNTIME_ERROR) << bytes;
        EXPECT_EQ(block, nullptr) << bytes;
        EXPECT_EQ(live_bytes(), 0u) << bytes;
        EXPECT_EQ(context->allocator->live_blocks.size(), 0u) << bytes;
        EXPECT_EQ(cached_free_bytes(), 0u) << bytes;
        EXPECT_EQ(context->allocator->cached_blocks.size(), 0u) << bytes;
        EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << bytes;
        // The next request of the same size gets real memory, not a cached null block.
        ASSERT_EQ(context->device_alloc(bytes, &block), VEMTO_STATUS_SUCCESS) << bytes;
        ASSERT_NE(block, nullptr) << bytes;
        EXPECT_EQ(cudaMemset(block, 0, 16), cudaSuccess) << bytes;
        EXPECT_EQ(context->device_free(block), VEMTO_STATUS_SUCCESS) << bytes;
        ASSERT_CUDA_OK(cudaDeviceSynchronize());
        // Leave an empty cache for the next size.
        ASSERT_CUDA_OK(context->allocator->FreeAllCached());
    }
}

TEST_F(Scratch, NeitherMethodChangesTheCurrentDevice) {
    VEMTO_REQUIRE_EMULATOR();
    ASSERT_EQ(vemto_destroy(context), VEMTO_STATUS_SUCCESS);
    context = nullptr;
    vemto_test::configure_devices({80, 80});
    ASSERT_CUDA_OK(cudaSetDevice(1));
    ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaSetDevice(0));
    for (const size_t bytes : {size_t{100}, 3 * mib}) {
        void* block = nullptr;
        ASSERT_EQ(context->device_alloc(bytes, &block), VEMTO_STATUS_SUCCESS);
        int current = -1;
        ASSERT_CUDA_OK(cudaGetDevice(&current));
        EXPECT_EQ(current, 0) << bytes;
        ASSERT_EQ(context->device_free(block), VEMTO_STATUS_SUCCESS);
        ASSERT_CUDA_OK(cudaGetDevice(&current));
        EXPECT_EQ(current, 0) << bytes;
    }
    ASSERT_CUDA_OK(cudaSetDevice(1));
}

TEST_F(Scratch, GuardHandsItsBlockBackOnEveryPath) {
    {
        vemto::detail::scratch_buffer scratch(*context);
        ASSERT_EQ(scratch.allocate(5000), VEMTO_STATUS_SUCCESS);
        EXPECT_NE(scratch.get(), nullptr);
        EXPECT_EQ(live_bytes(), 32768u);
        // A second allocation hands the first block back before taking another.
        ASSERT_EQ(scratch.allocate(100), VEMTO_STATUS_SUCCESS);
        EXPECT_EQ(live_bytes(), 512u);
    }
    EXPECT_EQ(live_bytes(), 0u);

    vemto::detail::scratch_buffer scratch(*context);
    EXPECT_EQ(scratch.release(), VEMTO_STATUS_SUCCESS);  // nothing held
    ASSERT_EQ(scratch.allocate(100), VEMTO_STATUS_SUCCESS);
    leave_pending_launch_error();
    EXPECT_EQ(scratch.release(), VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    EXPECT_EQ(scratch.get(), nullptr);
    EXPECT_EQ(live_bytes(), 0u);
    EXPECT_EQ(scratch.release(), VEMTO_STATUS_SUCCESS);
}

}  // namespace
