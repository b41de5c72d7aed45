// The emulated symmetric/Hermitian eigensolver (cusolverDnXsyevd and its workspace query) against
// direct LAPACKE calls on the same matrix with LAPACK's documented minimum workspaces: eigenvalues,
// eigenvectors and info bit for bit, in both triangles and both job modes; the documented argument
// checks; a workspace below the query's answer; stream order; injected failures and info.
#include <gtest/gtest.h>

#include <cuComplex.h>
#include <cuda_runtime_api.h>
#include <cusolverDn.h>
#include <lapacke.h>

#include <cstdint>
#include <vector>

#include "blas_test_support.h"

namespace {

using vemto_test::device_array;
using vemto_test::real_of_t;
using vemto_test::same_bits;
using vemto_test::seeded_values;

template <typename T>
constexpr cudaDataType data_type_of = std::is_same_v<T, float>       ? CUDA_R_32F
                                      : std::is_same_v<T, double>    ? CUDA_R_64F
                                      : std::is_same_v<T, cuComplex> ? CUDA_C_32F
                                                                     : CUDA_C_64F;
template <typename T>
constexpr cudaDataType real_type_of = std::is_same_v<real_of_t<T>, float> ? CUDA_R_32F : CUDA_R_64F;

// LAPACK's minimum work lengths (its documentation of ?syevd and ?heevd).
struct work_lengths {
    lapack_int work, rwork, iwork;
};
template <typename T>
work_lengths minimum_work(bool vectors, lapack_int n) {
    if (n <= 1) return {1, 1, 1};
    if (vemto_test::is_complex_v<T>)
        return vectors ? work_lengths{2 * n + n * n, 1 + 5 * n + 2 * n * n, 3 + 5 * n}
                       : work_lengths{n + 1, n, 1};
    return vectors ? work_lengths{1 + 6 * n + 2 * n * n, 0, 3 + 5 * n} : work_lengths{2 * n + 1, 0, 1};
}

// Work arrays in `workspace` when given (the work array, then the real one, as the device workspace
// holds them), so that they can sit at the device workspace's alignment: OpenBLAS's older kernels
// take alignment-dependent paths that round differently.
template <typename T>
lapack_int direct_eigensolver(char jobz, char uplo, lapack_int n, T* a, lapack_int lda, real_of_t<T>* w,
                              unsigned char* workspace = nullptr) {
    const work_lengths lengths = minimum_work<T>(jobz == 'V', n);
    const std::size_t work_bytes = static_cast<std::size_t>(lengths.work) * sizeof(T);
    std::vector<unsigned char> storage;
    if (workspace == nullptr) {
        storage.resize(work_bytes + (static_cast<std::size_t>(lengths.rwork) + 1) * sizeof(real_of_t<T>));
        workspace = storage.data();
    }
    T* const work = reinterpret_cast<T*>(workspace);
    real_of_t<T>* const rwork = reinterpret_cast<real_of_t<T>*>(workspace + work_bytes);
    std::vector<lapack_int> iwork(static_cast<std::size_t>(lengths.iwork));
    if constexpr (std::is_same_v<T, float>)
        return LAPACKE_ssyevd_work(LAPACK_COL_MAJOR, jobz, uplo, n, a, lda, w, work, lengths.work,
                                   iwork.data(), lengths.iwork);
    else if constexpr (std::is_same_v<T, double>)
        return LAPACKE_dsyevd_work(LAPACK_COL_MAJOR, jobz, uplo, n, a, lda, w, work, lengths.work,
                                   iwork.data(), lengths.iwork);
    else if constexpr (std::is_same_v<T, cuComplex>)
        return LAPACKE_cheevd_work(LAPACK_COL_MAJOR, jobz, uplo, n,
                                   reinterpret_cast<lapack_complex_float*>(a), lda, w,
                                   reinterpret_cast<lapack_complex_float*>(work), lengths.work, rwork,
                                   lengths.rwork, iwork.data(), lengths.iwork);
    else
        return LAPACKE_zheevd_work(LAPACK_COL_MAJOR, jobz, uplo, n,
                                   reinterpret_cast<lapack_complex_double*>(a), lda, w,
                                   reinterpret_cast<lapack_complex_double*>(work), lengths.work, rwork,
                                   lengths.rwork, iwork.data(), lengths.iwork);
}

// A solver handle on a stream of its own.
class solver_fixture : public vemto_test::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        ASSERT_CUDA_OK(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
        ASSERT_EQ(cusolverDnCreate(&handle), CUSOLVER_STATUS_SUCCESS);
        ASSERT_EQ(cusolverDnSetStream(handle, stream), CUSOLVER_STATUS_SUCCESS);
    }
    void TearDown() override {
        vemto_test::clear_faults();
        if (handle != nullptr) cusolverDnDestroy(handle);
        if (stream != nullptr) cudaStreamDestroy(stream);
        (void)cudaGetLastError();
        PlatformTest::TearDown();
    }

    // Queries and runs the solver on `matrix` (n x n, leading dimension lda) and waits; answers the
    // statuses, info and the results.
    template <typename T>
    struct outcome {
        cusolverStatus_t query = CUSOLVER_STATUS_SUCCESS, solve = CUSOLVER_STATUS_SUCCESS;
        int info = -1000;
        std::vector<T> matrix;
        std::vector<real_of_t<T>> eigenvalues;
    };
    template <typename T>
    outcome<T> solve(cusolverEigMode_t jobz, cublasFillMode_t uplo, std::int64_t n, std::int64_t lda,
                     const std::vector<T>& matrix, std::size_t device_bytes_short = 0) {
        outcome<T> result;
        device_array<T> a_d(matrix);
        device_array<real_of_t<T>> w_d(static_cast<std::size_t>(n > 0 ? n : 1));
        device_array<int> info_d(std::vector<int>{result.info});
        std::size_t device_bytes = 0, host_bytes = 0;
        result.query = cusolverDnXsyevd_bufferSize(handle, nullptr, jobz, uplo, n, data_type_of<T>, a_d.get(),
                                                   lda, real_type_of<T>, w_d.get(), data_type_of<T>,
                                                   &device_bytes, &host_bytes);
        if (result.query != CUSOLVER_STATUS_SUCCESS) return result;
        device_bytes -= device_bytes_short;
        device_array<unsigned char> device_work(device_bytes > 0 ? device_bytes : 1);
        std::vector<unsigned char> host_work(host_bytes > 0 ? host_bytes : 1);
        result.solve = cusolverDnXsyevd(handle, nullptr, jobz, uplo, n, data_type_of<T>, a_d.get(), lda,
                                        real_type_of<T>, w_d.get(), data_type_of<T>, device_work.get(),
                                        device_bytes, host_work.data(), host_bytes, info_d.get());
        EXPECT_EQ(cudaMemcpyAsync(&result.info, info_d.get(), sizeof(int), cudaMemcpyDeviceToHost, stream),
                  cudaSuccess);
        EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
        result.matrix = a_d.download();
        result.eigenvalues = w_d.download();
        result.eigenvalues.resize(static_cast<std::size_t>(n > 0 ? n : 0));
        return result;
    }

    cudaStream_t stream = nullptr;
    cusolverDnHandle_t handle = nullptr;
};

template <typename T>
class SolverSyevd : public solver_fixture {};

using element_types = ::testing::Types<float, double, cuComplex, cuDoubleComplex>;
TYPED_TEST_SUITE(SolverSyevd, element_types);

// A random matrix whose other triangle is garbage: only the named triangle defines the problem.
TYPED_TEST(SolverSyevd, EqualsDirectLapackInEveryMode) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    for (std::int64_t n : {0, 1, 2, 7}) {
        for (cusolverEigMode_t jobz : {CUSOLVER_EIG_MODE_VECTOR, CUSOLVER_EIG_MODE_NOVECTOR}) {
            for (cublasFillMode_t uplo : {CUBLAS_FILL_MODE_UPPER, CUBLAS_FILL_MODE_LOWER}) {
                SCOPED_TRACE(testing::Message() << "n " << n << " jobz " << jobz << " uplo " << uplo);
                const std::int64_t lda = n + 2;
                const std::vector<T> matrix =
                    seeded_values<T>(static_cast<std::size_t>(lda * (n > 0 ? n : 1)), 31);
                const auto result = this->template solve<T>(jobz, uplo, n, lda, matrix);
                ASSERT_EQ(result.query, CUSOLVER_STATUS_SUCCESS);
                ASSERT_EQ(result.solve, CUSOLVER_STATUS_SUCCESS);
                std::vector<T> expected = matrix;
                std::vector<real_of_t<T>> expected_w(static_cast<std::size_t>(n));
                const lapack_int expected_info = direct_eigensolver<T>(
                    jobz == CUSOLVER_EIG_MODE_VECTOR ? 'V' : 'N', uplo == CUBLAS_FILL_MODE_UPPER ? 'U' : 'L',
                    static_cast<lapack_int>(n), expected.data(), static_cast<lapack_int>(lda),
                    expected_w.data());
                EXPECT_EQ(result.info, expected_info);
                EXPECT_EQ(result.info, 0);
                EXPECT_TRUE(same_bits(result.eigenvalues, expected_w));
                if (jobz == CUSOLVER_EIG_MODE_VECTOR) {
                    EXPECT_TRUE(same_bits(result.matrix, expected));
                }
            }
        }
    }
}

// The matrix, the eigenvalues and the device workspace each end where their allocation ends, over a
// run of orders: the results still equal LAPACK's, and its BLAS finds room for whatever it reads
// past an array's last element.
TYPED_TEST(SolverSyevd, ArraysThatEndTheirAllocations) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    using vemto_test::operand_at_allocation_end;
    for (std::int64_t n = 1; n <= 16; ++n) {
        for (cusolverEigMode_t jobz : {CUSOLVER_EIG_MODE_VECTOR, CUSOLVER_EIG_MODE_NOVECTOR}) {
            for (cublasFillMode_t uplo : {CUBLAS_FILL_MODE_UPPER, CUBLAS_FILL_MODE_LOWER}) {
                SCOPED_TRACE(testing::Message() << "n " << n << " jobz " << jobz << " uplo " << uplo);
                const auto count = static_cast<std::size_t>(n);
                const operand_at_allocation_end<T> a(seeded_values<T>(count * count, 34));
                const operand_at_allocation_end<real_of_t<T>> w{std::vector<real_of_t<T>>(count)};
                std::size_t device_bytes = 0, host_bytes = 0;
                ASSERT_EQ(cusolverDnXsyevd_bufferSize(this->handle, nullptr, jobz, uplo, n, data_type_of<T>,
                                                      a.device(), n, real_type_of<T>, w.device(),
                                                      data_type_of<T>, &device_bytes, &host_bytes),
                          CUSOLVER_STATUS_SUCCESS);
                const operand_at_allocation_end<unsigned char> device_work{
                    std::vector<unsigned char>(device_bytes)};
                std::vector<unsigned char> host_work(host_bytes > 0 ? host_bytes : 1);
                device_array<int> info_d(std::vector<int>{-1000});
                ASSERT_EQ(
                    cusolverDnXsyevd(this->handle, nullptr, jobz, uplo, n, data_type_of<T>, a.device(), n,
                                     real_type_of<T>, w.device(), data_type_of<T>, device_work.device(),
                                     device_bytes, host_work.data(), host_bytes, info_d.get()),
                    CUSOLVER_STATUS_SUCCESS);
                const lapack_int expected_info = direct_eigensolver<T>(
                    jobz == CUSOLVER_EIG_MODE_VECTOR ? 'V' : 'N', uplo == CUBLAS_FILL_MODE_UPPER ? 'U' : 'L',
                    static_cast<lapack_int>(n), a.host(), static_cast<lapack_int>(n), w.host(),
                    device_work.host());
                ASSERT_CUDA_OK(cudaStreamSynchronize(this->stream));
                EXPECT_EQ(info_d.download(), std::vector<int>{expected_info});
                EXPECT_TRUE(same_bits(w.device_values(), w.host_values()));
                if (jobz == CUSOLVER_EIG_MODE_VECTOR) {
                    EXPECT_TRUE(same_bits(a.device_values(), a.host_values()));
                }
            }
        }
    }
}

// The documented refusals: INVALID_VALUE for wrong enumerations, sizes and leading dimensions,
// NOT_SUPPORTED for a combination of types the solver does not offer.
TYPED_TEST(SolverSyevd, ArgumentChecks) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    device_array<T> a_d(16);
    device_array<real_of_t<T>> w_d(4);
    device_array<int> info_d(1);
    device_array<unsigned char> work_d(4096);
    std::vector<unsigned char> host_work(4096);
    const cudaDataType type = data_type_of<T>, real = real_type_of<T>;
    const cudaDataType other_precision = type == CUDA_R_32F   ? CUDA_R_64F
                                         : type == CUDA_R_64F ? CUDA_R_32F
                                         : type == CUDA_C_32F ? CUDA_C_64F
                                                              : CUDA_C_32F;
    struct call {
        const char* what;
        int jobz;
        int uplo;
        std::int64_t n, lda;
        cudaDataType a_type, w_type, compute;
        cusolverStatus_t expected;
    };
    const std::vector<call> cases = {
        {"jobz invalid", 7, CUBLAS_FILL_MODE_UPPER, 4, 4, type, real, type, CUSOLVER_STATUS_INVALID_VALUE},
        {"uplo invalid", CUSOLVER_EIG_MODE_VECTOR, 2, 4, 4, type, real, type, CUSOLVER_STATUS_INVALID_VALUE},
        {"n negative", CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, -1, 4, type, real, type,
         CUSOLVER_STATUS_INVALID_VALUE},
        {"lda below n", CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, 4, 3, type, real, type,
         CUSOLVER_STATUS_INVALID_VALUE},
        {"lda zero", CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, 0, 0, type, real, type,
         CUSOLVER_STATUS_INVALID_VALUE},
        {"eigenvalues of the matrix type", CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, 4, 4, type,
         vemto_test::is_complex_v<T> ? type : other_precision, type, CUSOLVER_STATUS_NOT_SUPPORTED},
        {"compute type of another precision", CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, 4, 4, type,
         real, other_precision, CUSOLVER_STATUS_NOT_SUPPORTED},
        {"half precision", CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, 4, 4, CUDA_R_16F, CUDA_R_16F,
         CUDA_R_16F, CUSOLVER_STATUS_NOT_SUPPORTED},
    };
    for (const call& c : cases) {
        std::size_t device_bytes = 0, host_bytes = 0;
        EXPECT_EQ(vemto_test::as_c_function(&cusolverDnXsyevd_bufferSize)(
                      this->handle, nullptr, c.jobz, c.uplo, c.n, c.a_type, a_d.get(), c.lda, c.w_type,
                      w_d.get(), c.compute, &device_bytes, &host_bytes),
                  c.expected)
            << c.what;
        EXPECT_EQ(vemto_test::as_c_function(&cusolverDnXsyevd)(
                      this->handle, nullptr, c.jobz, c.uplo, c.n, c.a_type, a_d.get(), c.lda, c.w_type,
                      w_d.get(), c.compute, work_d.get(), 4096, host_work.data(), 4096, info_d.get()),
                  c.expected)
            << c.what;
    }
    std::size_t device_bytes = 0;
    EXPECT_EQ(
        cusolverDnXsyevd_bufferSize(this->handle, nullptr, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER,
                                    4, type, a_d.get(), 4, real, w_d.get(), type, &device_bytes, nullptr),
        CUSOLVER_STATUS_INVALID_VALUE);
    EXPECT_EQ(cusolverDnXsyevd(this->handle, nullptr, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, 4,
                               type, a_d.get(), 4, real, w_d.get(), type, work_d.get(), 4096,
                               host_work.data(), 4096, nullptr),
              CUSOLVER_STATUS_INVALID_VALUE);
    EXPECT_EQ(cusolverDnXsyevd(nullptr, nullptr, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, 4, type,
                               a_d.get(), 4, real, w_d.get(), type, work_d.get(), 4096, host_work.data(),
                               4096, info_d.get()),
              CUSOLVER_STATUS_NOT_INITIALIZED);
    ASSERT_CUDA_OK(cudaStreamSynchronize(this->stream));
}

// A device workspace below the query's answer is reported as a wrong argument in info, and the
// matrix is left alone.
TYPED_TEST(SolverSyevd, ShortWorkspaceIsReportedThroughInfo) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    const std::vector<T> matrix = seeded_values<T>(16, 32);
    const auto result =
        this->template solve<T>(CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, 4, 4, matrix, 1);
    ASSERT_EQ(result.solve, CUSOLVER_STATUS_SUCCESS);
    EXPECT_LT(result.info, 0);
    EXPECT_TRUE(same_bits(result.matrix, matrix));
}

// Failures injected under each name; an armed info is what the solver reports.
TYPED_TEST(SolverSyevd, InjectedFailuresAndInfo) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    const std::vector<T> matrix = seeded_values<T>(9, 33);
    vemto_test::inject_fault("cusolverDnXsyevd_bufferSize", 1, CUSOLVER_STATUS_INTERNAL_ERROR);
    EXPECT_EQ(this->template solve<T>(CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, 3, 3, matrix).query,
              CUSOLVER_STATUS_INTERNAL_ERROR);
    vemto_test::inject_fault("cusolverDnXsyevd", 1, CUSOLVER_STATUS_EXECUTION_FAILED);
    const auto failed =
        this->template solve<T>(CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, 3, 3, matrix);
    EXPECT_EQ(failed.solve, CUSOLVER_STATUS_EXECUTION_FAILED);
    EXPECT_EQ(failed.info, -1000) << "info was written by a call that failed";
    EXPECT_TRUE(same_bits(failed.matrix, matrix));
    vemto_test::inject_fault("cusolverDnXsyevd info", 1, 2);
    const auto unconverged =
        this->template solve<T>(CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, 3, 3, matrix);
    EXPECT_EQ(unconverged.solve, CUSOLVER_STATUS_SUCCESS);
    EXPECT_EQ(unconverged.info, 2);
    EXPECT_EQ(this->template solve<T>(CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, 3, 3, matrix).info,
              0);
}

// info must be device memory: a host address fails the work on the device.
TEST(SolverSyevdMemory, HostInfoIsAnIllegalAddress) {
    VEMTO_REQUIRE_EMULATOR();
    vemto_test::reset_platform();
    cusolverDnHandle_t handle = nullptr;
    ASSERT_EQ(cusolverDnCreate(&handle), CUSOLVER_STATUS_SUCCESS);
    {
        device_array<float> a_d(std::vector<float>{2.0f, 0.0f, 0.0f, 1.0f}), w_d(2);
        device_array<unsigned char> work_d(4096);
        std::vector<unsigned char> host_work(4096);
        int host_info = -7;
        ASSERT_EQ(cusolverDnXsyevd(handle, nullptr, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, 2,
                                   CUDA_R_32F, a_d.get(), 2, CUDA_R_32F, w_d.get(), CUDA_R_32F, work_d.get(),
                                   4096, host_work.data(), 4096, &host_info),
                  CUSOLVER_STATUS_SUCCESS);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
        EXPECT_EQ(host_info, -7);
    }
    cusolverDnDestroy(handle);
    vemto_test::reset_platform();
}

}  // namespace
