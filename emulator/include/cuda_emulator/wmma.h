// Warp matrix products (nvcuda::wmma of mma.h) for device code compiled by the host compiler, where
// the toolkit's mma.h is empty. The shape the library uses is provided: 16 x 16 x 16 tiles with
// half-precision A and B (row- or column-major) and single-precision accumulators.
//
// As on the GPU, fragment contents are opaque and every operation is a warp collective: all 32 lanes
// of the warp must reach the same operation with the same arguments (memory pointer, leading
// dimension, layout, fill value), or the block fails with a launch failure naming the kernel. Lanes
// that have exited, and the missing lanes of a partial warp, make the operation fail too. The last
// lane to arrive performs the operation for the whole warp.
//
// The operations exist from compute capability 7.0: on an emulated device below it they fail the
// block, as the instructions do not exist there.
//
// Pointers must be 256-bit aligned and leading dimensions a multiple of 16 bytes (8 halves, 4 floats),
// as the CUDA documentation requires; anything else fails the block.
//
// mma_sync(d, a, b, c) computes, for every row i and column j,
//     d[i][j] = (...((c[i][j] + a[i][0] b[0][j]) + a[i][1] b[1][j]) + ...) + a[i][15] b[15][j]:
// each product of two halves is exact in single precision (11-bit significands give at most 22
// bits, and no product of finite halves leaves the normal single range), and the products are added
// to the accumulator one at a time in ascending k, each addition rounded to nearest single precision
// (subnormal sums flushed to zero, as everywhere in the emulated device). The hardware's order of
// addition within a tile is unspecified; this one is fixed so that results are reproducible.
#pragma once

// Included by device.h, after the helpers it uses (bit_copy).
#include <cuda_fp16.h>

#include <cstdint>
#include <type_traits>

namespace cuda_emulator::device {

enum class matrix_operation : unsigned char { fill, load, store, multiply_accumulate };
enum class matrix_role : unsigned char { matrix_a, matrix_b, accumulator };
enum class matrix_layout : unsigned char { none, row_major, col_major };

// What one lane brings to a warp matrix operation. Every field but `fragments` must agree between
// the 32 lanes; `fragments` are this lane's own: the fragment filled, loaded or stored, or (d, a, b,
// c) of a product.
struct matrix_request {
    matrix_operation operation = matrix_operation::fill;
    matrix_role role = matrix_role::accumulator;   // of the fragment filled, loaded or stored
    matrix_layout layout = matrix_layout::none;    // of that fragment, or of memory for accumulators
    matrix_layout a_layout = matrix_layout::none;  // of a product's operands
    matrix_layout b_layout = matrix_layout::none;
    unsigned leading_dimension = 0;
    const void* memory = nullptr;  // read by a load, written by a store
    std::uint32_t fill_bits = 0;   // the fill value as a float's bits
    void* fragments[4] = {nullptr, nullptr, nullptr, nullptr};
};

// Waits until all 32 lanes of the calling thread's warp have arrived with agreeing requests, then
// performs the operation for all of them. A request that cannot complete ends the block.
void warp_matrix_operation(const matrix_request& request);

// Per-lane fragment storage. Element e of lane l holds the tile element whose row-major linear index
// is (e mod 8) * 32 + l; operand fragments hold each of their elements twice (e and e + 8), so that
// their size is the one the CUDA headers give. Code must not rely on this placement.
template <typename Element, int count>
struct fragment_storage {
    using storage_element_type = Element;
    using element_type = Element;
    static constexpr int num_elements = count;
    Element x[count];
};

inline constexpr int matrix_tile_extent = 16;
inline constexpr int matrix_elements_per_lane = 8;  // 256 elements over 32 lanes

}  // namespace cuda_emulator::device

namespace nvcuda::wmma {

struct matrix_a {};
struct matrix_b {};
struct accumulator {};
struct row_major {};
struct col_major {};
enum layout_t { mem_row_major, mem_col_major };

template <typename Use, int m, int n, int k, typename T, typename Layout = void>
class fragment;  // only the instances below exist

template <typename Layout>
class fragment<matrix_a, 16, 16, 16, __half, Layout>
    : public ::cuda_emulator::device::fragment_storage<__half, 16> {
    static_assert(std::is_same_v<Layout, row_major> || std::is_same_v<Layout, col_major>,
                  "an operand fragment needs row_major or col_major");
};
template <typename Layout>
class fragment<matrix_b, 16, 16, 16, __half, Layout>
    : public ::cuda_emulator::device::fragment_storage<__half, 16> {
    static_assert(std::is_same_v<Layout, row_major> || std::is_same_v<Layout, col_major>,
                  "an operand fragment needs row_major or col_major");
};
template <>
class fragment<accumulator, 16, 16, 16, float, void>
    : public ::cuda_emulator::device::fragment_storage<float, 8> {};

}  // namespace nvcuda::wmma

namespace cuda_emulator::device {

template <typename Use>
constexpr matrix_role role_of() {
    if constexpr (std::is_same_v<Use, nvcuda::wmma::matrix_a>) {
        return matrix_role::matrix_a;
    } else if constexpr (std::is_same_v<Use, nvcuda::wmma::matrix_b>) {
        return matrix_role::matrix_b;
    } else {
        return matrix_role::accumulator;
    }
}

template <typename Layout>
constexpr matrix_layout layout_of() {
    if constexpr (std::is_same_v<Layout, nvcuda::wmma::row_major>) {
        return matrix_layout::row_major;
    } else if constexpr (std::is_same_v<Layout, nvcuda::wmma::col_major>) {
        return matrix_layout::col_major;
    } else {
        return matrix_layout::none;
    }
}

inline float widen(float value) {
    return value;
}
inline float widen(__half value) {
    return __half2float(value);
}

inline matrix_layout memory_layout_of(nvcuda::wmma::layout_t layout) {
    return layout == nvcuda::wmma::mem_col_major ? matrix_layout::col_major : matrix_layout::row_major;
}

}  // namespace cuda_emulator::device

namespace nvcuda::wmma {

template <typename Use, int m, int n, int k, typename T, typename Layout>
inline void fill_fragment(fragment<Use, m, n, k, T, Layout>& a, const std::common_type_t<T>& v) {
    ::cuda_emulator::device::matrix_request request;
    request.operation = ::cuda_emulator::device::matrix_operation::fill;
    request.role = ::cuda_emulator::device::role_of<Use>();
    request.layout = ::cuda_emulator::device::layout_of<Layout>();
    request.fill_bits = ::cuda_emulator::device::bit_copy<std::uint32_t>(::cuda_emulator::device::widen(v));
    request.fragments[0] = a.x;
    ::cuda_emulator::device::warp_matrix_operation(request);
}

// Operand fragments: the layout is the fragment's own.
template <typename Use, typename Layout>
inline void load_matrix_sync(fragment<Use, 16, 16, 16, __half, Layout>& a, const __half* mptr, unsigned ldm) {
    static_assert(!std::is_same_v<Use, accumulator>, "an accumulator load needs a memory layout");
    ::cuda_emulator::device::matrix_request request;
    request.operation = ::cuda_emulator::device::matrix_operation::load;
    request.role = ::cuda_emulator::device::role_of<Use>();
    request.layout = ::cuda_emulator::device::layout_of<Layout>();
    request.leading_dimension = ldm;
    request.memory = mptr;
    request.fragments[0] = a.x;
    ::cuda_emulator::device::warp_matrix_operation(request);
}

inline void load_matrix_sync(fragment<accumulator, 16, 16, 16, float>& a, const float* mptr, unsigned ldm,
                             layout_t layout) {
    ::cuda_emulator::device::matrix_request request;
    request.operation = ::cuda_emulator::device::matrix_operation::load;
    request.role = ::cuda_emulator::device::matrix_role::accumulator;
    request.layout = ::cuda_emulator::device::memory_layout_of(layout);
    request.leading_dimension = ldm;
    request.memory = mptr;
    request.fragments[0] = a.x;
    ::cuda_emulator::device::warp_matrix_operation(request);
}

inline void store_matrix_sync(float* mptr, const fragment<accumulator, 16, 16, 16, float>& a, unsigned ldm,
                              layout_t layout) {
    ::cuda_emulator::device::matrix_request request;
    request.operation = ::cuda_emulator::device::matrix_operation::store;
    request.role = ::cuda_emulator::device::matrix_role::accumulator;
    request.layout = ::cuda_emulator::device::memory_layout_of(layout);
    request.leading_dimension = ldm;
    request.memory = mptr;
    request.fragments[0] = const_cast<float*>(a.x);
    ::cuda_emulator::device::warp_matrix_operation(request);
}

template <typename LayoutA, typename LayoutB>
inline void mma_sync(fragment<accumulator, 16, 16, 16, float>& d,
                     const fragment<matrix_a, 16, 16, 16, __half, LayoutA>& a,
                     const fragment<matrix_b, 16, 16, 16, __half, LayoutB>& b,
                     const fragment<accumulator, 16, 16, 16, float>& c) {
    ::cuda_emulator::device::matrix_request request;
    request.operation = ::cuda_emulator::device::matrix_operation::multiply_accumulate;
    request.a_layout = ::cuda_emulator::device::layout_of<LayoutA>();
    request.b_layout = ::cuda_emulator::device::layout_of<LayoutB>();
    request.fragments[0] = d.x;
    request.fragments[1] = const_cast<__half*>(a.x);
    request.fragments[2] = const_cast<__half*>(b.x);
    request.fragments[3] = const_cast<float*>(c.x);
    ::cuda_emulator::device::warp_matrix_operation(request);
}

}  // namespace nvcuda::wmma
