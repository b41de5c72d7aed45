// The emulated mixed-precision calls cublasGemmEx_64, cublasGemmStridedBatchedEx_64 and
// cublasDotEx_64: against direct CBLAS calls for the BLAS types, against the documented loop
// arithmetic for half, bfloat16 and 8-bit integers, the documented tables of type combinations
// (every other combination NOT_SUPPORTED), argument checks, pointer modes, stream order and faults.
#include <gtest/gtest.h>

#include <cblas.h>
#include <cuComplex.h>
#include <cublas_v2.h>
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <tuple>
#include <vector>

#include "blas_test_support.h"

namespace {

using vemto_test::blas_fixture;
using vemto_test::device_array;
using vemto_test::make_scalar;
using vemto_test::same_bits;
using vemto_test::seeded_values;

template <typename T>
struct ex_type;
template <>
struct ex_type<float> {
    static constexpr cudaDataType data = CUDA_R_32F;
    static constexpr cublasComputeType_t compute = CUBLAS_COMPUTE_32F;
};
template <>
struct ex_type<double> {
    static constexpr cudaDataType data = CUDA_R_64F;
    static constexpr cublasComputeType_t compute = CUBLAS_COMPUTE_64F;
};
template <>
struct ex_type<cuComplex> {
    static constexpr cudaDataType data = CUDA_C_32F;
    static constexpr cublasComputeType_t compute = CUBLAS_COMPUTE_32F;
};
template <>
struct ex_type<cuDoubleComplex> {
    static constexpr cudaDataType data = CUDA_C_64F;
    static constexpr cublasComputeType_t compute = CUBLAS_COMPUTE_64F;
};

CBLAS_TRANSPOSE to_cblas(cublasOperation_t op) {
    return op == CUBLAS_OP_N ? CblasNoTrans : op == CUBLAS_OP_T ? CblasTrans : CblasConjTrans;
}

void direct_gemm(cublasOperation_t ta, cublasOperation_t tb, int m, int n, int k, float alpha, const float* a,
                 int lda, const float* b, int ldb, float beta, float* c, int ldc) {
    cblas_sgemm(CblasColMajor, to_cblas(ta), to_cblas(tb), m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}
void direct_gemm(cublasOperation_t ta, cublasOperation_t tb, int m, int n, int k, double alpha,
                 const double* a, int lda, const double* b, int ldb, double beta, double* c, int ldc) {
    cblas_dgemm(CblasColMajor, to_cblas(ta), to_cblas(tb), m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}
void direct_gemm(cublasOperation_t ta, cublasOperation_t tb, int m, int n, int k, cuComplex alpha,
                 const cuComplex* a, int lda, const cuComplex* b, int ldb, cuComplex beta, cuComplex* c,
                 int ldc) {
    cblas_cgemm(CblasColMajor, to_cblas(ta), to_cblas(tb), m, n, k, &alpha, a, lda, b, ldb, &beta, c, ldc);
}
void direct_gemm(cublasOperation_t ta, cublasOperation_t tb, int m, int n, int k, cuDoubleComplex alpha,
                 const cuDoubleComplex* a, int lda, const cuDoubleComplex* b, int ldb, cuDoubleComplex beta,
                 cuDoubleComplex* c, int ldc) {
    cblas_zgemm(CblasColMajor, to_cblas(ta), to_cblas(tb), m, n, k, &alpha, a, lda, b, ldb, &beta, c, ldc);
}

float direct_dot(int n, const float* x, int incx, const float* y, int incy) {
    return cblas_sdot(n, x, incx, y, incy);
}
double direct_dot(int n, const double* x, int incx, const double* y, int incy) {
    return cblas_ddot(n, x, incx, y, incy);
}
cuComplex direct_dot(int n, const cuComplex* x, int incx, const cuComplex* y, int incy) {
    cuComplex result;
    cblas_cdotu_sub(n, x, incx, y, incy, &result);
    return result;
}
cuDoubleComplex direct_dot(int n, const cuDoubleComplex* x, int incx, const cuDoubleComplex* y, int incy) {
    cuDoubleComplex result;
    cblas_zdotu_sub(n, x, incx, y, incy, &result);
    return result;
}

template <typename T>
class BlasEx : public blas_fixture {};

using element_types = ::testing::Types<float, double, cuComplex, cuDoubleComplex>;
TYPED_TEST_SUITE(BlasEx, element_types);

TYPED_TEST(BlasEx, GemmExEqualsDirectCblas) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    const int m = 5, n = 4, k = 3;
    const T alpha = make_scalar<T>(0.75, -0.5), beta = make_scalar<T>(-1.25, 0.25);
    for (cublasOperation_t ta : {CUBLAS_OP_N, CUBLAS_OP_T, CUBLAS_OP_C}) {
        for (cublasOperation_t tb : {CUBLAS_OP_N, CUBLAS_OP_T, CUBLAS_OP_C}) {
            SCOPED_TRACE(testing::Message() << "transa " << ta << " transb " << tb);
            const int lda = (ta == CUBLAS_OP_N ? m : k) + 2, ldb = (tb == CUBLAS_OP_N ? k : n) + 1,
                      ldc = m + 3;
            const std::vector<T> a = seeded_values<T>(std::size_t(lda) * 5, 1);
            const std::vector<T> b = seeded_values<T>(std::size_t(ldb) * 5, 2);
            std::vector<T> c = seeded_values<T>(std::size_t(ldc) * n, 3);
            device_array<T> a_d(a), b_d(b), c_d(c);
            ASSERT_EQ(cublasGemmEx_64(this->handle, ta, tb, m, n, k, &alpha, a_d.get(), ex_type<T>::data, lda,
                                      b_d.get(), ex_type<T>::data, ldb, &beta, c_d.get(), ex_type<T>::data,
                                      ldc, ex_type<T>::compute, CUBLAS_GEMM_DEFAULT),
                      CUBLAS_STATUS_SUCCESS);
            direct_gemm(ta, tb, m, n, k, alpha, a.data(), lda, b.data(), ldb, beta, c.data(), ldc);
            ASSERT_CUDA_OK(cudaStreamSynchronize(this->stream));
            EXPECT_TRUE(same_bits(c_d.download(), c));
        }
    }
}

// A batched product is the loop of its products, each at its stride (here with gaps between them).
TYPED_TEST(BlasEx, StridedBatchedEqualsALoopOfDirectProducts) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    const int m = 3, n = 2, k = 4, batches = 3;
    const long long stride_a = m * k + 1, stride_b = k * n + 2, stride_c = m * n + 3;
    const T alpha = make_scalar<T>(1.5, 0.5), beta = make_scalar<T>(0.5, -1.0);
    const std::vector<T> a = seeded_values<T>(stride_a * batches, 8),
                         b = seeded_values<T>(stride_b * batches, 9);
    std::vector<T> c = seeded_values<T>(stride_c * batches, 10);
    device_array<T> a_d(a), b_d(b), c_d(c);
    ASSERT_EQ(cublasGemmStridedBatchedEx_64(
                  this->handle, CUBLAS_OP_N, CUBLAS_OP_T, m, n, k, &alpha, a_d.get(), ex_type<T>::data, m,
                  stride_a, b_d.get(), ex_type<T>::data, n, stride_b, &beta, c_d.get(), ex_type<T>::data, m,
                  stride_c, batches, ex_type<T>::compute, CUBLAS_GEMM_DEFAULT_TENSOR_OP),
              CUBLAS_STATUS_SUCCESS);
    for (int batch = 0; batch < batches; ++batch) {
        direct_gemm(CUBLAS_OP_N, CUBLAS_OP_T, m, n, k, alpha, a.data() + batch * stride_a, m,
                    b.data() + batch * stride_b, n, beta, c.data() + batch * stride_c, m);
    }
    ASSERT_CUDA_OK(cudaStreamSynchronize(this->stream));
    EXPECT_TRUE(same_bits(c_d.download(), c));
}

// The dot product without conjugation, in both pointer modes, with positive and negative increments.
TYPED_TEST(BlasEx, DotExEqualsDirectCblas) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    const int n = 7;
    const std::vector<T> x = seeded_values<T>(n * 2, 11), y = seeded_values<T>(n * 3, 12);
    device_array<T> x_d(x), y_d(y), result_d(1);
    for (const int incy : {3, -3}) {
        SCOPED_TRACE(incy);
        const T expected = direct_dot(n, x.data(), 2, y.data(), incy);
        T result = make_scalar<T>(99.0);
        ASSERT_EQ(cublasDotEx_64(this->handle, n, x_d.get(), ex_type<T>::data, 2, y_d.get(), ex_type<T>::data,
                                 incy, &result, ex_type<T>::data, ex_type<T>::data),
                  CUBLAS_STATUS_SUCCESS);
        // Host pointer mode: the value is there when the call returns.
        EXPECT_TRUE(same_bits(std::vector<T>{result}, std::vector<T>{expected}));

        ASSERT_EQ(cublasSetPointerMode(this->handle, CUBLAS_POINTER_MODE_DEVICE), CUBLAS_STATUS_SUCCESS);
        ASSERT_EQ(cublasDotEx_64(this->handle, n, x_d.get(), ex_type<T>::data, 2, y_d.get(), ex_type<T>::data,
                                 incy, result_d.get(), ex_type<T>::data, ex_type<T>::data),
                  CUBLAS_STATUS_SUCCESS);
        ASSERT_EQ(cublasSetPointerMode(this->handle, CUBLAS_POINTER_MODE_HOST), CUBLAS_STATUS_SUCCESS);
        ASSERT_CUDA_OK(cudaStreamSynchronize(this->stream));
        EXPECT_TRUE(same_bits(result_d.download(), std::vector<T>{expected}));
    }
    // No elements: zero.
    T result = make_scalar<T>(99.0);
    ASSERT_EQ(cublasDotEx_64(this->handle, 0, x_d.get(), ex_type<T>::data, 1, y_d.get(), ex_type<T>::data, 1,
                             &result, ex_type<T>::data, ex_type<T>::data),
              CUBLAS_STATUS_SUCCESS);
    EXPECT_TRUE(same_bits(std::vector<T>{result}, std::vector<T>{make_scalar<T>(0.0)}));
}

// Operands that each end where their allocation ends, over a run of sizes: the product and the dot
// product still equal CBLAS, and the backend finds room for whatever it reads past an operand.
TYPED_TEST(BlasEx, OperandsThatEndTheirAllocations) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    using vemto_test::operand_at_allocation_end;
    const T alpha = make_scalar<T>(0.75, -0.5), beta = make_scalar<T>(-1.25, 0.25);
    for (int order = 1; order <= 20; ++order) {
        SCOPED_TRACE(testing::Message() << "order " << order);
        const std::size_t count = std::size_t(order) * order;
        const operand_at_allocation_end<T> a(seeded_values<T>(count, 13)), b(seeded_values<T>(count, 14)),
            c(seeded_values<T>(count, 15));
        ASSERT_EQ(
            cublasGemmEx_64(this->handle, CUBLAS_OP_T, CUBLAS_OP_N, order, order, order, &alpha, a.device(),
                            ex_type<T>::data, order, b.device(), ex_type<T>::data, order, &beta, c.device(),
                            ex_type<T>::data, order, ex_type<T>::compute, CUBLAS_GEMM_DEFAULT),
            CUBLAS_STATUS_SUCCESS);
        direct_gemm(CUBLAS_OP_T, CUBLAS_OP_N, order, order, order, alpha, a.host(), order, b.host(), order,
                    beta, c.host(), order);
        // The dot product over the whole of both arrays, up to their last elements.
        T result = make_scalar<T>(99.0);
        ASSERT_EQ(
            cublasDotEx_64(this->handle, static_cast<long long>(count), a.device(), ex_type<T>::data, 1,
                           b.device(), ex_type<T>::data, 1, &result, ex_type<T>::data, ex_type<T>::data),
            CUBLAS_STATUS_SUCCESS);
        const T expected = direct_dot(static_cast<int>(count), a.host(), 1, b.host(), 1);
        EXPECT_TRUE(same_bits(std::vector<T>{result}, std::vector<T>{expected}));
        ASSERT_CUDA_OK(cudaStreamSynchronize(this->stream));
        EXPECT_TRUE(same_bits(c.device_values(), c.host_values()));
    }
}

// Alpha and beta in device memory are read when the work runs.
TYPED_TEST(BlasEx, GemmExDevicePointerMode) {
    VEMTO_REQUIRE_EMULATOR();
    using T = TypeParam;
    const int m = 2, n = 3, k = 2;
    const std::vector<T> a = seeded_values<T>(m * k, 13), b = seeded_values<T>(k * n, 14);
    std::vector<T> c = seeded_values<T>(m * n, 15);
    const T alpha = make_scalar<T>(-2.0, 1.0), beta = make_scalar<T>(0.5);
    device_array<T> a_d(a), b_d(b), c_d(c), alpha_d(std::vector<T>{alpha}), beta_d(std::vector<T>{beta});
    ASSERT_EQ(cublasSetPointerMode(this->handle, CUBLAS_POINTER_MODE_DEVICE), CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cublasGemmEx_64(this->handle, CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, alpha_d.get(), a_d.get(),
                              ex_type<T>::data, m, b_d.get(), ex_type<T>::data, k, beta_d.get(), c_d.get(),
                              ex_type<T>::data, m, ex_type<T>::compute, CUBLAS_GEMM_DEFAULT),
              CUBLAS_STATUS_SUCCESS);
    direct_gemm(CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, alpha, a.data(), m, b.data(), k, beta, c.data(), m);
    ASSERT_CUDA_OK(cudaStreamSynchronize(this->stream));
    EXPECT_TRUE(same_bits(c_d.download(), c));
}

// ---- the documented tables -------------------------------------------------------------------------

const cudaDataType all_data_types[] = {CUDA_R_16F, CUDA_R_16BF, CUDA_R_8I, CUDA_R_32I, CUDA_R_32F,
                                       CUDA_R_64F, CUDA_C_16F,  CUDA_C_8I, CUDA_C_32F, CUDA_C_64F};
const cublasComputeType_t all_compute_types[] = {CUBLAS_COMPUTE_16F,
                                                 CUBLAS_COMPUTE_16F_PEDANTIC,
                                                 CUBLAS_COMPUTE_32F,
                                                 CUBLAS_COMPUTE_32F_PEDANTIC,
                                                 CUBLAS_COMPUTE_32F_FAST_16F,
                                                 CUBLAS_COMPUTE_32F_FAST_16BF,
                                                 CUBLAS_COMPUTE_32F_FAST_TF32,
                                                 CUBLAS_COMPUTE_32F_EMULATED_16BFX9,
                                                 CUBLAS_COMPUTE_64F,
                                                 CUBLAS_COMPUTE_64F_PEDANTIC,
                                                 CUBLAS_COMPUTE_64F_EMULATED_FIXEDPOINT,
                                                 CUBLAS_COMPUTE_32I,
                                                 CUBLAS_COMPUTE_32I_PEDANTIC};

// (compute type, A and B type, C type) as the reference lists them for cublasGemmEx and
// cublasGemmStridedBatchedEx.
std::set<std::tuple<int, int, int>> documented_gemm_combinations() {
    std::set<std::tuple<int, int, int>> rows;
    for (auto compute : {CUBLAS_COMPUTE_16F, CUBLAS_COMPUTE_16F_PEDANTIC})
        rows.insert({compute, CUDA_R_16F, CUDA_R_16F});
    for (auto compute : {CUBLAS_COMPUTE_32I, CUBLAS_COMPUTE_32I_PEDANTIC})
        rows.insert({compute, CUDA_R_8I, CUDA_R_32I});
    for (auto compute : {CUBLAS_COMPUTE_32F, CUBLAS_COMPUTE_32F_PEDANTIC}) {
        for (auto pair : {std::pair{CUDA_R_16BF, CUDA_R_16BF}, std::pair{CUDA_R_16F, CUDA_R_16F},
                          std::pair{CUDA_R_8I, CUDA_R_32F}, std::pair{CUDA_R_16BF, CUDA_R_32F},
                          std::pair{CUDA_R_16F, CUDA_R_32F}, std::pair{CUDA_R_32F, CUDA_R_32F},
                          std::pair{CUDA_C_8I, CUDA_C_32F}, std::pair{CUDA_C_32F, CUDA_C_32F}}) {
            rows.insert({compute, pair.first, pair.second});
        }
    }
    for (auto compute : {CUBLAS_COMPUTE_32F_FAST_16F, CUBLAS_COMPUTE_32F_FAST_16BF,
                         CUBLAS_COMPUTE_32F_FAST_TF32, CUBLAS_COMPUTE_32F_EMULATED_16BFX9}) {
        rows.insert({compute, CUDA_R_32F, CUDA_R_32F});
        rows.insert({compute, CUDA_C_32F, CUDA_C_32F});
    }
    for (auto compute :
         {CUBLAS_COMPUTE_64F, CUBLAS_COMPUTE_64F_PEDANTIC, CUBLAS_COMPUTE_64F_EMULATED_FIXEDPOINT}) {
        rows.insert({compute, CUDA_R_64F, CUDA_R_64F});
        rows.insert({compute, CUDA_C_64F, CUDA_C_64F});
    }
    return rows;
}

using BlasExTables = blas_fixture;

TEST_F(BlasExTables, GemmCombinations) {
    VEMTO_REQUIRE_EMULATOR();
    const auto documented = documented_gemm_combinations();
    // 2 x 2 x 2 products of zeros; 16 bytes hold one scalar of any scale type.
    device_array<unsigned char> a(64), b(64), c(64);
    ASSERT_CUDA_OK(cudaMemset(a.get(), 0, 64));
    ASSERT_CUDA_OK(cudaMemset(b.get(), 0, 64));
    const unsigned char alpha[16] = {}, beta[16] = {};
    int accepted = 0;
    for (const cublasComputeType_t compute : all_compute_types) {
        for (const cudaDataType ab : all_data_types) {
            for (const cudaDataType c_type : all_data_types) {
                SCOPED_TRACE(testing::Message() << "compute " << compute << " A/B " << ab << " C " << c_type);
                const bool supported = documented.count({compute, ab, c_type}) != 0;
                const cublasStatus_t expected =
                    supported ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_NOT_SUPPORTED;
                EXPECT_EQ(
                    cublasGemmEx_64(handle, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, alpha, a.get(), ab, 2, b.get(),
                                    ab, 2, beta, c.get(), c_type, 2, compute, CUBLAS_GEMM_DEFAULT),
                    expected);
                EXPECT_EQ(
                    cublasGemmStridedBatchedEx_64(handle, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, alpha, a.get(),
                                                  ab, 2, 0, b.get(), ab, 2, 0, beta, c.get(), c_type, 2, 0, 2,
                                                  compute, CUBLAS_GEMM_DEFAULT_TENSOR_OP),
                    expected);
                accepted += supported ? 1 : 0;
            }
        }
    }
    EXPECT_EQ(accepted, 34);
    // A and B of different types are no combination; neither is an unknown algorithm.
    EXPECT_EQ(
        cublasGemmEx_64(handle, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, alpha, a.get(), CUDA_R_16F, 2, b.get(),
                        CUDA_R_32F, 2, beta, c.get(), CUDA_R_32F, 2, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT),
        CUBLAS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(cublasGemmEx_64(handle, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, alpha, a.get(), CUDA_R_32F, 2,
                              b.get(), CUDA_R_32F, 2, beta, c.get(), CUDA_R_32F, 2, CUBLAS_COMPUTE_32F,
                              static_cast<cublasGemmAlgo_t>(50)),
              CUBLAS_STATUS_NOT_SUPPORTED);
    ASSERT_CUDA_OK(cudaStreamSynchronize(stream));
}

TEST_F(BlasExTables, DotCombinations) {
    VEMTO_REQUIRE_EMULATOR();
    const std::set<std::tuple<int, int, int>> documented = {
        {CUDA_R_16F, CUDA_R_16F, CUDA_R_32F}, {CUDA_R_16BF, CUDA_R_16BF, CUDA_R_32F},
        {CUDA_R_32F, CUDA_R_32F, CUDA_R_32F}, {CUDA_C_32F, CUDA_C_32F, CUDA_C_32F},
        {CUDA_R_64F, CUDA_R_64F, CUDA_R_64F}, {CUDA_C_64F, CUDA_C_64F, CUDA_C_64F}};
    device_array<unsigned char> x(64), y(64);
    ASSERT_CUDA_OK(cudaMemset(x.get(), 0, 64));
    ASSERT_CUDA_OK(cudaMemset(y.get(), 0, 64));
    for (const cudaDataType xy : all_data_types) {
        for (const cudaDataType result_type : all_data_types) {
            for (const cudaDataType execution : all_data_types) {
                SCOPED_TRACE(testing::Message()
                             << "x/y " << xy << " result " << result_type << " execution " << execution);
                unsigned char result[16] = {};
                const bool supported = documented.count({xy, result_type, execution}) != 0;
                EXPECT_EQ(
                    cublasDotEx_64(handle, 2, x.get(), xy, 1, y.get(), xy, 1, result, result_type, execution),
                    supported ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_NOT_SUPPORTED);
            }
        }
    }
    // The contraction's dot product of half vectors in half precision is no documented combination.
    unsigned char result[16] = {};
    EXPECT_EQ(cublasDotEx_64(handle, 2, x.get(), CUDA_R_16F, 1, y.get(), CUDA_R_16F, 1, result, CUDA_R_16F,
                             CUDA_R_16F),
              CUBLAS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(cublasDotEx_64(handle, 2, x.get(), CUDA_R_32F, 1, y.get(), CUDA_R_64F, 1, result, CUDA_R_32F,
                             CUDA_R_32F),
              CUBLAS_STATUS_NOT_SUPPORTED);
}

// ---- the loop arithmetic ---------------------------------------------------------------------------

uint16_t half_bits(double value) {
    return static_cast<__half_raw>(__double2half(value)).x;
}
double half_value(uint16_t bits) {
    __half_raw raw;
    raw.x = bits;
    return __half2float(__half(raw));
}

// CUBLAS_COMPUTE_16F: every product and every partial sum rounded to half. 1 + 2^-11 is a tie that
// rounds back to 1, so adding eight such terms one by one leaves 1, where single-precision
// accumulation (CUBLAS_COMPUTE_32F with half data) keeps 1 + 8 x 2^-11 = 1.00390625, a half.
TEST_F(BlasExTables, HalfAccumulationRoundsEveryStep) {
    VEMTO_REQUIRE_EMULATOR();
    const int k = 9;
    std::vector<uint16_t> a(k, half_bits(0x1p-11)), b(k, half_bits(1.0));
    a[0] = half_bits(1.0);
    device_array<uint16_t> a_d(a), b_d(b), c_d(1);
    const uint16_t one = half_bits(1.0), zero = half_bits(0.0);
    ASSERT_EQ(cublasGemmEx_64(handle, CUBLAS_OP_T, CUBLAS_OP_N, 1, 1, k, &one, a_d.get(), CUDA_R_16F, k,
                              b_d.get(), CUDA_R_16F, k, &zero, c_d.get(), CUDA_R_16F, 1, CUBLAS_COMPUTE_16F,
                              CUBLAS_GEMM_DEFAULT),
              CUBLAS_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaStreamSynchronize(stream));
    EXPECT_EQ(half_value(c_d.download()[0]), 1.0);

    const float one_single = 1.0f, zero_single = 0.0f;
    ASSERT_EQ(cublasGemmEx_64(handle, CUBLAS_OP_T, CUBLAS_OP_N, 1, 1, k, &one_single, a_d.get(), CUDA_R_16F,
                              k, b_d.get(), CUDA_R_16F, k, &zero_single, c_d.get(), CUDA_R_16F, 1,
                              CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT),
              CUBLAS_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaStreamSynchronize(stream));
    EXPECT_EQ(half_value(c_d.download()[0]), 1.0 + 8 * 0x1p-11);

    // Half alpha and beta: C = 2 * sum + 0.5 * C, each step rounded to half.
    const uint16_t two = half_bits(2.0), half = half_bits(0.5);
    c_d.upload({half_bits(3.0)});
    ASSERT_EQ(cublasGemmEx_64(handle, CUBLAS_OP_T, CUBLAS_OP_N, 1, 1, k, &two, a_d.get(), CUDA_R_16F, k,
                              b_d.get(), CUDA_R_16F, k, &half, c_d.get(), CUDA_R_16F, 1, CUBLAS_COMPUTE_16F,
                              CUBLAS_GEMM_DEFAULT),
              CUBLAS_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaStreamSynchronize(stream));
    EXPECT_EQ(half_value(c_d.download()[0]), 3.5);
}

// 8-bit integers into 32-bit integers (exact, wrapping), bfloat16 in single precision, and the
// half-precision dot product executed in single precision.
TEST_F(BlasExTables, IntegerBfloatAndHalfDotLoops) {
    VEMTO_REQUIRE_EMULATOR();
    // A 2 x 3 (column-major), B 3 x 2.
    const std::vector<int8_t> a = {1, -2, 3, 4, -128, 127}, b = {5, 6, -7, 8, 9, 10};
    device_array<int8_t> a_d(a), b_d(b);
    device_array<int32_t> c_d(4);
    const int32_t alpha = 2, beta = 0;
    ASSERT_EQ(cublasGemmEx_64(handle, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 3, &alpha, a_d.get(), CUDA_R_8I, 2,
                              b_d.get(), CUDA_R_8I, 3, &beta, c_d.get(), CUDA_R_32I, 2, CUBLAS_COMPUTE_32I,
                              CUBLAS_GEMM_DEFAULT),
              CUBLAS_STATUS_SUCCESS);
    std::vector<int32_t> expected(4, 0);
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 2; ++col)
            for (int inner = 0; inner < 3; ++inner)
                expected[row + 2 * col] += 2 * a[row + 2 * inner] * b[inner + 3 * col];
    ASSERT_CUDA_OK(cudaStreamSynchronize(stream));
    EXPECT_EQ(c_d.download(), expected);

    // bfloat16: 1.5 x 2 + 0.25 x 4 = 4, exact in every step.
    std::vector<__nv_bfloat16> x = {__float2bfloat16(1.5f), __float2bfloat16(0.25f)};
    std::vector<__nv_bfloat16> y = {__float2bfloat16(2.0f), __float2bfloat16(4.0f)};
    device_array<__nv_bfloat16> x_d(x), y_d(y), z_d(1);
    device_array<float> f_d(1);
    const float one = 1.0f, zero = 0.0f;
    ASSERT_EQ(cublasGemmEx_64(handle, CUBLAS_OP_T, CUBLAS_OP_N, 1, 1, 2, &one, x_d.get(), CUDA_R_16BF, 2,
                              y_d.get(), CUDA_R_16BF, 2, &zero, f_d.get(), CUDA_R_32F, 1, CUBLAS_COMPUTE_32F,
                              CUBLAS_GEMM_DEFAULT),
              CUBLAS_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaStreamSynchronize(stream));
    EXPECT_EQ(f_d.download()[0], 4.0f);
    __nv_bfloat16 dot;
    ASSERT_EQ(cublasDotEx_64(handle, 2, x_d.get(), CUDA_R_16BF, 1, y_d.get(), CUDA_R_16BF, 1, &dot,
                             CUDA_R_16BF, CUDA_R_32F),
              CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(__bfloat162float(dot), 4.0f);

    // Half dot in single precision: 1 + 8 x 2^-11 survives, unlike half accumulation.
    std::vector<uint16_t> h(9, half_bits(0x1p-11)), ones(9, half_bits(1.0));
    h[0] = half_bits(1.0);
    device_array<uint16_t> h_d(h), ones_d(ones);
    uint16_t half_dot = 0;
    ASSERT_EQ(cublasDotEx_64(handle, 9, h_d.get(), CUDA_R_16F, 1, ones_d.get(), CUDA_R_16F, 1, &half_dot,
                             CUDA_R_16F, CUDA_R_32F),
              CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(half_value(half_dot), 1.0 + 8 * 0x1p-11);
}

// ---- checks, order and faults ------------------------------------------------------------------------

TEST_F(BlasExTables, ArgumentChecksComeBeforeAnyWork) {
    VEMTO_REQUIRE_EMULATOR();
    device_array<float> a(16), b(16), c(16);
    const float alpha = 1.0f, beta = 0.0f;
    const auto gemm = [&](cublasOperation_t ta, int64_t m, int64_t n, int64_t k, const float* al, int64_t lda,
                          int64_t ldb, int64_t ldc) {
        return cublasGemmEx_64(handle, ta, CUBLAS_OP_N, m, n, k, al, a.get(), CUDA_R_32F, lda, b.get(),
                               CUDA_R_32F, ldb, &beta, c.get(), CUDA_R_32F, ldc, CUBLAS_COMPUTE_32F,
                               CUBLAS_GEMM_DEFAULT);
    };
    EXPECT_EQ(gemm(static_cast<cublasOperation_t>(7), 2, 2, 2, &alpha, 2, 2, 2), CUBLAS_STATUS_INVALID_VALUE);
    EXPECT_EQ(gemm(CUBLAS_OP_N, -1, 2, 2, &alpha, 2, 2, 2), CUBLAS_STATUS_INVALID_VALUE);
    EXPECT_EQ(gemm(CUBLAS_OP_N, 3, 2, 2, &alpha, 2, 2, 3), CUBLAS_STATUS_INVALID_VALUE);  // lda < m
    EXPECT_EQ(gemm(CUBLAS_OP_T, 2, 2, 3, &alpha, 2, 3, 2), CUBLAS_STATUS_INVALID_VALUE);  // lda < k
    EXPECT_EQ(gemm(CUBLAS_OP_N, 2, 2, 3, &alpha, 2, 2, 2), CUBLAS_STATUS_INVALID_VALUE);  // ldb < k
    EXPECT_EQ(gemm(CUBLAS_OP_N, 3, 2, 2, &alpha, 3, 2, 2), CUBLAS_STATUS_INVALID_VALUE);  // ldc < m
    EXPECT_EQ(gemm(CUBLAS_OP_N, 2, 2, 2, nullptr, 2, 2, 2), CUBLAS_STATUS_INVALID_VALUE);
    EXPECT_EQ(cublasGemmStridedBatchedEx_64(handle, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &alpha, a.get(),
                                            CUDA_R_32F, 2, 4, b.get(), CUDA_R_32F, 2, 4, &beta, c.get(),
                                            CUDA_R_32F, 2, 4, -1, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT),
              CUBLAS_STATUS_INVALID_VALUE);
    EXPECT_EQ(cublasDotEx_64(handle, 2, a.get(), CUDA_R_32F, 1, b.get(), CUDA_R_32F, 1, nullptr, CUDA_R_32F,
                             CUDA_R_32F),
              CUBLAS_STATUS_INVALID_VALUE);
    cublasHandle_t destroyed = nullptr;
    ASSERT_EQ(cublasCreate(&destroyed), CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cublasDestroy(destroyed), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(cublasGemmEx_64(destroyed, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &alpha, a.get(), CUDA_R_32F, 2,
                              b.get(), CUDA_R_32F, 2, &beta, c.get(), CUDA_R_32F, 2, CUBLAS_COMPUTE_32F,
                              CUBLAS_GEMM_DEFAULT),
              CUBLAS_STATUS_NOT_INITIALIZED);
}

// The products run in stream order: they see the copy enqueued before them, and a copy enqueued
// after them sees their result, without a wait in between.
TEST_F(BlasExTables, RunInStreamOrder) {
    VEMTO_REQUIRE_EMULATOR();
    const int m = 3, n = 2, k = 2;
    const std::vector<float> a = seeded_values<float>(m * k, 16), b = seeded_values<float>(k * n, 17);
    std::vector<float> expected(m * n, 0.0f);
    direct_gemm(CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, 1.0f, a.data(), m, b.data(), k, 0.0f, expected.data(), m);
    device_array<float> a_d(m * k), b_d(b), c_d(m * n);
    std::vector<float> result(m * n, 9.0f);
    const float one = 1.0f, zero = 0.0f;
    ASSERT_CUDA_OK(
        cudaMemcpyAsync(a_d.get(), a.data(), sizeof(float) * a.size(), cudaMemcpyHostToDevice, stream));
    ASSERT_EQ(cublasGemmStridedBatchedEx_64(handle, CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, &one, a_d.get(),
                                            CUDA_R_32F, m, 0, b_d.get(), CUDA_R_32F, k, 0, &zero, c_d.get(),
                                            CUDA_R_32F, m, 0, 1, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT),
              CUBLAS_STATUS_SUCCESS);
    ASSERT_CUDA_OK(cudaMemcpyAsync(result.data(), c_d.get(), sizeof(float) * result.size(),
                                   cudaMemcpyDeviceToHost, stream));
    ASSERT_CUDA_OK(cudaStreamSynchronize(stream));
    EXPECT_TRUE(same_bits(result, expected));
}

// A failure injected under each entry point's name is that call's answer, and nothing is enqueued.
TEST_F(BlasExTables, InjectedFailureDoesNoWork) {
    VEMTO_REQUIRE_EMULATOR();
    device_array<float> a(std::vector<float>(4, 1.0f)), b(std::vector<float>(4, 1.0f)),
        c(std::vector<float>(4, 7.0f));
    const float one = 1.0f, zero = 0.0f;
    float dot = 5.0f;
    for (const char* name : {"cublasGemmEx_64", "cublasGemmStridedBatchedEx_64", "cublasDotEx_64"}) {
        SCOPED_TRACE(name);
        vemto_test::inject_fault(name, 1, CUBLAS_STATUS_EXECUTION_FAILED);
        EXPECT_EQ(
            cublasGemmEx_64(handle, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &one, a.get(), CUDA_R_32F, 2, b.get(),
                            CUDA_R_32F, 2, &zero, c.get(), CUDA_R_32F, 2, CUBLAS_COMPUTE_32F,
                            CUBLAS_GEMM_DEFAULT),
            std::string(name) == "cublasGemmEx_64" ? CUBLAS_STATUS_EXECUTION_FAILED : CUBLAS_STATUS_SUCCESS);
        EXPECT_EQ(cublasGemmStridedBatchedEx_64(handle, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &one, a.get(),
                                                CUDA_R_32F, 2, 4, b.get(), CUDA_R_32F, 2, 4, &zero, c.get(),
                                                CUDA_R_32F, 2, 4, 1, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT),
                  std::string(name) == "cublasGemmStridedBatchedEx_64" ? CUBLAS_STATUS_EXECUTION_FAILED
                                                                       : CUBLAS_STATUS_SUCCESS);
        EXPECT_EQ(
            cublasDotEx_64(handle, 4, a.get(), CUDA_R_32F, 1, b.get(), CUDA_R_32F, 1, &dot, CUDA_R_32F,
                           CUDA_R_32F),
            std::string(name) == "cublasDotEx_64" ? CUBLAS_STATUS_EXECUTION_FAILED : CUBLAS_STATUS_SUCCESS);
        vemto_test::clear_faults();
    }
    ASSERT_CUDA_OK(cudaStreamSynchronize(stream));
    EXPECT_EQ(c.download(), std::vector<float>(4, 2.0f));
    EXPECT_EQ(dot, 4.0f);
}

}  // namespace
