// Interpolated values: barycentric interpolation reproduces a linear function on a deformed grid
// within a bound derived from the arithmetic, for the four element types; the fill value and the
// nearest method move bits unchanged; batched input; the cached and one-shot paths agree.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "interpolation_test_support.h"
#include "support/platform.h"

namespace {

using interpolation_test::create_plan;
using interpolation_test::descriptor;
using interpolation_test::device_array;
using interpolation_test::plan_owner;
using interpolation_test::read_back;
using interpolation_test::same_bits;

// ---- element types ----------------------------------------------------------------------------

template <typename T>
struct element_traits;
template <>
struct element_traits<float> {
    using scalar = float;
    static constexpr int parts = 1;
    static constexpr vemto_data_type_t id = VEMTO_TYPE_FLOAT32;
};
template <>
struct element_traits<float2> {
    using scalar = float;
    static constexpr int parts = 2;
    static constexpr vemto_data_type_t id = VEMTO_TYPE_COMPLEX_FLOAT32;
};
template <>
struct element_traits<double> {
    using scalar = double;
    static constexpr int parts = 1;
    static constexpr vemto_data_type_t id = VEMTO_TYPE_FLOAT64;
};
template <>
struct element_traits<double2> {
    using scalar = double;
    static constexpr int parts = 2;
    static constexpr vemto_data_type_t id = VEMTO_TYPE_COMPLEX_FLOAT64;
};

template <typename T>
T make_element(double re, double im) {
    using S = typename element_traits<T>::scalar;
    T value;
    S parts[2] = {static_cast<S>(re), static_cast<S>(im)};
    std::memcpy(static_cast<void*>(&value), parts, sizeof(T));
    return value;
}

template <typename T>
double part(const T& value, int which) {
    using S = typename element_traits<T>::scalar;
    S parts[2] = {};
    std::memcpy(parts, static_cast<const void*>(&value), sizeof(T));
    return static_cast<double>(parts[which]);
}

// ---- geometry ---------------------------------------------------------------------------------

struct vec3 {
    double x, y, z;
};
vec3 to_vec(const float3& p) {
    return {p.x, p.y, p.z};
}
vec3 operator-(const vec3& a, const vec3& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
vec3 cross(const vec3& a, const vec3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double dot(const vec3& a, const vec3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
// sum |a_i| (|b_j c_k| + |b_k c_j|): what the rounding errors of a . (b x c) scale with.
double magnitude_of_triple(const vec3& a, const vec3& b, const vec3& c) {
    return std::fabs(a.x) * (std::fabs(b.y * c.z) + std::fabs(b.z * c.y)) +
           std::fabs(a.y) * (std::fabs(b.z * c.x) + std::fabs(b.x * c.z)) +
           std::fabs(a.z) * (std::fabs(b.x * c.y) + std::fabs(b.y * c.x));
}

// The four vertex indices of tetrahedron k of the cell at (x, y, z).
int4 cell_tetrahedron(int nx, int ny, int x, int y, int z, int k) {
    const auto v = [&](int dx, int dy, int dz) { return ((z + dz) * ny + (y + dy)) * nx + (x + dx); };
    const int4 table[6] = {
        {v(0, 0, 0), v(1, 0, 0), v(0, 1, 0), v(0, 0, 1)}, {v(1, 0, 0), v(1, 1, 0), v(0, 1, 0), v(1, 1, 1)},
        {v(1, 0, 0), v(0, 1, 0), v(0, 0, 1), v(1, 1, 1)}, {v(0, 1, 0), v(0, 0, 1), v(0, 1, 1), v(1, 1, 1)},
        {v(1, 0, 0), v(0, 0, 1), v(1, 0, 1), v(1, 1, 1)}, {v(0, 0, 1), v(0, 1, 1), v(1, 0, 1), v(1, 1, 1)}};
    return table[k];
}

// Bound on the error of the single-precision barycentric weights (w0, u, v, w) the kernel computes
// for `target` in the tetrahedron (a, b, c, d): each numerator and the determinant is a triple
// product of rounded differences, accumulated with at most seven roundings on any path (differences,
// products, the cross product's difference, two fused steps), so its error is within 8u times the
// triple product of magnitudes; the quotient adds one rounding, and w0 three subtractions.
std::vector<double> weight_error_bounds(const std::vector<float3>& grid, const int4& s,
                                        const float3& target) {
    const double unit = std::ldexp(1.0, -24);
    const vec3 a = to_vec(grid[s.x]);
    const vec3 e1 = to_vec(grid[s.y]) - a, e2 = to_vec(grid[s.z]) - a, e3 = to_vec(grid[s.w]) - a;
    const vec3 d = to_vec(target) - a;
    const double det = dot(e1, cross(e2, e3));
    const double det_error = 8 * unit * magnitude_of_triple(e1, e2, e3);
    const double numerators[3] = {dot(d, cross(e2, e3)), dot(e1, cross(d, e3)), dot(e1, cross(e2, d))};
    const double numerator_errors[3] = {8 * unit * magnitude_of_triple(d, e2, e3),
                                        8 * unit * magnitude_of_triple(e1, d, e3),
                                        8 * unit * magnitude_of_triple(e1, e2, d)};
    std::vector<double> bounds(4, 0.0);
    double sum_of_weights = 0.0;
    for (int i = 0; i < 3; ++i) {
        const double weight = numerators[i] / det;
        sum_of_weights += std::fabs(weight);
        bounds[i + 1] = (numerator_errors[i] + std::fabs(weight) * det_error) / (std::fabs(det) - det_error) +
                        unit * std::fabs(weight);
    }
    bounds[0] = bounds[1] + bounds[2] + bounds[3] + 3 * unit * (1.0 + sum_of_weights);
    return bounds;
}

// ---- the linear reproduction ------------------------------------------------------------------

double linear_function(const float3& p, int which) {
    return which == 0 ? 0.75 + 1.5 * p.x - 2.0 * p.y + 0.5 * p.z : -0.25 + 0.5 * p.x + 1.25 * p.y - 1.0 * p.z;
}

template <typename T>
class LinearReproductionTest : public vemto_test::ContextTest {};
using ElementTypes = ::testing::Types<float, float2, double, double2>;
TYPED_TEST_SUITE(LinearReproductionTest, ElementTypes);

TYPED_TEST(LinearReproductionTest, ReproducesALinearFunctionInsideADeformedGrid) {
    using T = TypeParam;
    using traits = element_traits<T>;
    const int nx = 5, ny = 4, nz = 3;
    const std::vector<float3> grid = interpolation_test::deformed_grid(nx, ny, nz, 1.0f, 0.1f);
    std::vector<T> values;
    for (const float3& p : grid)
        values.push_back(make_element<T>(linear_function(p, 0), linear_function(p, 1)));

    // Random targets well inside random tetrahedra 0 to 4 of random cells.
    std::mt19937 generator(20261214);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<float3> targets;
    for (int i = 0; i < 200; ++i) {
        const int4 s = cell_tetrahedron(
            nx, ny, static_cast<int>(generator() % (nx - 1)), static_cast<int>(generator() % (ny - 1)),
            static_cast<int>(generator() % (nz - 1)), static_cast<int>(generator() % 5));
        double lambda[4], total = 0.0;
        for (double& l : lambda) total += (l = 0.5 + unit(generator));
        const int corners[4] = {s.x, s.y, s.z, s.w};
        double p[3] = {0.0, 0.0, 0.0};
        for (int k = 0; k < 4; ++k) {
            p[0] += lambda[k] / total * grid[corners[k]].x;
            p[1] += lambda[k] / total * grid[corners[k]].y;
            p[2] += lambda[k] / total * grid[corners[k]].z;
        }
        targets.push_back(
            make_float3(static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])));
    }
    const int64_t n = static_cast<int64_t>(targets.size());

    plan_owner plan;
    create_plan(this->context, plan, grid, nx, ny, nz, 1);
    ASSERT_EQ(vemto_interpolation_preprocess(this->context, plan.get(), n, targets.data()),
              VEMTO_STATUS_SUCCESS);
    device_array<T> input(values);
    device_array<T> output(targets.size());
    descriptor desc({nz, ny, nx}, traits::id);
    const T fill = make_element<T>(-99.0, -99.0);
    ASSERT_EQ(vemto_interpolation(this->context, plan.get(), n, nullptr, desc.get(), input.get(),
                                  output.get(), &fill),
              VEMTO_STATUS_SUCCESS);
    const std::vector<T> result = output.download();
    const std::vector<int4> simplices = read_back(plan->simplex_vertices);

    const double epsilon = std::numeric_limits<typename traits::scalar>::epsilon() / 2;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const int4 s = simplices[i];
        ASSERT_NE(s.x, -1) << "target " << i << " not located";
        const std::vector<double> weight_errors = weight_error_bounds(grid, s, targets[i]);
        const int corners[4] = {s.x, s.y, s.z, s.w};
        for (int which = 0; which < traits::parts; ++which) {
            // Weight errors times the vertex values, plus the input's rounding and the four roundings
            // of the weighted sum (weights at most 1 + their error, so below 2).
            double bound = 0.0;
            for (int k = 0; k < 4; ++k) {
                const double vertex_value = std::fabs(part(values[corners[k]], which));
                bound += weight_errors[k] * vertex_value + 2 * 6 * epsilon * vertex_value;
            }
            const double expected = linear_function(targets[i], which);
            EXPECT_NEAR(part(result[i], which), expected, bound) << "target " << i << " part " << which;
            EXPECT_LT(bound, 1e-4) << "target " << i;  // the bound itself is tight enough to mean something
        }
    }
}

// ---- bits that must move unchanged --------------------------------------------------------------

template <typename T>
class ExactValuesTest : public vemto_test::ContextTest {};
TYPED_TEST_SUITE(ExactValuesTest, ElementTypes);

// Special values: NaN payloads, signed zeros, infinities, subnormals.
template <typename T>
std::vector<T> special_values(std::size_t count) {
    using S = typename element_traits<T>::scalar;
    const std::vector<S> pool = {
        std::numeric_limits<S>::quiet_NaN(),   S(-0.0), std::numeric_limits<S>::infinity(),
        -std::numeric_limits<S>::denorm_min(), S(1.5),  S(-2.25)};
    std::vector<T> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        S parts[2] = {pool[i % pool.size()], pool[(i + 3) % pool.size()]};
        if (i % pool.size() == 0) {
            // A quiet NaN with a payload of its own.
            if constexpr (sizeof(S) == 4) {
                const std::uint32_t bits = 0x7fc00000u | static_cast<std::uint32_t>(i);
                std::memcpy(&parts[0], &bits, 4);
            } else {
                const std::uint64_t bits = 0xfff8000000000000ull | static_cast<std::uint64_t>(i);
                std::memcpy(&parts[0], &bits, 8);
            }
        }
        std::memcpy(static_cast<void*>(&values[i]), parts, sizeof(T));
    }
    return values;
}

template <typename T>
T fill_with_payload() {
    using S = typename element_traits<T>::scalar;
    S parts[2] = {S(-0.0), S(-0.0)};
    if constexpr (sizeof(S) == 4) {
        const std::uint32_t bits = 0xffc0beefu;
        std::memcpy(&parts[0], &bits, 4);
    } else {
        const std::uint64_t bits = 0x7ff80000deadbeefull;
        std::memcpy(&parts[0], &bits, 8);
    }
    T value;
    std::memcpy(static_cast<void*>(&value), parts, sizeof(T));
    return value;
}

// Nearest: every output is the nearest vertex's value or the fill value, bit for bit, in every frame
// of a batched input; 300 targets take two blocks. The one-shot path gives the same bits.
TYPED_TEST(ExactValuesTest, NearestCopiesVertexValuesAndFillBitForBit) {
    using T = TypeParam;
    const int nx = 4, ny = 3, nz = 3, batch = 3;
    const int64_t num_vertices = nx * ny * nz;
    const std::vector<float3> grid = interpolation_test::deformed_grid(nx, ny, nz, 1.0f, 0.1f);
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> coordinate(-0.5f, 3.5f);  // some outside the grid
    std::vector<float3> targets(300);
    for (float3& t : targets)
        t = make_float3(coordinate(generator), coordinate(generator), coordinate(generator));
    const int64_t n = static_cast<int64_t>(targets.size());
    const std::vector<T> values = special_values<T>(static_cast<std::size_t>(batch * num_vertices));
    const T fill = fill_with_payload<T>();

    plan_owner plan;
    create_plan(this->context, plan, grid, nx, ny, nz, 0);
    ASSERT_EQ(vemto_interpolation_preprocess(this->context, plan.get(), n, targets.data()),
              VEMTO_STATUS_SUCCESS);
    const std::vector<std::int32_t> nearest = read_back(plan->nearest);
    device_array<T> input(values);
    device_array<T> output(static_cast<std::size_t>(batch * n));
    descriptor desc({batch, nz, ny, nx}, element_traits<T>::id);
    ASSERT_EQ(vemto_interpolation(this->context, plan.get(), n, nullptr, desc.get(), input.get(),
                                  output.get(), &fill),
              VEMTO_STATUS_SUCCESS);
    const std::vector<T> cached = output.download();

    std::size_t outside = 0;
    for (int f = 0; f < batch; ++f) {
        for (int64_t i = 0; i < n; ++i) {
            const T& got = cached[static_cast<std::size_t>(f * n + i)];
            if (nearest[i] == -1) {
                outside += f == 0;
                EXPECT_TRUE(same_bits(&got, &fill, sizeof(T))) << "frame " << f << " target " << i;
            } else {
                const T& vertex = values[static_cast<std::size_t>(f * num_vertices + nearest[i])];
                EXPECT_TRUE(same_bits(&got, &vertex, sizeof(T))) << "frame " << f << " target " << i;
            }
        }
    }
    EXPECT_GT(outside, 0u);
    EXPECT_LT(outside, targets.size());

    // Another count than the prepared one: located for this call alone.
    device_array<T> one_shot(static_cast<std::size_t>(batch * (n - 1)));
    ASSERT_EQ(vemto_interpolation(this->context, plan.get(), n - 1, targets.data(), desc.get(), input.get(),
                                  one_shot.get(), &fill),
              VEMTO_STATUS_SUCCESS);
    const std::vector<T> located_once = one_shot.download();
    for (int f = 0; f < batch; ++f)
        for (int64_t i = 0; i < n - 1; ++i)
            EXPECT_TRUE(same_bits(&located_once[static_cast<std::size_t>(f * (n - 1) + i)],
                                  &cached[static_cast<std::size_t>(f * n + i)], sizeof(T)))
                << "frame " << f << " target " << i;
}

// Linear: outside targets get the fill value bit for bit in every frame; each frame of a batched
// input equals the 3-D interpolation of that frame alone; the one-shot path gives the same bits.
TYPED_TEST(ExactValuesTest, LinearFillBatchAndOneShotAgree) {
    using T = TypeParam;
    const int nx = 4, ny = 3, nz = 3, batch = 2;
    const int64_t num_vertices = nx * ny * nz;
    const std::vector<float3> grid = interpolation_test::deformed_grid(nx, ny, nz, 1.0f, 0.1f);
    std::mt19937 generator(11);
    std::uniform_real_distribution<float> coordinate(-0.5f, 3.5f);
    std::vector<float3> targets(100);
    for (float3& t : targets)
        t = make_float3(coordinate(generator), coordinate(generator), coordinate(generator));
    const int64_t n = static_cast<int64_t>(targets.size());
    std::vector<T> values;
    std::uniform_real_distribution<double> value(-4.0, 4.0);
    for (int64_t i = 0; i < batch * num_vertices; ++i)
        values.push_back(make_element<T>(value(generator), value(generator)));
    const T fill = fill_with_payload<T>();

    plan_owner plan;
    create_plan(this->context, plan, grid, nx, ny, nz, 1);
    ASSERT_EQ(vemto_interpolation_preprocess(this->context, plan.get(), n, targets.data()),
              VEMTO_STATUS_SUCCESS);
    const std::vector<int4> simplices = read_back(plan->simplex_vertices);
    device_array<T> input(values);
    device_array<T> output(static_cast<std::size_t>(batch * n));
    descriptor batched({batch, nz, ny, nx}, element_traits<T>::id);
    ASSERT_EQ(vemto_interpolation(this->context, plan.get(), n, nullptr, batched.get(), input.get(),
                                  output.get(), &fill),
              VEMTO_STATUS_SUCCESS);
    const std::vector<T> cached = output.download();

    descriptor single({nz, ny, nx}, element_traits<T>::id);
    std::size_t outside = 0;
    for (int f = 0; f < batch; ++f) {
        device_array<T> frame(
            std::vector<T>(values.begin() + f * num_vertices, values.begin() + (f + 1) * num_vertices));
        device_array<T> frame_output(targets.size());
        ASSERT_EQ(vemto_interpolation(this->context, plan.get(), n, nullptr, single.get(), frame.get(),
                                      frame_output.get(), &fill),
                  VEMTO_STATUS_SUCCESS);
        const std::vector<T> alone = frame_output.download();
        for (int64_t i = 0; i < n; ++i) {
            const T& got = cached[static_cast<std::size_t>(f * n + i)];
            EXPECT_TRUE(same_bits(&got, &alone[static_cast<std::size_t>(i)], sizeof(T)))
                << "frame " << f << " target " << i;
            if (simplices[i].x == -1) {
                outside += f == 0;
                EXPECT_TRUE(same_bits(&got, &fill, sizeof(T))) << "frame " << f << " target " << i;
            }
        }
    }
    EXPECT_GT(outside, 0u);
    EXPECT_LT(outside, targets.size());

    device_array<T> one_shot(static_cast<std::size_t>(batch * (n - 1)));
    ASSERT_EQ(vemto_interpolation(this->context, plan.get(), n - 1, targets.data(), batched.get(),
                                  input.get(), one_shot.get(), &fill),
              VEMTO_STATUS_SUCCESS);
    const std::vector<T> located_once = one_shot.download();
    for (int f = 0; f < batch; ++f)
        for (int64_t i = 0; i < n - 1; ++i)
            EXPECT_TRUE(same_bits(&located_once[static_cast<std::size_t>(f * (n - 1) + i)],
                                  &cached[static_cast<std::size_t>(f * n + i)], sizeof(T)))
                << "frame " << f << " target " << i;
}

// The same weights are applied to both parts of complex data: interpolating the real and imaginary
// parts as two real inputs gives the two parts of the complex result, bit for bit.
TEST(ComplexWeights, BothPartsUseTheSameWeights) {
    vemto_test::reset_platform();
    vemto_context* context = nullptr;
    ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
    {
        const int nx = 3, ny = 3, nz = 2;
        const std::vector<float3> grid = interpolation_test::deformed_grid(nx, ny, nz, 1.0f, 0.1f);
        const std::vector<float3> targets = {{0.4f, 0.7f, 0.3f}, {1.3f, 1.1f, 0.6f}, {0.9f, 1.6f, 0.2f}};
        std::vector<double2> complex_values;
        std::vector<double> real_values, imaginary_values;
        for (int i = 0; i < nx * ny * nz; ++i) {
            complex_values.push_back(make_double2(0.1 * i - 1.0, 3.0 - 0.7 * i));
            real_values.push_back(complex_values.back().x);
            imaginary_values.push_back(complex_values.back().y);
        }
        plan_owner plan;
        create_plan(context, plan, grid, nx, ny, nz, 1);
        ASSERT_EQ(vemto_interpolation_preprocess(context, plan.get(), 3, targets.data()),
                  VEMTO_STATUS_SUCCESS);
        descriptor complex_desc({nz, ny, nx}, VEMTO_TYPE_COMPLEX_FLOAT64);
        descriptor real_desc({nz, ny, nx}, VEMTO_TYPE_FLOAT64);
        device_array<double2> complex_input(complex_values), complex_output(3);
        device_array<double> real_input(real_values), imaginary_input(imaginary_values), real_output(3),
            imaginary_output(3);
        const double2 complex_fill = make_double2(0.0, 0.0);
        const double fill = 0.0;
        ASSERT_EQ(vemto_interpolation(context, plan.get(), 3, nullptr, complex_desc.get(),
                                      complex_input.get(), complex_output.get(), &complex_fill),
                  VEMTO_STATUS_SUCCESS);
        ASSERT_EQ(vemto_interpolation(context, plan.get(), 3, nullptr, real_desc.get(), real_input.get(),
                                      real_output.get(), &fill),
                  VEMTO_STATUS_SUCCESS);
        ASSERT_EQ(vemto_interpolation(context, plan.get(), 3, nullptr, real_desc.get(), imaginary_input.get(),
                                      imaginary_output.get(), &fill),
                  VEMTO_STATUS_SUCCESS);
        const std::vector<double2> complex_result = complex_output.download();
        const std::vector<double> real_result = real_output.download(),
                                  imaginary_result = imaginary_output.download();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(complex_result[i].x, real_result[i]) << "target " << i;
            EXPECT_EQ(complex_result[i].y, imaginary_result[i]) << "target " << i;
        }
    }
    EXPECT_EQ(vemto_destroy(context), VEMTO_STATUS_SUCCESS);
}

}  // namespace
