// The emulated rank-k updates (syrk/herk) and symmetric/Hermitian products (symm/hemm) against direct
// CBLAS calls: both triangles, both operations or sides, padded leading dimensions; the triangle that
// must stay untouched or unread; the documented argument checks; injected failures.
#include <gtest/gtest.h>

#include <cblas.h>
#include <cuComplex.h>
#include <cublas_v2.h>
#include <cuda_runtime_api.h>

#include <cmath>
#include <limits>
#include <vector>

#include "blas_test_support.h"

namespace {

using vemto_test::blas_fixture;
using vemto_test::device_array;
using vemto_test::make_scalar;
using vemto_test::real_of_t;
using vemto_test::same_bits;
using vemto_test::seeded_values;

// Entry points and direct CBLAS calls by element type.
cublasStatus_t emulated_rank_k(cublasHandle_t h, int uplo, int trans, int n, int k, const float* alpha,
                               const float* a, int lda, const float* beta, float* c, int ldc) {
    return vemto_test::as_c_function(&cublasSsyrk_v2)(h, uplo, trans, n, k, alpha, a, lda, beta, c, ldc);
}
cublasStatus_t emulated_rank_k(cublasHandle_t h, int uplo, int trans, int n, int k, const double* alpha,
                               const double* a, int lda, const double* beta, double* c, int ldc) {
    return vemto_test::as_c_function(&cublasDsyrk_v2)(h, uplo, trans, n, k, alpha, a, lda, beta, c, ldc);
}
cublasStatus_t emulated_rank_k(cublasHandle_t h, int uplo, int trans, int n, int k, const float* alpha,
                               const cuComplex* a, int lda, const float* beta, cuComplex* c, int ldc) {
    return vemto_test::as_c_function(&cublasCherk_v2)(h, uplo, trans, n, k, alpha, a, lda, beta, c, ldc);
}
cublasStatus_t emulated_rank_k(cublasHandle_t h, int uplo, int trans, int n, int k, const double* alpha,
                               const cuDoubleComplex* a, int lda, const double* beta, cuDoubleComplex* c,
                               int ldc) {
    return vemto_test::as_c_function(&cublasZherk_v2)(h, uplo, trans, n, k, alpha, a, lda, beta, c, ldc);
}

CBLAS_UPLO to_cblas(cublasFillMode_t uplo) {
    return uplo == CUBLAS_FILL_MODE_UPPER ? CblasUpper : CblasLower;
}

void direct_rank_k(cublasFillMode_t uplo, CBLAS_TRANSPOSE trans, int n, int k, float alpha, const float* a,
                   int lda, float beta, float* c, int ldc) {
    cblas_ssyrk(CblasColMajor, to_cblas(uplo), trans, n, k, alpha, a, lda, beta, c, ldc);
}
void direct_rank_k(cublasFillMode_t uplo, CBLAS_TRANSPOSE trans, int n, int k, double alpha, const double* a,
                   int lda, double beta, double* c, int ldc) {
    cblas_dsyrk(CblasColMajor, to_cblas(uplo), trans, n, k, alpha, a, lda, beta, c, ldc);
}
void direct_rank_k(cublasFillMode_t uplo, CBLAS_TRANSPOSE trans, int n, int k, float alpha,
                   const cuComplex* a, int lda, float beta, cuComplex* c, int ldc) {
    cblas_cherk(CblasColMajor, to_cblas(uplo), trans, n, k, alpha, a, lda, beta, c, ldc);
}
void direct_rank_k(cublasFillMode_t uplo, CBLAS_TRANSPOSE trans, int n, int k, double alpha,
                   const cuDoubleComplex* a, int lda, double beta, cuDoubleComplex* c, int ldc) {
    cblas_zherk(CblasColMajor, to_cblas(uplo), trans, n, k, alpha, a, lda, beta, c, ldc);
}

cublasStatus_t emulated_symm(cublasHandle_t h, int side, int uplo, int m, int n, const float* alpha,
                             const float* a, int lda, const float* b, int ldb, const float* beta, float* c,
                             int ldc) {
    return vemto_test::as_c_function(&cublasSsymm_v2)(h, side, uplo, m, n, alpha, a, lda, b, ldb, beta, c,
                                                      ldc);
}
cublasStatus_t emulated_symm(cublasHandle_t h, int side, int uplo, int m, int n, const double* alpha,
                             const double* a, int lda, const double* b, int ldb, const double* beta,
                             double* c, int ldc) {
    return vemto_test::as_c_function(&cublasDsymm_v2)(h, side, uplo, m, n, alpha, a, lda, b, ldb, beta, c,
                                                      ldc);
}
cublasStatus_t emulated_symm(cublasHandle_t h, int side, int uplo, int m, int n, const cuComplex* alpha,
                             const cuComplex* a, int lda, const cuComplex* b, int ldb, const cuComplex* beta,
                             cuComplex* c, int ldc) {
    return vemto_test::as_c_function(&cublasChemm_v2)(h, side, uplo, m, n, alpha, a, lda, b, ldb, beta, c,
                                                      ldc);
}
cublasStatus_t emulated_symm(cublasHandle_t h, int side, int uplo, int m, int n, const cuDoubleComplex* alpha,
                             const cuDoubleComplex* a, int lda, const cuDoubleComplex* b, int ldb,
                             const cuDoubleComplex* beta, cuDoubleComplex* c, int ldc) {
    return vemto_test::as_c_function(&cublasZhemm_v2)(h, side, uplo, m, n, alpha, a, lda, b, ldb, beta, c,
                                                      ldc);
}

CBLAS_SIDE to_cblas(cublasSideMode_t side) {
    return side == CUBLAS_SIDE_LEFT ? CblasLeft : CblasRight;
}

void direct_symm(cublasSideMode_t side, cublasFillMode_t uplo, int m, int n, float alpha, const float* a,
                 int lda, const float* b, int ldb, float beta, float* c, int ldc) {
    cblas_ssymm(CblasColMajor, to_cblas(side), to_cblas(uplo), m, n, alpha, a, lda, b, ldb, beta, c, ldc);
}
void direct_symm(cublasSideMode_t side, cublasFillMode_t uplo, int m, int n, double alpha, const double* a,
                 int lda, const double* b, int ldb, double beta, double* c, int ldc) {
    cblas_dsymm(CblasColMajor, to_cblas(side), to_cblas(uplo), m, n, alpha, a, lda, b, ldb, beta, c, ldc);
}
void direct_symm(cublasSideMode_t side, cublasFillMode_t uplo, int m, int n, cuComplex alpha,
                 const cuComplex* a, int lda, const cuComplex* b, int ldb, cuComplex beta, cuComplex* c,
                 int ldc) {
    cblas_chemm(CblasColMajor, to_cblas(side), to_cblas(uplo), m, n, &alpha, a, lda, b, ldb, &beta, c, ldc);
}
void direct_symm(cublasSideMode_t side, cublasFillMode_t uplo, int m, int n, cuDoubleComplex alpha,
                 const cuDoubleComplex* a, int lda, const cuDoubleComplex* b, int ldb, cuDoubleComplex beta,
                 cuDoubleComplex* c, int ldc) {
    cblas_zhemm(CblasColMajor, to_cblas(side), to_cblas(uplo), m, n, &alpha, a, lda, b, ldb, &beta, c, ldc);
}

template <typename T>
constexpr const char* rank_k_name() {
    return std::is_same_v<T, float>       ? "cublasSsyrk_v2"
           : std::is_same_v<T, double>    ? "cublasDsyrk_v2"
           : std::is_same_v<T, cuComplex> ? "cublasCherk_v2"
                                          : "cublasZherk_v2";
}
template <typename T>
constexpr const char* symm_name() {
    return std::is_same_v<T, float>       ? "cublasSsymm_v2"
           : std::is_same_v<T, double>    ? "cublasDsymm_v2"
           : std::is_same_v<T, cuComplex> ? "cublasChemm_v2"
                                          : "cublasZhemm_v2";
}

// The transposing operation each family accepts: T for the real update, C for the Hermitian one.
template <typename T>
constexpr cublasOperation_t transposing_op = vemto_test::is_complex_v<T> ? CUBLAS_OP_C : CUBLAS_OP_T;

template <typename T>
class BlasSymmetric : public blas_fixture {};

using element_types = ::testing::Types<float, double, cuComplex, cuDoubleComplex>;
TYPED_TEST_SUITE(BlasSymmetric, element_types);

// Only the chosen triangle of C is written (the other keeps its seeded values bit for bit, which the
// direct call also leaves), and it equals CBLAS.
TYPED_TEST(BlasSymmetric, RankKUpdateEqualsDirectCblas) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    using Real = real_of_t<T>;
    const int n = 5, k = 3;
    const Real alpha = Real(0.75), beta = Real(-0.5);
    for (cublasFillMode_t uplo : {CUBLAS_FILL_MODE_UPPER, CUBLAS_FILL_MODE_LOWER}) {
        for (cublasOperation_t trans : {CUBLAS_OP_N, transposing_op<T>}) {
            SCOPED_TRACE(testing::Message() << "uplo " << uplo << " trans " << trans);
            const int lda = (trans == CUBLAS_OP_N ? n : k) + 1, ldc = n + 2;
            const std::vector<T> a = seeded_values<T>(std::size_t(lda) * n, 21);
            std::vector<T> c = seeded_values<T>(std::size_t(ldc) * n, 22);
            const std::vector<T> c_before = c;
            device_array<T> a_d(a), c_d(c);
            ASSERT_EQ(emulated_rank_k(this->handle, uplo, trans, n, k, &alpha, a_d.get(), lda, &beta,
                                      c_d.get(), ldc),
                      CUBLAS_STATUS_SUCCESS);
            direct_rank_k(uplo,
                          trans == CUBLAS_OP_N ? CblasNoTrans
                                               : (vemto_test::is_complex_v<T> ? CblasConjTrans : CblasTrans),
                          n, k, alpha, a.data(), lda, beta, c.data(), ldc);
            ASSERT_CUDA_OK(cudaStreamSynchronize(this->stream));
            const std::vector<T> result = c_d.download();
            EXPECT_TRUE(same_bits(result, c));
            for (int col = 0; col < n; ++col)
                for (int row = 0; row < n; ++row) {
                    const bool other = uplo == CUBLAS_FILL_MODE_UPPER ? row > col : row < col;
                    const std::size_t at = std::size_t(col) * ldc + row;
                    if (other) {
                        EXPECT_TRUE(same_bits(std::vector<T>{result[at]}, std::vector<T>{c_before[at]}))
                            << "row " << row << " column " << col;
                    }
                }
        }
    }
}

// The product reads only the chosen triangle of A: NaN in the other one changes nothing, and the
// result equals CBLAS on the same data with that triangle zeroed.
TYPED_TEST(BlasSymmetric, SymmetricProductEqualsDirectCblasAndReadsOneTriangle) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    using Real = real_of_t<T>;
    const int m = 4, n = 3;
    const T alpha = make_scalar<T>(1.5, 0.5), beta = make_scalar<T>(0.25, -1.0);
    for (cublasSideMode_t side : {CUBLAS_SIDE_LEFT, CUBLAS_SIDE_RIGHT}) {
        for (cublasFillMode_t uplo : {CUBLAS_FILL_MODE_UPPER, CUBLAS_FILL_MODE_LOWER}) {
            SCOPED_TRACE(testing::Message() << "side " << side << " uplo " << uplo);
            const int order = side == CUBLAS_SIDE_LEFT ? m : n;
            const int lda = order + 1, ldb = m + 2, ldc = m + 1;
            std::vector<T> a = seeded_values<T>(std::size_t(lda) * order, 23), a_poisoned = a;
            for (int col = 0; col < order; ++col)
                for (int row = 0; row < order; ++row) {
                    const bool other = uplo == CUBLAS_FILL_MODE_UPPER ? row > col : row < col;
                    if (!other) continue;
                    a[std::size_t(col) * lda + row] = make_scalar<T>(0.0);
                    a_poisoned[std::size_t(col) * lda + row] = make_scalar<T>(
                        std::numeric_limits<Real>::quiet_NaN(), std::numeric_limits<Real>::quiet_NaN());
                }
            const std::vector<T> b = seeded_values<T>(std::size_t(ldb) * n, 24);
            std::vector<T> c = seeded_values<T>(std::size_t(ldc) * n, 25);
            device_array<T> a_d(a_poisoned), b_d(b), c_d(c);
            ASSERT_EQ(emulated_symm(this->handle, side, uplo, m, n, &alpha, a_d.get(), lda, b_d.get(), ldb,
                                    &beta, c_d.get(), ldc),
                      CUBLAS_STATUS_SUCCESS);
            direct_symm(side, uplo, m, n, alpha, a.data(), lda, b.data(), ldb, beta, c.data(), ldc);
            ASSERT_CUDA_OK(cudaStreamSynchronize(this->stream));
            EXPECT_TRUE(same_bits(c_d.download(), c));
        }
    }
}

// Operands that each end where their allocation ends, over a run of orders: both calls still equal
// CBLAS, and the backend finds room for whatever it reads past an operand's last element.
TYPED_TEST(BlasSymmetric, OperandsThatEndTheirAllocations) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    using Real = real_of_t<T>;
    using vemto_test::operand_at_allocation_end;
    const Real real_alpha = Real(0.75), real_beta = Real(-0.5);
    const T alpha = make_scalar<T>(0.75, -0.5), beta = make_scalar<T>(-1.25, 0.25);
    for (int order = 1; order <= 20; ++order) {
        for (cublasFillMode_t uplo : {CUBLAS_FILL_MODE_UPPER, CUBLAS_FILL_MODE_LOWER}) {
            SCOPED_TRACE(testing::Message() << "order " << order << " uplo " << uplo);
            const std::size_t count = std::size_t(order) * order;
            const operand_at_allocation_end<T> a(seeded_values<T>(count, 23)), b(seeded_values<T>(count, 24)),
                updated(seeded_values<T>(count, 25)), product(seeded_values<T>(count, 26));
            ASSERT_EQ(emulated_rank_k(this->handle, uplo, transposing_op<T>, order, order, &real_alpha,
                                      a.device(), order, &real_beta, updated.device(), order),
                      CUBLAS_STATUS_SUCCESS);
            direct_rank_k(uplo, vemto_test::is_complex_v<T> ? CblasConjTrans : CblasTrans, order, order,
                          real_alpha, a.host(), order, real_beta, updated.host(), order);
            ASSERT_EQ(emulated_symm(this->handle, CUBLAS_SIDE_LEFT, uplo, order, order, &alpha, a.device(),
                                    order, b.device(), order, &beta, product.device(), order),
                      CUBLAS_STATUS_SUCCESS);
            direct_symm(CUBLAS_SIDE_LEFT, uplo, order, order, alpha, a.host(), order, b.host(), order, beta,
                        product.host(), order);
            ASSERT_CUDA_OK(cudaStreamSynchronize(this->stream));
            EXPECT_TRUE(same_bits(updated.device_values(), updated.host_values()));
            EXPECT_TRUE(same_bits(product.device_values(), product.host_values()));
        }
    }
}

// The documented INVALID_VALUE cases; C stays as it was.
TYPED_TEST(BlasSymmetric, ArgumentChecks) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    using Real = real_of_t<T>;
    const Real one_real = 1;
    const T one = make_scalar<T>(1.0);
    device_array<T> a_d(64), b_d(64), c_d(64);
    const std::vector<T> c_before = seeded_values<T>(64, 26);
    c_d.upload(c_before);
    const int bad_uplo = 5;
    const int bad_op = 9;
    const int bad_side = 4;
    struct rank_k_case {
        const char* what;
        int uplo;
        int trans;
        int n, k, lda, ldc;
        bool null_alpha, null_beta;
    };
    std::vector<rank_k_case> rank_k_cases = {
        {"uplo invalid", bad_uplo, CUBLAS_OP_N, 2, 2, 2, 2, false, false},
        {"trans invalid", CUBLAS_FILL_MODE_UPPER, bad_op, 2, 2, 2, 2, false, false},
        {"n negative", CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_N, -1, 2, 2, 2, false, false},
        {"k negative", CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_N, 2, -1, 2, 2, false, false},
        {"lda below n", CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_N, 3, 2, 2, 3, false, false},
        {"lda below k (transposed)", CUBLAS_FILL_MODE_UPPER, transposing_op<T>, 2, 3, 2, 2, false, false},
        {"ldc below n", CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_N, 3, 2, 3, 2, false, false},
        {"alpha null", CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_N, 2, 2, 2, 2, true, false},
        {"beta null", CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_N, 2, 2, 2, 2, false, true},
    };
    // A Hermitian update has no plain transpose.
    if (vemto_test::is_complex_v<T>)
        rank_k_cases.push_back(
            {"herk with trans T", CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_T, 2, 2, 2, 2, false, false});
    for (const rank_k_case& c : rank_k_cases)
        EXPECT_EQ(emulated_rank_k(this->handle, c.uplo, c.trans, c.n, c.k, c.null_alpha ? nullptr : &one_real,
                                  a_d.get(), c.lda, c.null_beta ? nullptr : &one_real, c_d.get(), c.ldc),
                  CUBLAS_STATUS_INVALID_VALUE)
            << c.what;
    struct symm_case {
        const char* what;
        int side;
        int uplo;
        int m, n, lda, ldb, ldc;
        bool null_alpha, null_beta;
    };
    const std::vector<symm_case> symm_cases = {
        {"side invalid", bad_side, CUBLAS_FILL_MODE_UPPER, 2, 2, 2, 2, 2, false, false},
        {"uplo invalid", CUBLAS_SIDE_LEFT, bad_uplo, 2, 2, 2, 2, 2, false, false},
        {"m negative", CUBLAS_SIDE_LEFT, CUBLAS_FILL_MODE_UPPER, -1, 2, 2, 2, 2, false, false},
        {"n negative", CUBLAS_SIDE_LEFT, CUBLAS_FILL_MODE_UPPER, 2, -1, 2, 2, 2, false, false},
        {"lda below m (left)", CUBLAS_SIDE_LEFT, CUBLAS_FILL_MODE_UPPER, 3, 2, 2, 3, 3, false, false},
        {"lda below n (right)", CUBLAS_SIDE_RIGHT, CUBLAS_FILL_MODE_UPPER, 2, 3, 2, 2, 2, false, false},
        {"ldb below m", CUBLAS_SIDE_LEFT, CUBLAS_FILL_MODE_UPPER, 3, 2, 3, 2, 3, false, false},
        {"ldc below m", CUBLAS_SIDE_LEFT, CUBLAS_FILL_MODE_UPPER, 3, 2, 3, 3, 2, false, false},
        {"alpha null", CUBLAS_SIDE_LEFT, CUBLAS_FILL_MODE_UPPER, 2, 2, 2, 2, 2, true, false},
        {"beta null", CUBLAS_SIDE_LEFT, CUBLAS_FILL_MODE_UPPER, 2, 2, 2, 2, 2, false, true},
    };
    for (const symm_case& c : symm_cases)
        EXPECT_EQ(
            emulated_symm(this->handle, c.side, c.uplo, c.m, c.n, c.null_alpha ? nullptr : &one, a_d.get(),
                          c.lda, b_d.get(), c.ldb, c.null_beta ? nullptr : &one, c_d.get(), c.ldc),
            CUBLAS_STATUS_INVALID_VALUE)
            << c.what;
    EXPECT_EQ(emulated_rank_k(nullptr, CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_N, 2, 2, &one_real, a_d.get(), 2,
                              &one_real, c_d.get(), 2),
              CUBLAS_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(emulated_symm(nullptr, CUBLAS_SIDE_LEFT, CUBLAS_FILL_MODE_UPPER, 2, 2, &one, a_d.get(), 2,
                            b_d.get(), 2, &one, c_d.get(), 2),
              CUBLAS_STATUS_NOT_INITIALIZED);
    ASSERT_CUDA_OK(cudaStreamSynchronize(this->stream));
    EXPECT_TRUE(same_bits(c_d.download(), c_before));
}

// A failure injected under each entry point's name answers that call and does nothing.
TYPED_TEST(BlasSymmetric, InjectedFailuresDoNoWork) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    using Real = real_of_t<T>;
    const Real one_real = 1;
    const T one = make_scalar<T>(1.0);
    const std::vector<T> c_before = seeded_values<T>(4, 27);
    device_array<T> a_d(seeded_values<T>(4, 28)), b_d(seeded_values<T>(4, 29)), c_d(c_before);
    vemto_test::inject_fault(rank_k_name<T>(), 1, CUBLAS_STATUS_INTERNAL_ERROR);
    EXPECT_EQ(emulated_rank_k(this->handle, CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_N, 2, 2, &one_real, a_d.get(),
                              2, &one_real, c_d.get(), 2),
              CUBLAS_STATUS_INTERNAL_ERROR);
    vemto_test::inject_fault(symm_name<T>(), 1, CUBLAS_STATUS_EXECUTION_FAILED);
    EXPECT_EQ(emulated_symm(this->handle, CUBLAS_SIDE_RIGHT, CUBLAS_FILL_MODE_UPPER, 2, 2, &one, a_d.get(), 2,
                            b_d.get(), 2, &one, c_d.get(), 2),
              CUBLAS_STATUS_EXECUTION_FAILED);
    ASSERT_CUDA_OK(cudaStreamSynchronize(this->stream));
    EXPECT_TRUE(same_bits(c_d.download(), c_before));
}

}  // namespace
