// The mixed-precision ("Ex") calls: cublasGemmEx_64, cublasGemmStridedBatchedEx_64 and
// cublasDotEx_64, with exactly the combinations of data, compute and scale types that the cuBLAS
// reference lists for each; any other combination answers CUBLAS_STATUS_NOT_SUPPORTED.
//
// Single and double precision (real and complex) are computed by CBLAS (OpenBLAS), a batched product
// as a loop of products. The other documented types have no BLAS routine and are computed by plain
// loops, in this arithmetic:
//  - CUBLAS_COMPUTE_16F (half data, half alpha and beta): for each output element the products
//    a*b are taken in order of the inner index, each product rounded to half precision, then added
//    to a half-precision sum that is rounded after every addition (round to nearest even
//    throughout). The result is alpha*sum, rounded, plus beta*C (each rounded) when beta is not zero.
//  - single-precision compute with half, bfloat16 or 8-bit integer inputs: products and sums in
//    single precision, each rounded, then alpha*sum + beta*C in single precision, converted to the
//    output type by rounding to nearest even.
//  - CUBLAS_COMPUTE_32I: 32-bit integer products and sums, wrapping on overflow.
//  - cublasDotEx_64 of half or bfloat16 vectors executes in single precision (products and sums
//    rounded to single), the result rounded to the vector type.
// Products whose sizes leave 32-bit range answer CUBLAS_STATUS_NOT_SUPPORTED for the BLAS types
// (the BLAS routines take 32-bit sizes); the loops take any size.
#include "blas/blas_library.h"

#include "runtime/platform_state.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <atomic>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

namespace cuda_emulator::blas {
namespace {

// ---- The documented combinations --------------------------------------------------------------

// Compute types that the reference lists together in one row group.
enum class compute_family { half, int32, single, single_fast, double_precision, none };

compute_family family_of(cublasComputeType_t compute) {
    switch (compute) {
        case CUBLAS_COMPUTE_16F:
        case CUBLAS_COMPUTE_16F_PEDANTIC:
            return compute_family::half;
        case CUBLAS_COMPUTE_32I:
        case CUBLAS_COMPUTE_32I_PEDANTIC:
            return compute_family::int32;
        case CUBLAS_COMPUTE_32F:
        case CUBLAS_COMPUTE_32F_PEDANTIC:
            return compute_family::single;
        case CUBLAS_COMPUTE_32F_FAST_16F:
        case CUBLAS_COMPUTE_32F_FAST_16BF:
        case CUBLAS_COMPUTE_32F_FAST_TF32:
        case CUBLAS_COMPUTE_32F_EMULATED_16BFX9:
            return compute_family::single_fast;
        case CUBLAS_COMPUTE_64F:
        case CUBLAS_COMPUTE_64F_PEDANTIC:
        case CUBLAS_COMPUTE_64F_EMULATED_FIXEDPOINT:
            return compute_family::double_precision;
        default:
            return compute_family::none;
    }
}

struct gemm_combination {
    compute_family family;
    cudaDataType scale_type;  // of alpha and beta
    cudaDataType ab_type;     // of A and B
    cudaDataType c_type;
};

// The table of cublasGemmEx, which cublasGemmStridedBatchedEx shares.
constexpr gemm_combination gemm_combinations[] = {
    {compute_family::half, CUDA_R_16F, CUDA_R_16F, CUDA_R_16F},
    {compute_family::int32, CUDA_R_32I, CUDA_R_8I, CUDA_R_32I},
    {compute_family::single, CUDA_R_32F, CUDA_R_16BF, CUDA_R_16BF},
    {compute_family::single, CUDA_R_32F, CUDA_R_16F, CUDA_R_16F},
    {compute_family::single, CUDA_R_32F, CUDA_R_8I, CUDA_R_32F},
    {compute_family::single, CUDA_R_32F, CUDA_R_16BF, CUDA_R_32F},
    {compute_family::single, CUDA_R_32F, CUDA_R_16F, CUDA_R_32F},
    {compute_family::single, CUDA_R_32F, CUDA_R_32F, CUDA_R_32F},
    {compute_family::single, CUDA_C_32F, CUDA_C_8I, CUDA_C_32F},
    {compute_family::single, CUDA_C_32F, CUDA_C_32F, CUDA_C_32F},
    {compute_family::single_fast, CUDA_R_32F, CUDA_R_32F, CUDA_R_32F},
    {compute_family::single_fast, CUDA_C_32F, CUDA_C_32F, CUDA_C_32F},
    {compute_family::double_precision, CUDA_R_64F, CUDA_R_64F, CUDA_R_64F},
    {compute_family::double_precision, CUDA_C_64F, CUDA_C_64F, CUDA_C_64F},
};

const gemm_combination* find_gemm_combination(cudaDataType a_type, cudaDataType b_type, cudaDataType c_type,
                                              cublasComputeType_t compute) {
    if (a_type != b_type) return nullptr;
    const compute_family family = family_of(compute);
    for (const gemm_combination& row : gemm_combinations) {
        if (row.family == family && row.ab_type == a_type && row.c_type == c_type) return &row;
    }
    return nullptr;
}

// The algorithm selectors cuBLAS knows; each gives the same result.
bool is_gemm_algorithm(cublasGemmAlgo_t algo) {
    const int value = static_cast<int>(algo);
    return value == CUBLAS_GEMM_DEFAULT || (value >= CUBLAS_GEMM_ALGO0 && value <= CUBLAS_GEMM_ALGO23) ||
           (value >= CUBLAS_GEMM_DEFAULT_TENSOR_OP && value <= CUBLAS_GEMM_ALGO15_TENSOR_OP);
}

struct dot_combination {
    cudaDataType xy_type;
    cudaDataType result_type;
    cudaDataType execution_type;
};

constexpr dot_combination dot_combinations[] = {
    {CUDA_R_16F, CUDA_R_16F, CUDA_R_32F}, {CUDA_R_16BF, CUDA_R_16BF, CUDA_R_32F},
    {CUDA_R_32F, CUDA_R_32F, CUDA_R_32F}, {CUDA_C_32F, CUDA_C_32F, CUDA_C_32F},
    {CUDA_R_64F, CUDA_R_64F, CUDA_R_64F}, {CUDA_C_64F, CUDA_C_64F, CUDA_C_64F},
};

bool is_dot_combination(cudaDataType x_type, cudaDataType y_type, cudaDataType result_type,
                        cudaDataType execution_type) {
    if (x_type != y_type) return false;
    for (const dot_combination& row : dot_combinations) {
        if (row.xy_type == x_type && row.result_type == result_type && row.execution_type == execution_type)
            return true;
    }
    return false;
}

// ---- Scalars of any scale type ----------------------------------------------------------------

// alpha or beta of a scale type, by value (host mode) or by device address (device mode).
struct any_scalar {
    cudaDataType type = CUDA_R_32F;
    unsigned char host_bytes[16] = {};
    const void* device_address = nullptr;

    // The value, read inside the work, as a complex double (integers and halves exactly).
    std::complex<double> get() const {
        const void* source = device_address != nullptr ? device_address : host_bytes;
        switch (type) {
            case CUDA_R_16F: {
                __half value;
                std::memcpy(&value, source, sizeof value);
                return __half2float(value);
            }
            case CUDA_R_32I: {
                std::int32_t value;
                std::memcpy(&value, source, sizeof value);
                return static_cast<double>(value);
            }
            case CUDA_R_32F: {
                float value;
                std::memcpy(&value, source, sizeof value);
                return value;
            }
            case CUDA_C_32F: {
                float value[2];
                std::memcpy(value, source, sizeof value);
                return {value[0], value[1]};
            }
            case CUDA_R_64F: {
                double value;
                std::memcpy(&value, source, sizeof value);
                return value;
            }
            default: {
                double value[2];
                std::memcpy(value, source, sizeof value);
                return {value[0], value[1]};
            }
        }
    }
};

any_scalar take_any_scalar(cublasHandle_t handle, cudaDataType type, const void* pointer) {
    any_scalar taken;
    taken.type = type;
    if (handle->pointer_mode == CUBLAS_POINTER_MODE_DEVICE) {
        taken.device_address = pointer;
    } else {
        std::memcpy(taken.host_bytes, pointer, data_type_bytes(type));
    }
    return taken;
}

operand_span any_scalar_span(const char* name, const any_scalar& value) {
    return operand_span{value.device_address,
                        value.device_address != nullptr ? data_type_bytes(value.type) : 0, name};
}

// ---- Element access for the loops --------------------------------------------------------------

double round_to_half(double value) {
    return __half2float(__double2half(value));
}

// Element `index` of an array of `type` as a complex float (every loop input fits a float exactly).
std::complex<float> load(cudaDataType type, const void* data, std::int64_t index) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    switch (type) {
        case CUDA_R_16F: {
            __half value;
            std::memcpy(&value, bytes + index * 2, 2);
            return __half2float(value);
        }
        case CUDA_R_16BF: {
            __nv_bfloat16 value;
            std::memcpy(&value, bytes + index * 2, 2);
            return __bfloat162float(value);
        }
        case CUDA_R_8I:
            return static_cast<float>(static_cast<const std::int8_t*>(data)[index]);
        case CUDA_C_8I: {
            const auto* pair = static_cast<const std::int8_t*>(data) + 2 * index;
            return {static_cast<float>(pair[0]), static_cast<float>(pair[1])};
        }
        case CUDA_R_32F:
            return static_cast<const float*>(data)[index];
        case CUDA_C_32F: {
            const float* pair = static_cast<const float*>(data) + 2 * index;
            return {pair[0], pair[1]};
        }
        default:
            return 0.0f;
    }
}

void store(cudaDataType type, void* data, std::int64_t index, std::complex<float> value) {
    auto* bytes = static_cast<unsigned char*>(data);
    switch (type) {
        case CUDA_R_16F: {
            const __half converted = __float2half_rn(value.real());
            std::memcpy(bytes + index * 2, &converted, 2);
            break;
        }
        case CUDA_R_16BF: {
            const __nv_bfloat16 converted = __float2bfloat16_rn(value.real());
            std::memcpy(bytes + index * 2, &converted, 2);
            break;
        }
        case CUDA_R_32F:
            static_cast<float*>(data)[index] = value.real();
            break;
        case CUDA_C_32F: {
            float* pair = static_cast<float*>(data) + 2 * index;
            pair[0] = value.real();
            pair[1] = value.imag();
            break;
        }
        default:
            break;
    }
}

// Complex single-precision arithmetic with every operation rounded to single (no fused steps).
std::complex<float> multiply(std::complex<float> x, std::complex<float> y) {
    const float real = x.real() * y.real() - x.imag() * y.imag();
    const float imaginary = x.real() * y.imag() + x.imag() * y.real();
    return {real, imaginary};
}
std::complex<float> add(std::complex<float> x, std::complex<float> y) {
    return {x.real() + y.real(), x.imag() + y.imag()};
}

// One column-major matrix operand: element (row, col) of op(X).
struct matrix_view {
    const void* data;
    cudaDataType type;
    std::int64_t ld;
    cublasOperation_t op;
    std::complex<float> at(std::int64_t row, std::int64_t col) const {
        const std::complex<float> value =
            load(type, data, op == CUBLAS_OP_N ? row + col * ld : col + row * ld);
        return op == CUBLAS_OP_C ? std::conj(value) : value;
    }
};

// C = alpha op(A) op(B) + beta C by loops, for the types without a BLAS routine.
void loop_gemm(compute_family family, std::int64_t m, std::int64_t n, std::int64_t k,
               std::complex<double> alpha, const matrix_view& a, const matrix_view& b,
               std::complex<double> beta, void* c, cudaDataType c_type, std::int64_t ldc) {
    for (std::int64_t col = 0; col < n; ++col) {
        for (std::int64_t row = 0; row < m; ++row) {
            const std::int64_t c_index = row + col * ldc;
            if (family == compute_family::half) {
                double sum = 0.0;
                for (std::int64_t inner = 0; inner < k; ++inner) {
                    const double product =
                        round_to_half(static_cast<double>(a.at(row, inner).real()) * b.at(inner, col).real());
                    sum = round_to_half(sum + product);
                }
                double result = round_to_half(alpha.real() * sum);
                if (beta.real() != 0.0) {
                    result =
                        round_to_half(result + round_to_half(beta.real() * load(c_type, c, c_index).real()));
                }
                const __half stored = __double2half(result);
                std::memcpy(static_cast<unsigned char*>(c) + c_index * 2, &stored, 2);
            } else if (family == compute_family::int32) {
                std::uint32_t sum = 0;
                for (std::int64_t inner = 0; inner < k; ++inner) {
                    const auto x = static_cast<std::int32_t>(a.at(row, inner).real());
                    const auto y = static_cast<std::int32_t>(b.at(inner, col).real());
                    sum += static_cast<std::uint32_t>(x * y);
                }
                auto* output = static_cast<std::int32_t*>(c) + c_index;
                std::uint32_t result =
                    static_cast<std::uint32_t>(static_cast<std::int32_t>(alpha.real())) * sum;
                const auto beta_value = static_cast<std::int32_t>(beta.real());
                if (beta_value != 0)
                    result += static_cast<std::uint32_t>(beta_value) * static_cast<std::uint32_t>(*output);
                *output = static_cast<std::int32_t>(result);
            } else {
                std::complex<float> sum = 0.0f;
                for (std::int64_t inner = 0; inner < k; ++inner) {
                    sum = add(sum, multiply(a.at(row, inner), b.at(inner, col)));
                }
                const std::complex<float> alpha_value(static_cast<float>(alpha.real()),
                                                      static_cast<float>(alpha.imag()));
                const std::complex<float> beta_value(static_cast<float>(beta.real()),
                                                     static_cast<float>(beta.imag()));
                std::complex<float> result = multiply(alpha_value, sum);
                if (beta_value != std::complex<float>(0.0f)) {
                    result = add(result, multiply(beta_value, load(c_type, c, c_index)));
                }
                store(c_type, c, c_index, result);
            }
        }
    }
}

// ---- The BLAS path ------------------------------------------------------------------------------

bool is_blas_type(cudaDataType type) {
    return type == CUDA_R_32F || type == CUDA_R_64F || type == CUDA_C_32F || type == CUDA_C_64F;
}

bool fits_int(std::initializer_list<std::int64_t> values) {
    for (std::int64_t value : values)
        if (value > std::numeric_limits<int>::max()) return false;
    return true;
}

template <typename T>
T blas_scalar(std::complex<double> value) {
    if constexpr (blas_type<T>::is_complex) {
        T converted;
        converted.x = static_cast<typename blas_type<T>::real>(value.real());
        converted.y = static_cast<typename blas_type<T>::real>(value.imag());
        return converted;
    } else {
        return static_cast<T>(value.real());
    }
}

template <typename T>
void blas_gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k, std::complex<double> alpha,
               const void* a, int lda, const void* b, int ldb, std::complex<double> beta, void* c, int ldc) {
    const T alpha_value = blas_scalar<T>(alpha);
    const T beta_value = blas_scalar<T>(beta);
    const auto* a_typed = static_cast<const T*>(a);
    const auto* b_typed = static_cast<const T*>(b);
    auto* c_typed = static_cast<T*>(c);
    if constexpr (std::is_same_v<T, float>) {
        cblas_sgemm(CblasColMajor, ta, tb, m, n, k, alpha_value, a_typed, lda, b_typed, ldb, beta_value,
                    c_typed, ldc);
    } else if constexpr (std::is_same_v<T, double>) {
        cblas_dgemm(CblasColMajor, ta, tb, m, n, k, alpha_value, a_typed, lda, b_typed, ldb, beta_value,
                    c_typed, ldc);
    } else if constexpr (std::is_same_v<T, cuComplex>) {
        cblas_cgemm(CblasColMajor, ta, tb, m, n, k, &alpha_value, a_typed, lda, b_typed, ldb, &beta_value,
                    c_typed, ldc);
    } else {
        cblas_zgemm(CblasColMajor, ta, tb, m, n, k, &alpha_value, a_typed, lda, b_typed, ldb, &beta_value,
                    c_typed, ldc);
    }
}

// ---- The products ------------------------------------------------------------------------------

// A caller may pass any 32-bit value for an operation; it is read as an integer so that an unknown
// one is refused, not loaded as an enumerator it is not.
bool is_operation_value(const cublasOperation_t& op) {
    int value = 0;
    std::memcpy(&value, &op, sizeof value);
    return value == CUBLAS_OP_N || value == CUBLAS_OP_T || value == CUBLAS_OP_C;
}

// Everything one (strided-batched) product needs when its work runs.
struct gemm_request {
    cublasOperation_t transa, transb;
    std::int64_t m, n, k;
    any_scalar alpha, beta;
    const void* a;
    std::int64_t lda, stride_a;
    const void* b;
    std::int64_t ldb, stride_b;
    void* c;
    std::int64_t ldc, stride_c;
    std::int64_t batch_count;
    const gemm_combination* combination;
};

void run_gemm(const gemm_request& request) {
    const std::complex<double> alpha = request.alpha.get();
    const std::complex<double> beta = request.beta.get();
    const std::size_t ab_bytes = data_type_bytes(request.combination->ab_type);
    const std::size_t c_bytes = data_type_bytes(request.combination->c_type);
    for (std::int64_t batch = 0; batch < request.batch_count; ++batch) {
        const auto* a = static_cast<const unsigned char*>(request.a) +
                        batch * request.stride_a * static_cast<std::int64_t>(ab_bytes);
        const auto* b = static_cast<const unsigned char*>(request.b) +
                        batch * request.stride_b * static_cast<std::int64_t>(ab_bytes);
        auto* c = static_cast<unsigned char*>(request.c) +
                  batch * request.stride_c * static_cast<std::int64_t>(c_bytes);
        if (is_blas_type(request.combination->ab_type)) {
            const auto ta = cblas_transpose(request.transa);
            const auto tb = cblas_transpose(request.transb);
            const int m = static_cast<int>(request.m), n = static_cast<int>(request.n),
                      k = static_cast<int>(request.k);
            const int lda = static_cast<int>(request.lda), ldb = static_cast<int>(request.ldb),
                      ldc = static_cast<int>(request.ldc);
            (void)dispatch_blas_type(request.combination->ab_type, [&](auto element) {
                using T = decltype(element);
                blas_gemm<T>(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
                return CUBLAS_STATUS_SUCCESS;
            });
        } else {
            const matrix_view a_view{a, request.combination->ab_type, request.lda, request.transa};
            const matrix_view b_view{b, request.combination->ab_type, request.ldb, request.transb};
            loop_gemm(request.combination->family, request.m, request.n, request.k, alpha, a_view, b_view,
                      beta, c, request.combination->c_type, request.ldc);
        }
    }
}

// The bytes of `batch_count` matrices `stride` elements apart, from the lowest to the highest.
operand_span batched_span(const char* name, const void* data, std::int64_t rows, std::int64_t cols,
                          std::int64_t ld, std::int64_t stride, std::int64_t batch_count,
                          std::size_t element_bytes) {
    operand_span one = matrix_span(name, data, rows, cols, ld, element_bytes);
    if (one.bytes == 0 || batch_count <= 1) return one;
    const std::int64_t reach = stride * (batch_count - 1) * static_cast<std::int64_t>(element_bytes);
    const auto* start = static_cast<const unsigned char*>(data) + (reach < 0 ? reach : 0);
    const std::int64_t extra = reach < 0 ? -reach : reach;
    return operand_span{start, one.bytes + static_cast<std::size_t>(extra), name};
}

cublasStatus_t gemm_ex(const char* function, cublasHandle_t handle, gemm_request request, cudaDataType a_type,
                       cudaDataType b_type, cudaDataType c_type, cublasComputeType_t compute,
                       cublasGemmAlgo_t algo, const void* alpha, const void* beta) {
    const std::int64_t a_rows = request.transa == CUBLAS_OP_N ? request.m : request.k;
    const std::int64_t b_rows = request.transb == CUBLAS_OP_N ? request.k : request.n;
    if (cublasStatus_t status = first_failure(
            {check_sizes({request.m, request.n, request.k, request.batch_count}),
             check_leading_dimension(request.lda, a_rows), check_leading_dimension(request.ldb, b_rows),
             check_leading_dimension(request.ldc, request.m), check_scalars({alpha, beta})});
        status != CUBLAS_STATUS_SUCCESS)
        return status;
    if (compute_capability(handle) < 50) return CUBLAS_STATUS_ARCH_MISMATCH;
    request.combination = find_gemm_combination(a_type, b_type, c_type, compute);
    if (request.combination == nullptr || !is_gemm_algorithm(algo)) return CUBLAS_STATUS_NOT_SUPPORTED;
    // Conjugation is not defined for the real types.
    const bool complex = request.combination->ab_type == CUDA_C_32F ||
                         request.combination->ab_type == CUDA_C_64F ||
                         request.combination->ab_type == CUDA_C_8I;
    if (!complex && (request.transa == CUBLAS_OP_C || request.transb == CUBLAS_OP_C)) {
        request.transa = request.transa == CUBLAS_OP_C ? CUBLAS_OP_T : request.transa;
        request.transb = request.transb == CUBLAS_OP_C ? CUBLAS_OP_T : request.transb;
    }
    if (is_blas_type(request.combination->ab_type) &&
        !fits_int({request.m, request.n, request.k, request.lda, request.ldb, request.ldc})) {
        return CUBLAS_STATUS_NOT_SUPPORTED;
    }
    if (request.m == 0 || request.n == 0 || request.batch_count == 0) return CUBLAS_STATUS_SUCCESS;
    request.alpha = take_any_scalar(handle, request.combination->scale_type, alpha);
    request.beta = take_any_scalar(handle, request.combination->scale_type, beta);
    const std::size_t ab_bytes = data_type_bytes(request.combination->ab_type);
    const std::size_t c_bytes = data_type_bytes(request.combination->c_type);
    const std::int64_t a_cols = request.transa == CUBLAS_OP_N ? request.k : request.m;
    const std::int64_t b_cols = request.transb == CUBLAS_OP_N ? request.n : request.k;
    return enqueue_blas_work(handle, function,
                             {batched_span("A", request.a, a_rows, a_cols, request.lda, request.stride_a,
                                           request.batch_count, ab_bytes),
                              batched_span("B", request.b, b_rows, b_cols, request.ldb, request.stride_b,
                                           request.batch_count, ab_bytes),
                              batched_span("C", request.c, request.m, request.n, request.ldc,
                                           request.stride_c, request.batch_count, c_bytes),
                              any_scalar_span("alpha", request.alpha), any_scalar_span("beta", request.beta)},
                             [request] { run_gemm(request); });
}

// ---- The dot product ----------------------------------------------------------------------------

std::complex<double> dot_value(cudaDataType type, std::int64_t n, const void* x, std::int64_t incx,
                               const void* y, std::int64_t incy) {
    // BLAS convention: a negative increment walks the vector from its far end.
    const auto index = [n](std::int64_t i, std::int64_t inc) {
        return inc >= 0 ? i * inc : (n - 1 - i) * -inc;
    };
    switch (type) {
        case CUDA_R_32F:
            return cblas_sdot(static_cast<int>(n), static_cast<const float*>(x), static_cast<int>(incx),
                              static_cast<const float*>(y), static_cast<int>(incy));
        case CUDA_R_64F:
            return cblas_ddot(static_cast<int>(n), static_cast<const double*>(x), static_cast<int>(incx),
                              static_cast<const double*>(y), static_cast<int>(incy));
        case CUDA_C_32F: {
            cuComplex result;
            cblas_cdotu_sub(static_cast<int>(n), x, static_cast<int>(incx), y, static_cast<int>(incy),
                            &result);
            return {result.x, result.y};
        }
        case CUDA_C_64F: {
            cuDoubleComplex result;
            cblas_zdotu_sub(static_cast<int>(n), x, static_cast<int>(incx), y, static_cast<int>(incy),
                            &result);
            return {result.x, result.y};
        }
        default: {
            float sum = 0.0f;
            for (std::int64_t i = 0; i < n; ++i) {
                const float product =
                    load(type, x, index(i, incx)).real() * load(type, y, index(i, incy)).real();
                sum = sum + product;
            }
            return sum;
        }
    }
}

void store_dot(cudaDataType type, void* result, std::complex<double> value) {
    switch (type) {
        case CUDA_R_64F:
            *static_cast<double*>(result) = value.real();
            break;
        case CUDA_C_64F: {
            const double pair[2] = {value.real(), value.imag()};
            std::memcpy(result, pair, sizeof pair);
            break;
        }
        default:
            store(type, result, 0,
                  std::complex<float>(static_cast<float>(value.real()), static_cast<float>(value.imag())));
            break;
    }
}

cublasStatus_t dot_ex(cublasHandle_t handle, std::int64_t n, const void* x, cudaDataType x_type,
                      std::int64_t incx, const void* y, cudaDataType y_type, std::int64_t incy, void* result,
                      cudaDataType result_type, cudaDataType execution_type) {
    if (result == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    if (!is_dot_combination(x_type, y_type, result_type, execution_type)) return CUBLAS_STATUS_NOT_SUPPORTED;
    if (is_blas_type(x_type) && !fits_int({n, incx < 0 ? -incx : incx, incy < 0 ? -incy : incy})) {
        return CUBLAS_STATUS_NOT_SUPPORTED;
    }
    const std::int64_t count = n > 0 ? n : 0;  // no elements: the result is zero
    const std::size_t bytes = data_type_bytes(x_type);
    const bool device_result = handle->pointer_mode == CUBLAS_POINTER_MODE_DEVICE;
    // In host pointer mode the call returns only once the result is in host memory.
    auto done = std::make_shared<std::atomic<bool>>(false);
    const cublasStatus_t queued = enqueue_blas_work(
        handle, "cublasDotEx_64",
        {vector_span("x", x, count, incx, bytes), vector_span("y", y, count, incy, bytes),
         operand_span{device_result ? result : nullptr, device_result ? data_type_bytes(result_type) : 0,
                      "result"}},
        [=] {
            store_dot(result_type, result, count > 0 ? dot_value(x_type, count, x, incx, y, incy) : 0.0);
            done->store(true);
        });
    if (queued != CUBLAS_STATUS_SUCCESS || device_result) return queued;
    detail::library_synchronize_device(handle->device);
    return done->load() ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_EXECUTION_FAILED;
}

}  // namespace
}  // namespace cuda_emulator::blas

using cuda_emulator::blas::blas_call;

extern "C" {

cublasStatus_t cublasGemmEx_64(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                               int64_t m, int64_t n, int64_t k, const void* alpha, const void* A,
                               cudaDataType Atype, int64_t lda, const void* B, cudaDataType Btype,
                               int64_t ldb, const void* beta, void* C, cudaDataType Ctype, int64_t ldc,
                               cublasComputeType_t computeType, cublasGemmAlgo_t algo) {
    return blas_call("cublasGemmEx_64", handle, [&] {
        if (!cuda_emulator::blas::is_operation_value(transa) ||
            !cuda_emulator::blas::is_operation_value(transb))
            return CUBLAS_STATUS_INVALID_VALUE;
        cuda_emulator::blas::gemm_request request{};
        request.transa = transa;
        request.transb = transb;
        request.m = m;
        request.n = n;
        request.k = k;
        request.a = A;
        request.lda = lda;
        request.b = B;
        request.ldb = ldb;
        request.c = C;
        request.ldc = ldc;
        request.batch_count = 1;
        return cuda_emulator::blas::gemm_ex("cublasGemmEx_64", handle, request, Atype, Btype, Ctype,
                                            computeType, algo, alpha, beta);
    });
}

cublasStatus_t cublasGemmStridedBatchedEx_64(cublasHandle_t handle, cublasOperation_t transa,
                                             cublasOperation_t transb, int64_t m, int64_t n, int64_t k,
                                             const void* alpha, const void* A, cudaDataType Atype,
                                             int64_t lda, long long int strideA, const void* B,
                                             cudaDataType Btype, int64_t ldb, long long int strideB,
                                             const void* beta, void* C, cudaDataType Ctype, int64_t ldc,
                                             long long int strideC, int64_t batchCount,
                                             cublasComputeType_t computeType, cublasGemmAlgo_t algo) {
    return blas_call("cublasGemmStridedBatchedEx_64", handle, [&] {
        if (!cuda_emulator::blas::is_operation_value(transa) ||
            !cuda_emulator::blas::is_operation_value(transb))
            return CUBLAS_STATUS_INVALID_VALUE;
        cuda_emulator::blas::gemm_request request{};
        request.transa = transa;
        request.transb = transb;
        request.m = m;
        request.n = n;
        request.k = k;
        request.a = A;
        request.lda = lda;
        request.stride_a = strideA;
        request.b = B;
        request.ldb = ldb;
        request.stride_b = strideB;
        request.c = C;
        request.ldc = ldc;
        request.stride_c = strideC;
        request.batch_count = batchCount;
        return cuda_emulator::blas::gemm_ex("cublasGemmStridedBatchedEx_64", handle, request, Atype, Btype,
                                            Ctype, computeType, algo, alpha, beta);
    });
}

cublasStatus_t cublasDotEx_64(cublasHandle_t handle, int64_t n, const void* x, cudaDataType xType,
                              int64_t incx, const void* y, cudaDataType yType, int64_t incy, void* result,
                              cudaDataType resultType, cudaDataType executionType) {
    return blas_call("cublasDotEx_64", handle, [&] {
        return cuda_emulator::blas::dot_ex(handle, n, x, xType, incx, y, yType, incy, result, resultType,
                                           executionType);
    });
}

}  // extern "C"
