// The emulated cuBLAS handle and the frame every emulated cuBLAS entry point runs in. Math calls
// validate their arguments as cuBLAS documents, then queue the BLAS call on the handle's stream with
// detail::enqueue_library_work (runtime/platform_state.h), so that it runs in stream order.
#pragma once

#include <cublas_v2.h>

#include <new>

#include "runtime/fault_injection.h"

struct cublasContext {
    int device = 0;
    cudaStream_t stream = nullptr;  // the legacy stream until cublasSetStream_v2
    cublasPointerMode_t pointer_mode = CUBLAS_POINTER_MODE_HOST;
};

namespace cuda_emulator::blas {

// True for a handle made by cublasCreate_v2 and not yet destroyed.
bool is_live(cublasHandle_t handle);

// Runs an entry point after fault injection under its cuBLAS name.
template <typename Body>
cublasStatus_t blas_call(const char* function, Body&& body) {
    if (auto fault = detail::take_injected_fault(function)) return static_cast<cublasStatus_t>(*fault);
    // Nothing may unwind through the C interface.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return CUBLAS_STATUS_ALLOC_FAILED;
    } catch (...) {
        return CUBLAS_STATUS_INTERNAL_ERROR;
    }
}

// The same for calls on a handle: an unknown handle answers CUBLAS_STATUS_NOT_INITIALIZED.
template <typename Body>
cublasStatus_t blas_call(const char* function, cublasHandle_t handle, Body&& body) {
    return blas_call(function, [&] { return is_live(handle) ? body() : CUBLAS_STATUS_NOT_INITIALIZED; });
}

}  // namespace cuda_emulator::blas
