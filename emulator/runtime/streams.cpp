// Streams, events, kernel launch and the queue of deferred device work.
//
// Device work is deferred: kernels, asynchronous copies, sets, event records and event waits are
// queued and run only when the host waits for them (a synchronisation, a synchronous copy, a free, a
// query). Each operation lists the operations it must follow, and no more than CUDA promises: the
// previous operation of its stream, the legacy stream's implicit ordering with blocking streams, and
// the record an event wait captured. A wait runs only what it needs, picking among the ready
// operations in a random order drawn from the schedule seed, so two streams that nothing orders
// interleave differently under different seeds, and a missing wait shows as stale data.
#include "runtime/platform_state.h"

#include <cuda_emulator/control.h>
#include <cuda_emulator/executor.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace cuda_emulator::detail {

std::shared_ptr<CUstream_st> legacy_stream(int device) {
    device_record& owner = platform().devices[static_cast<std::size_t>(device)];
    if (!owner.legacy_stream) {
        owner.legacy_stream = std::make_shared<CUstream_st>();
        owner.legacy_stream->device = device;
        owner.legacy_stream->legacy = true;
    }
    return owner.legacy_stream;
}

std::shared_ptr<CUstream_st> resolve_stream(cudaStream_t stream, int current_device) {
    // The per-thread default stream is served by the legacy stream: same ordering, stricter.
    if (stream == nullptr || stream == cudaStreamLegacy || stream == cudaStreamPerThread)
        return legacy_stream(current_device);
    auto found = platform().streams.find(stream);
    return found == platform().streams.end() ? nullptr : found->second;
}

bool is_queued(std::uint64_t sequence) {
    return platform().queue.count(sequence) != 0;
}

std::uint64_t enqueue(operation&& op) {
    platform_state& state = platform();
    const std::uint64_t sequence = state.next_sequence++;
    op.sequence = sequence;
    const auto follow = [&op](std::uint64_t earlier) {
        if (is_queued(earlier) && std::find(op.after.begin(), op.after.end(), earlier) == op.after.end())
            op.after.push_back(earlier);
    };
    CUstream_st& stream = *op.stream;
    device_record& device = state.devices[static_cast<std::size_t>(stream.device)];
    follow(stream.last_sequence);
    if (stream.legacy) {
        // The legacy stream waits for all earlier work of the device's blocking streams; its own
        // chain then carries that to its later operations.
        for (std::uint64_t tail : device.blocking_stream_tails) follow(tail);
        device.blocking_stream_tails.clear();
    } else if ((stream.flags & cudaStreamNonBlocking) == 0) {
        // A blocking stream waits for the legacy stream's earlier work.
        if (device.legacy_stream) follow(device.legacy_stream->last_sequence);
        device.blocking_stream_tails.erase(stream.last_sequence);
        // Tails of streams long since run or destroyed need not be kept.
        if (device.blocking_stream_tails.size() >= 64)
            for (auto it = device.blocking_stream_tails.begin(); it != device.blocking_stream_tails.end();)
                it = is_queued(*it) ? std::next(it) : device.blocking_stream_tails.erase(it);
        device.blocking_stream_tails.insert(sequence);
    }
    stream.last_sequence = sequence;
    state.queue.emplace(sequence, std::move(op));
    return sequence;
}

namespace {

// The device whose queued library work is running (work runs under the platform lock).
int running_library_device = -1;

void execute(operation& op) {
    device_record& device = platform().devices[static_cast<std::size_t>(op.device)];
    // A context with a failed kernel runs nothing more.
    if (device.sticky_error != cudaSuccess) return;
    switch (op.kind) {
        case operation_kind::kernel: {
            open_all_allocations();
            const grid_result result = run_grid(op.launch);
            if (!result.ok) {
                device.sticky_error = cudaErrorLaunchFailure;
                std::fprintf(stderr, "[cuda emulator] launch failure: %s\n", result.message.c_str());
                std::fflush(stderr);
            }
            break;
        }
        case operation_kind::copy: {
            open_allocation_at(op.destination);
            const void* source = op.staged_source.empty() ? op.source : op.staged_source.data();
            open_allocation_at(source);
            std::memmove(op.destination, source, op.bytes);
            break;
        }
        case operation_kind::fill:
            open_allocation_at(op.destination);
            std::memset(op.destination, op.fill_value, op.bytes);
            break;
        case operation_kind::library_work: {
            open_all_allocations();
            struct device_of_work {
                explicit device_of_work(int device) { running_library_device = device; }
                ~device_of_work() { running_library_device = -1; }
            } running(op.device);
            op.library_work();
            break;
        }
        case operation_kind::record_event:
            // A record that a newer one replaced before it ran completes nothing.
            if (op.event->record_sequence == op.sequence) {
                op.event->completed = true;
                op.event->completed_at = std::chrono::steady_clock::now();
            }
            break;
        case operation_kind::wait_event:
            break;
    }
}

std::mt19937_64& order_generator() {
    platform_state& state = platform();
    const std::uint64_t seed = schedule_seed();
    if (!state.order_seeded || state.order_seed != seed) {
        // Not the fibers' sequence itself: the two orders should not move in step.
        state.order_generator.seed(seed ^ 0x9e3779b97f4a7c15ull);
        state.order_seed = seed;
        state.order_seeded = true;
    }
    return state.order_generator;
}

// Runs the queued operations `targets` and everything they depend on (at most `limit` operations),
// each time picking at random among those whose predecessors have all run.
void run_needed(std::vector<std::uint64_t> targets, std::size_t limit) {
    platform_state& state = platform();
    // The operations needed, oldest first, and for each the needed operations that wait for it.
    std::vector<std::uint64_t> needed;
    std::unordered_map<std::uint64_t, std::size_t> index;
    while (!targets.empty()) {
        const std::uint64_t sequence = targets.back();
        targets.pop_back();
        auto found = state.queue.find(sequence);
        if (found == state.queue.end() || !index.emplace(sequence, 0).second) continue;
        needed.push_back(sequence);
        for (std::uint64_t earlier : found->second.after) targets.push_back(earlier);
    }
    std::sort(needed.begin(), needed.end());
    for (std::size_t i = 0; i < needed.size(); ++i) index[needed[i]] = i;
    std::vector<std::size_t> waiting_for(needed.size(), 0);
    std::vector<std::vector<std::size_t>> followers(needed.size());
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < needed.size(); ++i) {
        for (std::uint64_t earlier : state.queue.at(needed[i]).after) {
            auto found = index.find(earlier);
            if (found == index.end()) continue;  // already run or dropped
            ++waiting_for[i];
            followers[found->second].push_back(i);
        }
        if (waiting_for[i] == 0) ready.push_back(i);
    }
    // Pages opened for the work close again even if a library call throws; pages that host work
    // around this wait had opened stay open.
    struct close_on_exit {
        opened_mark mark = current_opened_mark();
        ~close_on_exit() { close_opened_allocations(mark); }
    } closer;
    std::mt19937_64& generator = order_generator();
    for (std::size_t ran = 0; ran < limit && !ready.empty(); ++ran) {
        const std::size_t pick = static_cast<std::size_t>(generator() % ready.size());
        const std::size_t chosen = ready[pick];
        ready[pick] = ready.back();
        ready.pop_back();
        auto found = state.queue.find(needed[chosen]);
        operation op = std::move(found->second);
        state.queue.erase(found);
        execute(op);
        for (std::size_t follower : followers[chosen])
            if (--waiting_for[follower] == 0) ready.push_back(follower);
    }
}

bool pending(const CUstream_st& stream) {
    return is_queued(stream.last_sequence);
}

std::shared_ptr<CUevent_st> find_event(cudaEvent_t event) {
    auto found = platform().events.find(event);
    return found == platform().events.end() ? nullptr : found->second;
}

cudaError_t create_stream(cudaStream_t* stream, unsigned flags) {
    int device = 0;
    if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
    if (stream == nullptr || (flags & ~static_cast<unsigned>(cudaStreamNonBlocking)) != 0)
        return cudaErrorInvalidValue;
    auto created = std::make_shared<CUstream_st>();
    created->device = device;
    created->flags = flags;
    platform().streams.emplace(created.get(), created);
    *stream = created.get();
    return cudaSuccess;
}

cudaError_t create_event(cudaEvent_t* event, unsigned flags) {
    int device = 0;
    if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
    constexpr unsigned known = cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess;
    if (event == nullptr || (flags & ~known) != 0) return cudaErrorInvalidValue;
    // An interprocess event must not record times.
    if ((flags & cudaEventInterprocess) != 0 && (flags & cudaEventDisableTiming) == 0)
        return cudaErrorInvalidValue;
    auto created = std::make_shared<CUevent_st>();
    created->device = device;
    created->flags = flags;
    platform().events.emplace(created.get(), created);
    *event = created.get();
    return cudaSuccess;
}

}  // namespace

void finish(std::uint64_t sequence) {
    run_needed({sequence}, std::numeric_limits<std::size_t>::max());
}

void finish_device(int device) {
    std::vector<std::uint64_t> targets;
    for (const auto& [sequence, op] : platform().queue)
        if (op.device == device) targets.push_back(sequence);
    run_needed(std::move(targets), std::numeric_limits<std::size_t>::max());
}

void finish_all() {
    std::vector<std::uint64_t> targets;
    for (const auto& entry : platform().queue) targets.push_back(entry.first);
    run_needed(std::move(targets), std::numeric_limits<std::size_t>::max());
}

void advance_toward(std::uint64_t sequence) {
    run_needed({sequence}, 1);
}

void drop_operations_of_device(int device) {
    auto& queue = platform().queue;
    for (auto it = queue.begin(); it != queue.end();)
        it = it->second.device == device ? queue.erase(it) : std::next(it);
}

void fail_running_library_work(cudaError_t error, const char* message) {
    if (running_library_device < 0) return;
    device_record& device = platform().devices[static_cast<std::size_t>(running_library_device)];
    if (device.sticky_error == cudaSuccess) device.sticky_error = error;
    std::fprintf(stderr, "[cuda emulator] library work failed: %s\n", message);
    std::fflush(stderr);
}

int library_compute_capability(int device) {
    std::lock_guard<std::mutex> lock(platform().mutex);
    auto& devices = platform().devices;
    if (device < 0 || device >= static_cast<int>(devices.size())) return 0;
    return devices[static_cast<std::size_t>(device)].compute_capability;
}

cudaError_t enqueue_library_work(cudaStream_t stream, std::function<void()> work) {
    std::lock_guard<std::mutex> lock(platform().mutex);
    int device = 0;
    if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
    auto target = resolve_stream(stream, device);
    if (!target || target->device != device) return cudaErrorInvalidResourceHandle;
    operation op;
    op.kind = operation_kind::library_work;
    op.device = device;
    op.stream = target;
    op.library_work = std::move(work);
    enqueue(std::move(op));
    return cudaSuccess;
}

}  // namespace cuda_emulator::detail

cudaError_t cuda_emulator::enqueue_launch(kernel_launch&& launch) {
    using namespace detail;
    return runtime_call("cudaLaunchKernel", [&] {
        int device = 0;
        if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
        // A bad shape is the launch's own error: reported, not sticky.
        if (cudaError_t shape = validate_launch_shape(launch.grid, launch.block, launch.dynamic_shared_bytes);
            shape != cudaSuccess)
            return shape;
        auto stream = resolve_stream(launch.stream, device);
        // A kernel runs only on a stream of the current device.
        if (!stream || stream->device != device) return cudaErrorInvalidResourceHandle;
        operation op;
        op.kind = operation_kind::kernel;
        op.device = device;
        op.stream = stream;
        op.launch = std::move(launch);
        op.launch.compute_capability =
            platform().devices[static_cast<std::size_t>(device)].compute_capability;
        enqueue(std::move(op));
        return cudaSuccess;
    });
}

using namespace cuda_emulator::detail;

extern "C" {

cudaError_t cudaStreamCreate(cudaStream_t* pStream) {
    return runtime_call("cudaStreamCreate", [&] { return create_stream(pStream, cudaStreamDefault); });
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* pStream, unsigned int flags) {
    return runtime_call("cudaStreamCreateWithFlags", [&] { return create_stream(pStream, flags); });
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    return runtime_call("cudaStreamDestroy", [&] {
        int device = 0;
        if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
        // Work still queued keeps the stream's record alive until it has run.
        if (platform().streams.erase(stream) == 0) return cudaErrorInvalidResourceHandle;
        return cudaSuccess;
    });
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    return runtime_call("cudaStreamSynchronize", [&] {
        int device = 0;
        if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
        auto target = resolve_stream(stream, device);
        if (!target) return cudaErrorInvalidResourceHandle;
        finish(target->last_sequence);
        return sticky_error(target->device);
    });
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
    return runtime_call("cudaStreamQuery", [&] {
        int device = 0;
        if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
        auto target = resolve_stream(stream, device);
        if (!target) return cudaErrorInvalidResourceHandle;
        // Each query moves the stream on by one operation, so polling loops finish.
        if (pending(*target)) advance_toward(target->last_sequence);
        if (cudaError_t status = sticky_error(target->device); status != cudaSuccess) return status;
        return pending(*target) ? cudaErrorNotReady : cudaSuccess;
    });
}

cudaError_t cudaStreamGetFlags(cudaStream_t hStream, unsigned int* flags) {
    return runtime_call("cudaStreamGetFlags", [&] {
        int device = 0;
        if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
        auto target = resolve_stream(hStream, device);
        if (!target) return cudaErrorInvalidResourceHandle;
        if (flags == nullptr) return cudaErrorInvalidValue;
        *flags = target->flags;
        return cudaSuccess;
    });
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
    return runtime_call("cudaStreamWaitEvent", [&] {
        int device = 0;
        if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
        auto target_stream = resolve_stream(stream, device);
        auto awaited = find_event(event);
        if (!target_stream || !awaited) return cudaErrorInvalidResourceHandle;
        if (flags > cudaEventWaitExternal) return cudaErrorInvalidValue;
        // The stream's later work follows the record as it stands now; a later record of the event
        // does not count. An event never recorded (or whose record has run) holds nothing up.
        operation op;
        op.kind = operation_kind::wait_event;
        op.device = target_stream->device;
        op.stream = target_stream;
        if (awaited->recorded && is_queued(awaited->record_sequence))
            op.after.push_back(awaited->record_sequence);
        enqueue(std::move(op));
        return cudaSuccess;
    });
}

cudaError_t cudaEventCreate(cudaEvent_t* event) {
    return runtime_call("cudaEventCreate", [&] { return create_event(event, cudaEventDefault); });
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
    return runtime_call("cudaEventCreateWithFlags", [&] { return create_event(event, flags); });
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    return runtime_call("cudaEventRecord", [&] {
        int device = 0;
        if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
        auto target_event = find_event(event);
        auto target_stream = resolve_stream(stream, device);
        if (!target_event || !target_stream || target_event->device != target_stream->device)
            return cudaErrorInvalidResourceHandle;
        operation op;
        op.kind = operation_kind::record_event;
        op.device = target_stream->device;
        op.stream = target_stream;
        op.event = target_event;
        target_event->recorded = true;
        target_event->completed = false;
        target_event->record_sequence = enqueue(std::move(op));
        return cudaSuccess;
    });
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
    return runtime_call("cudaEventQuery", [&] {
        int device = 0;
        if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
        auto target = find_event(event);
        if (!target) return cudaErrorInvalidResourceHandle;
        if (!target->recorded) return cudaSuccess;
        if (!target->completed && is_queued(target->record_sequence)) advance_toward(target->record_sequence);
        if (cudaError_t status = sticky_error(target->device); status != cudaSuccess) return status;
        return target->completed ? cudaSuccess : cudaErrorNotReady;
    });
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    return runtime_call("cudaEventSynchronize", [&] {
        int device = 0;
        if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
        auto target = find_event(event);
        if (!target) return cudaErrorInvalidResourceHandle;
        if (target->recorded) finish(target->record_sequence);
        return sticky_error(target->device);
    });
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    return runtime_call("cudaEventElapsedTime", [&] {
        int device = 0;
        if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
        if (ms == nullptr) return cudaErrorInvalidValue;
        auto first = find_event(start);
        auto last = find_event(end);
        if (!first || !last) return cudaErrorInvalidResourceHandle;
        if (((first->flags | last->flags) & cudaEventDisableTiming) != 0)
            return cudaErrorInvalidResourceHandle;
        if (!first->recorded || !last->recorded) return cudaErrorInvalidResourceHandle;
        // The clocks of two devices cannot be compared.
        if (first->device != last->device) return cudaErrorInvalidResourceHandle;
        if (!first->completed || !last->completed) return cudaErrorNotReady;
        *ms = std::chrono::duration<float, std::milli>(last->completed_at - first->completed_at).count();
        return cudaSuccess;
    });
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    return runtime_call("cudaEventDestroy", [&] {
        int device = 0;
        if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
        // A record still queued keeps the event's record alive until it has run.
        if (platform().events.erase(event) == 0) return cudaErrorInvalidResourceHandle;
        return cudaSuccess;
    });
}

cudaError_t cudaFuncSetCacheConfig(const void* func, enum cudaFuncCache cacheConfig) {
    return runtime_call("cudaFuncSetCacheConfig", [&] {
        int device = 0;
        if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
        if (func == nullptr) return cudaErrorInvalidDeviceFunction;
        // Read as an integer: a caller from C may pass any value, which the enumeration cannot hold.
        static_assert(sizeof(cudaFuncCache) == sizeof(int), "cudaFuncCache is passed as an int");
        int config = 0;
        std::memcpy(&config, &cacheConfig, sizeof config);
        const bool known = config == cudaFuncCachePreferNone || config == cudaFuncCachePreferShared ||
                           config == cudaFuncCachePreferL1 || config == cudaFuncCachePreferEqual;
        // The emulated device has no cache to split.
        return known ? cudaSuccess : cudaErrorInvalidValue;
    });
}

cudaError_t cudaFuncGetAttributes(struct cudaFuncAttributes* attr, const void* func) {
    return runtime_call("cudaFuncGetAttributes", [&] {
        int device = 0;
        if (cudaError_t status = enter_current_device(device); status != cudaSuccess) return status;
        if (attr == nullptr) return cudaErrorInvalidValue;
        if (func == nullptr) return cudaErrorInvalidDeviceFunction;
        std::memset(attr, 0, sizeof *attr);
        const int capability = platform().devices[static_cast<std::size_t>(device)].compute_capability;
        attr->maxThreadsPerBlock = 1024;
        attr->numRegs = 32;
        attr->binaryVersion = capability;
        attr->ptxVersion = capability;
        attr->maxDynamicSharedSizeBytes = 48 * 1024;
        return cudaSuccess;
    });
}

}  // extern "C"
