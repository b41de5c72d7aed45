// Contexts, stream binding, devices and events.
#include <memory>
#include <new>

#include "core/context.h"
#include "core/error_utils.h"

namespace {

using vemto::detail::cuda_status;

// Undoes a partly made context: the library handles go (their results ignored), then the domain
// and the record. The caller's out-pointer is cleared by the caller.
void release_partial_context(vemto_context* context) {
    if (context->blas_handle != nullptr) {
        (void)cublasDestroy_v2(context->blas_handle);
    }
    if (context->solver_handle != nullptr) {
        (void)cusolverDnDestroy(context->solver_handle);
    }
    if (context->nvtx_domain != nullptr) {
        nvtxDomainDestroy(context->nvtx_domain);
    }
    delete context;
}

vemto_error_t create_context(vemto_context* context) {
    vemto_error_t status = cuda_status(cudaGetDevice(&context->device));
    if (status != VEMTO_STATUS_SUCCESS) {
        return status;
    }
    cudaDeviceProp properties{};
    status = cuda_status(cudaGetDeviceProperties(&properties, context->device));
    if (status != VEMTO_STATUS_SUCCESS) {
        return status;
    }
    const int32_t compute_capability = properties.major * 100 + properties.minor * 10;
    if (compute_capability < 530) {
        return VEMTO_STATUS_INSUFFICIENT_COMPUTE_CAPABILITY;
    }
    // The primary context must exist before its id can tell a later reset of the device.
    status = cuda_status(cudaInitDevice(context->device, 0, 0));
    if (status != VEMTO_STATUS_SUCCESS) {
        return status;
    }
    if (cublasCreate_v2(&context->blas_handle) != CUBLAS_STATUS_SUCCESS) {
        context->blas_handle = nullptr;
        return VEMTO_STATUS_CUBLAS_ERROR;
    }
    if (cusolverDnCreate(&context->solver_handle) != CUSOLVER_STATUS_SUCCESS) {
        context->solver_handle = nullptr;
        return VEMTO_STATUS_CUSOLVER_ERROR;
    }
    if (!context->current_primary_context_id(context->primary_context_id)) {
        return VEMTO_STATUS_CUDA_DRIVER_ERROR;
    }
    context->compute_capability = compute_capability;
    // Null without an NVTX tool; every range on a null domain is then a no-op.
    context->nvtx_domain = nvtxDomainCreateA("vemto");
    // Default configuration: bins 512 B to 2 MiB in steps of 8, at most 6291455 cached bytes.
    context->allocator = std::make_unique<cub::CachingDeviceAllocator>();
    return VEMTO_STATUS_SUCCESS;
}

}  // namespace

extern "C" vemto_error_t vemto_create(vemto_context** context) {
    if (context == nullptr) {
        return VEMTO_STATUS_NULL_POINTER;
    }
    *context = nullptr;
    vemto_context* created = new (std::nothrow) vemto_context;
    if (created == nullptr) {
        return VEMTO_STATUS_ALLOCATION_FAILED;
    }
    *context = created;
    const vemto_error_t status =
        vemto::detail::guard_host_exceptions([&] { return create_context(created); });
    if (status != VEMTO_STATUS_SUCCESS) {
        release_partial_context(created);
        *context = nullptr;
    }
    return status;
}

extern "C" vemto_error_t vemto_destroy(vemto_context* context) {
    if (context == nullptr) {
        return VEMTO_STATUS_INVALID_HANDLE;
    }
    vemto_error_t status = VEMTO_STATUS_SUCCESS;
    // After a device reset the handles belong to a primary context that no longer exists, also
    // when the runtime has made a new one since; destroying them would touch freed driver state,
    // so they are abandoned. So are the allocator's cached blocks: the reset freed them, and the
    // runtime may have given their addresses to the caller since.
    const bool reset = !context->is_alive() || context->check_not_reset() != VEMTO_STATUS_SUCCESS;
    if (reset) {
        context->forget_cached_blocks();
    } else {
        if (context->blas_handle != nullptr) {
            vemto::detail::keep_first_error(
                status, vemto::detail::cublas_status(cublasDestroy_v2(context->blas_handle)));
        }
        if (context->solver_handle != nullptr) {
            vemto::detail::keep_first_error(
                status, vemto::detail::cusolver_status(cusolverDnDestroy(context->solver_handle)));
        }
        if (context->nvtx_domain != nullptr) {
            nvtxDomainDestroy(context->nvtx_domain);
        }
    }
    // Gives every cached block still its own back to the runtime; failures are not reported.
    context->allocator.reset();
    delete context;
    return status;
}

extern "C" vemto_error_t vemto_set_stream(vemto_context* context, cudaStream_t stream) {
    if (context == nullptr) {
        return VEMTO_STATUS_INVALID_HANDLE;
    }
    context->stream = stream;
    if (context->blas_handle != nullptr &&
        cublasSetStream_v2(context->blas_handle, stream) != CUBLAS_STATUS_SUCCESS) {
        return VEMTO_STATUS_CUBLAS_ERROR;
    }
    if (context->solver_handle != nullptr &&
        cusolverDnSetStream(context->solver_handle, stream) != CUSOLVER_STATUS_SUCCESS) {
        return VEMTO_STATUS_CUSOLVER_ERROR;
    }
    return VEMTO_STATUS_SUCCESS;
}

extern "C" vemto_error_t vemto_get_stream(vemto_context* context, cudaStream_t* stream) {
    if (context == nullptr) {
        return VEMTO_STATUS_INVALID_HANDLE;
    }
    if (stream == nullptr) {
        return VEMTO_STATUS_NULL_POINTER;
    }
    *stream = context->stream;
    return VEMTO_STATUS_SUCCESS;
}

// ---- devices -------------------------------------------------------------------------------

extern "C" vemto_error_t vemto_device_get(int32_t* device) {
    if (device == nullptr) {
        return VEMTO_STATUS_NULL_POINTER;
    }
    return cuda_status(cudaGetDevice(device));
}

extern "C" vemto_error_t vemto_device_set(int32_t device) {
    int count = 0;
    const vemto_error_t counted = cuda_status(cudaGetDeviceCount(&count));
    if (counted != VEMTO_STATUS_SUCCESS) {
        return counted;
    }
    if (device < 0 || device >= count) {
        return VEMTO_STATUS_INVALID_DEVICE;
    }
    return cuda_status(cudaSetDevice(device));
}

extern "C" vemto_error_t vemto_device_count(int32_t* count) {
    if (count == nullptr) {
        return VEMTO_STATUS_NULL_POINTER;
    }
    return cuda_status(cudaGetDeviceCount(count));
}

// ---- events --------------------------------------------------------------------------------

extern "C" vemto_error_t vemto_event_create(cudaEvent_t* event) {
    if (event == nullptr) {
        return VEMTO_STATUS_NULL_POINTER;
    }
    cudaEvent_t created = nullptr;
    const vemto_error_t status = cuda_status(cudaEventCreate(&created));
    if (status != VEMTO_STATUS_SUCCESS) {
        return status;
    }
    *event = created;
    return VEMTO_STATUS_SUCCESS;
}

extern "C" vemto_error_t vemto_event_destroy(cudaEvent_t event) {
    if (event == nullptr) {
        return VEMTO_STATUS_SUCCESS;
    }
    return cuda_status(cudaEventDestroy(event));
}

extern "C" vemto_error_t vemto_event_record(vemto_context* context, cudaEvent_t event) {
    if (context == nullptr) {
        return VEMTO_STATUS_INVALID_HANDLE;
    }
    if (event == nullptr) {
        return VEMTO_STATUS_INVALID_ARGUMENT;
    }
    const vemto_error_t device_status = context->check_device();
    if (device_status != VEMTO_STATUS_SUCCESS) {
        return device_status;
    }
    return cuda_status(cudaEventRecord(event, context->stream));
}

extern "C" vemto_error_t vemto_event_synchronize(cudaEvent_t event) {
    if (event == nullptr) {
        return VEMTO_STATUS_INVALID_ARGUMENT;
    }
    return cuda_status(cudaEventSynchronize(event));
}

extern "C" vemto_error_t vemto_event_elapsed_time(cudaEvent_t start, cudaEvent_t stop, float* milliseconds) {
    if (milliseconds == nullptr) {
        return VEMTO_STATUS_NULL_POINTER;
    }
    if (start == nullptr || stop == nullptr) {
        return VEMTO_STATUS_INVALID_ARGUMENT;
    }
    return cuda_status(cudaEventElapsedTime(milliseconds, start, stop));
}
