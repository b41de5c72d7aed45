// Platform-wide state, the per-thread view of it, the error-recording rules and the test controls
// (device configuration and injected failures).
#include "runtime/platform_state.h"

#include <cuda_emulator/control.h>

#include <cstring>
#include <string>
#include <unordered_map>

namespace cuda_emulator {
namespace detail {

platform_state& platform() {
    // Never destroyed: runtime calls may come from static destructors of the program.
    static platform_state* const state = [] {
        auto* created = new platform_state;
        created->devices.resize(1);
        created->devices[0].compute_capability = default_compute_capability;
        return created;
    }();
    return *state;
}

thread_state& this_thread() {
    thread_local thread_state state;
    const std::uint64_t generation = platform().generation.load(std::memory_order_acquire);
    if (state.generation != generation) state = thread_state{generation, 0, cudaSuccess};
    return state;
}

cudaError_t record(cudaError_t status) {
    if (status != cudaSuccess && status != cudaErrorNotReady) this_thread().last_error = status;
    return status;
}

cudaError_t sticky_error(int device) {
    auto& devices = platform().devices;
    if (device < 0 || device >= static_cast<int>(devices.size())) return cudaSuccess;
    return devices[static_cast<std::size_t>(device)].sticky_error;
}

cudaError_t enter_current_device(int& device) {
    auto& devices = platform().devices;
    if (devices.empty()) return cudaErrorNoDevice;
    device = this_thread().current_device;
    device_record& current = devices[static_cast<std::size_t>(device)];
    if (current.sticky_error != cudaSuccess) return current.sticky_error;
    activate_primary_context(device, true);
    return cudaSuccess;
}

void activate_primary_context(int device, bool by_runtime) {
    platform_state& state = platform();
    device_record& record = state.devices[static_cast<std::size_t>(device)];
    if (by_runtime) record.runtime_holds = true;
    if (record.context_active) return;
    auto made = std::make_unique<CUctx_st>();
    made->device = device;
    made->id = state.next_context_id++;
    record.primary_context = made.get();
    record.context_active = true;
    state.contexts_made.push_back(std::move(made));
}

void destroy_primary_context(int device) {
    device_record& record = platform().devices[static_cast<std::size_t>(device)];
    if (record.primary_context != nullptr) record.primary_context->destroyed = true;
    record.primary_context = nullptr;
    record.context_active = false;
    record.driver_retains = 0;
    record.runtime_holds = false;
}

cudaError_t library_enter_current_device(int& device) {
    std::lock_guard<std::mutex> lock(platform().mutex);
    platform().driver_initialised = true;
    return enter_current_device(device);
}

void library_synchronize_device(int device) {
    std::lock_guard<std::mutex> lock(platform().mutex);
    if (device < 0 || device >= static_cast<int>(platform().devices.size())) return;
    finish_device(device);
}

namespace {

struct armed_fault {
    int remaining_calls;
    int error;
};

struct fault_table {
    std::mutex mutex;
    std::unordered_map<std::string, std::vector<armed_fault>> by_function;
    std::atomic<int> armed{0};  // lets unarmed calls skip the lock
};

fault_table& faults() {
    static fault_table* const table = new fault_table;
    return *table;
}

}  // namespace

std::optional<int> take_injected_fault(const char* function) {
    fault_table& table = faults();
    if (table.armed.load(std::memory_order_acquire) == 0) return std::nullopt;
    std::lock_guard<std::mutex> lock(table.mutex);
    auto found = table.by_function.find(function);
    if (found == table.by_function.end()) return std::nullopt;
    std::optional<int> fired;
    auto& armed = found->second;
    for (auto it = armed.begin(); it != armed.end();) {
        if (--it->remaining_calls == 0) {
            if (!fired) fired = it->error;
            it = armed.erase(it);
            table.armed.fetch_sub(1, std::memory_order_release);
        } else {
            ++it;
        }
    }
    if (armed.empty()) table.by_function.erase(found);
    return fired;
}

}  // namespace detail

void inject_fault(const std::string& function, int nth_call, int error) {
    if (nth_call < 1) return;
    detail::fault_table& table = detail::faults();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.by_function[function].push_back(detail::armed_fault{nth_call, error});
    table.armed.fetch_add(1, std::memory_order_release);
}

void clear_faults() {
    detail::fault_table& table = detail::faults();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.by_function.clear();
    table.armed.store(0, std::memory_order_release);
}

void configure_devices(const std::vector<int>& compute_capabilities) {
    {
        detail::platform_state& state = detail::platform();
        std::lock_guard<std::mutex> lock(state.mutex);
        // Work still queued belongs to the platform being replaced: it never runs.
        state.queue.clear();
        state.order_seeded = false;
        detail::release_all_device_memory();
        state.streams.clear();
        state.events.clear();
        for (std::size_t i = 0; i < state.devices.size(); ++i)
            detail::destroy_primary_context(static_cast<int>(i));
        state.devices.assign(compute_capabilities.size(), detail::device_record{});
        for (std::size_t i = 0; i < compute_capabilities.size(); ++i)
            state.devices[i].compute_capability = compute_capabilities[i];
        state.generation.fetch_add(1, std::memory_order_acq_rel);
    }
    clear_faults();
}

}  // namespace cuda_emulator
