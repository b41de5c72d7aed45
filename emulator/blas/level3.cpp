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
cublasStatus_t gemm(const char* function, cublasHandle_t handle, cublasOperation_t transa,
                    cublasOperation_t transb, int m, int n, int k, const T* alpha, const T* a, int lda,
                    const T* b, int ldb, const T* beta, T* c, int ldc) {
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

}  // namespace
}  // namespace cuda_emulator::blas

using cuda_emulator::blas::blas_call;

extern "C" {

cublasStatus_t cublasSgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                              int m, int n, int k, const float* alpha, const float* A, int lda,
                              const float* B, int ldb, const float* beta, float* C, int ldc) {
    return blas_call("cublasSgemm_v2", handle, [&] {
        return cuda_emulator::blas::gemm("cublasSgemm_v2", handle, transa, transb, m, n, k, alpha, A, lda, B,
                                         ldb, beta, C, ldc);
    });
}

cublasStatus_t cublasDgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                              int m, int n, int k, const double* alpha, const double* A, int lda,
                              const double* B, int ldb, const double* beta, double* C, int ldc) {
    return blas_call("cublasDgemm_v2", handle, [&] {
        return cuda_emulator::blas::gemm("cublasDgemm_v2", handle, transa, transb, m, n, k, alpha, A, lda, B,
                                         ldb, beta, C, ldc);
    });
}

cublasStatus_t cublasZgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                              int m, int n, int k, const cuDoubleComplex* alpha, const cuDoubleComplex* A,
                              int lda, const cuDoubleComplex* B, int ldb, const cuDoubleComplex* beta,
                              cuDoubleComplex* C, int ldc) {
    return blas_call("cublasZgemm_v2", handle, [&] {
        return cuda_emulator::blas::gemm("cublasZgemm_v2", handle, transa, transb, m, n, k, alpha, A, lda, B,
                                         ldb, beta, C, ldc);
    });
}

// The three-multiplication variant exists from compute capability 5.0 on; its result here is the
// ordinary product, which lies within the variant's documented error.
cublasStatus_t cublasCgemm3m(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                             int n, int k, const cuComplex* alpha, const cuComplex* A, int lda,
                             const cuComplex* B, int ldb, const cuComplex* beta, cuComplex* C, int ldc) {
    return blas_call("cublasCgemm3m", handle, [&] {
        if (cuda_emulator::blas::compute_capability(handle) < 50) return CUBLAS_STATUS_ARCH_MISMATCH;
        return cuda_emulator::blas::gemm("cublasCgemm3m", handle, transa, transb, m, n, k, alpha, A, lda, B,
                                         ldb, beta, C, ldc);
    });
}

}  // extern "C"
