// The state of the emulated CUDA platform shared by the runtime entry points: devices, per-thread
// current device and last error, device memory, streams, events and the queue of deferred work.
// One mutex guards all of it; kernels never call back into the runtime, so work runs under it.
#pragma once

#include <cuda_emulator/launch.h>

#include <cuda_runtime_api.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include "runtime/fault_injection.h"

// The runtime's opaque handle types are these records in the emulator.
struct CUstream_st {
    int device = 0;
    unsigned flags = cudaStreamDefault;
    bool legacy = false;
    std::uint64_t last_sequence = 0;  // of the newest operation enqueued on the stream
};

struct CUevent_st {
    int device = 0;
    unsigned flags = cudaEventDefault;
    bool recorded = false;
    std::uint64_t record_sequence = 0;  // of the newest record operation
    bool completed = false;             // that record operation has run (an older one counts for nothing)
    std::chrono::steady_clock::time_point completed_at{};
};

// A primary context of a device. Each activation makes a new one with a new id; a reset destroys
// it. Records are never freed, so that a handle kept past the reset can still be asked about.
struct CUctx_st {
    int device = 0;
    unsigned long long id = 0;
    bool destroyed = false;
};

namespace cuda_emulator::detail {

struct device_record {
    int compute_capability = 0;
    bool context_active = false;
    // The active primary context (null while inactive), the driver-level retains of it and
    // whether the runtime holds it (the runtime's own use keeps it alive without a retain).
    CUctx_st* primary_context = nullptr;
    int driver_retains = 0;
    bool runtime_holds = false;
    // A kernel that failed on the device poisons its context until cudaDeviceReset.
    cudaError_t sticky_error = cudaSuccess;
    std::size_t allocated_bytes = 0;
    std::shared_ptr<CUstream_st> legacy_stream;
    // The newest operation of each blocking stream since the legacy stream's last operation: the
    // legacy stream's next operation waits for all of them.
    std::set<std::uint64_t> blocking_stream_tails;
};

struct allocation {
    std::uintptr_t run_start = 0;  // first page of the page run that holds the allocation
    std::size_t run_bytes = 0;     // the run's data pages; one guard page follows them
    std::uintptr_t start = 0;      // what cudaMalloc returned: 256-aligned, ends near the run's end
    std::size_t bytes = 0;         // as requested
    int device = 0;
    bool accessible = false;  // its pages are readable and writable while work runs
};

enum class operation_kind { kernel, copy, fill, record_event, wait_event, library_work };

struct operation {
    operation_kind kind = operation_kind::copy;
    std::uint64_t sequence = 0;
    int device = 0;
    // Operations that must have run first: the stream's previous one, the legacy stream's implicit
    // ordering, an awaited event's record. Only those still queued at the enqueue are listed.
    std::vector<std::uint64_t> after;
    std::shared_ptr<CUstream_st> stream;
    kernel_launch launch;
    void* destination = nullptr;
    const void* source = nullptr;
    std::size_t bytes = 0;
    std::vector<unsigned char> staged_source;  // pageable host data taken at the call
    int fill_value = 0;
    std::shared_ptr<CUevent_st> event;
    std::function<void()> library_work;  // a BLAS or LAPACK call standing in for a library kernel
};

struct thread_state {
    std::uint64_t generation = 0;
    int current_device = 0;
    cudaError_t last_error = cudaSuccess;
};

struct platform_state {
    std::mutex mutex;
    std::vector<device_record> devices;
    // Bumped by configure_devices so that every thread's current device and last error start over.
    std::atomic<std::uint64_t> generation{1};
    bool driver_initialised = false;
    std::vector<std::unique_ptr<CUctx_st>> contexts_made;
    unsigned long long next_context_id = 1;

    std::map<std::uintptr_t, allocation> allocations;   // by start address
    std::map<std::uintptr_t, std::size_t> pinned_host;  // cudaMallocHost blocks: start -> bytes

    std::unordered_map<CUstream_st*, std::shared_ptr<CUstream_st>> streams;
    std::unordered_map<CUevent_st*, std::shared_ptr<CUevent_st>> events;

    // Work not yet run (nor dropped), by sequence. A wait runs what it needs in a random order among
    // the operations that are ready, so independent streams interleave as they may on a GPU.
    std::map<std::uint64_t, operation> queue;
    std::uint64_t next_sequence = 1;
    std::mt19937_64 order_generator;
    std::uint64_t order_seed = 0;
    // The order restarts from the schedule seed when the seed changes and after configure_devices,
    // so that a test replays its order under the same seed.
    bool order_seeded = false;
};

platform_state& platform();
thread_state& this_thread();

// Records an error as the calling thread's last error (cudaErrorNotReady is a state, not an error)
// and returns it.
cudaError_t record(cudaError_t status);

// Runs the body of a runtime entry point under the platform lock, after fault injection; records its
// error as the last error.
template <typename Body>
cudaError_t runtime_call(const char* function, Body&& body) {
    std::lock_guard<std::mutex> lock(platform().mutex);
    platform().driver_initialised = true;
    if (auto fault = take_injected_fault(function)) return record(static_cast<cudaError_t>(*fault));
    // Nothing may unwind through the C interface: running out of host memory is the runtime's
    // out-of-memory error.
    try {
        return record(body());
    } catch (const std::bad_alloc&) {
        return record(cudaErrorMemoryAllocation);
    } catch (...) {
        return record(cudaErrorUnknown);
    }
}

// For entry points that use the current device's context: no devices, a sticky error of the
// context, or success (the primary context is then active). Call under the platform lock.
cudaError_t enter_current_device(int& device);
// Makes the device's primary context active, as the runtime's first use of the device does; a new
// context (with a new id) when it was inactive. Call under the platform lock.
void activate_primary_context(int device, bool by_runtime);
// Destroys the device's primary context (device reset, reconfiguration). Under the lock.
void destroy_primary_context(int device);
// The same for the cuBLAS and cuSOLVER emulations, which take the lock themselves.
cudaError_t library_enter_current_device(int& device);
// Runs all queued work of the device (cuBLAS waits for the device when a handle is destroyed).
void library_synchronize_device(int device);
// For the cuBLAS and cuSOLVER math calls: queues `work` (host code over device memory, e.g. a BLAS
// call) on `stream` of the current device, in order with kernels and copies, as the library's own
// kernels would be. Answers the runtime's error when the stream or the device cannot take work.
cudaError_t enqueue_library_work(cudaStream_t stream, std::function<void()> work);
// The sticky error of a device (cudaSuccess when it has none).
cudaError_t sticky_error(int device);

// Streams. The handles 0, cudaStreamLegacy and cudaStreamPerThread name the device's legacy stream.
// Answers null for a handle that is not a live stream.
std::shared_ptr<CUstream_st> resolve_stream(cudaStream_t stream, int current_device);
std::shared_ptr<CUstream_st> legacy_stream(int device);

// Deferred work. `enqueue` answers the operation's sequence and lists what it waits for.
std::uint64_t enqueue(operation&& op);
bool is_queued(std::uint64_t sequence);
// Waits: run the operation (or all queued operations of a device, or all of them) together with
// everything it depends on, and nothing else.
void finish(std::uint64_t sequence);
void finish_device(int device);
void finish_all();
// A query's chance to make progress: runs one operation that `sequence` depends on (or itself).
void advance_toward(std::uint64_t sequence);
void drop_operations_of_device(int device);

// Device memory (memory.cpp).
cudaError_t allocate_device_memory(int device, std::size_t bytes, void** out);
void release_device_memory(std::uintptr_t start);
void release_all_device_memory();
// The live allocation that holds [pointer, pointer + bytes), or null.
allocation* find_allocation(const void* pointer, std::size_t bytes);
bool inside_device_arena(const void* pointer);
bool is_pinned_host(const void* pointer, std::size_t bytes);
// Opens pages for the work being run and closes them again afterwards.
void open_allocation_at(const void* pointer);
void open_all_allocations();
void close_opened_allocations();

}  // namespace cuda_emulator::detail
