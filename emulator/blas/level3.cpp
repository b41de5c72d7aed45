// Level-3 products: gemm (and the three-multiplication complex gemm), syrk/herk and symm/hemm,
// checked as the cuBLAS reference documents them and computed by CBLAS in stream order.
#include "blas/blas_library.h"

namespace cuda_emulator::blas {
namespace {

// CBLAS by element type, column-major throughout.
void cblas_gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k, float alpha, const float* a,
                int lda, const float* b, int ldb, float beta, float* c, int ldc) {
    cblas_sgemm(CblasColMajor, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}
void cblas_gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k, double alpha, const double* a,
                int lda, const double* b, int ldb, double beta, double* c, int ldc) {
    cblas_dgemm(CblasColMajor, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}
void cblas_gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k, cuComplex alpha,
                const cuComplex* a, int lda, const cuComplex* b, int ldb, cuComplex beta, cuComplex* c,
                int ldc) {
    cblas_cgemm(CblasColMajor, ta, tb, m, n, k, &alpha, a, lda, b, ldb, &beta, c, ldc);
}
void cblas_gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k, cuDoubleComplex alpha,
                const cuDoubleComplex* a, int lda, const cuDoubleComplex* b, int ldb, cuDoubleComplex beta,
                cuDoubleComplex* c, int ldc) {
    cblas_zgemm(CblasColMajor, ta, tb, m, n, k, &alpha, a, lda, b, ldb, &beta, c, ldc);
}

// C = alpha op(A) op(B) + beta C with C m x n and op(A) m x k.
template <typename T>
cublasStatus_t gemm(const char* function, cublasHandle_t handle, int transa, int transb, int m, int n, int k,
                    const T* alpha, const T* a, int lda, const T* b, int ldb, const T* beta, T* c, int ldc) {
    const int a_rows = transa == CUBLAS_OP_N ? m : k;
    const int b_rows = transb == CUBLAS_OP_N ? k : n;
    if (cublasStatus_t status =
            first_failure({is_operation(transa) && is_operation(transb) ? CUBLAS_STATUS_SUCCESS
                                                                        : CUBLAS_STATUS_INVALID_VALUE,
                           check_sizes({m, n, k}), check_leading_dimension(lda, a_rows),
                           check_leading_dimension(ldb, b_rows), check_leading_dimension(ldc, m),
                           check_scalars({alpha, beta})});
        status != CUBLAS_STATUS_SUCCESS)
        return status;
    if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
    const scalar<T> alpha_value = take_scalar(handle, alpha);
    const scalar<T> beta_value = take_scalar(handle, beta);
    const int a_cols = transa == CUBLAS_OP_N ? k : m;
    const int b_cols = transb == CUBLAS_OP_N ? n : k;
    return enqueue_blas_work(
        handle, function,
        {matrix_span("A", a, a_rows, a_cols, lda, sizeof(T)),
         matrix_span("B", b, b_rows, b_cols, ldb, sizeof(T)), matrix_span("C", c, m, n, ldc, sizeof(T)),
         scalar_span("alpha", alpha_value), scalar_span("beta", beta_value)},
        [=] {
            cblas_gemm(cblas_transpose(transa), cblas_transpose(transb), m, n, k, alpha_value.get(), a, lda,
                       b, ldb, beta_value.get(), c, ldc);
        });
}

// Rank-k updates: real syrk and complex herk, whose scalars are real.
void cblas_rank_k(CBLAS_UPLO uplo, CBLAS_TRANSPOSE trans, int n, int k, float alpha, const float* a, int lda,
                  float beta, float* c, int ldc) {
    cblas_ssyrk(CblasColMajor, uplo, trans, n, k, alpha, a, lda, beta, c, ldc);
}
void cblas_rank_k(CBLAS_UPLO uplo, CBLAS_TRANSPOSE trans, int n, int k, double alpha, const double* a,
                  int lda, double beta, double* c, int ldc) {
    cblas_dsyrk(CblasColMajor, uplo, trans, n, k, alpha, a, lda, beta, c, ldc);
}
void cblas_rank_k(CBLAS_UPLO uplo, CBLAS_TRANSPOSE trans, int n, int k, float alpha, const cuComplex* a,
                  int lda, float beta, cuComplex* c, int ldc) {
    cblas_cherk(CblasColMajor, uplo, trans, n, k, alpha, a, lda, beta, c, ldc);
}
void cblas_rank_k(CBLAS_UPLO uplo, CBLAS_TRANSPOSE trans, int n, int k, double alpha,
                  const cuDoubleComplex* a, int lda, double beta, cuDoubleComplex* c, int ldc) {
    cblas_zherk(CblasColMajor, uplo, trans, n, k, alpha, a, lda, beta, c, ldc);
}

// One triangle of C = alpha op(A) op(A)^H + beta C, C n x n and op(A) n x k. The real update takes
// the conjugate transpose as the transpose, as BLAS does; the Hermitian one has no plain transpose.
template <typename T, typename Real>
cublasStatus_t rank_k_update(const char* function, cublasHandle_t handle, int uplo, int trans, int n, int k,
                             const Real* alpha, const T* a, int lda, const Real* beta, T* c, int ldc) {
    const bool trans_valid =
        blas_type<T>::is_complex ? (trans == CUBLAS_OP_N || trans == CUBLAS_OP_C) : is_operation(trans);
    const int a_rows = trans == CUBLAS_OP_N ? n : k;
    const int a_cols = trans == CUBLAS_OP_N ? k : n;
    if (cublasStatus_t status = first_failure(
            {is_fill_mode(uplo) && trans_valid ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_INVALID_VALUE,
             check_sizes({n, k}), check_leading_dimension(lda, a_rows), check_leading_dimension(ldc, n),
             check_scalars({alpha, beta})});
        status != CUBLAS_STATUS_SUCCESS)
        return status;
    if (n == 0) return CUBLAS_STATUS_SUCCESS;
    const scalar<Real> alpha_value = take_scalar(handle, alpha);
    const scalar<Real> beta_value = take_scalar(handle, beta);
    const CBLAS_TRANSPOSE cblas_trans =
        trans == CUBLAS_OP_N ? CblasNoTrans : (blas_type<T>::is_complex ? CblasConjTrans : CblasTrans);
    return enqueue_blas_work(
        handle, function,
        {matrix_span("A", a, a_rows, a_cols, lda, sizeof(T)), matrix_span("C", c, n, n, ldc, sizeof(T)),
         scalar_span("alpha", alpha_value), scalar_span("beta", beta_value)},
        [=] {
            cblas_rank_k(cblas_uplo(uplo), cblas_trans, n, k, alpha_value.get(), a, lda, beta_value.get(), c,
                         ldc);
        });
}

// Products with a symmetric (real) or Hermitian (complex) matrix of which one triangle is read.
void cblas_symmetric_product(CBLAS_SIDE side, CBLAS_UPLO uplo, int m, int n, float alpha, const float* a,
                             int lda, const float* b, int ldb, float beta, float* c, int ldc) {
    cblas_ssymm(CblasColMajor, side, uplo, m, n, alpha, a, lda, b, ldb, beta, c, ldc);
}
void cblas_symmetric_product(CBLAS_SIDE side, CBLAS_UPLO uplo, int m, int n, double alpha, const double* a,
                             int lda, const double* b, int ldb, double beta, double* c, int ldc) {
    cblas_dsymm(CblasColMajor, side, uplo, m, n, alpha, a, lda, b, ldb, beta, c, ldc);
}
void cblas_symmetric_product(CBLAS_SIDE side, CBLAS_UPLO uplo, int m, int n, cuComplex alpha,
                             const cuComplex* a, int lda, const cuComplex* b, int ldb, cuComplex beta,
                             cuComplex* c, int ldc) {
    cblas_chemm(CblasColMajor, side, uplo, m, n, &alpha, a, lda, b, ldb, &beta, c, ldc);
}
void cblas_symmetric_product(CBLAS_SIDE side, CBLAS_UPLO uplo, int m, int n, cuDoubleComplex alpha,
                             const cuDoubleComplex* a, int lda, const cuDoubleComplex* b, int ldb,
                             cuDoubleComplex beta, cuDoubleComplex* c, int ldc) {
    cblas_zhemm(CblasColMajor, side, uplo, m, n, &alpha, a, lda, b, ldb, &beta, c, ldc);
}

// C = alpha A B + beta C (left) or alpha B A + beta C (right), C and B m x n.
template <typename T>
cublasStatus_t symmetric_product(const char* function, cublasHandle_t handle, int side, int uplo, int m,
                                 int n, const T* alpha, const T* a, int lda, const T* b, int ldb,
                                 const T* beta, T* c, int ldc) {
    const int order = side == CUBLAS_SIDE_LEFT ? m : n;
    if (cublasStatus_t status = first_failure(
            {is_side_mode(side) && is_fill_mode(uplo) ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_INVALID_VALUE,
             check_sizes({m, n}), check_leading_dimension(lda, order), check_leading_dimension(ldb, m),
             check_leading_dimension(ldc, m), check_scalars({alpha, beta})});
        status != CUBLAS_STATUS_SUCCESS)
        return status;
    if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
    const scalar<T> alpha_value = take_scalar(handle, alpha);
    const scalar<T> beta_value = take_scalar(handle, beta);
    return enqueue_blas_work(
        handle, function,
        {matrix_span("A", a, order, order, lda, sizeof(T)), matrix_span("B", b, m, n, ldb, sizeof(T)),
         matrix_span("C", c, m, n, ldc, sizeof(T)), scalar_span("alpha", alpha_value),
         scalar_span("beta", beta_value)},
        [=] {
            cblas_symmetric_product(cblas_side(side), cblas_uplo(uplo), m, n, alpha_value.get(), a, lda, b,
                                    ldb, beta_value.get(), c, ldc);
        });
}

}  // namespace
}  // namespace cuda_emulator::blas

using cuda_emulator::blas::blas_call;
using cuda_emulator::blas::raw_value;

extern "C" {

cublasStatus_t cublasSgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                              int m, int n, int k, const float* alpha, const float* A, int lda,
                              const float* B, int ldb, const float* beta, float* C, int ldc) {
    return blas_call("cublasSgemm_v2", handle, [&] {
        return cuda_emulator::blas::gemm("cublasSgemm_v2", handle, raw_value(transa), raw_value(transb), m, n,
                                         k, alpha, A, lda, B, ldb, beta, C, ldc);
    });
}

cublasStatus_t cublasDgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                              int m, int n, int k, const double* alpha, const double* A, int lda,
                              const double* B, int ldb, const double* beta, double* C, int ldc) {
    return blas_call("cublasDgemm_v2", handle, [&] {
        return cuda_emulator::blas::gemm("cublasDgemm_v2", handle, raw_value(transa), raw_value(transb), m, n,
                                         k, alpha, A, lda, B, ldb, beta, C, ldc);
    });
}

cublasStatus_t cublasZgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                              int m, int n, int k, const cuDoubleComplex* alpha, const cuDoubleComplex* A,
                              int lda, const cuDoubleComplex* B, int ldb, const cuDoubleComplex* beta,
                              cuDoubleComplex* C, int ldc) {
    return blas_call("cublasZgemm_v2", handle, [&] {
        return cuda_emulator::blas::gemm("cublasZgemm_v2", handle, raw_value(transa), raw_value(transb), m, n,
                                         k, alpha, A, lda, B, ldb, beta, C, ldc);
    });
}

// The three-multiplication variant exists from compute capability 5.0 on; its result here is the
// ordinary product, which lies within the variant's documented error.
cublasStatus_t cublasCgemm3m(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                             int n, int k, const cuComplex* alpha, const cuComplex* A, int lda,
                             const cuComplex* B, int ldb, const cuComplex* beta, cuComplex* C, int ldc) {
    return blas_call("cublasCgemm3m", handle, [&] {
        if (cuda_emulator::blas::compute_capability(handle) < 50) return CUBLAS_STATUS_ARCH_MISMATCH;
        return cuda_emulator::blas::gemm("cublasCgemm3m", handle, raw_value(transa), raw_value(transb), m, n,
                                         k, alpha, A, lda, B, ldb, beta, C, ldc);
    });
}

#define VEMTO_EMULATED_RANK_K(name, T, Real)                                                                 \
    cublasStatus_t name(cublasHandle_t handle, cublasFillMode_t uplo, cublasOperation_t trans, int n, int k, \
                        const Real* alpha, const T* A, int lda, const Real* beta, T* C, int ldc) {           \
        return blas_call(#name, handle, [&] {                                                                \
            return cuda_emulator::blas::rank_k_update(#name, handle, raw_value(uplo), raw_value(trans), n,   \
                                                      k, alpha, A, lda, beta, C, ldc);                       \
        });                                                                                                  \
    }
VEMTO_EMULATED_RANK_K(cublasSsyrk_v2, float, float)
VEMTO_EMULATED_RANK_K(cublasDsyrk_v2, double, double)
VEMTO_EMULATED_RANK_K(cublasCherk_v2, cuComplex, float)
VEMTO_EMULATED_RANK_K(cublasZherk_v2, cuDoubleComplex, double)
#undef VEMTO_EMULATED_RANK_K

#define VEMTO_EMULATED_SYMMETRIC_PRODUCT(name, T)                                                          \
    cublasStatus_t name(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo, int m, int n, \
                        const T* alpha, const T* A, int lda, const T* B, int ldb, const T* beta, T* C,     \
                        int ldc) {                                                                         \
        return blas_call(#name, handle, [&] {                                                              \
            return cuda_emulator::blas::symmetric_product(#name, handle, raw_value(side), raw_value(uplo), \
                                                          m, n, alpha, A, lda, B, ldb, beta, C, ldc);      \
        });                                                                                                \
    }
VEMTO_EMULATED_SYMMETRIC_PRODUCT(cublasSsymm_v2, float)
VEMTO_EMULATED_SYMMETRIC_PRODUCT(cublasDsymm_v2, double)
VEMTO_EMULATED_SYMMETRIC_PRODUCT(cublasChemm_v2, cuComplex)
VEMTO_EMULATED_SYMMETRIC_PRODUCT(cublasZhemm_v2, cuDoubleComplex)
#undef VEMTO_EMULATED_SYMMETRIC_PRODUCT

}  // extern "C"
