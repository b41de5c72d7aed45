// Devices: count, selection, properties, reset and synchronisation, and the driver's view of the
// primary context.
#include "runtime/platform_state.h"

#include <cuda.h>

#include <cstring>

namespace cuda_emulator::detail {
namespace {

// Limits of the emulated hardware; launch validation enforces the same numbers.
constexpr int max_threads_per_block = 1024;
constexpr int max_block_dim[3] = {1024, 1024, 64};
constexpr int max_grid_dim[3] = {2147483647, 65535, 65535};
constexpr std::size_t shared_memory_per_block = 48 * 1024;
constexpr std::size_t constant_memory = 64 * 1024;
constexpr std::size_t global_memory = std::size_t{16} << 30;
constexpr int multiprocessor_count = 8;

bool valid_device(int device) { return device >= 0 && device < static_cast<int>(platform().devices.size()); }

void fill_properties(cudaDeviceProp& prop, int device) {
    std::memset(&prop, 0, sizeof prop);
    const int capability = platform().devices[static_cast<std::size_t>(device)].compute_capability;
    std::strncpy(prop.name, "Emulated GPU", sizeof prop.name - 1);
    prop.uuid.bytes[0] = static_cast<char>(device + 1);
    prop.major = capability / 10;
    prop.minor = capability % 10;
    prop.totalGlobalMem = global_memory;
    prop.sharedMemPerBlock = shared_memory_per_block;
    prop.sharedMemPerBlockOptin = shared_memory_per_block;
    prop.sharedMemPerMultiprocessor = 2 * shared_memory_per_block;
    prop.regsPerBlock = 65536;
    prop.regsPerMultiprocessor = 65536;
    prop.warpSize = 32;
    prop.memPitch = 2147483647;
    prop.maxThreadsPerBlock = max_threads_per_block;
    for (int axis = 0; axis < 3; ++axis) {
        prop.maxThreadsDim[axis] = max_block_dim[axis];
        prop.maxGridSize[axis] = max_grid_dim[axis];
    }
    prop.totalConstMem = constant_memory;
    prop.textureAlignment = 512;
    prop.texturePitchAlignment = 32;
    prop.multiProcessorCount = multiprocessor_count;
    prop.maxThreadsPerMultiProcessor = 2048;
    prop.maxBlocksPerMultiProcessor = 32;
    prop.concurrentKernels = 1;
    prop.asyncEngineCount = 2;
    prop.unifiedAddressing = 1;
    prop.memoryBusWidth = 256;
    prop.l2CacheSize = 4 * 1024 * 1024;
    prop.globalL1CacheSupported = 1;
    prop.localL1CacheSupported = 1;
    prop.pciBusID = device + 1;
    prop.pciDeviceID = 0;
    prop.pciDomainID = 0;
    prop.hostNumaId = -1;
}

// cudaDeviceGetAttribute answers the attributes CUB and the library ask for; others are 0.
int attribute_value(cudaDeviceAttr attribute, int device) {
    cudaDeviceProp prop;
    fill_properties(prop, device);
    switch (attribute) {
        case cudaDevAttrMaxThreadsPerBlock:
            return prop.maxThreadsPerBlock;
        case cudaDevAttrMaxBlockDimX:
            return prop.maxThreadsDim[0];
        case cudaDevAttrMaxBlockDimY:
            return prop.maxThreadsDim[1];
        case cudaDevAttrMaxBlockDimZ:
            return prop.maxThreadsDim[2];
        case cudaDevAttrMaxGridDimX:
            return prop.maxGridSize[0];
        case cudaDevAttrMaxGridDimY:
            return prop.maxGridSize[1];
        case cudaDevAttrMaxGridDimZ:
            return prop.maxGridSize[2];
        case cudaDevAttrMaxSharedMemoryPerBlock:
            return static_cast<int>(prop.sharedMemPerBlock);
        case cudaDevAttrMaxSharedMemoryPerBlockOptin:
            return static_cast<int>(prop.sharedMemPerBlockOptin);
        case cudaDevAttrMaxSharedMemoryPerMultiprocessor:
            return static_cast<int>(prop.sharedMemPerMultiprocessor);
        case cudaDevAttrTotalConstantMemory:
            return static_cast<int>(prop.totalConstMem);
        case cudaDevAttrWarpSize:
            return prop.warpSize;
        case cudaDevAttrMaxPitch:
            return static_cast<int>(prop.memPitch);
        case cudaDevAttrMaxRegistersPerBlock:
            return prop.regsPerBlock;
        case cudaDevAttrMaxRegistersPerMultiprocessor:
            return prop.regsPerMultiprocessor;
        case cudaDevAttrTextureAlignment:
            return static_cast<int>(prop.textureAlignment);
        case cudaDevAttrMultiProcessorCount:
            return prop.multiProcessorCount;
        case cudaDevAttrConcurrentKernels:
            return prop.concurrentKernels;
        case cudaDevAttrGlobalMemoryBusWidth:
            return prop.memoryBusWidth;
        case cudaDevAttrMaxThreadsPerMultiProcessor:
            return prop.maxThreadsPerMultiProcessor;
        case cudaDevAttrMaxBlocksPerMultiprocessor:
            return prop.maxBlocksPerMultiProcessor;
        case cudaDevAttrAsyncEngineCount:
            return prop.asyncEngineCount;
        case cudaDevAttrUnifiedAddressing:
            return prop.unifiedAddressing;
        case cudaDevAttrL2CacheSize:
            return prop.l2CacheSize;
        case cudaDevAttrComputeCapabilityMajor:
            return prop.major;
        case cudaDevAttrComputeCapabilityMinor:
            return prop.minor;
        default:
            return 0;
    }
}

}  // namespace
}  // namespace cuda_emulator::detail

using namespace cuda_emulator::detail;

extern "C" {

cudaError_t cudaGetDeviceCount(int* count) {
    return runtime_call("cudaGetDeviceCount", [&] {
        if (count == nullptr) return cudaErrorInvalidValue;
        *count = static_cast<int>(platform().devices.size());
        return *count == 0 ? cudaErrorNoDevice : cudaSuccess;
    });
}

cudaError_t cudaGetDevice(int* device) {
    return runtime_call("cudaGetDevice", [&] {
        if (device == nullptr) return cudaErrorInvalidValue;
        if (platform().devices.empty()) return cudaErrorNoDevice;
        *device = this_thread().current_device;
        return cudaSuccess;
    });
}

cudaError_t cudaSetDevice(int device) {
    return runtime_call("cudaSetDevice", [&] {
        if (platform().devices.empty()) return cudaErrorNoDevice;
        if (!valid_device(device)) return cudaErrorInvalidDevice;
        this_thread().current_device = device;
        // Since CUDA 12 setting a device initialises its primary context.
        activate_primary_context(device, true);
        return cudaSuccess;
    });
}

cudaError_t cudaGetDeviceProperties(struct cudaDeviceProp* prop, int device) {
    return runtime_call("cudaGetDeviceProperties", [&] {
        if (prop == nullptr) return cudaErrorInvalidValue;
        if (platform().devices.empty()) return cudaErrorNoDevice;
        if (!valid_device(device)) return cudaErrorInvalidDevice;
        fill_properties(*prop, device);
        return cudaSuccess;
    });
}

cudaError_t cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attr, int device) {
    return runtime_call("cudaDeviceGetAttribute", [&] {
        if (value == nullptr) return cudaErrorInvalidValue;
        if (platform().devices.empty()) return cudaErrorNoDevice;
        if (!valid_device(device)) return cudaErrorInvalidDevice;
        *value = attribute_value(attr, device);
        return cudaSuccess;
    });
}

cudaError_t cudaInitDevice(int device, unsigned int deviceFlags, unsigned int flags) {
    return runtime_call("cudaInitDevice", [&] {
        if (platform().devices.empty()) return cudaErrorNoDevice;
        if (!valid_device(device)) return cudaErrorInvalidDevice;
        if ((deviceFlags & ~static_cast<unsigned>(cudaDeviceMask)) != 0 ||
            (flags & ~static_cast<unsigned>(cudaInitDeviceFlagsAreValid)) != 0)
            return cudaErrorInvalidValue;
        if (cudaError_t status = sticky_error(device); status != cudaSuccess) return status;
        activate_primary_context(device, true);
        return cudaSuccess;
    });
}

cudaError_t cudaDeviceSynchronize(void) {
    return runtime_call("cudaDeviceSynchronize", [&] {
        int device = 0;
        if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
        finish_device(device);
        return sticky_error(device);
    });
}

cudaError_t cudaDeviceReset(void) {
    return runtime_call("cudaDeviceReset", [&] {
        platform_state& state = platform();
        if (state.devices.empty()) return cudaErrorNoDevice;
        const int device = this_thread().current_device;
        // Work not yet run is abandoned, as the reset tears the context down at once.
        drop_operations_of_device(device);
        std::vector<std::uintptr_t> owned;
        for (const auto& [start, block] : state.allocations)
            if (block.device == device) owned.push_back(start);
        for (std::uintptr_t start : owned) release_device_memory(start);
        for (auto it = state.streams.begin(); it != state.streams.end();)
            it = it->second->device == device ? state.streams.erase(it) : std::next(it);
        for (auto it = state.events.begin(); it != state.events.end();)
            it = it->second->device == device ? state.events.erase(it) : std::next(it);
        // The primary context goes; the next use of the device makes a new one, with a new id.
        destroy_primary_context(device);
        device_record& reset = state.devices[static_cast<std::size_t>(device)];
        // The failure that poisoned the context goes with it, also as this thread's last error.
        if (reset.sticky_error != cudaSuccess && this_thread().last_error == reset.sticky_error)
            this_thread().last_error = cudaSuccess;
        const int capability = reset.compute_capability;
        reset = device_record{};
        reset.compute_capability = capability;
        return cudaSuccess;
    });
}

cudaError_t cudaGetLastError(void) {
    std::lock_guard<std::mutex> lock(platform().mutex);
    thread_state& thread = this_thread();
    cudaError_t status = thread.last_error;
    thread.last_error = cudaSuccess;
    // A poisoned context answers every later call, this one too.
    if (status == cudaSuccess) status = sticky_error(thread.current_device);
    return status;
}

cudaError_t cudaPeekAtLastError(void) {
    std::lock_guard<std::mutex> lock(platform().mutex);
    thread_state& thread = this_thread();
    return thread.last_error != cudaSuccess ? thread.last_error : sticky_error(thread.current_device);
}

cudaError_t cudaDriverGetVersion(int* driverVersion) {
    if (driverVersion == nullptr) return record(cudaErrorInvalidValue);
    *driverVersion = CUDA_VERSION;
    return cudaSuccess;
}

cudaError_t cudaRuntimeGetVersion(int* runtimeVersion) {
    if (runtimeVersion == nullptr) return record(cudaErrorInvalidValue);
    *runtimeVersion = CUDART_VERSION;
    return cudaSuccess;
}

// ---- the driver --------------------------------------------------------------------------------

CUresult CUDAAPI cuInit(unsigned int Flags) {
    if (auto fault = take_injected_fault("cuInit")) return static_cast<CUresult>(*fault);
    if (Flags != 0) return CUDA_ERROR_INVALID_VALUE;
    std::lock_guard<std::mutex> lock(platform().mutex);
    platform().driver_initialised = true;
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDeviceGet(CUdevice* device, int ordinal) {
    if (auto fault = take_injected_fault("cuDeviceGet")) return static_cast<CUresult>(*fault);
    std::lock_guard<std::mutex> lock(platform().mutex);
    if (!platform().driver_initialised) return CUDA_ERROR_NOT_INITIALIZED;
    if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (!valid_device(ordinal)) return CUDA_ERROR_INVALID_DEVICE;
    *device = ordinal;
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDevicePrimaryCtxGetState(CUdevice dev, unsigned int* flags, int* active) {
    if (auto fault = take_injected_fault("cuDevicePrimaryCtxGetState")) return static_cast<CUresult>(*fault);
    std::lock_guard<std::mutex> lock(platform().mutex);
    // Any runtime call initialises the driver, as the real runtime does.
    if (!platform().driver_initialised) return CUDA_ERROR_NOT_INITIALIZED;
    if (!valid_device(dev)) return CUDA_ERROR_INVALID_DEVICE;
    if (flags == nullptr || active == nullptr) return CUDA_ERROR_INVALID_VALUE;
    *flags = 0;
    *active = platform().devices[static_cast<std::size_t>(dev)].context_active ? 1 : 0;
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDevicePrimaryCtxRetain(CUcontext* pctx, CUdevice dev) {
    if (auto fault = take_injected_fault("cuDevicePrimaryCtxRetain")) return static_cast<CUresult>(*fault);
    std::lock_guard<std::mutex> lock(platform().mutex);
    if (!platform().driver_initialised) return CUDA_ERROR_NOT_INITIALIZED;
    if (!valid_device(dev)) return CUDA_ERROR_INVALID_DEVICE;
    if (pctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
    activate_primary_context(dev, false);
    device_record& record = platform().devices[static_cast<std::size_t>(dev)];
    ++record.driver_retains;
    *pctx = record.primary_context;
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDevicePrimaryCtxRelease(CUdevice dev) {
    if (auto fault = take_injected_fault("cuDevicePrimaryCtxRelease")) return static_cast<CUresult>(*fault);
    std::lock_guard<std::mutex> lock(platform().mutex);
    if (!platform().driver_initialised) return CUDA_ERROR_NOT_INITIALIZED;
    if (!valid_device(dev)) return CUDA_ERROR_INVALID_DEVICE;
    device_record& record = platform().devices[static_cast<std::size_t>(dev)];
    if (!record.context_active || record.driver_retains == 0) return CUDA_ERROR_INVALID_CONTEXT;
    // The last release of a context that only the driver API held destroys it.
    if (--record.driver_retains == 0 && !record.runtime_holds) destroy_primary_context(dev);
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuCtxGetId(CUcontext ctx, unsigned long long* ctxId) {
    if (auto fault = take_injected_fault("cuCtxGetId")) return static_cast<CUresult>(*fault);
    std::lock_guard<std::mutex> lock(platform().mutex);
    if (!platform().driver_initialised) return CUDA_ERROR_NOT_INITIALIZED;
    // The emulator keeps no current-context stack: a null context names none.
    if (ctx == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
    if (ctxId == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (ctx->destroyed) return CUDA_ERROR_CONTEXT_IS_DESTROYED;
    *ctxId = ctx->id;
    return CUDA_SUCCESS;
}

}  // extern "C"
