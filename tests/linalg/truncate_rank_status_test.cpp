// vemto_truncate_rank refusals and failures: the status table and its order, the refusals of sizes
// that cannot be represented and of an output overlapping the input, a range below its start, empty
// extents, a runtime error left pending by the caller, the single wait, and injected failures of
// every allocation, library call, the status copy and the wait. Each path leaves the output as it was
// (the final product's own failure aside), closes its range and hands every scratch block back.
#include <gtest/gtest.h>

#include <cublas_v2.h>
#include <cuda_runtime_api.h>
#include <cusolverDn.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "linalg/truncate_rank_test_support.h"
#include "support/nvtx_recording.h"
#include "support/platform.h"
#include "vemto.h"

namespace {

using namespace truncate_test;

constexpr std::int64_t two_pow_30 = std::int64_t(1) << 30;
constexpr std::int64_t two_pow_31 = std::int64_t(1) << 31;
constexpr unsigned char guard_byte = 0x5C;

const std::vector<std::string> no_ranges = {};
const std::vector<std::string> entry_range = {"truncate_rank"};

void expect_ranges(const vemto_test::nvtx_recording& recording, const std::vector<std::string>& expected) {
    if (!vemto_test::nvtx_tool_attached()) return;
    EXPECT_TRUE(recording.balanced());
    EXPECT_EQ(recording.range_names(), expected);
    for (const vemto_test::recorded_range& range : recording.ranges()) {
        EXPECT_EQ(range.domain, "vemto");
        EXPECT_TRUE(vemto_test::has_library_attributes(range));
    }
}

bool untouched(const device_bytes& buffer) {
    for (unsigned char byte : buffer.download_bytes())
        if (byte != guard_byte) return false;
    return true;
}

class TruncateRankStatus : public vemto_test::ContextTest {
protected:
    std::size_t live_scratch_blocks() const { return context->allocator->live_blocks.size(); }
};

// ---- the status table, in order ------------------------------------------------------------------

TEST_F(TruncateRankStatus, ChecksInOrder) {
    const std::int64_t n = 3, m = 4;
    const desc_ptr good = make_desc({n, m}, {}, VEMTO_TYPE_FLOAT32);
    const desc_ptr good_double = make_desc({n, m}, {}, VEMTO_TYPE_FLOAT64);
    const desc_ptr rank3 = make_desc({n, m, 1}, {}, VEMTO_TYPE_FLOAT32);
    const desc_ptr rank1 = make_desc({n * m}, {}, VEMTO_TYPE_FLOAT32);
    const desc_ptr other_rows = make_desc({n + 1, m}, {}, VEMTO_TYPE_FLOAT32);
    const desc_ptr other_columns = make_desc({n, m + 1}, {}, VEMTO_TYPE_FLOAT32);
    const desc_ptr padded = make_desc({n, m}, {m + 1, 1}, VEMTO_TYPE_FLOAT32);
    const desc_ptr transposed = make_desc({n, m}, {1, n}, VEMTO_TYPE_FLOAT32);
    const desc_ptr huge_rows = make_desc({two_pow_31, 1}, {}, VEMTO_TYPE_FLOAT32);
    const desc_ptr huge_columns = make_desc({1, two_pow_31}, {}, VEMTO_TYPE_FLOAT32);
    const desc_ptr complex_half = make_desc({n, m}, {}, VEMTO_TYPE_COMPLEX_FLOAT16);
    const desc_ptr int32 = make_desc({n, m}, {}, VEMTO_TYPE_INT32);
    device_bytes input(n * m * sizeof(double)), output(n * m * sizeof(double));
    input.fill(0);
    output.fill(guard_byte);

    struct check_case {
        const char* what;
        bool null_context;
        const vemto_tensor_desc* input_desc;
        bool null_input;
        std::int32_t first, last;
        const vemto_tensor_desc* output_desc;
        bool null_output;
        vemto_error_t expected;
        const std::vector<std::string>& ranges;
    };
    const std::vector<check_case> cases = {
        {"null context before everything", true, nullptr, true, -1, 99, nullptr, true,
         VEMTO_STATUS_INVALID_HANDLE, no_ranges},
        {"null input descriptor", false, nullptr, false, 0, 1, good.get(), false, VEMTO_STATUS_NULL_POINTER,
         no_ranges},
        {"null output descriptor", false, good.get(), false, 0, 1, nullptr, false, VEMTO_STATUS_NULL_POINTER,
         no_ranges},
        {"null input data", false, good.get(), true, 0, 1, good.get(), false, VEMTO_STATUS_NULL_POINTER,
         no_ranges},
        {"null output data", false, good.get(), false, 0, 1, good.get(), true, VEMTO_STATUS_NULL_POINTER,
         no_ranges},
        {"null data before types", false, good.get(), true, 0, 1, good_double.get(), false,
         VEMTO_STATUS_NULL_POINTER, no_ranges},
        {"types differ (no range)", false, good.get(), false, 0, 1, good_double.get(), false,
         VEMTO_STATUS_UNSUPPORTED_DATA_TYPE, no_ranges},
        {"types differ before dimensions", false, rank3.get(), false, -1, 1, good_double.get(), false,
         VEMTO_STATUS_UNSUPPORTED_DATA_TYPE, no_ranges},
        {"complex half pair (inside the range)", false, complex_half.get(), false, 0, 1, complex_half.get(),
         false, VEMTO_STATUS_UNSUPPORTED_DATA_TYPE, entry_range},
        {"int32 pair", false, int32.get(), false, 0, 1, int32.get(), false,
         VEMTO_STATUS_UNSUPPORTED_DATA_TYPE, entry_range},
        {"input rank 3", false, rank3.get(), false, 0, 1, good.get(), false, VEMTO_STATUS_INVALID_DIMENSIONS,
         entry_range},
        {"output rank 1", false, good.get(), false, 0, 1, rank1.get(), false, VEMTO_STATUS_INVALID_DIMENSIONS,
         entry_range},
        {"rows differ", false, good.get(), false, 0, 1, other_rows.get(), false,
         VEMTO_STATUS_INVALID_DIMENSIONS, entry_range},
        {"columns differ", false, good.get(), false, 0, 1, other_columns.get(), false,
         VEMTO_STATUS_INVALID_DIMENSIONS, entry_range},
        {"n = 2^31", false, huge_rows.get(), false, 0, 1, huge_rows.get(), false,
         VEMTO_STATUS_INVALID_DIMENSIONS, entry_range},
        {"m = 2^31", false, huge_columns.get(), false, 0, 1, huge_columns.get(), false,
         VEMTO_STATUS_INVALID_DIMENSIONS, entry_range},
        {"padded input", false, padded.get(), false, 0, 1, good.get(), false, VEMTO_STATUS_INVALID_DIMENSIONS,
         entry_range},
        {"transposed output", false, good.get(), false, 0, 1, transposed.get(), false,
         VEMTO_STATUS_INVALID_DIMENSIONS, entry_range},
        {"layout before ranks", false, padded.get(), false, -1, 1, good.get(), false,
         VEMTO_STATUS_INVALID_DIMENSIONS, entry_range},
        {"first = -1", false, good.get(), false, -1, 1, good.get(), false, VEMTO_STATUS_INVALID_ARGUMENT,
         entry_range},
        {"last = n + 1", false, good.get(), false, 0, static_cast<std::int32_t>(n + 1), good.get(), false,
         VEMTO_STATUS_INVALID_ARGUMENT, entry_range},
    };
    for (const check_case& c : cases) {
        const vemto_test::nvtx_recording recording;
        EXPECT_EQ(vemto_truncate_rank(c.null_context ? nullptr : context, c.input_desc,
                                      c.null_input ? nullptr : input.get(), c.first, c.last, c.output_desc,
                                      c.null_output ? nullptr : output.get()),
                  c.expected)
            << c.what;
        expect_ranges(recording, c.ranges);
        EXPECT_TRUE(untouched(output)) << c.what;
        EXPECT_EQ(live_scratch_blocks(), 0u) << c.what;
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.what;
    }
}

// cuBLAS reads and writes whole elements: an input or output not aligned to its element size is
// refused right after the null pointers, before the device and everything after it; offsets that
// keep the alignment run.
TEST_F(TruncateRankStatus, MisalignedArraysAreRefusedBeforeAnyWork) {
    const std::int64_t n = 3, m = 4;
    const desc_ptr rank3 = make_desc({n, m, 1}, {}, VEMTO_TYPE_FLOAT32);
    struct alignment_case {
        const char* what;
        vemto_data_type_t type;
        std::size_t input_offset, output_offset;
        bool null_input_desc = false;
        bool null_output = false;
        std::optional<vemto_data_type_t> output_type{};  // none: the input's
        bool rank3_input = false;
        vemto_error_t expected = VEMTO_STATUS_INVALID_ARGUMENT;
    };
    const std::vector<alignment_case> cases = {
        {"float input by 2", VEMTO_TYPE_FLOAT32, 2, 0},
        {"float output by 1", VEMTO_TYPE_FLOAT32, 0, 1},
        {"complex float input by 4", VEMTO_TYPE_COMPLEX_FLOAT32, 4, 0},
        {"complex float output by 4", VEMTO_TYPE_COMPLEX_FLOAT32, 0, 4},
        {"double input by 4", VEMTO_TYPE_FLOAT64, 4, 0},
        {"double output by 2", VEMTO_TYPE_FLOAT64, 0, 2},
        {"complex double input by 8", VEMTO_TYPE_COMPLEX_FLOAT64, 8, 0},
        {"complex double output by 8", VEMTO_TYPE_COMPLEX_FLOAT64, 0, 8},
        {"null descriptor first", VEMTO_TYPE_FLOAT32, 2, 0, true, false, std::nullopt, false,
         VEMTO_STATUS_NULL_POINTER},
        {"null output first", VEMTO_TYPE_FLOAT32, 2, 0, false, true, std::nullopt, false,
         VEMTO_STATUS_NULL_POINTER},
        {"before the types", VEMTO_TYPE_FLOAT32, 0, 2, false, false, VEMTO_TYPE_FLOAT64},
        {"before the dimensions", VEMTO_TYPE_FLOAT32, 2, 0, false, false, std::nullopt, true},
        {"complex float by 8", VEMTO_TYPE_COMPLEX_FLOAT32, 8, 8, false, false, std::nullopt, false,
         VEMTO_STATUS_SUCCESS},
        {"double by 8", VEMTO_TYPE_FLOAT64, 8, 16, false, false, std::nullopt, false, VEMTO_STATUS_SUCCESS},
        {"complex double by 16", VEMTO_TYPE_COMPLEX_FLOAT64, 16, 32, false, false, std::nullopt, false,
         VEMTO_STATUS_SUCCESS},
    };
    // Room for the largest element type and offset; a zero input makes every accepted call cheap.
    const std::size_t block_bytes = static_cast<std::size_t>(n * m) * 16 + 64;
    device_bytes input(block_bytes), output(block_bytes);
    input.fill(0);
    for (const alignment_case& c : cases) {
        output.fill(guard_byte);
        const desc_ptr input_desc = make_desc({n, m}, {}, c.type);
        const desc_ptr output_desc = make_desc({n, m}, {}, c.output_type.value_or(c.type));
        const vemto_test::nvtx_recording recording;
        const vemto_tensor_desc* in =
            c.null_input_desc ? nullptr : (c.rank3_input ? rank3 : input_desc).get();
        void* out = c.null_output ? nullptr : static_cast<unsigned char*>(output.get()) + c.output_offset;
        EXPECT_EQ(vemto_truncate_rank(context, in, static_cast<unsigned char*>(input.get()) + c.input_offset,
                                      0, static_cast<std::int32_t>(n), output_desc.get(), out),
                  c.expected)
            << c.what;
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.what;
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.what;
        EXPECT_EQ(live_scratch_blocks(), 0u) << c.what;
        if (c.expected == VEMTO_STATUS_SUCCESS) continue;
        expect_ranges(recording, no_ranges);
        EXPECT_TRUE(untouched(output)) << c.what;
    }
}

TEST_F(TruncateRankStatus, OtherCurrentDeviceIsAMismatch) {
    VEMTO_REQUIRE_EMULATOR();
    ASSERT_EQ(vemto_destroy(context), VEMTO_STATUS_SUCCESS);
    context = nullptr;
    vemto_test::configure_devices({80, 80});
    ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
    const desc_ptr desc = make_desc({2, 2}, {}, VEMTO_TYPE_FLOAT32);
    device_bytes input(16), output(16);
    output.fill(guard_byte);
    ASSERT_CUDA_OK(cudaSetDevice(1));
    const vemto_test::nvtx_recording recording;
    EXPECT_EQ(vemto_truncate_rank(context, desc.get(), input.get(), 0, 1, desc.get(), output.get()),
              VEMTO_STATUS_DEVICE_MISMATCH);
    // A misaligned array is refused before the device is looked at.
    EXPECT_EQ(vemto_truncate_rank(context, desc.get(), input.get(), 0, 1, desc.get(),
                                  static_cast<unsigned char*>(output.get()) + 2),
              VEMTO_STATUS_INVALID_ARGUMENT);
    expect_ranges(recording, no_ranges);
    ASSERT_CUDA_OK(cudaSetDevice(0));
    EXPECT_TRUE(untouched(output));
}

// ---- sizes that cannot be represented, and overlap ---------------------------------------------

// n x n x sizeof(T) must fit in 64 bits: n = 2^31 - 1 overflows it for 8-byte elements and 2^30
// for 16-byte ones. These are refused before any allocation, with the dimensions status.
TEST_F(TruncateRankStatus, UnrepresentableScratchSizesAreRefused) {
    device_bytes input(64), output(64);
    output.fill(guard_byte);
    struct size_case {
        std::int64_t n;
        vemto_data_type_t type;
    };
    const size_case cases[] = {{two_pow_31 - 1, VEMTO_TYPE_FLOAT64},
                               {two_pow_31 - 1, VEMTO_TYPE_COMPLEX_FLOAT32},
                               {two_pow_30, VEMTO_TYPE_COMPLEX_FLOAT64}};
    for (const size_case& c : cases) {
        const desc_ptr desc = make_desc({c.n, 1}, {}, c.type);
        const vemto_test::nvtx_recording recording;
        EXPECT_EQ(vemto_truncate_rank(context, desc.get(), input.get(), 0, 0, desc.get(), output.get()),
                  VEMTO_STATUS_INVALID_DIMENSIONS)
            << c.n << " type " << c.type;
        expect_ranges(recording, entry_range);
        EXPECT_EQ(live_scratch_blocks(), 0u);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
    EXPECT_TRUE(untouched(output));
}

// The final product reads the input while it writes the output: any shared byte is refused, in
// place included; adjacent arrays are fine.
TEST_F(TruncateRankStatus, OverlappingOutputIsRefused) {
    const std::int64_t n = 3, m = 4, count = n * m;
    const desc_ptr desc = make_desc({n, m}, {}, VEMTO_TYPE_COMPLEX_FLOAT32);
    device_bytes memory(3 * count * sizeof(float2));
    float2* const base = memory.as<float2>() + count;
    memory.upload(to_elements<float2>(separated_input(n, m, true, 3)), count);
    struct overlap_case {
        const char* what;
        float2* output;
        vemto_error_t expected;
    };
    const overlap_case cases[] = {
        {"in place", base, VEMTO_STATUS_INVALID_ARGUMENT},
        {"one element after", base + 1, VEMTO_STATUS_INVALID_ARGUMENT},
        {"last element shared (output before)", base - (count - 1), VEMTO_STATUS_INVALID_ARGUMENT},
        {"last element shared (output after)", base + (count - 1), VEMTO_STATUS_INVALID_ARGUMENT},
        {"adjacent after", base + count, VEMTO_STATUS_SUCCESS},
        {"adjacent before", base - count, VEMTO_STATUS_SUCCESS},
    };
    for (const overlap_case& c : cases) {
        const std::vector<unsigned char> before = memory.download_bytes();
        const vemto_test::nvtx_recording recording;
        EXPECT_EQ(vemto_truncate_rank(context, desc.get(), base, 0, 2, desc.get(), c.output), c.expected)
            << c.what;
        expect_ranges(recording, entry_range);
        ASSERT_CUDA_OK(cudaDeviceSynchronize());
        if (c.expected != VEMTO_STATUS_SUCCESS) {
            EXPECT_EQ(memory.download_bytes(), before) << c.what;
        }
        // The input stays as it was either way.
        const std::vector<unsigned char> after = memory.download_bytes();
        const std::size_t input_offset = count * sizeof(float2), input_bytes = count * sizeof(float2);
        EXPECT_TRUE(std::equal(after.begin() + input_offset, after.begin() + input_offset + input_bytes,
                               before.begin() + input_offset))
            << c.what;
        EXPECT_EQ(live_scratch_blocks(), 0u);
    }
}

// ---- kept as specified ------------------------------------------------------------------------

// last below first reaches the rank-k update as a negative rank, which cuBLAS refuses: the
// covariance and the decomposition have run by then (an armed solver info shows it), and the
// output is untouched.
TEST_F(TruncateRankStatus, LastBelowFirstIsTheLibrarysRefusal) {
    const desc_ptr desc = make_desc({4, 5}, {}, VEMTO_TYPE_FLOAT64);
    device_bytes input(20 * sizeof(double)), output(20 * sizeof(double));
    input.upload(to_elements<double>(separated_input(4, 5, false, 5)));
    output.fill(guard_byte);
    const vemto_test::nvtx_recording recording;
    EXPECT_EQ(vemto_truncate_rank(context, desc.get(), input.get(), 3, 1, desc.get(), output.get()),
              VEMTO_STATUS_CUBLAS_ERROR);
    expect_ranges(recording, entry_range);
    ASSERT_CUDA_OK(cudaDeviceSynchronize());
    EXPECT_TRUE(untouched(output));
    EXPECT_EQ(live_scratch_blocks(), 0u);
    if (vemto_test::emulated) {
        vemto_test::inject_fault("cusolverDnXsyevd info", 1, 1);
        EXPECT_EQ(vemto_truncate_rank(context, desc.get(), input.get(), 3, 1, desc.get(), output.get()),
                  VEMTO_STATUS_CUSOLVER_ERROR);
        EXPECT_TRUE(untouched(output));
    }
}

// Empty extents pass the operation's checks and the libraries answer: the eigensolver refuses an
// order-0 matrix with leading dimension 0, the covariance product an empty inner dimension with
// leading dimension 0.
TEST_F(TruncateRankStatus, EmptyExtentsGetTheLibrariesAnswer) {
    device_bytes input(16), output(16);
    output.fill(guard_byte);
    const desc_ptr no_rows = make_desc({0, 3}, {}, VEMTO_TYPE_FLOAT32);
    const desc_ptr no_columns = make_desc({3, 0}, {}, VEMTO_TYPE_FLOAT32);
    const vemto_test::nvtx_recording recording;
    EXPECT_EQ(vemto_truncate_rank(context, no_rows.get(), input.get(), 0, 0, no_rows.get(), output.get()),
              VEMTO_STATUS_CUSOLVER_ERROR);
    EXPECT_EQ(
        vemto_truncate_rank(context, no_columns.get(), input.get(), 0, 3, no_columns.get(), output.get()),
        VEMTO_STATUS_CUBLAS_ERROR);
    ASSERT_CUDA_OK(cudaDeviceSynchronize());
    EXPECT_TRUE(untouched(output));
    EXPECT_EQ(live_scratch_blocks(), 0u);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// A runtime error left by the caller is answered before anything is allocated or enqueued, and
// stays for the caller.
TEST_F(TruncateRankStatus, PendingRuntimeErrorIsLeftForTheCaller) {
    const desc_ptr desc = make_desc({3, 3}, {}, VEMTO_TYPE_FLOAT32);
    device_bytes input(36), output(36);
    output.fill(guard_byte);
    ASSERT_NE(cudaSetDevice(-1), cudaSuccess);  // leaves cudaErrorInvalidDevice pending
    const vemto_test::nvtx_recording recording;
    EXPECT_EQ(vemto_truncate_rank(context, desc.get(), input.get(), 0, 1, desc.get(), output.get()),
              VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    expect_ranges(recording, entry_range);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(context->allocator->cached_blocks.size() + live_scratch_blocks(), 0u) << "allocated";
    EXPECT_TRUE(untouched(output));
}

// One wait per call: a wait armed to fail as the second one after the call starts is still armed
// when the call returns.
TEST_F(TruncateRankStatus, WaitsOnce) {
    VEMTO_REQUIRE_EMULATOR();
    const desc_ptr desc = make_desc({4, 6}, {}, VEMTO_TYPE_COMPLEX_FLOAT64);
    device_bytes input(24 * sizeof(double2)), output(24 * sizeof(double2));
    input.upload(to_elements<double2>(separated_input(4, 6, true, 9)));
    vemto_test::inject_fault("cudaStreamSynchronize", 2, cudaErrorLaunchTimeout);
    vemto_test::inject_fault("cudaDeviceSynchronize", 1, cudaErrorLaunchTimeout);
    EXPECT_EQ(vemto_truncate_rank(context, desc.get(), input.get(), 0, 2, desc.get(), output.get()),
              VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(cudaStreamSynchronize(context->stream), cudaErrorLaunchTimeout);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchTimeout);
    (void)cudaGetLastError();
}

// ---- injected failures ------------------------------------------------------------------------

template <typename T>
class TruncateRankFaults : public vemto_test::PlatformTest {};

using element_types = ::testing::Types<float, float2, double, double2>;
TYPED_TEST_SUITE(TruncateRankFaults, element_types);

template <typename T>
const char* gemm_name() {
    return std::is_same_v<T, float>    ? "cublasSgemm_v2"
           : std::is_same_v<T, float2> ? "cublasCgemm3m"
           : std::is_same_v<T, double> ? "cublasDgemm_v2"
                                       : "cublasZgemm_v2";
}
template <typename T>
const char* rank_k_name() {
    return std::is_same_v<T, float>    ? "cublasSsyrk_v2"
           : std::is_same_v<T, float2> ? "cublasCherk_v2"
           : std::is_same_v<T, double> ? "cublasDsyrk_v2"
                                       : "cublasZherk_v2";
}
template <typename T>
const char* symm_name() {
    return std::is_same_v<T, float>    ? "cublasSsymm_v2"
           : std::is_same_v<T, float2> ? "cublasChemm_v2"
           : std::is_same_v<T, double> ? "cublasDsymm_v2"
                                       : "cublasZhemm_v2";
}

// Every failure point, each on a fresh context (so that every scratch block is a new allocation):
// the status, the range closed, every block handed back, no error of the library's left pending,
// and the output untouched unless the final product itself failed.
TYPED_TEST(TruncateRankFaults, EveryFailurePoint) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    const std::int64_t n = 4, m = 5;
    struct fault_case {
        std::string function;
        int nth_call;
        int error;
        vemto_error_t expected;
        bool output_may_change;
    };
    std::vector<fault_case> cases;
    // R, P, W, the device workspace and the status word: five allocations.
    for (int nth = 1; nth <= 5; ++nth)
        cases.push_back(
            {"cudaMalloc", nth, cudaErrorMemoryAllocation, VEMTO_STATUS_CUDA_RUNTIME_ERROR, false});
    cases.push_back({"cudaMalloc", 6, cudaErrorMemoryAllocation, VEMTO_STATUS_SUCCESS, true});
    cases.push_back({gemm_name<T>(), 1, CUBLAS_STATUS_EXECUTION_FAILED, VEMTO_STATUS_CUBLAS_ERROR, false});
    cases.push_back({"cusolverDnXsyevd_bufferSize", 1, CUSOLVER_STATUS_INTERNAL_ERROR,
                     VEMTO_STATUS_CUSOLVER_ERROR, false});
    cases.push_back(
        {"cusolverDnXsyevd", 1, CUSOLVER_STATUS_EXECUTION_FAILED, VEMTO_STATUS_CUSOLVER_ERROR, false});
    cases.push_back({"cusolverDnXsyevd info", 1, 2, VEMTO_STATUS_CUSOLVER_ERROR, false});
    cases.push_back({"cudaMemcpyAsync", 1, cudaErrorInvalidValue, VEMTO_STATUS_CUDA_RUNTIME_ERROR, false});
    cases.push_back(
        {"cudaStreamSynchronize", 1, cudaErrorLaunchTimeout, VEMTO_STATUS_CUDA_RUNTIME_ERROR, false});
    cases.push_back({rank_k_name<T>(), 1, CUBLAS_STATUS_EXECUTION_FAILED, VEMTO_STATUS_CUBLAS_ERROR, false});
    cases.push_back({symm_name<T>(), 1, CUBLAS_STATUS_EXECUTION_FAILED, VEMTO_STATUS_CUBLAS_ERROR, true});

    const desc_ptr desc = make_desc({n, m}, {}, type_id_of<T>);
    device_bytes input(n * m * sizeof(T)), output(n * m * sizeof(T));
    input.upload(to_elements<T>(separated_input(n, m, is_complex_v<T>, 29)));
    for (const fault_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.function << " call " << c.nth_call);
        vemto_context* context = nullptr;
        ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
        output.fill(guard_byte);
        const vemto_test::nvtx_recording recording;
        vemto_test::inject_fault(c.function, c.nth_call, c.error);
        // The allocator retries a failed allocation once after freeing its cache: fail that too.
        if (c.function == "cudaMalloc") vemto_test::inject_fault(c.function, c.nth_call + 1, c.error);
        const vemto_error_t status =
            vemto_truncate_rank(context, desc.get(), input.get(), 1, 3, desc.get(), output.get());
        vemto_test::clear_faults();
        EXPECT_EQ(status, c.expected);
        expect_ranges(recording, entry_range);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "an error of the call was left pending";
        EXPECT_EQ(context->allocator->live_blocks.size(), 0u) << "scratch blocks still handed out";
        ASSERT_CUDA_OK(cudaDeviceSynchronize());
        if (!c.output_may_change) {
            EXPECT_TRUE(untouched(output));
        }
        EXPECT_EQ(vemto_destroy(context), VEMTO_STATUS_SUCCESS);
    }
}

}  // namespace
