// Random contractions: planned from a table of equation shapes with random extents, label numbers
// and element types (the five that execute, complex half and 16-bit integers), now and then with a
// transposed or padded operand view or a refused argument (null, mismatched types, repeated or
// stray labels, a strided result, a zero extent). A plan is executed on exact values and checked
// against the reference einsum within the rounding bound, then destroyed.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include <cuda_fp16.h>

#include "api/random_api.h"
#include "reference/einsum_reference.h"

namespace {

using random_api::call_kind;
using random_api::call_site;

const random_api::status_list plan_statuses = {VEMTO_STATUS_SUCCESS,
                                               VEMTO_STATUS_INVALID_HANDLE,
                                               VEMTO_STATUS_NULL_POINTER,
                                               VEMTO_STATUS_DEVICE_MISMATCH,
                                               VEMTO_STATUS_INVALID_STATE,
                                               VEMTO_STATUS_CUDA_RUNTIME_ERROR,
                                               VEMTO_STATUS_INVALID_DIMENSIONS,
                                               VEMTO_STATUS_UNSUPPORTED_DATA_TYPE,
                                               VEMTO_STATUS_INVALID_ARGUMENT,
                                               VEMTO_STATUS_ALLOCATION_FAILED};
const random_api::status_list execution_statuses = {
    VEMTO_STATUS_SUCCESS,          VEMTO_STATUS_INVALID_HANDLE,     VEMTO_STATUS_NULL_POINTER,
    VEMTO_STATUS_DEVICE_MISMATCH,  VEMTO_STATUS_INVALID_STATE,      VEMTO_STATUS_UNSUPPORTED_DATA_TYPE,
    VEMTO_STATUS_INVALID_ARGUMENT, VEMTO_STATUS_CUDA_RUNTIME_ERROR, VEMTO_STATUS_INVALID_DIMENSIONS,
    VEMTO_STATUS_CUBLAS_ERROR,     VEMTO_STATUS_ALLOCATION_FAILED};

struct element_kind {
    vemto_data_type_t type;
    size_t bytes;
    bool complex;
    double unit_roundoff;  // 0: execution refuses the type
};

constexpr element_kind element_kinds[] = {
    {VEMTO_TYPE_FLOAT32, 4, false, 0x1p-24},
    {VEMTO_TYPE_FLOAT64, 8, false, 0x1p-53},
    {VEMTO_TYPE_COMPLEX_FLOAT32, 8, true, 0x1p-24},
    {VEMTO_TYPE_COMPLEX_FLOAT64, 16, true, 0x1p-53},
    {VEMTO_TYPE_FLOAT16, 2, false, 0x1p-11},
    {VEMTO_TYPE_COMPLEX_FLOAT16, 4, true, 0},
    {VEMTO_TYPE_INT16, 2, false, 0},
};

void encode(const element_kind& kind, std::complex<double> value, unsigned char* out) {
    const double parts[2] = {value.real(), value.imag()};
    for (int i = 0; i < (kind.complex ? 2 : 1); ++i) {
        const size_t part = kind.complex ? kind.bytes / 2 : kind.bytes;
        if (kind.type == VEMTO_TYPE_INT16) {
            const auto integer = static_cast<int16_t>(parts[i]);
            std::memcpy(out, &integer, 2);
        } else if (part == 2) {
            const uint16_t bits = static_cast<__half_raw>(__double2half(parts[i])).x;
            std::memcpy(out + i * 2, &bits, 2);
        } else if (part == 4) {
            const float single = static_cast<float>(parts[i]);
            std::memcpy(out + i * 4, &single, 4);
        } else {
            std::memcpy(out + i * 8, &parts[i], 8);
        }
    }
}

std::complex<double> decode(const element_kind& kind, const unsigned char* in) {
    double parts[2] = {0.0, 0.0};
    for (int i = 0; i < (kind.complex ? 2 : 1); ++i) {
        const size_t part = kind.complex ? kind.bytes / 2 : kind.bytes;
        if (part == 2) {
            __half_raw raw;
            std::memcpy(&raw.x, in + i * 2, 2);
            parts[i] = __half2float(__half(raw));
        } else if (part == 4) {
            float single = 0;
            std::memcpy(&single, in + i * 4, 4);
            parts[i] = single;
        } else {
            std::memcpy(&parts[i], in + i * 8, 8);
        }
    }
    return {parts[0], parts[1]};
}

// An equation by labels 0..5 standing for i, j, k, l, b, m; extents are drawn per label.
struct equation {
    std::vector<int> a, b, c;
};

const equation equations[] = {
    {{0, 2}, {2, 1}, {0, 1}},
    {{0, 2}, {2, 1}, {1, 0}},
    {{4, 0, 2}, {4, 2, 1}, {4, 0, 1}},
    {{0, 4, 2}, {2, 4, 1}, {0, 4, 1}},
    {{0}, {1}, {0, 1}},
    {{0, 1}, {0, 1}, {0, 1}},
    {{0, 2}, {1, 2}, {0, 1}},
    {{0, 2, 3}, {2, 1}, {0, 3, 1}},
    {{3, 2, 0}, {1, 2, 3}, {1, 0}},
    {{5, 0, 2, 4}, {4, 2, 5, 1}, {1, 4, 0}},
};

struct desc_holder {
    vemto_tensor_desc* desc = nullptr;
    ~desc_holder() { (void)vemto_destroy_tensor_desc(desc); }
};

struct plan_holder {
    vemto_contraction_plan* plan = nullptr;
    ~plan_holder() { (void)vemto_destroy_contraction(nullptr, plan); }
};

void contraction_call(call_site& site) {
    const element_kind kind = element_kinds[site.uniform(0, 6)];
    const equation& eq = equations[site.uniform(0, sizeof(equations) / sizeof(equations[0]) - 1)];
    // Label numbers: any int32, distinct, in any numeric order.
    std::vector<int32_t> label_of(6);
    for (int32_t& label : label_of) {
        do {
            label = static_cast<int32_t>(site.uniform(-1000, 1000));
        } while (std::count(label_of.begin(), label_of.end(), label) > 1);
    }
    std::vector<int64_t> extent_of(6);
    for (int64_t& extent : extent_of) extent = site.uniform(1, 3);

    const auto labels = [&](const std::vector<int>& symbols) {
        std::vector<int32_t> out;
        for (const int symbol : symbols) out.push_back(label_of[symbol]);
        return out;
    };
    const auto extents = [&](const std::vector<int>& symbols) {
        std::vector<int64_t> out;
        for (const int symbol : symbols) out.push_back(extent_of[symbol]);
        return out;
    };
    std::vector<int32_t> a_modes = labels(eq.a), b_modes = labels(eq.b), c_modes = labels(eq.c);
    std::vector<int64_t> a_dims = extents(eq.a), b_dims = extents(eq.b), c_dims = extents(eq.c);

    // A's view: dense, its axes reversed in memory, or with padded rows.
    std::vector<int64_t> a_strides(a_dims.size(), 1);
    const int view = static_cast<int>(site.uniform(0, 2));
    if (view == 1) {
        int64_t stride = 1;
        for (size_t axis = 0; axis < a_dims.size(); ++axis) {
            a_strides[axis] = stride;
            stride *= a_dims[axis];
        }
    } else {
        int64_t stride = 1;
        for (size_t axis = a_dims.size(); axis-- > 0;) {
            a_strides[axis] = stride;
            stride *= a_dims[axis] + (view == 2 && axis + 1 == a_dims.size() ? 2 : 0);
        }
    }

    // Now and then one refused argument.
    vemto_data_type_t b_type = kind.type, c_type = kind.type;
    std::vector<int64_t> c_strides;
    bool null_descriptor = false;
    switch (site.chance(0.25) ? site.uniform(0, 5) : -1) {
        case 0:
            null_descriptor = true;
            break;
        case 1:
            b_type = kind.type == VEMTO_TYPE_FLOAT32 ? VEMTO_TYPE_FLOAT64 : VEMTO_TYPE_FLOAT32;
            break;
        case 2:
            if (a_modes.size() > 1) {
                a_modes.back() = a_modes.front();  // a repeated label
            } else {
                a_modes.back() = 6000;  // a label of A alone, absent from C
            }
            break;
        case 3:
            c_modes.back() = 5000;  // a label of C in neither operand
            break;
        case 4:
            c_strides.assign(c_dims.size(), 1);
            c_strides[0] = 7;  // C not dense row-major
            if (c_dims.size() == 1 || c_dims[0] == 1) c_strides.back() = 2;
            break;
        case 5:
            c_dims[0] = 0;  // a zero extent
            break;
        default:
            break;
    }

    desc_holder a_desc, b_desc, c_desc;
    vemto_create_tensor_desc(&a_desc.desc, static_cast<int64_t>(a_dims.size()), a_dims.data(),
                             a_strides.data(), kind.type);
    vemto_create_tensor_desc(&b_desc.desc, static_cast<int64_t>(b_dims.size()), b_dims.data(), nullptr,
                             b_type);
    vemto_create_tensor_desc(&c_desc.desc, static_cast<int64_t>(c_dims.size()), c_dims.data(),
                             c_strides.empty() ? nullptr : c_strides.data(), c_type);

    vemto_contraction_plan* const untouched = reinterpret_cast<vemto_contraction_plan*>(uintptr_t{0x7e57});
    plan_holder plan;
    vemto_contraction_plan* planned = untouched;
    // Planning may take device memory for the plan's blocks: it refuses a caller's pending error.
    const vemto_error_t plan_status =
        site.call("vemto_create_contraction", plan_statuses, call_kind::launching, [&] {
            return vemto_create_contraction(site.context(), &planned, a_desc.desc, a_modes.data(),
                                            null_descriptor ? nullptr : b_desc.desc, b_modes.data(),
                                            c_desc.desc, c_modes.data());
        });
    if (plan_status != VEMTO_STATUS_SUCCESS) {
        // Untouched by the checks before the plan record exists, null after it.
        EXPECT_TRUE(planned == untouched || planned == nullptr);
        return;
    }
    plan.plan = planned;

    // Operands of exact values, laid out as their descriptors say.
    std::vector<std::complex<double>> a_logical, b_logical;
    const auto fill = [&](const std::vector<int64_t>& dims, const std::vector<int64_t>& strides,
                          std::vector<std::complex<double>>& logical) {
        int64_t count = 1, span = 1;
        for (size_t axis = 0; axis < dims.size(); ++axis) {
            count *= dims[axis];
            span += (dims[axis] - 1) * strides[axis];
        }
        std::vector<unsigned char> storage(static_cast<size_t>(span) * kind.bytes, 0);
        std::vector<int64_t> index(dims.size(), 0);
        for (int64_t element = 0; element < count; ++element) {
            int64_t offset = 0;
            for (size_t axis = 0; axis < dims.size(); ++axis) offset += index[axis] * strides[axis];
            std::complex<double> value(site.exact_value(), kind.complex ? site.exact_value() : 0.0);
            if (kind.type == VEMTO_TYPE_INT16) value = std::round(value.real());
            logical.push_back(value);
            encode(kind, value, storage.data() + offset * static_cast<int64_t>(kind.bytes));
            for (size_t axis = dims.size(); axis-- > 0;) {
                if (++index[axis] < dims[axis]) break;
                index[axis] = 0;
            }
        }
        void* device = site.device_bytes(storage.size());
        site.upload(device, storage.data(), storage.size());
        return device;
    };
    std::vector<int64_t> b_strides(b_dims.size(), 1);
    for (size_t axis = b_dims.size(); axis-- > 1;) b_strides[axis - 1] = b_strides[axis] * b_dims[axis];
    const void* a = fill(a_dims, a_strides, a_logical);
    const void* b = fill(b_dims, b_strides, b_logical);
    int64_t c_count = 1;
    for (const int64_t extent : c_dims) c_count *= extent;
    const size_t c_bytes = static_cast<size_t>(c_count) * kind.bytes;
    void* c = site.device_bytes(c_bytes);
    // Now and then one operand short of its element's alignment.
    const int misaligned = site.chance(0.05) ? static_cast<int>(site.uniform(0, 2)) : -1;
    const void* a_pointer = misaligned == 0 ? site.misaligned(a, kind.bytes) : a;
    const void* b_pointer = misaligned == 1 ? site.misaligned(b, kind.bytes) : b;
    void* c_pointer = misaligned == 2 ? site.misaligned(c, kind.bytes) : c;

    site.watch_device(c, c_bytes);
    const vemto_error_t status = site.call(
        "vemto_contraction", execution_statuses, call_kind::launching,
        [&] { return vemto_contraction(site.context(), plan.plan, a_pointer, b_pointer, c_pointer); });
    if (misaligned >= 0) {
        // After the type, before the caller's pending error.
        EXPECT_EQ(status, kind.type == VEMTO_TYPE_INT16 ? VEMTO_STATUS_UNSUPPORTED_DATA_TYPE
                                                        : VEMTO_STATUS_INVALID_ARGUMENT);
    } else if (!site.left_error_pending()) {
        const vemto_error_t expected_status =
            kind.type == VEMTO_TYPE_INT16             ? VEMTO_STATUS_UNSUPPORTED_DATA_TYPE
            : kind.type == VEMTO_TYPE_COMPLEX_FLOAT16 ? VEMTO_STATUS_CUBLAS_ERROR
                                                      : VEMTO_STATUS_SUCCESS;
        EXPECT_EQ(status, expected_status);
    }
    if (status == VEMTO_STATUS_SUCCESS) {
        const auto expected = vemto_reference::einsum({a_modes, a_dims, a_logical},
                                                      {b_modes, b_dims, b_logical}, c_modes, c_dims);
        const std::vector<unsigned char> result = site.read(c, c_bytes);
        const double factor = kind.complex ? 4.0 : 2.0;
        for (int64_t i = 0; i < c_count; ++i) {
            const std::complex<double> value =
                decode(kind, result.data() + i * static_cast<int64_t>(kind.bytes));
            const double bound = factor * static_cast<double>(expected.terms + 1) * kind.unit_roundoff *
                                 expected.magnitude_sums[static_cast<size_t>(i)];
            EXPECT_LE(std::abs(value - expected.values[static_cast<size_t>(i)]), bound) << "element " << i;
        }
        site.record_result(c, c_bytes);
    }

    const vemto_error_t destroyed =
        site.call("vemto_destroy_contraction", {VEMTO_STATUS_SUCCESS}, call_kind::query,
                  [&] { return vemto_destroy_contraction(site.context(), plan.plan); });
    EXPECT_EQ(destroyed, VEMTO_STATUS_SUCCESS);
    plan.plan = nullptr;
}

}  // namespace

VEMTO_RANDOM_API_FAMILY(contraction, 3, contraction_call);
