// Random calls of vemto_greens: complex-float and complex-half input, extents that straddle the
// kernels' tiles, now and then a source on an observation point, and now and then a null,
// mismatched, padded or unsupported argument or an empty axis. A success must agree with the
// Green's-function reference within the error bounds of the path the context's device takes, give
// NaN exactly for an observation point that a source coincides with, and leave the guard cells
// around the output as they were.
#include <cmath>
#include <complex>
#include <cstring>
#include <optional>
#include <vector>

#include <vector_functions.h>
#include <vector_types.h>

#include "api/random_api.h"
#include "reference/element_conversion.h"
#include "reference/greens_reference.h"

namespace {

using random_api::call_kind;
using random_api::call_site;

const random_api::status_list greens_statuses = {VEMTO_STATUS_SUCCESS,
                                                 VEMTO_STATUS_INVALID_HANDLE,
                                                 VEMTO_STATUS_NULL_POINTER,
                                                 VEMTO_STATUS_INVALID_ARGUMENT,
                                                 VEMTO_STATUS_DEVICE_MISMATCH,
                                                 VEMTO_STATUS_INVALID_STATE,
                                                 VEMTO_STATUS_UNSUPPORTED_DATA_TYPE,
                                                 VEMTO_STATUS_INVALID_DIMENSIONS,
                                                 VEMTO_STATUS_EXTENT_TOO_LARGE,
                                                 VEMTO_STATUS_NOT_CONTIGUOUS,
                                                 VEMTO_STATUS_CUDA_RUNTIME_ERROR,
                                                 VEMTO_STATUS_ALLOCATION_FAILED};

struct desc_holder {
    vemto_tensor_desc* desc = nullptr;
    ~desc_holder() { (void)vemto_destroy_tensor_desc(desc); }
};

float draw_float(call_site& site, double low, double high) {
    return static_cast<float>(site.uniform_real(low, high));
}

// Dense row-major strides of three extents, with `padding` added to the middle stride (and carried
// into the outer one).
std::vector<int64_t> strides_of(const std::vector<int64_t>& dims, int64_t padding) {
    const int64_t middle = dims[2] + padding;
    return {dims[1] * middle, middle, 1};
}

void greens_call(call_site& site) {
    // ---- element types and extents ----
    const bool half_input = site.chance(0.5);
    const bool odd_input_type = site.chance(0.03);
    const vemto_data_type_t input_type =
        odd_input_type ? site.pick({VEMTO_TYPE_FLOAT32, VEMTO_TYPE_COMPLEX_FLOAT64, VEMTO_TYPE_COMPLEX_INT16})
                       : (half_input ? VEMTO_TYPE_COMPLEX_FLOAT16 : VEMTO_TYPE_COMPLEX_FLOAT32);
    const bool odd_output_type = site.chance(0.03);
    const vemto_data_type_t output_type =
        odd_output_type
            ? site.pick({VEMTO_TYPE_COMPLEX_FLOAT16, VEMTO_TYPE_FLOAT32, VEMTO_TYPE_COMPLEX_FLOAT64})
            : VEMTO_TYPE_COMPLEX_FLOAT32;
    const int batch = site.chance(0.03) ? 0 : static_cast<int>(site.uniform(1, 20));
    const int sources = site.chance(0.05) ? 0 : static_cast<int>(site.uniform(1, 40));
    const int observations = site.chance(0.03) ? 0 : static_cast<int>(site.uniform(1, 70));
    const int wavenumbers = site.chance(0.03) ? 0 : static_cast<int>(site.uniform(1, 3));

    // ---- the problem: distances from 0.5 to 3, |k d| below pi, input values exact in half ----
    vemto_reference::greens_problem problem;
    problem.batch_size = batch;
    problem.num_sources = sources;
    problem.num_observations = observations;
    problem.num_wavenumbers = wavenumbers;
    std::vector<float3> source_positions(static_cast<size_t>(sources));
    for (float3& p : source_positions)
        p = make_float3(draw_float(site, 0, 1), draw_float(site, 0, 1), draw_float(site, 0, 1));
    std::vector<float3> observation_positions(static_cast<size_t>(observations));
    for (float3& p : observation_positions)
        p = make_float3(draw_float(site, 1.5, 2.5), draw_float(site, 0, 1), draw_float(site, 0, 1));
    // Now and then a source lies on an observation point: that point's sums are NaN.
    std::optional<int> hit;
    if (sources > 0 && observations > 0 && site.chance(0.05)) {
        hit = static_cast<int>(site.uniform(0, observations - 1));
        source_positions[static_cast<size_t>(site.uniform(0, sources - 1))] =
            observation_positions[static_cast<size_t>(*hit)];
    }
    std::vector<float> wavenumber_values(static_cast<size_t>(wavenumbers));
    for (float& k : wavenumber_values) k = site.chance(0.1) ? 0.0f : draw_float(site, -1, 1);
    for (const float3& p : source_positions) problem.sources.push_back({p.x, p.y, p.z});
    for (const float3& p : observation_positions) problem.observations.push_back({p.x, p.y, p.z});
    problem.wavenumbers.assign(wavenumber_values.begin(), wavenumber_values.end());

    // ---- descriptors: dense, or now and then padded, mismatched or of another rank ----
    std::vector<int64_t> input_dims{batch, sources, wavenumbers};
    std::vector<int64_t> output_dims{batch, observations, wavenumbers};
    const bool batch_differs = site.chance(0.03), wavenumbers_differ = site.chance(0.03);
    if (batch_differs) output_dims[0] += 1;
    if (wavenumbers_differ) output_dims[2] += 1;
    const int64_t input_padding = site.chance(0.04) ? site.uniform(1, 2) : 0;
    const int64_t output_padding = site.chance(0.04) ? site.uniform(1, 2) : 0;
    std::vector<int64_t> input_strides = strides_of(input_dims, input_padding);
    std::vector<int64_t> output_strides = strides_of(output_dims, output_padding);
    const bool odd_rank = site.chance(0.02);
    if (odd_rank) {
        input_dims.push_back(1);
        input_strides.push_back(1);
    }

    // ---- device arrays: input elements dense (padding cells hold values too), output guarded ----
    const size_t input_size = 8;  // room for every drawn input type's element
    const size_t input_cells = static_cast<size_t>(std::max<int64_t>(batch * input_strides[0], 1));
    std::vector<unsigned char> input_bytes(input_cells * input_size);
    problem.input.assign(static_cast<size_t>(batch) * sources * wavenumbers, {0.0, 0.0});
    for (size_t cell = 0; cell < input_cells; ++cell) {
        const double re = site.exact_value(), im = site.exact_value();
        if (input_type == VEMTO_TYPE_COMPLEX_FLOAT16) {
            const uint16_t parts[2] = {vemto_reference::half_bits_nearest_even(re),
                                       vemto_reference::half_bits_nearest_even(im)};
            std::memcpy(input_bytes.data() + cell * 4, parts, 4);
        } else {
            const float parts[2] = {static_cast<float>(re), static_cast<float>(im)};
            std::memcpy(input_bytes.data() + cell * 8, parts, 8);
        }
    }
    for (int f = 0; f < batch; ++f) {
        for (int s = 0; s < sources; ++s) {
            for (int z = 0; z < wavenumbers; ++z) {
                const size_t at = static_cast<size_t>(f * input_strides[0] + s * input_strides[1] + z);
                std::complex<double> value;
                if (input_type == VEMTO_TYPE_COMPLEX_FLOAT16) {
                    uint16_t parts[2];
                    std::memcpy(parts, input_bytes.data() + at * 4, 4);
                    value = {vemto_reference::half_value(parts[0]), vemto_reference::half_value(parts[1])};
                } else {
                    float parts[2];
                    std::memcpy(parts, input_bytes.data() + at * 8, 8);
                    value = {parts[0], parts[1]};
                }
                problem.input[(static_cast<size_t>(f) * sources + s) * wavenumbers + z] = value;
            }
        }
    }
    constexpr size_t guard_cells = 5;
    const size_t output_cells = static_cast<size_t>(std::max<int64_t>(output_dims[0] * output_strides[0], 1));
    std::vector<float2> output_values(output_cells + 2 * guard_cells);
    for (float2& value : output_values)
        value = make_float2(static_cast<float>(site.exact_value()), static_cast<float>(site.exact_value()));
    float2* output_block = site.device_copy(output_values);
    float2* output = output_block + guard_cells;
    const void* input = site.device_copy(input_bytes);
    const float3* source_array =
        site.device_copy(source_positions.empty() ? std::vector<float3>(1) : source_positions);
    const float3* observation_array =
        site.device_copy(observation_positions.empty() ? std::vector<float3>(1) : observation_positions);
    const float* wavenumber_array =
        site.device_copy(wavenumber_values.empty() ? std::vector<float>(1) : wavenumber_values);

    desc_holder input_desc, output_desc;
    EXPECT_EQ(vemto_create_tensor_desc(&input_desc.desc, static_cast<int64_t>(input_dims.size()),
                                       input_dims.data(), input_strides.data(), input_type),
              VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(vemto_create_tensor_desc(&output_desc.desc, 3, output_dims.data(), output_strides.data(),
                                       output_type),
              VEMTO_STATUS_SUCCESS);

    // ---- now and then one argument goes wrong ----
    vemto_context* context = site.chance(0.02) ? nullptr : site.context();
    const bool null_input_desc = site.chance(0.02), null_output_desc = site.chance(0.02);
    const int null_array = site.chance(0.08) ? static_cast<int>(site.uniform(0, 4)) : -1;
    // One array short of the alignment it is read or written with: positions and wavenumbers as
    // floats, input and output as their element types.
    const int misaligned_array = site.chance(0.05) ? static_cast<int>(site.uniform(0, 4)) : -1;
    if (misaligned_array == 0) source_array = site.misaligned(source_array, 4);
    if (misaligned_array == 1) wavenumber_array = site.misaligned(wavenumber_array, 4);
    if (misaligned_array == 2) input = site.misaligned(input, vemto_type_size(input_type));
    if (misaligned_array == 3) observation_array = site.misaligned(observation_array, 4);
    if (misaligned_array == 4) output = site.misaligned(output, vemto_type_size(output_type));
    // An output of another element type may be misaligned already, where the guard cells put it.
    const bool misaligned =
        misaligned_array >= 0 || reinterpret_cast<uintptr_t>(output) % vemto_type_size(output_type) != 0;

    std::optional<vemto_error_t> expected;
    if (context == nullptr) {
        expected = VEMTO_STATUS_INVALID_HANDLE;
    } else if (null_input_desc || null_output_desc || null_array >= 0) {
        expected = VEMTO_STATUS_NULL_POINTER;
    } else if (misaligned) {
        expected = VEMTO_STATUS_INVALID_ARGUMENT;
    } else if (odd_input_type || odd_output_type) {
        expected = VEMTO_STATUS_UNSUPPORTED_DATA_TYPE;
    } else if (odd_rank || batch_differs || wavenumbers_differ) {
        expected = VEMTO_STATUS_INVALID_DIMENSIONS;
    } else if (input_padding != 0 || output_padding != 0) {
        expected = VEMTO_STATUS_NOT_CONTIGUOUS;
    } else if (batch == 0 || observations == 0 || wavenumbers == 0 || (sources == 0 && !half_input)) {
        // An empty launch, or (tensor cores, complex-float input, no sources) an empty conversion.
        expected = VEMTO_STATUS_CUDA_RUNTIME_ERROR;
    }

    site.watch_device(output_block, output_values.size() * sizeof(float2));
    const auto pass = [&](int index, auto* pointer) { return null_array == index ? nullptr : pointer; };
    const vemto_error_t status = site.call("vemto_greens", greens_statuses, call_kind::launching, [&] {
        return vemto_greens(context, pass(0, source_array), pass(1, wavenumber_array),
                            null_input_desc ? nullptr : input_desc.desc, pass(2, input),
                            pass(3, observation_array), null_output_desc ? nullptr : output_desc.desc,
                            pass(4, output));
    });
    // Every check above comes before the test for an error the caller left pending.
    if (expected) {
        EXPECT_EQ(status, *expected);
    }
    if (status != VEMTO_STATUS_SUCCESS) return;

    // ---- a success: the arguments were as the header asks, and the numbers agree ----
    EXPECT_FALSE(expected.has_value()) << "accepted a call that vemto.h refuses";
    std::vector<unsigned char> bytes = site.read(output_block, output_values.size() * sizeof(float2));
    std::vector<float2> written(output_values.size());
    std::memcpy(written.data(), bytes.data(), bytes.size());
    for (size_t i = 0; i < guard_cells; ++i) {
        ASSERT_EQ(0, std::memcmp(&written[i], &output_values[i], sizeof(float2)))
            << "wrote before the output";
        const size_t last = written.size() - 1 - i;
        ASSERT_EQ(0, std::memcmp(&written[last], &output_values[last], sizeof(float2)))
            << "wrote past the output";
    }
    // The site's device has tensor cores from compute capability 7.0; the input values are exact in
    // half, so complex-float input is converted exactly.
    int device = 0;
    ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
    cudaDeviceProp properties{};
    ASSERT_EQ(cudaGetDeviceProperties(&properties, device), cudaSuccess);
    const int major = properties.major;
    const auto reference = vemto_reference::greens_sum(
        problem, major >= 7 ? vemto_reference::greens_arithmetic::tensor_cores_half_input
                            : vemto_reference::greens_arithmetic::single_precision);
    for (int f = 0; f < batch; ++f) {
        for (int r = 0; r < observations; ++r) {
            for (int z = 0; z < wavenumbers; ++z) {
                const size_t at = (static_cast<size_t>(f) * observations + r) * wavenumbers + z;
                const float2 got = written[guard_cells + at];
                if (hit && r == *hit) {
                    ASSERT_TRUE(std::isnan(got.x) && std::isnan(got.y))
                        << "a source on observation point " << r << " must make its sums NaN";
                    continue;
                }
                ASSERT_LE(std::fabs(got.x - reference.value[at].real()), reference.real_bound[at])
                    << "f " << f << " r " << r << " z " << z;
                ASSERT_LE(std::fabs(got.y - reference.value[at].imag()), reference.imag_bound[at])
                    << "f " << f << " r " << r << " z " << z;
            }
        }
    }
    site.record_result(output_block, output_values.size() * sizeof(float2));
}

}  // namespace

VEMTO_RANDOM_API_FAMILY(greens, 3, greens_call);
