// Random calls of vemto_truncate_rank: the four element types, small shapes (empty axes included),
// rank ranges inside and outside [0, n], and now and then a null, mismatched, padded, overlapping or
// unsupported argument. The checks up to the ranks have a fixed order, so most refusals are known
// exactly. A success must leave the guard cells around the output as they were and agree with the
// Jacobi reference within the operation's error bound (where the drawn matrix leaves a gap around
// the selected eigenvalues).
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <optional>

#include "api/random_api.h"
#include "reference/hermitian_eigen.h"

namespace {

using random_api::call_kind;
using random_api::call_site;

const random_api::status_list truncate_statuses = {VEMTO_STATUS_SUCCESS,
                                                   VEMTO_STATUS_INVALID_HANDLE,
                                                   VEMTO_STATUS_DEVICE_MISMATCH,
                                                   VEMTO_STATUS_INVALID_STATE,
                                                   VEMTO_STATUS_NULL_POINTER,
                                                   VEMTO_STATUS_UNSUPPORTED_DATA_TYPE,
                                                   VEMTO_STATUS_INVALID_DIMENSIONS,
                                                   VEMTO_STATUS_INVALID_ARGUMENT,
                                                   VEMTO_STATUS_CUDA_RUNTIME_ERROR,
                                                   VEMTO_STATUS_ALLOCATION_FAILED,
                                                   VEMTO_STATUS_CUSOLVER_ERROR,
                                                   VEMTO_STATUS_CUBLAS_ERROR};

struct type_info {
    vemto_data_type_t type;
    bool complex;
    bool wide;
};

constexpr type_info element_types[] = {
    {VEMTO_TYPE_FLOAT32, false, false},
    {VEMTO_TYPE_COMPLEX_FLOAT32, true, false},
    {VEMTO_TYPE_FLOAT64, false, true},
    {VEMTO_TYPE_COMPLEX_FLOAT64, true, true},
};

void encode(const type_info& info, std::complex<double> value, unsigned char* out) {
    const double parts[2] = {value.real(), value.imag()};
    for (int i = 0; i < (info.complex ? 2 : 1); ++i) {
        if (info.wide) {
            std::memcpy(out + i * sizeof(double), &parts[i], sizeof(double));
        } else {
            const float component = static_cast<float>(parts[i]);
            std::memcpy(out + i * sizeof(float), &component, sizeof(float));
        }
    }
}

std::complex<double> decode(const type_info& info, const unsigned char* in) {
    double parts[2] = {0.0, 0.0};
    for (int i = 0; i < (info.complex ? 2 : 1); ++i) {
        if (info.wide) {
            std::memcpy(&parts[i], in + i * sizeof(double), sizeof(double));
        } else {
            float component = 0;
            std::memcpy(&component, in + i * sizeof(float), sizeof(float));
            parts[i] = component;
        }
    }
    return {parts[0], parts[1]};
}

struct desc_holder {
    vemto_tensor_desc* desc = nullptr;
    ~desc_holder() { (void)vemto_destroy_tensor_desc(desc); }
};

void truncate_rank_call(call_site& site) {
    const type_info info = element_types[site.uniform(0, 3)];
    const size_t element_bytes = vemto_type_size(info.type);
    // ---- shape and ranks ----
    const int64_t n = site.chance(0.05) ? 0 : site.uniform(1, 6);
    const int64_t m = site.chance(0.05) ? 0 : site.uniform(1, 9);
    int64_t first = site.uniform(0, n), last = site.uniform(first, n);
    if (site.chance(0.05)) first = -1;
    if (site.chance(0.05)) last = n + 1;
    const bool last_below_first = site.chance(0.05) && n >= 2;
    if (last_below_first) {
        first = site.uniform(1, n);
        last = site.uniform(0, first - 1);
    }

    // ---- odd descriptors, now and then ----
    vemto_data_type_t input_type = info.type, output_type = info.type;
    if (site.chance(0.04)) output_type = site.pick({VEMTO_TYPE_FLOAT32, VEMTO_TYPE_COMPLEX_FLOAT64});
    if (site.chance(0.03))
        input_type = output_type = site.pick({VEMTO_TYPE_FLOAT16, VEMTO_TYPE_COMPLEX_FLOAT16});
    std::vector<int64_t> input_dims = {n, m}, output_dims = {n, m};
    std::vector<int64_t> input_strides = {m, 1}, output_strides = {m, 1};
    const bool odd_rank = site.chance(0.03);
    if (odd_rank) input_dims.push_back(1), input_strides.push_back(1);
    const bool odd_extent = site.chance(0.03);
    if (odd_extent) output_dims[site.uniform(0, 1)] += 1, output_strides[0] = output_dims[1];
    const bool padded = site.chance(0.04);
    if (padded) (site.chance(0.5) ? input_strides : output_strides)[0] = m + 1;

    desc_holder input_desc, output_desc;
    EXPECT_EQ(vemto_create_tensor_desc(&input_desc.desc, static_cast<int64_t>(input_dims.size()),
                                       input_dims.data(), input_strides.data(), input_type),
              VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(vemto_create_tensor_desc(&output_desc.desc, static_cast<int64_t>(output_dims.size()),
                                       output_dims.data(), output_strides.data(), output_type),
              VEMTO_STATUS_SUCCESS);

    // ---- data: the input, and the output between guard cells (or on the input itself) ----
    const size_t cells = static_cast<size_t>(std::max<int64_t>(n * m, 1)) + static_cast<size_t>(n) + 2;
    std::vector<unsigned char> input_bytes(cells * element_bytes);
    vemto_reference::complex_matrix y(static_cast<size_t>(n * m));
    for (size_t i = 0; i < cells; ++i) {
        const std::complex<double> value{site.exact_value(), info.complex ? site.exact_value() : 0.0};
        encode(info, value, input_bytes.data() + i * element_bytes);
        if (i < y.size()) y[i] = value;
    }
    constexpr size_t guard_cells = 3;
    std::vector<unsigned char> output_bytes((cells + 2 * guard_cells) * element_bytes);
    for (size_t i = 0; i < output_bytes.size() / element_bytes; ++i)
        encode(info, {site.exact_value(), info.complex ? site.exact_value() : 0.0},
               output_bytes.data() + i * element_bytes);
    unsigned char* input = site.device_copy(input_bytes);
    unsigned char* output_block = site.device_copy(output_bytes);
    const bool overlapping = site.chance(0.04) && n > 0 && m > 0;
    unsigned char* output = overlapping
                                ? input + element_bytes * static_cast<size_t>(site.uniform(0, n * m - 1))
                                : output_block + guard_cells * element_bytes;

    // ---- nulls ----
    vemto_context* context = site.chance(0.02) ? nullptr : site.context();
    const bool null_input_desc = site.chance(0.02), null_output_desc = site.chance(0.02);
    const bool null_input = site.chance(0.02), null_output = site.chance(0.02);
    // The input or the output short of its element's alignment. An output of another type than
    // the data's own may be so already, where the guard cells or the overlap put it.
    const unsigned char* input_pointer =
        site.chance(0.03) ? site.misaligned(input, vemto_type_size(input_type)) : input;
    if (site.chance(0.03)) output = site.misaligned(output, vemto_type_size(output_type));
    const bool misaligned = reinterpret_cast<uintptr_t>(input_pointer) % vemto_type_size(input_type) != 0 ||
                            reinterpret_cast<uintptr_t>(output) % vemto_type_size(output_type) != 0;

    // The order of the header: everything up to the ranks is decided on the host.
    std::optional<vemto_error_t> expected;
    const bool types_differ = input_type != output_type;
    const bool supported = input_type == info.type;
    if (context == nullptr) {
        expected = VEMTO_STATUS_INVALID_HANDLE;
    } else if (null_input_desc || null_output_desc || null_input || null_output) {
        expected = VEMTO_STATUS_NULL_POINTER;
    } else if (misaligned) {
        expected = VEMTO_STATUS_INVALID_ARGUMENT;
    } else if (types_differ || !supported) {
        expected = VEMTO_STATUS_UNSUPPORTED_DATA_TYPE;
    } else if (odd_rank || odd_extent || padded) {
        expected = VEMTO_STATUS_INVALID_DIMENSIONS;
    } else if (first < 0 || last > n || overlapping) {
        expected = VEMTO_STATUS_INVALID_ARGUMENT;
    }

    site.watch_device(output_block, output_bytes.size());
    site.watch_device(input, input_bytes.size());
    const vemto_error_t status =
        site.call("vemto_truncate_rank", truncate_statuses, call_kind::launching, [&] {
            return vemto_truncate_rank(
                context, null_input_desc ? nullptr : input_desc.desc, null_input ? nullptr : input_pointer,
                static_cast<int32_t>(first), static_cast<int32_t>(last),
                null_output_desc ? nullptr : output_desc.desc, null_output ? nullptr : output);
        });
    if (expected) {
        EXPECT_EQ(status, *expected);
    } else if (site.left_error_pending()) {
        EXPECT_EQ(status, VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    } else if (n == 0) {
        EXPECT_EQ(status, VEMTO_STATUS_CUSOLVER_ERROR) << "the eigensolver refuses an empty matrix";
    } else if (m == 0 || last_below_first) {
        EXPECT_EQ(status, VEMTO_STATUS_CUBLAS_ERROR);
    }
    if (status != VEMTO_STATUS_SUCCESS) return;

    // ---- a success: the arguments were as the header asks, and the numbers agree ----
    EXPECT_TRUE(!expected && n > 0 && m > 0 && first <= last) << "accepted a call that vemto.h refuses";
    const std::vector<unsigned char> written = site.read(output_block, output_bytes.size());
    for (size_t i = 0; i < guard_cells * element_bytes; ++i) {
        ASSERT_EQ(written[i], output_bytes[i]) << "wrote before the output";
    }
    const size_t end = (guard_cells + static_cast<size_t>(n * m)) * element_bytes;
    for (size_t i = end; i < written.size(); ++i)
        ASSERT_EQ(written[i], output_bytes[i]) << "wrote past the output";
    const double eps = info.wide ? 0x1p-53 : 0x1p-24;
    const double tolerance = vemto_reference::truncation_tolerance(y, n, m, first, last, eps);
    const vemto_reference::complex_matrix want = vemto_reference::truncate_rank(y, n, m, first, last);
    double scale = 0;
    for (const auto& value : y) scale = std::max(scale, std::abs(value));
    // A drawn matrix with (nearly) equal eigenvalues around the selection leaves the projector
    // undetermined: nothing to compare then.
    if (!(tolerance <= 0.05 * std::max(scale, 1.0))) return;
    for (int64_t i = 0; i < n * m; ++i) {
        const std::complex<double> got =
            decode(info, written.data() + (guard_cells + static_cast<size_t>(i)) * element_bytes);
        ASSERT_LE(std::abs(got - want[static_cast<size_t>(i)]), tolerance)
            << "element " << i << " of " << n << " x " << m << ", ranks [" << first << ", " << last << ")";
    }
    site.record_result(output_block, output_bytes.size());
}

}  // namespace

VEMTO_RANDOM_API_FAMILY(truncate_rank, 2, truncate_rank_call);
