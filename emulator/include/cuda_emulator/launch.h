// Kernel launch as the emulator sees it: the library's launch helper packs the kernel and its
// arguments into a closure that every emulated GPU thread runs.
#pragma once

#include <cuda_runtime_api.h>

#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace cuda_emulator {

struct kernel_launch {
    const void* kernel_address = nullptr;  // identifies the kernel (name lookup, fault injection)
    dim3 grid{1, 1, 1};
    dim3 block{1, 1, 1};
    size_t dynamic_shared_bytes = 0;
    cudaStream_t stream = nullptr;
    // Of the device the grid runs on (major * 10 + minor), set when the launch is queued; 0 when a
    // grid is run without a device (the emulator's own tests), and then nothing depends on it.
    int compute_capability = 0;
    std::function<void()> body;  // runs once per emulated GPU thread
};

// Validates the launch shape, applies fault injection, records the launch error as the runtime
// would (cudaGetLastError / cudaPeekAtLastError) and queues the grid on the stream.
// Returns the launch error (cudaSuccess when queued).
cudaError_t enqueue_launch(kernel_launch&& launch);

template <typename... Params, typename... Args>
cudaError_t launch(void (*kernel)(Params...), dim3 grid, dim3 block, size_t dynamic_shared_bytes,
                   cudaStream_t stream, Args&&... args) {
    static_assert(sizeof...(Params) == sizeof...(Args), "kernel launched with the wrong number of arguments");
    // Arguments are converted to the parameter types at the launch, as nvcc does.
    std::tuple<std::decay_t<Params>...> packed(std::forward<Args>(args)...);
    kernel_launch l;
    l.kernel_address = reinterpret_cast<const void*>(kernel);
    l.grid = grid;
    l.block = block;
    l.dynamic_shared_bytes = dynamic_shared_bytes;
    l.stream = stream;
    l.body = [kernel, packed]() { std::apply(kernel, packed); };
    return enqueue_launch(std::move(l));
}

}  // namespace cuda_emulator
