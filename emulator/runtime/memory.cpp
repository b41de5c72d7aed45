// Device memory, pinned host memory, copies, sets and copies to __constant__ symbols.
//
// Device memory lives in one reserved range of address space that is inaccessible (PROT_NONE) except
// while the emulator runs device work, so host code that dereferences a device pointer crashes as it
// would with a GPU. Each allocation sits near the end of its own page run (its start aligned to 256
// bytes, as cudaMalloc's) and is followed by a guard page.
//
// Between an allocation's end and its guard page lies at least `backend_overread_room` bytes. The
// emulated cuBLAS and cuSOLVER hand device memory to OpenBLAS and LAPACK, and OpenBLAS's SSE-era
// kernels (which it picks on CPUs it does not recognise) load whole vectors that reach past an
// operand's last element. On a GPU the vendor libraries never fault on a valid call and an allocation
// is followed by the rest of its allocator granule; the room gives their stand-in the same safety.
// In the plain build only the guard page catches a kernel that steps past an allocation, so a short
// step into the room goes unnoticed there; the AddressSanitizer build poisons the room with the rest
// of the slack around the allocation, so there it is reported.
#include "runtime/platform_state.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(VEMTO_EMULATOR_ASAN)
#include <sanitizer/asan_interface.h>
#define VEMTO_POISON(address, bytes) ASAN_POISON_MEMORY_REGION(address, bytes)
#define VEMTO_UNPOISON(address, bytes) ASAN_UNPOISON_MEMORY_REGION(address, bytes)
#else
#define VEMTO_POISON(address, bytes) ((void)(address), (void)(bytes))
#define VEMTO_UNPOISON(address, bytes) ((void)(address), (void)(bytes))
#endif

namespace cuda_emulator::detail {
namespace {

constexpr std::size_t allocation_alignment = 256;
// One allocation granule, four AVX-512 vectors: the kernels that over-read reach at most one vector
// past an array.
constexpr std::size_t backend_overread_room = 256;
constexpr std::size_t arena_bytes = std::size_t{1} << 38;           // address space, not memory
constexpr std::size_t device_memory_bytes = std::size_t{16} << 30;  // what each device reports
// Fresh device memory holds garbage on a GPU; all-ones bytes make it NaN (float, double, half)
// or -1, so reading memory nobody wrote shows.
constexpr int fresh_memory_pattern = 0xff;

std::size_t round_up(std::size_t value, std::size_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

struct device_arena {
    std::uintptr_t base = 0;
    std::size_t page_bytes = 4096;
    std::size_t used_bytes = 0;  // bump pointer over runs never handed out
    // Runs given back (data pages plus guard page), by size, for reuse.
    std::multimap<std::size_t, std::uintptr_t> free_runs;
    // What the running work has opened: page ranges, and the allocations they hold.
    std::vector<std::pair<std::uintptr_t, std::size_t>> opened_ranges;
    std::vector<std::uintptr_t> opened_allocations;

    device_arena() {
        page_bytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* reserved =
            mmap(nullptr, arena_bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (reserved != MAP_FAILED) base = reinterpret_cast<std::uintptr_t>(reserved);
    }

    // A run of `total_bytes` (page multiple) or 0 when the address space is exhausted.
    std::uintptr_t take_run(std::size_t total_bytes) {
        auto fitting = free_runs.lower_bound(total_bytes);
        if (fitting != free_runs.end()) {
            const std::size_t run_bytes = fitting->first;
            const std::uintptr_t run = fitting->second;
            free_runs.erase(fitting);
            if (run_bytes > total_bytes) free_runs.emplace(run_bytes - total_bytes, run + total_bytes);
            return run;
        }
        if (base == 0 || arena_bytes - used_bytes < total_bytes) return 0;
        const std::uintptr_t run = base + used_bytes;
        used_bytes += total_bytes;
        return run;
    }
};

device_arena& arena() {
    static device_arena* const instance = new device_arena;
    return *instance;
}

void set_access(const allocation& block, int protection) {
    mprotect(reinterpret_cast<void*>(block.run_start), block.run_bytes, protection);
}

enum class memory_space { pageable_host, pinned_host, device, invalid };

memory_space classify(const void* pointer, std::size_t bytes) {
    if (pointer == nullptr) return memory_space::invalid;
    if (inside_device_arena(pointer))
        return find_allocation(pointer, bytes) != nullptr ? memory_space::device : memory_space::invalid;
    return is_pinned_host(pointer, bytes) ? memory_space::pinned_host : memory_space::pageable_host;
}

bool is_host(memory_space space) {
    return space == memory_space::pageable_host || space == memory_space::pinned_host;
}

// A copy kind as given by a caller from C, who may pass any integer: values the enumeration cannot
// hold become 7, which it can hold and which names no kind.
cudaMemcpyKind received_kind(const cudaMemcpyKind& kind) {
    static_assert(sizeof(cudaMemcpyKind) == sizeof(int), "cudaMemcpyKind is passed as an int");
    int value = 0;
    std::memcpy(&value, &kind, sizeof value);
    return value >= 0 && value <= 7 ? static_cast<cudaMemcpyKind>(value) : static_cast<cudaMemcpyKind>(7);
}

bool valid_copy_kind(cudaMemcpyKind kind) {
    return kind == cudaMemcpyHostToHost || kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToHost ||
           kind == cudaMemcpyDeviceToDevice || kind == cudaMemcpyDefault;
}

// Checks both ends of a copy against its kind.
cudaError_t check_copy(memory_space destination, memory_space source, cudaMemcpyKind kind) {
    if (!valid_copy_kind(kind)) return cudaErrorInvalidMemcpyDirection;
    if (destination == memory_space::invalid || source == memory_space::invalid) return cudaErrorInvalidValue;
    const bool destination_ok =
        kind == cudaMemcpyDefault || ((kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice)
                                          ? destination == memory_space::device
                                          : is_host(destination));
    const bool source_ok =
        kind == cudaMemcpyDefault ||
        ((kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice) ? source == memory_space::device
                                                                              : is_host(source));
    return destination_ok && source_ok ? cudaSuccess : cudaErrorInvalidValue;
}

operation make_copy(const std::shared_ptr<CUstream_st>& stream, void* destination, const void* source,
                    std::size_t bytes, bool stage_source) {
    operation op;
    op.kind = operation_kind::copy;
    op.device = stream->device;
    op.stream = stream;
    op.destination = destination;
    op.source = source;
    op.bytes = bytes;
    // Pageable host memory is staged before the call returns, so the caller may reuse it at once.
    if (stage_source) {
        const auto* first = static_cast<const unsigned char*>(source);
        op.staged_source.assign(first, first + bytes);
    }
    return op;
}

// A copy enqueued on `stream`; `host_synchronous` copies have finished when the call returns.
cudaError_t copy(void* destination, const void* source, std::size_t count, cudaMemcpyKind kind,
                 const std::shared_ptr<CUstream_st>& stream, bool synchronous_call) {
    const memory_space destination_space = classify(destination, count);
    const memory_space source_space = classify(source, count);
    if (cudaError_t status = check_copy(destination_space, source_space, kind); status != cudaSuccess)
        return status;
    // The areas may not overlap: a GPU copies in no promised order, so a shifting copy that works
    // here as a memmove would corrupt data there.
    const auto destination_address = reinterpret_cast<std::uintptr_t>(destination);
    const auto source_address = reinterpret_cast<std::uintptr_t>(source);
    if (destination_address < source_address + count && source_address < destination_address + count)
        return cudaErrorInvalidValue;
    const bool device_to_device =
        destination_space == memory_space::device && source_space == memory_space::device;
    const bool into_pageable = destination_space == memory_space::pageable_host;
    const bool host_to_host = is_host(destination_space) && is_host(source_space);
    // As CUDA documents: a synchronous copy waits unless it stays on the device; an asynchronous one
    // waits when it lands in pageable host memory or never leaves the host.
    const bool host_synchronous = synchronous_call ? !device_to_device : (into_pageable || host_to_host);
    const bool stage = source_space == memory_space::pageable_host && !host_synchronous;
    const std::uint64_t sequence = enqueue(make_copy(stream, destination, source, count, stage));
    if (!host_synchronous) return cudaSuccess;
    finish(sequence);
    return sticky_error(stream->device);
}

// A set of device memory, or of pinned host memory, which the device reaches too. The synchronous
// call returns at once for device memory but only when done for pinned memory, as CUDA documents.
cudaError_t fill(void* destination, int value, std::size_t count, const std::shared_ptr<CUstream_st>& stream,
                 bool synchronous_call) {
    const bool pinned = is_pinned_host(destination, count);
    if (!pinned && find_allocation(destination, count) == nullptr) return cudaErrorInvalidValue;
    operation op;
    op.kind = operation_kind::fill;
    op.device = stream->device;
    op.stream = stream;
    op.destination = destination;
    op.bytes = count;
    op.fill_value = value;
    const std::uint64_t sequence = enqueue(std::move(op));
    if (!(synchronous_call && pinned)) return cudaSuccess;
    finish(sequence);
    return sticky_error(stream->device);
}

cudaError_t copy_to_symbol(const void* symbol, const void* source, std::size_t count, std::size_t offset,
                           cudaMemcpyKind kind, const std::shared_ptr<CUstream_st>& stream,
                           bool synchronous_call) {
    // __constant__ variables are ordinary host globals in the emulator; their size is not known here.
    if (symbol == nullptr || inside_device_arena(symbol)) return cudaErrorInvalidSymbol;
    if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
        return cudaErrorInvalidMemcpyDirection;
    if (count == 0) return cudaSuccess;
    const memory_space source_space = classify(source, count);
    if (source_space == memory_space::invalid) return cudaErrorInvalidValue;
    if ((kind == cudaMemcpyHostToDevice && !is_host(source_space)) ||
        (kind == cudaMemcpyDeviceToDevice && source_space != memory_space::device))
        return cudaErrorInvalidValue;
    void* destination = const_cast<char*>(static_cast<const char*>(symbol)) + offset;
    const bool host_synchronous = synchronous_call && is_host(source_space);
    const bool stage = source_space == memory_space::pageable_host && !host_synchronous;
    const std::uint64_t sequence = enqueue(make_copy(stream, destination, source, count, stage));
    if (!host_synchronous) return cudaSuccess;
    finish(sequence);
    return sticky_error(stream->device);
}

cudaError_t copy_from_symbol(void* destination, const void* symbol, std::size_t count, std::size_t offset,
                             cudaMemcpyKind kind, const std::shared_ptr<CUstream_st>& stream,
                             bool synchronous_call) {
    if (symbol == nullptr || inside_device_arena(symbol)) return cudaErrorInvalidSymbol;
    if (kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
        return cudaErrorInvalidMemcpyDirection;
    if (count == 0) return cudaSuccess;
    const memory_space destination_space = classify(destination, count);
    if (destination_space == memory_space::invalid) return cudaErrorInvalidValue;
    if ((kind == cudaMemcpyDeviceToHost && !is_host(destination_space)) ||
        (kind == cudaMemcpyDeviceToDevice && destination_space != memory_space::device))
        return cudaErrorInvalidValue;
    const void* source = static_cast<const char*>(symbol) + offset;
    // Reading a symbol into the host behaves as a download: it waits unless it lands in pinned memory
    // of an asynchronous call.
    const bool host_synchronous =
        is_host(destination_space) && (synchronous_call || destination_space == memory_space::pageable_host);
    const std::uint64_t sequence = enqueue(make_copy(stream, destination, source, count, false));
    if (!host_synchronous) return cudaSuccess;
    finish(sequence);
    return sticky_error(stream->device);
}

}  // namespace

cudaError_t allocate_device_memory(int device, std::size_t bytes, void** out) {
    *out = nullptr;
    if (bytes == 0) return cudaSuccess;
    device_record& owner = platform().devices[static_cast<std::size_t>(device)];
    if (bytes > device_memory_bytes || owner.allocated_bytes + bytes > device_memory_bytes)
        return cudaErrorMemoryAllocation;
    device_arena& space = arena();
    const std::size_t padded = round_up(bytes + backend_overread_room, allocation_alignment);
    const std::size_t run_bytes = round_up(padded, space.page_bytes);
    const std::uintptr_t run = space.take_run(run_bytes + space.page_bytes);
    if (run == 0) return cudaErrorMemoryAllocation;

    allocation block;
    block.run_start = run;
    block.run_bytes = run_bytes;
    block.start = run + run_bytes - padded;
    block.bytes = bytes;
    block.device = device;
    void* start = reinterpret_cast<void*>(block.start);
    set_access(block, PROT_READ | PROT_WRITE);
    // The guard page too: a kernel may find it open when its neighbour is open.
    VEMTO_POISON(reinterpret_cast<void*>(run), run_bytes + space.page_bytes);
    VEMTO_UNPOISON(start, bytes);
    std::memset(start, fresh_memory_pattern, bytes);
    set_access(block, PROT_NONE);
    platform().allocations.emplace(block.start, block);
    owner.allocated_bytes += bytes;
    *out = start;
    return cudaSuccess;
}

void release_device_memory(std::uintptr_t start) {
    auto found = platform().allocations.find(start);
    if (found == platform().allocations.end()) return;
    allocation& block = found->second;
    void* run = reinterpret_cast<void*>(block.run_start);
    if (block.accessible) set_access(block, PROT_NONE);
    madvise(run, block.run_bytes, MADV_DONTNEED);  // gives the memory back; the pages stay reserved
    VEMTO_POISON(run, block.run_bytes);
    device_arena& space = arena();
    space.free_runs.emplace(block.run_bytes + space.page_bytes, block.run_start);
    auto& devices = platform().devices;
    if (block.device < static_cast<int>(devices.size()))
        devices[static_cast<std::size_t>(block.device)].allocated_bytes -= block.bytes;
    platform().allocations.erase(found);
}

void release_all_device_memory() {
    while (!platform().allocations.empty()) release_device_memory(platform().allocations.begin()->first);
    // Start the address space over, so that fragments do not pile up across configurations.
    device_arena& space = arena();
    space.free_runs.clear();
    space.opened_ranges.clear();
    space.opened_allocations.clear();
    if (space.used_bytes > 0) {
        madvise(reinterpret_cast<void*>(space.base), space.used_bytes, MADV_DONTNEED);
        VEMTO_POISON(reinterpret_cast<void*>(space.base), space.used_bytes);
    }
    space.used_bytes = 0;
}

allocation* find_allocation(const void* pointer, std::size_t bytes) {
    auto& allocations = platform().allocations;
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    auto after = allocations.upper_bound(address);
    if (after == allocations.begin()) return nullptr;
    allocation& block = std::prev(after)->second;
    const std::uintptr_t end = block.start + block.bytes;
    if (address >= end || bytes > end - address) return nullptr;
    return &block;
}

bool inside_device_arena(const void* pointer) {
    const device_arena& space = arena();
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    return space.base != 0 && address >= space.base && address - space.base < arena_bytes;
}

bool is_pinned_host(const void* pointer, std::size_t bytes) {
    auto& pinned = platform().pinned_host;
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    auto after = pinned.upper_bound(address);
    if (after == pinned.begin()) return false;
    auto block = std::prev(after);
    const std::uintptr_t end = block->first + block->second;
    return address < end && bytes <= end - address;
}

void open_allocation_at(const void* pointer) {
    if (!inside_device_arena(pointer)) return;
    allocation* block = find_allocation(pointer, 0);
    if (block == nullptr || block->accessible) return;
    set_access(*block, PROT_READ | PROT_WRITE);
    block->accessible = true;
    device_arena& space = arena();
    space.opened_ranges.emplace_back(block->run_start, block->run_bytes);
    space.opened_allocations.push_back(block->start);
}

void open_all_allocations() {
    // One protection change per stretch of neighbouring allocations (with the guard pages between
    // them) rather than one per allocation: each change costs a system call and a TLB flush.
    device_arena& space = arena();
    std::uintptr_t stretch_start = 0, stretch_end = 0;
    auto open_stretch = [&] {
        if (stretch_end == stretch_start) return;
        mprotect(reinterpret_cast<void*>(stretch_start), stretch_end - stretch_start, PROT_READ | PROT_WRITE);
        space.opened_ranges.emplace_back(stretch_start, stretch_end - stretch_start);
        stretch_start = stretch_end = 0;
    };
    for (auto& [start, block] : platform().allocations) {
        if (block.accessible) continue;
        if (stretch_end == 0 || block.run_start != stretch_end + space.page_bytes) {
            open_stretch();
            stretch_start = block.run_start;
        }
        stretch_end = block.run_start + block.run_bytes;
        block.accessible = true;
        space.opened_allocations.push_back(start);
    }
    open_stretch();
}

opened_mark current_opened_mark() {
    const device_arena& space = arena();
    return {space.opened_ranges.size(), space.opened_allocations.size()};
}

void close_opened_allocations(opened_mark since) {
    device_arena& space = arena();
    for (std::size_t i = since.ranges; i < space.opened_ranges.size(); ++i)
        mprotect(reinterpret_cast<void*>(space.opened_ranges[i].first), space.opened_ranges[i].second, PROT_NONE);
    for (std::size_t i = since.allocations; i < space.opened_allocations.size(); ++i) {
        auto found = platform().allocations.find(space.opened_allocations[i]);
        if (found != platform().allocations.end()) found->second.accessible = false;
    }
    space.opened_ranges.resize(std::min(since.ranges, space.opened_ranges.size()));
    space.opened_allocations.resize(std::min(since.allocations, space.opened_allocations.size()));
}

namespace {

cudaError_t allocate_pinned_host(void** ptr, size_t size) {
    int device = 0;
    if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
    if (ptr == nullptr) return cudaErrorInvalidValue;
    *ptr = nullptr;
    if (size == 0) return cudaSuccess;
    void* block = nullptr;
    if (posix_memalign(&block, 4096, size) != 0) return cudaErrorMemoryAllocation;
    platform().pinned_host.emplace(reinterpret_cast<std::uintptr_t>(block), size);
    *ptr = block;
    return cudaSuccess;
}

}  // namespace

}  // namespace cuda_emulator::detail

using namespace cuda_emulator::detail;

extern "C" {

cudaError_t cudaMalloc(void** devPtr, size_t size) {
    return runtime_call("cudaMalloc", [&] {
        int device = 0;
        if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
        if (devPtr == nullptr) return cudaErrorInvalidValue;
        const cudaError_t status = allocate_device_memory(device, size, devPtr);
        // Host work that allocates (a growing vector) uses the new block at once, as a kernel would.
        if (status == cudaSuccess && *devPtr != nullptr && running_host_work()) open_allocation_at(*devPtr);
        return status;
    });
}

cudaError_t cudaFree(void* devPtr) {
    return runtime_call("cudaFree", [&] {
        int device = 0;
        if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
        if (devPtr == nullptr) return cudaSuccess;
        allocation* block = find_allocation(devPtr, 0);
        if (block == nullptr || block->start != reinterpret_cast<std::uintptr_t>(devPtr))
            return cudaErrorInvalidValue;
        // cudaFree waits for the device: nothing queued may still use the memory.
        const int owner = block->device;
        finish_device(owner);
        if (cudaError_t status = sticky_error(owner); status != cudaSuccess) return status;
        release_device_memory(reinterpret_cast<std::uintptr_t>(devPtr));
        return cudaSuccess;
    });
}

cudaError_t cudaMallocHost(void** ptr, size_t size) {
    return runtime_call("cudaMallocHost", [&] { return allocate_pinned_host(ptr, size); });
}

cudaError_t cudaHostAlloc(void** pHost, size_t size, unsigned int flags) {
    return runtime_call("cudaHostAlloc", [&] {
        if (flags > (cudaHostAllocPortable | cudaHostAllocMapped | cudaHostAllocWriteCombined))
            return cudaErrorInvalidValue;
        return allocate_pinned_host(pHost, size);
    });
}

cudaError_t cudaFreeHost(void* ptr) {
    return runtime_call("cudaFreeHost", [&] {
        int device = 0;
        if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
        if (ptr == nullptr) return cudaSuccess;
        auto found = platform().pinned_host.find(reinterpret_cast<std::uintptr_t>(ptr));
        if (found == platform().pinned_host.end()) return cudaErrorInvalidValue;
        // Queued copies may still read or write the block.
        finish_all();
        platform().pinned_host.erase(found);
        std::free(ptr);
        return cudaSuccess;
    });
}

cudaError_t cudaMemGetInfo(size_t* free, size_t* total) {
    return runtime_call("cudaMemGetInfo", [&] {
        int device = 0;
        if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
        if (free == nullptr || total == nullptr) return cudaErrorInvalidValue;
        *total = device_memory_bytes;
        *free = device_memory_bytes - platform().devices[static_cast<std::size_t>(device)].allocated_bytes;
        return cudaSuccess;
    });
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind) {
    return runtime_call("cudaMemcpy", [&] {
        int device = 0;
        if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
        const cudaMemcpyKind checked_kind = received_kind(kind);
        if (count == 0) return valid_copy_kind(checked_kind) ? cudaSuccess : cudaErrorInvalidMemcpyDirection;
        return copy(dst, src, count, checked_kind, legacy_stream(device), true);
    });
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind,
                            cudaStream_t stream) {
    return runtime_call("cudaMemcpyAsync", [&] {
        int device = 0;
        if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
        auto target = resolve_stream(stream, device);
        if (!target) return cudaErrorInvalidResourceHandle;
        const cudaMemcpyKind checked_kind = received_kind(kind);
        if (count == 0) return valid_copy_kind(checked_kind) ? cudaSuccess : cudaErrorInvalidMemcpyDirection;
        return copy(dst, src, count, checked_kind, target, false);
    });
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
    return runtime_call("cudaMemset", [&] {
        int device = 0;
        if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
        if (count == 0) return cudaSuccess;
        return fill(devPtr, value, count, legacy_stream(device), true);
    });
}

cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream) {
    return runtime_call("cudaMemsetAsync", [&] {
        int device = 0;
        if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
        auto target = resolve_stream(stream, device);
        if (!target) return cudaErrorInvalidResourceHandle;
        if (count == 0) return cudaSuccess;
        return fill(devPtr, value, count, target, false);
    });
}

cudaError_t cudaMemcpyToSymbol(const void* symbol, const void* src, size_t count, size_t offset,
                               enum cudaMemcpyKind kind) {
    return runtime_call("cudaMemcpyToSymbol", [&] {
        int device = 0;
        if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
        return copy_to_symbol(symbol, src, count, offset, received_kind(kind), legacy_stream(device), true);
    });
}

cudaError_t cudaMemcpyToSymbolAsync(const void* symbol, const void* src, size_t count, size_t offset,
                                    enum cudaMemcpyKind kind, cudaStream_t stream) {
    return runtime_call("cudaMemcpyToSymbolAsync", [&] {
        int device = 0;
        if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
        auto target = resolve_stream(stream, device);
        if (!target) return cudaErrorInvalidResourceHandle;
        return copy_to_symbol(symbol, src, count, offset, received_kind(kind), target, false);
    });
}

cudaError_t cudaMemcpyFromSymbol(void* dst, const void* symbol, size_t count, size_t offset,
                                 enum cudaMemcpyKind kind) {
    return runtime_call("cudaMemcpyFromSymbol", [&] {
        int device = 0;
        if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
        return copy_from_symbol(dst, symbol, count, offset, received_kind(kind), legacy_stream(device), true);
    });
}

cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const void* symbol, size_t count, size_t offset,
                                      enum cudaMemcpyKind kind, cudaStream_t stream) {
    return runtime_call("cudaMemcpyFromSymbolAsync", [&] {
        int device = 0;
        if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
        auto target = resolve_stream(stream, device);
        if (!target) return cudaErrorInvalidResourceHandle;
        return copy_from_symbol(dst, symbol, count, offset, received_kind(kind), target, false);
    });
}

}  // extern "C"
