// Every status of vemto_das and vemto_das_sparse and the order in which they are decided, the
// tile-size variable, the profiling ranges, and injected platform failures with every scratch
// block handed back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/context.h"
#include "das/das_test_support.h"
#include "support/nvtx_recording.h"
#include "support/offset_pointer.h"
#include "support/platform.h"

namespace {

using das_test::device_array;
using das_test::scoped_env;
using das_test::tensor_desc_owner;

// One call, described by what differs from a valid dense float call on [2][3][2][16] traces and a
// [2][10] output. Empty strides are dense.
struct call_spec {
    bool sparse = false;
    bool null_context = false;
    bool null_input_desc = false;
    bool null_output_desc = false;
    bool null_beta = false;
    std::vector<int64_t> input_dims{2, 3, 2, 16};
    std::vector<int64_t> input_strides;
    vemto_data_type_t input_type = VEMTO_TYPE_FLOAT32;
    std::vector<int64_t> output_dims{2, 10};
    std::vector<int64_t> output_strides;
    vemto_data_type_t output_type = VEMTO_TYPE_FLOAT32;
    int num_sparse = 2;
    int compute_type = VEMTO_COMPUTE_DEFAULT;
    uint32_t algorithm = VEMTO_DAS_ALGORITHM_1;
    std::optional<std::string> tile_size;  // VEMTO_ALG1_TILE_SIZE; nullopt: unset
    bool orientations = false;
    // Which device array is passed as null (-1: none).
    int null_array = -1;
    // Which device array (counted the same way) is passed `misalignment` bytes past its start.
    int misaligned_array = -1;
    size_t misalignment = 0;
};

// The device arrays of a call, in the order call_spec::null_array and misaligned_array count them.
constexpr const char* array_names[] = {
    "channel_positions", "input",  "points",         "point_delays",
    "point_weights",     "output", "sparse_indices", "channel_orientations"};
constexpr int orientations_array = 7;

// Device arrays large enough for every call of this file; the output pointer lies in the middle of
// its block so that negative frame strides stay inside it.
class DasStatus : public vemto_test::PlatformTest {
protected:
    static constexpr size_t array_elements = 1 << 16;
    static constexpr size_t output_origin = 1 << 14;

    void SetUp() override {
        vemto_test::PlatformTest::SetUp();
        context_ = std::make_unique<das_test::context_owner>();
        ASSERT_EQ(context_->status(), VEMTO_STATUS_SUCCESS);
        std::vector<float3> positions(array_elements);
        for (size_t i = 0; i < positions.size(); ++i)
            positions[i] = make_float3(0.5f * (i % 7), 0.0f, 5.0f + (i % 3));
        positions_ = std::make_unique<device_array<float3>>(positions);
        orientations_ = std::make_unique<device_array<float4>>(
            std::vector<float4>(array_elements, make_float4(0, 0, 1, 0.5f)));
        rows_ = std::make_unique<device_array<float>>(std::vector<float>(array_elements, 0.5f));
        indices_ = std::make_unique<device_array<int>>(std::vector<int>(array_elements, 1));
        // 16-byte elements at most: the input and output blocks hold every element type.
        input_ = std::make_unique<device_array<double2>>(
            std::vector<double2>(array_elements, make_double2(0.25, 0.5)));
        output_ =
            std::make_unique<device_array<double2>>(std::vector<double2>(array_elements, make_double2(0, 0)));
    }
    void TearDown() override {
        input_.reset();
        output_.reset();
        positions_.reset();
        orientations_.reset();
        rows_.reset();
        indices_.reset();
        context_.reset();
        vemto_test::PlatformTest::TearDown();
    }

    vemto_context* context() const { return context_->get(); }

    vemto_error_t call(const call_spec& spec) {
        const scoped_env tile(das_test::tile_size_variable, spec.tile_size);
        const tensor_desc_owner input_desc(spec.input_dims, spec.input_strides, spec.input_type);
        const tensor_desc_owner output_desc(spec.output_dims, spec.output_strides, spec.output_type);
        EXPECT_EQ(input_desc.status(), VEMTO_STATUS_SUCCESS);
        EXPECT_EQ(output_desc.status(), VEMTO_STATUS_SUCCESS);
        const double2 beta_storage = make_double2(0.0, 0.0);
        const void* beta = spec.null_beta ? nullptr : &beta_storage;
        vemto_context* ctx = spec.null_context ? nullptr : context();
        const vemto_tensor_desc* in = spec.null_input_desc ? nullptr : input_desc.get();
        const vemto_tensor_desc* out = spec.null_output_desc ? nullptr : output_desc.get();
        // The element size of the output decides where the middle of the block is.
        const size_t output_bytes =
            vemto_type_size(spec.output_type) == 0 ? 4 : vemto_type_size(spec.output_type);
        void* output = reinterpret_cast<char*>(output_->get()) + output_origin * output_bytes;
        const auto algorithm = static_cast<vemto_das_algorithm_t>(spec.algorithm);
        const auto compute_type = static_cast<vemto_compute_type_t>(spec.compute_type);
        const auto array = [&](int index, auto* pointer) {
            if (spec.null_array == index) return decltype(pointer){nullptr};
            return spec.misaligned_array == index ? vemto_test::bytes_past(pointer, spec.misalignment)
                                                  : pointer;
        };
        const float4* orientations =
            spec.orientations ? array(orientations_array, orientations_->get()) : nullptr;
        const float3* positions = array(0, positions_->get());
        const void* input = array(1, static_cast<const void*>(input_->get()));
        const float3* points = array(2, positions_->get());
        const float* delays = array(3, rows_->get());
        const float* weights = array(4, rows_->get());
        output = array(5, output);
        const int* indices = array(6, indices_->get());
        vemto_error_t status;
        if (spec.sparse) {
            status = vemto_das_sparse(ctx, positions, orientations, 0.01f, in, input, points, delays, weights,
                                      spec.num_sparse, indices, beta, out, output, compute_type, algorithm);
        } else {
            status = vemto_das(ctx, positions, orientations, 0.01f, in, input, points, delays, weights, beta,
                               out, output, compute_type, algorithm);
        }
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        return status;
    }

    // Scratch blocks still handed out by the context's allocator.
    size_t live_scratch_blocks() const { return context()->allocator->live_blocks.size(); }

    std::unique_ptr<das_test::context_owner> context_;
    std::unique_ptr<device_array<float3>> positions_;
    std::unique_ptr<device_array<float4>> orientations_;
    std::unique_ptr<device_array<float>> rows_;
    std::unique_ptr<device_array<int>> indices_;
    std::unique_ptr<device_array<double2>> input_;
    std::unique_ptr<device_array<double2>> output_;
};

struct status_case {
    const char* name;
    call_spec spec;
    vemto_error_t expected;
};

template <typename Change>
call_spec with(Change change) {
    call_spec spec;
    change(spec);
    return spec;
}

constexpr int64_t two_to_31 = int64_t{1} << 31;
constexpr int64_t two_to_30 = int64_t{1} << 30;

// Statuses in the order the checks run: context, device (see DeviceMismatch), descriptors,
// pairing, beta, 32-bit rule, selector, shapes, row offsets, num_sparse, tile size, compute type,
// launch. Each row that combines two faults shows which check comes first.
const status_case status_cases[] = {
    {"valid_dense", call_spec{}, VEMTO_STATUS_SUCCESS},
    {"valid_sparse", with([](call_spec& s) { s.sparse = true; }), VEMTO_STATUS_SUCCESS},
    {"valid_gated", with([](call_spec& s) { s.orientations = true; }), VEMTO_STATUS_SUCCESS},
    // context and descriptors
    {"null_context_before_null_descriptors",
     with([](call_spec& s) { s.null_context = s.null_input_desc = s.null_output_desc = true; }),
     VEMTO_STATUS_INVALID_HANDLE},
    {"null_input_descriptor", with([](call_spec& s) { s.null_input_desc = true; }),
     VEMTO_STATUS_NULL_POINTER},
    {"null_output_descriptor", with([](call_spec& s) { s.null_output_desc = true; }),
     VEMTO_STATUS_NULL_POINTER},
    {"sparse_null_output_descriptor", with([](call_spec& s) { s.sparse = s.null_output_desc = true; }),
     VEMTO_STATUS_NULL_POINTER},
    // pairing of element types
    {"half_input_float_output", with([](call_spec& s) { s.input_type = VEMTO_TYPE_FLOAT16; }),
     VEMTO_STATUS_SUCCESS},
    {"complex_half_input_complex_float_output", with([](call_spec& s) {
         s.input_type = VEMTO_TYPE_COMPLEX_FLOAT16;
         s.output_type = VEMTO_TYPE_COMPLEX_FLOAT32;
     }),
     VEMTO_STATUS_SUCCESS},
    {"complex_double_pair",
     with([](call_spec& s) { s.input_type = s.output_type = VEMTO_TYPE_COMPLEX_FLOAT64; }),
     VEMTO_STATUS_SUCCESS},
    {"half_output", with([](call_spec& s) { s.input_type = s.output_type = VEMTO_TYPE_FLOAT16; }),
     VEMTO_STATUS_UNSUPPORTED_DATA_TYPE},
    {"complex_half_output",
     with([](call_spec& s) { s.input_type = s.output_type = VEMTO_TYPE_COMPLEX_FLOAT16; }),
     VEMTO_STATUS_UNSUPPORTED_DATA_TYPE},
    {"float_to_double", with([](call_spec& s) { s.output_type = VEMTO_TYPE_FLOAT64; }),
     VEMTO_STATUS_UNSUPPORTED_DATA_TYPE},
    {"complex_float_to_float", with([](call_spec& s) { s.input_type = VEMTO_TYPE_COMPLEX_FLOAT32; }),
     VEMTO_STATUS_UNSUPPORTED_DATA_TYPE},
    {"int16_input", with([](call_spec& s) { s.input_type = VEMTO_TYPE_INT16; }),
     VEMTO_STATUS_UNSUPPORTED_DATA_TYPE},
    {"int32_input", with([](call_spec& s) { s.input_type = s.output_type = VEMTO_TYPE_INT32; }),
     VEMTO_STATUS_UNSUPPORTED_DATA_TYPE},
    {"mismatch_before_null_beta_and_selector", with([](call_spec& s) {
         s.output_type = VEMTO_TYPE_FLOAT64;
         s.null_beta = true;
         s.algorithm = 3;
     }),
     VEMTO_STATUS_UNSUPPORTED_DATA_TYPE},
    // beta
    {"null_beta", with([](call_spec& s) { s.null_beta = true; }), VEMTO_STATUS_NULL_POINTER},
    {"sparse_null_beta", with([](call_spec& s) { s.sparse = s.null_beta = true; }),
     VEMTO_STATUS_NULL_POINTER},
    {"null_beta_before_32_bit_rule", with([](call_spec& s) {
         s.null_beta = true;
         s.input_strides = {two_to_31, 32, 16, 1};
     }),
     VEMTO_STATUS_NULL_POINTER},
    // 32-bit index rule
    {"input_fails_32_bit_rule", with([](call_spec& s) {
         s.input_strides = {two_to_31, 32, 16, 1};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    {"output_fails_32_bit_rule", with([](call_spec& s) {
         s.output_strides = {two_to_31, 1};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    {"32_bit_rule_before_selector", with([](call_spec& s) {
         s.input_strides = {two_to_31, 32, 16, 1};
         s.algorithm = 3;
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    // selector
    {"selector_0", with([](call_spec& s) { s.algorithm = 0; }), VEMTO_STATUS_SUCCESS},
    {"selector_3", with([](call_spec& s) { s.algorithm = 3; }), VEMTO_STATUS_INVALID_ARGUMENT},
    {"selector_5", with([](call_spec& s) { s.algorithm = 5; }), VEMTO_STATUS_INVALID_ARGUMENT},
    {"selector_negative", with([](call_spec& s) { s.algorithm = 0xFFFFFFFFu; }),
     VEMTO_STATUS_INVALID_ARGUMENT},
    {"selector_2", with([](call_spec& s) { s.algorithm = 2; }), VEMTO_STATUS_SUCCESS},
    {"selector_4_real_data", with([](call_spec& s) { s.algorithm = 4; }), VEMTO_STATUS_UNSUPPORTED_DATA_TYPE},
    {"double_selector_2", with([](call_spec& s) {
         s.input_type = s.output_type = VEMTO_TYPE_FLOAT64;
         s.algorithm = 2;
     }),
     VEMTO_STATUS_UNSUPPORTED_DATA_TYPE},
    {"double_selector_3", with([](call_spec& s) {
         s.input_type = s.output_type = VEMTO_TYPE_FLOAT64;
         s.algorithm = 3;
     }),
     VEMTO_STATUS_UNSUPPORTED_DATA_TYPE},
    {"complex_double_selector_negative", with([](call_spec& s) {
         s.input_type = s.output_type = VEMTO_TYPE_COMPLEX_FLOAT64;
         s.algorithm = 0xFFFFFFFFu;
     }),
     VEMTO_STATUS_UNSUPPORTED_DATA_TYPE},
    {"sparse_selector_2", with([](call_spec& s) {
         s.sparse = true;
         s.algorithm = 2;
     }),
     VEMTO_STATUS_INVALID_ARGUMENT},
    {"sparse_selector_4", with([](call_spec& s) {
         s.sparse = true;
         s.algorithm = 4;
     }),
     VEMTO_STATUS_INVALID_ARGUMENT},
    {"sparse_double_selector_2", with([](call_spec& s) {
         s.sparse = true;
         s.input_type = s.output_type = VEMTO_TYPE_FLOAT64;
         s.algorithm = 2;
     }),
     VEMTO_STATUS_INVALID_ARGUMENT},
    {"selector_before_shapes", with([](call_spec& s) {
         s.algorithm = 3;
         s.input_dims = {1, 2, 3, 2, 16};
     }),
     VEMTO_STATUS_INVALID_ARGUMENT},
    // shapes
    {"input_rank_2", with([](call_spec& s) {
         s.input_dims = {3, 16};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    {"input_rank_5", with([](call_spec& s) {
         s.input_dims = {1, 2, 3, 2, 16};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    {"batched_output_rank_1", with([](call_spec& s) { s.output_dims = {2}; }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    {"batched_output_frames_differ", with([](call_spec& s) {
         s.output_dims = {3, 10};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    {"unbatched_output_first_axis_is_points", with([](call_spec& s) {
         s.input_dims = {3, 2, 16};
         s.output_dims = {2, 10};
     }),
     VEMTO_STATUS_SUCCESS},
    {"sample_stride_2", with([](call_spec& s) {
         s.input_strides = {192, 64, 32, 2};
     }),
     VEMTO_STATUS_INVALID_ARGUMENT},
    {"sample_stride_0_single_sample", with([](call_spec& s) {
         s.input_dims = {2, 3, 2, 1};
         s.input_strides = {6, 2, 1, 0};
     }),
     VEMTO_STATUS_INVALID_ARGUMENT},
    {"shape_before_sample_stride", with([](call_spec& s) {
         s.output_dims = {3, 10};
         s.input_strides = {192, 64, 32, 2};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    // output layout: packed point axes, frames at least a frame of points apart
    {"point_axes_not_packed", with([](call_spec& s) {
         s.output_dims = {2, 2, 5};
         s.output_strides = {10, 1, 2};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    {"point_axis_of_extent_1_any_stride", with([](call_spec& s) {
         s.output_dims = {2, 1, 10};
         s.output_strides = {10, 999, 1};
     }),
     VEMTO_STATUS_SUCCESS},
    {"frames_overlap", with([](call_spec& s) {
         s.output_strides = {5, 1};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    {"frames_in_reverse", with([](call_spec& s) {
         s.output_strides = {-10, 1};
     }),
     VEMTO_STATUS_SUCCESS},
    {"frames_padded", with([](call_spec& s) {
         s.output_strides = {13, 1};
     }),
     VEMTO_STATUS_SUCCESS},
    {"single_frame_any_stride", with([](call_spec& s) {
         s.input_dims = {1, 3, 2, 16};
         s.output_dims = {1, 10};
         s.output_strides = {0, 1};
     }),
     VEMTO_STATUS_SUCCESS},
    {"layout_before_sample_stride", with([](call_spec& s) {
         s.output_strides = {5, 1};
         s.input_strides = {192, 64, 32, 2};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    // rows addressed with 32-bit offsets: rows times points at most 2^31 - 1
    {"dense_rows_too_many", with([](call_spec& s) {
         s.input_dims = {1, 3, 2};
         s.output_dims = {two_to_30};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    {"dense_rows_before_tile_size", with([](call_spec& s) {
         s.input_dims = {1, 3, 2};
         s.output_dims = {two_to_30};
         s.tile_size = "3";
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    {"sparse_rows_too_many", with([](call_spec& s) {
         s.sparse = true;
         s.num_sparse = 3;
         s.input_dims = {1, 1, 2};
         s.output_dims = {two_to_30};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    // num_sparse
    {"num_sparse_0", with([](call_spec& s) {
         s.sparse = true;
         s.num_sparse = 0;
     }),
     VEMTO_STATUS_INVALID_ARGUMENT},
    {"num_sparse_negative", with([](call_spec& s) {
         s.sparse = true;
         s.num_sparse = -3;
     }),
     VEMTO_STATUS_INVALID_ARGUMENT},
    {"num_sparse_above_num_events", with([](call_spec& s) {
         s.sparse = true;
         s.num_sparse = 5;
     }),
     VEMTO_STATUS_SUCCESS},
    {"shape_before_num_sparse", with([](call_spec& s) {
         s.sparse = true;
         s.num_sparse = 0;
         s.input_dims = {1, 2, 3, 2, 16};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    {"num_sparse_before_tile_size", with([](call_spec& s) {
         s.sparse = true;
         s.num_sparse = 0;
         s.tile_size = "letters";
     }),
     VEMTO_STATUS_INVALID_ARGUMENT},
    // compute type
    {"float_reduced", with([](call_spec& s) { s.compute_type = VEMTO_COMPUTE_REDUCED; }),
     VEMTO_STATUS_SUCCESS},
    {"float_single", with([](call_spec& s) { s.compute_type = VEMTO_COMPUTE_SINGLE; }), VEMTO_STATUS_SUCCESS},
    {"float_unknown_compute_type", with([](call_spec& s) { s.compute_type = 7; }), VEMTO_STATUS_SUCCESS},
    {"half_reduced", with([](call_spec& s) {
         s.input_type = VEMTO_TYPE_FLOAT16;
         s.compute_type = VEMTO_COMPUTE_REDUCED;
     }),
     VEMTO_STATUS_UNSUPPORTED_DATA_TYPE},
    {"sparse_complex_half_reduced", with([](call_spec& s) {
         s.sparse = true;
         s.input_type = VEMTO_TYPE_COMPLEX_FLOAT16;
         s.output_type = VEMTO_TYPE_COMPLEX_FLOAT32;
         s.compute_type = VEMTO_COMPUTE_REDUCED;
     }),
     VEMTO_STATUS_UNSUPPORTED_DATA_TYPE},
    {"double_reduced", with([](call_spec& s) {
         s.input_type = s.output_type = VEMTO_TYPE_FLOAT64;
         s.compute_type = VEMTO_COMPUTE_REDUCED;
     }),
     VEMTO_STATUS_UNSUPPORTED_DATA_TYPE},
    {"complex_double_single", with([](call_spec& s) {
         s.input_type = s.output_type = VEMTO_TYPE_COMPLEX_FLOAT64;
         s.compute_type = VEMTO_COMPUTE_SINGLE;
     }),
     VEMTO_STATUS_SUCCESS},
    {"half_single", with([](call_spec& s) {
         s.input_type = VEMTO_TYPE_FLOAT16;
         s.compute_type = VEMTO_COMPUTE_SINGLE;
     }),
     VEMTO_STATUS_SUCCESS},
    {"tile_size_before_compute_type", with([](call_spec& s) {
         s.input_type = VEMTO_TYPE_FLOAT16;
         s.compute_type = VEMTO_COMPUTE_REDUCED;
         s.tile_size = "3";
     }),
     VEMTO_STATUS_INVALID_ARGUMENT},
    // empty work reaches the launch, which refuses an empty grid
    {"no_frames", with([](call_spec& s) {
         s.input_dims = {0, 3, 2, 16};
         s.output_dims = {0, 10};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    {"no_frames_with_tile_size", with([](call_spec& s) {
         s.input_dims = {0, 3, 2, 16};
         s.output_dims = {0, 10};
         s.tile_size = "4";
     }),
     VEMTO_STATUS_CUDA_RUNTIME_ERROR},
    {"no_points", with([](call_spec& s) {
         s.output_dims = {2, 0};
     }),
     VEMTO_STATUS_CUDA_RUNTIME_ERROR},
    {"no_points_axes_not_packed", with([](call_spec& s) {
         s.output_dims = {2, 3, 0};
         s.output_strides = {0, 7, 1};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    {"no_points_packed", with([](call_spec& s) {
         s.output_dims = {2, 0};
         s.compute_type = VEMTO_COMPUTE_REDUCED;
     }),
     VEMTO_STATUS_CUDA_RUNTIME_ERROR},
    {"more_block_rows_than_the_grid_allows", with([](call_spec& s) {
         s.input_dims = {65536, 1, 1, 2};
         s.output_dims = {65536, 1};
         s.tile_size = "1";
     }),
     VEMTO_STATUS_CUDA_RUNTIME_ERROR},
};

void PrintTo(const status_case& c, std::ostream* os) { *os << c.name; }

class DasStatusTable : public DasStatus, public ::testing::WithParamInterface<status_case> {};

TEST_P(DasStatusTable, AnswersWithTheFirstFailingCheck) {
    const status_case& c = GetParam();
    EXPECT_EQ(call(c.spec), c.expected);
    EXPECT_EQ(live_scratch_blocks(), 0u) << "a scratch block was not handed back";
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the call left a runtime error pending";
}

INSTANTIATE_TEST_SUITE_P(Checks, DasStatusTable, ::testing::ValuesIn(status_cases),
                         [](const ::testing::TestParamInfo<status_case>& info) {
                             return std::string(info.param.name);
                         });

// VEMTO_ALG1_TILE_SIZE is scanned like "%d" (white space, sign, digits, the rest ignored); only
// 1, 2, 4, 8 and 16 are tile sizes.
struct tile_case {
    const char* value;
    vemto_error_t expected;
};

const tile_case tile_cases[] = {
    {"16", VEMTO_STATUS_SUCCESS},
    {" 4", VEMTO_STATUS_SUCCESS},
    {"\t+2", VEMTO_STATUS_SUCCESS},
    {"8letters", VEMTO_STATUS_SUCCESS},
    {"1", VEMTO_STATUS_SUCCESS},
    {"", VEMTO_STATUS_INVALID_ARGUMENT},
    {"letters", VEMTO_STATUS_INVALID_ARGUMENT},
    {"+", VEMTO_STATUS_INVALID_ARGUMENT},
    {"3", VEMTO_STATUS_INVALID_ARGUMENT},
    {"12", VEMTO_STATUS_INVALID_ARGUMENT},
    {"-4", VEMTO_STATUS_INVALID_ARGUMENT},
    {"-1", VEMTO_STATUS_INVALID_ARGUMENT},
    {"0", VEMTO_STATUS_INVALID_DIMENSIONS},
    {"32", VEMTO_STATUS_INVALID_DIMENSIONS},
    {"64", VEMTO_STATUS_INVALID_DIMENSIONS},
    {"-2147483648", VEMTO_STATUS_INVALID_DIMENSIONS},
    {"0x8", VEMTO_STATUS_INVALID_DIMENSIONS},
    {"4294967297", VEMTO_STATUS_INVALID_DIMENSIONS},  // beyond 32 bits: far above 16, not 1
    {"99999999999999999999999", VEMTO_STATUS_INVALID_DIMENSIONS},
    {"-4294967296", VEMTO_STATUS_INVALID_ARGUMENT},  // beyond 32 bits: no power of two
};

void PrintTo(const tile_case& c, std::ostream* os) { *os << '"' << c.value << '"'; }

class DasTileSizeVariable : public DasStatus,
                            public ::testing::WithParamInterface<std::tuple<tile_case, bool>> {};

TEST_P(DasTileSizeVariable, IsScannedAndTested) {
    const tile_case& c = std::get<0>(GetParam());
    call_spec spec;
    spec.sparse = std::get<1>(GetParam());
    spec.tile_size = std::string(c.value);
    EXPECT_EQ(call(spec), c.expected) << "VEMTO_ALG1_TILE_SIZE=\"" << c.value << "\"";
}

INSTANTIATE_TEST_SUITE_P(Values, DasTileSizeVariable,
                         ::testing::Combine(::testing::ValuesIn(tile_cases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<DasTileSizeVariable::ParamType>& info) {
                             return "case" + std::to_string(info.index);
                         });

// With one point, a call needs ceil(frames / tile size) block rows, at most 65535; so the tile size
// that the batch size gives shows in which batches still launch: the largest power of two not
// above the batch, at most 16 for dense calls (8 for complex double) and 8 for sparse ones.
struct grid_case {
    const char* name;
    vemto_data_type_t type;
    bool sparse;
    int64_t frames;
    std::optional<std::string> tile_size;
    vemto_error_t expected;
};

const grid_case grid_cases[] = {
    {"dense_float_16_frames_per_thread", VEMTO_TYPE_FLOAT32, false, 65535 * 16, std::nullopt,
     VEMTO_STATUS_SUCCESS},
    {"dense_float_one_frame_too_many", VEMTO_TYPE_FLOAT32, false, 65535 * 16 + 1, std::nullopt,
     VEMTO_STATUS_CUDA_RUNTIME_ERROR},
    {"dense_double_16_frames_per_thread", VEMTO_TYPE_FLOAT64, false, 65535 * 8 + 1, std::nullopt,
     VEMTO_STATUS_SUCCESS},
    {"dense_complex_double_8_frames_per_thread", VEMTO_TYPE_COMPLEX_FLOAT64, false, 65535 * 8 + 1,
     std::nullopt, VEMTO_STATUS_CUDA_RUNTIME_ERROR},
    {"sparse_half_8_frames_per_thread", VEMTO_TYPE_FLOAT16, true, 65535 * 8, std::nullopt,
     VEMTO_STATUS_SUCCESS},
    {"sparse_half_one_frame_too_many", VEMTO_TYPE_FLOAT16, true, 65535 * 8 + 1, std::nullopt,
     VEMTO_STATUS_CUDA_RUNTIME_ERROR},
    {"sparse_16_through_the_variable", VEMTO_TYPE_FLOAT32, true, 65535 * 8 + 1, std::string("16"),
     VEMTO_STATUS_SUCCESS},
    {"dense_2_frames_per_thread", VEMTO_TYPE_FLOAT32, false, 65535 * 2, std::string("2"),
     VEMTO_STATUS_SUCCESS},
    {"dense_1_frame_per_thread", VEMTO_TYPE_FLOAT32, false, 65536, std::string("1"),
     VEMTO_STATUS_CUDA_RUNTIME_ERROR},
};

void PrintTo(const grid_case& c, std::ostream* os) { *os << c.name; }

class DasGridRows : public vemto_test::PlatformTest, public ::testing::WithParamInterface<grid_case> {};

TEST_P(DasGridRows, FollowTheTileSize) {
    const grid_case& c = GetParam();
    das_test::context_owner context;
    ASSERT_EQ(context.status(), VEMTO_STATUS_SUCCESS);
    const scoped_env tile(das_test::tile_size_variable, c.tile_size);
    // One channel, one event, one sample per frame: no tap is ever in range.
    const vemto_data_type_t output_type = c.type == VEMTO_TYPE_FLOAT16 ? VEMTO_TYPE_FLOAT32 : c.type;
    const tensor_desc_owner input_desc({c.frames, 1, 1, 1}, {}, c.type);
    const tensor_desc_owner output_desc({c.frames, 1}, {}, output_type);
    device_array<char> input(static_cast<size_t>(c.frames) * vemto_type_size(c.type));
    device_array<char> output(static_cast<size_t>(c.frames) * vemto_type_size(output_type));
    const device_array<float3> positions(std::vector<float3>(1, make_float3(0, 0, 1)));
    const device_array<float> rows(std::vector<float>(1, 1.0f));
    const device_array<int> indices(std::vector<int>(1, 0));
    const double2 beta = make_double2(0, 0);
    const vemto_error_t status =
        c.sparse ? vemto_das_sparse(context.get(), positions.get(), nullptr, 0.0f, input_desc.get(),
                                    input.get(), positions.get(), rows.get(), rows.get(), 1, indices.get(),
                                    &beta, output_desc.get(), output.get(), VEMTO_COMPUTE_DEFAULT,
                                    VEMTO_DAS_ALGORITHM_DEFAULT)
                 : vemto_das(context.get(), positions.get(), nullptr, 0.0f, input_desc.get(), input.get(),
                             positions.get(), rows.get(), rows.get(), &beta, output_desc.get(), output.get(),
                             VEMTO_COMPUTE_DEFAULT, VEMTO_DAS_ALGORITHM_DEFAULT);
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(Batches, DasGridRows, ::testing::ValuesIn(grid_cases),
                         [](const ::testing::TestParamInfo<grid_case>& info) {
                             return std::string(info.param.name);
                         });

class DasDevice : public vemto_test::PlatformTest {};

TEST_F(DasDevice, CheckComesBeforeTheDescriptorTest) {
    VEMTO_REQUIRE_EMULATOR();
    vemto_test::configure_devices({80, 80});
    das_test::context_owner on_device_0;
    ASSERT_EQ(on_device_0.status(), VEMTO_STATUS_SUCCESS);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    const double beta = 0.0;
    for (const bool sparse : {false, true}) {
        const vemto_error_t status =
            sparse
                ? vemto_das_sparse(on_device_0.get(), nullptr, nullptr, 0.0f, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, 1, nullptr, &beta, nullptr, nullptr,
                                   VEMTO_COMPUTE_DEFAULT, VEMTO_DAS_ALGORITHM_1)
                : vemto_das(on_device_0.get(), nullptr, nullptr, 0.0f, nullptr, nullptr, nullptr, nullptr,
                            nullptr, &beta, nullptr, nullptr, VEMTO_COMPUTE_DEFAULT, VEMTO_DAS_ALGORITHM_1);
        EXPECT_EQ(status, VEMTO_STATUS_DEVICE_MISMATCH) << (sparse ? "sparse" : "dense");
    }
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

// ---- profiling ranges ---------------------------------------------------------------------------

struct range_case {
    const char* name;
    call_spec spec;
    std::vector<std::pair<std::string, int>> ranges;  // name and nesting level, in opening order
};

const range_case range_cases[] = {
    {"dense_in_place", call_spec{}, {{"das", 0}, {"das_alg1_launch", 1}, {"das_alg1_kernel", 2}}},
    // The stride of an axis of extent 1 never moves the address: such inputs are read in place.
    {"one_event_any_event_stride",
     with([](call_spec& s) {
         s.input_dims = {2, 3, 1, 16};
         s.input_strides = {48, 16, 999, 1};
     }),
     {{"das", 0}, {"das_alg1_launch", 1}, {"das_alg1_kernel", 2}}},
    {"one_channel_any_channel_stride",
     with([](call_spec& s) {
         s.input_dims = {2, 1, 2, 16};
         s.input_strides = {32, 5000, 16, 1};
     }),
     {{"das", 0}, {"das_alg1_launch", 1}, {"das_alg1_kernel", 2}}},
    {"one_frame_any_frame_stride",
     with([](call_spec& s) {
         s.input_dims = {1, 3, 2, 16};
         s.input_strides = {7777, 32, 16, 1};
         s.output_dims = {1, 10};
     }),
     {{"das", 0}, {"das_alg1_launch", 1}, {"das_alg1_kernel", 2}}},
    {"double_in_place",
     with([](call_spec& s) { s.input_type = s.output_type = VEMTO_TYPE_FLOAT64; }),
     {{"das", 0}, {"das_alg1_launch", 1}, {"das_alg1_kernel", 2}}},
    {"complex_double_unknown_compute_type_in_place",
     with([](call_spec& s) {
         s.input_type = s.output_type = VEMTO_TYPE_COMPLEX_FLOAT64;
         s.compute_type = 7;
     }),
     {{"das", 0}, {"das_alg1_launch", 1}, {"das_alg1_kernel", 2}}},
    {"double_read_as_single_converted",
     with([](call_spec& s) {
         s.input_type = s.output_type = VEMTO_TYPE_FLOAT64;
         s.compute_type = VEMTO_COMPUTE_SINGLE;
     }),
     {{"das", 0}, {"das_alg1_launch", 1}, {"contiguous_copy_impl", 2}, {"das_alg1_kernel", 2}}},
    {"frames_padded_packed",
     with([](call_spec& s) {
         s.input_strides = {100, 32, 16, 1};
     }),
     {{"das", 0}, {"das_alg1_launch", 1}, {"contiguous_copy_impl", 2}, {"das_alg1_kernel", 2}}},
    {"dense_converted",
     with([](call_spec& s) { s.compute_type = VEMTO_COMPUTE_REDUCED; }),
     {{"das", 0}, {"das_alg1_launch", 1}, {"contiguous_copy_impl", 2}, {"das_alg1_kernel", 2}}},
    {"dense_strided",
     with([](call_spec& s) {
         s.input_strides = {200, 64, 32, 1};
     }),
     {{"das", 0}, {"das_alg1_launch", 1}, {"contiguous_copy_impl", 2}, {"das_alg1_kernel", 2}}},
    {"sparse_double_converted",
     with([](call_spec& s) {
         s.sparse = true;
         s.input_type = s.output_type = VEMTO_TYPE_FLOAT64;
         s.compute_type = VEMTO_COMPUTE_SINGLE;
     }),
     {{"das_sparse", 0}, {"das_alg1_launch", 1}, {"contiguous_copy_impl", 2}, {"das_alg1_kernel", 2}}},
    {"refused_by_the_driver", with([](call_spec& s) { s.tile_size = "3"; }), {{"das", 0}}},
    {"refused_at_the_pairing",
     with([](call_spec& s) {
         s.sparse = true;
         s.output_type = VEMTO_TYPE_FLOAT16;
     }),
     {{"das_sparse", 0}}},
    {"refused_before_the_range", with([](call_spec& s) { s.null_input_desc = true; }), {}},
};

void PrintTo(const range_case& c, std::ostream* os) { *os << c.name; }

class DasRanges : public DasStatus, public ::testing::WithParamInterface<range_case> {};

TEST_P(DasRanges, NestAndCloseOnEveryPath) {
    VEMTO_REQUIRE_NVTX_TOOL();
    const range_case& c = GetParam();
    vemto_test::nvtx_recording recording;
    call(c.spec);
    EXPECT_TRUE(recording.balanced());
    const auto ranges = recording.ranges();
    std::vector<std::pair<std::string, int>> seen;
    for (const auto& range : ranges) {
        seen.emplace_back(range.name, range.level);
        EXPECT_EQ(range.domain, "vemto");
        EXPECT_TRUE(vemto_test::has_library_attributes(range));
    }
    EXPECT_EQ(seen, c.ranges);
}

INSTANTIATE_TEST_SUITE_P(Paths, DasRanges, ::testing::ValuesIn(range_cases),
                         [](const ::testing::TestParamInfo<range_case>& info) {
                             return std::string(info.param.name);
                         });

// ---- injected platform failures -----------------------------------------------------------------

struct fault_case {
    const char* name;
    call_spec spec;
    const char* function;
    int nth_call;
    bool kernel_range_opened;
    int repeated = 1;  // consecutive calls that fail
    cudaError_t error = cudaErrorInvalidValue;
};

// A converted input goes through a scratch block and the copy engine (table uploads, then its
// kernel) before the delay-and-sum kernel is launched.
const call_spec converted = with([](call_spec& s) { s.compute_type = VEMTO_COMPUTE_REDUCED; });

const fault_case fault_cases[] = {
    // The caching allocator retries a failed cudaMalloc once after freeing its cache.
    {"scratch_allocation", converted, "cudaMalloc", 1, false, 2, cudaErrorMemoryAllocation},
    {"copy_upload", converted, "cudaMemcpyAsync", 1, false},
    {"copy_kernel_launch", converted, "cudaLaunchKernel", 1, false},
    {"cache_configuration", converted, "cudaFuncSetCacheConfig", 1, false},
    {"cache_configuration_in_place", call_spec{}, "cudaFuncSetCacheConfig", 1, false},
    {"kernel_launch", converted, "cudaLaunchKernel", 2, true},
    {"kernel_launch_in_place", call_spec{}, "cudaLaunchKernel", 1, true},
    {"sparse_kernel_launch", with([](call_spec& s) { s.sparse = true; }), "cudaLaunchKernel", 1, true},
};

void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

class DasFaults : public DasStatus, public ::testing::WithParamInterface<fault_case> {};

TEST_P(DasFaults, AnswerRuntimeErrorAndHandEveryScratchBlockBack) {
    VEMTO_REQUIRE_EMULATOR();
    const fault_case& c = GetParam();
    vemto_test::nvtx_recording recording;
    for (int i = 0; i < c.repeated; ++i) vemto_test::inject_fault(c.function, c.nth_call + i, c.error);
    EXPECT_EQ(call(c.spec), VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    vemto_test::clear_faults();
    EXPECT_EQ(live_scratch_blocks(), 0u) << "a scratch block was not handed back";
    if (vemto_test::nvtx_tool_attached()) {
        EXPECT_TRUE(recording.balanced());
        bool kernel_range = false;
        for (const auto& range : recording.ranges())
            kernel_range = kernel_range || range.name == "das_alg1_kernel";
        EXPECT_EQ(kernel_range, c.kernel_range_opened);
    }
    // The failure was answered once and left nothing pending: the next call of the thread works.
    EXPECT_EQ(call(c.spec), VEMTO_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Platform, DasFaults, ::testing::ValuesIn(fault_cases),
                         [](const ::testing::TestParamInfo<fault_case>& info) {
                             return std::string(info.param.name);
                         });

// A null device array would fault on the device (a sticky error on a GPU): each is refused before
// any work, with nothing left pending and the output as it was. Orientations stay optional.
TEST_F(DasStatus, NullDeviceArraysAreRefusedBeforeAnyWork) {
    const std::vector<double2> before = output_->download();
    for (const bool sparse : {false, true}) {
        for (int index = 0; index < 7; ++index) {
            if (index == 6 && !sparse) continue;  // the dense form has no indices
            SCOPED_TRACE(std::string(sparse ? "sparse " : "dense ") + array_names[index]);
            const vemto_test::nvtx_recording recording;
            EXPECT_EQ(call(with([&](call_spec& s) {
                          s.sparse = sparse;
                          s.null_array = index;
                      })),
                      VEMTO_STATUS_NULL_POINTER);
            EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
            EXPECT_TRUE(recording.range_names().empty());
            EXPECT_EQ(live_scratch_blocks(), 0u);
        }
    }
    const std::vector<double2> after = output_->download();
    EXPECT_EQ(0, std::memcmp(before.data(), after.data(), before.size() * sizeof(double2)));
}

// ---- misaligned device arrays ------------------------------------------------------------------

struct alignment_case {
    const char* name;
    call_spec spec;
    vemto_error_t expected;
};

// `array` passed `bytes` past its start, on top of whatever `change` sets.
template <typename Change>
call_spec misaligned(int array, size_t bytes, Change change) {
    call_spec spec = with(change);
    spec.misaligned_array = array;
    spec.misalignment = bytes;
    return spec;
}

call_spec misaligned(int array, size_t bytes) {
    return misaligned(array, bytes, [](call_spec&) {});
}

const auto sparse_call = [](call_spec& s) { s.sparse = true; };
const auto gated = [](call_spec& s) { s.orientations = true; };
const auto gated_sparse = [](call_spec& s) { s.orientations = s.sparse = true; };
template <vemto_data_type_t input, vemto_data_type_t output>
void typed(call_spec& s) {
    s.input_type = input;
    s.output_type = output;
}
template <vemto_data_type_t input, vemto_data_type_t output>
void sparse_typed(call_spec& s) {
    typed<input, output>(s);
    s.sparse = true;
}
template <uint32_t algorithm>
void complex_float_with(call_spec& s) {
    typed<VEMTO_TYPE_COMPLEX_FLOAT32, VEMTO_TYPE_COMPLEX_FLOAT32>(s);
    s.algorithm = algorithm;
}

// Every device array, moved by less than what it is read as: floats, float3s and indices 4 bytes,
// orientations 16, input and output their element size. Offsets that keep the alignment still run.
const alignment_case alignment_cases[] = {
    {"positions_by_2", misaligned(0, 2), VEMTO_STATUS_INVALID_ARGUMENT},
    {"float_input_by_2", misaligned(1, 2), VEMTO_STATUS_INVALID_ARGUMENT},
    {"half_input_by_1", misaligned(1, 1, typed<VEMTO_TYPE_FLOAT16, VEMTO_TYPE_FLOAT32>),
     VEMTO_STATUS_INVALID_ARGUMENT},
    {"complex_float_input_by_4",
     misaligned(1, 4, typed<VEMTO_TYPE_COMPLEX_FLOAT32, VEMTO_TYPE_COMPLEX_FLOAT32>),
     VEMTO_STATUS_INVALID_ARGUMENT},
    {"complex_half_input_by_2",
     misaligned(1, 2, typed<VEMTO_TYPE_COMPLEX_FLOAT16, VEMTO_TYPE_COMPLEX_FLOAT32>),
     VEMTO_STATUS_INVALID_ARGUMENT},
    {"double_input_by_4", misaligned(1, 4, typed<VEMTO_TYPE_FLOAT64, VEMTO_TYPE_FLOAT64>),
     VEMTO_STATUS_INVALID_ARGUMENT},
    {"complex_double_input_by_8",
     misaligned(1, 8, typed<VEMTO_TYPE_COMPLEX_FLOAT64, VEMTO_TYPE_COMPLEX_FLOAT64>),
     VEMTO_STATUS_INVALID_ARGUMENT},
    {"points_by_1", misaligned(2, 1), VEMTO_STATUS_INVALID_ARGUMENT},
    {"delays_by_2", misaligned(3, 2), VEMTO_STATUS_INVALID_ARGUMENT},
    {"weights_by_3", misaligned(4, 3), VEMTO_STATUS_INVALID_ARGUMENT},
    {"float_output_by_2", misaligned(5, 2), VEMTO_STATUS_INVALID_ARGUMENT},
    {"complex_float_output_by_4",
     misaligned(5, 4, typed<VEMTO_TYPE_COMPLEX_FLOAT16, VEMTO_TYPE_COMPLEX_FLOAT32>),
     VEMTO_STATUS_INVALID_ARGUMENT},
    {"double_output_by_4", misaligned(5, 4, typed<VEMTO_TYPE_FLOAT64, VEMTO_TYPE_FLOAT64>),
     VEMTO_STATUS_INVALID_ARGUMENT},
    {"complex_double_output_by_8",
     misaligned(5, 8, typed<VEMTO_TYPE_COMPLEX_FLOAT64, VEMTO_TYPE_COMPLEX_FLOAT64>),
     VEMTO_STATUS_INVALID_ARGUMENT},
    {"orientations_by_4", misaligned(orientations_array, 4, gated), VEMTO_STATUS_INVALID_ARGUMENT},
    {"orientations_by_8", misaligned(orientations_array, 8, gated), VEMTO_STATUS_INVALID_ARGUMENT},
    // the sparse form, its indices too
    {"sparse_positions_by_2", misaligned(0, 2, sparse_call), VEMTO_STATUS_INVALID_ARGUMENT},
    {"sparse_complex_float_input_by_4",
     misaligned(1, 4, sparse_typed<VEMTO_TYPE_COMPLEX_FLOAT32, VEMTO_TYPE_COMPLEX_FLOAT32>),
     VEMTO_STATUS_INVALID_ARGUMENT},
    {"sparse_double_input_by_4", misaligned(1, 4, sparse_typed<VEMTO_TYPE_FLOAT64, VEMTO_TYPE_FLOAT64>),
     VEMTO_STATUS_INVALID_ARGUMENT},
    {"sparse_points_by_2", misaligned(2, 2, sparse_call), VEMTO_STATUS_INVALID_ARGUMENT},
    {"sparse_delays_by_1", misaligned(3, 1, sparse_call), VEMTO_STATUS_INVALID_ARGUMENT},
    {"sparse_weights_by_2", misaligned(4, 2, sparse_call), VEMTO_STATUS_INVALID_ARGUMENT},
    {"sparse_complex_double_output_by_8",
     misaligned(5, 8, sparse_typed<VEMTO_TYPE_COMPLEX_FLOAT64, VEMTO_TYPE_COMPLEX_FLOAT64>),
     VEMTO_STATUS_INVALID_ARGUMENT},
    {"sparse_indices_by_2", misaligned(6, 2, sparse_call), VEMTO_STATUS_INVALID_ARGUMENT},
    {"sparse_orientations_by_12", misaligned(orientations_array, 12, gated_sparse),
     VEMTO_STATUS_INVALID_ARGUMENT},
    // the input as the packing copy reads it, and the paths through scratch copies
    {"float_input_read_reduced_by_2",
     misaligned(1, 2, [](call_spec& s) { s.compute_type = VEMTO_COMPUTE_REDUCED; }),
     VEMTO_STATUS_INVALID_ARGUMENT},
    {"algorithm_2_complex_float_input_by_4", misaligned(1, 4, complex_float_with<VEMTO_DAS_ALGORITHM_2>),
     VEMTO_STATUS_INVALID_ARGUMENT},
    {"algorithm_4_complex_float_input_by_4", misaligned(1, 4, complex_float_with<VEMTO_DAS_ALGORITHM_4>),
     VEMTO_STATUS_INVALID_ARGUMENT},
    {"algorithm_4_complex_float_output_by_4", misaligned(5, 4, complex_float_with<VEMTO_DAS_ALGORITHM_4>),
     VEMTO_STATUS_INVALID_ARGUMENT},
    // order: context, descriptors and null arrays first; then alignment, before the pairing, beta
    // and the shapes
    {"null_context_first", misaligned(1, 2, [](call_spec& s) { s.null_context = true; }),
     VEMTO_STATUS_INVALID_HANDLE},
    {"null_descriptor_first", misaligned(1, 2, [](call_spec& s) { s.null_output_desc = true; }),
     VEMTO_STATUS_NULL_POINTER},
    {"null_array_first", misaligned(0, 2, [](call_spec& s) { s.null_array = 5; }), VEMTO_STATUS_NULL_POINTER},
    {"sparse_null_indices_first",
     misaligned(1, 2,
                [](call_spec& s) {
                    s.sparse = true;
                    s.null_array = 6;
                }),
     VEMTO_STATUS_NULL_POINTER},
    {"before_the_pairing", misaligned(1, 2, [](call_spec& s) { s.output_type = VEMTO_TYPE_FLOAT64; }),
     VEMTO_STATUS_INVALID_ARGUMENT},
    {"before_null_beta", misaligned(3, 2, [](call_spec& s) { s.null_beta = true; }),
     VEMTO_STATUS_INVALID_ARGUMENT},
    {"before_the_shapes",
     misaligned(4, 2,
                [](call_spec& s) {
                    s.output_dims = {3, 10};
                }),
     VEMTO_STATUS_INVALID_ARGUMENT},
    // offsets that keep the alignment
    {"half_input_by_2", misaligned(1, 2, typed<VEMTO_TYPE_FLOAT16, VEMTO_TYPE_FLOAT32>),
     VEMTO_STATUS_SUCCESS},
    {"complex_float_input_by_8",
     misaligned(1, 8, typed<VEMTO_TYPE_COMPLEX_FLOAT32, VEMTO_TYPE_COMPLEX_FLOAT32>), VEMTO_STATUS_SUCCESS},
    {"complex_half_input_by_4",
     misaligned(1, 4, typed<VEMTO_TYPE_COMPLEX_FLOAT16, VEMTO_TYPE_COMPLEX_FLOAT32>), VEMTO_STATUS_SUCCESS},
    {"double_output_by_8", misaligned(5, 8, typed<VEMTO_TYPE_FLOAT64, VEMTO_TYPE_FLOAT64>),
     VEMTO_STATUS_SUCCESS},
    {"positions_by_4", misaligned(0, 4), VEMTO_STATUS_SUCCESS},
    {"sparse_indices_by_4", misaligned(6, 4, sparse_call), VEMTO_STATUS_SUCCESS},
    {"orientations_by_16", misaligned(orientations_array, 16, gated), VEMTO_STATUS_SUCCESS},
};

void PrintTo(const alignment_case& c, std::ostream* os) { *os << c.name; }

class DasAlignment : public DasStatus, public ::testing::WithParamInterface<alignment_case> {};

// A refused call wrote nothing: every output byte keeps the pattern, and nothing is left pending.
TEST_P(DasAlignment, MisalignedArraysAreRefusedBeforeAnyWork) {
    const alignment_case& c = GetParam();
    output_->upload(std::vector<double2>(array_elements, make_double2(-7.0, 3.0)));
    const std::vector<double2> before = output_->download();
    const vemto_test::nvtx_recording recording;
    EXPECT_EQ(call(c.spec), c.expected);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the call left a runtime error pending";
    EXPECT_EQ(live_scratch_blocks(), 0u);
    if (c.expected == VEMTO_STATUS_SUCCESS) return;
    EXPECT_TRUE(recording.range_names().empty());
    const std::vector<double2> after = output_->download();
    EXPECT_EQ(0, std::memcmp(before.data(), after.data(), before.size() * sizeof(double2)));
}

INSTANTIATE_TEST_SUITE_P(Arrays, DasAlignment, ::testing::ValuesIn(alignment_cases),
                         [](const ::testing::TestParamInfo<alignment_case>& info) {
                             return std::string(info.param.name);
                         });

// An error the caller left pending (here from a refused copy of the test's own) is not this call's:
// every path refuses to start, writes nothing and leaves that error for the caller to read. Once
// the caller has read it, the same call succeeds.
TEST_F(DasStatus, AnErrorLeftPendingByTheCallerIsRefusedBeforeAnyWork) {
    VEMTO_REQUIRE_EMULATOR();
    const std::vector<call_spec> paths = {
        call_spec{},  // no packing
        with([](call_spec& s) {
            s.input_strides = {96, 16, 48, 1};
        }),                                                                  // packed first
        with([](call_spec& s) { s.input_type = VEMTO_TYPE_FLOAT16; }),       // converted first
        with([](call_spec& s) { s.compute_type = VEMTO_COMPUTE_REDUCED; }),  // converted first
        with([](call_spec& s) { s.sparse = true; }),                         // sparse
        with([](call_spec& s) { s.orientations = true; }),                   // gated
    };
    // A sentinel in every output cell shows any write.
    output_->upload(std::vector<double2>(array_elements, make_double2(-7.0, 3.0)));
    const std::vector<double2> before = output_->download();
    int value = 0;
    device_array<int> target(1);
    for (size_t path = 0; path < paths.size(); ++path) {
        SCOPED_TRACE("path " + std::to_string(path));
        vemto_test::inject_fault("cudaMemcpyAsync", 1, cudaErrorInvalidValue);
        ASSERT_NE(cudaMemcpyAsync(target.get(), &value, sizeof(int), cudaMemcpyHostToDevice, nullptr),
                  cudaSuccess);
        EXPECT_EQ(call(paths[path]), VEMTO_STATUS_CUDA_RUNTIME_ERROR);
        EXPECT_EQ(live_scratch_blocks(), 0u);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << "the caller's error must stay pending";
        const std::vector<double2> after = output_->download();
        EXPECT_EQ(0, std::memcmp(before.data(), after.data(), before.size() * sizeof(double2)));
    }
    EXPECT_EQ(call(call_spec{}), VEMTO_STATUS_SUCCESS);
}

// Input without channels, events or samples (or with one sample, which no tap can use) sums
// nothing: every output cell becomes beta times its old value, here 0. No frames is
// INVALID_DIMENSIONS (no tile size fits an empty batch); no points is an empty grid, which the
// launch refuses (CUDA_RUNTIME_ERROR), with nothing left pending.
TEST_F(DasStatus, EmptyAxesAnswerAsDocumented) {
    const struct {
        const char* name;
        std::vector<int64_t> input_dims, output_dims;
        vemto_error_t expected;
    } cases[] = {
        {"no channels", {2, 0, 2, 16}, {2, 10}, VEMTO_STATUS_SUCCESS},
        {"no events", {2, 3, 0, 16}, {2, 10}, VEMTO_STATUS_SUCCESS},
        {"no samples", {2, 3, 2, 0}, {2, 10}, VEMTO_STATUS_SUCCESS},
        {"one sample", {2, 3, 2, 1}, {2, 10}, VEMTO_STATUS_SUCCESS},
        {"no frames", {0, 3, 2, 16}, {0, 10}, VEMTO_STATUS_INVALID_DIMENSIONS},
        {"no points", {2, 3, 2, 16}, {2, 0}, VEMTO_STATUS_CUDA_RUNTIME_ERROR},
    };
    for (const bool sparse : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(sparse ? "sparse, " : "dense, ") + c.name);
            output_->upload(std::vector<double2>(array_elements, make_double2(-7.0, 3.0)));
            EXPECT_EQ(call(with([&](call_spec& s) {
                          s.sparse = sparse;
                          s.input_dims = c.input_dims;
                          s.output_dims = c.output_dims;
                      })),
                      c.expected);
            EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
            const std::vector<double2> after = output_->download();
            const auto* cells = reinterpret_cast<const float*>(after.data()) + output_origin;
            for (int cell = 0; cell < 20; ++cell) {
                if (c.expected == VEMTO_STATUS_SUCCESS) {
                    EXPECT_EQ(cells[cell], 0.0f) << "cell " << cell;
                } else {
                    const double2 untouched = make_double2(-7.0, 3.0);
                    EXPECT_EQ(0, std::memcmp(
                                     reinterpret_cast<const unsigned char*>(cells) + 4 * cell,
                                     reinterpret_cast<const unsigned char*>(&untouched) + 4 * (cell % 4), 4))
                        << "cell " << cell;
                }
            }
        }
    }
}

}  // namespace
