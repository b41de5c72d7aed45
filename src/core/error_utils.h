// Mapping of platform failures to the library's status codes, and the barrier that keeps host
// exceptions from crossing the C interface. The platform's own codes are never passed through.
#pragma once

#include <cublas_v2.h>
#include <cuda_runtime_api.h>
#include <cusolverDn.h>

#include <new>
#include <stdexcept>
#include <utility>

#include "vemto.h"

namespace vemto::detail {

// The status of a runtime call the library made. Its failure is taken off the calling thread, so
// that the caller's next, valid call does not inherit it; a sticky error stays, as the runtime
// keeps it.
inline vemto_error_t cuda_status(cudaError_t error) {
    if (error == cudaSuccess) return VEMTO_STATUS_SUCCESS;
    (void)cudaGetLastError();
    return VEMTO_STATUS_CUDA_RUNTIME_ERROR;
}

// An operation that enqueues device work refuses to start while a runtime error is pending (left
// by the caller's own code): it would otherwise run its work and then answer that error as its own
// failure, with the output already written. The error stays for the caller to read.
inline vemto_error_t check_no_pending_error() {
    return cudaPeekAtLastError() == cudaSuccess ? VEMTO_STATUS_SUCCESS : VEMTO_STATUS_CUDA_RUNTIME_ERROR;
}

inline vemto_error_t cublas_status(cublasStatus_t status) {
    return status == CUBLAS_STATUS_SUCCESS ? VEMTO_STATUS_SUCCESS : VEMTO_STATUS_CUBLAS_ERROR;
}

inline vemto_error_t cusolver_status(cusolverStatus_t status) {
    return status == CUSOLVER_STATUS_SUCCESS ? VEMTO_STATUS_SUCCESS : VEMTO_STATUS_CUSOLVER_ERROR;
}

// Keeps the first failure: `status` is replaced only while it is still success.
inline void keep_first_error(vemto_error_t& status, vemto_error_t next) {
    if (status == VEMTO_STATUS_SUCCESS) {
        status = next;
    }
}

// Runs `body` (returning vemto_error_t) and turns any host exception into a status: a failed
// host allocation (or a size no allocation can hold) is VEMTO_STATUS_ALLOCATION_FAILED, anything
// else VEMTO_STATUS_INTERNAL_ERROR.
template <typename Body>
vemto_error_t guard_host_exceptions(Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
        return VEMTO_STATUS_ALLOCATION_FAILED;
    } catch (const std::length_error&) {
        return VEMTO_STATUS_ALLOCATION_FAILED;
    } catch (...) {
        return VEMTO_STATUS_INTERNAL_ERROR;
    }
}

}  // namespace vemto::detail
