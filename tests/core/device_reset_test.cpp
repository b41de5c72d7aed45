// A context outlived by a reset of its device: the reset freed every block its allocator had cached,
// and the runtime may since have given those addresses to the caller. Every operation must refuse
// the context before any work, and destroying it must free nothing of the caller's.
#include <gtest/gtest.h>

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <vector_functions.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/context.h"
#include "support/platform.h"
#include "vemto.h"

namespace {

using DeviceReset = vemto_test::PlatformTest;

struct desc_owner {
    vemto_tensor_desc* desc = nullptr;
    desc_owner(std::vector<int64_t> dims, vemto_data_type_t type) {
        EXPECT_EQ(
            vemto_create_tensor_desc(&desc, static_cast<int64_t>(dims.size()), dims.data(), nullptr, type),
            VEMTO_STATUS_SUCCESS);
    }
    ~desc_owner() { (void)vemto_destroy_tensor_desc(desc); }
};

constexpr unsigned char callers_pattern = 0x3c;

// Buffers of the caller made after the reset, in the sizes the context's cached blocks had, so
// that the runtime hands out the freed addresses again.
std::vector<void*> callers_buffers() {
    std::vector<void*> buffers;
    for (const size_t bytes :
         {size_t{512}, size_t{512}, size_t{512}, size_t{4096}, size_t{512}, size_t{512}}) {
        void* buffer = nullptr;
        EXPECT_EQ(cudaMalloc(&buffer, bytes), cudaSuccess);
        EXPECT_EQ(cudaMemset(buffer, callers_pattern, bytes), cudaSuccess);
        buffers.push_back(buffer);
    }
    return buffers;
}

// Every buffer still allocated (a freed one is refused by cudaMemcpy) and still the caller's bytes.
void expect_untouched(const std::vector<void*>& buffers) {
    for (void* buffer : buffers) {
        unsigned char bytes[512];
        ASSERT_EQ(cudaMemcpy(bytes, buffer, sizeof bytes, cudaMemcpyDeviceToHost), cudaSuccess)
            << "a buffer of the caller was freed";
        for (const unsigned char byte : bytes)
            ASSERT_EQ(byte, callers_pattern) << "a buffer of the caller was written";
    }
}

TEST_F(DeviceReset, EveryOperationRefusesAResetContextAndDestroyFreesNothingOfTheCallers) {
    vemto_context* context = nullptr;
    ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(context->check_not_reset(), VEMTO_STATUS_SUCCESS);

    // A copy leaves the three 512-byte blocks of its tables in the allocator's cache.
    const desc_owner source_desc({4, 8}, VEMTO_TYPE_FLOAT32);
    const desc_owner destination_desc({4, 8}, VEMTO_TYPE_FLOAT32);
    void* source = nullptr;
    void* destination = nullptr;
    ASSERT_EQ(cudaMalloc(&source, 128), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&destination, 128), cudaSuccess);
    ASSERT_EQ(cudaMemset(source, 0, 128), cudaSuccess);
    ASSERT_EQ(vemto_contiguous_copy(context, source_desc.desc, source, destination_desc.desc, destination),
              VEMTO_STATUS_SUCCESS);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);

    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    // The runtime makes a new primary context at the next use; the context must still tell.
    const std::vector<void*> buffers = callers_buffers();
    EXPECT_EQ(context->check_not_reset(), VEMTO_STATUS_INVALID_STATE);
    EXPECT_EQ(context->check_device(), VEMTO_STATUS_INVALID_STATE);

    void* input = buffers[3];
    void* output = buffers[4];
    const desc_owner input_desc({2, 2, 16}, VEMTO_TYPE_FLOAT32);
    const desc_owner output_desc({8}, VEMTO_TYPE_FLOAT32);
    const float beta = 0.0f;
    const auto* positions = static_cast<const float3*>(buffers[0]);
    const auto* rows = static_cast<const float*>(buffers[1]);
    const auto* indices = static_cast<const int*>(buffers[2]);
    cudaEvent_t event = nullptr;
    ASSERT_EQ(cudaEventCreate(&event), cudaSuccess);

    const struct {
        const char* name;
        vemto_error_t status;
    } calls[] = {
        {"vemto_contiguous_copy",
         vemto_contiguous_copy(context, output_desc.desc, buffers[5], output_desc.desc, output)},
        {"vemto_das",
         vemto_das(context, positions, nullptr, 0.0f, input_desc.desc, input, positions, rows, rows, &beta,
                   output_desc.desc, output, VEMTO_COMPUTE_DEFAULT, VEMTO_DAS_ALGORITHM_DEFAULT)},
        {"vemto_das_sparse", vemto_das_sparse(context, positions, nullptr, 0.0f, input_desc.desc, input,
                                              positions, rows, rows, 1, indices, &beta, output_desc.desc,
                                              output, VEMTO_COMPUTE_DEFAULT, VEMTO_DAS_ALGORITHM_DEFAULT)},
        {"vemto_event_record", vemto_event_record(context, event)},
    };
    for (const auto& call : calls) {
        EXPECT_EQ(call.status, VEMTO_STATUS_INVALID_STATE) << call.name;
    }
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    expect_untouched(buffers);

    EXPECT_EQ(vemto_destroy(context), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    expect_untouched(buffers);
    for (void* buffer : buffers) EXPECT_EQ(cudaFree(buffer), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);

    // A context made after the reset works.
    ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
    ASSERT_EQ(cudaMalloc(&source, 128), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&destination, 128), cudaSuccess);
    EXPECT_EQ(vemto_contiguous_copy(context, source_desc.desc, source, destination_desc.desc, destination),
              VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(vemto_destroy(context), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(cudaFree(source), cudaSuccess);
    EXPECT_EQ(cudaFree(destination), cudaSuccess);
}

// Before anything uses the device again its primary context is inactive: refused all the same.
TEST_F(DeviceReset, RefusedAlsoBeforeTheDeviceIsUsedAgain) {
    vemto_context* context = nullptr;
    ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(context->check_not_reset(), VEMTO_STATUS_INVALID_STATE);
    EXPECT_EQ(vemto_destroy(context), VEMTO_STATUS_SUCCESS);
}

// A reset of another device leaves the context alone.
TEST_F(DeviceReset, OnlyTheContextsOwnDeviceCounts) {
    VEMTO_REQUIRE_EMULATOR();
    vemto_test::configure_devices({80, 86});
    vemto_context* context = nullptr;
    ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(context->check_not_reset(), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(context->check_device(), VEMTO_STATUS_DEVICE_MISMATCH);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(context->check_device(), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(vemto_destroy(context), VEMTO_STATUS_SUCCESS);
}

// The driver queries behind the test failing count as a reset: the context cannot be trusted.
TEST_F(DeviceReset, AFailingDriverQueryIsInvalidState) {
    VEMTO_REQUIRE_EMULATOR();
    vemto_context* context = nullptr;
    ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
    for (const char* function : {"cuDevicePrimaryCtxGetState", "cuDevicePrimaryCtxRetain", "cuCtxGetId"}) {
        vemto_test::inject_fault(function, 1, CUDA_ERROR_UNKNOWN);
        EXPECT_EQ(context->check_not_reset(), VEMTO_STATUS_INVALID_STATE) << function;
        EXPECT_EQ(context->check_not_reset(), VEMTO_STATUS_SUCCESS) << function;
    }
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    EXPECT_EQ(vemto_destroy(context), VEMTO_STATUS_SUCCESS);
}

}  // namespace
