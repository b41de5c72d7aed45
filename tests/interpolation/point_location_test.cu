// Point location in the unit cube, checked exactly: the tetrahedron, the barycentric weights and the
// nearest vertex of targets whose answers follow from the geometry; targets outside, in no
// tetrahedron, and in tetrahedra below the determinant threshold.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "interpolation_test_support.h"
#include "support/platform.h"

namespace {

using interpolation_test::create_plan;
using interpolation_test::descriptor;
using interpolation_test::device_array;
using interpolation_test::plan_owner;
using interpolation_test::read_back;
using interpolation_test::unit_cube_grid;

struct location_case {
    float3 target;
    int4 simplex;    // (-1, -1, -1, -1): not located
    float4 weights;  // when located
    std::int32_t nearest;
};

const std::vector<location_case>& unit_cube_cases() {
    static const std::vector<location_case> cases = {
        // Lattice cell (64, 64, 64); tetrahedra 0 and 1 are rejected, 2 is the first to accept.
        {{0.5f, 0.5f, 0.5f}, {1, 2, 4, 7}, {0.25f, 0.25f, 0.25f, 0.25f}, 7},
        {{0.25f, 0.25f, 0.25f}, {0, 1, 2, 4}, {0.25f, 0.25f, 0.25f, 0.25f}, 4},
        {{0.0f, 0.0f, 0.0f}, {0, 1, 2, 4}, {1.0f, 0.0f, 0.0f, 0.0f}, 0},
        // x lattice coordinate 128.27: outside the lattice.
        {{1.01f, 0.5f, 0.5f}, {-1, -1, -1, -1}, {}, -1},
        // x coordinate 127.381 rounds to 127: inside the lattice, in no tetrahedron.
        {{1.003f, 0.5f, 0.5f}, {-1, -1, -1, -1}, {}, -1},
        // Saturates to lattice coordinate 0 and is searched there, in vain.
        {{-5.0f, 0.5f, 0.5f}, {-1, -1, -1, -1}, {}, -1},
        {{NAN, 0.5f, 0.5f}, {-1, -1, -1, -1}, {}, -1},
        {{0.5f, INFINITY, 0.5f}, {-1, -1, -1, -1}, {}, -1},
        {{0.5f, 0.5f, -INFINITY}, {-1, -1, -1, -1}, {}, -1},
    };
    return cases;
}

std::vector<float3> targets_of(const std::vector<location_case>& cases) {
    std::vector<float3> targets;
    for (const location_case& c : cases) targets.push_back(c.target);
    return targets;
}

class PointLocationTest : public vemto_test::ContextTest {};

TEST_F(PointLocationTest, UnitCubeTargetsLocateExactly) {
    plan_owner linear;
    plan_owner nearest;
    create_plan(context, linear, unit_cube_grid(), 2, 2, 2, 7);  // any method but 0 is linear
    create_plan(context, nearest, unit_cube_grid(), 2, 2, 2, 0);
    const std::vector<location_case>& cases = unit_cube_cases();
    const std::vector<float3> targets = targets_of(cases);
    const int64_t n = static_cast<int64_t>(targets.size());
    ASSERT_EQ(vemto_interpolation_preprocess(context, linear.get(), n, targets.data()), VEMTO_STATUS_SUCCESS);
    ASSERT_EQ(vemto_interpolation_preprocess(context, nearest.get(), n, targets.data()),
              VEMTO_STATUS_SUCCESS);

    const std::vector<int4> simplices = read_back(linear->simplex_vertices);
    const std::vector<float4> weights = read_back(linear->weights);
    const std::vector<std::int32_t> nearest_vertex = read_back(nearest->nearest);
    ASSERT_EQ(simplices.size(), cases.size());
    ASSERT_EQ(weights.size(), cases.size());
    ASSERT_EQ(nearest_vertex.size(), cases.size());
    // Each plan fills only the results of its own method.
    EXPECT_TRUE(linear->nearest.empty());
    EXPECT_TRUE(nearest->simplex_vertices.empty());
    EXPECT_TRUE(nearest->weights.empty());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const location_case& c = cases[i];
        EXPECT_EQ(simplices[i].x, c.simplex.x) << "target " << i;
        EXPECT_EQ(simplices[i].y, c.simplex.y) << "target " << i;
        EXPECT_EQ(simplices[i].z, c.simplex.z) << "target " << i;
        EXPECT_EQ(simplices[i].w, c.simplex.w) << "target " << i;
        EXPECT_EQ(nearest_vertex[i], c.nearest) << "target " << i;
        if (c.simplex.x != -1) {
            EXPECT_EQ(weights[i].x, c.weights.x) << "target " << i;
            EXPECT_EQ(weights[i].y, c.weights.y) << "target " << i;
            EXPECT_EQ(weights[i].z, c.weights.z) << "target " << i;
            EXPECT_EQ(weights[i].w, c.weights.w) << "target " << i;
        } else {
            // A new element is zero; a target not located leaves it so.
            EXPECT_EQ(weights[i].x, 0.0f) << "target " << i;
            EXPECT_EQ(weights[i].w, 0.0f) << "target " << i;
        }
    }
}

// The weights element of a target that is not located keeps what an earlier preparation wrote.
TEST_F(PointLocationTest, WeightsOfATargetNotLocatedAreLeftAlone) {
    plan_owner plan;
    create_plan(context, plan, unit_cube_grid(), 2, 2, 2, 1);
    const float3 inside = {0.25f, 0.25f, 0.25f};
    const float3 outside = {1.01f, 0.5f, 0.5f};
    ASSERT_EQ(vemto_interpolation_preprocess(context, plan.get(), 1, &inside), VEMTO_STATUS_SUCCESS);
    ASSERT_EQ(vemto_interpolation_preprocess(context, plan.get(), 1, &outside), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(read_back(plan->simplex_vertices)[0].x, -1);
    const float4 kept = read_back(plan->weights)[0];
    EXPECT_EQ(kept.x, 0.25f);
    EXPECT_EQ(kept.y, 0.25f);
    EXPECT_EQ(kept.z, 0.25f);
    EXPECT_EQ(kept.w, 0.25f);
}

// The determinant threshold is absolute: cubes of edge 5e-5 have |det| of 1.25e-13 (corners) and
// 2.5e-13 (centre), below 1e-12, so nothing in them is located, however well inside.
TEST_F(PointLocationTest, DeterminantThresholdIsAbsolute) {
    std::vector<float3> grid = unit_cube_grid();
    const float edge = 5e-5f;
    for (float3& vertex : grid) vertex = make_float3(vertex.x * edge, vertex.y * edge, vertex.z * edge);
    plan_owner plan;
    create_plan(context, plan, grid, 2, 2, 2, 1);
    const std::vector<float3> targets = {{0.5f * edge, 0.5f * edge, 0.5f * edge},
                                         {0.25f * edge, 0.25f * edge, 0.25f * edge},
                                         {0.0f, 0.0f, 0.0f}};
    ASSERT_EQ(vemto_interpolation_preprocess(context, plan.get(), 3, targets.data()), VEMTO_STATUS_SUCCESS);
    for (const int4& located : read_back(plan->simplex_vertices)) EXPECT_EQ(located.x, -1);

    // Ten times larger cubes (|det| from 1.25e-10) are located.
    grid = unit_cube_grid();
    for (float3& vertex : grid) vertex = make_float3(vertex.x * 5e-4f, vertex.y * 5e-4f, vertex.z * 5e-4f);
    plan_owner larger;
    create_plan(context, larger, grid, 2, 2, 2, 1);
    const float3 centre = {2.5e-4f, 2.5e-4f, 2.5e-4f};
    ASSERT_EQ(vemto_interpolation_preprocess(context, larger.get(), 1, &centre), VEMTO_STATUS_SUCCESS);
    EXPECT_NE(read_back(larger->simplex_vertices)[0].x, -1);
}

// A tie between weights goes to the later vertex of the tetrahedron's order: on the edge from V000
// to V100 at its midpoint the weights of vertices 0 and 1 are both 1/2.
TEST_F(PointLocationTest, NearestVertexTiesGoToTheLaterVertex) {
    plan_owner plan;
    create_plan(context, plan, unit_cube_grid(), 2, 2, 2, 0);
    const std::vector<float3> targets = {{0.5f, 0.0f, 0.0f}, {0.0f, 0.5f, 0.0f}, {0.1f, 0.0f, 0.0f}};
    ASSERT_EQ(vemto_interpolation_preprocess(context, plan.get(), 3, targets.data()), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(read_back(plan->nearest), (std::vector<std::int32_t>{1, 2, 0}));
}

}  // namespace
