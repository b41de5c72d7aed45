// The block barrier and the warp collectives. A barrier waits for every live thread of the block;
// a warp collective waits for every lane named in its mask, and the last lane to arrive computes
// every lane's result. Lanes of the mask that have exited (or that a partial last warp does not
// have) take no part, as on the GPU, and a shuffle reading one gets an undefined (loud) value. What
// can never complete (lanes of one mask wait in different collectives, nothing left to run) ends the
// block with a message instead of a hang.
#include "block_scheduler.h"

#include <chrono>
#include <cstdio>
#include <sstream>

namespace cuda_emulator {

namespace detail {

namespace {

using device::collective_kind;

const char* collective_name(collective_kind kind) {
    switch (kind) {
        case collective_kind::sync_warp:
            return "__syncwarp";
        case collective_kind::shuffle_index:
            return "__shfl_sync";
        case collective_kind::shuffle_up:
            return "__shfl_up_sync";
        case collective_kind::shuffle_down:
            return "__shfl_down_sync";
        case collective_kind::shuffle_xor:
            return "__shfl_xor_sync";
        case collective_kind::ballot:
            return "__ballot_sync";
        case collective_kind::all:
            return "__all_sync";
        case collective_kind::any:
            return "__any_sync";
        case collective_kind::match_any:
            return "__match_any_sync";
        case collective_kind::match_all:
            return "__match_all_sync";
        case collective_kind::reduce_add:
            return "__reduce_add_sync";
        case collective_kind::reduce_min_signed:
        case collective_kind::reduce_min_unsigned:
            return "__reduce_min_sync";
        case collective_kind::reduce_max_signed:
        case collective_kind::reduce_max_unsigned:
            return "__reduce_max_sync";
        case collective_kind::reduce_and:
            return "__reduce_and_sync";
        case collective_kind::reduce_or:
            return "__reduce_or_sync";
        case collective_kind::reduce_xor:
            return "__reduce_xor_sync";
        case collective_kind::warp_matrix:
            return "an nvcuda::wmma operation";
        case collective_kind::sparse_mma:
            return "mma.sp";
    }
    return "a warp collective";
}

bool is_shuffle(collective_kind kind) {
    return kind == collective_kind::shuffle_index || kind == collective_kind::shuffle_up ||
           kind == collective_kind::shuffle_down || kind == collective_kind::shuffle_xor;
}

std::string describe_lanes(unsigned lanes) {
    std::ostringstream text;
    text << "{";
    bool first = true;
    for (int lane = 0; lane < 32; ++lane) {
        if (!(lanes >> lane & 1u)) continue;
        int last = lane;
        while (last + 1 < 32 && (lanes >> (last + 1) & 1u)) ++last;
        text << (first ? "" : ",") << lane;
        if (last > lane) text << "-" << last;
        first = false;
        lane = last;
    }
    text << "}";
    return text.str();
}

// The source lane of a shuffle as the PTX shfl.sync instruction defines it: `segment_mask` holds
// the lane bits that select the width-sized segment; out-of-range sources read the caller's own lane.
unsigned shuffle_source(collective_kind kind, unsigned lane, int operand, int width) {
    const unsigned b = static_cast<unsigned>(operand) & 31u;
    const unsigned segment_mask = static_cast<unsigned>(32 - width) & 31u;
    const unsigned clamp = kind == collective_kind::shuffle_up ? 0u : 31u;
    const int max_lane = static_cast<int>((lane & segment_mask) | (clamp & ~segment_mask));
    const int min_lane = static_cast<int>(lane & segment_mask);
    int source = static_cast<int>(lane);
    bool in_range = false;
    switch (kind) {
        case collective_kind::shuffle_up:
            source = static_cast<int>(lane) - static_cast<int>(b);
            in_range = source >= max_lane;
            break;
        case collective_kind::shuffle_down:
            source = static_cast<int>(lane + b);
            in_range = source <= max_lane;
            break;
        case collective_kind::shuffle_xor:
            source = static_cast<int>(lane ^ b);
            in_range = source <= max_lane;
            break;
        default:
            source = min_lane | static_cast<int>(b & ~segment_mask);
            in_range = source <= max_lane;
            break;
    }
    (void)min_lane;
    return in_range ? static_cast<unsigned>(source) : lane;
}

void complete_collective(block_state& block, unsigned warp, const pending_collective& collective) {
    emulated_thread* lanes = &block.threads[warp * 32];
    // The lanes that called; lanes of the mask that have exited contribute nothing.
    const unsigned mask = collective.arrived;
    if (collective.kind == collective_kind::sparse_mma) {
        // The product needs the fragments of all 32 lanes. Without them every lane that called
        // learns so (result 0) and fails the block from its own fiber.
        const bool whole_warp = mask == 0xffffffffu;
        if (whole_warp) {
            std::uint64_t records[32];
            for (unsigned lane = 0; lane < 32; ++lane) records[lane] = lanes[lane].collective_value;
            complete_sparse_mma(collective.variant, records);
        }
        for (unsigned lane = 0; lane < 32; ++lane) {
            if (!(mask >> lane & 1u)) continue;
            lanes[lane].collective_result = whole_warp ? 1 : 0;
            make_runnable(block, lanes[lane].linear);
        }
        return;
    }
    auto value32 = [&](unsigned lane) { return static_cast<std::uint32_t>(lanes[lane].collective_value); };
    std::uint64_t common = 0;
    if (collective.kind == collective_kind::warp_matrix) complete_warp_matrix(block, warp, mask);
    switch (collective.kind) {
        case collective_kind::ballot:
        case collective_kind::all:
        case collective_kind::any: {
            unsigned ballot = 0;
            for (unsigned lane = 0; lane < 32; ++lane)
                if ((mask >> lane & 1u) && lanes[lane].collective_value != 0) ballot |= 1u << lane;
            common = collective.kind == collective_kind::ballot ? ballot
                     : collective.kind == collective_kind::all  ? (ballot == mask)
                                                                : (ballot != 0);
            break;
        }
        case collective_kind::match_all: {
            bool equal = true;
            const unsigned first = static_cast<unsigned>(__builtin_ctz(mask));
            for (unsigned lane = 0; lane < 32; ++lane)
                if ((mask >> lane & 1u) && lanes[lane].collective_value != lanes[first].collective_value)
                    equal = false;
            common = equal ? mask : 0;
            break;
        }
        case collective_kind::reduce_add:
        case collective_kind::reduce_and:
        case collective_kind::reduce_or:
        case collective_kind::reduce_xor:
        case collective_kind::reduce_min_unsigned:
        case collective_kind::reduce_max_unsigned:
        case collective_kind::reduce_min_signed:
        case collective_kind::reduce_max_signed: {
            const unsigned first = static_cast<unsigned>(__builtin_ctz(mask));
            std::uint32_t total = value32(first);
            for (unsigned lane = first + 1; lane < 32; ++lane) {
                if (!(mask >> lane & 1u)) continue;
                const std::uint32_t v = value32(lane);
                switch (collective.kind) {
                    case collective_kind::reduce_add:
                        total += v;
                        break;
                    case collective_kind::reduce_and:
                        total &= v;
                        break;
                    case collective_kind::reduce_or:
                        total |= v;
                        break;
                    case collective_kind::reduce_xor:
                        total ^= v;
                        break;
                    case collective_kind::reduce_min_unsigned:
                        total = v < total ? v : total;
                        break;
                    case collective_kind::reduce_max_unsigned:
                        total = v > total ? v : total;
                        break;
                    case collective_kind::reduce_min_signed:
                        total = static_cast<std::int32_t>(v) < static_cast<std::int32_t>(total) ? v : total;
                        break;
                    default:
                        total = static_cast<std::int32_t>(v) > static_cast<std::int32_t>(total) ? v : total;
                        break;
                }
            }
            common = total;
            break;
        }
        default:
            break;
    }

    for (unsigned lane = 0; lane < 32; ++lane) {
        if (!(mask >> lane & 1u)) continue;
        emulated_thread& thread = lanes[lane];
        if (is_shuffle(collective.kind)) {
            const unsigned source =
                shuffle_source(collective.kind, lane, thread.collective_operand, collective.variant);
            // A source lane outside the mask, or one that has exited, gives an undefined value on
            // the GPU: a loud one here.
            thread.collective_result =
                (mask >> source & 1u) ? lanes[source].collective_value : device::undefined_shuffle_bits;
        } else if (collective.kind == collective_kind::match_any) {
            unsigned same = 0;
            for (unsigned other = 0; other < 32; ++other)
                if ((mask >> other & 1u) && lanes[other].collective_value == thread.collective_value)
                    same |= 1u << other;
            thread.collective_result = same;
        } else {
            thread.collective_result = common;
        }
        make_runnable(block, thread.linear);
    }
}

void release_barrier(block_state& block) {
    for (unsigned linear : block.barrier_waiters) {
        block.threads[linear].barrier_result = block.barrier_count;
        make_runnable(block, linear);
    }
    block.barrier_waiters.clear();
    block.barrier_count = 0;
}

// Every lane of the mask has either called or exited (and at least one has called).
bool complete_without_gone_lanes(const pending_collective& collective, unsigned gone_lanes) {
    return collective.arrived != 0 &&
           (collective.arrived | (collective.mask & gone_lanes)) == collective.mask;
}

std::string hex(unsigned mask) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", mask);
    return text;
}

}  // namespace

std::string describe_collective(device::collective_kind kind, unsigned mask) {
    return std::string(collective_name(kind)) + "(mask " + hex(mask) + ")";
}

std::string describe_waits(const block_state& block) {
    std::ostringstream text;
    text << block.barrier_waiters.size() << " of " << block.live_threads
         << " live threads wait at __syncthreads";
    for (std::size_t warp = 0; warp < block.warps.size(); ++warp) {
        for (const auto& collective : block.warps[warp].pending) {
            unsigned at_barrier = 0;
            for (unsigned linear : block.barrier_waiters)
                if (block.threads[linear].warp == warp) at_barrier |= 1u << block.threads[linear].lane;
            const unsigned missing = collective.mask & ~collective.arrived;
            text << "; warp " << warp << " lanes " << describe_lanes(collective.arrived) << " wait in "
                 << describe_collective(collective.kind, collective.mask) << " for lanes "
                 << describe_lanes(missing);
            if (missing & at_barrier)
                text << " (lanes " << describe_lanes(missing & at_barrier) << " are at __syncthreads)";
        }
    }
    return text.str();
}

void on_thread_exit(block_state& block, emulated_thread& thread) {
    thread.state = fiber_state::exited;
    --block.live_threads;
    warp_state& warp = block.warps[thread.warp];
    warp.gone_lanes |= 1u << thread.lane;
    // A collective that waited only for this lane completes among the lanes that called it.
    for (std::size_t i = 0; i < warp.pending.size();) {
        if (complete_without_gone_lanes(warp.pending[i], warp.gone_lanes)) {
            const pending_collective done = warp.pending[i];
            warp.pending.erase(warp.pending.begin() + static_cast<std::ptrdiff_t>(i));
            complete_collective(block, thread.warp, done);
        } else {
            ++i;
        }
    }
    // Exited threads no longer count at the barrier.
    if (!block.barrier_waiters.empty() && block.barrier_waiters.size() == block.live_threads)
        release_barrier(block);
}

}  // namespace detail

namespace device {

int block_barrier(int predicate) {
    detail::emulated_thread& self = detail::current_thread();
    detail::block_state& block = detail::this_worker().block;
    if (block.failed) return 0;  // only frames of a failed block unwinding run now
    self.state = detail::fiber_state::at_barrier;
    block.barrier_count += predicate != 0;
    block.barrier_waiters.push_back(self.linear);
    if (block.barrier_waiters.size() == block.live_threads) detail::release_barrier(block);
    // Released or not, the scheduler picks who runs next: the last thread to arrive does not
    // always go first.
    detail::suspend_current();
    return self.barrier_result;
}

void yield_thread() {
    detail::block_state& block = detail::this_worker().block;
    if (block.failed) return;
    detail::yield_current();
}

long long int monotonic_ticks() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::uint64_t warp_collective(collective_kind kind, unsigned mask, std::uint64_t value, int operand,
                              int variant) {
    detail::emulated_thread& self = detail::current_thread();
    detail::block_state& block = detail::this_worker().block;
    if (block.failed) return 0;  // only frames of a failed block unwinding run now
    detail::warp_state& warp = block.warps[self.warp];
    const unsigned bit = 1u << self.lane;
    const auto call = [&] { return detail::describe_collective(kind, mask); };

    if (!(mask & bit)) detail::fail_block("calls " + call() + " whose mask does not name its own lane");
    if (detail::is_shuffle(kind) && (variant < 1 || variant > 32 || (variant & (variant - 1)) != 0))
        detail::fail_block("calls " + call() + " with width " + std::to_string(variant) +
                           ", not a power of two from 1 to 32");

    std::size_t slot = warp.pending.size();
    for (std::size_t i = 0; i < warp.pending.size(); ++i) {
        const detail::pending_collective& other = warp.pending[i];
        if (!(other.mask & mask)) continue;
        if (other.mask != mask || other.kind != kind || other.variant != variant) {
            std::string what = "divergent warp collective: calls " + call();
            if (detail::is_shuffle(kind)) what += " width " + std::to_string(variant);
            if (kind == collective_kind::warp_matrix)
                what += " (" + detail::matrix_operation_name(variant) + ")";
            what += " while lanes " + detail::describe_lanes(other.arrived) + " of its warp wait in " +
                    detail::describe_collective(other.kind, other.mask);
            if (detail::is_shuffle(other.kind)) what += " width " + std::to_string(other.variant);
            if (other.kind == collective_kind::warp_matrix)
                what += " (" + detail::matrix_operation_name(other.variant) + ")";
            detail::fail_block(what);
        }
        slot = i;
        break;
    }
    if (slot == warp.pending.size())
        warp.pending.push_back(detail::pending_collective{kind, mask, variant, 0});

    self.collective_value = value;
    self.collective_operand = operand;
    self.state = detail::fiber_state::in_collective;
    detail::pending_collective& collective = warp.pending[slot];
    collective.arrived |= bit;
    if (detail::complete_without_gone_lanes(collective, warp.gone_lanes)) {
        const detail::pending_collective done = collective;
        warp.pending.erase(warp.pending.begin() + static_cast<std::ptrdiff_t>(slot));
        detail::complete_collective(block, self.warp, done);
    }
    detail::suspend_current();
    return self.collective_result;
}

}  // namespace device

}  // namespace cuda_emulator
