// The spatial hash of a plan, checked exactly on small grids whose lattice coordinates are known:
// the unit cube, half-spacing rounding, degenerate and oversized grids.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "interpolation_test_support.h"
#include "support/platform.h"

namespace {

using interpolation_test::create_plan;
using interpolation_test::device_array;
using interpolation_test::plan_owner;
using interpolation_test::read_back;
using interpolation_test::unit_cube_grid;

std::uint32_t spread(std::uint32_t v) {
    std::uint32_t out = 0;
    for (int bit = 0; bit < 10; ++bit) out |= ((v >> bit) & 1u) << (3 * bit);
    return out;
}

std::uint32_t morton(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return spread(x) | spread(y) << 1 | spread(z) << 2;
}

bool operator==(const int4& a, const int4& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

class SpatialHashTest : public vemto_test::ContextTest {};

TEST_F(SpatialHashTest, UnitCubeHashIsExact) {
    plan_owner plan;
    create_plan(context, plan, unit_cube_grid(), 2, 2, 2, 1);
    const vemto::detail::spatial_hash& hash = plan->hash;
    EXPECT_EQ(hash.resolution, 128);
    EXPECT_EQ(hash.bounds.lo.x, 0.0f);
    EXPECT_EQ(hash.bounds.lo.z, 0.0f);
    EXPECT_EQ(hash.bounds.hi.x, 1.0f);
    EXPECT_EQ(hash.bounds.hi.y, 1.0f);
    EXPECT_EQ(hash.bounds.hi.z, 1.0f);

    // The six tetrahedra of the one cell, vertex order as stored.
    const std::vector<int4> expected_simplices = {{0, 1, 2, 4}, {1, 3, 2, 7}, {1, 2, 4, 7},
                                                  {2, 4, 6, 7}, {1, 4, 5, 7}, {4, 6, 5, 7}};
    const std::vector<int4> simplices = read_back(hash.simplices);
    ASSERT_EQ(simplices.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_TRUE(simplices[i] == expected_simplices[i]) << "tetrahedron " << i;

    // Tetrahedra 0 to 4 cover the whole lattice, tetrahedron 5 only its top layer.
    const std::vector<int4> boxes = read_back(hash.simplex_boxes);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(boxes[i] == make_int4(128, 128, 128, 0)) << "box " << i;
    EXPECT_TRUE(boxes[5] == make_int4(128, 128, 1, 127 * 128 * 128));
    const std::vector<std::int32_t> offsets = read_back(hash.box_offsets);
    EXPECT_EQ(offsets, (std::vector<std::int32_t>{0, 2097152, 4194304, 6291456, 8388608, 10485760}));

    EXPECT_EQ(hash.keys.size(), 10502144u);
    EXPECT_EQ(hash.key_simplices.size(), 10502144u);
    const std::vector<std::int32_t> cell_start = read_back(hash.cell_start);
    ASSERT_EQ(cell_start.size(), 2097153u);
    EXPECT_EQ(cell_start[0], 0);
    EXPECT_EQ(cell_start[1], 5);
    EXPECT_EQ(cell_start[2097152], 10502144);

    // Every lattice cell lists tetrahedra 0 to 4, ascending; the top layer adds 5.
    const std::vector<std::int32_t> key_simplices = read_back(hash.key_simplices);
    const std::vector<std::uint32_t> keys = read_back(hash.keys);
    for (std::uint32_t cell :
         {morton(0, 0, 0), morton(0, 0, 127), morton(127, 127, 127), morton(5, 90, 126)}) {
        const bool top = cell == morton(0, 0, 127) || cell == morton(127, 127, 127);
        std::vector<std::int32_t> listed(key_simplices.begin() + cell_start[cell],
                                         key_simplices.begin() + cell_start[cell + 1]);
        EXPECT_EQ(listed, top ? (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5})
                              : (std::vector<std::int32_t>{0, 1, 2, 3, 4}))
            << "cell " << cell;
        for (std::int32_t slot = cell_start[cell]; slot < cell_start[cell + 1]; ++slot)
            EXPECT_EQ(keys[slot], cell);
    }
    for (std::size_t i = 1; i < keys.size(); ++i) {
        ASSERT_LE(keys[i - 1], keys[i]) << "keys unsorted at " << i;
    }
}

// With bounds 0..127 on x the scale is 1, so a vertex half a lattice spacing from a lattice point
// shows how it rounds: 0.5 to 0, 1.5 and 2.5 to 2, 126.5 to 126; the upper corner gives 127.
TEST_F(SpatialHashTest, LatticeCoordinatesRoundHalfToEven) {
    std::vector<float3> grid = unit_cube_grid();
    // x of V000, V010, V001, V011 and of V100, V110, V101, V111.
    const float low_x[4] = {0.0f, 0.5f, 1.5f, 2.5f};
    const float high_x[4] = {126.5f, 127.0f, 127.0f, 127.0f};
    for (int i = 0; i < 8; ++i) grid[i].x = (i % 2 == 0) ? low_x[i / 2] : high_x[i / 2];
    plan_owner plan;
    create_plan(context, plan, grid, 2, 2, 2, 1);
    const std::vector<int4> boxes = read_back(plan->hash.simplex_boxes);
    ASSERT_EQ(boxes.size(), 6u);
    // Tetrahedron 0 (V000, V100, V010, V001): x from 0 (0 and 0.5) to 126 (126.5).
    EXPECT_TRUE(boxes[0] == make_int4(127, 128, 128, 0));
    // Tetrahedron 3 (V010, V001, V011, V111): x from 0 (0.5) to 127.
    EXPECT_TRUE(boxes[3] == make_int4(128, 128, 128, 0));
    // Tetrahedron 5 (V001, V011, V101, V111): x from 2 (1.5 and 2.5) to 127, the top layer only.
    EXPECT_TRUE(boxes[5] == make_int4(126, 128, 1, (127 * 128 + 0) * 128 + 2));
}

// All vertices on one plane: the scale on that axis is infinite, every vertex quantises to 0 there,
// and the hash is one layer deep. No tetrahedron has volume, so nothing is ever located.
TEST_F(SpatialHashTest, FlatGridBuildsAndLocatesNothing) {
    std::vector<float3> grid = interpolation_test::deformed_grid(4, 3, 2, 1.0f, 0.0f);
    for (float3& vertex : grid) vertex.z = 3.0f;
    plan_owner plan;
    create_plan(context, plan, grid, 4, 3, 2, 1);
    for (const int4& box : read_back(plan->hash.simplex_boxes)) EXPECT_EQ(box.z, 1);

    const std::vector<float3> targets = {{1.5f, 1.0f, 3.0f}, {0.25f, 0.5f, 3.0f}};
    ASSERT_EQ(vemto_interpolation_preprocess(context, plan.get(), 2, targets.data()), VEMTO_STATUS_SUCCESS);
    for (const int4& located : read_back(plan->simplex_vertices)) EXPECT_EQ(located.x, -1);
}

// Kept as the library has always answered: a grid without cells fails at its first launch.
TEST_F(SpatialHashTest, GridWithAnExtentOfOneIsARuntimeError) {
    const std::vector<float3> grid = interpolation_test::deformed_grid(3, 1, 2);
    for (const auto& shape : {std::vector<int64_t>{3, 1, 2}, {1, 3, 2}, {2, 3, 1}}) {
        device_array<float3> points(grid);
        vemto_interpolation_plan* plan = reinterpret_cast<vemto_interpolation_plan*>(&points);
        EXPECT_EQ(
            vemto_create_interpolation_plan(context, &plan, shape[0], shape[1], shape[2], points.get(), 1),
            VEMTO_STATUS_CUDA_RUNTIME_ERROR);
        EXPECT_EQ(plan, nullptr);
        EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    }
}

// 205 cells that each span the whole bounding box: about 10.5 million pairs per cell, 2.15 billion
// in all, beyond the 32-bit pair slots. Refused before the pair arrays are sized, with no slot
// offset wrapping on the way.
TEST_F(SpatialHashTest, PairTotalBeyond32BitsIsRefused) {
    const int64_t nz = 206;
    std::vector<float3> grid;
    for (int64_t z = 0; z < nz; ++z)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x)
                grid.push_back(
                    make_float3(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z % 2)));
    device_array<float3> points(grid);
    size_t free_before = 0, total = 0;
    ASSERT_CUDA_OK(cudaMemGetInfo(&free_before, &total));
    vemto_interpolation_plan* plan = nullptr;
    EXPECT_EQ(vemto_create_interpolation_plan(context, &plan, 2, 2, nz, points.get(), 1),
              VEMTO_STATUS_INVALID_DIMENSIONS);
    EXPECT_EQ(plan, nullptr);
    size_t free_after = 0;
    ASSERT_CUDA_OK(cudaMemGetInfo(&free_after, &total));
    EXPECT_EQ(free_after, free_before);
}

// More than 2^31 - 1 tetrahedra with fewer vertices than that: refused before anything is allocated
// (the grid pointer is never read).
TEST_F(SpatialHashTest, TetrahedronCountBeyond32BitsIsRefusedUpFront) {
    device_array<float3> points(1);
    vemto_interpolation_plan* plan = nullptr;
    EXPECT_EQ(vemto_create_interpolation_plan(context, &plan, 1000, 1000, 1000, points.get(), 1),
              VEMTO_STATUS_INVALID_DIMENSIONS);
    EXPECT_EQ(plan, nullptr);
}

}  // namespace
