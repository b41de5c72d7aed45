// What gather and scatter share: the element-type pairs and their dispatch, the host-side shape
// rules and tables, and the device-side walk from a linear index to an indexed offset.
//
// Both operations traverse one dense row-major tensor linearly (gather its destination, scatter
// its source) and address the other tensor through its strides, with the coordinate on `axis`
// replaced by an entry of the caller's index array. Each unit keeps its own constant tables; the
// walk reads them through a small accessor type, so that the loads stay constant-memory loads.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <vector_types.h>

#include <array>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "core/alignment.h"
#include "core/tensor.h"
#include "core/type_utils.h"
#include "layout/element_conversion.cuh"
#include "layout/magic_division.cuh"
#include "vemto.h"

namespace vemto::detail {

// The constant tables hold this many axes.
inline constexpr std::size_t indexed_copy_max_rank = 16;
inline constexpr unsigned int indexed_copy_block_size = 256;

// The compiled (Tin, Tout) pairs of gather and of scatter, the one list of them.
#define VEMTO_INDEXED_COPY_PAIRS(X) \
    X(float, float)                 \
    X(float, __half)                \
    X(__half, __half)               \
    X(__half, float)                \
    X(float2, float2)               \
    X(float2, __half2)              \
    X(__half2, __half2)             \
    X(__half2, float2)              \
    X(short, short)                 \
    X(short, float)                 \
    X(short2, short2)               \
    X(short2, float2)               \
    X(double, double)               \
    X(double2, double2)

template <typename T>
struct type_tag {
    using type = T;
};

// Calls `visit(type_tag<Tin>{}, type_tag<Tout>{})` for a listed pair of element type ids and returns
// its status; any other pair is VEMTO_STATUS_UNSUPPORTED_DATA_TYPE.
template <typename Visit>
vemto_error_t dispatch_indexed_copy_pair(vemto_data_type_t source, vemto_data_type_t destination,
                                         Visit&& visit) {
#define VEMTO_INDEXED_COPY_CASE(Tin, Tout)                                      \
    if (source == data_type_of_v<Tin> && destination == data_type_of_v<Tout>) { \
        return visit(type_tag<Tin>{}, type_tag<Tout>{});                        \
    }
    VEMTO_INDEXED_COPY_PAIRS(VEMTO_INDEXED_COPY_CASE)
#undef VEMTO_INDEXED_COPY_CASE
    return VEMTO_STATUS_UNSUPPORTED_DATA_TYPE;
}

namespace {

// ---- host side ----------------------------------------------------------------------------------

// The radices of a traversed tensor: axis k's is the product of the extents after it (its dense
// row-major stride). False when any lies outside 1 to 2^31 - 1 or the element count is negative;
// that admits exactly the non-negative shapes with 0 only on the first axis. The caller has
// checked the rank against the tables.
inline bool radices_of(const std::vector<std::int64_t>& dims,
                       std::array<std::uint32_t, indexed_copy_max_rank>& radices) {
    std::int64_t radix = 1;
    for (std::size_t axis = dims.size(); axis-- > 0;) {
        if (radix < 1 || radix > int32_limit) {
            return false;
        }
        radices[axis] = static_cast<std::uint32_t>(radix);
        if (__builtin_mul_overflow(radix, dims[axis], &radix)) {
            radix = -1;  // only axis 0's product can still be left unchecked, and it is the count
        }
    }
    return radix >= 0;
}

// The traversed tensor's coordinates other than `axis` address the other tensor unchanged, so its
// extents there must not exceed the other's.
inline bool extents_within(const vemto_tensor_desc& traversed, const vemto_tensor_desc& addressed,
                           std::int32_t axis) {
    for (std::size_t k = 0; k < traversed.dims.size(); ++k) {
        if (static_cast<std::int32_t>(k) != axis && traversed.dims[k] > addressed.dims[k]) {
            return false;
        }
    }
    return true;
}

// The addressed tensor's extent on `axis` as the kernel compares indices with it. Clamped into
// 0..2^31 - 1: a negative extent admits no index; an extent beyond 32 bits passes the indexing rule
// only beside a zero extent, and then the traversed tensor has no element either.
inline std::int32_t index_limit(const vemto_tensor_desc& addressed, std::int32_t axis) {
    const std::int64_t extent = addressed.dims[static_cast<std::size_t>(axis)];
    return static_cast<std::int32_t>(extent < 0 ? 0 : (extent > int32_limit ? int32_limit : extent));
}

// The low 32 bits, as the tables hold strides. Exact for every axis of extent above 1 once the
// indexing rule has passed; an axis of extent 1 is only ever at coordinate 0.
inline std::int32_t low_32_bits(std::int64_t value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

// The three tables of one call, in the order they are uploaded.
struct indexed_copy_tables {
    std::array<std::int32_t, indexed_copy_max_rank> strides{};
    std::array<std::uint32_t, indexed_copy_max_rank> radices{};
    std::array<magic_pair, indexed_copy_max_rank> pairs{};
};

// The shape checks gather and scatter share, after their own, in this order, and the tables of a
// call. The traversed tensor (gather: the destination; scatter: the source) is walked densely, and
// its coordinates off `axis` address the other tensor as they stand. Every failure is
// VEMTO_STATUS_INVALID_DIMENSIONS; on success `tables` holds the radices, magic pairs and addressed
// strides of every axis, and `total` the traversed elements (at most 2^31 - 1).
inline vemto_error_t prepare_indexed_copy(const vemto_tensor_desc& traversed,
                                          const vemto_tensor_desc& addressed, std::int32_t axis,
                                          indexed_copy_tables& tables, std::int64_t& total) {
    const std::size_t rank = traversed.dims.size();
    if (!is_dense_row_major(traversed)) {
        return VEMTO_STATUS_INVALID_DIMENSIONS;
    }
    if (!can_use_int32_indexing(addressed) || !can_use_int32_indexing(traversed)) {
        return VEMTO_STATUS_INVALID_DIMENSIONS;
    }
    if (rank > indexed_copy_max_rank) {
        return VEMTO_STATUS_INVALID_DIMENSIONS;
    }
    if (!radices_of(traversed.dims, tables.radices)) {
        return VEMTO_STATUS_INVALID_DIMENSIONS;
    }
    if (!extents_within(traversed, addressed, axis)) {
        return VEMTO_STATUS_INVALID_DIMENSIONS;
    }
    total = 1;
    for (std::size_t k = 0; k < rank; ++k) {
        tables.strides[k] = low_32_bits(addressed.strides[k]);
        tables.pairs[k] = compute_magic_pair_unsigned(tables.radices[k]);
        total *= traversed.dims[k];
    }
    return VEMTO_STATUS_SUCCESS;
}

// Uploads the first `rank` entries of the three tables into a unit's constant arrays on `stream`,
// stopping at the first failed copy (no launch may follow one). The sources are pageable host
// memory, so each copy has taken its data when it returns.
template <typename StridesSymbol, typename RadixSymbol, typename MagicSymbol>
cudaError_t upload_indexed_copy_tables(const indexed_copy_tables& tables, std::size_t rank,
                                       const StridesSymbol& strides_symbol, const RadixSymbol& radix_symbol,
                                       const MagicSymbol& magic_symbol, cudaStream_t stream) {
    const std::size_t word_bytes = rank * sizeof(std::uint32_t);
    cudaError_t copied = cudaMemcpyToSymbolAsync(strides_symbol, tables.strides.data(), word_bytes, 0,
                                                 cudaMemcpyHostToDevice, stream);
    if (copied == cudaSuccess) {
        copied = cudaMemcpyToSymbolAsync(radix_symbol, tables.radices.data(), word_bytes, 0,
                                         cudaMemcpyHostToDevice, stream);
    }
    if (copied == cudaSuccess) {
        copied = cudaMemcpyToSymbolAsync(magic_symbol, tables.pairs.data(), rank * sizeof(magic_pair), 0,
                                         cudaMemcpyHostToDevice, stream);
    }
    return copied;
}

}  // namespace

// ---- device side --------------------------------------------------------------------------------

// Every bit zero: +0 of every element type, and the zero of both components of a complex one. All
// element types have trivial default constructors, so value-initialisation zeroes them.
template <typename T>
__device__ inline T zero_element() {
    static_assert(std::is_trivially_default_constructible_v<T>, "value-initialisation must zero");
    return T{};
}

// The offset, in elements of the addressed tensor, of the element that linear index `linear` of
// the traversed tensor pairs with: coordinates from the radices (axis 0 outermost), the one on
// `axis` replaced by indices[coordinate], each scaled by the addressed tensor's stride. False, with
// no offset, when that index lies outside [0, index_limit): the caller then neither reads nor
// writes the addressed tensor. `Tables` gives radix(k), magic(k) and stride(k) from its unit's
// constant memory.
template <typename Tables>
__device__ __forceinline__ bool indexed_offset(std::uint32_t linear, std::int32_t ndim, std::int32_t axis,
                                               std::int32_t index_limit, const std::int32_t* indices,
                                               std::int64_t& offset) {
    std::uint32_t remaining = linear;
    std::int64_t sum = 0;
    for (std::int32_t k = 0; k < ndim; ++k) {
        std::uint32_t coordinate = remaining;
        if (k < ndim - 1) {
            const std::uint32_t radix = Tables::radix(k);
            coordinate = radix == 1u ? remaining : magic_quotient(remaining, Tables::magic(k));
            remaining -= coordinate * radix;
        }
        if (k == axis) {
            // Taken unsigned, so a negative index is out of range as well.
            coordinate = static_cast<std::uint32_t>(__ldg(indices + coordinate));
            if (coordinate >= static_cast<std::uint32_t>(index_limit)) {
                return false;
            }
        }
        sum += static_cast<std::int64_t>(Tables::stride(k)) * static_cast<std::int64_t>(coordinate);
    }
    offset = sum;
    return true;
}

}  // namespace vemto::detail
