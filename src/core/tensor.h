// Tensor descriptors and the small shape helpers every operation shares.
//
// A descriptor is a plain value inside the library: extents and element strides (signed 64-bit,
// outermost axis first) and the element type. The element at coordinates (c0, c1, ...) lies at the
// data pointer plus sum(ci * strides[i]) elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "vemto.h"

namespace vemto::detail {

inline constexpr int64_t int32_limit = std::numeric_limits<int32_t>::max();

// Dense row-major strides of `dims`: the last stride is 1, every other one the next stride times
// the next extent (2, 3, 4 gives 12, 4, 1; a zero extent makes every earlier stride 0). A product
// that does not fit in 64 bits wraps instead of being undefined; such shapes never pass the
// 32-bit rule below.
inline std::vector<int64_t> make_contiguous_strides(const std::vector<int64_t>& dims) {
    std::vector<int64_t> strides(dims.size());
    uint64_t stride = 1;
    for (size_t axis = dims.size(); axis-- > 0;) {
        strides[axis] = static_cast<int64_t>(stride);
        stride *= static_cast<uint64_t>(dims[axis]);
    }
    return strides;
}

}  // namespace vemto::detail

struct vemto_tensor_desc {
    std::vector<int64_t> dims;
    std::vector<int64_t> strides;
    vemto_data_type_t dtype = VEMTO_TYPE_FLOAT32;

    // Bytes of a dense array of this shape: element size times the product of the extents.
    // A shape without elements (a zero or negative extent) gives 0; a product beyond size_t
    // saturates at SIZE_MAX, which no allocation can satisfy.
    size_t nbytes() const {
        size_t bytes = vemto_type_size(dtype);
        for (const int64_t extent : dims) {
            if (extent <= 0) {
                return 0;
            }
        }
        for (const int64_t extent : dims) {
            if (__builtin_mul_overflow(bytes, static_cast<uint64_t>(extent), &bytes)) {
                bytes = std::numeric_limits<size_t>::max();
            }
        }
        return bytes;
    }

    // Axis i of the result takes the extent and stride of axis perm[i]. The permutation is applied
    // as given (a repeated axis repeats); an axis number outside the rank or a permutation of
    // another length throws std::out_of_range, like a failed allocation throws std::bad_alloc.
    vemto_tensor_desc permute(const std::vector<int64_t>& perm) const {
        vemto_tensor_desc result;
        result.dtype = dtype;
        const size_t rank = dims.size();
        if (perm.size() != rank) {
            throw std::out_of_range("vemto_tensor_desc::permute: permutation of the wrong length");
        }
        result.dims.resize(rank);
        result.strides.resize(rank);
        for (size_t axis = 0; axis < rank; ++axis) {
            const int64_t source = perm[axis];
            if (source < 0 || static_cast<uint64_t>(source) >= rank) {
                throw std::out_of_range("vemto_tensor_desc::permute: axis outside the rank");
            }
            result.dims[axis] = dims[static_cast<size_t>(source)];
            result.strides[axis] = strides[static_cast<size_t>(source)];
        }
        return result;
    }
};

namespace vemto::detail {

// Dense row-major, exactly: walking from the last axis, each stride equals the product of the
// extents after it; axes of extent 0 and 1 get no leniency. A product that leaves 64 bits can equal
// no stride, so every earlier axis fails.
inline bool is_dense_row_major(const vemto_tensor_desc& desc) {
    int64_t expected = 1;
    bool expected_fits = true;
    for (size_t axis = desc.dims.size(); axis-- > 0;) {
        if (!expected_fits || desc.strides[axis] != expected) return false;
        expected_fits = !__builtin_mul_overflow(expected, desc.dims[axis], &expected);
    }
    return true;
}

// Whether every element offset and coordinate of `desc` fits in 32-bit signed arithmetic: the
// element count (every extent) and the largest reachable offset (sum over extents above 1 of
// (extent - 1) * |stride|) must both be at most 2^31 - 1. Magnitudes only: negative offsets,
// overlap and the bounds of the allocation are the caller's business. A step that does not fit
// in 64 bits answers false.
inline bool can_use_int32_indexing(const vemto_tensor_desc& desc) {
    int64_t count = 1;
    int64_t largest_offset = 0;
    for (size_t axis = 0; axis < desc.dims.size(); ++axis) {
        const int64_t extent = desc.dims[axis];
        if (__builtin_mul_overflow(count, extent, &count)) {
            return false;
        }
        if (extent > 1) {
            const int64_t stride = desc.strides[axis];
            if (stride == std::numeric_limits<int64_t>::min()) {
                return false;
            }
            const int64_t magnitude = stride < 0 ? -stride : stride;
            int64_t term = 0;
            if (__builtin_mul_overflow(extent - 1, magnitude, &term) ||
                __builtin_add_overflow(largest_offset, term, &largest_offset)) {
                return false;
            }
        }
    }
    return count <= int32_limit && largest_offset <= int32_limit;
}

}  // namespace vemto::detail
