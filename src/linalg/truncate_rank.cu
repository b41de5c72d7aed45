// Rank truncation. For Y (n x m, row-major) the library sees X = Y^T column-major (m x n, leading
// dimension m). R = (1/m) X^H X = conj(S) with S = (1/m) Y Y^H; its eigenvectors are the conjugates
// of those of S, so the projector P = V V^H built from them is conj(U_sel U_sel^H) =
// (U_sel U_sel^H)^T, and X P read row-major is U_sel U_sel^H Y: the output the caller asked for.
#include "linalg/truncate_rank.h"

#include <cublas_v2.h>
#include <cuda_runtime_api.h>
#include <cusolverDn.h>
#include <vector_types.h>

#include <cstdlib>
#include <limits>
#include <type_traits>

#include "core/alignment.h"
#include "core/error_utils.h"
#include "core/nvtx_range.h"
#include "core/scratch_buffer.h"
#include "core/type_utils.h"

namespace vemto::detail {

namespace {

// The real type of an element type's parts: the eigenvalues' type and the scalars' precision.
template <typename T>
struct real_part_of {
    using type = T;
};
template <>
struct real_part_of<float2> {
    using type = float;
};
template <>
struct real_part_of<double2> {
    using type = double;
};

// A scalar of T with real part `value` (zero imaginary part for complex T).
template <typename T, typename Real>
T real_scalar(Real value) {
    if constexpr (std::is_same_v<T, float2> || std::is_same_v<T, double2>) {
        T scalar;
        scalar.x = value;
        scalar.y = Real(0);
        return scalar;
    } else {
        return value;
    }
}

// Covariance R = alpha op(A) B with op(A) the (conjugate) transpose.
cublasStatus_t covariance_product(cublasHandle_t handle, int n, int m, const float* alpha, const float* input,
                                  const float* beta, float* covariance) {
    return cublasSgemm_v2(handle, CUBLAS_OP_T, CUBLAS_OP_N, n, n, m, alpha, input, m, input, m, beta,
                          covariance, n);
}
cublasStatus_t covariance_product(cublasHandle_t handle, int n, int m, const double* alpha,
                                  const double* input, const double* beta, double* covariance) {
    return cublasDgemm_v2(handle, CUBLAS_OP_T, CUBLAS_OP_N, n, n, m, alpha, input, m, input, m, beta,
                          covariance, n);
}
cublasStatus_t covariance_product(cublasHandle_t handle, int n, int m, const float2* alpha,
                                  const float2* input, const float2* beta, float2* covariance) {
    return cublasCgemm3m(handle, CUBLAS_OP_C, CUBLAS_OP_N, n, n, m, alpha, input, m, input, m, beta,
                         covariance, n);
}
cublasStatus_t covariance_product(cublasHandle_t handle, int n, int m, const double2* alpha,
                                  const double2* input, const double2* beta, double2* covariance) {
    return cublasZgemm_v2(handle, CUBLAS_OP_C, CUBLAS_OP_N, n, n, m, alpha, input, m, input, m, beta,
                          covariance, n);
}

// Upper triangle of P = alpha V V^H + beta P, V n x k.
cublasStatus_t projector_update(cublasHandle_t handle, int n, int k, const float* alpha, const float* vectors,
                                const float* beta, float* projector) {
    return cublasSsyrk_v2(handle, CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_N, n, k, alpha, vectors, n, beta,
                          projector, n);
}
cublasStatus_t projector_update(cublasHandle_t handle, int n, int k, const double* alpha,
                                const double* vectors, const double* beta, double* projector) {
    return cublasDsyrk_v2(handle, CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_N, n, k, alpha, vectors, n, beta,
                          projector, n);
}
cublasStatus_t projector_update(cublasHandle_t handle, int n, int k, const float* alpha,
                                const float2* vectors, const float* beta, float2* projector) {
    return cublasCherk_v2(handle, CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_N, n, k, alpha, vectors, n, beta,
                          projector, n);
}
cublasStatus_t projector_update(cublasHandle_t handle, int n, int k, const double* alpha,
                                const double2* vectors, const double* beta, double2* projector) {
    return cublasZherk_v2(handle, CUBLAS_FILL_MODE_UPPER, CUBLAS_OP_N, n, k, alpha, vectors, n, beta,
                          projector, n);
}

// output = alpha X P + beta output, P read from its upper triangle.
cublasStatus_t projection_product(cublasHandle_t handle, int m, int n, const float* alpha,
                                  const float* projector, const float* input, const float* beta,
                                  float* output) {
    return cublasSsymm_v2(handle, CUBLAS_SIDE_RIGHT, CUBLAS_FILL_MODE_UPPER, m, n, alpha, projector, n, input,
                          m, beta, output, m);
}
cublasStatus_t projection_product(cublasHandle_t handle, int m, int n, const double* alpha,
                                  const double* projector, const double* input, const double* beta,
                                  double* output) {
    return cublasDsymm_v2(handle, CUBLAS_SIDE_RIGHT, CUBLAS_FILL_MODE_UPPER, m, n, alpha, projector, n, input,
                          m, beta, output, m);
}
cublasStatus_t projection_product(cublasHandle_t handle, int m, int n, const float2* alpha,
                                  const float2* projector, const float2* input, const float2* beta,
                                  float2* output) {
    return cublasChemm_v2(handle, CUBLAS_SIDE_RIGHT, CUBLAS_FILL_MODE_UPPER, m, n, alpha, projector, n, input,
                          m, beta, output, m);
}
cublasStatus_t projection_product(cublasHandle_t handle, int m, int n, const double2* alpha,
                                  const double2* projector, const double2* input, const double2* beta,
                                  double2* output) {
    return cublasZhemm_v2(handle, CUBLAS_SIDE_RIGHT, CUBLAS_FILL_MODE_UPPER, m, n, alpha, projector, n, input,
                          m, beta, output, m);
}

// Whether the n x m dense arrays at `a` and `b` share a byte (empty arrays share none).
bool arrays_overlap(const void* a, const void* b, int64_t n, int64_t m, size_t element_bytes) {
    if (n <= 0 || m <= 0) return false;
    size_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(n), static_cast<uint64_t>(m), &bytes) ||
        __builtin_mul_overflow(bytes, element_bytes, &bytes)) {
        return true;  // larger than memory: both cannot lie apart
    }
    const auto a_start = reinterpret_cast<uintptr_t>(a), b_start = reinterpret_cast<uintptr_t>(b);
    return a_start < b_start ? b_start - a_start < bytes : a_start - b_start < bytes;
}

}  // namespace

template <typename T, typename Real>
vemto_error_t truncate_rank_execute(vemto_context& context, int32_t m, int32_t n, int32_t first, int32_t last,
                                    const T* input, Real* eigenvalues, T* covariance, T* projector,
                                    void* device_workspace, uint64_t device_workspace_bytes,
                                    void* host_workspace, uint64_t host_workspace_bytes, T* output) {
    // 1. Covariance, scalars from host memory (the handle's default pointer mode).
    const T covariance_alpha = real_scalar<T>(Real(1) / static_cast<Real>(m));
    const T zero = real_scalar<T>(Real(0));
    if (covariance_product(context.blas_handle, n, m, &covariance_alpha, input, &zero, covariance) !=
        CUBLAS_STATUS_SUCCESS) {
        return VEMTO_STATUS_CUBLAS_ERROR;
    }

    // 2. The eigensolver's status word.
    scratch_buffer status_word(context);
    if (const vemto_error_t taken = status_word.allocate(sizeof(int32_t)); taken != VEMTO_STATUS_SUCCESS) {
        return taken;
    }

    // 3. Eigen-decomposition, then the call's only wait, to read its status word.
    if (cusolverDnXsyevd(context.solver_handle, nullptr, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER,
                         static_cast<int64_t>(n), library_data_type_v<T>, covariance, static_cast<int64_t>(n),
                         library_data_type_v<Real>, eigenvalues, library_data_type_v<T>, device_workspace,
                         static_cast<size_t>(device_workspace_bytes), host_workspace,
                         static_cast<size_t>(host_workspace_bytes),
                         status_word.as<int>()) != CUSOLVER_STATUS_SUCCESS) {
        return VEMTO_STATUS_CUSOLVER_ERROR;
    }
    int32_t solver_info = 0;
    vemto_error_t waited = cuda_status(cudaMemcpyAsync(&solver_info, status_word.get(), sizeof(int32_t),
                                                       cudaMemcpyDeviceToHost, context.stream));
    if (waited == VEMTO_STATUS_SUCCESS) waited = cuda_status(cudaStreamSynchronize(context.stream));
    if (waited != VEMTO_STATUS_SUCCESS) {
        // The decomposition may still be queued, and it reads the host workspace (and the copy
        // writes solver_info) when it runs: wait for the stream once more before both go away.
        // On a device that failed for good nothing more runs, and the wait returns at once.
        (void)cuda_status(cudaStreamSynchronize(context.stream));
        return waited;
    }
    if (solver_info != 0) return VEMTO_STATUS_CUSOLVER_ERROR;

    // 4. Projector from the eigenvectors of ranks first .. last - 1 (columns n - last .. n - first - 1
    // of R, the eigenvalues ascending). A last below first is a negative rank: cuBLAS refuses it.
    const int32_t rank = last - first;
    const T* selected = covariance + static_cast<int64_t>(n - last) * static_cast<int64_t>(n);
    const Real one_real = Real(1), zero_real = Real(0);
    if (projector_update(context.blas_handle, n, rank, &one_real, selected, &zero_real, projector) !=
        CUBLAS_STATUS_SUCCESS) {
        return VEMTO_STATUS_CUBLAS_ERROR;
    }

    // 5. Projection of the input.
    const T one = real_scalar<T>(Real(1));
    if (projection_product(context.blas_handle, m, n, &one, projector, input, &zero, output) !=
        CUBLAS_STATUS_SUCCESS) {
        return VEMTO_STATUS_CUBLAS_ERROR;
    }

    // 6. The status word goes back (its release status does not count).
    (void)status_word.release();
    return VEMTO_STATUS_SUCCESS;
}

template <typename T>
vemto_error_t truncate_rank_impl(vemto_context& context, const vemto_tensor_desc& input_desc, const T* input,
                                 const vemto_tensor_desc& output_desc, T* output, int32_t first,
                                 int32_t last) {
    using Real = typename real_part_of<T>::type;

    if (input_desc.dims.size() != 2 || output_desc.dims.size() != 2) return VEMTO_STATUS_INVALID_DIMENSIONS;
    const int64_t n = input_desc.dims[0], m = input_desc.dims[1];
    if (output_desc.dims[0] != n || output_desc.dims[1] != m) return VEMTO_STATUS_INVALID_DIMENSIONS;
    constexpr int64_t extent_limit = int64_t(1) << 31;
    if (n >= extent_limit || m >= extent_limit) return VEMTO_STATUS_INVALID_DIMENSIONS;
    const auto dense_row_major = [m](const vemto_tensor_desc& desc) {
        return desc.strides.size() == 2 && desc.strides[0] == m && desc.strides[1] == 1;
    };
    if (!dense_row_major(input_desc) || !dense_row_major(output_desc)) return VEMTO_STATUS_INVALID_DIMENSIONS;
    if (first < 0 || static_cast<int64_t>(last) > n) return VEMTO_STATUS_INVALID_ARGUMENT;

    // Every byte count must be representable: n x n x sizeof(T) leaves 64 bits for n near 2^31.
    size_t matrix_bytes = 0, eigenvalue_bytes = 0;
    const auto rows = static_cast<uint64_t>(n);
    if (__builtin_mul_overflow(rows, rows, &matrix_bytes) ||
        __builtin_mul_overflow(matrix_bytes, sizeof(T), &matrix_bytes) ||
        __builtin_mul_overflow(rows, sizeof(Real), &eigenvalue_bytes)) {
        return VEMTO_STATUS_INVALID_DIMENSIONS;
    }
    // The projection reads the input while it writes the output: they must not share memory.
    if (arrays_overlap(input, output, n, m, sizeof(T))) return VEMTO_STATUS_INVALID_ARGUMENT;
    if (const vemto_error_t pending = check_no_pending_error(); pending != VEMTO_STATUS_SUCCESS)
        return pending;

    // 1. R, P and W.
    scratch_buffer covariance(context), projector(context), eigenvalues(context);
    if (const vemto_error_t taken = covariance.allocate(matrix_bytes); taken != VEMTO_STATUS_SUCCESS)
        return taken;
    if (const vemto_error_t taken = projector.allocate(matrix_bytes); taken != VEMTO_STATUS_SUCCESS)
        return taken;
    if (const vemto_error_t taken = eigenvalues.allocate(eigenvalue_bytes); taken != VEMTO_STATUS_SUCCESS) {
        return taken;
    }

    // 2. Workspace query.
    size_t device_workspace_bytes = 0, host_workspace_bytes = 0;
    if (cusolverDnXsyevd_bufferSize(context.solver_handle, nullptr, CUSOLVER_EIG_MODE_VECTOR,
                                    CUBLAS_FILL_MODE_UPPER, n, library_data_type_v<T>, covariance.get(), n,
                                    library_data_type_v<Real>, eigenvalues.get(), library_data_type_v<T>,
                                    &device_workspace_bytes,
                                    &host_workspace_bytes) != CUSOLVER_STATUS_SUCCESS) {
        return VEMTO_STATUS_CUSOLVER_ERROR;
    }

    // 3. and 4. The workspaces. An empty host workspace needs no block (malloc(0) may answer null).
    scratch_buffer device_workspace(context);
    if (const vemto_error_t taken = device_workspace.allocate(device_workspace_bytes);
        taken != VEMTO_STATUS_SUCCESS) {
        return taken;
    }
    struct host_block {
        void* pointer;
        ~host_block() { std::free(pointer); }
    } host_workspace{std::malloc(host_workspace_bytes)};
    if (host_workspace.pointer == nullptr && host_workspace_bytes != 0) return VEMTO_STATUS_ALLOCATION_FAILED;

    // 5. The library steps; every buffer goes back on every path (the guards, in reverse order).
    return truncate_rank_execute<T, Real>(context, static_cast<int32_t>(m), static_cast<int32_t>(n), first,
                                          last, input, eigenvalues.as<Real>(), covariance.as<T>(),
                                          projector.as<T>(), device_workspace.get(), device_workspace_bytes,
                                          host_workspace.pointer, host_workspace_bytes, output);
}

// The four instances, one per element type of the table.
template vemto_error_t truncate_rank_impl<float>(vemto_context&, const vemto_tensor_desc&, const float*,
                                                 const vemto_tensor_desc&, float*, int32_t, int32_t);
template vemto_error_t truncate_rank_impl<float2>(vemto_context&, const vemto_tensor_desc&, const float2*,
                                                  const vemto_tensor_desc&, float2*, int32_t, int32_t);
template vemto_error_t truncate_rank_impl<double>(vemto_context&, const vemto_tensor_desc&, const double*,
                                                  const vemto_tensor_desc&, double*, int32_t, int32_t);
template vemto_error_t truncate_rank_impl<double2>(vemto_context&, const vemto_tensor_desc&, const double2*,
                                                   const vemto_tensor_desc&, double2*, int32_t, int32_t);

}  // namespace vemto::detail

extern "C" {

VEMTO_API vemto_error_t vemto_truncate_rank(vemto_context* ctx, const vemto_tensor_desc* input_desc,
                                            const void* input, int32_t first, int32_t last,
                                            const vemto_tensor_desc* output_desc, void* output) {
    using namespace vemto::detail;
    if (ctx == nullptr) return VEMTO_STATUS_INVALID_HANDLE;
    if (input_desc == nullptr || output_desc == nullptr) return VEMTO_STATUS_NULL_POINTER;
    if (input == nullptr || output == nullptr) return VEMTO_STATUS_NULL_POINTER;
    // cuBLAS reads and writes whole elements.
    if (!is_aligned_for_element(input, input_desc->dtype) ||
        !is_aligned_for_element(output, output_desc->dtype)) {
        return VEMTO_STATUS_INVALID_ARGUMENT;
    }
    if (const vemto_error_t device_status = ctx->check_device(); device_status != VEMTO_STATUS_SUCCESS) {
        return device_status;
    }
    if (input_desc->dtype != output_desc->dtype) return VEMTO_STATUS_UNSUPPORTED_DATA_TYPE;

    return guard_host_exceptions([&]() -> vemto_error_t {
        const nvtx_range range(*ctx, "truncate_rank");
        switch (input_desc->dtype) {
            case VEMTO_TYPE_FLOAT32:
                return truncate_rank_impl(*ctx, *input_desc, static_cast<const float*>(input), *output_desc,
                                          static_cast<float*>(output), first, last);
            case VEMTO_TYPE_COMPLEX_FLOAT32:
                return truncate_rank_impl(*ctx, *input_desc, static_cast<const float2*>(input), *output_desc,
                                          static_cast<float2*>(output), first, last);
            case VEMTO_TYPE_FLOAT64:
                return truncate_rank_impl(*ctx, *input_desc, static_cast<const double*>(input), *output_desc,
                                          static_cast<double*>(output), first, last);
            case VEMTO_TYPE_COMPLEX_FLOAT64:
                return truncate_rank_impl(*ctx, *input_desc, static_cast<const double2*>(input), *output_desc,
                                          static_cast<double2*>(output), first, last);
            default:
                return VEMTO_STATUS_UNSUPPORTED_DATA_TYPE;
        }
    });
}

}  // extern "C"
