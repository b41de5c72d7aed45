// Failed host allocations: vemto_create and vemto_create_tensor_desc answer
// VEMTO_STATUS_ALLOCATION_FAILED, release what they had made and let no exception out.
//
// The test executable replaces the global operator new (host_allocation_hook.cpp) so that a test
// can make one chosen allocation of the calling thread fail.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <thread>

#include "core/context.h"
#include "host_allocation_hook.h"
#include "support/nvtx_recording.h"
#include "support/platform.h"
#include "vemto.h"

namespace {

// Arms the failure of the nth coming allocation (of `size` bytes, or of any size) on this thread
// (host_allocation_hook.cpp).
struct failing_allocation {
    failing_allocation(long nth, size_t size = 0) { arm_failing_allocation(nth, size); }
    ~failing_allocation() { arm_failing_allocation(0, 0); }
    static bool consumed() { return failing_allocation_consumed(); }
};

}  // namespace

namespace {

class HostAllocation : public vemto_test::PlatformTest {};

TEST_F(HostAllocation, ContextRecord) {
    vemto_context* context = reinterpret_cast<vemto_context*>(uintptr_t{0x5678});
    vemto_error_t status;
    {
        failing_allocation fail(1);
        status = vemto_create(&context);
        EXPECT_TRUE(failing_allocation::consumed());
    }
    EXPECT_EQ(status, VEMTO_STATUS_ALLOCATION_FAILED);
    EXPECT_EQ(context, nullptr);
}

TEST_F(HostAllocation, ContextAllocatorRollsBackHandlesAndDomain) {
    const bool recording_domains = vemto_test::nvtx_tool_attached();
    const int live_domains = recording_domains ? vemto_nvtx_recorder::live_domain_count("vemto") : 0;
    if (vemto_test::emulated) {
        // Consumed only if the rollback destroys the cuBLAS and the cuSOLVER handle.
        vemto_test::inject_fault("cublasDestroy_v2", 1, CUBLAS_STATUS_INTERNAL_ERROR);
        vemto_test::inject_fault("cusolverDnDestroy", 1, CUSOLVER_STATUS_INTERNAL_ERROR);
    }
    vemto_context* context = reinterpret_cast<vemto_context*>(uintptr_t{0x5678});
    vemto_error_t status;
    {
        failing_allocation fail(1, sizeof(cub::CachingDeviceAllocator));
        status = vemto_create(&context);
        EXPECT_TRUE(failing_allocation::consumed());
    }
    EXPECT_EQ(status, VEMTO_STATUS_ALLOCATION_FAILED);
    EXPECT_EQ(context, nullptr);
    if (recording_domains) {
        EXPECT_EQ(vemto_nvtx_recorder::live_domain_count("vemto"), live_domains);
    }
    ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(vemto_destroy(context), VEMTO_STATUS_SUCCESS);
    vemto_test::clear_faults();
}

TEST_F(HostAllocation, DescriptorRecordAndArrays) {
    const int64_t dims[3] = {2, 3, 4};
    const int64_t strides[3] = {1, 2, 6};
    // The record, the extents and the strides, with given and with made strides.
    for (const bool given_strides : {true, false}) {
        for (long nth = 1; nth <= 3; ++nth) {
            vemto_tensor_desc* desc = reinterpret_cast<vemto_tensor_desc*>(uintptr_t{0x1234});
            vemto_error_t status;
            {
                failing_allocation fail(nth);
                status = vemto_create_tensor_desc(&desc, 3, dims, given_strides ? strides : nullptr,
                                                  VEMTO_TYPE_FLOAT64);
                EXPECT_TRUE(failing_allocation::consumed()) << nth;
            }
            EXPECT_EQ(status, VEMTO_STATUS_ALLOCATION_FAILED) << nth << (given_strides ? " given" : " made");
            EXPECT_EQ(desc, reinterpret_cast<vemto_tensor_desc*>(uintptr_t{0x1234}));
        }
    }
}

// A failed host allocation in the caching allocator's bookkeeping must leave its mutex free, so
// that the next scratch request goes through instead of waiting for ever. Every allocation a
// request or a hand-back makes fails in turn, for a fresh block and for a cached one.
TEST_F(HostAllocation, ScratchBookkeepingFailureLeavesTheAllocatorUsable) {
    vemto_context* context = nullptr;
    ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
    // Asked from another thread: the one that failed may not try a mutex it could still own.
    const auto allocator_is_free = [&] {
        bool free = false;
        std::thread([&] {
            free = context->allocator->mutex.try_lock();
            if (free) context->allocator->mutex.unlock();
        }).join();
        return free;
    };
    constexpr size_t bytes = 4096;

    for (const bool cached : {false, true}) {
        if (!cached) context->allocator->FreeAllCached();
        bool consumed = true;
        for (long nth = 1; consumed; ++nth) {
            if (cached) {
                void* warm = nullptr;
                ASSERT_EQ(context->device_alloc(bytes, &warm), VEMTO_STATUS_SUCCESS);
                ASSERT_EQ(context->device_free(warm), VEMTO_STATUS_SUCCESS);
            } else {
                context->allocator->FreeAllCached();
            }
            void* block = nullptr;
            bool threw = false;
            {
                failing_allocation fail(nth);
                try {
                    (void)context->device_alloc(bytes, &block);
                } catch (const std::bad_alloc&) {
                    threw = true;
                }
                consumed = failing_allocation::consumed();
            }
            EXPECT_TRUE(allocator_is_free()) << (cached ? "cached, " : "fresh, ") << nth;
            if (threw) {
                EXPECT_EQ(block, nullptr) << nth;
            }
            if (block != nullptr) {
                EXPECT_EQ(context->device_free(block), VEMTO_STATUS_SUCCESS) << nth;
            }
        }
    }

    bool consumed = true;
    for (long nth = 1; consumed; ++nth) {
        void* block = nullptr;
        ASSERT_EQ(context->device_alloc(bytes, &block), VEMTO_STATUS_SUCCESS);
        vemto_error_t status;
        {
            failing_allocation fail(nth);
            status = context->device_free(block);
            consumed = failing_allocation::consumed();
        }
        if (consumed) {
            EXPECT_EQ(status, VEMTO_STATUS_CUDA_RUNTIME_ERROR) << nth;
        }
        EXPECT_TRUE(allocator_is_free()) << "hand-back, " << nth;
    }

    // The allocator still serves requests.
    void* block = nullptr;
    ASSERT_EQ(context->device_alloc(bytes, &block), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(context->device_free(block), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(vemto_destroy(context), VEMTO_STATUS_SUCCESS);
}

}  // namespace
