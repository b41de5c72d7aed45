// Interpolation on a non-blocking stream: the library's kernels and copies run on the context's
// stream, its Thrust steps on the legacy default stream, which does not wait for a non-blocking
// stream. The results must still equal those on the legacy stream, under any order of the streams.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "interpolation_test_support.h"
#include "support/platform.h"

namespace {

using interpolation_test::descriptor;
using interpolation_test::device_array;
using interpolation_test::plan_owner;
using interpolation_test::read_back;

struct run_result {
    std::vector<int4> simplex_vertices;
    std::vector<float> cached_output;
    std::vector<float> one_shot_output;
};

// Creates, prepares and interpolates on `stream` (null: the legacy stream).
run_result run_on(vemto_context* context, cudaStream_t stream) {
    run_result result;
    EXPECT_EQ(vemto_set_stream(context, stream), VEMTO_STATUS_SUCCESS);
    const int nx = 4, ny = 3, nz = 3;
    const std::vector<float3> grid = interpolation_test::deformed_grid(nx, ny, nz, 1.0f, 0.1f);
    std::vector<float> values;
    for (const float3& p : grid) values.push_back(1.0f + 2.0f * p.x - p.y + 0.5f * p.z);
    const std::vector<float3> targets = {
        {0.4f, 0.6f, 0.5f}, {1.7f, 1.2f, 1.1f}, {2.5f, 0.3f, 1.6f}, {9.0f, 9.0f, 9.0f}, {1.1f, 1.4f, 0.7f}};
    const int64_t n = static_cast<int64_t>(targets.size());
    device_array<float3> points(grid);
    device_array<float> input(values);
    device_array<float> output(targets.size());
    descriptor desc({nz, ny, nx}, VEMTO_TYPE_FLOAT32);
    const float fill = -7.0f;

    plan_owner plan;
    EXPECT_EQ(vemto_create_interpolation_plan(context, plan.out(), nx, ny, nz, points.get(), 1),
              VEMTO_STATUS_SUCCESS);
    if (plan.get() == nullptr) return result;
    EXPECT_EQ(vemto_interpolation_preprocess(context, plan.get(), n, targets.data()), VEMTO_STATUS_SUCCESS);
    result.simplex_vertices = read_back(plan->simplex_vertices);
    EXPECT_EQ(
        vemto_interpolation(context, plan.get(), n, nullptr, desc.get(), input.get(), output.get(), &fill),
        VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    result.cached_output = output.download();
    // One-shot: another count than the prepared one.
    device_array<float> shorter(targets.size() - 1);
    EXPECT_EQ(vemto_interpolation(context, plan.get(), n - 1, targets.data(), desc.get(), input.get(),
                                  shorter.get(), &fill),
              VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    result.one_shot_output = shorter.download();
    EXPECT_EQ(vemto_set_stream(context, nullptr), VEMTO_STATUS_SUCCESS);
    return result;
}

class InterpolationStreamTest : public vemto_test::ContextTest {};

TEST_F(InterpolationStreamTest, NonBlockingStreamGivesTheLegacyStreamResults) {
    const run_result expected = run_on(context, nullptr);
    ASSERT_EQ(expected.simplex_vertices.size(), 5u);
    EXPECT_EQ(expected.simplex_vertices[3].x, -1);
    for (std::size_t i : {0u, 1u, 2u, 4u}) EXPECT_NE(expected.simplex_vertices[i].x, -1) << "target " << i;

    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        vemto_test::set_schedule_seed(seed);
        cudaStream_t stream = nullptr;
        ASSERT_CUDA_OK(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
        const run_result got = run_on(context, stream);
        ASSERT_CUDA_OK(cudaStreamDestroy(stream));
        ASSERT_EQ(got.simplex_vertices.size(), expected.simplex_vertices.size()) << "seed " << seed;
        for (std::size_t i = 0; i < got.simplex_vertices.size(); ++i) {
            EXPECT_EQ(got.simplex_vertices[i].x, expected.simplex_vertices[i].x)
                << "seed " << seed << " target " << i;
            EXPECT_EQ(got.simplex_vertices[i].w, expected.simplex_vertices[i].w)
                << "seed " << seed << " target " << i;
        }
        EXPECT_EQ(got.cached_output, expected.cached_output) << "seed " << seed;
        EXPECT_EQ(got.one_shot_output, expected.one_shot_output) << "seed " << seed;
    }
}

}  // namespace
