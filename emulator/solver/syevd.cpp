// The dense symmetric (Hermitian) eigensolver of the 64-bit interface: the workspace query and the
// decomposition, checked as the cuSOLVER reference documents them and computed by LAPACK (?syevd /
// ?heevd through LAPACKE) in stream order on the handle's stream.
//
// Workspaces: the device workspace holds LAPACK's work array (and the real work array of the
// complex solver), the host workspace its integer work array, both at LAPACK's documented minimum
// sizes. Both are used when the work runs, so the caller keeps them until then, as with cuSOLVER.
// Tests make the solver report a nonzero `info` (no convergence) by arming a fault under the name
// "cusolverDnXsyevd info" with that value as its error: the decomposition runs and the armed value
// is written as its `info`.
#include "solver/solver_handle.h"

#include "blas/blas_library.h"

#include <lapacke.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>

namespace cuda_emulator::solver {
namespace {

// The element types the solver offers: (matrix, eigenvalue, compute) type triples.
enum class solver_type { real_single, real_double, complex_single, complex_double, unsupported };

solver_type classify(int matrix, int eigenvalues, int compute) {
    if (matrix != compute) return solver_type::unsupported;
    if (matrix == CUDA_R_32F && eigenvalues == CUDA_R_32F) return solver_type::real_single;
    if (matrix == CUDA_R_64F && eigenvalues == CUDA_R_64F) return solver_type::real_double;
    if (matrix == CUDA_C_32F && eigenvalues == CUDA_R_32F) return solver_type::complex_single;
    if (matrix == CUDA_C_64F && eigenvalues == CUDA_R_64F) return solver_type::complex_double;
    return solver_type::unsupported;
}

bool is_complex(solver_type type) {
    return type == solver_type::complex_single || type == solver_type::complex_double;
}

std::size_t element_bytes(solver_type type) {
    switch (type) {
        case solver_type::real_single:
            return 4;
        case solver_type::real_double:
        case solver_type::complex_single:
            return 8;
        case solver_type::complex_double:
            return 16;
        default:
            return 0;
    }
}

std::size_t real_bytes(solver_type type) {
    return type == solver_type::real_single || type == solver_type::complex_single ? 4 : 8;
}

// LAPACK's minimum work array lengths for order n (64-bit, so that no order overflows them).
struct lapack_workspace {
    std::uint64_t work = 1;   // elements of the matrix type
    std::uint64_t rwork = 0;  // reals (complex solver only)
    std::uint64_t iwork = 1;  // integers
};

lapack_workspace workspace_for(solver_type type, bool vectors, std::uint64_t n) {
    lapack_workspace sizes;
    if (n <= 1) {
        sizes.rwork = is_complex(type) ? 1 : 0;
        return sizes;
    }
    if (is_complex(type)) {
        sizes.work = vectors ? 2 * n + n * n : n + 1;
        sizes.rwork = vectors ? 1 + 5 * n + 2 * n * n : n;
        sizes.iwork = vectors ? 3 + 5 * n : 1;
    } else {
        sizes.work = vectors ? 1 + 6 * n + 2 * n * n : 2 * n + 1;
        sizes.iwork = vectors ? 3 + 5 * n : 1;
    }
    return sizes;
}

// Byte counts saturate: an order whose workspace no memory holds reports the largest size, which
// no allocation satisfies.
std::uint64_t saturating_bytes(std::uint64_t count, std::uint64_t element_bytes) {
    std::uint64_t bytes = 0;
    return __builtin_mul_overflow(count, element_bytes, &bytes) ? UINT64_MAX : bytes;
}

std::uint64_t device_bytes(solver_type type, const lapack_workspace& sizes) {
    std::uint64_t total = 0;
    if (__builtin_add_overflow(saturating_bytes(sizes.work, element_bytes(type)),
                               saturating_bytes(sizes.rwork, real_bytes(type)), &total))
        return UINT64_MAX;
    return total;
}

std::uint64_t host_bytes(const lapack_workspace& sizes) {
    return saturating_bytes(sizes.iwork, sizeof(lapack_int));
}

cusolverStatus_t check_arguments(int jobz, int uplo, std::int64_t n, std::int64_t lda, int matrix,
                                 int eigenvalues, int compute) {
    if (jobz != CUSOLVER_EIG_MODE_NOVECTOR && jobz != CUSOLVER_EIG_MODE_VECTOR)
        return CUSOLVER_STATUS_INVALID_VALUE;
    if (uplo != CUBLAS_FILL_MODE_LOWER && uplo != CUBLAS_FILL_MODE_UPPER)
        return CUSOLVER_STATUS_INVALID_VALUE;
    if (n < 0 || lda < (n > 1 ? n : 1)) return CUSOLVER_STATUS_INVALID_VALUE;
    if (classify(matrix, eigenvalues, compute) == solver_type::unsupported)
        return CUSOLVER_STATUS_NOT_SUPPORTED;
    return CUSOLVER_STATUS_SUCCESS;
}

// Runs LAPACK on the matrix in place; answers its info.
lapack_int run_lapack(solver_type type, char jobz, char uplo, lapack_int n, void* a, lapack_int lda, void* w,
                      void* device_work, const lapack_workspace& sizes, void* host_work) {
    auto* iwork = static_cast<lapack_int*>(host_work);
    const auto lwork = static_cast<lapack_int>(sizes.work), lrwork = static_cast<lapack_int>(sizes.rwork),
               liwork = static_cast<lapack_int>(sizes.iwork);
    auto* work_bytes = static_cast<unsigned char*>(device_work);
    void* rwork = work_bytes + sizes.work * element_bytes(type);
    switch (type) {
        case solver_type::real_single:
            return LAPACKE_ssyevd_work(LAPACK_COL_MAJOR, jobz, uplo, n, static_cast<float*>(a), lda,
                                       static_cast<float*>(w), static_cast<float*>(device_work), lwork, iwork,
                                       liwork);
        case solver_type::real_double:
            return LAPACKE_dsyevd_work(LAPACK_COL_MAJOR, jobz, uplo, n, static_cast<double*>(a), lda,
                                       static_cast<double*>(w), static_cast<double*>(device_work), lwork,
                                       iwork, liwork);
        case solver_type::complex_single:
            return LAPACKE_cheevd_work(LAPACK_COL_MAJOR, jobz, uplo, n, static_cast<lapack_complex_float*>(a),
                                       lda, static_cast<float*>(w),
                                       static_cast<lapack_complex_float*>(device_work), lwork,
                                       static_cast<float*>(rwork), lrwork, iwork, liwork);
        case solver_type::complex_double:
            return LAPACKE_zheevd_work(LAPACK_COL_MAJOR, jobz, uplo, n,
                                       static_cast<lapack_complex_double*>(a), lda, static_cast<double*>(w),
                                       static_cast<lapack_complex_double*>(device_work), lwork,
                                       static_cast<double*>(rwork), lrwork, iwork, liwork);
        default:
            return -5;
    }
}

}  // namespace
}  // namespace cuda_emulator::solver

using cuda_emulator::solver::solver_call;

extern "C" {

cusolverStatus_t cusolverDnXsyevd_bufferSize(cusolverDnHandle_t handle, cusolverDnParams_t params,
                                             cusolverEigMode_t jobz, cublasFillMode_t uplo, int64_t n,
                                             cudaDataType dataTypeA, const void* A, int64_t lda,
                                             cudaDataType dataTypeW, const void* W, cudaDataType computeType,
                                             size_t* workspaceInBytesOnDevice,
                                             size_t* workspaceInBytesOnHost) {
    using namespace cuda_emulator::solver;
    (void)params, (void)A, (void)W;  // no parameter object means the default algorithm
    using cuda_emulator::blas::raw_value;
    const int job = raw_value(jobz), triangle = raw_value(uplo), a_type = raw_value(dataTypeA),
              w_type = raw_value(dataTypeW), compute = raw_value(computeType);
    return solver_call("cusolverDnXsyevd_bufferSize", handle, [&] {
        if (cusolverStatus_t status = check_arguments(job, triangle, n, lda, a_type, w_type, compute);
            status != CUSOLVER_STATUS_SUCCESS)
            return status;
        if (workspaceInBytesOnDevice == nullptr || workspaceInBytesOnHost == nullptr)
            return CUSOLVER_STATUS_INVALID_VALUE;
        // LAPACK counts in 32-bit integers: a larger order is beyond what the emulator computes.
        if (n > INT_MAX || lda > INT_MAX) return CUSOLVER_STATUS_NOT_SUPPORTED;
        const solver_type type = classify(a_type, w_type, compute);
        const lapack_workspace sizes =
            workspace_for(type, job == CUSOLVER_EIG_MODE_VECTOR, static_cast<std::uint64_t>(n));
        *workspaceInBytesOnDevice = device_bytes(type, sizes);
        *workspaceInBytesOnHost = host_bytes(sizes);
        return CUSOLVER_STATUS_SUCCESS;
    });
}

cusolverStatus_t cusolverDnXsyevd(cusolverDnHandle_t handle, cusolverDnParams_t params,
                                  cusolverEigMode_t jobz, cublasFillMode_t uplo, int64_t n,
                                  cudaDataType dataTypeA, void* A, int64_t lda, cudaDataType dataTypeW,
                                  void* W, cudaDataType computeType, void* bufferOnDevice,
                                  size_t workspaceInBytesOnDevice, void* bufferOnHost,
                                  size_t workspaceInBytesOnHost, int* info) {
    using namespace cuda_emulator::solver;
    using cuda_emulator::blas::matrix_span;
    using cuda_emulator::blas::operand_span;
    (void)params;
    using cuda_emulator::blas::raw_value;
    const int job = raw_value(jobz), triangle = raw_value(uplo), a_type = raw_value(dataTypeA),
              w_type = raw_value(dataTypeW), compute = raw_value(computeType);
    return solver_call("cusolverDnXsyevd", handle, [&] {
        if (cusolverStatus_t status = check_arguments(job, triangle, n, lda, a_type, w_type, compute);
            status != CUSOLVER_STATUS_SUCCESS)
            return status;
        if (info == nullptr) return CUSOLVER_STATUS_INVALID_VALUE;
        const solver_type type = classify(a_type, w_type, compute);
        const bool vectors = job == CUSOLVER_EIG_MODE_VECTOR;
        const lapack_workspace sizes = workspace_for(type, vectors, static_cast<std::uint64_t>(n));
        // LAPACK counts in 32-bit integers.
        if (n > INT_MAX || lda > INT_MAX || sizes.rwork > INT_MAX || sizes.work > INT_MAX)
            return CUSOLVER_STATUS_NOT_SUPPORTED;
        // A workspace below the query's answer is a wrong argument, reported through info as its
        // position (not counting the handle), as the solver reports argument errors it finds.
        int argument_error = 0;
        if (workspaceInBytesOnDevice < device_bytes(type, sizes) || bufferOnDevice == nullptr)
            argument_error = -12;
        else if (workspaceInBytesOnHost < host_bytes(sizes) || bufferOnHost == nullptr)
            argument_error = -14;
        const std::optional<int> injected_info =
            cuda_emulator::detail::take_injected_fault("cusolverDnXsyevd info");
        std::vector<operand_span> operands = {
            matrix_span("A", A, n, n, lda, element_bytes(type)),
            matrix_span("W", W, n, 1, n > 1 ? n : 1, real_bytes(type)),
            operand_span{info, sizeof(int), "info"},
        };
        if (argument_error == 0)
            operands.push_back(operand_span{
                bufferOnDevice, static_cast<std::size_t>(device_bytes(type, sizes)), "bufferOnDevice"});
        const char job_letter = vectors ? 'V' : 'N',
                   uplo_letter = triangle == CUBLAS_FILL_MODE_UPPER ? 'U' : 'L';
        const cudaError_t queued = cuda_emulator::blas::enqueue_checked_work(
            handle->stream, "cusolverDnXsyevd", std::move(operands), [=] {
                int result = argument_error;
                // LAPACK is not instrumented: clear the host workspace from code that is, so that the
                // AddressSanitizer build catches a workspace released before the work ran.
                if (result == 0) std::memset(bufferOnHost, 0, static_cast<std::size_t>(host_bytes(sizes)));
                if (result == 0)
                    result = static_cast<int>(
                        run_lapack(type, job_letter, uplo_letter, static_cast<lapack_int>(n), A,
                                   static_cast<lapack_int>(lda), W, bufferOnDevice, sizes, bufferOnHost));
                if (injected_info) result = *injected_info;
                *info = result;
            });
        return queued == cudaSuccess ? CUSOLVER_STATUS_SUCCESS : CUSOLVER_STATUS_EXECUTION_FAILED;
    });
}

}  // extern "C"
