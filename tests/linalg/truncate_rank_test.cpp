// vemto_truncate_rank numerics against the double-precision reference (cyclic Jacobi): inputs with
// well separated eigenvalues over several rank ranges, a complex input whose covariance is not real,
// the identity and empty ranges, a rank-one input, and a context bound to a stream of its own.
#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

#include "linalg/truncate_rank_test_support.h"
#include "reference/hermitian_eigen.h"
#include "support/platform.h"
#include "vemto.h"

namespace {

using namespace truncate_test;

template <typename T>
class TruncateRank : public vemto_test::ContextTest {
protected:
    // Runs the call on `y` (rounded to T) and compares every element with the reference of the
    // rounded input, within the derived bound.
    void expect_matches_reference(const complex_matrix& y_exact, std::int64_t n, std::int64_t m,
                                  std::int32_t first, std::int32_t last) {
        SCOPED_TRACE(testing::Message()
                     << "n " << n << " m " << m << " ranks [" << first << ", " << last << ")");
        const std::vector<T> elements = to_elements<T>(y_exact);
        const complex_matrix y = to_matrix(elements);
        const std::vector<T> output = run(elements, n, m, first, last);
        const complex_matrix expected = vemto_reference::truncate_rank(y, n, m, first, last);
        const double eps = std::numeric_limits<real_of_t<T>>::epsilon() / 2;
        const double tolerance = truncation_tolerance(y, n, m, first, last, eps);
        double worst = 0;
        for (std::size_t i = 0; i < expected.size(); ++i)
            worst = std::max(worst, std::abs(to_complex(output[i]) - expected[i]));
        EXPECT_LE(worst, tolerance);
    }

    std::vector<T> run(const std::vector<T>& elements, std::int64_t n, std::int64_t m, std::int32_t first,
                       std::int32_t last) {
        const desc_ptr input_desc = make_desc({n, m}, {}, type_id_of<T>);
        const desc_ptr output_desc = make_desc({n, m}, {}, type_id_of<T>);
        device_bytes input(elements.size() * sizeof(T)), output(elements.size() * sizeof(T));
        input.upload(elements);
        output.fill(0xA5);
        EXPECT_EQ(vemto_truncate_rank(this->context, input_desc.get(), input.get(), first, last,
                                      output_desc.get(), output.get()),
                  VEMTO_STATUS_SUCCESS);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        // The input is only read.
        const std::vector<T> input_after = input.download<T>(elements.size());
        EXPECT_EQ(std::memcmp(input_after.data(), elements.data(), elements.size() * sizeof(T)), 0);
        return output.download<T>(elements.size());
    }
};

using element_types = ::testing::Types<float, float2, double, double2>;
TYPED_TEST_SUITE(TruncateRank, element_types);

// Separated eigenvalues; complex types get a complex unitary, so their covariance is not real and a
// conjugation or transposition mistake moves the result by O(1).
TYPED_TEST(TruncateRank, MatchesReferenceOverRankRanges) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    const std::int64_t n = 6, m = 11;
    const complex_matrix y = separated_input(n, m, is_complex_v<T>, 7);
    const std::int32_t ranges[][2] = {{0, 1}, {1, 3}, {2, 6}, {5, 6}, {0, 5}, {3, 4}};
    for (const auto& range : ranges) this->expect_matches_reference(y, n, m, range[0], range[1]);
}

TYPED_TEST(TruncateRank, ComplexCovarianceIsNotReal) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    if (!is_complex_v<T>) GTEST_SKIP() << "real data";
    const complex_matrix y = separated_input(5, 8, true, 11);
    const complex_matrix s = vemto_reference::sample_covariance(to_matrix(to_elements<T>(y)), 5, 8);
    double largest_imaginary = 0;
    for (const auto& value : s) largest_imaginary = std::max(largest_imaginary, std::abs(value.imag()));
    ASSERT_GT(largest_imaginary, 0.1);
    // A transposed projector (the conjugate of the right one) must fail the comparison: make sure the
    // reference tells the two apart on this input.
    const complex_matrix right = vemto_reference::truncate_rank(to_matrix(to_elements<T>(y)), 5, 8, 0, 2);
    complex_matrix conjugated_input = to_matrix(to_elements<T>(y));
    for (auto& value : conjugated_input) value = std::conj(value);
    const complex_matrix wrong = vemto_reference::truncate_rank(conjugated_input, 5, 8, 0, 2);
    double difference = 0;
    for (std::size_t i = 0; i < right.size(); ++i)
        difference =
            std::max(difference, std::abs(right[i] - std::conj(wrong[i])) + std::abs(right[i] - wrong[i]));
    EXPECT_GT(difference, 0.1);
    this->expect_matches_reference(y, 5, 8, 0, 2);
    this->expect_matches_reference(y, 5, 8, 2, 4);
}

// All ranks: the projector is the identity and the input comes back up to rounding.
TYPED_TEST(TruncateRank, AllRanksReturnTheInput) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    const std::int64_t n = 5, m = 7;
    const complex_matrix y = separated_input(n, m, is_complex_v<T>, 13);
    const std::vector<T> elements = to_elements<T>(y);
    const std::vector<T> output = this->run(elements, n, m, 0, static_cast<std::int32_t>(n));
    const complex_matrix rounded = to_matrix(elements);
    const double tolerance =
        truncation_tolerance(rounded, n, m, 0, n, std::numeric_limits<real_of_t<T>>::epsilon() / 2);
    for (std::size_t i = 0; i < elements.size(); ++i)
        EXPECT_LE(std::abs(to_complex(output[i]) - rounded[i]), tolerance) << i;
}

// An empty range: the projector is zero and so, exactly, is the output.
TYPED_TEST(TruncateRank, EmptyRangeGivesZeros) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    const std::int64_t n = 4, m = 6;
    const std::vector<T> elements = to_elements<T>(separated_input(n, m, is_complex_v<T>, 17));
    for (std::int32_t rank : {0, 2, 4}) {
        const std::vector<T> output = this->run(elements, n, m, rank, rank);
        for (const T& value : output) EXPECT_EQ(to_complex(value), std::complex<double>(0.0, 0.0));
    }
}

// Rank one: the leading eigenvector spans every row, so (0, 1) gives the input back and (1, n) gives
// zeros, both up to rounding.
TYPED_TEST(TruncateRank, RankOneInput) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    const std::int64_t n = 5, m = 6;
    const std::vector<T> elements = to_elements<T>(rank_one_input(n, m, is_complex_v<T>, 19));
    const complex_matrix y = to_matrix(elements);
    const double eps = std::numeric_limits<real_of_t<T>>::epsilon() / 2;
    const std::vector<T> kept = this->run(elements, n, m, 0, 1);
    const double kept_tolerance = truncation_tolerance(y, n, m, 0, 1, eps);
    for (std::size_t i = 0; i < y.size(); ++i)
        EXPECT_LE(std::abs(to_complex(kept[i]) - y[i]), kept_tolerance) << i;
    const std::vector<T> removed = this->run(elements, n, m, 1, static_cast<std::int32_t>(n));
    const double removed_tolerance = truncation_tolerance(y, n, m, 1, n, eps);
    for (std::size_t i = 0; i < y.size(); ++i)
        EXPECT_LE(std::abs(to_complex(removed[i])), removed_tolerance) << i;
}

// On a non-blocking stream of the caller's, the work is ordered after the upload enqueued before it
// on that stream and the result is the same.
TYPED_TEST(TruncateRank, RunsOnTheContextStream) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    const std::int64_t n = 4, m = 5;
    cudaStream_t stream = nullptr;
    ASSERT_CUDA_OK(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
    ASSERT_EQ(vemto_set_stream(this->context, stream), VEMTO_STATUS_SUCCESS);
    const complex_matrix y_exact = separated_input(n, m, is_complex_v<T>, 23);
    const std::vector<T> elements = to_elements<T>(y_exact);
    const desc_ptr desc = make_desc({n, m}, {}, type_id_of<T>);
    {
        device_bytes input(elements.size() * sizeof(T)), output(elements.size() * sizeof(T));
        ASSERT_CUDA_OK(
            cudaMemcpyAsync(input.get(), elements.data(), input.bytes(), cudaMemcpyHostToDevice, stream));
        ASSERT_EQ(vemto_truncate_rank(this->context, desc.get(), input.get(), 1, 3, desc.get(), output.get()),
                  VEMTO_STATUS_SUCCESS);
        std::vector<T> result(elements.size());
        ASSERT_CUDA_OK(
            cudaMemcpyAsync(result.data(), output.get(), output.bytes(), cudaMemcpyDeviceToHost, stream));
        ASSERT_CUDA_OK(cudaStreamSynchronize(stream));
        const complex_matrix y = to_matrix(elements);
        const complex_matrix expected = vemto_reference::truncate_rank(y, n, m, 1, 3);
        const double tolerance =
            truncation_tolerance(y, n, m, 1, 3, std::numeric_limits<real_of_t<T>>::epsilon() / 2);
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_LE(std::abs(to_complex(result[i]) - expected[i]), tolerance);
    }
    ASSERT_EQ(vemto_set_stream(this->context, nullptr), VEMTO_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaStreamDestroy(stream));
}

}  // namespace
