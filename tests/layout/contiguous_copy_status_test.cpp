// vemto_contiguous_copy refusals and failures: the order of the checks, the 32-bit rule at its
// limits, injected platform failures, and the profiling ranges and scratch blocks each path leaves.
#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "layout/copy_test_support.h"
#include "support/nvtx_recording.h"
#include "support/platform.h"
#include "vemto.h"

namespace {

using namespace copy_test;

constexpr std::int64_t two_pow_30 = 1073741824LL;
constexpr std::int64_t two_pow_31 = 2147483648LL;
constexpr std::int64_t two_pow_62 = 4611686018427387904LL;

struct desc_fields {
    std::vector<std::int64_t> dims;
    std::vector<std::int64_t> strides;  // empty: dense row-major
    vemto_data_type_t type;
};

// The ranges a call leaves, outermost first: none, the entry's only, or the entry's and the
// engine's nested in it.
const std::vector<std::string> no_ranges = {};
const std::vector<std::string> entry_range = {"contiguous_copy"};
const std::vector<std::string> both_ranges = {"contiguous_copy", "contiguous_copy_impl"};

class ContiguousCopyStatusTest : public vemto_test::PlatformTest {
protected:
    void SetUp() override {
        vemto_test::PlatformTest::SetUp();
        ASSERT_EQ(vemto_create(&context_), VEMTO_STATUS_SUCCESS);
    }
    void TearDown() override {
        vemto_test::clear_faults();
        if (context_ != nullptr) {
            EXPECT_EQ(vemto_destroy(context_), VEMTO_STATUS_SUCCESS);
        }
        vemto_test::PlatformTest::TearDown();
    }

    // Every scratch block the call took has been handed back to the context's allocator.
    ::testing::AssertionResult scratch_all_returned() const {
        const std::size_t live = context_->allocator->live_blocks.size();
        if (live != 0) return ::testing::AssertionFailure() << live << " scratch blocks still handed out";
        return ::testing::AssertionSuccess();
    }

    // The recorded ranges are `expected`, properly nested, on the context's "vemto" domain, with
    // the library's attributes, and all closed again.
    static void expect_ranges(const vemto_test::nvtx_recording& recording,
                              const std::vector<std::string>& expected) {
        if (!vemto_test::nvtx_tool_attached()) return;
        EXPECT_TRUE(recording.balanced());
        EXPECT_EQ(recording.range_names(), expected);
        int level = 0;
        for (const vemto_test::recorded_range& range : recording.ranges()) {
            EXPECT_EQ(range.domain, "vemto") << range.name;
            EXPECT_EQ(range.level, level++) << range.name;
            EXPECT_TRUE(vemto_test::has_library_attributes(range));
        }
    }

    vemto_context* context_ = nullptr;
};

// ---- checks and their order -------------------------------------------------------------------

// Which arguments a case passes as null.
enum class nulls { none, context_and_descriptors, source_desc, destination_desc };

struct refusal_case {
    const char* name;
    nulls null_arguments;
    desc_fields source;
    desc_fields destination;
    vemto_error_t expected;
    const std::vector<std::string>* ranges;
};

constexpr vemto_data_type_t f16 = VEMTO_TYPE_FLOAT16;
constexpr vemto_data_type_t f32 = VEMTO_TYPE_FLOAT32;
constexpr vemto_data_type_t f64 = VEMTO_TYPE_FLOAT64;
constexpr vemto_data_type_t c16 = VEMTO_TYPE_COMPLEX_FLOAT16;
constexpr vemto_data_type_t c32 = VEMTO_TYPE_COMPLEX_FLOAT32;
constexpr vemto_data_type_t c64 = VEMTO_TYPE_COMPLEX_FLOAT64;
constexpr vemto_data_type_t i16 = VEMTO_TYPE_INT16;
constexpr vemto_data_type_t ci16 = VEMTO_TYPE_COMPLEX_INT16;
constexpr vemto_data_type_t i32 = VEMTO_TYPE_INT32;
constexpr vemto_data_type_t ci32 = VEMTO_TYPE_COMPLEX_INT32;

constexpr vemto_error_t dimensions = VEMTO_STATUS_INVALID_DIMENSIONS;
constexpr vemto_error_t unsupported = VEMTO_STATUS_UNSUPPORTED_DATA_TYPE;

const desc_fields f32_3x4 = {{3, 4}, {}, f32};

TEST_F(ContiguousCopyStatusTest, ChecksInTheirOrder) {
    const nulls none = nulls::none;
    // clang-format off
    const std::vector<refusal_case> cases = {
        {"null context before null descriptors", nulls::context_and_descriptors, f32_3x4, f32_3x4,
         VEMTO_STATUS_INVALID_HANDLE, &no_ranges},
        {"null source descriptor", nulls::source_desc, f32_3x4, f32_3x4, VEMTO_STATUS_NULL_POINTER,
         &no_ranges},
        {"null destination descriptor", nulls::destination_desc, f32_3x4, f32_3x4, VEMTO_STATUS_NULL_POINTER,
         &no_ranges},
        {"ranks differ", none, f32_3x4, {{3, 4, 1}, {}, f32}, dimensions, &no_ranges},
        {"extents differ", none, f32_3x4, {{4, 3}, {}, f32}, dimensions, &no_ranges},
        {"shapes are checked before the type pair", none, {{3, 4}, {}, f16}, {{4, 3}, {}, f64}, dimensions,
         &no_ranges},
        {"destination column-major", none, f32_3x4, {{3, 4}, {1, 3}, f32}, dimensions, &no_ranges},
        {"destination with gaps", none, f32_3x4, {{3, 4}, {5, 1}, f32}, dimensions, &no_ranges},
        {"extent-1 destination axis, other stride", none, {{1, 4}, {}, f32}, {{1, 4}, {7, 1}, f32},
         dimensions, &no_ranges},
        {"extent-1 destination axis, dense stride", none, {{1, 4}, {}, f32}, {{1, 4}, {4, 1}, f32},
         VEMTO_STATUS_SUCCESS, &both_ranges},
        {"empty destination axis, nonzero outer stride", none, {{4, 0}, {1, 1}, f32}, {{4, 0}, {1, 1}, f32},
         dimensions, &no_ranges},
        {"empty copy: the launch refuses an empty grid", none, {{4, 0}, {1, 1}, f32}, {{4, 0}, {0, 1}, f32},
         VEMTO_STATUS_CUDA_RUNTIME_ERROR, &both_ranges},
        {"half to double", none, {{3, 4}, {}, f16}, {{3, 4}, {}, f64}, unsupported, &entry_range},
        {"real to complex", none, f32_3x4, {{3, 4}, {}, c32}, unsupported, &entry_range},
        {"complex to real", none, {{3, 4}, {}, c64}, {{3, 4}, {}, f64}, unsupported, &entry_range},
        {"int16 to half", none, {{3, 4}, {}, i16}, {{3, 4}, {}, f16}, unsupported, &entry_range},
        {"complex int16 to half", none, {{3, 4}, {}, ci16}, {{3, 4}, {}, c16}, unsupported, &entry_range},
        {"float to int16", none, f32_3x4, {{3, 4}, {}, i16}, unsupported, &entry_range},
        {"int32 to int32", none, {{3, 4}, {}, i32}, {{3, 4}, {}, i32}, unsupported, &entry_range},
        {"complex int32 to float", none, {{3, 4}, {}, ci32}, {{3, 4}, {}, c32}, unsupported, &entry_range},
        {"complex half to double", none, {{3, 4}, {}, c16}, {{3, 4}, {}, c64}, unsupported, &entry_range},
        {"2^31 elements, unsupported pair: the pair decides", none, {{2, two_pow_30}, {0, 0}, f16},
         {{2, two_pow_30}, {}, f64}, unsupported, &entry_range},
        {"2^31 elements, supported pair: the 32-bit rule decides", none, {{2, two_pow_30}, {0, 0}, f32},
         {{2, two_pow_30}, {}, f32}, dimensions, &entry_range},
        {"offset 2^31 backwards", none, {{3}, {-two_pow_30}, f32}, {{3}, {}, f32}, dimensions, &entry_range},
        // 2 x 2^62 x 4: the dense stride of axis 0 would be 2^64, which no stride can equal.
        {"destination whose dense stride leaves 64 bits", none, {{2, two_pow_62, 4}, {0, 0, 0}, f32},
         {{2, two_pow_62, 4}, {0, 4, 1}, f32}, dimensions, &no_ranges},
        // 2^62 x 4: the product leaves 64 bits only past axis 0, where nothing is compared.
        {"destination whose element count leaves 64 bits is dense", none, {{two_pow_62, 4}, {0, 0}, f16},
         {{two_pow_62, 4}, {4, 1}, f64}, unsupported, &entry_range},
    };
    // clang-format on

    device_buffer source(4096);
    device_buffer destination(4096);
    ASSERT_NE(source.get(), nullptr);
    ASSERT_NE(destination.get(), nullptr);
    ASSERT_CUDA_OK(cudaMemset(source.get(), 0, source.bytes()));
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_CUDA_OK(cudaMemset(destination.get(), guard_byte, destination.bytes()));
        const desc_ptr source_desc = make_desc(c.source.dims, c.source.strides, c.source.type);
        const desc_ptr destination_desc =
            make_desc(c.destination.dims, c.destination.strides, c.destination.type);
        ASSERT_TRUE(source_desc && destination_desc);

        const vemto_test::nvtx_recording recording;
        const bool null_context = c.null_arguments == nulls::context_and_descriptors;
        const bool null_source = null_context || c.null_arguments == nulls::source_desc;
        const bool null_destination = null_context || c.null_arguments == nulls::destination_desc;
        const vemto_error_t status = vemto_contiguous_copy(
            null_context ? nullptr : context_, null_source ? nullptr : source_desc.get(), source.get(),
            null_destination ? nullptr : destination_desc.get(), destination.get());
        EXPECT_EQ(status, c.expected);
        expect_ranges(recording, *c.ranges);
        EXPECT_TRUE(scratch_all_returned());

        // A refused call writes nothing; the one accepted case writes its 4 elements and no more.
        ASSERT_CUDA_OK(cudaDeviceSynchronize());
        std::vector<unsigned char> bytes(destination.bytes());
        ASSERT_CUDA_OK(cudaMemcpy(bytes.data(), destination.get(), bytes.size(), cudaMemcpyDeviceToHost));
        const std::size_t written_bytes = c.expected == VEMTO_STATUS_SUCCESS ? 4 * sizeof(float) : 0;
        for (std::size_t byte = 0; byte < bytes.size(); ++byte) {
            ASSERT_EQ(bytes[byte], byte < written_bytes ? 0 : guard_byte) << "byte " << byte;
        }
    }
}

// Every (source, destination) pair of element types that descriptors accept: the eighteen listed
// pairs copy, every other pair is refused inside the entry's range without reaching the engine.
TEST_F(ContiguousCopyStatusTest, AcceptsExactlyTheListedTypePairs) {
    const vemto_data_type_t all_types[] = {f32, f16, c32, c16, i32, ci32, i16, ci16, f64, c64};
    struct accepted_pair {
        vemto_data_type_t source;
        vemto_data_type_t destination;
    };
    const accepted_pair accepted[] = {
        {f32, f32},   {f32, f16},  {f32, f64}, {f16, f16}, {f16, f32}, {c32, c32},
        {c32, c16},   {c32, c64},  {c16, c16}, {c16, c32}, {i16, i16}, {i16, f32},
        {ci16, ci16}, {ci16, c32}, {f64, f64}, {f64, f32}, {c64, c64}, {c64, c32},
    };
    device_buffer source(4096);
    device_buffer destination(4096);
    ASSERT_CUDA_OK(cudaMemset(source.get(), 0, source.bytes()));
    for (const vemto_data_type_t source_type : all_types) {
        for (const vemto_data_type_t destination_type : all_types) {
            SCOPED_TRACE("source type " + std::to_string(source_type) + ", destination type " +
                         std::to_string(destination_type));
            bool listed = false;
            for (const accepted_pair& pair : accepted) {
                listed = listed || (pair.source == source_type && pair.destination == destination_type);
            }
            const desc_ptr source_desc = make_desc({3, 4}, {1, 3}, source_type);
            const desc_ptr destination_desc = make_desc({3, 4}, {}, destination_type);
            ASSERT_TRUE(source_desc && destination_desc);
            const vemto_test::nvtx_recording recording;
            EXPECT_EQ(vemto_contiguous_copy(context_, source_desc.get(), source.get(), destination_desc.get(),
                                            destination.get()),
                      listed ? VEMTO_STATUS_SUCCESS : unsupported);
            expect_ranges(recording, listed ? both_ranges : entry_range);
            EXPECT_TRUE(scratch_all_returned());
        }
    }
    ASSERT_CUDA_OK(cudaDeviceSynchronize());
}

// The uploads and the kernel all go to the context's stream: with a non-blocking stream bound,
// the legacy default stream receives nothing, and waiting for the context's stream alone is
// enough to read the copy.
TEST_F(ContiguousCopyStatusTest, EnqueuesOnTheContextStreamOnly) {
    cudaStream_t stream = nullptr;
    ASSERT_CUDA_OK(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
    ASSERT_EQ(vemto_set_stream(context_, stream), VEMTO_STATUS_SUCCESS);

    const std::vector<float> values = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
    device_buffer source(values.size() * sizeof(float));
    device_buffer destination(values.size() * sizeof(float));
    ASSERT_CUDA_OK(cudaMemcpy(source.get(), values.data(), source.bytes(), cudaMemcpyHostToDevice));
    ASSERT_CUDA_OK(cudaDeviceSynchronize());
    const desc_ptr source_desc = make_desc({2, 3}, {1, 2}, VEMTO_TYPE_FLOAT32);
    const desc_ptr destination_desc = make_desc({2, 3}, {}, VEMTO_TYPE_FLOAT32);
    ASSERT_TRUE(source_desc && destination_desc);

    ASSERT_EQ(vemto_contiguous_copy(context_, source_desc.get(), source.get(), destination_desc.get(),
                                    destination.get()),
              VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(cudaStreamQuery(cudaStreamLegacy), cudaSuccess) << "work went to the legacy default stream";
    ASSERT_CUDA_OK(cudaStreamSynchronize(stream));
    std::vector<float> copied(values.size());
    ASSERT_CUDA_OK(cudaMemcpyAsync(copied.data(), destination.get(), destination.bytes(),
                                   cudaMemcpyDeviceToHost, stream));
    ASSERT_CUDA_OK(cudaStreamSynchronize(stream));
    // Column-major 2 x 3 read into row-major order.
    EXPECT_EQ(copied, (std::vector<float>{1.0f, 3.0f, 5.0f, 2.0f, 4.0f, 6.0f}));

    EXPECT_EQ(vemto_set_stream(context_, nullptr), VEMTO_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaStreamDestroy(stream));
}

// Each element moves in one access of its full size, so both pointers must be aligned to their
// element size; a misaligned one is refused once the pair is known, before the engine runs.
TEST_F(ContiguousCopyStatusTest, MisalignedPointersAreRefused) {
    struct alignment_case {
        const char* name;
        desc_fields source;
        std::size_t source_byte_offset;
        desc_fields destination;
        std::size_t destination_byte_offset;
        vemto_error_t expected;
    };
    // clang-format off
    const std::vector<alignment_case> cases = {
        {"float source off by 2 bytes", f32_3x4, 2, f32_3x4, 0, VEMTO_STATUS_INVALID_ARGUMENT},
        {"half destination off by 1 byte", f32_3x4, 0, {{3, 4}, {}, f16}, 1, VEMTO_STATUS_INVALID_ARGUMENT},
        {"complex double source on 8 bytes", {{3, 4}, {}, c64}, 8, {{3, 4}, {}, c64}, 0,
         VEMTO_STATUS_INVALID_ARGUMENT},
        {"complex float destination on 4 bytes", {{3, 4}, {}, c16}, 0, {{3, 4}, {}, c32}, 4,
         VEMTO_STATUS_INVALID_ARGUMENT},
        {"complex half source on 2 bytes", {{3, 4}, {}, c16}, 2, {{3, 4}, {}, c16}, 0,
         VEMTO_STATUS_INVALID_ARGUMENT},
        {"the pair is checked first", {{3, 4}, {}, f16}, 1, {{3, 4}, {}, f64}, 1, unsupported},
        {"alignment before the 32-bit rule", {{3}, {-two_pow_30}, f32}, 2, {{3}, {}, f32}, 0,
         VEMTO_STATUS_INVALID_ARGUMENT},
        {"complex double on 16 bytes is aligned", {{3, 4}, {}, c64}, 16, {{3, 4}, {}, c32}, 8,
         VEMTO_STATUS_SUCCESS},
    };
    // clang-format on
    device_buffer source(4096);
    device_buffer destination(4096);
    ASSERT_CUDA_OK(cudaMemset(source.get(), 0, source.bytes()));
    for (const alignment_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_CUDA_OK(cudaMemset(destination.get(), guard_byte, destination.bytes()));
        const desc_ptr source_desc = make_desc(c.source.dims, c.source.strides, c.source.type);
        const desc_ptr destination_desc =
            make_desc(c.destination.dims, c.destination.strides, c.destination.type);
        ASSERT_TRUE(source_desc && destination_desc);
        const vemto_test::nvtx_recording recording;
        EXPECT_EQ(vemto_contiguous_copy(
                      context_, source_desc.get(), source.as<const unsigned char>() + c.source_byte_offset,
                      destination_desc.get(), destination.as<unsigned char>() + c.destination_byte_offset),
                  c.expected);
        expect_ranges(recording, c.expected == VEMTO_STATUS_SUCCESS ? both_ranges : entry_range);
        EXPECT_TRUE(scratch_all_returned());
        if (c.expected != VEMTO_STATUS_SUCCESS) {
            ASSERT_CUDA_OK(cudaDeviceSynchronize());
            std::vector<unsigned char> bytes(destination.bytes());
            ASSERT_CUDA_OK(cudaMemcpy(bytes.data(), destination.get(), bytes.size(), cudaMemcpyDeviceToHost));
            for (const unsigned char byte : bytes)
                ASSERT_EQ(byte, guard_byte) << "the destination was written";
        }
    }
    ASSERT_CUDA_OK(cudaDeviceSynchronize());
}

TEST_F(ContiguousCopyStatusTest, DeviceCheckComesBeforeTheDescriptorTests) {
    VEMTO_REQUIRE_EMULATOR();
    vemto_test::configure_devices({80, 80});
    vemto_context* context = nullptr;
    ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaSetDevice(1));
    {
        const vemto_test::nvtx_recording recording;
        EXPECT_EQ(vemto_contiguous_copy(context, nullptr, nullptr, nullptr, nullptr),
                  VEMTO_STATUS_DEVICE_MISMATCH);
        expect_ranges(recording, no_ranges);
    }
    ASSERT_CUDA_OK(cudaSetDevice(0));

    // A device query that fails is a runtime error, also before the descriptor tests.
    vemto_test::inject_fault("cudaGetDevice", 1, cudaErrorUnknown);
    EXPECT_EQ(vemto_contiguous_copy(context, nullptr, nullptr, nullptr, nullptr),
              VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    vemto_test::clear_faults();
    (void)cudaGetLastError();
    EXPECT_EQ(vemto_destroy(context), VEMTO_STATUS_SUCCESS);
}

// ---- the 32-bit rule at its limits ----------------------------------------------------------

// A source that passes the rule opens the engine's range and gets as far as the launch, which is
// made to fail here so that no 2^31-element copy runs; one element or one offset more is refused
// before the engine's range.
TEST_F(ContiguousCopyStatusTest, ThirtyTwoBitRuleAtItsLimits) {
    VEMTO_REQUIRE_EMULATOR();
    VEMTO_REQUIRE_NVTX_TOOL();
    struct limit_case {
        const char* name;
        std::vector<std::int64_t> dims;
        std::vector<std::int64_t> strides;
        bool accepted;
    };
    const std::vector<limit_case> cases = {
        {"2^31 - 1 elements", {two_pow_31 - 1}, {1}, true},
        {"2^31 elements", {two_pow_31}, {1}, false},
        {"largest offset 2^31 - 1", {2}, {two_pow_31 - 1}, true},
        {"largest offset 2^31", {2}, {two_pow_31}, false},
        {"largest offset 2^31 - 2 backwards", {3}, {-(two_pow_30 - 1)}, true},
        {"largest offset 2^31 backwards", {3}, {-two_pow_30}, false},
        {"extent-1 axis with a stride beyond 64-bit offsets", {1, 5}, {INT64_MIN, 1}, true},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.name);
        const desc_ptr source_desc = make_desc(c.dims, c.strides, VEMTO_TYPE_FLOAT32);
        const desc_ptr destination_desc = make_desc(c.dims, {}, VEMTO_TYPE_FLOAT32);
        ASSERT_TRUE(source_desc && destination_desc);
        // Addresses only: the failed launch reads and writes nothing.
        const device_buffer source(16);
        const device_buffer destination(16);
        vemto_test::inject_fault("cudaLaunchKernel", 1, cudaErrorLaunchOutOfResources);
        const vemto_test::nvtx_recording recording;
        const vemto_error_t status = vemto_contiguous_copy(context_, source_desc.get(), source.get(),
                                                           destination_desc.get(), destination.get());
        vemto_test::clear_faults();
        (void)cudaGetLastError();
        EXPECT_EQ(status, c.accepted ? VEMTO_STATUS_CUDA_RUNTIME_ERROR : VEMTO_STATUS_INVALID_DIMENSIONS);
        expect_ranges(recording, c.accepted ? both_ranges : entry_range);
        EXPECT_TRUE(scratch_all_returned());
    }
}

// ---- platform failures ------------------------------------------------------------------------

// Each of the three table allocations and uploads, the launch and each hand-back of a table made
// to fail in turn. Allocation, upload and launch failures end the copy with a runtime error and
// leave the destination untouched; a failed hand-back does not change the status. Every block
// goes back to the allocator and both ranges close on every path.
TEST_F(ContiguousCopyStatusTest, InjectedPlatformFailures) {
    VEMTO_REQUIRE_EMULATOR();
    struct fault_case {
        const char* function;
        int nth_call;
        cudaError_t error;
        vemto_error_t expected;
    };
    // clang-format off
    const std::vector<fault_case> cases = {
        // A fresh context has no cached blocks: each table is a cudaMalloc of its own. On running
        // out of memory the allocator frees its cache and tries once more, so the table's call
        // and that retry both fail.
        {"cudaMalloc", 1, cudaErrorMemoryAllocation, VEMTO_STATUS_CUDA_RUNTIME_ERROR},
        {"cudaMalloc", 2, cudaErrorMemoryAllocation, VEMTO_STATUS_CUDA_RUNTIME_ERROR},
        {"cudaMalloc", 3, cudaErrorMemoryAllocation, VEMTO_STATUS_CUDA_RUNTIME_ERROR},
        {"cudaMemcpyAsync", 1, cudaErrorInvalidValue, VEMTO_STATUS_CUDA_RUNTIME_ERROR},
        {"cudaMemcpyAsync", 2, cudaErrorInvalidValue, VEMTO_STATUS_CUDA_RUNTIME_ERROR},
        {"cudaMemcpyAsync", 3, cudaErrorInvalidValue, VEMTO_STATUS_CUDA_RUNTIME_ERROR},
        {"cudaLaunchKernel", 1, cudaErrorLaunchOutOfResources, VEMTO_STATUS_CUDA_RUNTIME_ERROR},
        // The hand-back of a cacheable block records the stream's position on the block's event.
        {"cudaEventRecord", 1, cudaErrorInvalidResourceHandle, VEMTO_STATUS_SUCCESS},
        {"cudaEventRecord", 2, cudaErrorInvalidResourceHandle, VEMTO_STATUS_SUCCESS},
        {"cudaEventRecord", 3, cudaErrorInvalidResourceHandle, VEMTO_STATUS_SUCCESS},
    };
    // clang-format on
    const strided_shape shape = {"column-major 3 x 5", {3, 5}, {1, 3}};
    for (const fault_case& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " call " + std::to_string(c.nth_call));
        // A fresh context for every case, so that no table block is cached yet.
        vemto_context* context = nullptr;
        ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
        const desc_ptr source_desc = make_desc(shape.dims, shape.strides, VEMTO_TYPE_FLOAT32);
        const desc_ptr destination_desc = make_desc(shape.dims, {}, VEMTO_TYPE_FLOAT16);
        ASSERT_TRUE(source_desc && destination_desc);

        if (c.expected == VEMTO_STATUS_SUCCESS) {
            // The copy itself must still be complete and right.
            check_strided_copy<float, __half>(shape, 7, [&](const float* source, __half* destination) {
                const vemto_test::nvtx_recording recording;
                vemto_test::inject_fault(c.function, c.nth_call, c.error);
                const vemto_error_t status = vemto_contiguous_copy(context, source_desc.get(), source,
                                                                   destination_desc.get(), destination);
                vemto_test::clear_faults();
                expect_ranges(recording, both_ranges);
                return status;
            });
        } else {
            const std::size_t cells = 15 + 2 * guard_elements;
            device_buffer source(15 * sizeof(float));
            device_buffer destination(cells * sizeof(__half));
            ASSERT_CUDA_OK(cudaMemset(source.get(), 0, source.bytes()));
            ASSERT_CUDA_OK(cudaMemset(destination.get(), guard_byte, destination.bytes()));
            const vemto_test::nvtx_recording recording;
            vemto_test::inject_fault(c.function, c.nth_call, c.error);
            if (c.error == cudaErrorMemoryAllocation) {
                vemto_test::inject_fault(c.function, c.nth_call + 1, c.error);
            }
            const vemto_error_t status =
                vemto_contiguous_copy(context, source_desc.get(), source.get(), destination_desc.get(),
                                      destination.as<__half>() + guard_elements);
            vemto_test::clear_faults();
            EXPECT_EQ(status, c.expected);
            expect_ranges(recording, both_ranges);
            // The failure was the copy's own: taken off the thread before it returned.
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            ASSERT_CUDA_OK(cudaDeviceSynchronize());
            std::vector<unsigned char> bytes(destination.bytes());
            ASSERT_CUDA_OK(cudaMemcpy(bytes.data(), destination.get(), bytes.size(), cudaMemcpyDeviceToHost));
            for (const unsigned char byte : bytes) {
                ASSERT_EQ(byte, guard_byte) << "the destination was written";
            }
        }
        const std::size_t live = context->allocator->live_blocks.size();
        EXPECT_EQ(live, 0u) << "scratch blocks still handed out";
        (void)cudaGetLastError();
        EXPECT_EQ(vemto_destroy(context), VEMTO_STATUS_SUCCESS);
    }
}

// A runtime error the caller left pending is not the copy's: the copy refuses to start (its checks
// have all passed, nothing is allocated or enqueued), writes nothing and leaves that error for the
// caller. Once the caller has read it, the same copy succeeds.
TEST_F(ContiguousCopyStatusTest, PendingRuntimeErrorIsRefusedAndLeftForTheCaller) {
    const desc_ptr source_desc = make_desc({8}, {1}, VEMTO_TYPE_FLOAT32);
    const desc_ptr destination_desc = make_desc({8}, {}, VEMTO_TYPE_FLOAT32);
    ASSERT_TRUE(source_desc && destination_desc);
    device_buffer source(8 * sizeof(float));
    device_buffer destination(8 * sizeof(float));
    ASSERT_CUDA_OK(cudaMemset(source.get(), 0, source.bytes()));
    ASSERT_CUDA_OK(cudaMemset(destination.get(), 0x5a, destination.bytes()));

    ASSERT_NE(cudaSetDevice(-1), cudaSuccess);  // leaves cudaErrorInvalidDevice pending
    const vemto_test::nvtx_recording recording;
    EXPECT_EQ(vemto_contiguous_copy(context_, source_desc.get(), source.get(), destination_desc.get(),
                                    destination.get()),
              VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    expect_ranges(recording, both_ranges);
    EXPECT_TRUE(scratch_all_returned());
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    std::vector<unsigned char> untouched(destination.bytes());
    ASSERT_CUDA_OK(cudaMemcpy(untouched.data(), destination.get(), untouched.size(), cudaMemcpyDeviceToHost));
    EXPECT_EQ(untouched, std::vector<unsigned char>(destination.bytes(), 0x5a));
    EXPECT_EQ(vemto_contiguous_copy(context_, source_desc.get(), source.get(), destination_desc.get(),
                                    destination.get()),
              VEMTO_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaDeviceSynchronize());
}

// A null array would fault on the device, a sticky error on a GPU: refused after the descriptor
// test, before any work, with nothing pending and the destination as it was.
TEST_F(ContiguousCopyStatusTest, NullArraysAreRefusedBeforeAnyWork) {
    const desc_ptr source_desc = make_desc({8}, {1}, VEMTO_TYPE_FLOAT32);
    const desc_ptr destination_desc = make_desc({8}, {}, VEMTO_TYPE_FLOAT32);
    const desc_ptr mismatched_desc = make_desc({9}, {}, VEMTO_TYPE_FLOAT32);
    ASSERT_TRUE(source_desc && destination_desc && mismatched_desc);
    device_buffer source(8 * sizeof(float));
    device_buffer destination(8 * sizeof(float));
    ASSERT_CUDA_OK(cudaMemset(destination.get(), 0x5a, destination.bytes()));
    const struct {
        const char* name;
        const void* src;
        void* dst;
        const vemto_tensor_desc* dst_desc;
    } cases[] = {
        {"null source", nullptr, destination.get(), destination_desc.get()},
        {"null destination", source.get(), nullptr, destination_desc.get()},
        {"both null", nullptr, nullptr, destination_desc.get()},
        // Before the descriptors' contents are looked at.
        {"null source, extents differ", nullptr, destination.get(), mismatched_desc.get()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const vemto_test::nvtx_recording recording;
        EXPECT_EQ(vemto_contiguous_copy(context_, source_desc.get(), c.src, c.dst_desc, c.dst),
                  VEMTO_STATUS_NULL_POINTER);
        EXPECT_TRUE(recording.range_names().empty());
        EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    }
    // The descriptor test still comes first.
    EXPECT_EQ(vemto_contiguous_copy(context_, nullptr, nullptr, destination_desc.get(), nullptr),
              VEMTO_STATUS_NULL_POINTER);
    ASSERT_CUDA_OK(cudaDeviceSynchronize());
    std::vector<unsigned char> untouched(destination.bytes());
    ASSERT_CUDA_OK(cudaMemcpy(untouched.data(), destination.get(), untouched.size(), cudaMemcpyDeviceToHost));
    EXPECT_EQ(untouched, std::vector<unsigned char>(destination.bytes(), 0x5a));
    EXPECT_TRUE(scratch_all_returned());
}

// The copy is enqueued on the context's stream and does not wait: a second copy enqueued on the
// same stream right after reads the first one's finished result.
TEST_F(ContiguousCopyStatusTest, RunsInOrderOnTheContextStream) {
    cudaStream_t stream = nullptr;
    ASSERT_CUDA_OK(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
    ASSERT_EQ(vemto_set_stream(context_, stream), VEMTO_STATUS_SUCCESS);

    const strided_shape shape = {"transposed 33 x 17", {33, 17}, {1, 33}};
    const desc_ptr float_source = make_desc(shape.dims, shape.strides, VEMTO_TYPE_FLOAT32);
    const desc_ptr half_dense = make_desc(shape.dims, {}, VEMTO_TYPE_FLOAT16);
    ASSERT_TRUE(float_source && half_dense);
    device_buffer intermediate(33 * 17 * sizeof(__half));

    // float -> half (transposing) and then half -> float: the result is the float rounded to half.
    check_strided_copy<float, float>(
        shape, 11,
        [&](const float* source, float* destination) {
            const vemto_error_t first = vemto_contiguous_copy(context_, float_source.get(), source,
                                                              half_dense.get(), intermediate.get());
            if (first != VEMTO_STATUS_SUCCESS) return first;
            const desc_ptr float_dense = make_desc(shape.dims, {}, VEMTO_TYPE_FLOAT32);
            const vemto_error_t second = vemto_contiguous_copy(context_, half_dense.get(), intermediate.get(),
                                                               float_dense.get(), destination);
            const cudaError_t synced = cudaStreamSynchronize(stream);
            return synced == cudaSuccess ? second : VEMTO_STATUS_CUDA_RUNTIME_ERROR;
        },
        [](float input) {
            return reference_convert<__half, float>(reference_convert<float, __half>(input));
        });

    EXPECT_EQ(vemto_set_stream(context_, nullptr), VEMTO_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaStreamDestroy(stream));
}

}  // namespace
