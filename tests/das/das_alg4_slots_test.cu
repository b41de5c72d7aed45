// The grouping step of algorithm 4 on its own: which slot each point's sample index gets, how many
// slots each channel has, and so how many passes a chunk needs (one per two slots of its busiest
// channel).
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <array>
#include <cstdint>
#include <vector>

#include "core/launch.cuh"
#include "das/das_alg4_slots.cuh"
#include "das/das_test_support.h"

namespace das_alg4_slot_kernels {

// One warp: lane (g, t) holds indices[t * 8 + g], the index of point g for channel t. Writes per
// lane rank, count_lo, count_hi, most_slots, then the warp's table.
__global__ void group_slots_kernel(const int* indices, int* results, int* table_out) {
    __shared__ int table[32];
    const unsigned lane = threadIdx.x;
    table[lane] = -999;
    __syncwarp();
    const unsigned g = lane / 4, t = lane % 4;
    const vemto::detail::alg4::slot_grouping slots =
        vemto::detail::alg4::group_slots(table, lane, indices[t * 8 + g]);
    __syncwarp();
    results[lane * 4 + 0] = slots.rank;
    results[lane * 4 + 1] = slots.count_lo;
    results[lane * 4 + 2] = slots.count_hi;
    results[lane * 4 + 3] = slots.most_slots;
    table_out[lane] = table[lane];
}

}  // namespace das_alg4_slot_kernels

namespace {

using das_alg4_slot_kernels::group_slots_kernel;
using das_test::device_array;

struct grouping {
    std::vector<int> results;  // per lane: rank, count_lo, count_hi, most_slots
    std::vector<int> table;    // [channel][slot]
};

// indices[channel][point]
grouping run(const std::array<std::array<int, 8>, 4>& indices) {
    std::vector<int> flat;
    for (const auto& channel : indices) flat.insert(flat.end(), channel.begin(), channel.end());
    device_array<int> device_indices(flat), results(128), table(32);
    vemto::detail::launch_kernel(group_slots_kernel, dim3(1), dim3(32), nullptr, device_indices.get(),
                                 results.get(), table.get());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return {results.download(), table.download()};
}

int rank_of(const grouping& g, int channel, int point) {
    return g.results[static_cast<size_t>((point * 4 + channel) * 4)];
}
int most_slots(const grouping& g) {
    return g.results[3];
}

TEST(DasAlg4Slots, AreNumberedByTheLowestPointOfEachGroup) {
    // Channel 0: points 0 and 5 at 40, points 1, 3, 4, 6, 7 at 41, point 2 at 37.
    const std::array<std::array<int, 8>, 4> indices = {{{40, 41, 37, 41, 41, 40, 41, 41},
                                                        {7, 7, 7, 7, 7, 7, 7, 7},
                                                        {-5, 3, -5, 3, 100, 3, 3, 3},
                                                        {0, 1, 2, 3, 4, 5, 6, 7}}};
    const grouping g = run(indices);
    const int expected_rank[4][8] = {{0, 1, 2, 1, 1, 0, 1, 1},
                                     {0, 0, 0, 0, 0, 0, 0, 0},
                                     {0, 1, 0, 1, 2, 1, 1, 1},
                                     {0, 1, 2, 3, 4, 5, 6, 7}};
    for (int channel = 0; channel < 4; ++channel)
        for (int point = 0; point < 8; ++point)
            EXPECT_EQ(rank_of(g, channel, point), expected_rank[channel][point]) << channel << ", " << point;
    // Slots hold the indices in that order, unclamped (an index outside the trace is still a slot).
    EXPECT_EQ(g.table[0], 40);
    EXPECT_EQ(g.table[1], 41);
    EXPECT_EQ(g.table[2], 37);
    EXPECT_EQ(g.table[8], 7);
    EXPECT_EQ(g.table[16], -5);
    EXPECT_EQ(g.table[17], 3);
    EXPECT_EQ(g.table[18], 100);
    for (int slot = 0; slot < 8; ++slot) EXPECT_EQ(g.table[static_cast<size_t>(24 + slot)], slot);
    // Slots never used keep what the table held.
    EXPECT_EQ(g.table[3], -999);
    EXPECT_EQ(g.table[9], -999);
    // Counts: channels 3, 1, 3, 8; lane t reads channels t / 2 and 2 + t / 2.
    const int counts[4] = {3, 1, 3, 8};
    for (int lane = 0; lane < 32; ++lane) {
        const int t = lane % 4;
        EXPECT_EQ(g.results[static_cast<size_t>(lane * 4 + 1)], counts[t / 2]) << lane;
        EXPECT_EQ(g.results[static_cast<size_t>(lane * 4 + 2)], counts[2 + t / 2]) << lane;
        EXPECT_EQ(g.results[static_cast<size_t>(lane * 4 + 3)], 8) << lane;
    }
}

// Passes per chunk: ceil(most slots / 2), from one (every point on one index) to four.
TEST(DasAlg4Slots, PassesFollowTheBusiestChannel) {
    struct pass_case {
        std::array<std::array<int, 8>, 4> indices;
        int most_slots;
        int passes;
    };
    const pass_case cases[] = {
        {{{{5, 5, 5, 5, 5, 5, 5, 5},
           {9, 9, 9, 9, 9, 9, 9, 9},
           {1, 1, 1, 1, 1, 1, 1, 1},
           {0, 0, 0, 0, 0, 0, 0, 0}}},
         1,
         1},
        {{{{5, 6, 5, 6, 5, 6, 5, 6},
           {9, 9, 9, 9, 9, 9, 9, 9},
           {1, 1, 1, 1, 1, 1, 1, 1},
           {0, 0, 0, 0, 0, 0, 0, 0}}},
         2,
         1},
        {{{{5, 5, 5, 5, 5, 5, 5, 5},
           {9, 9, 9, 9, 9, 9, 9, 9},
           {1, 2, 3, 1, 2, 3, 1, 2},
           {0, 0, 0, 0, 0, 0, 0, 0}}},
         3,
         2},
        {{{{5, 5, 5, 5, 5, 5, 5, 5},
           {9, 9, 9, 9, 9, 9, 9, 9},
           {1, 1, 1, 1, 1, 1, 1, 1},
           {0, 1, 2, 3, 4, 5, 6, 7}}},
         8,
         4},
    };
    for (const pass_case& c : cases) {
        const grouping g = run(c.indices);
        EXPECT_EQ(most_slots(g), c.most_slots);
        EXPECT_EQ((most_slots(g) + 1) / 2, c.passes);
    }
}

// The largest grids: 2^31 - 1 points need ceil(P / 128) blocks of 512 threads (complex half) or
// ceil(P / 64) blocks of 256 (complex float); the last warp's first point must come out exactly.
TEST(DasAlg4Slots, WarpPointsDoNotOverflowForTheLargestPointCount) {
    const long long points = 2147483647;
    struct grid_case {
        unsigned block_threads;
        unsigned points_per_block;
    };
    for (const grid_case c : {grid_case{512, 128}, grid_case{256, 64}}) {
        const unsigned blocks = static_cast<unsigned>((points + c.points_per_block - 1) / c.points_per_block);
        const unsigned last_block = blocks - 1, last_thread = c.block_threads - 1;
        const long long expected =
            (static_cast<long long>(last_block) * (c.block_threads / 32) + last_thread / 32) * 8;
        EXPECT_EQ(vemto::detail::alg4::first_point_of_warp(last_block, c.block_threads, last_thread),
                  expected);
        EXPECT_LT(expected, points);  // the last warp still owns real points
        EXPECT_GE(expected + 8, points);
    }
}

}  // namespace
