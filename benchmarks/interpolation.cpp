// Host-side cost of grid interpolation on the emulator: building a plan over a 64 x 64 x 64 grid,
// preparing 100000 targets, and the number of candidate tetrahedra point location visits per target.
#include <benchmark/benchmark.h>
#include <cuda_runtime_api.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "interpolation/interpolation.h"
#include "vemto.h"

namespace {

constexpr int grid_side = 64;
constexpr int64_t num_targets = 100000;

std::vector<float3> deformed_grid(int n) {
    std::vector<float3> grid;
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                grid.push_back(make_float3(static_cast<float>(x + 0.1 * std::sin(0.7 * y + 0.3 * z)),
                                           static_cast<float>(y + 0.1 * std::sin(0.5 * x + 0.9 * z)),
                                           static_cast<float>(z + 0.1 * std::cos(0.6 * x + 0.4 * y))));
    return grid;
}

std::vector<float3> random_targets(int n) {
    std::mt19937 generator(42);
    std::uniform_real_distribution<float> coordinate(0.5f, static_cast<float>(n) - 1.5f);
    std::vector<float3> targets(num_targets);
    for (float3& t : targets)
        t = make_float3(coordinate(generator), coordinate(generator), coordinate(generator));
    return targets;
}

struct session {
    vemto_context* context = nullptr;
    float3* grid_points = nullptr;
    session() {
        (void)vemto_create(&context);
        const std::vector<float3> grid = deformed_grid(grid_side);
        (void)cudaMalloc(reinterpret_cast<void**>(&grid_points), grid.size() * sizeof(float3));
        (void)cudaMemcpy(grid_points, grid.data(), grid.size() * sizeof(float3), cudaMemcpyHostToDevice);
    }
    ~session() {
        (void)cudaFree(grid_points);
        (void)vemto_destroy(context);
    }
};

template <typename T>
std::vector<T> read_back(const vemto::detail::device_vector<T>& vector) {
    std::vector<T> values(vector.size());
    (void)cudaMemcpy(values.data(), thrust::raw_pointer_cast(vector.data()), values.size() * sizeof(T),
                     cudaMemcpyDeviceToHost);
    return values;
}

std::uint32_t spread(std::uint32_t v) {
    std::uint32_t out = 0;
    for (int bit = 0; bit < 10; ++bit) out |= ((v >> bit) & 1u) << (3 * bit);
    return out;
}

// The candidates point location examines for each target, counted on the host with the kernel's
// rules: the target's lattice cell, its list in the hash, and the first tetrahedron that holds it.
void count_visits(const vemto_interpolation_plan& plan, const std::vector<float3>& targets,
                  double& mean_visited, double& mean_listed) {
    const auto& hash = plan.hash;
    const std::vector<std::int32_t> cell_start = read_back(hash.cell_start);
    const std::vector<std::int32_t> key_simplices = read_back(hash.key_simplices);
    const std::vector<int4> simplices = read_back(hash.simplices);
    const std::vector<float3> vertices = read_back(hash.vertices);
    const float3 lo = hash.bounds.lo, hi = hash.bounds.hi;
    const float scale[3] = {127.0f / (hi.x - lo.x), 127.0f / (hi.y - lo.y), 127.0f / (hi.z - lo.z)};
    std::int64_t visited = 0, listed = 0;
    for (const float3& p : targets) {
        const float coordinates[3] = {p.x - lo.x, p.y - lo.y, p.z - lo.z};
        std::uint32_t q[3];
        for (int axis = 0; axis < 3; ++axis)
            q[axis] =
                static_cast<std::uint32_t>(std::nearbyint(std::fmax(scale[axis] * coordinates[axis], 0.0f)));
        if (q[0] > 127 || q[1] > 127 || q[2] > 127) continue;
        const std::uint32_t key = spread(q[0]) | spread(q[1]) << 1 | spread(q[2]) << 2;
        listed += cell_start[key + 1] - cell_start[key];
        for (std::int32_t slot = cell_start[key]; slot < cell_start[key + 1]; ++slot) {
            ++visited;
            const int4 s = simplices[key_simplices[slot]];
            const float3 a = vertices[s.x];
            const auto sub = [](const float3& u, const float3& v) {
                return make_float3(u.x - v.x, u.y - v.y, u.z - v.z);
            };
            const auto cross = [](const float3& u, const float3& v) {
                return make_float3(u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x);
            };
            const auto dot = [](const float3& u, const float3& v) {
                return u.x * v.x + u.y * v.y + u.z * v.z;
            };
            const float3 e1 = sub(vertices[s.y], a), e2 = sub(vertices[s.z], a), e3 = sub(vertices[s.w], a);
            const float3 d = sub(p, a);
            const float det = dot(e1, cross(e2, e3));
            if (std::fabs(det) < 1e-12f) continue;
            const float u = dot(d, cross(e2, e3)) / det, v = dot(e1, cross(d, e3)) / det,
                        w = dot(e1, cross(e2, d)) / det;
            if (u >= 0 && v >= 0 && w >= 0 && 1.0f - u - v - w >= 0) break;
        }
    }
    mean_visited = static_cast<double>(visited) / static_cast<double>(targets.size());
    mean_listed = static_cast<double>(listed) / static_cast<double>(targets.size());
}

void BM_create_plan_64_cubed(benchmark::State& state) {
    session s;
    for (auto _ : state) {
        vemto_interpolation_plan* plan = nullptr;
        if (vemto_create_interpolation_plan(s.context, &plan, grid_side, grid_side, grid_side, s.grid_points,
                                            1) != VEMTO_STATUS_SUCCESS) {
            state.SkipWithError("plan creation failed");
            break;
        }
        state.counters["pairs"] = static_cast<double>(plan->hash.keys.size());
        state.counters["tetrahedra"] = static_cast<double>(plan->hash.simplices.size());
        (void)vemto_destroy_interpolation_plan(s.context, plan);
    }
}
BENCHMARK(BM_create_plan_64_cubed)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_preprocess_100000_targets(benchmark::State& state) {
    session s;
    vemto_interpolation_plan* plan = nullptr;
    if (vemto_create_interpolation_plan(s.context, &plan, grid_side, grid_side, grid_side, s.grid_points,
                                        static_cast<int>(state.range(0))) != VEMTO_STATUS_SUCCESS) {
        state.SkipWithError("plan creation failed");
        return;
    }
    const std::vector<float3> targets = random_targets(grid_side);
    for (auto _ : state) {
        if (vemto_interpolation_preprocess(s.context, plan, num_targets, targets.data()) !=
            VEMTO_STATUS_SUCCESS) {
            state.SkipWithError("preprocessing failed");
            break;
        }
    }
    double mean_visited = 0.0, mean_listed = 0.0;
    count_visits(*plan, targets, mean_visited, mean_listed);
    state.counters["visited_per_target"] = mean_visited;
    state.counters["listed_per_target"] = mean_listed;
    state.counters["targets_per_second"] =
        benchmark::Counter(static_cast<double>(num_targets), benchmark::Counter::kIsIterationInvariantRate);
    (void)vemto_destroy_interpolation_plan(s.context, plan);
}
BENCHMARK(BM_preprocess_100000_targets)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
