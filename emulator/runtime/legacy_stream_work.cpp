// Host work ordered as work of the legacy default stream (see cuda_emulator/legacy_stream_work.h).
//
// The work runs outside the platform lock, so that it can call the runtime (a growing vector
// allocates, a shrinking one frees), but only after a marker operation of the legacy stream has run:
// everything the legacy stream would wait for has then finished. Its pages stay open until it
// returns; waits it causes itself open and close only their own pages.
#include <cuda_emulator/legacy_stream_work.h>

#include <xmmintrin.h>

#include <mutex>

#include "runtime/platform_state.h"

namespace cuda_emulator::detail {
namespace {

thread_local int host_work_depth = 0;

}  // namespace

bool running_host_work() {
    return host_work_depth > 0;
}

}  // namespace cuda_emulator::detail

cudaError_t cuda_emulator::run_on_legacy_stream(const char* function, const std::function<void()>& work) {
    using namespace detail;
    // Two threads' work would close each other's pages; the legacy stream serialises it anyway.
    static std::recursive_mutex one_at_a_time;
    std::lock_guard<std::recursive_mutex> serial(one_at_a_time);

    opened_mark mark;
    const cudaError_t status = runtime_call(function, [&] {
        int device = 0;
        if (cudaError_t entered = enter_current_device(device); entered != cudaSuccess) return entered;
        operation marker;
        marker.kind = operation_kind::wait_event;  // runs nothing: it only takes the legacy stream's place
        marker.device = device;
        marker.stream = legacy_stream(device);
        finish(enqueue(std::move(marker)));
        if (cudaError_t sticky = sticky_error(device); sticky != cudaSuccess) return sticky;
        mark = current_opened_mark();
        open_all_allocations();
        ++host_work_depth;
        return cudaSuccess;
    });
    if (status != cudaSuccess) return status;

    struct close_on_exit {
        opened_mark mark;
        unsigned int control_word = _mm_getcsr();
        ~close_on_exit() {
            _mm_setcsr(control_word);
            std::lock_guard<std::mutex> lock(platform().mutex);
            --host_work_depth;
            close_opened_allocations(mark);
        }
    } closer{mark};
    // Flush-to-zero and denormals-are-zero, as the worker threads that run kernels have them.
    _mm_setcsr(closer.control_word | 0x8040u);
    work();
    return cudaSuccess;
}
