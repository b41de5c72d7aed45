// The grouping step of algorithm 4 on the device, apart so that it can be tested on its own: the
// 8 lanes of one channel of a chunk (lanes t, t + 4, ..., t + 28) compare their sample indices,
// equal indices share one slot, and the slots of a channel are numbered in the order of their
// lowest lane (that is, of the lowest point that needs them).
#pragma once

#include <cuda_runtime.h>

namespace vemto::detail::alg4 {

inline constexpr unsigned full_mask = 0xffffffffu;
// The lanes of channel 0 of the chunk; shifted by t, those of channel t.
inline constexpr unsigned channel_lanes = 0x11111111u;

// The first point of the warp that thread `thread_x` of block `block_x` belongs to: 8 points a
// warp, warps numbered across the grid. Formed without overflow for every grid that covers up to
// 2^31 - 1 points (the warp number stays below 2^28; the product with 8 is taken in 64 bits).
__host__ __device__ __forceinline__ long long first_point_of_warp(unsigned block_x, unsigned block_threads,
                                                                  unsigned thread_x) {
    const unsigned warp_index = block_x * (block_threads / 32) + thread_x / 32;
    return 8ll * warp_index;
}

struct slot_grouping {
    int rank;        // the slot of this lane's index within its channel
    int count_lo;    // slots of channel t / 2 of the chunk
    int count_hi;    // slots of channel 2 + t / 2
    int most_slots;  // the largest count of the four channels, the same in every lane
};

// Every lane of the warp calls it. The lowest lane of each group (its leader) stores the index,
// unclamped, at table[t * 8 + slot]; the caller separates these stores from the reads with a warp
// barrier.
__device__ __forceinline__ slot_grouping group_slots(int* table, unsigned lane, int index) {
    const unsigned t = lane % 4;
    // One match over the whole warp, keyed by channel and index, groups each channel's lanes on
    // their own; every lane then meets the ballot with the same full mask.
    const unsigned long long key = static_cast<unsigned long long>(t) << 32 |
                                   static_cast<unsigned long long>(static_cast<unsigned>(index));
    const unsigned peers = __match_any_sync(full_mask, key);
    const unsigned leader = static_cast<unsigned>(__ffs(static_cast<int>(peers)) - 1);
    const unsigned leaders = __ballot_sync(full_mask, leader == lane);
    const unsigned channel_leaders = leaders & (channel_lanes << t);
    slot_grouping slots;
    slots.rank = __popc(channel_leaders & ((1u << leader) - 1u));
    if (leader == lane) table[t * 8 + static_cast<unsigned>(slots.rank)] = index;
    slots.count_lo = __popc(leaders & (channel_lanes << (t / 2)));
    slots.count_hi = __popc(leaders & (channel_lanes << (2 + t / 2)));
    slots.most_slots = 0;
#pragma unroll
    for (unsigned q = 0; q < 4; ++q) {
        const int count = __popc(leaders & (channel_lanes << q));
        slots.most_slots = count > slots.most_slots ? count : slots.most_slots;
    }
    return slots;
}

}  // namespace vemto::detail::alg4
