// The emulated general matrix products: each of the four gemm entry points against a direct CBLAS
// call on the same data, in every combination of operations; the documented argument checks; host
// and device pointer modes; stream order; operands outside device memory; injected failures.
#include <gtest/gtest.h>

#include <cblas.h>
#include <cuComplex.h>
#include <cublas_v2.h>
#include <cuda_runtime_api.h>

#include <vector>

#include "blas_test_support.h"

namespace {

using vemto_test::blas_fixture;
using vemto_test::device_array;
using vemto_test::make_scalar;
using vemto_test::same_bits;
using vemto_test::seeded_values;

// The entry point under test for each element type (complex float: the three-multiplication one,
// the one the library calls).
cublasStatus_t emulated_gemm(cublasHandle_t h, int ta, int tb, int m, int n, int k, const float* alpha,
                             const float* a, int lda, const float* b, int ldb, const float* beta, float* c,
                             int ldc) {
    // The operations are taken as int rather than cublasOperation_t so that ArgumentChecks can
    // pass an out-of-range code such as 9 through the same overload that every other test uses.
    return vemto_test::as_c_function(&cublasSgemm_v2)(h, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c,
                                                      ldc);
}
cublasStatus_t emulated_gemm(cublasHandle_t h, int ta, int tb, int m, int n, int k, const double* alpha,
                             const double* a, int lda, const double* b, int ldb, const double* beta,
                             double* c, int ldc) {
    return vemto_test::as_c_function(&cublasDgemm_v2)(h, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c,
                                                      ldc);
}
cublasStatus_t emulated_gemm(cublasHandle_t h, int ta, int tb, int m, int n, int k, const cuComplex* alpha,
                             const cuComplex* a, int lda, const cuComplex* b, int ldb, const cuComplex* beta,
                             cuComplex* c, int ldc) {
    // Complex float goes to cublasCgemm3m, not to a plain cgemm entry point, and
    // InjectedFailureDoesNoWork injects its failure under that same name for this type.
    return vemto_test::as_c_function(&cublasCgemm3m)(h, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}
cublasStatus_t emulated_gemm(cublasHandle_t h, int ta, int tb, int m, int n, int k,
                             const cuDoubleComplex* alpha, const cuDoubleComplex* a, int lda,
                             const cuDoubleComplex* b, int ldb, const cuDoubleComplex* beta,
                             cuDoubleComplex* c, int ldc) {
    return vemto_test::as_c_function(&cublasZgemm_v2)(h, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c,
                                                      ldc);
}

CBLAS_TRANSPOSE to_cblas(cublasOperation_t op) {
    // Anything that is neither N nor T maps to CblasConjTrans, so CUBLAS_OP_C lands there; only
    // valid operations reach this helper in these tests.
    return op == CUBLAS_OP_N ? CblasNoTrans : op == CUBLAS_OP_T ? CblasTrans : CblasConjTrans;
}

void direct_gemm(cublasOperation_t ta, cublasOperation_t tb, int m, int n, int k, float alpha, const float* a,
                 int lda, const float* b, int ldb, float beta, float* c, int ldc) {
    // Column-major matches cuBLAS storage, so the same m, n, k and leading dimensions describe the
    // device call and this host call. The result overwrites c in place, and the tests compare
    // against that updated host vector.
    cblas_sgemm(CblasColMajor, to_cblas(ta), to_cblas(tb), m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}
void direct_gemm(cublasOperation_t ta, cublasOperation_t tb, int m, int n, int k, double alpha,
                 const double* a, int lda, const double* b, int ldb, double beta, double* c, int ldc) {
    cblas_dgemm(CblasColMajor, to_cblas(ta), to_cblas(tb), m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}
void direct_gemm(cublasOperation_t ta, cublasOperation_t tb, int m, int n, int k, cuComplex alpha,
                 const cuComplex* a, int lda, const cuComplex* b, int ldb, cuComplex beta, cuComplex* c,
                 int ldc) {
    // CBLAS takes complex scalars by address, so the by-value alpha and beta are passed as
    // pointers here, while the real overloads pass them by value.
    cblas_cgemm(CblasColMajor, to_cblas(ta), to_cblas(tb), m, n, k, &alpha, a, lda, b, ldb, &beta, c, ldc);
}
void direct_gemm(cublasOperation_t ta, cublasOperation_t tb, int m, int n, int k, cuDoubleComplex alpha,
                 const cuDoubleComplex* a, int lda, const cuDoubleComplex* b, int ldb, cuDoubleComplex beta,
                 cuDoubleComplex* c, int ldc) {
    cblas_zgemm(CblasColMajor, to_cblas(ta), to_cblas(tb), m, n, k, &alpha, a, lda, b, ldb, &beta, c, ldc);
}

template <typename T>
class BlasGemm : public blas_fixture {};

using element_types = ::testing::Types<float, double, cuComplex, cuDoubleComplex>;
// Each TYPED_TEST below runs once per element type, and TypeParam picks the matching emulated_gemm
// and direct_gemm overloads.
TYPED_TEST_SUITE(BlasGemm, element_types);

// Every pair of operations, with padded leading dimensions and a nonzero beta, equals CBLAS bit for bit.
TYPED_TEST(BlasGemm, EqualsDirectCblasForEveryOperationPair) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    const int m = 5, n = 4, k = 3;
    // Neither scalar is zero or one, so a product that drops alpha or ignores the old contents of
    // C would give different bits.
    const T alpha = make_scalar<T>(0.75, -0.5), beta = make_scalar<T>(-1.25, 0.25);
    for (cublasOperation_t ta : {CUBLAS_OP_N, CUBLAS_OP_T, CUBLAS_OP_C}) {
        for (cublasOperation_t tb : {CUBLAS_OP_N, CUBLAS_OP_T, CUBLAS_OP_C}) {
            SCOPED_TRACE(testing::Message() << "transa " << ta << " transb " << tb);
            // Stored A has m rows untransposed and k rows otherwise, so lda pads that count by 2.
            // For example, with ta = T, lda = 3 + 2 = 5. B and C get pads of 1 and 3, so every
            // stride is larger than the row count.
            const int lda = (ta == CUBLAS_OP_N ? m : k) + 2, ldb = (tb == CUBLAS_OP_N ? k : n) + 1,
                      ldc = m + 3;
            // Five columns cover both layouts: A needs k = 3 or m = 5 columns, and B needs n = 4
            // or k = 3. C needs exactly n columns of ldc.
            const std::vector<T> a = seeded_values<T>(std::size_t(lda) * 5, 1);
            const std::vector<T> b = seeded_values<T>(std::size_t(ldb) * 5, 2);
            std::vector<T> c = seeded_values<T>(std::size_t(ldc) * n, 3);
            device_array<T> a_d(a), b_d(b), c_d(c);
            // ASSERT, not EXPECT, because a refused call would leave c_d unchanged and the
            // comparison below would be meaningless.
            ASSERT_EQ(emulated_gemm(this->handle, ta, tb, m, n, k, &alpha, a_d.get(), lda, b_d.get(), ldb,
                                    &beta, c_d.get(), ldc),
                      CUBLAS_STATUS_SUCCESS);
            // Runs on the host vectors, which are separate from the device copies made above, so
            // it does not matter that the device product may still be pending.
            direct_gemm(ta, tb, m, n, k, alpha, a.data(), lda, b.data(), ldb, beta, c.data(), ldc);
            // Waits for the enqueued product and surfaces any asynchronous error before the
            // download is compared.
            ASSERT_CUDA_OK(cudaStreamSynchronize(this->stream));
            // The whole ldc by n buffer is compared, including the padding rows below m, so the
            // product must leave those rows exactly as CBLAS does. same_bits allows no rounding
            // differences.
            EXPECT_TRUE(same_bits(c_d.download(), c));
        }
    }
}

// Operands that each end where their allocation ends, over a run of orders: the product still equals
// CBLAS, and the backend finds room for whatever it reads past an operand's last element.
TYPED_TEST(BlasGemm, OperandsThatEndTheirAllocations) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    using vemto_test::operand_at_allocation_end;
    const T alpha = make_scalar<T>(0.75, -0.5), beta = make_scalar<T>(-1.25, 0.25);
    // Square operands of order by order elements, so the last element ends at a different offset
    // on each pass, from 1 up to 400 elements.
    for (int order = 1; order <= 20; ++order) {
        // Only A's operation varies, and B stays untransposed.
        for (cublasOperation_t ta : {CUBLAS_OP_N, CUBLAS_OP_T}) {
            SCOPED_TRACE(testing::Message() << "order " << order << " transa " << ta);
            const std::size_t count = std::size_t(order) * order;
            const operand_at_allocation_end<T> a(seeded_values<T>(count, 4)), b(seeded_values<T>(count, 5)),
                c(seeded_values<T>(count, 6));
            // With every leading dimension equal to order, each operand is packed tightly, so its
            // last element is the last element of its allocation.
            ASSERT_EQ(emulated_gemm(this->handle, ta, CUBLAS_OP_N, order, order, order, &alpha, a.device(),
                                    order, b.device(), order, &beta, c.device(), order),
                      CUBLAS_STATUS_SUCCESS);
            // The reference runs on the host copies kept by operand_at_allocation_end.
            direct_gemm(ta, CUBLAS_OP_N, order, order, order, alpha, a.host(), order, b.host(), order, beta,
                        c.host(), order);
            ASSERT_CUDA_OK(cudaStreamSynchronize(this->stream));
            EXPECT_TRUE(same_bits(c.device_values(), c.host_values()));
        }
    }
}

// In device pointer mode alpha and beta are read from device memory when the work runs; in host
// mode they are taken at the call, so changing the host variables afterwards changes nothing.
TYPED_TEST(BlasGemm, PointerModes) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    const int m = 3, n = 3, k = 2;
    const std::vector<T> a = seeded_values<T>(m * k, 4), b = seeded_values<T>(k * n, 5);
    // Beta is zero, so the result must not depend on what c_d holds before the first call.
    const T alpha = make_scalar<T>(2.0, 1.0), beta = make_scalar<T>(0.0);
    std::vector<T> expected(m * n, make_scalar<T>(0.0));
    direct_gemm(CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, alpha, a.data(), m, b.data(), k, beta, expected.data(), m);
    device_array<T> a_d(a), b_d(b), c_d(m * n);

    // Copies are used so that the host variables can be changed after the call without touching
    // alpha.
    T host_alpha = alpha, host_beta = beta;
    ASSERT_EQ(emulated_gemm(this->handle, CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, &host_alpha, a_d.get(), m,
                            b_d.get(), k, &host_beta, c_d.get(), m),
              CUBLAS_STATUS_SUCCESS);
    // Changed before the synchronize: a product that read alpha from this address when the work
    // ran would use 100 and miss expected.
    host_alpha = make_scalar<T>(100.0);
    ASSERT_CUDA_OK(cudaStreamSynchronize(this->stream));
    EXPECT_TRUE(same_bits(c_d.download(), expected));

    cublasPointerMode_t mode = CUBLAS_POINTER_MODE_DEVICE;
    // mode starts as DEVICE, so a get that fails to write it cannot pass the check that follows.
    // This also confirms the host-mode call above ran in the mode it assumed.
    ASSERT_EQ(cublasGetPointerMode(this->handle, &mode), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(mode, CUBLAS_POINTER_MODE_HOST);
    ASSERT_EQ(cublasSetPointerMode(this->handle, CUBLAS_POINTER_MODE_DEVICE), CUBLAS_STATUS_SUCCESS);
    // alpha_d holds zero when the next product is enqueued, and the real alpha reaches it only
    // through the copy enqueued after that call.
    device_array<T> alpha_d(std::vector<T>{make_scalar<T>(0.0)}), beta_d(std::vector<T>{beta});
    // Clears the host-mode result, so the zero check below sees only what the device-mode call
    // wrote.
    ASSERT_CUDA_OK(cudaMemset(c_d.get(), 0, sizeof(T) * m * n));
    ASSERT_EQ(emulated_gemm(this->handle, CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, alpha_d.get(), a_d.get(), m,
                            b_d.get(), k, beta_d.get(), c_d.get(), m),
              CUBLAS_STATUS_SUCCESS);
    // Written in stream order after the call: the product must see this alpha.
    ASSERT_CUDA_OK(cudaMemcpyAsync(alpha_d.get(), &alpha, sizeof(T), cudaMemcpyHostToDevice, this->stream));
    ASSERT_CUDA_OK(cudaStreamSynchronize(this->stream));
    // When that product ran in stream order, alpha_d still held zero and beta is zero, so every
    // element must be zero.
    EXPECT_TRUE(same_bits(c_d.download(), std::vector<T>(m * n, make_scalar<T>(0.0))))
        << "alpha read before the product ran";
    // Enqueued after the copy of alpha, so in device mode this call reads the real alpha and must
    // reproduce expected.
    ASSERT_EQ(emulated_gemm(this->handle, CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, alpha_d.get(), a_d.get(), m,
                            b_d.get(), k, beta_d.get(), c_d.get(), m),
              CUBLAS_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaStreamSynchronize(this->stream));
    EXPECT_TRUE(same_bits(c_d.download(), expected));
    // An out-of-range pointer mode is refused with INVALID_VALUE. It goes through as_c_function so
    // the plain int 7 can be passed.
    EXPECT_EQ(vemto_test::as_c_function(&cublasSetPointerMode_v2)(this->handle, 7),
              CUBLAS_STATUS_INVALID_VALUE);
}

// The product runs in stream order: it sees the copy enqueued before it, and a copy enqueued after
// it sees its result, without a wait in between.
TYPED_TEST(BlasGemm, RunsInStreamOrder) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    const int m = 4, n = 2, k = 3;
    const std::vector<T> a = seeded_values<T>(m * k, 6), b = seeded_values<T>(k * n, 7);
    const T one = make_scalar<T>(1.0), zero = make_scalar<T>(0.0);
    std::vector<T> expected(m * n, zero);
    direct_gemm(CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, one, a.data(), m, b.data(), k, zero, expected.data(), m);
    // a_d is left unfilled; A reaches it only through the asynchronous copy just below, so the
    // product gets the right answer only if it runs after that copy.
    device_array<T> a_d(m * k), b_d(b), c_d(m * n);
    // Prefilled with 9, so a result that was never copied back cannot match expected.
    std::vector<T> result(m * n, make_scalar<T>(9.0));
    ASSERT_CUDA_OK(
        cudaMemcpyAsync(a_d.get(), a.data(), sizeof(T) * a.size(), cudaMemcpyHostToDevice, this->stream));
    ASSERT_EQ(emulated_gemm(this->handle, CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, &one, a_d.get(), m, b_d.get(), k,
                            &zero, c_d.get(), m),
              CUBLAS_STATUS_SUCCESS);
    // Same stream, with no synchronize between the product and this copy, so the copy must be
    // ordered after the product's writes.
    ASSERT_CUDA_OK(cudaMemcpyAsync(result.data(), c_d.get(), sizeof(T) * result.size(),
                                   cudaMemcpyDeviceToHost, this->stream));
    ASSERT_CUDA_OK(cudaStreamSynchronize(this->stream));
    EXPECT_TRUE(same_bits(result, expected));
}

// The documented INVALID_VALUE cases, each refused before any work: C stays as it was.
TYPED_TEST(BlasGemm, ArgumentChecks) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    const T one = make_scalar<T>(1.0);
    // 64 elements per operand is ample for every case, so refusals can come only from the argument
    // values.
    device_array<T> a_d(64), b_d(64), c_d(64);
    const std::vector<T> c_before = seeded_values<T>(64, 8);
    c_d.upload(c_before);
    const int bad_op = 9;
    struct call {
        const char* what;
        int ta, tb;
        int m, n, k, lda, ldb, ldc;
        bool null_alpha, null_beta;
    };
    // The fields are ta, tb, m, n, k, lda, ldb, ldc, then the two null flags. For example, "ldb
    // below n" uses tb = C with n = 3 and ldb = 2. "lda zero with m zero" shows that lda 0 is
    // refused even when m is 0, while the later m = 0 call with lda 1 succeeds.
    const std::vector<call> cases = {
        {"transa invalid", bad_op, CUBLAS_OP_N, 2, 2, 2, 2, 2, 2, false, false},
        {"transb invalid", CUBLAS_OP_N, bad_op, 2, 2, 2, 2, 2, 2, false, false},
        {"m negative", CUBLAS_OP_N, CUBLAS_OP_N, -1, 2, 2, 2, 2, 2, false, false},
        {"n negative", CUBLAS_OP_N, CUBLAS_OP_N, 2, -1, 2, 2, 2, 2, false, false},
        {"k negative", CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, -1, 2, 2, 2, false, false},
        {"lda below m", CUBLAS_OP_N, CUBLAS_OP_N, 3, 2, 2, 2, 2, 3, false, false},
        {"lda below k (A transposed)", CUBLAS_OP_T, CUBLAS_OP_N, 2, 2, 3, 2, 3, 2, false, false},
        {"ldb below k", CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 3, 2, 2, 2, false, false},
        {"ldb below n (B transposed)", CUBLAS_OP_N, CUBLAS_OP_C, 2, 3, 2, 2, 2, 2, false, false},
        {"ldc below m", CUBLAS_OP_N, CUBLAS_OP_N, 3, 2, 2, 3, 2, 2, false, false},
        {"lda zero with m zero", CUBLAS_OP_N, CUBLAS_OP_N, 0, 2, 2, 0, 2, 1, false, false},
        {"alpha null", CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, 2, 2, 2, true, false},
        {"beta null", CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, 2, 2, 2, false, true},
    };
    for (const call& c : cases) {
        EXPECT_EQ(
            emulated_gemm(this->handle, c.ta, c.tb, c.m, c.n, c.k, c.null_alpha ? nullptr : &one, a_d.get(),
                          c.lda, b_d.get(), c.ldb, c.null_beta ? nullptr : &one, c_d.get(), c.ldc),
            CUBLAS_STATUS_INVALID_VALUE)
            << c.what;
    }
    // A null handle is refused with NOT_INITIALIZED, even though the arguments are otherwise
    // valid.
    EXPECT_EQ(emulated_gemm(nullptr, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &one, a_d.get(), 2, b_d.get(), 2,
                            &one, c_d.get(), 2),
              CUBLAS_STATUS_NOT_INITIALIZED);
    // Empty results are done at once; an empty inner dimension scales C by beta.
    EXPECT_EQ(emulated_gemm(this->handle, CUBLAS_OP_N, CUBLAS_OP_N, 0, 2, 2, &one, a_d.get(), 1, b_d.get(), 2,
                            &one, c_d.get(), 1),
              CUBLAS_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaStreamSynchronize(this->stream));
    // C must be bit-identical after every refused call and after the empty m = 0 product.
    EXPECT_TRUE(same_bits(c_d.download(), c_before));
    // None of the calls above may leave a pending CUDA error behind.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TYPED_TEST(BlasGemm, EmptyInnerDimensionScalesByBeta) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    const int m = 3, n = 2;
    std::vector<T> c = seeded_values<T>(m * n, 9);
    device_array<T> a_d(1), b_d(1), c_d(c);
    const T alpha = make_scalar<T>(1.0), beta = make_scalar<T>(0.5, 0.5);
    // k is 0, so ldb = 1 meets the minimum of max(1, k), and lda = m is valid because A is
    // untransposed.
    ASSERT_EQ(emulated_gemm(this->handle, CUBLAS_OP_N, CUBLAS_OP_N, m, n, 0, &alpha, a_d.get(), m, b_d.get(),
                            1, &beta, c_d.get(), m),
              CUBLAS_STATUS_SUCCESS);
    const T unused[1] = {};
    // With k zero the product has no terms, so CBLAS computes C = beta·C from one-element zero
    // arrays. For complex types, beta (0.5, 0.5) turns 2+4i into −1+3i.
    direct_gemm(CUBLAS_OP_N, CUBLAS_OP_N, m, n, 0, alpha, unused, m, unused, 1, beta, c.data(), m);
    ASSERT_CUDA_OK(cudaStreamSynchronize(this->stream));
    EXPECT_TRUE(same_bits(c_d.download(), c));
}

// An operand that does not fit its allocation fails on the device, as the library's kernel would:
// the error is sticky, and nothing was written.
TYPED_TEST(BlasGemm, OperandOutsideDeviceMemoryIsAnIllegalAddress) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    const T one = make_scalar<T>(1.0);
    // A 2 by 2 C with ldc 2 needs 4 elements, so the last one falls outside this allocation.
    device_array<T> a_d(4), b_d(4), c_d(3);  // C needs 4 elements
    ASSERT_CUDA_OK(cudaMemset(c_d.get(), 0, sizeof(T) * 3));
    // The call itself returns SUCCESS; the bad access shows up only when the stream is
    // synchronized.
    ASSERT_EQ(emulated_gemm(this->handle, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &one, a_d.get(), 2, b_d.get(), 2,
                            &one, c_d.get(), 2),
              CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(cudaStreamSynchronize(this->stream), cudaErrorIllegalAddress);
}

// A failure injected under each entry point's name is that call's answer, and nothing is enqueued.
TYPED_TEST(BlasGemm, InjectedFailureDoesNoWork) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    // Each name must match the entry point that emulated_gemm calls for T, or the injection would
    // miss the call.
    const char* name = std::is_same_v<T, float>       ? "cublasSgemm_v2"
                       : std::is_same_v<T, double>    ? "cublasDgemm_v2"
                       : std::is_same_v<T, cuComplex> ? "cublasCgemm3m"
                                                      : "cublasZgemm_v2";
    const T one = make_scalar<T>(1.0);
    const std::vector<T> c_before = seeded_values<T>(4, 10);
    device_array<T> a_d(seeded_values<T>(4, 11)), b_d(seeded_values<T>(4, 12)), c_d(c_before);
    // The second call below succeeds, so this injection answers exactly one call.
    vemto_test::inject_fault(name, 1, CUBLAS_STATUS_EXECUTION_FAILED);
    EXPECT_EQ(emulated_gemm(this->handle, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &one, a_d.get(), 2, b_d.get(), 2,
                            &one, c_d.get(), 2),
              CUBLAS_STATUS_EXECUTION_FAILED);
    ASSERT_CUDA_OK(cudaStreamSynchronize(this->stream));
    // C is unchanged after the synchronize, so the failed call enqueued nothing that wrote it.
    EXPECT_TRUE(same_bits(c_d.download(), c_before));
    EXPECT_EQ(emulated_gemm(this->handle, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &one, a_d.get(), 2, b_d.get(), 2,
                            &one, c_d.get(), 2),
              CUBLAS_STATUS_SUCCESS);
}

// The three-multiplication product needs compute capability 5.0.
TEST(BlasGemm3m, RefusedBelowComputeCapability50) {
    VEMTO_REQUIRE_EMULATOR();
    vemto_test::configure_devices({35});
    cublasHandle_t handle = nullptr;
    ASSERT_EQ(cublasCreate(&handle), CUBLAS_STATUS_SUCCESS);
    const cuComplex one = make_scalar<cuComplex>(1.0);
    void* memory = nullptr;
    // 256 bytes hold 32 cuComplex values, so A at 0, B at 4 and C at 8 are non-overlapping 2 by 2
    // blocks.
    ASSERT_CUDA_OK(cudaMalloc(&memory, 256));
    auto* data = static_cast<cuComplex*>(memory);
    // Called directly with enum operations rather than through emulated_gemm, and it is expected
    // to be refused before any work is done.
    EXPECT_EQ(cublasCgemm3m(handle, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &one, data, 2, data + 4, 2, &one,
                            data + 8, 2),
              CUBLAS_STATUS_ARCH_MISMATCH);
    cudaFree(memory);
    cublasDestroy(handle);
    vemto_test::reset_platform();
}

}  // namespace
