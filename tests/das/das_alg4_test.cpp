// Delay-and-sum algorithm 4 (sparse tensor-core products) through vemto_das: results against the
// double-precision reference within the bounds of its half or TF32 operands and against algorithm 1
// on the same data; the frames each vector load covers; untouched cells; the beta rule; every
// status and its order; injected platform failures with the scratch block handed back.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/context.h"
#include "das/das_test_support.h"
#include "support/nvtx_recording.h"
#include "support/platform.h"

namespace {

using das_test::call_layout;
using das_test::device_array;
using das_test::problem_shape;
using das_test::tensor_desc_owner;
using das_test::value_kind;
using vemto_reference::das_precision;

// ---- numerics ---------------------------------------------------------------------------------

// What the kernel's operands lose. Half operands: the weight is rounded to half (2^-11 relative),
// then each of (1 - phi) w and phi w once more (2^-11), and the fraction to half (2^-12 absolute);
// the products are exact and summed in single precision. TF32 operands: the sample and each of
// the two weights lose their 13 low mantissa bits (2^-10 relative each). Both are charged on
// |w| (|x0| + |x1|) through the reference's input term. Complex float under REDUCED is also
// rounded to half while it is packed.
das_precision alg4_precision(double operand_unit, double fraction_error) {
    das_precision p;
    p.input_unit = operand_unit;
    p.sample_unit = 0x1p-24;
    p.fraction_error = fraction_error;
    p.accumulate_unit = 0x1p-24;
    return p;
}

das_precision alg1_precision(bool half, bool packed_to_half) {
    das_precision p;
    p.input_unit = packed_to_half ? 0x1p-11 : 0.0;
    p.sample_unit = half ? 0x1p-11 : 0x1p-24;
    p.fraction_error = half ? 0x1p-12 : 0.0;
    p.accumulate_unit = 0x1p-24;
    return p;
}

struct numerics_case {
    const char* name;
    vemto_data_type_t input_type;
    vemto_compute_type_t compute_type;
    problem_shape shape;
    call_layout layout;
    std::complex<double> beta;
    std::complex<double> initial;
};

problem_shape shape_of(int batch_size, int num_channels, int num_points, bool orientations) {
    problem_shape shape;
    shape.batch_size = batch_size;
    shape.num_channels = num_channels;
    shape.num_points = num_points;
    shape.orientations = orientations;
    shape.complex = true;
    shape.num_events = 2;
    return shape;
}

call_layout layout_of(bool batched, int64_t event_padding, int64_t frame_padding,
                      std::vector<int64_t> point_shape) {
    call_layout layout;
    layout.batched = batched;
    layout.event_padding = event_padding;
    layout.output_frame_padding = frame_padding;
    layout.point_shape = std::move(point_shape);
    return layout;
}

constexpr vemto_data_type_t complex_half = VEMTO_TYPE_COMPLEX_FLOAT16;
constexpr vemto_data_type_t complex_float = VEMTO_TYPE_COMPLEX_FLOAT32;

const numerics_case numerics_cases[] = {
    // A 3-D input with a 2-D output: one frame, rows num_points apart.
    {"half_3d_2d_output",
     complex_half,
     VEMTO_COMPUTE_DEFAULT,
     shape_of(1, 12, 150, false),
     layout_of(false, 0, 0, {10, 15}),
     {0, 0},
     {0, 0}},
    // Batch 6: two frames per load; padded output frames (rows still num_points apart).
    {"half_batch6_padded_frames",
     complex_half,
     VEMTO_COMPUTE_DEFAULT,
     shape_of(6, 12, 70, false),
     layout_of(true, 3, 5, {}),
     {0, 0},
     {0, 0}},
    // Batch 12: four frames per load, lanes t = 2, 3 past the batch; gate and beta.
    {"half_batch12_gated_blend",
     complex_half,
     VEMTO_COMPUTE_DEFAULT,
     shape_of(12, 5, 40, true),
     layout_of(true, 0, 0, {}),
     {0.75, -0.5},
     {0.3, 0.2}},
    // Batch 7: one frame per load.
    {"half_batch7_five_channels",
     complex_half,
     VEMTO_COMPUTE_DEFAULT,
     shape_of(7, 5, 30, false),
     layout_of(true, 0, 2, {}),
     {0, 0},
     {0, 0}},
    // TF32: batch 4 reads two frames per load (no four-frame complex-float kernel); 70 points.
    {"float_batch4_70_points",
     complex_float,
     VEMTO_COMPUTE_DEFAULT,
     shape_of(4, 12, 70, false),
     layout_of(true, 1, 3, {}),
     {0, 0},
     {0, 0}},
    {"float_batch3_gated_blend",
     complex_float,
     VEMTO_COMPUTE_DEFAULT,
     shape_of(3, 7, 50, true),
     layout_of(true, 0, 0, {}),
     {-1.25, 0.5},
     {0.5, -0.125}},
    {"float_3d",
     complex_float,
     VEMTO_COMPUTE_DEFAULT,
     shape_of(1, 9, 40, false),
     layout_of(false, 2, 0, {}),
     {0, 0},
     {0, 0}},
    // The gated members of the remaining frame counts, so that every kernel instance runs.
    {"half_3d_gated",
     complex_half,
     VEMTO_COMPUTE_DEFAULT,
     shape_of(1, 8, 45, true),
     layout_of(false, 0, 0, {}),
     {0, 0},
     {0, 0}},
    {"half_batch2_gated",
     complex_half,
     VEMTO_COMPUTE_DEFAULT,
     shape_of(2, 8, 45, true),
     layout_of(true, 0, 1, {}),
     {0, 0},
     {0, 0}},
    {"float_batch2_gated",
     complex_float,
     VEMTO_COMPUTE_DEFAULT,
     shape_of(2, 8, 45, true),
     layout_of(true, 0, 0, {}),
     {0, 0},
     {0, 0}},
    // Complex half under REDUCED is read as it is: accepted, and the same half kernel runs.
    {"half_reduced_batch4",
     complex_half,
     VEMTO_COMPUTE_REDUCED,
     shape_of(4, 6, 30, false),
     layout_of(true, 0, 0, {}),
     {0, 0},
     {0, 0}},
    // Complex float read as half: batch 12 uses the four-frame half kernel.
    {"float_reduced_batch12",
     complex_float,
     VEMTO_COMPUTE_REDUCED,
     shape_of(12, 6, 30, false),
     layout_of(true, 0, 0, {}),
     {0, 1},
     {0.25, -0.5}},
};

void PrintTo(const numerics_case& c, std::ostream* os) {
    *os << c.name;
}

class DasAlg4Numerics : public ::testing::TestWithParam<numerics_case> {};

template <typename Tin>
void check_numerics(const numerics_case& c) {
    das_test::context_owner context;
    ASSERT_EQ(context.status(), VEMTO_STATUS_SUCCESS);
    const bool reads_half = std::is_same_v<Tin, __half2> || c.compute_type == VEMTO_COMPUTE_REDUCED;
    const bool packed_to_half = std::is_same_v<Tin, float2> && reads_half;
    const value_kind values = std::is_same_v<Tin, __half2> ? value_kind::exact_half : value_kind::any_float;
    const vemto_reference::das_problem problem = das_test::make_problem(c.shape, 20261214u, values);
    const das_precision precision4 = reads_half ? alg4_precision((packed_to_half ? 3 : 2) * 0x1p-11, 0x1p-12)
                                                : alg4_precision(2 * 0x1p-10, 0.0);
    const das_precision precision1 = alg1_precision(reads_half, packed_to_half);
    const auto expected4 = vemto_reference::das_reference(problem, precision4);
    const auto expected1 = vemto_reference::das_reference(problem, precision1);
    ASSERT_EQ(expected4.taps_near_thresholds, 0) << "test geometry too close to a range or gate threshold";
    ASSERT_LE(expected4.largest_angle, M_PI);

    const das_test::device_problem arrays(problem);
    const float2 beta = das_test::to_element<float2>(c.beta);
    const float2 initial = das_test::to_element<float2>(c.initial);
    const auto run4 = das_test::run_das<Tin, float2>(context.get(), problem, arrays, c.layout, c.compute_type,
                                                     beta, initial, VEMTO_DAS_ALGORITHM_4);
    ASSERT_EQ(run4.status, VEMTO_STATUS_SUCCESS);
    EXPECT_TRUE(run4.guards_intact) << "a cell outside the output changed";
    // Algorithm 1 refuses REDUCED on half data; algorithm 4 reads such data as it is, so its sums
    // must be those of the call without REDUCED, bit for bit.
    const bool half_reduced = std::is_same_v<Tin, __half2> && c.compute_type == VEMTO_COMPUTE_REDUCED;
    const vemto_compute_type_t compute1 = half_reduced ? VEMTO_COMPUTE_DEFAULT : c.compute_type;
    if (half_reduced) {
        const auto as_is =
            das_test::run_das<Tin, float2>(context.get(), problem, arrays, c.layout, VEMTO_COMPUTE_DEFAULT,
                                           beta, initial, VEMTO_DAS_ALGORITHM_4);
        ASSERT_EQ(as_is.status, VEMTO_STATUS_SUCCESS);
        ASSERT_EQ(as_is.cells.size(), run4.cells.size());
        EXPECT_EQ(std::memcmp(as_is.cells.data(), run4.cells.data(), run4.cells.size() * sizeof(float2)), 0);
    }
    const auto run1 = das_test::run_das<Tin, float2>(context.get(), problem, arrays, c.layout, compute1, beta,
                                                     initial, VEMTO_DAS_ALGORITHM_1);
    ASSERT_EQ(run1.status, VEMTO_STATUS_SUCCESS);

    int counted_cells = 0;
    for (size_t cell = 0; cell < run4.cells.size(); ++cell) {
        const std::complex<double> got = das_test::from_element(run4.cells[cell]);
        const std::complex<double> want =
            vemto_reference::blend_with_beta(expected4.sums[cell], c.beta, c.initial);
        const double bound4 =
            vemto_reference::blend_error_bound(expected4.error_bounds[cell], expected4.sums[cell], c.beta,
                                               c.initial, precision4.accumulate_unit);
        ASSERT_LE(std::abs(got - want), bound4) << "cell " << cell << ": got " << got << ", want " << want;
        const double bound1 =
            vemto_reference::blend_error_bound(expected1.error_bounds[cell], expected1.sums[cell], c.beta,
                                               c.initial, precision1.accumulate_unit);
        const std::complex<double> algorithm1 = das_test::from_element(run1.cells[cell]);
        ASSERT_LE(std::abs(got - algorithm1), bound4 + bound1)
            << "cell " << cell << ": algorithm 4 " << got << ", algorithm 1 " << algorithm1;
        if (expected4.error_bounds[cell] > 0) ++counted_cells;
    }
    EXPECT_GT(counted_cells, static_cast<int>(run4.cells.size() * 3 / 4));
}

TEST_P(DasAlg4Numerics, AgreesWithTheReferenceAndWithAlgorithm1) {
    const numerics_case& c = GetParam();
    if (c.input_type == complex_half) {
        check_numerics<__half2>(c);
    } else {
        check_numerics<float2>(c);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, DasAlg4Numerics, ::testing::ValuesIn(numerics_cases),
                         [](const ::testing::TestParamInfo<numerics_case>& info) {
                             return std::string(info.param.name);
                         });

// ---- grids of several rows of blocks -------------------------------------------------------------

// The launcher's grid: frames per load the largest power of two that divides the batch, at most 4
// where the kernel reads half and 2 where it reads complex float; a block takes 8 loads of frames,
// and the grid has one row of blocks per block of frames.
int alg4_block_rows(const numerics_case& c) {
    const bool reads_half = c.input_type == complex_half || c.compute_type == VEMTO_COMPUTE_REDUCED;
    const int most_frames_per_load = reads_half ? 4 : 2;
    const int batch_size = c.shape.batch_size;
    int frames_per_load = 1;
    while (frames_per_load < most_frames_per_load && batch_size % (2 * frames_per_load) == 0)
        frames_per_load *= 2;
    const int frames_per_block = 8 * frames_per_load;
    return (batch_size + frames_per_block - 1) / frames_per_block;
}

struct block_rows_case {
    numerics_case numerics;
    int block_rows;
};

// Batches of 2, 3 and many rows of blocks for each frames-per-load kernel, the last row partly past
// the batch where the batch is not a multiple of the block's frames; 150 and 70 points also give
// two columns of blocks (128 points a block for complex half, 64 for complex float).
const block_rows_case block_rows_cases[] = {
    {{"half_batch40_4_per_load",
      complex_half,
      VEMTO_COMPUTE_DEFAULT,
      shape_of(40, 6, 20, false),
      layout_of(true, 0, 3, {}),
      {0, 0},
      {0, 0}},
     2},
    {{"half_batch96_4_per_load_gated_blend",
      complex_half,
      VEMTO_COMPUTE_DEFAULT,
      shape_of(96, 6, 20, true),
      layout_of(true, 0, 0, {}),
      {0.75, -0.5},
      {0.3, 0.2}},
     3},
    {{"half_batch90_2_per_load",
      complex_half,
      VEMTO_COMPUTE_DEFAULT,
      shape_of(90, 6, 150, false),
      layout_of(true, 2, 0, {}),
      {0, 0},
      {0, 0}},
     6},
    {{"half_batch75_1_per_load_gated",
      complex_half,
      VEMTO_COMPUTE_DEFAULT,
      shape_of(75, 6, 20, true),
      layout_of(true, 0, 1, {}),
      {0, 0},
      {0, 0}},
     10},
    {{"float_batch20_2_per_load",
      complex_float,
      VEMTO_COMPUTE_DEFAULT,
      shape_of(20, 6, 20, false),
      layout_of(true, 0, 3, {}),
      {0, 0},
      {0, 0}},
     2},
    {{"float_batch40_2_per_load_gated_blend",
      complex_float,
      VEMTO_COMPUTE_DEFAULT,
      shape_of(40, 6, 20, true),
      layout_of(true, 0, 0, {}),
      {-1.25, 0.5},
      {0.5, -0.125}},
     3},
    {{"float_batch100_2_per_load",
      complex_float,
      VEMTO_COMPUTE_DEFAULT,
      shape_of(100, 6, 70, false),
      layout_of(true, 1, 0, {}),
      {0, 0},
      {0, 0}},
     7},
    {{"float_batch25_1_per_load",
      complex_float,
      VEMTO_COMPUTE_DEFAULT,
      shape_of(25, 6, 20, false),
      layout_of(true, 0, 0, {}),
      {0, 0},
      {0, 0}},
     4},
    {{"float_reduced_batch100_4_per_load",
      complex_float,
      VEMTO_COMPUTE_REDUCED,
      shape_of(100, 6, 20, false),
      layout_of(true, 0, 2, {}),
      {0, 0},
      {0, 0}},
     4},
};

void PrintTo(const block_rows_case& c, std::ostream* os) {
    *os << c.numerics.name;
}

class DasAlg4BlockRows : public ::testing::TestWithParam<block_rows_case> {};

TEST_P(DasAlg4BlockRows, AgreeWithTheReferenceAndWithAlgorithm1) {
    const block_rows_case& c = GetParam();
    ASSERT_EQ(alg4_block_rows(c.numerics), c.block_rows);
    ASSERT_GT(c.block_rows, 1) << "the batch fits one row of blocks";
    if (c.numerics.input_type == complex_half) {
        check_numerics<__half2>(c.numerics);
    } else {
        check_numerics<float2>(c.numerics);
    }
}

INSTANTIATE_TEST_SUITE_P(Batches, DasAlg4BlockRows, ::testing::ValuesIn(block_rows_cases),
                         [](const ::testing::TestParamInfo<block_rows_case>& info) {
                             return std::string(info.param.numerics.name);
                         });

// ---- exact outcomes -----------------------------------------------------------------------------

// A problem in which every tap counts or is refused on purpose: two channels, samples 0..15.
struct small_call {
    std::vector<float3> channels{make_float3(0, 0, 0), make_float3(1, 0, 0)};
    std::vector<float3> points;
    std::vector<float> delays;
    std::vector<float> weights;
    int num_samples = 16;
    int num_events = 1;
    int batch_size = 1;
};

// Runs a complex-half call whose samples are all 1 + 0i (frame f: f + 1), so that every counted
// tap of weight w at phase 0 adds w (f + 1); returns the output cells [frame][point].
std::vector<float2> run_small(vemto_context* context, const small_call& call,
                              std::vector<float2> output_cells, float2 beta, vemto_error_t* status) {
    const int channels = static_cast<int>(call.channels.size());
    const int points = static_cast<int>(call.points.size());
    std::vector<__half2> input(static_cast<size_t>(call.batch_size) * channels * call.num_events *
                               call.num_samples);
    for (size_t i = 0; i < input.size(); ++i) {
        const int frame = static_cast<int>(i / (input.size() / static_cast<size_t>(call.batch_size)));
        input[i] = __floats2half2_rn(static_cast<float>(frame + 1), 0.0f);
    }
    device_array<__half2> device_input(input);
    device_array<float3> device_channels(call.channels), device_points(call.points);
    device_array<float> device_delays(call.delays), device_weights(call.weights);
    device_array<float2> device_output(output_cells);
    const tensor_desc_owner input_desc({call.batch_size, channels, call.num_events, call.num_samples}, {},
                                       VEMTO_TYPE_COMPLEX_FLOAT16);
    const tensor_desc_owner output_desc({call.batch_size, points}, {}, VEMTO_TYPE_COMPLEX_FLOAT32);
    *status = vemto_das(context, device_channels.get(), nullptr, 0.0f, input_desc.get(), device_input.get(),
                        device_points.get(), device_delays.get(), device_weights.get(), &beta,
                        output_desc.get(), device_output.get(), VEMTO_COMPUTE_DEFAULT, VEMTO_DAS_ALGORITHM_4);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return device_output.download();
}

class DasAlg4Exact : public vemto_test::PlatformTest {};

// Taps that do not count add exactly nothing, whatever their delay: infinite and out-of-range
// delays next to counted ones in the same warp. Values are exact in half and single precision.
TEST_F(DasAlg4Exact, TapsThatDoNotCountAddNothing) {
    das_test::context_owner context;
    ASSERT_EQ(context.status(), VEMTO_STATUS_SUCCESS);
    small_call call;
    const float inf = std::numeric_limits<float>::infinity();
    // Points 3 samples in front of channel 0 (distance to channel 1 is sqrt(10)).
    const float delays[] = {2.0f, inf, -inf, -40.0f, 12.5f, 13.0f, 1e30f, 0.25f, 2.0f};
    for (float delay : delays) {
        call.points.push_back(make_float3(0, 0, 3));
        call.delays.push_back(delay);
        call.weights.push_back(0.5f);
    }
    vemto_error_t status;
    const std::vector<float2> out =
        run_small(context.get(), call, std::vector<float2>(call.points.size(), make_float2(NAN, NAN)),
                  make_float2(0, 0), &status);
    ASSERT_EQ(status, VEMTO_STATUS_SUCCESS);
    // Channel 0 at 3 + delay; channel 1 at sqrt(10) + delay. A tap counts when 0 <= k <= 14.
    const auto counted = [](double tap) { return tap >= 0 && std::floor(tap) <= 14; };
    for (size_t p = 0; p < call.points.size(); ++p) {
        const double d = call.delays[p];
        const int taps = counted(3 + d) + counted(std::sqrt(10.0) + d);
        // A counted tap adds (1 - phi) w + phi w with w, (1 - phi) w and phi w each rounded to
        // half: within 3 half units of w. One that does not count adds exactly nothing, never NaN.
        if (taps == 0) {
            EXPECT_EQ(out[p].x, 0.0f) << "point " << p << " delay " << d;
        } else {
            EXPECT_NEAR(out[p].x, 0.5 * taps, taps * 0.5 * 3 * 0x1p-11) << "point " << p << " delay " << d;
        }
        EXPECT_EQ(out[p].y, 0.0f) << "point " << p;
    }
}

// Frames past the batch and cells of other frames stay as they were; beta (0, 0) overwrites NaN
// without reading it, beta (0, 1) adds i times the old value.
TEST_F(DasAlg4Exact, BetaRuleAndFramesOfTheBatchOnly) {
    das_test::context_owner context;
    ASSERT_EQ(context.status(), VEMTO_STATUS_SUCCESS);
    for (int batch : {1, 2, 3, 4, 12}) {
        small_call call;
        call.batch_size = batch;
        for (int p = 0; p < 11; ++p) {
            call.points.push_back(make_float3(0.25f * p, 0, 4));
            call.delays.push_back(1.0f);
            call.weights.push_back(0.25f);
        }
        const size_t cells = static_cast<size_t>(batch) * call.points.size();
        vemto_error_t status;
        const std::vector<float2> overwritten =
            run_small(context.get(), call, std::vector<float2>(cells, make_float2(NAN, NAN)),
                      make_float2(0, 0), &status);
        ASSERT_EQ(status, VEMTO_STATUS_SUCCESS) << batch;
        // Both channels count (distances 4 .. 5 plus 1 sample): 2 x 0.25 x (frame + 1).
        for (size_t cell = 0; cell < cells; ++cell) {
            const float frame = static_cast<float>(cell / call.points.size());
            // Two taps of 0.25 (frame + 1), each within 3 half units (see above).
            const double bound = 2 * 0.25 * (frame + 1) * 3 * 0x1p-11;
            EXPECT_NEAR(overwritten[cell].x, 0.5 * (frame + 1), bound)
                << "batch " << batch << " cell " << cell;
            EXPECT_EQ(overwritten[cell].y, 0.0f);
        }
        const std::vector<float2> rotated =
            run_small(context.get(), call, std::vector<float2>(cells, make_float2(2.0f, 3.0f)),
                      make_float2(0, 1), &status);
        ASSERT_EQ(status, VEMTO_STATUS_SUCCESS);
        for (size_t cell = 0; cell < cells; ++cell) {
            const float frame = static_cast<float>(cell / call.points.size());
            // sum + i (2 + 3i) = sum - 3 + 2i
            const double bound = 2 * 0.25 * (frame + 1) * 3 * 0x1p-11 + 4 * 0x1p-24;
            EXPECT_NEAR(rotated[cell].x, 0.5 * (frame + 1) - 3.0, bound)
                << "batch " << batch << " cell " << cell;
            EXPECT_EQ(rotated[cell].y, 2.0f);
        }
    }
}

// ---- statuses -----------------------------------------------------------------------------------

struct status_spec {
    std::vector<int> devices{80};  // compute capabilities of the emulated devices (major * 10 + minor)
    std::vector<int64_t> input_dims{6, 3, 2, 16};
    std::vector<int64_t> input_strides;
    vemto_data_type_t input_type = VEMTO_TYPE_COMPLEX_FLOAT16;
    std::vector<int64_t> output_dims{6, 10};
    std::vector<int64_t> output_strides;
    vemto_data_type_t output_type = VEMTO_TYPE_COMPLEX_FLOAT32;
    int compute_type = VEMTO_COMPUTE_DEFAULT;
    bool orientations = false;
};

struct status_case {
    const char* name;
    status_spec spec;
    vemto_error_t expected;
};

template <typename Change>
status_spec with(Change change) {
    status_spec spec;
    change(spec);
    return spec;
}

class DasAlg4Status : public vemto_test::PlatformTest {
protected:
    static constexpr size_t elements = 1 << 15;

    // Runs one call on fresh arrays; `output_kept` tells whether every output cell kept its bits.
    // A fault, when given, is armed right before the operation, so that its count sees the
    // operation's own platform calls only.
    struct armed_fault {
        const char* function;
        int nth_call;
        int repeated;
        cudaError_t error;
    };

    vemto_error_t call(const status_spec& spec, bool* output_kept = nullptr,
                       const armed_fault* fault = nullptr) {
        vemto_test::configure_devices(spec.devices);
        das_test::context_owner context;
        EXPECT_EQ(context.status(), VEMTO_STATUS_SUCCESS);
        if (context.status() != VEMTO_STATUS_SUCCESS) return context.status();
        const std::vector<float2> initial(elements, make_float2(-7.0f, 9.0f));
        device_array<float3> positions(std::vector<float3>(elements, make_float3(0, 0, 0)));
        device_array<float4> orientations(std::vector<float4>(elements, make_float4(0, 0, 1, 0.5f)));
        device_array<float3> points(std::vector<float3>(elements, make_float3(0, 0, 4)));
        device_array<float> rows(std::vector<float>(elements, 1.0f));
        device_array<double2> input(std::vector<double2>(elements, make_double2(0.25, 0.5)));
        device_array<float2> output(initial);
        const tensor_desc_owner input_desc(spec.input_dims, spec.input_strides, spec.input_type);
        const tensor_desc_owner output_desc(spec.output_dims, spec.output_strides, spec.output_type);
        const double2 beta = make_double2(0, 0);
        if (fault != nullptr)
            for (int i = 0; i < fault->repeated; ++i)
                vemto_test::inject_fault(fault->function, fault->nth_call + i, fault->error);
        const vemto_error_t status = vemto_das(
            context.get(), positions.get(), spec.orientations ? orientations.get() : nullptr, 0.01f,
            input_desc.get(), input.get(), points.get(), rows.get(), rows.get(), &beta, output_desc.get(),
            output.get(), static_cast<vemto_compute_type_t>(spec.compute_type), VEMTO_DAS_ALGORITHM_4);
        vemto_test::clear_faults();
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        if (output_kept != nullptr) {
            const std::vector<float2> after = output.download();
            *output_kept = true;
            for (size_t i = 0; i < elements; ++i)
                *output_kept = *output_kept && das_test::same_bits(after[i], initial[i]);
        }
        live_blocks_ = context.get()->allocator->live_blocks.size();
        return status;
    }

    size_t live_blocks_ = 0;
};

// In the order the checks run: compute capability, element types, shapes, sample stride, channels,
// then what the launches refuse. (A batch whose low 32 bits are the sign bit cannot reach the
// driver: descriptors refuse negative extents and the output's frame extent must equal the batch.)
const status_case status_cases[] = {
    {"valid_half", status_spec{}, VEMTO_STATUS_SUCCESS},
    {"valid_gated", with([](status_spec& s) { s.orientations = true; }), VEMTO_STATUS_SUCCESS},
    {"valid_float", with([](status_spec& s) { s.input_type = VEMTO_TYPE_COMPLEX_FLOAT32; }),
     VEMTO_STATUS_SUCCESS},
    {"valid_3d", with([](status_spec& s) {
         s.input_dims = {3, 2, 16};
         s.output_dims = {4, 5};
     }),
     VEMTO_STATUS_SUCCESS},
    {"compute_capability_before_rank", with([](status_spec& s) {
         s.devices = {75};
         s.input_type = VEMTO_TYPE_COMPLEX_FLOAT32;
         s.input_dims = {1, 6, 3, 2, 16};
     }),
     VEMTO_STATUS_INSUFFICIENT_COMPUTE_CAPABILITY},
    {"real_below_8_0", with([](status_spec& s) {
         s.devices = {75};
         s.input_type = s.output_type = VEMTO_TYPE_FLOAT32;
     }),
     VEMTO_STATUS_INSUFFICIENT_COMPUTE_CAPABILITY},
    {"real_float", with([](status_spec& s) { s.input_type = s.output_type = VEMTO_TYPE_FLOAT32; }),
     VEMTO_STATUS_UNSUPPORTED_DATA_TYPE},
    {"real_half", with([](status_spec& s) {
         s.input_type = VEMTO_TYPE_FLOAT16;
         s.output_type = VEMTO_TYPE_FLOAT32;
     }),
     VEMTO_STATUS_UNSUPPORTED_DATA_TYPE},
    {"double", with([](status_spec& s) { s.input_type = s.output_type = VEMTO_TYPE_COMPLEX_FLOAT64; }),
     VEMTO_STATUS_UNSUPPORTED_DATA_TYPE},
    {"rank_5", with([](status_spec& s) {
         s.input_dims = {1, 6, 3, 2, 16};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    {"rank_2", with([](status_spec& s) {
         s.input_dims = {3, 16};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    {"output_rank_1_for_4d", with([](status_spec& s) { s.output_dims = {60}; }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    {"batch_mismatch", with([](status_spec& s) {
         s.output_dims = {5, 10};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    {"overlapping_output_frames", with([](status_spec& s) {
         s.output_strides = {5, 1};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    {"point_axes_not_packed", with([](status_spec& s) {
         s.output_dims = {6, 2, 5};
         s.output_strides = {20, 10, 1};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    {"shape_before_sample_stride", with([](status_spec& s) {
         s.output_dims = {5, 10};
         s.input_strides = {192, 64, 32, 2};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    {"sample_stride_2", with([](status_spec& s) {
         s.input_strides = {192, 64, 32, 2};
     }),
     VEMTO_STATUS_INVALID_ARGUMENT},
    {"channels_4096", with([](status_spec& s) {
         s.input_dims = {4096, 1, 2};
         s.output_dims = {3};
     }),
     VEMTO_STATUS_SUCCESS},
    // No limit on the number of samples (algorithm 2 stops at 32767).
    {"samples_40000", with([](status_spec& s) {
         s.input_dims = {1, 1, 40000};
         s.output_dims = {3};
     }),
     VEMTO_STATUS_SUCCESS},
    {"channels_4097", with([](status_spec& s) {
         s.input_dims = {4097, 1, 2};
         s.output_dims = {3};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    // Delay and weight rows addressed with 32-bit offsets: 65536 events of 32769 points pass 2^31.
    {"rows_beyond_32_bit_offsets", with([](status_spec& s) {
         s.input_dims = {1, 65536, 2};
         s.output_dims = {32769};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    {"sample_stride_before_channels", with([](status_spec& s) {
         s.input_dims = {4097, 1, 2};
         s.input_strides = {4, 4, 2};
         s.output_dims = {3};
     }),
     VEMTO_STATUS_INVALID_ARGUMENT},
    // Empty extents reach the launches, which refuse them.
    {"batch_0", with([](status_spec& s) {
         s.input_dims = {0, 3, 2, 16};
         s.output_dims = {0, 10};
     }),
     VEMTO_STATUS_CUDA_RUNTIME_ERROR},
    {"no_points", with([](status_spec& s) {
         s.output_dims = {6, 0};
     }),
     VEMTO_STATUS_CUDA_RUNTIME_ERROR},
    {"no_channels", with([](status_spec& s) {
         s.input_dims = {6, 0, 2, 16};
     }),
     VEMTO_STATUS_CUDA_RUNTIME_ERROR},
    {"no_samples", with([](status_spec& s) {
         s.input_dims = {6, 3, 2, 0};
     }),
     VEMTO_STATUS_CUDA_RUNTIME_ERROR},
};

void PrintTo(const status_case& c, std::ostream* os) {
    *os << c.name;
}

class DasAlg4StatusTable : public DasAlg4Status, public ::testing::WithParamInterface<status_case> {};

TEST_P(DasAlg4StatusTable, AnswersWithTheFirstFailingCheckAndLeavesTheOutputOnRefusal) {
    VEMTO_REQUIRE_EMULATOR();
    const status_case& c = GetParam();
    bool output_kept = false;
    EXPECT_EQ(call(c.spec, &output_kept), c.expected);
    if (c.expected != VEMTO_STATUS_SUCCESS) {
        EXPECT_TRUE(output_kept) << "a refused call wrote to the output";
    }
    EXPECT_EQ(live_blocks_, 0u);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the call left its own error pending";
}

INSTANTIATE_TEST_SUITE_P(Checks, DasAlg4StatusTable, ::testing::ValuesIn(status_cases),
                         [](const ::testing::TestParamInfo<status_case>& info) {
                             return std::string(info.param.name);
                         });

// ---- platform failures --------------------------------------------------------------------------

struct fault_case {
    const char* name;
    const char* function;
    int nth_call;
    int repeated;
    cudaError_t error;
};

// In the order the launcher meets them: the channel-position upload, the scratch block (the caching
// allocator retries a failed cudaMalloc once), the copy's table uploads and kernel, the cache
// preference, the launch.
const fault_case fault_cases[] = {
    {"channel_upload", "cudaMemcpyToSymbolAsync", 1, 1, cudaErrorInvalidValue},
    {"scratch_allocation", "cudaMalloc", 1, 2, cudaErrorMemoryAllocation},
    {"copy_upload", "cudaMemcpyAsync", 1, 1, cudaErrorInvalidValue},
    {"copy_launch", "cudaLaunchKernel", 1, 1, cudaErrorInvalidValue},
    {"cache_configuration", "cudaFuncSetCacheConfig", 1, 1, cudaErrorInvalidValue},
    {"kernel_launch", "cudaLaunchKernel", 2, 1, cudaErrorInvalidValue},
};

void PrintTo(const fault_case& c, std::ostream* os) {
    *os << c.name;
}

class DasAlg4Faults : public DasAlg4Status, public ::testing::WithParamInterface<fault_case> {};

TEST_P(DasAlg4Faults, AnswerRuntimeErrorLeaveTheOutputAndHandTheScratchBlockBack) {
    VEMTO_REQUIRE_EMULATOR();
    const fault_case& c = GetParam();
    const armed_fault fault{c.function, c.nth_call, c.repeated, c.error};
    bool output_kept = false;
    EXPECT_EQ(call(status_spec{}, &output_kept, &fault), VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    EXPECT_EQ(live_blocks_, 0u) << "the scratch block was not handed back";
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the failure was left pending";
    EXPECT_TRUE(output_kept) << "a failed call wrote to the output";
    // Nothing stays armed or pending: the same call works next.
    EXPECT_EQ(call(status_spec{}), VEMTO_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Platform, DasAlg4Faults, ::testing::ValuesIn(fault_cases),
                         [](const ::testing::TestParamInfo<fault_case>& info) {
                             return std::string(info.param.name);
                         });

// An error the caller's own runtime call left pending refuses the call before anything is enqueued
// (the output stays as it was) and stays for the caller.
TEST_F(DasAlg4Status, AnErrorLeftPendingByTheCallerRefusesTheCallAndStays) {
    VEMTO_REQUIRE_EMULATOR();
    vemto_test::configure_devices({80});
    das_test::context_owner context;
    ASSERT_EQ(context.status(), VEMTO_STATUS_SUCCESS);
    std::vector<float2> host_output(20, make_float2(1.5f, -2.5f));
    device_array<__half2> input(std::vector<__half2>(96, __floats2half2_rn(1.0f, 0.0f)));
    device_array<float3> positions(std::vector<float3>(3, make_float3(0, 0, 0)));
    device_array<float3> points(std::vector<float3>(20, make_float3(0, 0, 4)));
    device_array<float> rows(std::vector<float>(40, 1.0f));
    device_array<float2> output(host_output);
    const tensor_desc_owner input_desc({3, 2, 16}, {}, VEMTO_TYPE_COMPLEX_FLOAT16);
    const tensor_desc_owner output_desc({20}, {}, VEMTO_TYPE_COMPLEX_FLOAT32);
    const float2 beta = make_float2(0, 0);

    vemto_test::inject_fault("cudaMemcpyAsync", 1, cudaErrorInvalidValue);
    int value = 0;
    EXPECT_NE(cudaMemcpyAsync(rows.get(), &value, sizeof(int), cudaMemcpyHostToDevice, nullptr), cudaSuccess);
    EXPECT_EQ(vemto_das(context.get(), positions.get(), nullptr, 0.0f, input_desc.get(), input.get(),
                        points.get(), rows.get(), rows.get(), &beta, output_desc.get(), output.get(),
                        VEMTO_COMPUTE_DEFAULT, VEMTO_DAS_ALGORITHM_4),
              VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << "the caller's error must stay for the caller";
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<float2> after = output.download();
    for (size_t i = 0; i < after.size(); ++i) EXPECT_TRUE(das_test::same_bits(after[i], host_output[i])) << i;
    EXPECT_EQ(context.get()->allocator->live_blocks.size(), 0u);
}

// Algorithm 4 opens no range of its own; the copy's range nests in "das".
TEST_F(DasAlg4Status, OpensNoRangeOfItsOwn) {
    VEMTO_REQUIRE_NVTX_TOOL();
    vemto_test::nvtx_recording recording;
    ASSERT_EQ(call(status_spec{}), VEMTO_STATUS_SUCCESS);
    EXPECT_TRUE(recording.balanced());
    std::vector<std::pair<std::string, int>> seen;
    for (const auto& range : recording.ranges()) seen.emplace_back(range.name, range.level);
    const std::vector<std::pair<std::string, int>> expected{{"das", 0}, {"contiguous_copy_impl", 1}};
    EXPECT_EQ(seen, expected);
}

}  // namespace
