// Device selection and counting, and events timed on a context's stream.
#include <gtest/gtest.h>

#include <cstdint>

#include "support/platform.h"
#include "vemto.h"

namespace {

class Devices : public vemto_test::PlatformTest {};

TEST_F(Devices, SetRefusesOrdinalsOutsideTheCountAndKeepsTheCurrentDevice) {
    VEMTO_REQUIRE_EMULATOR();
    vemto_test::configure_devices({80, 86, 90});
    int32_t count = 0;
    ASSERT_EQ(vemto_device_count(&count), VEMTO_STATUS_SUCCESS);
    ASSERT_EQ(count, 3);
    ASSERT_EQ(vemto_device_set(1), VEMTO_STATUS_SUCCESS);
    const struct {
        int32_t ordinal;
        vemto_error_t status;
        int32_t current_after;
    } cases[] = {
        {-1, VEMTO_STATUS_INVALID_DEVICE, 1},
        {3, VEMTO_STATUS_INVALID_DEVICE, 1},
        {INT32_MIN, VEMTO_STATUS_INVALID_DEVICE, 1},
        {2, VEMTO_STATUS_SUCCESS, 2},
        {0, VEMTO_STATUS_SUCCESS, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vemto_device_set(c.ordinal), c.status) << c.ordinal;
        int32_t current = -1;
        ASSERT_EQ(vemto_device_get(&current), VEMTO_STATUS_SUCCESS);
        EXPECT_EQ(current, c.current_after) << c.ordinal;
    }
}

TEST_F(Devices, RuntimeFailuresAndNullPointers) {
    EXPECT_EQ(vemto_device_count(nullptr), VEMTO_STATUS_NULL_POINTER);
    // Refused before the runtime is asked, with nothing left pending.
    EXPECT_EQ(vemto_device_get(nullptr), VEMTO_STATUS_NULL_POINTER);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);

    VEMTO_REQUIRE_EMULATOR();
    int32_t value = -1;
    const struct {
        const char* function;
        vemto_error_t (*call)(int32_t*);
    } cases[] = {
        {"cudaGetDevice", [](int32_t* out) { return vemto_device_get(out); }},
        {"cudaGetDeviceCount", [](int32_t* out) { return vemto_device_count(out); }},
        {"cudaGetDeviceCount", [](int32_t*) { return vemto_device_set(0); }},
        {"cudaSetDevice", [](int32_t*) { return vemto_device_set(0); }},
    };
    for (const auto& c : cases) {
        vemto_test::inject_fault(c.function, 1, cudaErrorUnknown);
        EXPECT_EQ(c.call(&value), VEMTO_STATUS_CUDA_RUNTIME_ERROR) << c.function;
        // The runtime's failure is the library's own: taken off the thread.
        EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << c.function;
        vemto_test::clear_faults();
    }
}

using Events = vemto_test::ContextTest;

TEST_F(Events, TimeBetweenTwoRecordedEventsOnTheContextsStream) {
    cudaStream_t stream = nullptr;
    ASSERT_CUDA_OK(cudaStreamCreate(&stream));
    ASSERT_EQ(vemto_set_stream(context, stream), VEMTO_STATUS_SUCCESS);
    cudaEvent_t start = nullptr, stop = nullptr;
    ASSERT_EQ(vemto_event_create(&start), VEMTO_STATUS_SUCCESS);
    ASSERT_EQ(vemto_event_create(&stop), VEMTO_STATUS_SUCCESS);
    ASSERT_NE(start, nullptr);
    ASSERT_NE(stop, nullptr);

    void* buffer = nullptr;
    ASSERT_CUDA_OK(cudaMalloc(&buffer, 1 << 16));
    EXPECT_EQ(vemto_event_record(context, start), VEMTO_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaMemsetAsync(buffer, 0, 1 << 16, stream));
    EXPECT_EQ(vemto_event_record(context, stop), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(vemto_event_synchronize(stop), VEMTO_STATUS_SUCCESS);
    float milliseconds = -1.0f;
    EXPECT_EQ(vemto_event_elapsed_time(start, stop, &milliseconds), VEMTO_STATUS_SUCCESS);
    EXPECT_GE(milliseconds, 0.0f);
    // The stop event really was recorded on the context's stream.
    EXPECT_EQ(cudaEventQuery(stop), cudaSuccess);

    ASSERT_CUDA_OK(cudaFree(buffer));
    EXPECT_EQ(vemto_event_destroy(start), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(vemto_event_destroy(stop), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(vemto_set_stream(context, nullptr), VEMTO_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaStreamDestroy(stream));
}

TEST_F(Events, ArgumentTestsAndTheirOrder) {
    cudaEvent_t event = nullptr;
    ASSERT_EQ(vemto_event_create(&event), VEMTO_STATUS_SUCCESS);
    float milliseconds = 0.0f;
    const struct {
        const char* what;
        vemto_error_t status;
        vemto_error_t expected;
    } cases[] = {
        {"create into null", vemto_event_create(nullptr), VEMTO_STATUS_NULL_POINTER},
        {"destroy null", vemto_event_destroy(nullptr), VEMTO_STATUS_SUCCESS},
        {"record: null context before null event", vemto_event_record(nullptr, nullptr),
         VEMTO_STATUS_INVALID_HANDLE},
        {"record: null event", vemto_event_record(context, nullptr), VEMTO_STATUS_INVALID_ARGUMENT},
        {"synchronize null", vemto_event_synchronize(nullptr), VEMTO_STATUS_INVALID_ARGUMENT},
        {"elapsed: null out before null events", vemto_event_elapsed_time(nullptr, nullptr, nullptr),
         VEMTO_STATUS_NULL_POINTER},
        {"elapsed: null start", vemto_event_elapsed_time(nullptr, event, &milliseconds),
         VEMTO_STATUS_INVALID_ARGUMENT},
        {"elapsed: null stop", vemto_event_elapsed_time(event, nullptr, &milliseconds),
         VEMTO_STATUS_INVALID_ARGUMENT},
    };
    for (const auto& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
    EXPECT_EQ(vemto_event_destroy(event), VEMTO_STATUS_SUCCESS);
}

TEST_F(Events, RecordFromAThreadOnAnotherDevice) {
    VEMTO_REQUIRE_EMULATOR();
    EXPECT_EQ(vemto_destroy(context), VEMTO_STATUS_SUCCESS);
    vemto_test::configure_devices({80, 80});
    ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
    cudaEvent_t event = nullptr;
    ASSERT_EQ(vemto_event_create(&event), VEMTO_STATUS_SUCCESS);
    ASSERT_EQ(vemto_device_set(1), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(vemto_event_record(context, event), VEMTO_STATUS_DEVICE_MISMATCH);
    ASSERT_EQ(vemto_device_set(0), VEMTO_STATUS_SUCCESS);
    vemto_test::inject_fault("cudaGetDevice", 1, cudaErrorUnknown);
    EXPECT_EQ(vemto_event_record(context, event), VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << "the device check left its failure pending";
    vemto_test::clear_faults();
    EXPECT_EQ(vemto_event_record(context, event), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(vemto_event_synchronize(event), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(vemto_event_destroy(event), VEMTO_STATUS_SUCCESS);
}

// The event goes on the context's stream, not the legacy one: a stream of another device (which
// the library does not test when it is bound) makes the runtime refuse the record.
TEST_F(Events, RecordGoesOnTheContextsStream) {
    VEMTO_REQUIRE_EMULATOR();
    EXPECT_EQ(vemto_destroy(context), VEMTO_STATUS_SUCCESS);
    vemto_test::configure_devices({80, 80});
    ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
    cudaEvent_t event = nullptr;
    ASSERT_EQ(vemto_event_create(&event), VEMTO_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaSetDevice(1));
    cudaStream_t other_device_stream = nullptr;
    ASSERT_CUDA_OK(cudaStreamCreateWithFlags(&other_device_stream, cudaStreamNonBlocking));
    ASSERT_CUDA_OK(cudaSetDevice(0));
    ASSERT_EQ(vemto_set_stream(context, other_device_stream), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(vemto_event_record(context, event), VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    (void)cudaGetLastError();
    ASSERT_EQ(vemto_set_stream(context, nullptr), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(vemto_event_record(context, event), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(vemto_event_synchronize(event), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(vemto_event_destroy(event), VEMTO_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaStreamDestroy(other_device_stream));
}

TEST_F(Events, RuntimeRefusalsBecomeCudaRuntimeError) {
    VEMTO_REQUIRE_EMULATOR();
    cudaEvent_t event = reinterpret_cast<cudaEvent_t>(uintptr_t{0x42});
    vemto_test::inject_fault("cudaEventCreate", 1, cudaErrorMemoryAllocation);
    EXPECT_EQ(vemto_event_create(&event), VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    EXPECT_EQ(event, reinterpret_cast<cudaEvent_t>(uintptr_t{0x42})) << "out-pointer written after a failure";
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << "cudaEventCreate's failure left pending";

    cudaEvent_t start = nullptr, stop = nullptr;
    ASSERT_EQ(vemto_event_create(&start), VEMTO_STATUS_SUCCESS);
    ASSERT_EQ(vemto_event_create(&stop), VEMTO_STATUS_SUCCESS);
    float milliseconds = 0.0f;
    const struct {
        const char* function;
        vemto_error_t (*call)(vemto_context*, cudaEvent_t, cudaEvent_t, float*);
    } cases[] = {
        {"cudaEventRecord",
         [](vemto_context* c, cudaEvent_t e, cudaEvent_t, float*) { return vemto_event_record(c, e); }},
        {"cudaEventSynchronize",
         [](vemto_context*, cudaEvent_t e, cudaEvent_t, float*) { return vemto_event_synchronize(e); }},
        {"cudaEventElapsedTime", [](vemto_context*, cudaEvent_t a, cudaEvent_t b,
                                    float* ms) { return vemto_event_elapsed_time(a, b, ms); }},
        {"cudaEventDestroy",
         [](vemto_context*, cudaEvent_t e, cudaEvent_t, float*) { return vemto_event_destroy(e); }},
    };
    ASSERT_EQ(vemto_event_record(context, start), VEMTO_STATUS_SUCCESS);
    ASSERT_EQ(vemto_event_record(context, stop), VEMTO_STATUS_SUCCESS);
    ASSERT_EQ(vemto_event_synchronize(stop), VEMTO_STATUS_SUCCESS);
    for (const auto& c : cases) {
        vemto_test::inject_fault(c.function, 1, cudaErrorInvalidResourceHandle);
        EXPECT_EQ(c.call(context, start, stop, &milliseconds), VEMTO_STATUS_CUDA_RUNTIME_ERROR) << c.function;
        EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << c.function << "'s failure left pending";
        vemto_test::clear_faults();
    }
    // Timing with an event that never completed is refused by the runtime.
    cudaEvent_t never_recorded = nullptr;
    ASSERT_EQ(vemto_event_create(&never_recorded), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(vemto_event_elapsed_time(start, never_recorded, &milliseconds),
              VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << "the refusal left pending";
    EXPECT_EQ(vemto_event_destroy(never_recorded), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(vemto_event_destroy(start), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(vemto_event_destroy(stop), VEMTO_STATUS_SUCCESS);
}

}  // namespace
