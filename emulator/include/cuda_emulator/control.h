// What tests may ask of the emulated platform: its devices, injected failures and the schedule
// seed. Tests reach this only through tests/support/platform.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cuda_emulator {

// The compute capability of the emulated devices unless a test asks for others: 8.0 is the
// lowest at which every path of the library runs (the sparse tensor-core algorithm needs it).
inline constexpr int default_compute_capability = 80;

// Replaces the emulated devices by one device per entry (compute capability as major*10+minor,
// e.g. 52, 53, 86) and resets all platform state: allocations, streams, events, symbols, errors,
// the current device of every thread (back to 0) and the injected faults.
void configure_devices(const std::vector<int>& compute_capabilities);

// Makes the `nth_call` (1 = the next one) call of the named platform function fail with `error`
// (a cudaError_t, CUresult, cublasStatus_t or cusolverStatus_t value as fits the function) without
// doing its work. Functions are named as the platform names them ("cudaMalloc", "cudaMemcpyAsync",
// "cudaMemcpyToSymbolAsync", "cudaStreamCreateWithFlags", "cudaEventRecord", "cudaFuncSetCacheConfig",
// "cublasCreate_v2", "cublasSetStream_v2", "cusolverDnCreate", ...); kernel launches are
// "cudaLaunchKernel". Several faults may be armed at once. The eigensolver's result is armed the
// same way: a fault on "cusolverDnXsyevd info" makes that call's decomposition report `error` as
// its info (e.g. a positive value: no convergence).
void inject_fault(const std::string& function, int nth_call, int error);
void clear_faults();

// Seed of the random order in which emulated threads run between synchronisation points.
void set_schedule_seed(std::uint64_t seed);
std::uint64_t schedule_seed();

}  // namespace cuda_emulator
