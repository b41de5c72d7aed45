// Random calls of vemto_contiguous_copy: any rank, extents, strides (zero and negative included)
// and element-type pair, with now and then a null, misaligned, mismatched or unsupported argument.
// The header fixes the order of its checks, so the expected status is known exactly; a copy that
// succeeds must match the reference conversions bit for bit.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "api/random_api.h"
#include "reference/element_conversion.h"

namespace {

using random_api::call_kind;
using random_api::call_site;

enum class component { f16, f32, f64, i16 };

struct element_layout {
    component kind;
    int count;  // 2 for complex
};

std::optional<element_layout> layout_of(vemto_data_type_t type) {
    switch (type) {
        case VEMTO_TYPE_FLOAT32:
            return element_layout{component::f32, 1};
        case VEMTO_TYPE_FLOAT16:
            return element_layout{component::f16, 1};
        case VEMTO_TYPE_COMPLEX_FLOAT32:
            return element_layout{component::f32, 2};
        case VEMTO_TYPE_COMPLEX_FLOAT16:
            return element_layout{component::f16, 2};
        case VEMTO_TYPE_INT16:
            return element_layout{component::i16, 1};
        case VEMTO_TYPE_COMPLEX_INT16:
            return element_layout{component::i16, 2};
        case VEMTO_TYPE_FLOAT64:
            return element_layout{component::f64, 1};
        case VEMTO_TYPE_COMPLEX_FLOAT64:
            return element_layout{component::f64, 2};
        default:
            return std::nullopt;
    }
}

size_t component_bytes(component kind) {
    switch (kind) {
        case component::f16:
        case component::i16:
            return 2;
        case component::f32:
            return 4;
        case component::f64:
            return 8;
    }
    return 0;
}

// The destinations vemto.h lists for each source type.
std::vector<vemto_data_type_t> destinations_of(vemto_data_type_t source) {
    switch (source) {
        case VEMTO_TYPE_FLOAT32:
            return {VEMTO_TYPE_FLOAT32, VEMTO_TYPE_FLOAT16, VEMTO_TYPE_FLOAT64};
        case VEMTO_TYPE_FLOAT16:
            return {VEMTO_TYPE_FLOAT16, VEMTO_TYPE_FLOAT32};
        case VEMTO_TYPE_COMPLEX_FLOAT32:
            return {VEMTO_TYPE_COMPLEX_FLOAT32, VEMTO_TYPE_COMPLEX_FLOAT16, VEMTO_TYPE_COMPLEX_FLOAT64};
        case VEMTO_TYPE_COMPLEX_FLOAT16:
            return {VEMTO_TYPE_COMPLEX_FLOAT16, VEMTO_TYPE_COMPLEX_FLOAT32};
        case VEMTO_TYPE_INT16:
            return {VEMTO_TYPE_INT16, VEMTO_TYPE_FLOAT32};
        case VEMTO_TYPE_COMPLEX_INT16:
            return {VEMTO_TYPE_COMPLEX_INT16, VEMTO_TYPE_COMPLEX_FLOAT32};
        case VEMTO_TYPE_FLOAT64:
            return {VEMTO_TYPE_FLOAT64, VEMTO_TYPE_FLOAT32};
        case VEMTO_TYPE_COMPLEX_FLOAT64:
            return {VEMTO_TYPE_COMPLEX_FLOAT64, VEMTO_TYPE_COMPLEX_FLOAT32};
        default:
            return {};
    }
}

vemto_data_type_t draw_type(call_site& site) {
    if (site.chance(0.04)) {
        return static_cast<vemto_data_type_t>(site.pick<int>({1, 3, 5, 12, 99, -1, 0x40000000}));
    }
    return site.pick({VEMTO_TYPE_FLOAT32, VEMTO_TYPE_FLOAT16, VEMTO_TYPE_COMPLEX_FLOAT32,
                      VEMTO_TYPE_COMPLEX_FLOAT16, VEMTO_TYPE_INT32, VEMTO_TYPE_COMPLEX_INT32,
                      VEMTO_TYPE_INT16, VEMTO_TYPE_COMPLEX_INT16, VEMTO_TYPE_FLOAT64,
                      VEMTO_TYPE_COMPLEX_FLOAT64});
}

// Random bits for one source component: any finite or infinite value, NaN now and then.
void draw_component(call_site& site, component kind, unsigned char* out) {
    const uint64_t bits = site.rng()();
    switch (kind) {
        case component::f16:
        case component::i16: {
            const uint16_t value = static_cast<uint16_t>(bits);
            std::memcpy(out, &value, 2);
            break;
        }
        case component::f32: {
            // Small exponents now and then, so that subnormals and their flushing are met.
            uint32_t value = static_cast<uint32_t>(bits);
            if (site.chance(0.2)) value &= 0x807fffffu;
            std::memcpy(out, &value, 4);
            break;
        }
        case component::f64: {
            uint64_t value = bits;
            // Values near the single-precision range, where the narrowing rounds, flushes or overflows.
            if (site.chance(0.6))
                value = (value & 0x800fffffffffffffull) | (uint64_t(site.uniform(0x368, 0x480)) << 52);
            std::memcpy(out, &value, 8);
            break;
        }
    }
}

double value_of(component kind, const unsigned char* bits) {
    switch (kind) {
        case component::f16: {
            uint16_t value;
            std::memcpy(&value, bits, 2);
            return vemto_reference::half_value(value);
        }
        case component::i16: {
            int16_t value;
            std::memcpy(&value, bits, 2);
            return value;
        }
        case component::f32: {
            float value;
            std::memcpy(&value, bits, 4);
            return value;
        }
        case component::f64: {
            double value;
            std::memcpy(&value, bits, 8);
            return value;
        }
    }
    return 0;
}

// The destination component the conversion rules give for one source component.
void convert(component from, const unsigned char* in, component to, unsigned char* out) {
    if (from == to) {
        std::memcpy(out, in, component_bytes(from));
        return;
    }
    const double value = value_of(from, in);
    switch (to) {
        case component::f16: {
            const uint16_t half = vemto_reference::half_bits_nearest_even(value);
            std::memcpy(out, &half, 2);
            break;
        }
        case component::f32: {
            const float single = from == component::f64 ? vemto_reference::float_nearest_even_flushing(value)
                                                        : static_cast<float>(value);
            std::memcpy(out, &single, 4);
            break;
        }
        case component::f64: {
            float single;
            std::memcpy(&single, in, 4);
            const double wide = vemto_reference::double_flushing_subnormal(single);
            std::memcpy(out, &wide, 8);
            break;
        }
        case component::i16:
            break;  // no conversion produces integers
    }
}

bool is_nan(component kind, const unsigned char* bits) {
    switch (kind) {
        case component::f16: {
            uint16_t value;
            std::memcpy(&value, bits, 2);
            return (value & 0x7c00u) == 0x7c00u && (value & 0x03ffu) != 0;
        }
        case component::f32:
        case component::f64:
            return std::isnan(value_of(kind, bits));
        case component::i16:
            return false;
    }
    return false;
}

struct desc_holder {
    vemto_tensor_desc* desc = nullptr;
    ~desc_holder() { (void)vemto_destroy_tensor_desc(desc); }
};

void copy_call(call_site& site) {
    // ---- the source tensor ----
    const int64_t rank = site.uniform(1, 4);
    std::vector<int64_t> dims(static_cast<size_t>(rank)), strides(static_cast<size_t>(rank));
    for (int64_t axis = 0; axis < rank; ++axis) {
        dims[static_cast<size_t>(axis)] = site.chance(0.03) ? 0 : site.uniform(1, 5);
        strides[static_cast<size_t>(axis)] = site.uniform(-9, 9);
    }
    const vemto_data_type_t source_type = draw_type(site);
    std::vector<vemto_data_type_t> destinations = destinations_of(source_type);
    const vemto_data_type_t destination_type = (!destinations.empty() && site.chance(0.85))
                                                   ? destinations[static_cast<size_t>(site.uniform(
                                                         0, static_cast<int64_t>(destinations.size()) - 1))]
                                                   : draw_type(site);

    // ---- the destination descriptor: dense and of the same extents, or now and then not ----
    std::vector<int64_t> destination_dims = dims;
    std::vector<int64_t> destination_strides;  // empty: dense
    bool shape_differs = false, density_unknown = false;
    if (site.chance(0.05)) {
        destination_dims[static_cast<size_t>(site.uniform(0, rank - 1))] += 1;
        shape_differs = true;
    } else if (site.chance(0.03)) {
        destination_dims.push_back(1);
        shape_differs = true;
    } else if (site.chance(0.05) && rank > 1) {
        // Unit strides on every axis: dense only in special cases, which the library judges.
        destination_strides.assign(static_cast<size_t>(rank), 1);
        density_unknown = true;
    }

    desc_holder source_desc, destination_desc;
    const auto source_layout = layout_of(source_type);
    const auto destination_layout = layout_of(destination_type);
    if (vemto_type_size(source_type) != 0) {
        EXPECT_EQ(vemto_create_tensor_desc(&source_desc.desc, rank, dims.data(), strides.data(), source_type),
                  VEMTO_STATUS_SUCCESS);
    }
    if (vemto_type_size(destination_type) != 0) {
        EXPECT_EQ(vemto_create_tensor_desc(
                      &destination_desc.desc, static_cast<int64_t>(destination_dims.size()),
                      destination_dims.data(),
                      destination_strides.empty() ? nullptr : destination_strides.data(), destination_type),
                  VEMTO_STATUS_SUCCESS);
    }
    const bool null_source_desc = source_desc.desc == nullptr || site.chance(0.02);
    const bool null_destination_desc = destination_desc.desc == nullptr || site.chance(0.02);

    // ---- device arrays: the source spans its lowest to its highest offset ----
    bool negative_extent = false;
    int64_t elements = 1, lowest = 0, highest = 0;
    for (int64_t axis = 0; axis < rank; ++axis) {
        const int64_t extent = dims[static_cast<size_t>(axis)];
        if (extent < 0) negative_extent = true;
        elements *= std::max<int64_t>(extent, 0);
        if (extent > 0) {
            const int64_t reach = (extent - 1) * strides[static_cast<size_t>(axis)];
            (reach < 0 ? lowest : highest) += reach;
        }
    }
    const size_t source_size = vemto_type_size(source_type) == 0 ? 1 : vemto_type_size(source_type);
    const size_t destination_size =
        vemto_type_size(destination_type) == 0 ? 1 : vemto_type_size(destination_type);
    const size_t span = static_cast<size_t>(highest - lowest + 1);
    std::vector<unsigned char> source_bytes(span * source_size);
    if (source_layout) {
        const size_t part = component_bytes(source_layout->kind);
        for (size_t offset = 0; offset < source_bytes.size(); offset += part)
            draw_component(site, source_layout->kind, source_bytes.data() + offset);
    }
    unsigned char* source_block = site.device_copy(source_bytes);
    const size_t destination_bytes = static_cast<size_t>(std::max<int64_t>(elements, 1)) * destination_size;
    // One element of guard on each side shows a write outside the destination.
    unsigned char* destination_block =
        static_cast<unsigned char*>(site.device_bytes(destination_bytes + 2 * destination_size + 16, 0x5c));
    const void* source = source_block + static_cast<size_t>(-lowest) * source_size;
    void* destination = destination_block + destination_size;
    const bool null_source = site.chance(0.03), null_destination = site.chance(0.03);
    // The source or the destination short of its element's alignment.
    const bool misaligned = source_size > 1 && destination_size > 1 && site.chance(0.03);
    const bool misaligned_source = misaligned && site.chance(0.5);
    if (misaligned_source) source = site.misaligned(source, source_size);
    if (misaligned && !misaligned_source) destination = site.misaligned(destination, destination_size);
    if (null_source) source = nullptr;
    if (null_destination) destination = nullptr;
    vemto_context* context = site.chance(0.02) ? nullptr : site.context();

    // ---- the status the documented order gives, where the draw fixes it ----
    std::optional<vemto_error_t> expected;
    if (context == nullptr) {
        expected = VEMTO_STATUS_INVALID_HANDLE;
    } else if (null_source_desc || null_destination_desc || null_source || null_destination) {
        expected = VEMTO_STATUS_NULL_POINTER;
    } else if (shape_differs) {
        expected = VEMTO_STATUS_INVALID_DIMENSIONS;
    } else if (!density_unknown) {
        const bool supported =
            std::find(destinations.begin(), destinations.end(), destination_type) != destinations.end();
        if (!supported) {
            expected = VEMTO_STATUS_UNSUPPORTED_DATA_TYPE;
        } else if (misaligned) {
            expected = VEMTO_STATUS_INVALID_ARGUMENT;
        } else if (negative_extent) {
            expected = VEMTO_STATUS_INVALID_DIMENSIONS;
        } else if (elements == 0) {
            expected = VEMTO_STATUS_CUDA_RUNTIME_ERROR;  // an empty grid
        }
    }

    site.watch_device(destination_block, destination_bytes + 2 * destination_size + 16);
    const vemto_error_t status =
        site.call("vemto_contiguous_copy",
                  {VEMTO_STATUS_SUCCESS, VEMTO_STATUS_INVALID_HANDLE, VEMTO_STATUS_DEVICE_MISMATCH,
                   VEMTO_STATUS_INVALID_STATE, VEMTO_STATUS_NULL_POINTER, VEMTO_STATUS_INVALID_DIMENSIONS,
                   VEMTO_STATUS_UNSUPPORTED_DATA_TYPE, VEMTO_STATUS_INVALID_ARGUMENT,
                   VEMTO_STATUS_CUDA_RUNTIME_ERROR, VEMTO_STATUS_ALLOCATION_FAILED},
                  call_kind::launching, [&] {
                      return vemto_contiguous_copy(
                          context, null_source_desc ? nullptr : source_desc.desc, source,
                          null_destination_desc ? nullptr : destination_desc.desc, destination);
                  });
    if (expected && !(site.left_error_pending() && *expected == VEMTO_STATUS_SUCCESS)) {
        EXPECT_EQ(status, *expected) << "rank " << rank << ", types " << source_type << " -> "
                                     << destination_type;
    }
    if (status != VEMTO_STATUS_SUCCESS) return;

    // ---- a success: every element converted by the reference rules, nothing outside written ----
    EXPECT_TRUE(source_layout && destination_layout && elements > 0);
    if (!source_layout || !destination_layout) return;
    const std::vector<unsigned char> written =
        site.read(destination_block, destination_bytes + 2 * destination_size + 16);
    for (size_t i = 0; i < destination_size; ++i) {
        EXPECT_EQ(written[i], 0x5c) << "the copy wrote before its destination";
        EXPECT_EQ(written[destination_size + destination_bytes + i], 0x5c)
            << "the copy wrote past its destination";
    }
    const size_t source_part = component_bytes(source_layout->kind);
    const size_t destination_part = component_bytes(destination_layout->kind);
    std::vector<int64_t> coordinates(static_cast<size_t>(rank), 0);
    for (int64_t index = 0; index < elements; ++index) {
        int64_t offset = -lowest;
        for (int64_t axis = 0; axis < rank; ++axis)
            offset += coordinates[static_cast<size_t>(axis)] * strides[static_cast<size_t>(axis)];
        for (int part = 0; part < source_layout->count; ++part) {
            const unsigned char* in =
                source_bytes.data() + static_cast<size_t>(offset) * source_size + part * source_part;
            const unsigned char* got = written.data() + destination_size +
                                       static_cast<size_t>(index) * destination_size +
                                       part * destination_part;
            unsigned char want[8] = {};
            convert(source_layout->kind, in, destination_layout->kind, want);
            const bool same = std::memcmp(got, want, destination_part) == 0 ||
                              (source_type != destination_type && is_nan(destination_layout->kind, want) &&
                               is_nan(destination_layout->kind, got));
            EXPECT_TRUE(same) << "element " << index << " part " << part << ", types " << source_type
                              << " -> " << destination_type;
            if (!same) return;
        }
        for (int64_t axis = rank; axis-- > 0;) {
            if (++coordinates[static_cast<size_t>(axis)] < dims[static_cast<size_t>(axis)]) break;
            coordinates[static_cast<size_t>(axis)] = 0;
        }
    }
    site.record_result(destination, destination_bytes);
}

}  // namespace

VEMTO_RANDOM_API_FAMILY(contiguous_copy, 4, copy_call);
