// Randomized test of the public C interface: random descriptors and calls of every public function,
// with valid and invalid arguments, each checked against what vemto.h promises for it.
//
// How it runs. The driver (random_api_test.cpp) draws cases for a few seconds. Each case has a
// seed of its own, draws one operation family (weighted) and lets it make one or a few random
// calls through a `call_site`. For every call the site checks:
//   - the status is one that vemto.h documents for the function;
//   - a refused call left every region the family watched as it was (device and host), and left
//     no runtime error of its own pending;
//   - with probability 1/10 the site leaves a runtime error pending before the call, as a failed
//     call of the caller would: a launching operation must then refuse (never SUCCESS), write
//     nothing, and leave exactly that error for the caller; any other function may answer, but
//     must not add an error of its own.
// A family checks a successful call's results itself, against the references in tests/reference.
// Every family that passes device arrays now and then passes one of them misaligned for the type it
// is accessed as (site.misaligned), and expects INVALID_ARGUMENT where the header's order puts it.
// A second test runs the same cases on two threads at once, each with its own context on its own
// non-blocking stream, and demands the bytes of the single-thread run.
//
// Failures print the case's seed; VEMTO_RANDOM_API_SEED=<seed> replays that one case (and only
// it), VEMTO_RANDOM_API_SECONDS=<s> changes the time budget of each test (default 2), and
// VEMTO_RANDOM_API_FAMILIES=<name>,<name> draws cases from the named families only.
//
// Adding an operation family: one file tests/api/random_<family>.cpp holding
//
//     namespace {
//     void gather_call(random_api::call_site& site) {
//         ... draw shapes, types, pointers from site.rng() (never from anything else) ...
//         site.watch_device(output, output_bytes);        // everything the call may write
//         const vemto_error_t status = site.call("vemto_gather", gather_statuses,
//                                                random_api::call_kind::launching,
//                                                [&] { return vemto_gather(...); });
//         if (status != VEMTO_STATUS_SUCCESS) return;
//         ... site.read(output, bytes), compare with a reference, EXPECT_* on mismatch ...
//         site.record_result(output, output_bytes);      // compared across threads
//     }
//     }  // namespace
//     VEMTO_RANDOM_API_FAMILY(gather, 3, gather_call);
//
// `documented` lists every status vemto.h documents for the function (SUCCESS included). A family
// must not change process-wide state (environment variables, the current device) unless
// site.single_thread() says it runs alone.
#pragma once

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/offset_pointer.h"
#include "vemto.h"

namespace random_api {

// A launching operation enqueues device work (or allocates scratch memory for it); it must refuse
// to start under a caller's pending error. Everything else is a query.
enum class call_kind { query, launching };

using status_list = std::vector<vemto_error_t>;

class call_site {
public:
    call_site(uint64_t seed, vemto_context* context, cudaStream_t stream, bool single_thread);
    ~call_site();
    call_site(const call_site&) = delete;
    call_site& operator=(const call_site&) = delete;

    // ---- drawing -----------------------------------------------------------------------------
    std::mt19937_64& rng() { return rng_; }
    bool chance(double probability);
    // Uniform in [low, high], both included.
    int64_t uniform(int64_t low, int64_t high);
    double uniform_real(double low, double high);
    template <typename T>
    T pick(std::initializer_list<T> values) {
        return values.begin()[uniform(0, static_cast<int64_t>(values.size()) - 1)];
    }
    // A multiple of 1/64 in [-8, 8]: exact in every floating element type, half included.
    double exact_value();
    // `pointer` moved forward by 1 to alignment - 1 bytes (alignment 2 or more): no longer aligned
    // for accesses of `alignment` bytes, and still inside an array that holds one such access.
    template <typename T>
    T* misaligned(T* pointer, size_t alignment) {
        return vemto_test::bytes_past(pointer,
                                      static_cast<size_t>(uniform(1, static_cast<int64_t>(alignment) - 1)));
    }

    // ---- the case's resources ----------------------------------------------------------------
    vemto_context* context() const { return context_; }
    cudaStream_t stream() const { return stream_; }
    // Whether the case runs alone, so that it may change process-wide state.
    bool single_thread() const { return single_thread_; }
    // Device memory that lives until the case ends, every byte `pattern`.
    void* device_bytes(size_t bytes, unsigned char pattern = 0xA5);
    template <typename T>
    T* device_copy(const std::vector<T>& values) {
        void* block = device_bytes(values.size() * sizeof(T));
        upload(block, values.data(), values.size() * sizeof(T));
        return static_cast<T*>(block);
    }
    void upload(void* device, const void* host, size_t bytes);
    // The bytes of a device region once the site's stream has finished its work.
    std::vector<unsigned char> read(const void* device, size_t bytes);

    // ---- one call ----------------------------------------------------------------------------
    // Regions the next call may write; they must be unchanged when it refuses.
    void watch_device(const void* device, size_t bytes);
    void watch_host(const void* host, size_t bytes);
    // Makes the call and checks it (see the top of this file). Watches are cleared afterwards.
    vemto_error_t call(const char* function, const status_list& documented, call_kind kind,
                       const std::function<vemto_error_t()>& body);
    // Keeps the bytes of a region after a successful call, for the comparison across threads.
    void record_result(const void* device, size_t bytes);
    const std::vector<std::vector<unsigned char>>& results() const { return results_; }
    // Whether the site left an error pending before the last call.
    bool left_error_pending() const { return left_error_pending_; }

private:
    struct watched {
        const void* address;
        bool device;
        std::vector<unsigned char> before;
    };

    std::mt19937_64 rng_;
    vemto_context* context_;
    cudaStream_t stream_;
    bool single_thread_;
    bool left_error_pending_ = false;
    std::vector<void*> blocks_;
    std::vector<watched> watches_;
    std::vector<std::vector<unsigned char>> results_;
};

using family_function = void (*)(call_site&);

struct family {
    const char* name;
    int weight;
    family_function run;
};

// Registers a family; used through VEMTO_RANDOM_API_FAMILY at namespace scope.
bool register_family(const family& added);
const std::vector<family>& families();

}  // namespace random_api

#define VEMTO_RANDOM_API_FAMILY(name, weight, function) \
    static const bool vemto_random_api_family_##name =  \
        ::random_api::register_family({#name, weight, function})
