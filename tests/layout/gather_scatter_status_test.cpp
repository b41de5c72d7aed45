// vemto_gather and vemto_scatter refusals and failures: the order of the checks as a table, the
// "gather" and "scatter" ranges, injected failures of each table copy and of the launch, a runtime
// error left pending by the caller, and the destination untouched by every refused call.
#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "layout/copy_test_support.h"
#include "support/nvtx_recording.h"
#include "support/platform.h"
#include "vemto.h"

namespace {

using namespace copy_test;

constexpr std::int64_t two_pow_30 = 1073741824LL;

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

constexpr vemto_error_t success = VEMTO_STATUS_SUCCESS;
constexpr vemto_error_t dimensions = VEMTO_STATUS_INVALID_DIMENSIONS;
constexpr vemto_error_t argument = VEMTO_STATUS_INVALID_ARGUMENT;
constexpr vemto_error_t unsupported = VEMTO_STATUS_UNSUPPORTED_DATA_TYPE;
constexpr vemto_error_t null_pointer = VEMTO_STATUS_NULL_POINTER;
constexpr vemto_error_t runtime = VEMTO_STATUS_CUDA_RUNTIME_ERROR;

enum class operation { gather, scatter };

const char* range_name(operation op) {
    return op == operation::gather ? "gather" : "scatter";
}

struct desc_fields {
    std::vector<std::int64_t> dims;
    std::vector<std::int64_t> strides;  // empty: dense row-major
    vemto_data_type_t type;
};

// Which argument a case passes as null (the context case nulls every pointer).
enum class nulls { none, everything, source_desc, destination_desc, source, destination, indices };

struct status_case {
    const char* name;
    nulls null_argument;
    desc_fields source;
    desc_fields destination;
    std::int32_t axis;
    std::size_t count;  // gather only
    vemto_error_t expected;
    bool opens_range;
    std::size_t source_byte_offset = 0;
    std::size_t destination_byte_offset = 0;
    std::size_t indices_byte_offset = 0;
};

vemto_error_t call(operation op, vemto_context* context, const vemto_tensor_desc* source_desc,
                   const void* source, const vemto_tensor_desc* destination_desc, void* destination,
                   std::int32_t axis, std::size_t count, const std::int32_t* indices) {
    return op == operation::gather
               ? vemto_gather(context, source_desc, source, destination_desc, destination, axis, count,
                              indices)
               : vemto_scatter(context, source_desc, source, destination_desc, destination, axis, indices);
}

class GatherScatterStatusTest : public vemto_test::ContextTest {
protected:
    void SetUp() override {
        vemto_test::ContextTest::SetUp();
        // Made after the fixture has configured the platform, which drops every allocation.
        source_buffer_ = std::make_unique<device_buffer>(4096);
        destination_buffer_ = std::make_unique<device_buffer>(4096);
        indices_buffer_ = std::make_unique<device_buffer>(256);
        ASSERT_NE(source_buffer_->get(), nullptr);
        ASSERT_CUDA_OK(cudaMemset(source_buffer_->get(), 0, source_buffer_->bytes()));
        const std::vector<std::int32_t> index_values = {2, 0, 1, 0};
        ASSERT_CUDA_OK(cudaMemset(indices_buffer_->get(), 0, indices_buffer_->bytes()));
        ASSERT_CUDA_OK(cudaMemcpy(indices_buffer_->get(), index_values.data(),
                                  index_values.size() * sizeof(std::int32_t), cudaMemcpyHostToDevice));
    }

    // The recorded ranges are `expected`, on the context's domain, with the library's attributes,
    // and closed again.
    static void expect_ranges(const vemto_test::nvtx_recording& recording,
                              const std::vector<std::string>& expected) {
        if (!vemto_test::nvtx_tool_attached()) return;
        EXPECT_TRUE(recording.balanced());
        EXPECT_EQ(recording.range_names(), expected);
        for (const vemto_test::recorded_range& range : recording.ranges()) {
            EXPECT_EQ(range.domain, "vemto") << range.name;
            EXPECT_TRUE(vemto_test::has_library_attributes(range));
        }
    }

    void fill_destination() {
        ASSERT_CUDA_OK(cudaMemset(destination_buffer_->get(), guard_byte, destination_buffer_->bytes()));
    }

    // Every byte of the destination buffer still holds the guard pattern.
    ::testing::AssertionResult destination_untouched() const {
        if (cudaDeviceSynchronize() != cudaSuccess)
            return ::testing::AssertionFailure() << "synchronisation failed";
        std::vector<unsigned char> bytes(destination_buffer_->bytes());
        if (cudaMemcpy(bytes.data(), destination_buffer_->get(), bytes.size(), cudaMemcpyDeviceToHost) !=
            cudaSuccess)
            return ::testing::AssertionFailure() << "download failed";
        for (std::size_t byte = 0; byte < bytes.size(); ++byte) {
            if (bytes[byte] != guard_byte)
                return ::testing::AssertionFailure() << "byte " << byte << " written";
        }
        return ::testing::AssertionSuccess();
    }

    // A small call that succeeds: gathers rows 2 and 0 of a 3 x 4, or scatters a 2 x 4 into rows 2
    // and 0 of a 3 x 4.
    vemto_error_t valid_call(operation op) {
        const desc_ptr three_rows = make_desc({3, 4}, {}, f32);
        const desc_ptr two_rows = make_desc({2, 4}, {}, f32);
        return op == operation::gather
                   ? call(op, context, three_rows.get(), source_buffer_->get(), two_rows.get(),
                          destination_buffer_->get(), 0, 2, indices_buffer_->as<const std::int32_t>())
                   : call(op, context, two_rows.get(), source_buffer_->get(), three_rows.get(),
                          destination_buffer_->get(), 0, 0, indices_buffer_->as<const std::int32_t>());
    }

    void run_table(operation op, const std::vector<status_case>& cases);

    void TearDown() override {
        indices_buffer_.reset();
        destination_buffer_.reset();
        source_buffer_.reset();
        vemto_test::ContextTest::TearDown();
    }

    std::unique_ptr<device_buffer> source_buffer_;
    std::unique_ptr<device_buffer> destination_buffer_;
    std::unique_ptr<device_buffer> indices_buffer_;
};

// Runs each case with a copy fault and a launch fault armed (emulator), so that a refusal that
// enqueued anything would answer CUDA_RUNTIME_ERROR instead of its own status; the accepted cases
// and the empty launch run without them.
void GatherScatterStatusTest::run_table(operation op, const std::vector<status_case>& cases) {
    for (const status_case& c : cases) {
        SCOPED_TRACE(c.name);
        fill_destination();
        const desc_ptr source_desc = make_desc(c.source.dims, c.source.strides, c.source.type);
        const desc_ptr destination_desc =
            make_desc(c.destination.dims, c.destination.strides, c.destination.type);
        ASSERT_TRUE(source_desc && destination_desc);
        const bool refused_before_work = c.expected != success && c.expected != runtime;
        if (refused_before_work) {
            vemto_test::inject_fault("cudaMemcpyToSymbolAsync", 1, cudaErrorInvalidValue);
            vemto_test::inject_fault("cudaLaunchKernel", 1, cudaErrorLaunchFailure);
        }

        const nulls n = c.null_argument;
        const bool all = n == nulls::everything;
        const vemto_test::nvtx_recording recording;
        const vemto_error_t status =
            call(op, all ? nullptr : context, all || n == nulls::source_desc ? nullptr : source_desc.get(),
                 all || n == nulls::source ? nullptr
                                           : source_buffer_->as<const unsigned char>() + c.source_byte_offset,
                 all || n == nulls::destination_desc ? nullptr : destination_desc.get(),
                 all || n == nulls::destination
                     ? nullptr
                     : destination_buffer_->as<unsigned char>() + c.destination_byte_offset,
                 c.axis, c.count,
                 all || n == nulls::indices
                     ? nullptr
                     : reinterpret_cast<const std::int32_t*>(indices_buffer_->as<const unsigned char>() +
                                                             c.indices_byte_offset));
        EXPECT_EQ(status, c.expected);
        expect_ranges(recording,
                      c.opens_range ? std::vector<std::string>{range_name(op)} : std::vector<std::string>{});
        vemto_test::clear_faults();
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the call left an error pending";
        if (c.expected != success) {
            EXPECT_TRUE(destination_untouched());
        }
    }
}

const desc_fields f32_3x4 = {{3, 4}, {}, f32};
const desc_fields f32_2x4 = {{2, 4}, {}, f32};

TEST_F(GatherScatterStatusTest, GatherChecksInTheirOrder) {
    const nulls none = nulls::none;
    // Source 3 x 4, destination 2 x 4 along axis 0 with count 2, unless a case says otherwise.
    // clang-format off
    const std::vector<status_case> cases = {
        {"accepted", none, f32_3x4, f32_2x4, 0, 2, success, true},
        {"null context before everything", nulls::everything, f32_3x4, f32_2x4, 0, 2, VEMTO_STATUS_INVALID_HANDLE, false},
        {"null source descriptor", nulls::source_desc, f32_3x4, f32_2x4, 0, 2, null_pointer, false},
        {"null destination descriptor", nulls::destination_desc, f32_3x4, f32_2x4, 0, 2, null_pointer, false},
        {"null source", nulls::source, f32_3x4, f32_2x4, 0, 2, null_pointer, false},
        {"null destination", nulls::destination, f32_3x4, f32_2x4, 0, 2, null_pointer, false},
        {"null indices", nulls::indices, f32_3x4, f32_2x4, 0, 2, null_pointer, false},
        {"null indices before the type pair", nulls::indices, {{3, 4}, {}, f32}, {{2, 4}, {}, f64}, 0, 2,
         null_pointer, false},
        {"float to double", none, f32_3x4, {{2, 4}, {}, f64}, 0, 2, unsupported, true},
        {"int16 to half", none, {{3, 4}, {}, i16}, {{2, 4}, {}, f16}, 0, 2, unsupported, true},
        {"complex int16 to complex half", none, {{3, 4}, {}, ci16}, {{2, 4}, {}, c16}, 0, 2, unsupported, true},
        {"double to float", none, {{3, 4}, {}, f64}, f32_2x4, 0, 2, unsupported, true},
        {"complex double to complex float", none, {{3, 4}, {}, c64}, {{2, 4}, {}, c32}, 0, 2, unsupported, true},
        {"float to int16", none, f32_3x4, {{2, 4}, {}, i16}, 0, 2, unsupported, true},
        {"real to complex", none, f32_3x4, {{2, 4}, {}, c32}, 0, 2, unsupported, true},
        {"int32", none, {{3, 4}, {}, i32}, {{2, 4}, {}, i32}, 0, 2, unsupported, true},
        {"complex int32", none, {{3, 4}, {}, ci32}, {{2, 4}, {}, ci32}, 0, 2, unsupported, true},
        {"the pair before the shapes", none, {{3}, {}, f16}, {{2, 4}, {}, f64}, 7, 9, unsupported, true},
        {"misaligned source", none, f32_3x4, f32_2x4, 0, 2, argument, true, 2, 0, 0},
        {"misaligned destination", none, f32_3x4, {{2, 4}, {}, f16}, 0, 2, argument, true, 0, 1, 0},
        {"misaligned indices", none, f32_3x4, f32_2x4, 0, 2, argument, true, 0, 0, 2},
        {"complex double on 8 bytes", none, {{3, 4}, {}, c64}, {{2, 4}, {}, c64}, 0, 2, argument, true, 8, 0, 0},
        {"alignment before the ranks", none, f32_3x4, {{2, 4, 1}, {}, f32}, 0, 2, argument, true, 0, 0, 2},
        {"misaligned, unsupported pair: the pair decides", none, f32_3x4, {{2, 4}, {}, f64}, 0, 2, unsupported,
         true, 2, 0, 0},
        {"ranks differ", none, f32_3x4, {{2, 4, 1}, {}, f32}, 0, 2, dimensions, true},
        {"ranks before the axis", none, f32_3x4, {{2, 4, 1}, {}, f32}, -1, 2, dimensions, true},
        {"axis -1", none, f32_3x4, f32_2x4, -1, 2, argument, true},
        {"axis equal to the rank", none, f32_3x4, f32_2x4, 2, 2, argument, true},
        {"axis before the count", none, f32_3x4, f32_2x4, 2, 5, argument, true},
        {"count below the destination extent", none, f32_3x4, f32_2x4, 0, 1, dimensions, true},
        {"count above the destination extent", none, f32_3x4, f32_2x4, 0, 3, dimensions, true},
        {"count 2^32 + 2 is not 2", none, f32_3x4, f32_2x4, 0, (std::size_t{1} << 32) + 2, dimensions, true},
        {"destination column-major", none, f32_3x4, {{2, 4}, {1, 2}, f32}, 0, 2, dimensions, true},
        {"destination with a gap", none, f32_3x4, {{2, 4}, {5, 1}, f32}, 0, 2, dimensions, true},
        {"destination axis of extent 1 with another stride", none, {{3, 1}, {}, f32}, {{2, 1}, {1, 7}, f32}, 0, 2,
         dimensions, true},
        {"source offset 2^31", none, {{3}, {two_pow_30}, f32}, {{2}, {}, f32}, 0, 2, dimensions, true},
        {"destination of 2^31 elements", none, {{2, two_pow_30}, {0, 0}, f32}, {{2, two_pow_30}, {}, f32}, 0, 2,
         dimensions, true},
        {"rank 17", none, {std::vector<std::int64_t>(17, 1), {}, f32}, {std::vector<std::int64_t>(17, 1), {}, f32},
         0, 1, dimensions, true},
        {"destination empty on a later axis", none, {{5, 0}, {}, f32}, {{5, 0}, {}, f32}, 0, 5, dimensions, true},
        {"destination extent above the source's off the axis", none, f32_3x4, {{2, 5}, {}, f32}, 0, 2, dimensions,
         true},
        {"destination extent above the source's on the axis", none, f32_3x4, {{5, 4}, {}, f32}, 0, 5, success,
         true},
        {"destination empty on the first axis: the empty launch fails", none, {{3, 5}, {}, f32},
         {{0, 5}, {}, f32}, 0, 0, runtime, true},
    };
    // clang-format on
    run_table(operation::gather, cases);
}

TEST_F(GatherScatterStatusTest, ScatterChecksInTheirOrder) {
    const nulls none = nulls::none;
    // Source 2 x 4 into a destination 3 x 4 along axis 0, unless a case says otherwise.
    // clang-format off
    const std::vector<status_case> cases = {
        {"accepted", none, f32_2x4, f32_3x4, 0, 0, success, true},
        {"null context before everything", nulls::everything, f32_2x4, f32_3x4, 0, 0, VEMTO_STATUS_INVALID_HANDLE, false},
        {"null source descriptor", nulls::source_desc, f32_2x4, f32_3x4, 0, 0, null_pointer, false},
        {"null destination descriptor", nulls::destination_desc, f32_2x4, f32_3x4, 0, 0, null_pointer, false},
        {"null source", nulls::source, f32_2x4, f32_3x4, 0, 0, null_pointer, false},
        {"null destination", nulls::destination, f32_2x4, f32_3x4, 0, 0, null_pointer, false},
        {"null indices", nulls::indices, f32_2x4, f32_3x4, 0, 0, null_pointer, false},
        {"float to double", none, f32_2x4, {{3, 4}, {}, f64}, 0, 0, unsupported, true},
        {"half to double", none, {{2, 4}, {}, f16}, {{3, 4}, {}, f64}, 0, 0, unsupported, true},
        {"int16 to half", none, {{2, 4}, {}, i16}, {{3, 4}, {}, f16}, 0, 0, unsupported, true},
        {"double to float", none, {{2, 4}, {}, f64}, f32_3x4, 0, 0, unsupported, true},
        {"complex to real", none, {{2, 4}, {}, c32}, f32_3x4, 0, 0, unsupported, true},
        {"the pair before the shapes", none, {{2, 4}, {1, 1}, f32}, {{3}, {}, f64}, 5, 0, unsupported, true},
        {"misaligned source", none, f32_2x4, f32_3x4, 0, 0, argument, true, 1, 0, 0},
        {"misaligned destination", none, {{2, 4}, {}, c32}, {{3, 4}, {}, c32}, 0, 0, argument, true, 0, 4, 0},
        {"misaligned indices", none, f32_2x4, f32_3x4, 0, 0, argument, true, 0, 0, 1},
        {"ranks differ", none, f32_2x4, {{3, 4, 1}, {}, f32}, 0, 0, dimensions, true},
        {"axis -1", none, f32_2x4, f32_3x4, -1, 0, argument, true},
        {"axis equal to the rank", none, f32_2x4, f32_3x4, 2, 0, argument, true},
        {"axis before the source layout", none, {{2, 4}, {1, 2}, f32}, f32_3x4, 2, 0, argument, true},
        {"source column-major", none, {{2, 4}, {1, 2}, f32}, f32_3x4, 0, 0, dimensions, true},
        {"source axis of extent 1 with another stride", none, {{1, 4}, {8, 1}, f32}, f32_3x4, 0, 0, dimensions,
         true},
        {"destination with any strides", none, f32_2x4, {{3, 4}, {-9, 2}, f32}, 0, 0, success, true, 0, 2048, 0},
        {"destination offset 2^31", none, {{2}, {}, f32}, {{3}, {two_pow_30}, f32}, 0, 0, dimensions, true},
        {"source of 2^31 elements", none, {{2, two_pow_30}, {}, f32}, {{2, two_pow_30}, {0, 0}, f32}, 0, 0,
         dimensions, true},
        {"rank 17", none, {std::vector<std::int64_t>(17, 1), {}, f32}, {std::vector<std::int64_t>(17, 1), {}, f32},
         0, 0, dimensions, true},
        {"source empty on a later axis", none, {{5, 0}, {}, f32}, {{5, 0}, {}, f32}, 0, 0, dimensions, true},
        {"source extent above the destination's off the axis", none, {{2, 5}, {}, f32}, f32_3x4, 0, 0, dimensions,
         true},
        {"source extent above the destination's on the axis", none, {{4, 4}, {}, f32}, f32_3x4, 0, 0, success,
         true},
        {"source empty on the first axis: the empty launch fails", none, {{0, 4}, {}, f32}, f32_3x4, 0, 0,
         runtime, true},
    };
    // clang-format on
    run_table(operation::scatter, cases);
}

TEST_F(GatherScatterStatusTest, DeviceCheckComesBeforeThePointerTests) {
    VEMTO_REQUIRE_EMULATOR();
    vemto_test::configure_devices({80, 80});
    vemto_context* second = nullptr;
    ASSERT_EQ(vemto_create(&second), VEMTO_STATUS_SUCCESS);
    for (const operation op : {operation::gather, operation::scatter}) {
        SCOPED_TRACE(range_name(op));
        ASSERT_CUDA_OK(cudaSetDevice(1));
        {
            const vemto_test::nvtx_recording recording;
            EXPECT_EQ(call(op, second, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr),
                      VEMTO_STATUS_DEVICE_MISMATCH);
            expect_ranges(recording, {});
        }
        ASSERT_CUDA_OK(cudaSetDevice(0));
        vemto_test::inject_fault("cudaGetDevice", 1, cudaErrorUnknown);
        EXPECT_EQ(call(op, second, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr), runtime);
        vemto_test::clear_faults();
        (void)cudaGetLastError();
    }
    EXPECT_EQ(vemto_destroy(second), VEMTO_STATUS_SUCCESS);
}

// Each of the three table copies and the launch fails in turn: the call answers CUDA_RUNTIME_ERROR,
// takes the error off the thread, closes its range and writes nothing. After a failed copy no
// launch follows: a launch fault armed beside it is still armed for the next call.
TEST_F(GatherScatterStatusTest, InjectedFailuresOfEachCopyAndTheLaunch) {
    VEMTO_REQUIRE_EMULATOR();
    for (const operation op : {operation::gather, operation::scatter}) {
        for (int copy = 1; copy <= 3; ++copy) {
            SCOPED_TRACE(std::string(range_name(op)) + ", table copy " + std::to_string(copy));
            fill_destination();
            vemto_test::inject_fault("cudaMemcpyToSymbolAsync", copy, cudaErrorInvalidValue);
            vemto_test::inject_fault("cudaLaunchKernel", 1, cudaErrorLaunchOutOfResources);
            {
                const vemto_test::nvtx_recording recording;
                EXPECT_EQ(valid_call(op), runtime);
                expect_ranges(recording, {range_name(op)});
            }
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            EXPECT_TRUE(destination_untouched());
            EXPECT_EQ(valid_call(op), runtime) << "the failed call launched its kernel";
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            EXPECT_TRUE(destination_untouched());
            vemto_test::clear_faults();
        }
        SCOPED_TRACE(std::string(range_name(op)) + ", launch");
        fill_destination();
        vemto_test::inject_fault("cudaLaunchKernel", 1, cudaErrorLaunchOutOfResources);
        {
            const vemto_test::nvtx_recording recording;
            EXPECT_EQ(valid_call(op), runtime);
            expect_ranges(recording, {range_name(op)});
        }
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_TRUE(destination_untouched());
        EXPECT_EQ(valid_call(op), success);
        ASSERT_CUDA_OK(cudaDeviceSynchronize());
    }
}

// A runtime error the caller left pending refuses the call before any work and stays pending.
TEST_F(GatherScatterStatusTest, PendingRuntimeErrorIsLeftForTheCaller) {
    for (const operation op : {operation::gather, operation::scatter}) {
        SCOPED_TRACE(range_name(op));
        fill_destination();
        ASSERT_NE(cudaSetDevice(-1), cudaSuccess);  // leaves cudaErrorInvalidDevice pending
        {
            const vemto_test::nvtx_recording recording;
            EXPECT_EQ(valid_call(op), runtime);
            expect_ranges(recording, {range_name(op)});
        }
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
        EXPECT_TRUE(destination_untouched());
        EXPECT_EQ(valid_call(op), success);
        ASSERT_CUDA_OK(cudaDeviceSynchronize());
    }
}

// Every pair of element types that descriptors accept: the fourteen listed pairs run, every other
// pair is refused inside the range.
TEST_F(GatherScatterStatusTest, AcceptsExactlyTheListedTypePairs) {
    const vemto_data_type_t all_types[] = {f32, f16, c32, c16, i32, ci32, i16, ci16, f64, c64};
    const std::vector<std::pair<vemto_data_type_t, vemto_data_type_t>> accepted = {
        {f32, f32}, {f32, f16}, {f16, f16}, {f16, f32},   {c32, c32},  {c32, c16}, {c16, c16},
        {c16, c32}, {i16, i16}, {i16, f32}, {ci16, ci16}, {ci16, c32}, {f64, f64}, {c64, c64}};
    for (const operation op : {operation::gather, operation::scatter}) {
        for (const vemto_data_type_t from : all_types) {
            for (const vemto_data_type_t to : all_types) {
                SCOPED_TRACE(std::string(range_name(op)) + " " + std::to_string(from) + " -> " +
                             std::to_string(to));
                const bool listed =
                    std::find(accepted.begin(), accepted.end(), std::make_pair(from, to)) != accepted.end();
                const desc_ptr three_rows = make_desc({3, 4}, {}, op == operation::gather ? from : to);
                const desc_ptr two_rows = make_desc({2, 4}, {}, op == operation::gather ? to : from);
                const vemto_tensor_desc* source_desc =
                    op == operation::gather ? three_rows.get() : two_rows.get();
                const vemto_tensor_desc* destination_desc =
                    op == operation::gather ? two_rows.get() : three_rows.get();
                EXPECT_EQ(call(op, context, source_desc, source_buffer_->get(), destination_desc,
                               destination_buffer_->get(), 0, 2, indices_buffer_->as<const std::int32_t>()),
                          listed ? success : unsupported);
            }
        }
    }
    ASSERT_CUDA_OK(cudaDeviceSynchronize());
}

}  // namespace
