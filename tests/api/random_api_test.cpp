// The driver of the randomized API test and the call site's checks (see random_api.h).
#include "api/random_api.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "support/platform.h"

namespace random_api {

namespace {

// Calls made and calls that succeeded, over all threads: printed, so that a run that refuses
// nearly everything shows.
std::atomic<long> calls_made{0}, calls_succeeded{0};

std::vector<family>& registry() {
    static std::vector<family> registered;
    return registered;
}

// The error a caller's failed call leaves: asking for a device that does not exist.
constexpr cudaError_t callers_error = cudaErrorInvalidDevice;

void leave_callers_error() {
    int device_count = 0;
    (void)cudaGetDeviceCount(&device_count);
    (void)cudaSetDevice(device_count + 7);
}

std::string status_text(vemto_error_t status) {
    return std::to_string(static_cast<int>(status)) + " (" + vemto_error_string(status) + ")";
}

}  // namespace

bool register_family(const family& added) {
    registry().push_back(added);
    return true;
}

const std::vector<family>& families() {
    return registry();
}

call_site::call_site(uint64_t seed, vemto_context* context, cudaStream_t stream, bool single_thread)
    : rng_(seed), context_(context), stream_(stream), single_thread_(single_thread) {}

call_site::~call_site() {
    (void)cudaStreamSynchronize(stream_);
    for (void* block : blocks_) (void)cudaFree(block);
}

bool call_site::chance(double probability) {
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < probability;
}

int64_t call_site::uniform(int64_t low, int64_t high) {
    return std::uniform_int_distribution<int64_t>(low, high)(rng_);
}

double call_site::uniform_real(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(rng_);
}

double call_site::exact_value() {
    return static_cast<double>(uniform(-512, 512)) / 64.0;
}

void* call_site::device_bytes(size_t bytes, unsigned char pattern) {
    void* block = nullptr;
    // Never a zero-byte request: an empty array still has an address.
    const size_t allocated = std::max<size_t>(bytes, 1);
    EXPECT_EQ(cudaMalloc(&block, allocated), cudaSuccess);
    if (block == nullptr) return nullptr;
    blocks_.push_back(block);
    EXPECT_EQ(cudaMemset(block, pattern, allocated), cudaSuccess);
    return block;
}

void call_site::upload(void* device, const void* host, size_t bytes) {
    if (bytes == 0) return;
    EXPECT_EQ(cudaMemcpy(device, host, bytes, cudaMemcpyHostToDevice), cudaSuccess);
}

std::vector<unsigned char> call_site::read(const void* device, size_t bytes) {
    std::vector<unsigned char> bytes_read(bytes);
    EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    if (bytes != 0) {
        EXPECT_EQ(cudaMemcpy(bytes_read.data(), device, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
    }
    return bytes_read;
}

void call_site::watch_device(const void* device, size_t bytes) {
    if (device == nullptr || bytes == 0) return;
    watches_.push_back({device, true, read(device, bytes)});
}

void call_site::watch_host(const void* host, size_t bytes) {
    if (host == nullptr || bytes == 0) return;
    const auto* first = static_cast<const unsigned char*>(host);
    watches_.push_back({host, false, std::vector<unsigned char>(first, first + bytes)});
}

vemto_error_t call_site::call(const char* function, const status_list& documented, call_kind kind,
                              const std::function<vemto_error_t()>& body) {
    SCOPED_TRACE(function);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << "an error was pending before the call";
    left_error_pending_ = chance(0.1);
    if (left_error_pending_) {
        leave_callers_error();
        EXPECT_EQ(cudaPeekAtLastError(), callers_error);
    }

    const vemto_error_t status = body();
    ++calls_made;
    if (status == VEMTO_STATUS_SUCCESS) ++calls_succeeded;

    // The thread's error first, before any call of the check's own could change it.
    const cudaError_t pending = cudaGetLastError();
    EXPECT_NE(std::find(documented.begin(), documented.end(), status), documented.end())
        << function << " answered " << status_text(status) << ", which vemto.h does not document for it";
    if (left_error_pending_) {
        if (kind == call_kind::launching) {
            EXPECT_NE(status, VEMTO_STATUS_SUCCESS) << "started its work under the caller's pending error";
            EXPECT_EQ(pending, callers_error) << "the caller's pending error was not left for the caller";
        } else {
            EXPECT_TRUE(pending == callers_error || pending == cudaSuccess)
                << "left an error of its own: " << cudaGetErrorName(pending);
        }
    } else if (status != VEMTO_STATUS_SUCCESS) {
        EXPECT_EQ(pending, cudaSuccess) << "refused with " << status_text(status)
                                        << " and left a runtime error pending: " << cudaGetErrorName(pending);
    } else {
        EXPECT_EQ(pending, cudaSuccess)
            << "succeeded and left a runtime error pending: " << cudaGetErrorName(pending);
    }

    if (status != VEMTO_STATUS_SUCCESS) {
        for (const watched& region : watches_) {
            const std::vector<unsigned char> after =
                region.device ? read(region.address, region.before.size())
                              : std::vector<unsigned char>(
                                    static_cast<const unsigned char*>(region.address),
                                    static_cast<const unsigned char*>(region.address) + region.before.size());
            EXPECT_TRUE(after == region.before)
                << "refused with " << status_text(status) << " but changed a " << region.before.size()
                << "-byte " << (region.device ? "device" : "host") << " region";
        }
    }
    watches_.clear();
    return status;
}

void call_site::record_result(const void* device, size_t bytes) {
    results_.push_back(read(device, bytes));
}

namespace {

uint64_t split_mix(uint64_t value) {
    value += 0x9e3779b97f4a7c15ull;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ull;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebull;
    return value ^ (value >> 31);
}

double time_budget_seconds() {
    if (const char* text = std::getenv("VEMTO_RANDOM_API_SECONDS")) {
        const double seconds = std::atof(text);
        if (seconds > 0) return seconds;
    }
    return 2.0;
}

// The families cases are drawn from: every registered one, or those VEMTO_RANDOM_API_FAMILIES names
// (comma-separated), so that a run can stay on the operations it is about. An unknown name selects
// nothing, which the tests refuse.
const char* family_selection() {
    const char* text = std::getenv("VEMTO_RANDOM_API_FAMILIES");
    return text != nullptr && *text != '\0' ? text : nullptr;
}

const std::vector<family>& drawn_families() {
    static const std::vector<family> drawn = [] {
        const char* selection = family_selection();
        if (selection == nullptr) return families();
        std::vector<std::string> names;
        std::istringstream list(selection);
        for (std::string name; std::getline(list, name, ',');) names.push_back(name);
        std::vector<family> chosen;
        for (const family& f : families())
            if (std::find(names.begin(), names.end(), f.name) != names.end()) chosen.push_back(f);
        if (chosen.size() != names.size()) chosen.clear();
        return chosen;
    }();
    return drawn;
}

// The one case to replay, when VEMTO_RANDOM_API_SEED names it.
bool replay_seed(uint64_t& seed) {
    const char* text = std::getenv("VEMTO_RANDOM_API_SEED");
    if (text == nullptr || *text == '\0') return false;
    seed = std::strtoull(text, nullptr, 0);
    return true;
}

std::string replay_hint(uint64_t seed) {
    std::ostringstream hint;
    hint << "case seed " << seed << " (replay: ";
    // The seed draws its family among the selected ones: the same selection replays it.
    if (const char* selection = family_selection()) hint << "VEMTO_RANDOM_API_FAMILIES=" << selection << " ";
    hint << "VEMTO_RANDOM_API_SEED=" << seed << ")";
    return hint.str();
}

// Runs one case: the family is drawn from the case's own generator, so the seed alone replays it.
std::vector<std::vector<unsigned char>> run_case(uint64_t seed, vemto_context* context, cudaStream_t stream,
                                                 bool single_thread) {
    call_site site(seed, context, stream, single_thread);
    int total_weight = 0;
    for (const family& f : drawn_families()) total_weight += f.weight;
    int drawn = static_cast<int>(site.uniform(0, total_weight - 1));
    for (const family& f : drawn_families()) {
        if (drawn < f.weight) {
            SCOPED_TRACE(std::string("family ") + f.name);
            f.run(site);
            break;
        }
        drawn -= f.weight;
    }
    // Nothing of the case may stay pending for the next one.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the case ended with a runtime error pending";
    return site.results();
}

// The case seeds of one test: the replayed one alone, or a fresh run from a random start.
class case_seeds {
public:
    case_seeds() {
        replaying_ = replay_seed(next_);
        if (!replaying_) next_ = split_mix(std::random_device{}() ^ (uint64_t{std::random_device{}()} << 32));
    }
    bool replaying() const { return replaying_; }
    uint64_t next() {
        const uint64_t seed = next_;
        next_ = split_mix(next_);
        return seed;
    }

private:
    bool replaying_ = false;
    uint64_t next_ = 0;
};

class RandomApi : public vemto_test::PlatformTest {};

TEST_F(RandomApi, EveryCallAnswersAsDocumented) {
    ASSERT_FALSE(drawn_families().empty())
        << "no family to draw from: VEMTO_RANDOM_API_FAMILIES names an unknown one";
    vemto_context* context = nullptr;
    ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(vemto_set_stream(context, stream), VEMTO_STATUS_SUCCESS);

    case_seeds seeds;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(time_budget_seconds());
    int cases = 0;
    do {
        const uint64_t seed = seeds.next();
        SCOPED_TRACE(replay_hint(seed));
        run_case(seed, context, stream, true);
        ++cases;
        // One failing case is enough to replay; the rest would only repeat it.
        if (HasFailure()) break;
    } while (!seeds.replaying() && std::chrono::steady_clock::now() < deadline);
    RecordProperty("cases", cases);
    std::printf("[ random api ] %d cases, %ld calls, %ld succeeded\n", cases, calls_made.load(),
                calls_succeeded.load());

    EXPECT_EQ(vemto_destroy(context), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// Two threads, each with its own context on its own non-blocking stream, run cases at the same
// time; every successful call's bytes must be those of the same case run alone.
TEST_F(RandomApi, TwoThreadsGiveTheSingleThreadResults) {
    ASSERT_FALSE(drawn_families().empty())
        << "no family to draw from: VEMTO_RANDOM_API_FAMILIES names an unknown one";
    case_seeds seeds;
    struct thread_state {
        vemto_context* context = nullptr;
        cudaStream_t stream = nullptr;
    };
    thread_state alone, threads[2];
    for (thread_state* state : {&alone, &threads[0], &threads[1]}) {
        ASSERT_EQ(vemto_create(&state->context), VEMTO_STATUS_SUCCESS);
        ASSERT_EQ(cudaStreamCreateWithFlags(&state->stream, cudaStreamNonBlocking), cudaSuccess);
        ASSERT_EQ(vemto_set_stream(state->context, state->stream), VEMTO_STATUS_SUCCESS);
    }

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(time_budget_seconds());
    int rounds = 0;
    do {
        const uint64_t case_seed[2] = {seeds.next(), seeds.next()};
        std::vector<std::vector<unsigned char>> expected[2], got[2];
        for (int t = 0; t < 2; ++t) {
            SCOPED_TRACE(replay_hint(case_seed[t]));
            expected[t] = run_case(case_seed[t], alone.context, alone.stream, false);
        }
        if (HasFailure()) break;
        // Failures inside the threads are recorded by GoogleTest from any thread.
        std::thread workers[2];
        for (int t = 0; t < 2; ++t) {
            workers[t] = std::thread([&, t] {
                SCOPED_TRACE(replay_hint(case_seed[t]) + " on a second thread");
                got[t] = run_case(case_seed[t], threads[t].context, threads[t].stream, false);
            });
        }
        for (std::thread& worker : workers) worker.join();
        for (int t = 0; t < 2; ++t) {
            EXPECT_TRUE(got[t] == expected[t])
                << "results on two threads differ from one thread's: " << replay_hint(case_seed[t]);
        }
        ++rounds;
        if (HasFailure()) break;
    } while (!seeds.replaying() && std::chrono::steady_clock::now() < deadline);
    std::printf("[ random api ] %d rounds of two threads\n", rounds);

    for (thread_state* state : {&alone, &threads[0], &threads[1]}) {
        EXPECT_EQ(vemto_destroy(state->context), VEMTO_STATUS_SUCCESS);
        EXPECT_EQ(cudaStreamDestroy(state->stream), cudaSuccess);
    }
}

}  // namespace

}  // namespace random_api
