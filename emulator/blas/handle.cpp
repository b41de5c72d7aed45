// cuBLAS handles: creation binds the calling thread's current device, the stream starts as the
// legacy stream, and destruction waits for the device as cuBLAS does.
#include "blas/blas_handle.h"
#include "blas/blas_library.h"

#include "runtime/platform_state.h"

#include <memory>
#include <mutex>
#include <unordered_set>

namespace cuda_emulator::blas {
namespace {

struct handle_registry {
    std::mutex mutex;
    std::unordered_set<cublasHandle_t> live;
};

handle_registry& registry() {
    static handle_registry* const instance = new handle_registry;
    return *instance;
}

}  // namespace

bool is_live(cublasHandle_t handle) {
    handle_registry& handles = registry();
    std::lock_guard<std::mutex> lock(handles.mutex);
    return handle != nullptr && handles.live.count(handle) != 0;
}

}  // namespace cuda_emulator::blas

using cuda_emulator::blas::blas_call;

extern "C" {

cublasStatus_t cublasCreate_v2(cublasHandle_t* handle) {
    return blas_call("cublasCreate_v2", [&] {
        if (handle == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
        int device = 0;
        if (cuda_emulator::detail::library_enter_current_device(device) != cudaSuccess)
            return CUBLAS_STATUS_NOT_INITIALIZED;
        auto created = std::make_unique<cublasContext>();
        created->device = device;
        {
            auto& handles = cuda_emulator::blas::registry();
            std::lock_guard<std::mutex> lock(handles.mutex);
            handles.live.insert(created.get());
        }
        *handle = created.release();
        return CUBLAS_STATUS_SUCCESS;
    });
}

cublasStatus_t cublasDestroy_v2(cublasHandle_t handle) {
    return blas_call("cublasDestroy_v2", handle, [&] {
        {
            auto& handles = cuda_emulator::blas::registry();
            std::lock_guard<std::mutex> lock(handles.mutex);
            handles.live.erase(handle);
        }
        cuda_emulator::detail::library_synchronize_device(handle->device);
        delete handle;
        return CUBLAS_STATUS_SUCCESS;
    });
}

cublasStatus_t cublasSetStream_v2(cublasHandle_t handle, cudaStream_t streamId) {
    return blas_call("cublasSetStream_v2", handle, [&] {
        handle->stream = streamId;
        return CUBLAS_STATUS_SUCCESS;
    });
}

cublasStatus_t cublasSetPointerMode_v2(cublasHandle_t handle, cublasPointerMode_t mode) {
    return blas_call("cublasSetPointerMode_v2", handle, [&] {
        const int raw = cuda_emulator::blas::raw_value(mode);
        if (raw != CUBLAS_POINTER_MODE_HOST && raw != CUBLAS_POINTER_MODE_DEVICE)
            return CUBLAS_STATUS_INVALID_VALUE;
        handle->pointer_mode = static_cast<cublasPointerMode_t>(raw);
        return CUBLAS_STATUS_SUCCESS;
    });
}

cublasStatus_t cublasGetPointerMode_v2(cublasHandle_t handle, cublasPointerMode_t* mode) {
    return blas_call("cublasGetPointerMode_v2", handle, [&] {
        if (mode == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
        *mode = handle->pointer_mode;
        return CUBLAS_STATUS_SUCCESS;
    });
}

cublasStatus_t cublasGetStream_v2(cublasHandle_t handle, cudaStream_t* streamId) {
    return blas_call("cublasGetStream_v2", handle, [&] {
        if (streamId == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
        *streamId = handle->stream;
        return CUBLAS_STATUS_SUCCESS;
    });
}

}  // extern "C"
