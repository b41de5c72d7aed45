// The common frame of the emulated cuBLAS math calls (see blas_library.h).
#include "blas/blas_library.h"

#include "runtime/platform_state.h"

#include <cstdio>
#include <string>
#include <vector>

namespace cuda_emulator::blas {

std::size_t data_type_bytes(cudaDataType type) {
    switch (raw_value(type)) {
        case CUDA_R_8I:
        case CUDA_R_8U:
            return 1;
        case CUDA_R_16F:
        case CUDA_R_16BF:
        case CUDA_C_8I:
        case CUDA_C_8U:
            return 2;
        case CUDA_R_32F:
        case CUDA_R_32I:
        case CUDA_R_32U:
        case CUDA_C_16F:
        case CUDA_C_16BF:
            return 4;
        case CUDA_R_64F:
        case CUDA_C_32F:
        case CUDA_C_32I:
        case CUDA_C_32U:
            return 8;
        case CUDA_C_64F:
            return 16;
        default:
            return 0;
    }
}

int compute_capability(cublasHandle_t handle) {
    return detail::library_compute_capability(handle->device);
}

operand_span matrix_span(const char* name, const void* data, std::int64_t rows, std::int64_t cols,
                         std::int64_t ld, std::size_t element_bytes) {
    if (rows <= 0 || cols <= 0) return operand_span{data, 0, name};
    const auto elements = static_cast<std::uint64_t>(cols - 1) * static_cast<std::uint64_t>(ld) +
                          static_cast<std::uint64_t>(rows);
    return operand_span{data, static_cast<std::size_t>(elements * element_bytes), name};
}

operand_span vector_span(const char* name, const void* data, std::int64_t count, std::int64_t increment,
                         std::size_t element_bytes) {
    const std::int64_t step = increment < 0 ? -increment : increment;
    return matrix_span(name, data, 1, count, step > 0 ? step : 1, element_bytes);
}

namespace {

// Under the platform lock, while the work runs: every operand inside device or pinned host memory.
bool operands_reachable(const char* function, const std::vector<operand_span>& operands) {
    for (const operand_span& operand : operands) {
        if (operand.bytes == 0) continue;
        if (detail::find_allocation(operand.data, operand.bytes) != nullptr) continue;
        if (detail::is_pinned_host(operand.data, operand.bytes)) continue;
        char message[256];
        std::snprintf(message, sizeof message,
                      "%s: operand %s (%zu bytes at %p) does not lie inside one device allocation", function,
                      operand.name, operand.bytes, operand.data);
        detail::fail_running_library_work(cudaErrorIllegalAddress, message);
        return false;
    }
    return true;
}

}  // namespace

cudaError_t enqueue_checked_work(cudaStream_t stream, const char* function,
                                 std::vector<operand_span> operands, std::function<void()> work) {
    return detail::enqueue_library_work(stream,
                                        [function, spans = std::move(operands), work = std::move(work)] {
                                            if (operands_reachable(function, spans)) work();
                                        });
}

cublasStatus_t enqueue_blas_work(cublasHandle_t handle, const char* function,
                                 std::initializer_list<operand_span> operands, std::function<void()> work) {
    const cudaError_t queued = enqueue_checked_work(handle->stream, function, operands, std::move(work));
    return queued == cudaSuccess ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_EXECUTION_FAILED;
}

CBLAS_TRANSPOSE cblas_transpose(int op) {
    switch (op) {
        case CUBLAS_OP_T:
            return CblasTrans;
        case CUBLAS_OP_C:
            return CblasConjTrans;
        default:
            return CblasNoTrans;
    }
}

CBLAS_UPLO cblas_uplo(int uplo) {
    return uplo == CUBLAS_FILL_MODE_LOWER ? CblasLower : CblasUpper;
}

CBLAS_SIDE cblas_side(int side) {
    return side == CUBLAS_SIDE_RIGHT ? CblasRight : CblasLeft;
}

}  // namespace cuda_emulator::blas
