// Host code standing in for a library's device algorithms (in the library's emulator build, Thrust's
// CPP system): it runs as work of the legacy default stream, over device memory opened to it as to a
// kernel. The library reaches this only through its Thrust seam.
#pragma once

#include <cuda_runtime_api.h>

#include <functional>

namespace cuda_emulator {

// Runs `work` on the calling thread as one operation of the current device's legacy default stream
// that the host waits for, as a synchronous device algorithm runs on a GPU:
// - it starts once all earlier work of the legacy stream and of the device's blocking streams has
//   run (work of non-blocking streams is not waited for), and later work of those streams follows it;
// - every device allocation is open to it, and so is each block it allocates itself with cudaMalloc;
//   host code that touches device memory outside such work still crashes;
// - single-precision subnormals are flushed as on the device.
// Fault injection counts it as a call of `function` (the platform call it stands for, such as
// "cudaLaunchKernel"). Answers, and records as the thread's last error, what kept it from running: an
// injected fault, no usable device or the device's sticky error; cudaSuccess once `work` has run.
// Runtime calls made by `work` report their own errors. An exception thrown by `work` passes through,
// after the memory has been closed again. Host work of several threads runs one at a time.
cudaError_t run_on_legacy_stream(const char* function, const std::function<void()>& work);

}  // namespace cuda_emulator
