// vemto_greens statuses and their order, the output left untouched by every refusal, an error left
// pending by the caller, the profiling range, and injected platform failures with every scratch
// block handed back.
#include <gtest/gtest.h>

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/tensor.h"
#include "greens/greens.h"
#include "greens/greens_test_support.h"
#include "support/nvtx_recording.h"
#include "support/offset_pointer.h"
#include "support/platform.h"

namespace {

using greens_test::device_array;

constexpr int64_t two_to_31 = int64_t{1} << 31;

// One call: the descriptors' extents, strides (empty: dense) and types, and which pointers are null.
struct call_spec {
    std::vector<int64_t> input_dims{2, 3, 2};
    std::vector<int64_t> input_strides;
    std::vector<int64_t> output_dims{2, 5, 2};
    std::vector<int64_t> output_strides;
    vemto_data_type_t input_type = VEMTO_TYPE_COMPLEX_FLOAT16;
    vemto_data_type_t output_type = VEMTO_TYPE_COMPLEX_FLOAT32;
    bool null_context = false;
    bool null_input_desc = false;
    bool null_output_desc = false;
    bool null_sources = false;
    bool null_wavenumbers = false;
    bool null_input = false;
    bool null_observations = false;
    bool null_output = false;
    // Which device array is passed `misalignment` bytes past its start.
    enum class array { none, sources, wavenumbers, input, observations, output } misaligned = array::none;
    std::size_t misalignment = 0;
};

call_spec with(const std::function<void(call_spec&)>& change) {
    call_spec spec;
    change(spec);
    return spec;
}

class GreensStatus : public vemto_test::ContextTest {
protected:
    // Device arrays large enough for every call below that gets past the checks.
    static constexpr std::size_t capacity = 1 << 17;

    void SetUp() override {
        vemto_test::ContextTest::SetUp();
        make_arrays();
    }

    // Moves the test to a fresh platform with one device of the given compute capability.
    void rebuild_on(int compute_capability) {
        positions_.reset();
        sources_.reset();
        wavenumbers_.reset();
        input_.reset();
        output_.reset();
        vemto_destroy(context);
        context = nullptr;
        vemto_test::configure_devices({compute_capability});
        ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
        make_arrays();
    }

    void make_arrays() {
        positions_ =
            std::make_unique<device_array<float3>>(std::vector<float3>(64, make_float3(0.5f, 0.25f, 0.0f)));
        sources_ =
            std::make_unique<device_array<float3>>(std::vector<float3>(64, make_float3(0.0f, 1.0f, 2.0f)));
        wavenumbers_ = std::make_unique<device_array<float>>(std::vector<float>(capacity, 0.5f));
        input_ =
            std::make_unique<device_array<float2>>(std::vector<float2>(capacity, make_float2(1.0f, -1.0f)));
        output_ =
            std::make_unique<device_array<float2>>(std::vector<float2>(capacity, greens_test::sentinel()));
    }

    // Runs the call and waits; records whether the output still holds the sentinel everywhere.
    vemto_error_t call(const call_spec& spec) {
        vemto_tensor_desc* input_desc = nullptr;
        vemto_tensor_desc* output_desc = nullptr;
        EXPECT_EQ(vemto_create_tensor_desc(
                      &input_desc, static_cast<int64_t>(spec.input_dims.size()), spec.input_dims.data(),
                      spec.input_strides.empty() ? nullptr : spec.input_strides.data(), spec.input_type),
                  VEMTO_STATUS_SUCCESS);
        EXPECT_EQ(vemto_create_tensor_desc(
                      &output_desc, static_cast<int64_t>(spec.output_dims.size()), spec.output_dims.data(),
                      spec.output_strides.empty() ? nullptr : spec.output_strides.data(), spec.output_type),
                  VEMTO_STATUS_SUCCESS);
        const auto pass = [&](call_spec::array which, bool null, auto* pointer) {
            if (null) return decltype(pointer){nullptr};
            return spec.misaligned == which ? vemto_test::bytes_past(pointer, spec.misalignment) : pointer;
        };
        using array = call_spec::array;
        const vemto_error_t status = vemto_greens(
            spec.null_context ? nullptr : context, pass(array::sources, spec.null_sources, sources_->get()),
            pass(array::wavenumbers, spec.null_wavenumbers, wavenumbers_->get()),
            spec.null_input_desc ? nullptr : input_desc, pass(array::input, spec.null_input, input_->get()),
            pass(array::observations, spec.null_observations, positions_->get()),
            spec.null_output_desc ? nullptr : output_desc,
            pass(array::output, spec.null_output, output_->get()));
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        vemto_destroy_tensor_desc(input_desc);
        vemto_destroy_tensor_desc(output_desc);
        return status;
    }

    bool output_untouched() const {
        for (const float2 value : output_->download())
            if (!greens_test::is_sentinel(value)) return false;
        return true;
    }

    std::size_t live_scratch_blocks() const { return context->allocator->live_blocks.size(); }

    std::unique_ptr<device_array<float3>> positions_;
    std::unique_ptr<device_array<float3>> sources_;
    std::unique_ptr<device_array<float>> wavenumbers_;
    std::unique_ptr<device_array<float2>> input_;
    std::unique_ptr<device_array<float2>> output_;
};

struct status_case {
    const char* name;
    call_spec spec;
    vemto_error_t expected;
};

const status_case status_cases[] = {
    {"null_context_before_everything", with([](call_spec& s) {
         s.null_context = s.null_input_desc = s.null_output_desc = s.null_sources = s.null_wavenumbers =
             s.null_input = s.null_observations = s.null_output = true;
     }),
     VEMTO_STATUS_INVALID_HANDLE},
    {"null_input_desc", with([](call_spec& s) { s.null_input_desc = true; }), VEMTO_STATUS_NULL_POINTER},
    {"null_output_desc", with([](call_spec& s) { s.null_output_desc = true; }), VEMTO_STATUS_NULL_POINTER},
    {"null_sources", with([](call_spec& s) { s.null_sources = true; }), VEMTO_STATUS_NULL_POINTER},
    {"null_wavenumbers", with([](call_spec& s) { s.null_wavenumbers = true; }), VEMTO_STATUS_NULL_POINTER},
    {"null_input", with([](call_spec& s) { s.null_input = true; }), VEMTO_STATUS_NULL_POINTER},
    {"null_observations", with([](call_spec& s) { s.null_observations = true; }), VEMTO_STATUS_NULL_POINTER},
    {"null_output", with([](call_spec& s) { s.null_output = true; }), VEMTO_STATUS_NULL_POINTER},
    {"null_data_pointer_before_types", with([](call_spec& s) {
         s.null_input = true;
         s.input_type = VEMTO_TYPE_FLOAT32;
     }),
     VEMTO_STATUS_NULL_POINTER},
    // Element types, whatever the shapes.
    {"complex_half_output", with([](call_spec& s) { s.output_type = VEMTO_TYPE_COMPLEX_FLOAT16; }),
     VEMTO_STATUS_UNSUPPORTED_DATA_TYPE},
    {"real_float_input", with([](call_spec& s) { s.input_type = VEMTO_TYPE_FLOAT32; }),
     VEMTO_STATUS_UNSUPPORTED_DATA_TYPE},
    {"real_half_input", with([](call_spec& s) { s.input_type = VEMTO_TYPE_FLOAT16; }),
     VEMTO_STATUS_UNSUPPORTED_DATA_TYPE},
    {"complex_double_input_bad_rank", with([](call_spec& s) {
         s.input_type = VEMTO_TYPE_COMPLEX_FLOAT64;
         s.input_dims = {2, 3};
     }),
     VEMTO_STATUS_UNSUPPORTED_DATA_TYPE},
    {"complex_double_output", with([](call_spec& s) {
         s.input_type = VEMTO_TYPE_COMPLEX_FLOAT64;
         s.output_type = VEMTO_TYPE_COMPLEX_FLOAT64;
     }),
     VEMTO_STATUS_UNSUPPORTED_DATA_TYPE},
    // Shapes.
    {"input_rank_2", with([](call_spec& s) {
         s.input_dims = {2, 3};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    {"output_rank_4", with([](call_spec& s) {
         s.output_dims = {2, 5, 2, 1};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    {"batch_mismatch", with([](call_spec& s) {
         s.output_dims = {3, 5, 2};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    {"wavenumber_mismatch", with([](call_spec& s) {
         s.output_dims = {2, 5, 3};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    {"rank_before_extent_limit", with([](call_spec& s) {
         s.input_dims = {two_to_31, 3};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    // Extent limits come before the stride test.
    {"source_extent_2_31_with_padded_strides", with([](call_spec& s) {
         s.input_dims = {2, two_to_31, 2};
         s.input_strides = {7, 3, 1};
     }),
     VEMTO_STATUS_EXTENT_TOO_LARGE},
    {"observation_extent_2_31", with([](call_spec& s) {
         s.output_dims = {2, two_to_31, 2};
     }),
     VEMTO_STATUS_EXTENT_TOO_LARGE},
    {"batch_extent_2_31", with([](call_spec& s) {
         s.input_dims = {two_to_31, 3, 2};
         s.output_dims = {two_to_31, 5, 2};
     }),
     VEMTO_STATUS_EXTENT_TOO_LARGE},
    {"wavenumber_extent_2_31", with([](call_spec& s) {
         s.input_dims = {2, 3, two_to_31};
         s.output_dims = {2, 5, two_to_31};
     }),
     VEMTO_STATUS_EXTENT_TOO_LARGE},
    // Strides, compared literally.
    {"padded_input_middle_stride", with([](call_spec& s) {
         s.input_strides = {9, 3, 1};
     }),
     VEMTO_STATUS_NOT_CONTIGUOUS},
    {"padded_output_middle_stride", with([](call_spec& s) {
         s.output_strides = {15, 3, 1};
     }),
     VEMTO_STATUS_NOT_CONTIGUOUS},
    {"input_element_stride_2", with([](call_spec& s) {
         s.input_strides = {12, 4, 2};
     }),
     VEMTO_STATUS_NOT_CONTIGUOUS},
    {"single_batch_with_other_first_stride", with([](call_spec& s) {
         s.input_dims = {1, 3, 2};
         s.output_dims = {1, 5, 2};
         s.input_strides = {0, 2, 1};
     }),
     VEMTO_STATUS_NOT_CONTIGUOUS},
    // Extents the kernels cannot index.
    {"input_elements_above_2_31_minus_1", with([](call_spec& s) {
         s.input_dims = {65536, 32768, 1};
         s.output_dims = {65536, 1, 1};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    {"output_elements_above_2_31_minus_1", with([](call_spec& s) {
         s.input_dims = {1, 1, 65536};
         s.output_dims = {1, 32768, 65536};
     }),
     VEMTO_STATUS_INVALID_DIMENSIONS},
    // Empty extents give an empty launch; K above the grid's z limit a refused one.
    {"no_batch", with([](call_spec& s) {
         s.input_dims = {0, 3, 2};
         s.output_dims = {0, 5, 2};
     }),
     VEMTO_STATUS_CUDA_RUNTIME_ERROR},
    {"no_observations", with([](call_spec& s) {
         s.output_dims = {2, 0, 2};
     }),
     VEMTO_STATUS_CUDA_RUNTIME_ERROR},
    {"no_wavenumbers", with([](call_spec& s) {
         s.input_dims = {2, 3, 0};
         s.output_dims = {2, 5, 0};
     }),
     VEMTO_STATUS_CUDA_RUNTIME_ERROR},
    {"float_input_without_sources", with([](call_spec& s) {
         s.input_type = VEMTO_TYPE_COMPLEX_FLOAT32;
         s.input_dims = {2, 0, 2};
     }),
     VEMTO_STATUS_CUDA_RUNTIME_ERROR},
    {"65536_wavenumbers", with([](call_spec& s) {
         s.input_dims = {1, 1, 65536};
         s.output_dims = {1, 1, 65536};
     }),
     VEMTO_STATUS_CUDA_RUNTIME_ERROR},
    {"65536_wavenumbers_float_input", with([](call_spec& s) {
         s.input_type = VEMTO_TYPE_COMPLEX_FLOAT32;
         s.input_dims = {1, 1, 65536};
         s.output_dims = {1, 1, 65536};
     }),
     VEMTO_STATUS_CUDA_RUNTIME_ERROR},
};

void PrintTo(const status_case& c, std::ostream* os) {
    *os << c.name;
}

class GreensStatuses : public GreensStatus, public ::testing::WithParamInterface<status_case> {};

TEST_P(GreensStatuses, AnswerAndLeaveTheOutputUntouched) {
    const status_case& c = GetParam();
    EXPECT_EQ(call(c.spec), c.expected);
    EXPECT_TRUE(output_untouched());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the call left an error pending";
    EXPECT_EQ(live_scratch_blocks(), 0u) << "a scratch block was not handed back";
}

INSTANTIATE_TEST_SUITE_P(Checks, GreensStatuses, ::testing::ValuesIn(status_cases),
                         [](const ::testing::TestParamInfo<status_case>& info) {
                             return std::string(info.param.name);
                         });

// ---- misaligned device arrays -------------------------------------------------------------------

call_spec misaligned(
    call_spec::array which, std::size_t bytes,
    const std::function<void(call_spec&)>& change = [](call_spec&) {}) {
    call_spec spec = with(change);
    spec.misaligned = which;
    spec.misalignment = bytes;
    return spec;
}

using array = call_spec::array;

// Every device array moved by less than what it is read as: positions and wavenumbers as floats,
// input and output as their element type. Offsets that keep the alignment still run.
const status_case alignment_cases[] = {
    {"sources_by_2", misaligned(array::sources, 2), VEMTO_STATUS_INVALID_ARGUMENT},
    {"wavenumbers_by_1", misaligned(array::wavenumbers, 1), VEMTO_STATUS_INVALID_ARGUMENT},
    {"complex_half_input_by_2", misaligned(array::input, 2), VEMTO_STATUS_INVALID_ARGUMENT},
    {"complex_float_input_by_4",
     misaligned(array::input, 4, [](call_spec& s) { s.input_type = VEMTO_TYPE_COMPLEX_FLOAT32; }),
     VEMTO_STATUS_INVALID_ARGUMENT},
    {"observations_by_3", misaligned(array::observations, 3), VEMTO_STATUS_INVALID_ARGUMENT},
    {"output_by_4", misaligned(array::output, 4), VEMTO_STATUS_INVALID_ARGUMENT},
    {"output_by_4_complex_float_input",
     misaligned(array::output, 4, [](call_spec& s) { s.input_type = VEMTO_TYPE_COMPLEX_FLOAT32; }),
     VEMTO_STATUS_INVALID_ARGUMENT},
    // order: context and null pointers first, then alignment, before the types and shapes
    {"null_context_first", misaligned(array::input, 2, [](call_spec& s) { s.null_context = true; }),
     VEMTO_STATUS_INVALID_HANDLE},
    {"null_descriptor_first", misaligned(array::output, 4, [](call_spec& s) { s.null_input_desc = true; }),
     VEMTO_STATUS_NULL_POINTER},
    {"null_array_first", misaligned(array::sources, 2, [](call_spec& s) { s.null_output = true; }),
     VEMTO_STATUS_NULL_POINTER},
    {"before_the_types",
     misaligned(array::output, 2, [](call_spec& s) { s.output_type = VEMTO_TYPE_COMPLEX_FLOAT16; }),
     VEMTO_STATUS_INVALID_ARGUMENT},
    {"before_the_shapes",
     misaligned(array::wavenumbers, 2,
                [](call_spec& s) {
                    s.output_dims = {3, 5, 2};
                }),
     VEMTO_STATUS_INVALID_ARGUMENT},
    // offsets that keep the alignment
    {"complex_half_input_by_4", misaligned(array::input, 4), VEMTO_STATUS_SUCCESS},
    {"output_by_8", misaligned(array::output, 8), VEMTO_STATUS_SUCCESS},
    {"sources_by_4", misaligned(array::sources, 4), VEMTO_STATUS_SUCCESS},
};

class GreensAlignment : public GreensStatus, public ::testing::WithParamInterface<status_case> {};

TEST_P(GreensAlignment, MisalignedArraysAreRefusedBeforeAnyWork) {
    const status_case& c = GetParam();
    const vemto_test::nvtx_recording recording;
    EXPECT_EQ(call(c.spec), c.expected);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the call left an error pending";
    EXPECT_EQ(live_scratch_blocks(), 0u) << "a scratch block was not handed back";
    if (c.expected == VEMTO_STATUS_SUCCESS) return;
    // Every output byte keeps its sentinel, the bytes before a shifted output included.
    EXPECT_TRUE(output_untouched());
    EXPECT_TRUE(recording.ranges().empty());
}

INSTANTIATE_TEST_SUITE_P(Arrays, GreensAlignment, ::testing::ValuesIn(alignment_cases),
                         [](const ::testing::TestParamInfo<status_case>& info) {
                             return std::string(info.param.name);
                         });

// Extents that descriptor creation refuses reach the operation only from inside the library; its
// own checks still hold for them. The internal layer is exported from the library only in the
// emulator build.
TEST_F(GreensStatus, NegativeAndOverflowingExtentsInsideTheLibrary) {
#if !defined(VEMTO_EMULATOR)
    GTEST_SKIP() << "the internal layer is not exported by the cuda build";
#else
    struct internal_case {
        const char* name;
        std::vector<int64_t> input_dims, input_strides, output_dims, output_strides;
        vemto_error_t expected;
    };
    const internal_case cases[] = {
        {"negative_sources", {2, -1, 2}, {-2, 2, 1}, {2, 5, 2}, {10, 2, 1}, VEMTO_STATUS_INVALID_DIMENSIONS},
        {"negative_observations",
         {2, 3, 2},
         {6, 2, 1},
         {2, -3, 2},
         {-6, 2, 1},
         VEMTO_STATUS_INVALID_DIMENSIONS},
        {"negative_batch", {-2, 3, 2}, {6, 2, 1}, {-2, 5, 2}, {10, 2, 1}, VEMTO_STATUS_INVALID_DIMENSIONS},
        // Ns * K does not fit in 64 bits: no stride equals it.
        {"stride_product_beyond_64_bits",
         {2, INT64_MIN, 2},
         {0, 2, 1},
         {2, 5, 2},
         {10, 2, 1},
         VEMTO_STATUS_NOT_CONTIGUOUS},
        {"negative_and_too_large",
         {-2, two_to_31, 2},
         {0, 2, 1},
         {-2, 5, 2},
         {10, 2, 1},
         VEMTO_STATUS_EXTENT_TOO_LARGE},
    };
    for (const internal_case& c : cases) {
        vemto_tensor_desc input_desc;
        input_desc.dims = c.input_dims;
        input_desc.strides = c.input_strides;
        input_desc.dtype = VEMTO_TYPE_COMPLEX_FLOAT16;
        vemto_tensor_desc output_desc;
        output_desc.dims = c.output_dims;
        output_desc.strides = c.output_strides;
        output_desc.dtype = VEMTO_TYPE_COMPLEX_FLOAT32;
        const vemto_error_t status = vemto::detail::greens_impl<__half2, float2>(
            *context, sources_->get(), wavenumbers_->get(), input_desc,
            reinterpret_cast<const __half2*>(input_->get()), positions_->get(), output_desc, output_->get());
        EXPECT_EQ(status, c.expected) << c.name;
        EXPECT_TRUE(output_untouched()) << c.name;
    }
#endif
}

TEST_F(GreensStatus, AcceptedCallsWriteTheWholeOutput) {
    for (const vemto_data_type_t type : {VEMTO_TYPE_COMPLEX_FLOAT16, VEMTO_TYPE_COMPLEX_FLOAT32}) {
        call_spec spec;
        spec.input_type = type;
        EXPECT_EQ(call(spec), VEMTO_STATUS_SUCCESS);
        const std::vector<float2> output = output_->download();
        for (std::size_t i = 0; i < output.size(); ++i)
            EXPECT_EQ(greens_test::is_sentinel(output[i]), i >= 2 * 5 * 2) << i;
        EXPECT_EQ(live_scratch_blocks(), 0u);
    }
}

// The batch extent is the grid's y extent in tiles of 16 on the tensor-core path: above 65535 tiles
// (F above 1048560) the launch is refused, nothing is written and nothing is left pending.
TEST_F(GreensStatus, BatchBeyondTheGridLimitIsRefusedByTheLaunch) {
    const int64_t batch = 65535 * 16 + 1;
    device_array<__half2> input(
        std::vector<__half2>(static_cast<std::size_t>(batch), __floats2half2_rn(1.0f, 0.0f)));
    device_array<float2> output(
        std::vector<float2>(static_cast<std::size_t>(batch), greens_test::sentinel()));
    const int64_t input_dims[3] = {batch, 1, 1};
    vemto_tensor_desc* input_desc = nullptr;
    vemto_tensor_desc* output_desc = nullptr;
    ASSERT_EQ(vemto_create_tensor_desc(&input_desc, 3, input_dims, nullptr, VEMTO_TYPE_COMPLEX_FLOAT16),
              VEMTO_STATUS_SUCCESS);
    ASSERT_EQ(vemto_create_tensor_desc(&output_desc, 3, input_dims, nullptr, VEMTO_TYPE_COMPLEX_FLOAT32),
              VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(vemto_greens(context, sources_->get(), wavenumbers_->get(), input_desc, input.get(),
                           positions_->get(), output_desc, output.get()),
              VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    bool untouched = true;
    for (const float2 value : output.download()) untouched = untouched && greens_test::is_sentinel(value);
    EXPECT_TRUE(untouched);
    EXPECT_EQ(live_scratch_blocks(), 0u);
    vemto_destroy_tensor_desc(input_desc);
    vemto_destroy_tensor_desc(output_desc);
}

TEST_F(GreensStatus, StatusesSixAndSevenHaveNoTextOfTheirOwn) {
    EXPECT_STREQ(vemto_error_string(VEMTO_STATUS_NOT_CONTIGUOUS), "Unrecognized error code");
    EXPECT_STREQ(vemto_error_string(VEMTO_STATUS_EXTENT_TOO_LARGE), "Unrecognized error code");
}

// An error the caller's own runtime call left pending: refused before anything is enqueued, the
// error left for the caller, and the next call works.
TEST_F(GreensStatus, AnErrorLeftPendingByTheCallerIsLeftForIt) {
    VEMTO_REQUIRE_EMULATOR();
    vemto_test::inject_fault("cudaMemcpyAsync", 1, cudaErrorInvalidValue);
    int value = 0;
    int* device_value = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&device_value), sizeof(int)), cudaSuccess);
    EXPECT_NE(cudaMemcpyAsync(device_value, &value, sizeof(int), cudaMemcpyHostToDevice, nullptr),
              cudaSuccess);
    for (const vemto_data_type_t type : {VEMTO_TYPE_COMPLEX_FLOAT16, VEMTO_TYPE_COMPLEX_FLOAT32}) {
        call_spec spec;
        spec.input_type = type;
        EXPECT_EQ(call(spec), VEMTO_STATUS_CUDA_RUNTIME_ERROR);
        EXPECT_TRUE(output_untouched());
        EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidValue) << "the caller's error was taken";
    }
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(call(call_spec{}), VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(live_scratch_blocks(), 0u);
    cudaFree(device_value);
}

class GreensDevice : public vemto_test::PlatformTest {};

TEST_F(GreensDevice, AnotherCurrentDeviceIsRefusedBeforeTheRange) {
    VEMTO_REQUIRE_EMULATOR();
    vemto_test::configure_devices({80, 80});
    greens_test::context_owner on_device_0;
    ASSERT_EQ(on_device_0.status(), VEMTO_STATUS_SUCCESS);
    device_array<float2> data(std::vector<float2>(4, make_float2(0.0f, 0.0f)));
    const int64_t dims[3] = {1, 1, 1};
    vemto_tensor_desc* desc = nullptr;
    ASSERT_EQ(vemto_create_tensor_desc(&desc, 3, dims, nullptr, VEMTO_TYPE_COMPLEX_FLOAT32),
              VEMTO_STATUS_SUCCESS);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    vemto_test::nvtx_recording recording;
    const auto* positions = reinterpret_cast<const float3*>(data.get());
    EXPECT_EQ(vemto_greens(on_device_0.get(), positions, reinterpret_cast<const float*>(data.get()), desc,
                           data.get(), positions, desc, data.get()),
              VEMTO_STATUS_DEVICE_MISMATCH);
    // The descriptors are tested before the device, and so is the alignment of the arrays.
    EXPECT_EQ(vemto_greens(on_device_0.get(), positions, reinterpret_cast<const float*>(data.get()), nullptr,
                           data.get(), positions, desc, data.get()),
              VEMTO_STATUS_NULL_POINTER);
    EXPECT_EQ(vemto_greens(on_device_0.get(), positions, reinterpret_cast<const float*>(data.get()), desc,
                           data.get(), positions, desc, reinterpret_cast<char*>(data.get()) + 4),
              VEMTO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(recording.ranges().empty());
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    vemto_destroy_tensor_desc(desc);
}

// ---- profiling range ----------------------------------------------------------------------------

struct range_case {
    const char* name;
    call_spec spec;
    std::vector<std::pair<std::string, int>> ranges;  // name and nesting level, in opening order
};

const range_case range_cases[] = {
    {"half_input", call_spec{}, {{"greens", 0}, {"contiguous_copy_impl", 1}}},
    {"float_input_converted_then_transposed",
     with([](call_spec& s) { s.input_type = VEMTO_TYPE_COMPLEX_FLOAT32; }),
     {{"greens", 0}, {"contiguous_copy_impl", 1}, {"contiguous_copy_impl", 1}}},
    {"refused_type", with([](call_spec& s) { s.input_type = VEMTO_TYPE_FLOAT32; }), {{"greens", 0}}},
    {"refused_shape",
     with([](call_spec& s) {
         s.input_strides = {9, 3, 1};
     }),
     {{"greens", 0}}},
    {"failed_launch",
     with([](call_spec& s) {
         s.output_dims = {2, 0, 2};
     }),
     {{"greens", 0}}},
    {"refused_before_the_range", with([](call_spec& s) { s.null_output_desc = true; }), {}},
};

void PrintTo(const range_case& c, std::ostream* os) {
    *os << c.name;
}

class GreensRanges : public GreensStatus, public ::testing::WithParamInterface<range_case> {};

TEST_P(GreensRanges, OpenAndCloseOnEveryPath) {
    VEMTO_REQUIRE_NVTX_TOOL();
    const range_case& c = GetParam();
    vemto_test::nvtx_recording recording;
    (void)call(c.spec);
    EXPECT_TRUE(recording.balanced());
    std::vector<std::pair<std::string, int>> seen;
    for (const auto& range : recording.ranges()) {
        seen.emplace_back(range.name, range.level);
        EXPECT_EQ(range.domain, "vemto");
        EXPECT_TRUE(vemto_test::has_library_attributes(range));
    }
    EXPECT_EQ(seen, c.ranges);
}

INSTANTIATE_TEST_SUITE_P(Paths, GreensRanges, ::testing::ValuesIn(range_cases),
                         [](const ::testing::TestParamInfo<range_case>& info) {
                             return std::string(info.param.name);
                         });

// ---- injected platform failures -----------------------------------------------------------------

// Every allocation, copy and launch of a call fails in turn (the n-th one for n = 1, 2, ... until
// the call gets through): each answers CUDA_RUNTIME_ERROR, leaves nothing pending, hands every
// scratch block back and leaves the output untouched (the final copy is its only writer).
struct fault_case {
    const char* function;
    int repeated;  // consecutive failures: the caching allocator retries a failed cudaMalloc once
    cudaError_t error;
};

class GreensFaults : public GreensStatus,
                     public ::testing::WithParamInterface<std::tuple<fault_case, vemto_data_type_t, int>> {};

TEST_P(GreensFaults, EachFailureAnswersRuntimeErrorAndHandsEveryBlockBack) {
    VEMTO_REQUIRE_EMULATOR();
    const auto& [fault, input_type, compute_capability] = GetParam();
    rebuild_on(compute_capability);
    call_spec spec;
    spec.input_type = input_type;
    int failures = 0;
    for (int nth = 1; nth < 20; ++nth) {
        // A fresh context: its allocator has nothing cached, so every round allocates afresh.
        vemto_destroy(context);
        ASSERT_EQ(vemto_create(&context), VEMTO_STATUS_SUCCESS);
        vemto_test::nvtx_recording recording;
        for (int i = 0; i < fault.repeated; ++i)
            vemto_test::inject_fault(fault.function, nth + i, fault.error);
        const vemto_error_t status = call(spec);
        vemto_test::clear_faults();
        if (status == VEMTO_STATUS_SUCCESS) break;
        ++failures;
        EXPECT_EQ(status, VEMTO_STATUS_CUDA_RUNTIME_ERROR) << fault.function << " #" << nth;
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << fault.function << " #" << nth << " left pending";
        EXPECT_EQ(live_scratch_blocks(), 0u)
            << fault.function << " #" << nth << ": a block was not handed back";
        EXPECT_TRUE(output_untouched()) << fault.function << " #" << nth;
        if (vemto_test::nvtx_tool_attached()) {
            EXPECT_TRUE(recording.balanced());
        }
    }
    EXPECT_GT(failures, 0) << "no call of " << fault.function << " was made";
    // The failures left nothing behind: the call now works.
    EXPECT_EQ(call(spec), VEMTO_STATUS_SUCCESS);
    EXPECT_FALSE(output_untouched());
}

const fault_case fault_cases[] = {
    {"cudaMalloc", 2, cudaErrorMemoryAllocation},
    {"cudaMemcpyAsync", 1, cudaErrorInvalidValue},
    {"cudaLaunchKernel", 1, cudaErrorLaunchOutOfResources},
};

INSTANTIATE_TEST_SUITE_P(
    Platform, GreensFaults,
    ::testing::Combine(::testing::ValuesIn(fault_cases),
                       ::testing::Values(VEMTO_TYPE_COMPLEX_FLOAT16, VEMTO_TYPE_COMPLEX_FLOAT32),
                       ::testing::Values(80, 61)),
    [](const ::testing::TestParamInfo<std::tuple<fault_case, vemto_data_type_t, int>>& info) {
        return std::string(std::get<0>(info.param).function) + "_" +
               (std::get<1>(info.param) == VEMTO_TYPE_COMPLEX_FLOAT16 ? "half" : "float") + "_cc" +
               std::to_string(std::get<2>(info.param));
    });

}  // namespace
