// Delay-and-sum algorithm 2 (the warp-cooperative kernel): its shape table and tuning variables,
// results against the double-precision reference, bit-identical outputs in every launch shape, the
// tap word's half-precision fraction, taps that do not count, statuses in their order with the
// output untouched, and injected platform failures with every scratch block handed back.
//
// Every launch runs 1024-thread blocks, each thread a fiber of the emulator: the problems are small
// (one block of points) so that the suite stays fast.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "das/das_alg2_shape.h"
#include "das/das_test_support.h"
#include "support/platform.h"

namespace {

using das_test::call_layout;
using das_test::problem_shape;
using das_test::scoped_env;
using das_test::value_kind;
using vemto_reference::das_precision;

constexpr uint32_t algorithm_2 = VEMTO_DAS_ALGORITHM_2;

// The tuning variables unset for the scope: the defaults apply.
struct default_settings {
    scoped_env m{"VEMTO_ALG2_M", std::nullopt};
    scoped_env n{"VEMTO_ALG2_N", std::nullopt};
};

// ---- shape table ---------------------------------------------------------------------------------

struct shape_case {
    int32_t batch_size;
    int32_t m;
    int32_t n;
    bool reads_complex_float;
    vemto_error_t status;
    int frames_per_block = 0, points_per_warp = 0, frames_per_load = 0;
};

TEST(Alg2Shapes, FollowTheBatchSizeAndTheSettings) {
    constexpr vemto_error_t ok = VEMTO_STATUS_SUCCESS;
    constexpr vemto_error_t refused = VEMTO_STATUS_INVALID_ARGUMENT;
    const shape_case cases[] = {
        // Defaults (M 2, N 64).
        {1, 2, 64, false, ok, 16, 2, 1},
        {8, 2, 64, false, ok, 16, 2, 1},
        {16, 2, 64, false, ok, 16, 2, 1},
        {17, 2, 64, false, ok, 32, 2, 1},
        {18, 2, 64, false, ok, 32, 2, 2},
        {20, 2, 64, false, ok, 32, 2, 2},
        {31, 2, 64, false, ok, 32, 2, 1},
        {33, 2, 64, false, refused},
        {40, 2, 64, false, refused},
        {48, 2, 64, false, refused},
        {49, 2, 64, false, ok, 64, 2, 1},
        {50, 2, 64, false, ok, 64, 2, 2},
        {64, 2, 64, false, ok, 64, 2, 4},
        {65, 2, 64, false, ok, 64, 2, 1},
        {128, 2, 64, false, ok, 64, 2, 4},
        {64, 2, 64, true, ok, 64, 2, 2},  // complex float read as it is: loads of two at most
        {2147483647, 2, 64, false, ok, 64, 2, 1},
        // Other settings.
        {20, 1, 64, false, ok, 32, 1, 1},
        {60, 1, 64, false, ok, 64, 1, 2},
        {8, 4, 64, false, ok, 16, 4, 2},
        {64, 4, 64, false, ok, 64, 4, 4},
        {10, 0, 64, false, ok, 16, 2, 1},
        {20, 0, 64, false, ok, 32, 1, 1},
        {60, 0, 64, false, refused},
        {10, 3, 64, false, refused},
        {70, 3, 8, false, ok, 8, 4, 1},
        {10, 8, 64, false, refused},
        {40, 2, 32, false, ok, 32, 2, 2},
        {100, 2, 16, false, ok, 16, 2, 1},
        {100, 2, 8, false, ok, 8, 4, 1},
        {100, 4, 8, false, ok, 8, 4, 1},
        {10, 2, 24, false, ok, 16, 2, 1},
        {20, 2, 24, false, refused},
        {60, 2, 128, false, ok, 64, 2, 4},
        {120, 2, 128, false, refused},  // 128 frames have no kernel
        {10, 2, 0, false, refused},
        {10, 2, -5, false, refused},
        // Settings at the 32-bit limits (as they are read, saturated).
        {64, INT32_MAX, 64, false, refused},
        {64, INT32_MIN, 64, false, refused},  // 0 points per warp
        {64, 2, INT32_MAX, false, ok, 64, 2, 4},
        {64, 2, INT32_MIN, false, refused},
    };
    for (const shape_case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "batch " << c.batch_size << ", M " << c.m << ", N " << c.n
                                          << (c.reads_complex_float ? ", complex float" : ""));
        const auto shape = vemto::detail::das_alg2_choose_block_shape(c.batch_size, c.m, c.n);
        EXPECT_EQ(shape.status, c.status);
        if (c.status != ok || shape.status != ok) continue;
        EXPECT_EQ(shape.frames_per_block, c.frames_per_block);
        EXPECT_EQ(shape.points_per_warp, c.points_per_warp);
        EXPECT_EQ(vemto::detail::das_alg2_frames_per_load(c.batch_size, shape.points_per_warp,
                                                          shape.frames_per_block, c.reads_complex_float),
                  c.frames_per_load);
    }
}

TEST(Alg2Settings, AreReadLikePercentDAndSaturateBeyondThirtyTwoBits) {
    const struct {
        std::optional<std::string> text;
        int32_t value;
    } cases[] = {
        {std::nullopt, 77},
        {"", 77},
        {"abc", 77},
        {"-", 77},
        {" 32", 32},
        {"\t+8", 8},
        {"12abc", 12},
        {"-5", -5},
        {"0", 0},
        {"2147483647", 2147483647},
        {"2147483648", INT32_MAX},
        {"99999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-99999999999999999999", INT32_MIN},
    };
    for (const auto& c : cases) {
        const scoped_env setting("VEMTO_ALG2_N", c.text);
        EXPECT_EQ(vemto::detail::das_alg2_read_setting("VEMTO_ALG2_N", 77), c.value)
            << "value \"" << c.text.value_or("(unset)") << "\"";
    }
}

// ---- results against the reference ----------------------------------------------------------------

struct precision_case {
    const char* name;
    vemto_data_type_t input_type;
    vemto_compute_type_t compute_type;
    value_kind values;
    das_precision precision;
};

// The fraction always travels as half precision (2^-12 absolute); samples are interpolated in half
// (unit 2^-11) where the kernel reads half, in single precision otherwise; float data read under
// VEMTO_COMPUTE_REDUCED is rounded to half once while packed.
das_precision precision_of(double input_unit, double sample_unit) {
    das_precision p;
    p.input_unit = input_unit;
    p.sample_unit = sample_unit;
    p.fraction_error = 0x1p-12;
    p.accumulate_unit = 0x1p-24;
    return p;
}

const precision_case precision_cases[] = {
    {"float", VEMTO_TYPE_FLOAT32, VEMTO_COMPUTE_DEFAULT, value_kind::any_float, precision_of(0, 0x1p-24)},
    {"float_reduced", VEMTO_TYPE_FLOAT32, VEMTO_COMPUTE_REDUCED, value_kind::any_float,
     precision_of(0x1p-11, 0x1p-11)},
    {"half", VEMTO_TYPE_FLOAT16, VEMTO_COMPUTE_DEFAULT, value_kind::exact_half, precision_of(0, 0x1p-11)},
    {"complex_float", VEMTO_TYPE_COMPLEX_FLOAT32, VEMTO_COMPUTE_DEFAULT, value_kind::any_float,
     precision_of(0, 0x1p-24)},
    {"complex_float_reduced", VEMTO_TYPE_COMPLEX_FLOAT32, VEMTO_COMPUTE_REDUCED, value_kind::any_float,
     precision_of(0x1p-11, 0x1p-11)},
    {"complex_half", VEMTO_TYPE_COMPLEX_FLOAT16, VEMTO_COMPUTE_DEFAULT, value_kind::exact_half,
     precision_of(0, 0x1p-11)},
};

void PrintTo(const precision_case& c, std::ostream* os) {
    *os << c.name;
}

template <typename Body>
void with_element_types(vemto_data_type_t input_type, Body&& body) {
    switch (input_type) {
        case VEMTO_TYPE_FLOAT32:
            return body(float{}, float{});
        case VEMTO_TYPE_FLOAT16:
            return body(__half{}, float{});
        case VEMTO_TYPE_COMPLEX_FLOAT32:
            return body(float2{}, float2{});
        case VEMTO_TYPE_COMPLEX_FLOAT16:
            return body(__half2{}, float2{});
        default:
            FAIL() << "no element pair for input type " << input_type;
    }
}

struct layout_case {
    const char* name;
    int batch_size;  // frames per load 1 (odd), 2 (twice an odd number) or 4
    int num_points;
    bool orientations;
    call_layout layout;
    std::complex<double> beta;
    std::complex<double> initial;
};

call_layout batched_layout(int64_t event_padding, int64_t frame_padding, std::vector<int64_t> point_shape,
                           bool reversed_channels = false) {
    call_layout layout;
    layout.batched = true;
    layout.event_padding = event_padding;
    layout.output_frame_padding = frame_padding;
    layout.point_shape = std::move(point_shape);
    layout.reversed_channels = reversed_channels;
    return layout;
}

// At most 64 points: one block of points under the default two points per warp.
const layout_case layout_cases[] = {
    {"odd_batch", 3, 50, false, batched_layout(0, 0, {}), {0, 0}, {0, 0}},
    {"even_batch_gated_padded_blend", 6, 45, true, batched_layout(3, 7, {5, 9}), {0.75, -0.5}, {0.3, 0.2}},
    {"batch_of_four_reversed_channels", 4, 37, false, batched_layout(0, 0, {}, true), {0, 0}, {0, 0}},
    // 19 frames in a 32-frame block: the lanes of frames 19 to 31 read clamped frames.
    {"partial_block_gated", 19, 29, true, batched_layout(1, 0, {}), {-1.25, 0.5}, {0.5, -0.125}},
};

void PrintTo(const layout_case& c, std::ostream* os) {
    *os << c.name;
}

class Alg2Numerics : public ::testing::TestWithParam<std::tuple<precision_case, layout_case>> {};

TEST_P(Alg2Numerics, AgreeWithTheReferenceWithinTheBoundsOfTheArithmetic) {
    const precision_case& pc = std::get<0>(GetParam());
    const layout_case& lc = std::get<1>(GetParam());
    const default_settings settings;
    das_test::context_owner context;
    ASSERT_EQ(context.status(), VEMTO_STATUS_SUCCESS);

    with_element_types(pc.input_type, [&](auto input_tag, auto acc_tag) {
        using Tin = decltype(input_tag);
        using Tacc = decltype(acc_tag);
        problem_shape shape;
        shape.num_channels = 21;  // two chunks of 16 channels, the second partly past the last channel
        shape.num_events = 2;
        shape.batch_size = lc.batch_size;
        shape.num_points = lc.num_points;
        shape.orientations = lc.orientations;
        shape.complex = das_test::element_traits<Tin>::complex;
        const vemto_reference::das_problem problem = das_test::make_problem(shape, 8u, pc.values);
        const vemto_reference::das_expectation expected =
            vemto_reference::das_reference(problem, pc.precision);
        ASSERT_EQ(expected.taps_near_thresholds, 0) << "test geometry too close to a range or gate threshold";
        ASSERT_LE(expected.largest_angle, M_PI);

        const das_test::device_problem arrays(problem);
        const Tacc beta = das_test::to_element<Tacc>(lc.beta);
        const Tacc initial = das_test::to_element<Tacc>(lc.initial);
        const auto run = das_test::run_das<Tin, Tacc>(context.get(), problem, arrays, lc.layout,
                                                      pc.compute_type, beta, initial, algorithm_2);
        ASSERT_EQ(run.status, VEMTO_STATUS_SUCCESS);
        EXPECT_TRUE(run.guards_intact) << "a cell outside the output changed";

        const std::complex<double> beta_value = das_test::from_element(beta);
        const std::complex<double> initial_value = das_test::from_element(initial);
        int counted_cells = 0;
        for (size_t cell = 0; cell < run.cells.size(); ++cell) {
            const std::complex<double> got = das_test::from_element(run.cells[cell]);
            const std::complex<double> want =
                vemto_reference::blend_with_beta(expected.sums[cell], beta_value, initial_value);
            const double bound =
                vemto_reference::blend_error_bound(expected.error_bounds[cell], expected.sums[cell],
                                                   beta_value, initial_value, pc.precision.accumulate_unit);
            ASSERT_LE(std::abs(got - want), bound) << "cell " << cell << ": got " << got << ", want " << want;
            if (expected.error_bounds[cell] > 0) ++counted_cells;
        }
        EXPECT_GT(counted_cells, static_cast<int>(run.cells.size() * 3 / 4));
    });
}

INSTANTIATE_TEST_SUITE_P(ElementAndComputeTypes, Alg2Numerics,
                         ::testing::Combine(::testing::ValuesIn(precision_cases),
                                            ::testing::ValuesIn(layout_cases)),
                         [](const ::testing::TestParamInfo<Alg2Numerics::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// ---- every launch shape gives the same bits ---------------------------------------------------------

// Every (M, N) pair that reaches a different kernel shape, for batch sizes whose frames per load are
// 4, 2 and 1: each accumulator takes its terms in the same order (events, then channels
// ascending) in every shape, so the outputs agree bit for bit within an element family.
class Alg2LaunchShapes : public ::testing::TestWithParam<precision_case> {};

TEST_P(Alg2LaunchShapes, GiveBitIdenticalOutputs) {
    const precision_case& pc = GetParam();
    das_test::context_owner context;
    ASSERT_EQ(context.status(), VEMTO_STATUS_SUCCESS);
    with_element_types(pc.input_type, [&](auto input_tag, auto acc_tag) {
        using Tin = decltype(input_tag);
        using Tacc = decltype(acc_tag);
        for (const int batch_size : {64, 30, 9}) {
            problem_shape shape;
            shape.num_channels = 9;
            shape.num_events = 2;
            shape.num_samples = 40;
            shape.batch_size = batch_size;
            shape.num_points = 11;  // not a multiple of 2 or 4 points per warp
            shape.orientations = true;
            shape.complex = das_test::element_traits<Tin>::complex;
            const auto problem = das_test::make_problem(shape, 31u, pc.values);
            const das_test::device_problem arrays(problem);
            const call_layout layout = batched_layout(0, 0, {});
            const Tacc zero = das_test::to_element<Tacc>({0, 0});

            std::vector<Tacc> first;
            int shapes_run = 0;
            for (const char* m : {"1", "2", "4"}) {
                for (const char* n : {"8", "16", "32", "64"}) {
                    const scoped_env m_setting("VEMTO_ALG2_M", std::string(m));
                    const scoped_env n_setting("VEMTO_ALG2_N", std::string(n));
                    const auto run = das_test::run_das<Tin, Tacc>(context.get(), problem, arrays, layout,
                                                                  pc.compute_type, zero, zero, algorithm_2);
                    ASSERT_EQ(run.status, VEMTO_STATUS_SUCCESS)
                        << "batch " << batch_size << ", M " << m << ", N " << n;
                    ++shapes_run;
                    if (first.empty()) {
                        first = run.cells;
                        continue;
                    }
                    for (size_t cell = 0; cell < first.size(); ++cell) {
                        ASSERT_TRUE(das_test::same_bits(run.cells[cell], first[cell]))
                            << "batch " << batch_size << ", M " << m << ", N " << n << ", cell " << cell;
                    }
                }
            }
            EXPECT_EQ(shapes_run, 12);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(ElementFamilies, Alg2LaunchShapes, ::testing::ValuesIn(precision_cases),
                         [](const ::testing::TestParamInfo<precision_case>& info) {
                             return std::string(info.param.name);
                         });

// ---- every launcher member the dispatcher can choose ------------------------------------------------

// A launcher member of one element family: frames per vector load, points per warp, frames per block.
struct launch_member {
    int frames_per_load;
    int points_per_warp;
    int frames_per_block;
    bool operator<(const launch_member& other) const {
        return std::tie(frames_per_load, points_per_warp, frames_per_block) <
               std::tie(other.frames_per_load, other.points_per_warp, other.frames_per_block);
    }
    bool operator==(const launch_member& other) const { return !(*this < other) && !(other < *this); }
};

std::ostream& operator<<(std::ostream& os, const launch_member& member) {
    return os << "(" << member.frames_per_load << ", " << member.points_per_warp << ", "
              << member.frames_per_block << ")";
}

// Only complex float read as it is (not rounded to half under VEMTO_COMPUTE_REDUCED) moves 8 bytes
// a frame, and so has no loads of four frames.
bool reads_complex_float(const precision_case& pc) {
    return pc.input_type == VEMTO_TYPE_COMPLEX_FLOAT32 && pc.compute_type != VEMTO_COMPUTE_REDUCED;
}

// The member that the pure shape functions give for a batch size and settings, if any.
std::optional<launch_member> chosen_member(int32_t batch_size, int32_t m, int32_t n, bool complex_float) {
    const auto shape = vemto::detail::das_alg2_choose_block_shape(batch_size, m, n);
    if (shape.status != VEMTO_STATUS_SUCCESS) return std::nullopt;
    return launch_member{vemto::detail::das_alg2_frames_per_load(batch_size, shape.points_per_warp,
                                                                 shape.frames_per_block, complex_float),
                         shape.points_per_warp, shape.frames_per_block};
}

// Every member the dispatcher can reach. The choice sees the batch size only as its multiple of 16
// (capped by N, and no kernel has more than 64 frames per block) and its residue modulo 4, M only
// against 1, 2 and 4 points per warp and N only against 8 to 64 frames per block: batch sizes to
// 256 and settings a little beyond those ranges, with the 32-bit limits, meet every case.
std::set<launch_member> reachable_members(bool complex_float) {
    std::vector<int32_t> settings_m{INT32_MIN, INT32_MAX}, settings_n{INT32_MIN, INT32_MAX};
    for (int32_t m = -2; m <= 9; ++m) settings_m.push_back(m);
    for (int32_t n = -2; n <= 130; ++n) settings_n.push_back(n);
    std::set<launch_member> members;
    for (int32_t batch_size = 1; batch_size <= 256; ++batch_size)
        for (const int32_t m : settings_m)
            for (const int32_t n : settings_n)
                if (const auto member = chosen_member(batch_size, m, n, complex_float))
                    members.insert(*member);
    return members;
}

// One launch of the table: the member, and the batch size and settings that choose it.
struct member_launch {
    launch_member member;
    int32_t batch_size;
    int32_t m;
    int32_t n;
};

// (frames per load, points per warp, frames per block), batch size, M, N. Batch sizes 17 and 49
// allow loads of one frame, 18 and 50 of two, 20 and 64 of four; members of up to 32 frames per block
// run at the small ones, members of 64 at the large ones. All but 64 leave part of the last block of
// frames empty, and 33 points leave part of the last block of points empty (two blocks for one point
// per warp).
const member_launch two_and_four_byte_read_launches[] = {
    // one point per warp
    {{1, 1, 32}, 17, 1, 32},
    {{1, 1, 64}, 49, 1, 64},
    {{2, 1, 64}, 50, 1, 64},
    // two points per warp
    {{1, 2, 16}, 17, 2, 16},
    {{1, 2, 32}, 17, 2, 32},
    {{2, 2, 32}, 18, 2, 32},
    {{1, 2, 64}, 49, 2, 64},
    {{2, 2, 64}, 50, 2, 64},
    {{4, 2, 64}, 64, 2, 64},
    // four points per warp
    {{1, 4, 8}, 20, 4, 8},
    {{1, 4, 16}, 17, 4, 16},
    {{2, 4, 16}, 18, 4, 16},
    {{1, 4, 32}, 17, 4, 32},
    {{2, 4, 32}, 18, 4, 32},
    {{4, 4, 32}, 20, 4, 32},
    {{1, 4, 64}, 49, 4, 64},
    {{2, 4, 64}, 50, 4, 64},
    {{4, 4, 64}, 64, 4, 64},
};
// Complex float read as it is: at batch sizes 20 and 64 it takes loads of two frames where the
// others take four.
const member_launch complex_float_read_launches[] = {
    // one point per warp
    {{1, 1, 32}, 17, 1, 32},
    {{1, 1, 64}, 49, 1, 64},
    {{2, 1, 64}, 50, 1, 64},
    // two points per warp
    {{1, 2, 16}, 17, 2, 16},
    {{1, 2, 32}, 17, 2, 32},
    {{2, 2, 32}, 20, 2, 32},
    {{1, 2, 64}, 49, 2, 64},
    {{2, 2, 64}, 64, 2, 64},
    // four points per warp
    {{1, 4, 8}, 18, 4, 8},
    {{1, 4, 16}, 17, 4, 16},
    {{2, 4, 16}, 18, 4, 16},
    {{1, 4, 32}, 17, 4, 32},
    {{2, 4, 32}, 20, 4, 32},
    {{1, 4, 64}, 49, 4, 64},
    {{2, 4, 64}, 50, 4, 64},
};

// Each launch is compared with this member at its own batch size: one frame per load, so that it
// runs at every batch size.
constexpr launch_member reference_member{1, 4, 8};
constexpr int32_t reference_m = 4;
constexpr int32_t reference_n = 8;

class Alg2LaunchMembers : public ::testing::TestWithParam<precision_case> {};

// Every member the dispatcher can reach for the family runs, gated and ungated, and gives the bits
// of the reference member; the reference member is held to the double-precision reference.
TEST_P(Alg2LaunchMembers, EveryReachableMemberGivesTheBitsOfTheReferenceMember) {
    const precision_case& pc = GetParam();
    const bool complex_float = reads_complex_float(pc);
    const std::vector<member_launch> launches =
        complex_float ? std::vector<member_launch>(std::begin(complex_float_read_launches),
                                                   std::end(complex_float_read_launches))
                      : std::vector<member_launch>(std::begin(two_and_four_byte_read_launches),
                                                   std::end(two_and_four_byte_read_launches));

    // The table launches exactly the members the dispatcher can reach, each with settings that
    // choose it: a dispatch that comes to reach another member fails here until it is launched.
    std::set<launch_member> launched;
    std::set<int32_t> batch_sizes;
    for (const member_launch& launch : launches) {
        const auto member = chosen_member(launch.batch_size, launch.m, launch.n, complex_float);
        ASSERT_TRUE(member.has_value())
            << "batch " << launch.batch_size << ", M " << launch.m << ", N " << launch.n << " has no member";
        ASSERT_EQ(*member, launch.member)
            << "batch " << launch.batch_size << ", M " << launch.m << ", N " << launch.n;
        EXPECT_TRUE(launched.insert(launch.member).second) << launch.member << " is launched twice";
        batch_sizes.insert(launch.batch_size);
    }
    ASSERT_EQ(launched, reachable_members(complex_float));

    das_test::context_owner context;
    ASSERT_EQ(context.status(), VEMTO_STATUS_SUCCESS);
    with_element_types(pc.input_type, [&](auto input_tag, auto acc_tag) {
        using Tin = decltype(input_tag);
        using Tacc = decltype(acc_tag);
        const Tacc zero = das_test::to_element<Tacc>({0, 0});
        const call_layout layout = batched_layout(0, 0, {});
        const auto run_with = [&](const vemto_reference::das_problem& problem,
                                  const das_test::device_problem& arrays, int32_t m, int32_t n) {
            const scoped_env m_setting("VEMTO_ALG2_M", std::to_string(m));
            const scoped_env n_setting("VEMTO_ALG2_N", std::to_string(n));
            return das_test::run_das<Tin, Tacc>(context.get(), problem, arrays, layout, pc.compute_type, zero,
                                                zero, algorithm_2);
        };
        for (const int32_t batch_size : batch_sizes) {
            ASSERT_EQ(chosen_member(batch_size, reference_m, reference_n, complex_float), reference_member);
            for (const bool orientations : {false, true}) {
                SCOPED_TRACE(::testing::Message()
                             << "batch " << batch_size << (orientations ? ", gated" : ", ungated"));
                problem_shape shape;
                shape.num_channels = 9;
                shape.num_events = 2;
                shape.num_samples = 40;
                shape.batch_size = batch_size;
                shape.num_points = 33;
                shape.orientations = orientations;
                shape.complex = das_test::element_traits<Tin>::complex;
                const auto problem = das_test::make_problem(shape, 31u, pc.values);
                const das_test::device_problem arrays(problem);

                const auto reference = run_with(problem, arrays, reference_m, reference_n);
                ASSERT_EQ(reference.status, VEMTO_STATUS_SUCCESS);
                EXPECT_TRUE(reference.guards_intact) << "a cell outside the output changed";
                const auto expected = vemto_reference::das_reference(problem, pc.precision);
                ASSERT_EQ(expected.taps_near_thresholds, 0) << "test geometry too close to a threshold";
                ASSERT_LE(expected.largest_angle, M_PI);
                for (size_t cell = 0; cell < reference.cells.size(); ++cell) {
                    const std::complex<double> got = das_test::from_element(reference.cells[cell]);
                    const double bound =
                        vemto_reference::blend_error_bound(expected.error_bounds[cell], expected.sums[cell],
                                                           0.0, 0.0, pc.precision.accumulate_unit);
                    ASSERT_LE(std::abs(got - expected.sums[cell]), bound)
                        << "reference member, cell " << cell << ": got " << got;
                }

                for (const member_launch& launch : launches) {
                    if (launch.batch_size != batch_size) continue;
                    const auto run = run_with(problem, arrays, launch.m, launch.n);
                    ASSERT_EQ(run.status, VEMTO_STATUS_SUCCESS) << launch.member;
                    EXPECT_TRUE(run.guards_intact) << launch.member << ": a cell outside the output changed";
                    size_t differing = 0, first_differing = 0;
                    for (size_t cell = run.cells.size(); cell-- > 0;) {
                        if (das_test::same_bits(run.cells[cell], reference.cells[cell])) continue;
                        ++differing;
                        first_differing = cell;
                    }
                    EXPECT_EQ(differing, 0u)
                        << launch.member << " differs from " << reference_member << " in " << differing
                        << " cells, first " << first_differing << " (frame "
                        << first_differing / static_cast<size_t>(shape.num_points)
                        << "): " << das_test::from_element(run.cells[first_differing]) << " against "
                        << das_test::from_element(reference.cells[first_differing]);
                }
            }
        }
    });
}

INSTANTIATE_TEST_SUITE_P(ElementFamilies, Alg2LaunchMembers, ::testing::ValuesIn(precision_cases),
                         [](const ::testing::TestParamInfo<precision_case>& info) {
                             return std::string(info.param.name);
                         });

// ---- exact results: the tap word, taps that do not count, beta ---------------------------------------

// One channel at the origin, one point on it (distance: the square root of the 1e-7 floor), two
// events, samples 0, 1, 2, ... in every frame; the delays place the taps.
struct exact_problem {
    std::vector<float> delays;   // per event
    std::vector<float> weights;  // per event
    int num_samples = 16;
    int batch_size = 2;
};

template <typename Tin, typename Tacc>
das_test::das_run<Tacc> run_exact(vemto_context* context, const exact_problem& e, Tacc beta, Tacc initial) {
    vemto_reference::das_problem problem;
    problem.num_channels = 1;
    problem.num_events = static_cast<int>(e.delays.size());
    problem.num_samples = e.num_samples;
    problem.batch_size = e.batch_size;
    problem.num_points = 1;
    problem.channel_positions = {{0, 0, 0}};
    problem.points = {{0, 0, 0}};
    for (size_t m = 0; m < e.delays.size(); ++m) {
        problem.point_delays.push_back(e.delays[m]);
        problem.point_weights.push_back(e.weights[m]);
    }
    problem.complex = das_test::element_traits<Tin>::complex;
    for (int f = 0; f < e.batch_size; ++f)
        for (int m = 0; m < problem.num_events; ++m)
            for (int s = 0; s < e.num_samples; ++s) problem.input.push_back({static_cast<double>(s), 0.0});
    const das_test::device_problem arrays(problem);
    return das_test::run_das<Tin, Tacc>(context, problem, arrays, batched_layout(0, 0, {}),
                                        VEMTO_COMPUTE_DEFAULT, beta, initial, algorithm_2);
}

// The distance from a channel to a point on it: about 3.16e-4 samples.
constexpr float coincident_distance = 3.1622777e-4f;

TEST(Alg2TapWord, CarriesTheFractionInHalfPrecision) {
    const default_settings settings;
    das_test::context_owner context;
    // Samples are 0, 1, 2, ...: a tap at 7 + fraction reads 7 + fraction, the fraction as a half.
    exact_problem e;
    e.delays = {7.3f - coincident_distance};
    e.weights = {1.0f};
    const float fraction_as_half = __half2float(__float2half_rn(0.3f));
    ASSERT_NE(fraction_as_half, 0.3f);
    for (const bool half_input : {false, true}) {
        const auto run = half_input ? run_exact<__half, float>(context.get(), e, 0.0f, 0.0f)
                                    : run_exact<float, float>(context.get(), e, 0.0f, 0.0f);
        ASSERT_EQ(run.status, VEMTO_STATUS_SUCCESS);
        // Half samples interpolate in half: 7 + fraction rounded once more, to the half grid.
        const float expected =
            half_input ? __half2float(__float2half_rn(7.0f + fraction_as_half)) : 7.0f + fraction_as_half;
        for (const float cell : run.cells) EXPECT_EQ(cell, expected) << "half input " << half_input;
    }
}

TEST(Alg2TapWord, AFractionWithinTwoToTheMinusTwelveOfOneTakesTheNextSampleInFull) {
    const default_settings settings;
    das_test::context_owner context;
    exact_problem e;
    e.delays = {8.0f - 0x1p-13f - coincident_distance};
    e.weights = {1.0f};
    const auto run = run_exact<float, float>(context.get(), e, 0.0f, 0.0f);
    ASSERT_EQ(run.status, VEMTO_STATUS_SUCCESS);
    for (const float cell : run.cells) EXPECT_EQ(cell, 8.0f);
}

TEST(Alg2Taps, ThatDoNotCountAddExactlyNothingWhateverTheirDelay) {
    const default_settings settings;
    das_test::context_owner context;
    const float infinity = std::numeric_limits<float>::infinity();
    // Event 0 counts (7.5 from samples 0, 1, 2, ...); event 1 lies out of range or beyond.
    for (const float delay : {infinity, -infinity, 1e30f, -1e30f, 3e9f, -0.25f, 15.0f}) {
        exact_problem e;
        e.delays = {7.5f - coincident_distance, delay};
        e.weights = {2.0f, 1.0f};
        const auto real = run_exact<float, float>(context.get(), e, 0.0f, 0.0f);
        ASSERT_EQ(real.status, VEMTO_STATUS_SUCCESS);
        for (const float cell : real.cells) EXPECT_EQ(cell, 15.0f) << "delay " << delay;
        const auto complex =
            run_exact<float2, float2>(context.get(), e, make_float2(0.0f, 0.0f), make_float2(0.0f, 0.0f));
        ASSERT_EQ(complex.status, VEMTO_STATUS_SUCCESS);
        for (const float2 cell : complex.cells) {
            EXPECT_EQ(cell.x, 15.0f) << "delay " << delay;
            EXPECT_EQ(cell.y, 0.0f) << "delay " << delay;
        }
    }
    // A NaN delay still spoils the sum, as in algorithm 1.
    exact_problem e;
    e.delays = {7.5f - coincident_distance, std::numeric_limits<float>::quiet_NaN()};
    e.weights = {2.0f, 1.0f};
    const auto run = run_exact<float, float>(context.get(), e, 0.0f, 0.0f);
    ASSERT_EQ(run.status, VEMTO_STATUS_SUCCESS);
    for (const float cell : run.cells) EXPECT_TRUE(std::isnan(cell));
}

TEST(Alg2Beta, ZeroOverwritesANanFilledOutputWithoutReadingIt) {
    const default_settings settings;
    das_test::context_owner context;
    exact_problem e;
    e.delays = {7.5f - coincident_distance};
    e.weights = {2.0f};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const float beta : {0.0f, -0.0f, 1e-40f}) {
        const auto run = run_exact<float, float>(context.get(), e, beta, nan);
        ASSERT_EQ(run.status, VEMTO_STATUS_SUCCESS);
        for (const float cell : run.cells) EXPECT_EQ(cell, 15.0f) << "beta " << beta;
    }
    const auto complex =
        run_exact<float2, float2>(context.get(), e, make_float2(-0.0f, 1e-40f), make_float2(nan, nan));
    ASSERT_EQ(complex.status, VEMTO_STATUS_SUCCESS);
    for (const float2 cell : complex.cells) EXPECT_TRUE(cell.x == 15.0f && cell.y == 0.0f);
    // beta (0, 1) counts as non-zero: (15, 0) + i * (3, 4) = (11, 3).
    const auto rotated =
        run_exact<float2, float2>(context.get(), e, make_float2(0.0f, 1.0f), make_float2(3.0f, 4.0f));
    ASSERT_EQ(rotated.status, VEMTO_STATUS_SUCCESS);
    for (const float2 cell : rotated.cells) EXPECT_TRUE(cell.x == 11.0f && cell.y == 3.0f);
}

// ---- statuses in their order, output untouched --------------------------------------------------------

class Alg2Status : public ::testing::Test {
protected:
    void SetUp() override {
        vemto_test::clear_faults();
        ASSERT_EQ(context_.status(), VEMTO_STATUS_SUCCESS);
    }
    void TearDown() override { vemto_test::clear_faults(); }

    size_t live_scratch_blocks() const { return context_.get()->allocator->live_blocks.size(); }

    struct call {
        std::vector<int64_t> input_dims{8, 3, 2, 16};  // [frame][channel][event][sample]
        std::vector<int64_t> input_strides;            // empty: dense
        std::vector<int64_t> output_dims{8, 5};
        vemto_data_type_t input_type = VEMTO_TYPE_FLOAT32;
        vemto_compute_type_t compute_type = VEMTO_COMPUTE_DEFAULT;
        bool orientations = false;
    };

    // Runs one call on small arrays (large enough for the dense shape above) and checks that a
    // refusal left every output cell as it was. `arm` runs right before the call, after the test's
    // own allocations and uploads.
    vemto_error_t run(const call& c, const std::function<void()>& arm = {}) {
        const bool complex =
            c.input_type == VEMTO_TYPE_COMPLEX_FLOAT32 || c.input_type == VEMTO_TYPE_COMPLEX_FLOAT16;
        const vemto_data_type_t output_type = complex ? VEMTO_TYPE_COMPLEX_FLOAT32 : VEMTO_TYPE_FLOAT32;
        const das_test::tensor_desc_owner input_desc(c.input_dims, c.input_strides, c.input_type);
        const das_test::tensor_desc_owner output_desc(c.output_dims, {}, output_type);
        EXPECT_EQ(input_desc.status(), VEMTO_STATUS_SUCCESS);
        EXPECT_EQ(output_desc.status(), VEMTO_STATUS_SUCCESS);
        const std::vector<float3> positions(3, make_float3(0.5f, 0.0f, 0.0f));
        const das_test::device_array<float3> channel_positions(positions);
        const das_test::device_array<float4> orientations(std::vector<float4>(3, make_float4(0, 0, 1, -2)));
        const das_test::device_array<float3> points(std::vector<float3>(5, make_float3(0, 0, 4)));
        const das_test::device_array<float> rows(std::vector<float>(64, 1.0f));
        const das_test::device_array<float2> input(std::vector<float2>(8 * 3 * 2 * 16, make_float2(1, 1)));
        const std::vector<float2> before(64, make_float2(-3.0f, 5.0f));
        const das_test::device_array<float2> output(before);
        const float2 beta = make_float2(0, 0);
        if (arm) arm();
        const vemto_error_t status =
            vemto_das(context_.get(), channel_positions.get(), c.orientations ? orientations.get() : nullptr,
                      0.1f, input_desc.get(), input.get(), points.get(), rows.get(), rows.get(), &beta,
                      output_desc.get(), output.get(), c.compute_type, VEMTO_DAS_ALGORITHM_2);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        if (status != VEMTO_STATUS_SUCCESS) {
            const std::vector<float2> after = output.download();
            for (size_t i = 0; i < after.size(); ++i) {
                EXPECT_TRUE(das_test::same_bits(after[i], before[i]))
                    << "a refused call wrote output cell " << i;
            }
        }
        return status;
    }

    das_test::context_owner context_;
};

TEST_F(Alg2Status, AnswerInTheOrderOfTheChecks) {
    const default_settings settings;
    const struct {
        const char* name;
        call c;
        vemto_error_t expected;
        const char* m = nullptr;
        const char* n = nullptr;
    } cases[] = {
        {"accepted", call{}, VEMTO_STATUS_SUCCESS},
        {"accepted_gated_complex_half",
         call{{8, 3, 2, 16}, {}, {8, 5}, VEMTO_TYPE_COMPLEX_FLOAT16, VEMTO_COMPUTE_DEFAULT, true},
         VEMTO_STATUS_SUCCESS},
        {"three_d_input_after_the_settings", call{{3, 2, 16}, {}, {5}}, VEMTO_STATUS_INVALID_DIMENSIONS},
        {"output_frames_differ", call{{8, 3, 2, 16}, {}, {9, 5}}, VEMTO_STATUS_INVALID_DIMENSIONS},
        {"one_d_output", call{{8, 3, 2, 16}, {}, {40}}, VEMTO_STATUS_INVALID_DIMENSIONS},
        {"sample_stride_before_channel_limit", call{{2, 5000, 1, 16}, {0, 0, 0, 2}, {2, 5}},
         VEMTO_STATUS_INVALID_ARGUMENT},
        {"4097_channels", call{{2, 4097, 1, 16}, {0, 0, 16, 1}, {2, 5}}, VEMTO_STATUS_INVALID_DIMENSIONS},
        {"32768_samples", call{{2, 3, 1, 32768}, {0, 0, 0, 1}, {2, 5}}, VEMTO_STATUS_INVALID_DIMENSIONS},
        {"no_frames", call{{0, 3, 2, 16}, {}, {0, 5}}, VEMTO_STATUS_INVALID_DIMENSIONS},
        {"batch_of_40_has_no_shape", call{{40, 3, 2, 16}, {0, 0, 16, 1}, {40, 5}},
         VEMTO_STATUS_INVALID_ARGUMENT},
        {"half_reduced", call{{8, 3, 2, 16}, {}, {8, 5}, VEMTO_TYPE_FLOAT16, VEMTO_COMPUTE_REDUCED},
         VEMTO_STATUS_UNSUPPORTED_DATA_TYPE},
        {"half_reduced_shape_first",
         call{{40, 3, 2, 16}, {0, 0, 16, 1}, {40, 5}, VEMTO_TYPE_FLOAT16, VEMTO_COMPUTE_REDUCED},
         VEMTO_STATUS_INVALID_ARGUMENT},
        {"complex_half_reduced",
         call{{8, 3, 2, 16}, {}, {8, 5}, VEMTO_TYPE_COMPLEX_FLOAT16, VEMTO_COMPUTE_REDUCED},
         VEMTO_STATUS_UNSUPPORTED_DATA_TYPE},
        {"m_8", call{}, VEMTO_STATUS_INVALID_ARGUMENT, "8"},
        {"m_3", call{}, VEMTO_STATUS_INVALID_ARGUMENT, "3"},
        {"m_3_with_n_8", call{}, VEMTO_STATUS_SUCCESS, "3", "8"},
        {"n_0", call{}, VEMTO_STATUS_INVALID_ARGUMENT, nullptr, "0"},
        {"n_word_is_default", call{}, VEMTO_STATUS_SUCCESS, nullptr, "many"},
        {"n_beyond_32_bits_saturates", call{}, VEMTO_STATUS_SUCCESS, nullptr, "99999999999"},
        {"m_below_32_bits_saturates", call{}, VEMTO_STATUS_SUCCESS, "-99999999999"},
        // Empty extents pass the checks and fail in the packing copy or the launch.
        {"no_points", call{{8, 3, 2, 16}, {}, {8, 0}}, VEMTO_STATUS_CUDA_RUNTIME_ERROR},
        {"no_channels", call{{8, 0, 2, 16}, {}, {8, 5}}, VEMTO_STATUS_CUDA_RUNTIME_ERROR},
        {"no_samples", call{{8, 3, 2, 0}, {}, {8, 5}}, VEMTO_STATUS_CUDA_RUNTIME_ERROR},
    };
    for (const auto& c : cases) {
        const scoped_env m("VEMTO_ALG2_M", c.m ? std::optional<std::string>(c.m) : std::nullopt);
        const scoped_env n("VEMTO_ALG2_N", c.n ? std::optional<std::string>(c.n) : std::nullopt);
        EXPECT_EQ(run(c.c), c.expected) << c.name;
        EXPECT_EQ(live_scratch_blocks(), 0u) << c.name << ": a scratch block was not handed back";
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.name << ": the call left an error pending";
    }
}

TEST_F(Alg2Status, NullArraysAnswerNullPointerBeforeAnyWork) {
    const das_test::tensor_desc_owner input_desc({8, 3, 2, 16}, {}, VEMTO_TYPE_FLOAT32);
    const das_test::tensor_desc_owner output_desc({8, 5}, {}, VEMTO_TYPE_FLOAT32);
    const das_test::device_array<float3> vectors(std::vector<float3>(8, make_float3(0, 0, 4)));
    const das_test::device_array<float> rows(std::vector<float>(64, 1.0f));
    const das_test::device_array<float> input(std::vector<float>(8 * 3 * 2 * 16, 1.0f));
    const std::vector<float> before(40, -3.0f);
    const das_test::device_array<float> output(before);
    const float beta = 0;
    for (int missing = 0; missing < 6; ++missing) {
        const auto pass = [&](int index, auto* pointer) { return missing == index ? nullptr : pointer; };
        EXPECT_EQ(vemto_das(context_.get(), pass(0, vectors.get()), nullptr, 0.0f, input_desc.get(),
                            pass(1, input.get()), pass(2, vectors.get()), pass(3, rows.get()),
                            pass(4, rows.get()), &beta, output_desc.get(), pass(5, output.get()),
                            VEMTO_COMPUTE_DEFAULT, VEMTO_DAS_ALGORITHM_2),
                  VEMTO_STATUS_NULL_POINTER)
            << "array " << missing;
        EXPECT_EQ(live_scratch_blocks(), 0u);
    }
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<float> after = output.download();
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i], before[i]) << "cell " << i;
}

TEST_F(Alg2Status, ADoublePrecisionInputHasNoAlgorithmTwo) {
    const das_test::tensor_desc_owner input_desc({8, 3, 2, 16}, {}, VEMTO_TYPE_FLOAT64);
    const das_test::tensor_desc_owner output_desc({8, 5}, {}, VEMTO_TYPE_FLOAT64);
    const das_test::device_array<double> input(8 * 3 * 2 * 16);
    const das_test::device_array<double> output(40);
    const das_test::device_array<float3> vectors(8);
    const das_test::device_array<float> rows(64);
    const double beta = 0;
    EXPECT_EQ(vemto_das(context_.get(), vectors.get(), nullptr, 0.0f, input_desc.get(), input.get(),
                        vectors.get(), rows.get(), rows.get(), &beta, output_desc.get(), output.get(),
                        VEMTO_COMPUTE_DEFAULT, VEMTO_DAS_ALGORITHM_2),
              VEMTO_STATUS_UNSUPPORTED_DATA_TYPE);
}

// ---- injected platform failures -------------------------------------------------------------------------

struct fault_case {
    const char* name;
    const char* function;
    int nth_call;
    int repeated;
    cudaError_t error;
};

// The order of a call's platform work: the channel-position upload, the scratch allocation, the
// copy engine's table upload and kernel, the cache preference, then the algorithm-2 kernel.
const fault_case fault_cases[] = {
    {"position_upload", "cudaMemcpyToSymbolAsync", 1, 1, cudaErrorInvalidValue},
    // The caching allocator retries a failed cudaMalloc once after freeing its cache.
    {"scratch_allocation", "cudaMalloc", 1, 2, cudaErrorMemoryAllocation},
    {"copy_upload", "cudaMemcpyAsync", 1, 1, cudaErrorInvalidValue},
    {"copy_kernel_launch", "cudaLaunchKernel", 1, 1, cudaErrorInvalidValue},
    {"cache_configuration", "cudaFuncSetCacheConfig", 1, 1, cudaErrorInvalidValue},
    {"kernel_launch", "cudaLaunchKernel", 2, 1, cudaErrorInvalidValue},
};

void PrintTo(const fault_case& c, std::ostream* os) {
    *os << c.name;
}

class Alg2Faults : public Alg2Status, public ::testing::WithParamInterface<fault_case> {};

TEST_P(Alg2Faults, AnswerRuntimeErrorAndHandTheScratchBlockBack) {
    VEMTO_REQUIRE_EMULATOR();
    const default_settings settings;
    const fault_case& c = GetParam();
    const auto arm = [&] {
        for (int i = 0; i < c.repeated; ++i) vemto_test::inject_fault(c.function, c.nth_call + i, c.error);
    };
    EXPECT_EQ(run(call{}, arm), VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    vemto_test::clear_faults();
    EXPECT_EQ(live_scratch_blocks(), 0u) << "a scratch block was not handed back";
    // The failure was answered and taken off the thread: the next call works.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(run(call{}), VEMTO_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Platform, Alg2Faults, ::testing::ValuesIn(fault_cases),
                         [](const ::testing::TestParamInfo<fault_case>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Alg2Status, AnErrorLeftPendingByTheCallerIsLeftAndNothingIsEnqueued) {
    VEMTO_REQUIRE_EMULATOR();
    const default_settings settings;
    int value = 0;
    int* device_value = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&device_value), sizeof(int)), cudaSuccess);
    // A refused copy of the test's own leaves its error pending on this thread.
    const auto arm = [&] {
        vemto_test::inject_fault("cudaMemcpyAsync", 1, cudaErrorInvalidValue);
        EXPECT_NE(cudaMemcpyAsync(device_value, &value, sizeof(int), cudaMemcpyHostToDevice, nullptr),
                  cudaSuccess);
    };
    EXPECT_EQ(run(call{}, arm), VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    EXPECT_EQ(live_scratch_blocks(), 0u);
    // The caller's error is still there for the caller to read; then calls work again.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(run(call{}), VEMTO_STATUS_SUCCESS);
    cudaFree(device_value);
}

}  // namespace
