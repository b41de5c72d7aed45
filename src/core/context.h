// The library context: one device, one stream, the cuBLAS and cuSOLVER handles bound to that
// stream, a caching allocator for scratch memory and the NVTX domain of the context's ranges.
//
// The four methods are defined here, inline, so that every unit (and the tests) compiles them
// itself: they are thin wrappers over the platform and need no exported symbol.
#pragma once

#include <cublas_v2.h>
#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cusolverDn.h>
#include <nvtx3/nvToolsExt.h>

#include <cub/util_allocator.cuh>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "vemto.h"

namespace vemto::detail {

// The id of `device`'s primary context now; false when it is not active (the device was reset and
// nothing has used it since) or cannot be queried. The context is retained only while it is
// active, so the retain never creates one and the release never destroys it.
inline bool current_primary_context_id(int32_t device, unsigned long long& id) {
    const CUdevice driver_device = static_cast<CUdevice>(device);
    unsigned int flags = 0;
    int active = 0;
    if (cuDevicePrimaryCtxGetState(driver_device, &flags, &active) != CUDA_SUCCESS || active == 0) {
        return false;
    }
    CUcontext primary = nullptr;
    if (cuDevicePrimaryCtxRetain(&primary, driver_device) != CUDA_SUCCESS) {
        return false;
    }
    const bool known = cuCtxGetId(primary, &id) == CUDA_SUCCESS;
    (void)cuDevicePrimaryCtxRelease(driver_device);
    return known;
}

}  // namespace vemto::detail

struct vemto_context {
    cublasHandle_t blas_handle = nullptr;
    cusolverDnHandle_t solver_handle = nullptr;
    // major * 100 + minor * 10: 8.6 is 860.
    int32_t compute_capability = 0;
    // The device that was current when the context was made; never changed afterwards.
    int32_t device = 0;
    // Owned by the caller; null is the legacy default stream.
    cudaStream_t stream = nullptr;
    std::unique_ptr<cub::CachingDeviceAllocator> allocator;
    // Null when no NVTX tool is attached; ranges on a null domain cost a null-pointer test.
    nvtxDomainHandle_t nvtx_domain = nullptr;

    // Whether the driver's primary context of `device` is still active (false after a device
    // reset, and when the query itself fails).
    bool is_alive() const {
        unsigned int flags = 0;
        int active = 0;
        if (cuDevicePrimaryCtxGetState(static_cast<CUdevice>(device), &flags, &active) != CUDA_SUCCESS) {
            return false;
        }
        return active != 0;
    }

    // The driver's unique id of the device's primary context when the context was made. A device
    // reset destroys that primary context; the next one the runtime makes has another id.
    unsigned long long primary_context_id = 0;

    // The id of the device's primary context now (see vemto::detail::current_primary_context_id).
    bool current_primary_context_id(unsigned long long& id) const {
        return vemto::detail::current_primary_context_id(device, id);
    }

    // VEMTO_STATUS_INVALID_STATE when the context's device has been reset since the context was
    // made: every block the context's allocator cached then belongs to nobody, or to the caller.
    // Operations that do not check the device (grid interpolation) still ask this.
    vemto_error_t check_not_reset() const {
        unsigned long long id = 0;
        if (!current_primary_context_id(id) || id != primary_context_id) {
            return VEMTO_STATUS_INVALID_STATE;
        }
        return VEMTO_STATUS_SUCCESS;
    }

    // VEMTO_STATUS_SUCCESS when the calling thread's current device is the context's device and
    // that device has not been reset since the context was made; VEMTO_STATUS_DEVICE_MISMATCH when
    // the current device is another one, VEMTO_STATUS_INVALID_STATE after a reset,
    // VEMTO_STATUS_CUDA_RUNTIME_ERROR when the current device cannot be queried (that failure is
    // taken off the thread). Never changes the current device.
    vemto_error_t check_device() const {
        int current = -1;
        if (cudaGetDevice(&current) != cudaSuccess) {
            (void)cudaGetLastError();
            return VEMTO_STATUS_CUDA_RUNTIME_ERROR;
        }
        if (current != device) {
            return VEMTO_STATUS_DEVICE_MISMATCH;
        }
        return check_not_reset();
    }

    // After a device reset the allocator's cached blocks were freed by the reset and their
    // addresses may since belong to the caller; their events are gone too. The allocator forgets
    // them instead of freeing them, so that its destruction releases nothing of the caller's.
    void forget_cached_blocks() const {
        if (allocator == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> lock(allocator->mutex);
        allocator->cached_blocks.clear();
        allocator->live_blocks.clear();
        allocator->cached_bytes.clear();
    }

    // A scratch block of at least `bytes` bytes on the context's device, associated with the
    // context's current stream. Every failure is VEMTO_STATUS_CUDA_RUNTIME_ERROR and leaves
    // `*out` null. A runtime error already pending is answered here and left for the caller to
    // read (operations refuse such an error before they start; this covers the rest).
    vemto_error_t device_alloc(size_t bytes, void** out) const {
        if (out == nullptr) {
            return VEMTO_STATUS_CUDA_RUNTIME_ERROR;
        }
        *out = nullptr;
        // Test for a pending error ourselves: the allocator would take it off the thread at its
        // first runtime call, and notices none when it serves the request from its cache.
        if (cudaPeekAtLastError() != cudaSuccess || allocator == nullptr) {
            return VEMTO_STATUS_CUDA_RUNTIME_ERROR;
        }
        cudaError_t allocated = cudaSuccess;
        try {
            allocated = allocator->DeviceAllocate(device, out, bytes, stream);
        } catch (...) {
            // A failed host allocation in the allocator's bookkeeping. It throws only from the
            // insertion of a block into its lists, which it does holding its mutex and never
            // releases on the way out: every later call would wait on that mutex for ever. The
            // insertion comes before the block leaves the cache, so a cached block stays cached;
            // a block it had just obtained from cudaMalloc is lost, like the one of a failed
            // event creation below. The failure goes on to the caller's host-exception barrier.
            allocator->mutex.unlock();
            *out = nullptr;
            throw;
        }
        if (allocated == cudaSuccess && *out != nullptr) {
            return VEMTO_STATUS_SUCCESS;
        }
        if (allocated == cudaSuccess) {
            // The allocator retries only an out-of-memory cudaMalloc; any other failure is
            // overwritten by the creation of the block's event, so it answers success with a null
            // block and keeps a live entry (and event) for it. Every block it allocates is at
            // least 512 bytes, so a null block is always that failure.
            release_null_block();
        }
        // Known and kept: when the creation of that event fails instead, the allocator returns
        // the error without freeing the block it has just obtained from cudaMalloc, which then
        // stays allocated until the device is reset. Nothing here can reach that block.
        //
        // The allocator's own runtime failure is taken off the thread (none was pending before).
        (void)cudaGetLastError();
        *out = nullptr;
        return VEMTO_STATUS_CUDA_RUNTIME_ERROR;
    }

    // Hands a block from device_alloc back to the allocator, which reuses it only in stream
    // order. Every failure is VEMTO_STATUS_CUDA_RUNTIME_ERROR; a pending runtime error is
    // answered here too, after the block has been handed back properly. Operations refuse to
    // start under a caller's pending error, so an error found here is one of their own work.
    vemto_error_t device_free(void* block) const {
        if (allocator == nullptr) {
            return VEMTO_STATUS_CUDA_RUNTIME_ERROR;
        }
        // The allocator bails out at its first runtime call that reports a pending error, after
        // it has already moved the block out of its live list: a cached block would then miss
        // the stream event that guards its reuse, and an uncached one would never be freed. So
        // the pending error is taken off first and reported after the hand-back.
        const cudaError_t pending = cudaGetLastError();
        cudaError_t freed = cudaSuccess;
        try {
            freed = allocator->DeviceFree(device, block);
        } catch (...) {
            // A failed host allocation while the block moves from the live list to the cache:
            // the allocator throws holding its mutex (see device_alloc). The block has left the
            // live list and is in no other, so it is lost until the device is reset; nothing can
            // hand it out again. Hand-backs run in scope guards, so this answers, never throws.
            allocator->mutex.unlock();
            return VEMTO_STATUS_CUDA_RUNTIME_ERROR;
        }
        if (freed != cudaSuccess) {
            // A runtime call of the hand-back itself failed, possibly the record of the event
            // that keeps other streams off the block until its work is done. Nothing cached may
            // be trusted then: give every cached block back (cudaFree waits for the device).
            (void)allocator->FreeAllCached();
            (void)cudaGetLastError();
        }
        return (pending == cudaSuccess && freed == cudaSuccess) ? VEMTO_STATUS_SUCCESS
                                                                : VEMTO_STATUS_CUDA_RUNTIME_ERROR;
    }

private:
    // Hands back the live entry of a null block. The hand-back must not cache it: a later request
    // of its bin would be served the null block. With a zero cache limit the allocator releases
    // the entry instead (cudaFree of null does nothing) and destroys its event.
    void release_null_block() const {
        const size_t cache_limit = allocator->max_cached_bytes;
        (void)allocator->SetMaxCachedBytes(0);
        (void)allocator->DeviceFree(device, nullptr);
        (void)allocator->SetMaxCachedBytes(cache_limit);
    }
};
