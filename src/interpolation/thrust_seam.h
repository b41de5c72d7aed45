// The one place where grid interpolation meets Thrust: the device-vector alias and the helper that
// runs a Thrust step with its execution policy.
//
// Both builds keep vector storage in device memory from cudaMalloc and give it back with cudaFree.
// Under nvcc a step runs with Thrust's CUDA system on the legacy default stream, synchronously. In
// the emulator build it runs with Thrust's CPP system as host work of the legacy default stream
// (cuda_emulator/legacy_stream_work.h): after the earlier work that stream would wait for, the host
// waiting for it, with device memory opened to it as to a kernel. Vector operations that touch
// elements (sizing, resizing, assignment) are steps too; only destruction and release are not.
#pragma once

#include <cuda_runtime_api.h>

#include <thrust/device_ptr.h>
#include <thrust/device_reference.h>
#include <thrust/device_vector.h>

#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "core/error_utils.h"
#include "vemto.h"

#if defined(VEMTO_EMULATOR)
#include <cuda_emulator/legacy_stream_work.h>
#include <thrust/system/cpp/execution_policy.h>
#else
#include <thrust/system/cuda/execution_policy.h>
#endif

namespace vemto::detail {

// Whether the calling thread is abandoning storage instead of giving it back (see
// storage_abandonment).
inline thread_local bool abandoning_storage = false;

// While one lives, storage the calling thread releases is abandoned: deallocation does not call
// cudaFree. For storage a reset of its device has already freed, whose addresses the runtime may
// since have handed to someone else. Scopes nest; `abandon` false changes nothing.
class storage_abandonment {
public:
    explicit storage_abandonment(bool abandon) noexcept : outer_(abandoning_storage) {
        abandoning_storage = outer_ || abandon;
    }
    ~storage_abandonment() { abandoning_storage = outer_; }
    storage_abandonment(const storage_abandonment&) = delete;
    storage_abandonment& operator=(const storage_abandonment&) = delete;

private:
    bool outer_;
};

// Storage straight from cudaMalloc, on the current device. A failed allocation throws (Thrust's
// vectors expect that); a failed cudaFree cannot throw out of a vector's destructor, so its error
// stays pending for release_storage to collect. Abandoned storage is not freed at all.
template <typename T>
class device_allocator {
public:
    using value_type = T;
    using pointer = thrust::device_ptr<T>;
    using const_pointer = thrust::device_ptr<const T>;
    using reference = thrust::device_reference<T>;
    using const_reference = thrust::device_reference<const T>;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using is_always_equal = std::true_type;
    template <typename U>
    struct rebind {
        using other = device_allocator<U>;
    };

    device_allocator() = default;
    template <typename U>
    device_allocator(const device_allocator<U>&) noexcept {}

    pointer allocate(size_type count) {
        void* block = nullptr;
        if (count > max_size() || cudaMalloc(&block, count * sizeof(T)) != cudaSuccess) {
            throw std::bad_alloc();
        }
        return pointer(static_cast<T*>(block));
    }
    void deallocate(pointer block, size_type) noexcept {
        if (!abandoning_storage) {
            (void)cudaFree(thrust::raw_pointer_cast(block));
        }
    }
    size_type max_size() const noexcept { return std::numeric_limits<size_type>::max() / sizeof(T); }

    template <typename U>
    bool operator==(const device_allocator<U>&) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const device_allocator<U>&) const noexcept {
        return false;
    }
};

template <typename T>
using device_vector = thrust::device_vector<T, device_allocator<T>>;

// A vector's elements as plain device pointers, the form in which Thrust algorithms take them
// here: with an explicit policy both systems accept them, and the CPP system then reads memory
// directly rather than through device references.
template <typename T>
T* device_begin(device_vector<T>& vector) {
    return thrust::raw_pointer_cast(vector.data());
}
template <typename T>
const T* device_begin(const device_vector<T>& vector) {
    return thrust::raw_pointer_cast(vector.data());
}
template <typename T>
T* device_end(device_vector<T>& vector) {
    return device_begin(vector) + vector.size();
}
template <typename T>
const T* device_end(const device_vector<T>& vector) {
    return device_begin(vector) + vector.size();
}

// Runs `step(policy)` as one Thrust step and answers VEMTO_STATUS_SUCCESS, or
// VEMTO_STATUS_CUDA_RUNTIME_ERROR when it failed in any way (an allocation, a launch, a copy, the
// wait), with the failure taken off the thread. The step has finished on the device when this
// returns. `step` takes the execution policy for Thrust algorithms; vector operations ignore it.
template <typename Step>
vemto_error_t thrust_step(Step&& step) noexcept {
    try {
#if defined(VEMTO_EMULATOR)
        const cudaError_t ran =
            cuda_emulator::run_on_legacy_stream("cudaLaunchKernel", [&] { step(thrust::cpp::par); });
        if (ran != cudaSuccess) {
            return cuda_status(ran);
        }
#else
        auto policy = thrust::cuda::par.on(cudaStreamLegacy);
        step(policy);
#endif
        return VEMTO_STATUS_SUCCESS;
    } catch (...) {
        (void)cudaGetLastError();
        return VEMTO_STATUS_CUDA_RUNTIME_ERROR;
    }
}

// Gives the vector's storage back now (cudaFree waits for the device). VEMTO_STATUS_CUDA_RUNTIME_ERROR
// when the free failed, with that failure taken off the thread; the vector is empty either way. An
// error the caller left pending (destruction takes no care of that) is neither reported nor taken.
// Under a storage_abandonment the storage is dropped unfreed, and the answer is success.
template <typename T>
vemto_error_t release_storage(device_vector<T>& vector) noexcept {
    const cudaError_t before = cudaPeekAtLastError();
    {
        device_vector<T> emptied;
        vector.swap(emptied);
    }
    if (cudaPeekAtLastError() == before) {
        return VEMTO_STATUS_SUCCESS;
    }
    (void)cudaGetLastError();
    return VEMTO_STATUS_CUDA_RUNTIME_ERROR;
}

}  // namespace vemto::detail
