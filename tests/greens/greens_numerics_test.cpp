// vemto_greens against the double-precision reference of the sum, on the tensor-core path (compute
// capability 7.0 and up) and on the single-precision path (below 7.0, an emulated 6.1 device), with
// error bounds derived from the arithmetic of each path; and the results the operation fixes
// exactly: complex-float input equals its half-rounded values, a coinciding source gives NaN, no
// sources give zeros, a Green's part beyond the half range becomes infinite.
#include <gtest/gtest.h>

#include <cuda_fp16.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "greens/greens_test_support.h"
#include "reference/greens_reference.h"
#include "support/platform.h"

namespace {

using greens_test::make_problem;
using greens_test::run_greens;
using vemto_reference::greens_arithmetic;

struct shape_case {
    const char* name;
    int batch_size;
    int num_sources;
    int num_observations;
    std::vector<float> wavenumbers;
};

// Tiles are 64 observation points x 16 batch entries x 16 sources (tensor cores) and 4 x 32 x 32
// (single precision): the shapes straddle both.
const std::vector<shape_case> shapes = {
    {"one_of_each", 1, 1, 1, {0.5f}},
    {"partial_tiles", 3, 37, 70, {0.0f, 0.5f, -1.0f}},
    {"whole_tensor_core_tiles", 16, 32, 64, {1.0f}},
    {"batch_beyond_one_tile", 33, 5, 6, {0.25f, -0.75f}},
};

class GreensNumerics : public vemto_test::PlatformTest {
protected:
    // Runs every shape on a device of the given compute capability and checks it against the
    // reference with the bounds of `arithmetic`.
    void check_shapes(int compute_capability, bool half_input, greens_arithmetic arithmetic) {
        vemto_test::configure_devices({compute_capability});
        greens_test::context_owner context;
        ASSERT_EQ(context.status(), VEMTO_STATUS_SUCCESS);
        unsigned seed = 11;
        for (const shape_case& shape : shapes) {
            // Float input with values that half cannot hold exercises the conversion's rounding.
            const auto data = make_problem(shape.batch_size, shape.num_sources, shape.num_observations,
                                           shape.wavenumbers, ++seed, half_input);
            const auto result = run_greens(context.get(), data, half_input);
            ASSERT_EQ(result.status, VEMTO_STATUS_SUCCESS) << shape.name;
            EXPECT_TRUE(result.guard_intact) << shape.name << ": written past the output";
            const auto expected = vemto_reference::greens_sum(data.reference, arithmetic);
            for (std::size_t i = 0; i < result.output.size(); ++i) {
                EXPECT_LE(std::fabs(result.output[i].x - expected.value[i].real()), expected.real_bound[i])
                    << shape.name << " element " << i;
                EXPECT_LE(std::fabs(result.output[i].y - expected.value[i].imag()), expected.imag_bound[i])
                    << shape.name << " element " << i;
            }
        }
    }
};

TEST_F(GreensNumerics, TensorCorePathWithHalfInput) {
    check_shapes(80, true, greens_arithmetic::tensor_cores_half_input);
}

TEST_F(GreensNumerics, TensorCorePathWithFloatInputRoundsItToHalf) {
    check_shapes(80, false, greens_arithmetic::tensor_cores_float_input);
}

TEST_F(GreensNumerics, SinglePrecisionPathWithFloatInput) {
    check_shapes(61, false, greens_arithmetic::single_precision);
}

TEST_F(GreensNumerics, SinglePrecisionPathWithHalfInput) {
    check_shapes(61, true, greens_arithmetic::single_precision);
}

bool same_bits(const std::vector<float2>& a, const std::vector<float2>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float2)) == 0;
}

// From 7.0 the tensor cores are used, below it the single-precision kernel: 7.0 gives the bits of
// 8.0 and of 9.0, and 6.1 (and the lowest device a context accepts, 5.3) give other ones.
TEST_F(GreensNumerics, PathChosenByComputeCapability) {
    const auto data = make_problem(5, 20, 9, {0.5f, 1.0f}, 3, false);
    auto run_on = [&](int compute_capability) {
        vemto_test::configure_devices({compute_capability});
        greens_test::context_owner context;
        EXPECT_EQ(context.status(), VEMTO_STATUS_SUCCESS);
        const auto result = run_greens(context.get(), data, false);
        EXPECT_EQ(result.status, VEMTO_STATUS_SUCCESS) << compute_capability;
        return result.output;
    };
    const auto tensor_cores = run_on(70);
    const auto single = run_on(61);
    EXPECT_TRUE(same_bits(tensor_cores, run_on(80)));
    EXPECT_TRUE(same_bits(tensor_cores, run_on(90)));
    EXPECT_FALSE(same_bits(tensor_cores, single));
    EXPECT_TRUE(same_bits(single, run_on(53)));
}

// On the tensor-core path complex-float input is computed from its values rounded to half.
TEST_F(GreensNumerics, FloatInputGivesTheBitsOfItsHalfRoundedValues) {
    greens_test::context_owner context;
    ASSERT_EQ(context.status(), VEMTO_STATUS_SUCCESS);
    for (const shape_case& shape : shapes) {
        const auto data = make_problem(shape.batch_size, shape.num_sources, shape.num_observations,
                                       shape.wavenumbers, 99, false);
        const auto from_float = run_greens(context.get(), data, false);
        const auto from_half = run_greens(context.get(), data, true);  // input_half holds the rounded values
        ASSERT_EQ(from_float.status, VEMTO_STATUS_SUCCESS);
        ASSERT_EQ(from_half.status, VEMTO_STATUS_SUCCESS);
        EXPECT_TRUE(same_bits(from_float.output, from_half.output)) << shape.name;
    }
}

// The term at distance 0 is not guarded: every sum of that observation point is NaN, on every
// batch entry and wavenumber, and no other sum is touched by it.
TEST_F(GreensNumerics, ASourceOnAnObservationPointMakesItsSumsNaN) {
    for (const int compute_capability : {80, 61}) {
        for (const bool half_input : {false, true}) {
            vemto_test::configure_devices({compute_capability});
            greens_test::context_owner context;
            ASSERT_EQ(context.status(), VEMTO_STATUS_SUCCESS);
            auto data = make_problem(4, 21, 7, {0.0f, 0.5f}, 5, true);
            const int hit = 5;
            data.sources[3] = data.observations[hit];
            const auto result = run_greens(context.get(), data, half_input);
            ASSERT_EQ(result.status, VEMTO_STATUS_SUCCESS);
            for (int f = 0; f < 4; ++f) {
                for (int r = 0; r < 7; ++r) {
                    for (int z = 0; z < 2; ++z) {
                        const float2 value = result.output[(static_cast<std::size_t>(f) * 7 + r) * 2 + z];
                        EXPECT_EQ(std::isnan(value.x) && std::isnan(value.y), r == hit)
                            << "cc " << compute_capability << " f " << f << " r " << r << " z " << z;
                        if (r != hit) {
                            EXPECT_TRUE(std::isfinite(value.x) && std::isfinite(value.y));
                        }
                    }
                }
            }
        }
    }
}

// No sources: zeros, except for complex-float input on the tensor-core path, whose conversion of
// an empty input is refused (an empty launch) and leaves the output untouched.
TEST_F(GreensNumerics, NoSourcesGiveZeros) {
    struct case_ {
        int compute_capability;
        bool half_input;
        vemto_error_t expected;
    };
    for (const case_& c :
         {case_{80, true, VEMTO_STATUS_SUCCESS}, case_{61, true, VEMTO_STATUS_SUCCESS},
          case_{61, false, VEMTO_STATUS_SUCCESS}, case_{80, false, VEMTO_STATUS_CUDA_RUNTIME_ERROR}}) {
        vemto_test::configure_devices({c.compute_capability});
        greens_test::context_owner context;
        ASSERT_EQ(context.status(), VEMTO_STATUS_SUCCESS);
        const auto data = make_problem(3, 0, 70, {0.5f, 1.0f}, 8, true);
        const auto result = run_greens(context.get(), data, c.half_input);
        EXPECT_EQ(result.status, c.expected) << c.compute_capability << " half " << c.half_input;
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the failure was left pending";
        for (const float2 value : result.output) {
            if (c.expected == VEMTO_STATUS_SUCCESS) {
                EXPECT_EQ(value.x, 0.0f);
                EXPECT_EQ(value.y, 0.0f);
            } else {
                EXPECT_TRUE(greens_test::is_sentinel(value));
            }
        }
    }
}

// A Green's part of 1/d with d below 1/65504 is beyond the half range on the tensor-core path: it
// becomes infinite (and its products with zero imaginary parts NaN). The single-precision path
// keeps it finite.
TEST_F(GreensNumerics, GreensPartsBeyondTheHalfRangeBecomeInfinite) {
    for (const int compute_capability : {80, 61}) {
        vemto_test::configure_devices({compute_capability});
        greens_test::context_owner context;
        ASSERT_EQ(context.status(), VEMTO_STATUS_SUCCESS);
        auto data = make_problem(1, 1, 1, {0.0f}, 2, true);
        data.sources[0] = make_float3(0.0f, 0.0f, 0.0f);
        data.observations[0] = make_float3(1.0f / 65536.0f, 0.0f, 0.0f);  // 1/d = 65536
        data.input_float[0] = make_float2(1.0f, 0.0f);
        data.input_half[0] = __floats2half2_rn(1.0f, 0.0f);
        const auto result = run_greens(context.get(), data, true);
        ASSERT_EQ(result.status, VEMTO_STATUS_SUCCESS);
        if (compute_capability >= 70) {
            EXPECT_EQ(result.output[0].x, INFINITY);
            EXPECT_TRUE(std::isnan(result.output[0].y));  // infinity times the zero imaginary input
        } else {
            EXPECT_EQ(result.output[0].x, 65536.0f);
            EXPECT_EQ(result.output[0].y, 0.0f);
        }
    }
}

}  // namespace
