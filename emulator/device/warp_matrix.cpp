// The warp matrix operations of nvcuda::wmma (declared in cuda_emulator/wmma.h). Each is a warp
// collective of all 32 lanes; the lane that arrives last reads every lane's request and fragments
// (the others are suspended, their stacks intact) and performs the operation for the warp.
#include "block_scheduler.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace cuda_emulator {

namespace detail {

namespace {

using device::matrix_layout;
using device::matrix_operation;
using device::matrix_request;
using device::matrix_role;

constexpr int tile = device::matrix_tile_extent;
constexpr int per_lane = device::matrix_elements_per_lane;
constexpr unsigned full_warp = 0xffffffffu;

const char* layout_name(matrix_layout layout) {
    switch (layout) {
        case matrix_layout::row_major:
            return "row-major";
        case matrix_layout::col_major:
            return "column-major";
        default:
            return "no layout";
    }
}

const char* role_name(matrix_role role) {
    switch (role) {
        case matrix_role::matrix_a:
            return "matrix_a";
        case matrix_role::matrix_b:
            return "matrix_b";
        default:
            return "accumulator";
    }
}

std::string describe_request(const matrix_request& request) {
    char text[200];
    std::snprintf(text, sizeof text, "%s %s fragment, %s, memory %p, leading dimension %u, fill bits 0x%08x",
                  matrix_operation_name(static_cast<int>(request.operation)).c_str(), role_name(request.role),
                  layout_name(request.layout), request.memory, request.leading_dimension,
                  static_cast<unsigned>(request.fill_bits));
    return text;
}

std::string hex_mask(unsigned mask) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", mask);
    return text;
}

bool same_arguments(const matrix_request& a, const matrix_request& b) {
    return a.operation == b.operation && a.role == b.role && a.layout == b.layout &&
           a.a_layout == b.a_layout && a.b_layout == b.b_layout &&
           a.leading_dimension == b.leading_dimension && a.memory == b.memory && a.fill_bits == b.fill_bits;
}

// The fragment slot of a tile element: lane and element index (the first of the two copies that an
// operand fragment holds).
struct slot {
    unsigned lane;
    int element;
};
slot slot_of(int row, int column) {
    const int linear = row * tile + column;
    return slot{static_cast<unsigned>(linear % 32), linear / 32};
}

// Offset in memory of tile element (row, column) for a layout and leading dimension.
std::size_t memory_offset(int row, int column, matrix_layout layout, unsigned leading_dimension) {
    return layout == matrix_layout::col_major
               ? static_cast<std::size_t>(column) * leading_dimension + static_cast<std::size_t>(row)
               : static_cast<std::size_t>(row) * leading_dimension + static_cast<std::size_t>(column);
}

const matrix_request& request_of(const emulated_thread& thread) {
    return *reinterpret_cast<const matrix_request*>(static_cast<std::uintptr_t>(thread.collective_value));
}

template <typename Element>
Element* fragment_of(const emulated_thread& thread, int which) {
    return static_cast<Element*>(request_of(thread).fragments[which]);
}

void check_memory(const matrix_request& request) {
    const std::size_t element_bytes =
        request.role == matrix_role::accumulator ? sizeof(float) : sizeof(__half);
    const std::string name = matrix_operation_name(static_cast<int>(request.operation));
    if (request.memory == nullptr) fail_block(name + " with a null pointer");
    if (reinterpret_cast<std::uintptr_t>(request.memory) % 32 != 0)
        fail_block(name + " with a pointer that is not 256-bit aligned: " + describe_request(request));
    if (request.leading_dimension < static_cast<unsigned>(tile) ||
        request.leading_dimension * element_bytes % 16 != 0)
        fail_block(name + " with a leading dimension that is below 16 or not a multiple of 16 bytes: " +
                   describe_request(request));
}

void fill(const emulated_thread* lanes, const matrix_request& request) {
    float value;
    std::memcpy(&value, &request.fill_bits, sizeof value);
    for (unsigned lane = 0; lane < 32; ++lane) {
        if (request.role == matrix_role::accumulator) {
            float* x = fragment_of<float>(lanes[lane], 0);
            for (int e = 0; e < per_lane; ++e) x[e] = value;
        } else {
            __half* x = fragment_of<__half>(lanes[lane], 0);
            for (int e = 0; e < 2 * per_lane; ++e) x[e] = __float2half_rn(value);
        }
    }
}

void load(const emulated_thread* lanes, const matrix_request& request) {
    check_memory(request);
    for (int row = 0; row < tile; ++row) {
        for (int column = 0; column < tile; ++column) {
            const slot where = slot_of(row, column);
            const std::size_t offset = memory_offset(row, column, request.layout, request.leading_dimension);
            if (request.role == matrix_role::accumulator) {
                fragment_of<float>(lanes[where.lane], 0)[where.element] =
                    static_cast<const float*>(request.memory)[offset];
            } else {
                __half* x = fragment_of<__half>(lanes[where.lane], 0);
                x[where.element] = x[where.element + per_lane] =
                    static_cast<const __half*>(request.memory)[offset];
            }
        }
    }
}

void store(const emulated_thread* lanes, const matrix_request& request) {
    check_memory(request);
    float* memory = static_cast<float*>(const_cast<void*>(request.memory));
    for (int row = 0; row < tile; ++row) {
        for (int column = 0; column < tile; ++column) {
            const slot where = slot_of(row, column);
            memory[memory_offset(row, column, request.layout, request.leading_dimension)] =
                fragment_of<float>(lanes[where.lane], 0)[where.element];
        }
    }
}

void multiply_accumulate(const emulated_thread* lanes) {
    // Gather the whole tiles first: d may be the same fragment as c.
    float a[tile][tile];
    float b[tile][tile];
    float c[tile][tile];
    for (int row = 0; row < tile; ++row) {
        for (int column = 0; column < tile; ++column) {
            const slot where = slot_of(row, column);
            // Half to single precision is exact.
            a[row][column] = __half2float(fragment_of<__half>(lanes[where.lane], 1)[where.element]);
            b[row][column] = __half2float(fragment_of<__half>(lanes[where.lane], 2)[where.element]);
            c[row][column] = fragment_of<float>(lanes[where.lane], 3)[where.element];
        }
    }
    for (int row = 0; row < tile; ++row) {
        for (int column = 0; column < tile; ++column) {
            float sum = c[row][column];
            // Each product is exact in single precision; each addition rounds once.
            for (int k = 0; k < tile; ++k) sum = sum + a[row][k] * b[k][column];
            const slot where = slot_of(row, column);
            fragment_of<float>(lanes[where.lane], 0)[where.element] = sum;
        }
    }
}

}  // namespace

std::string matrix_operation_name(int operation) {
    switch (static_cast<matrix_operation>(operation)) {
        case matrix_operation::fill:
            return "nvcuda::wmma::fill_fragment";
        case matrix_operation::load:
            return "nvcuda::wmma::load_matrix_sync";
        case matrix_operation::store:
            return "nvcuda::wmma::store_matrix_sync";
        case matrix_operation::multiply_accumulate:
            return "nvcuda::wmma::mma_sync";
    }
    return "an nvcuda::wmma operation";
}

void complete_warp_matrix(block_state& block, unsigned warp, unsigned arrived) {
    const emulated_thread* lanes = &block.threads[warp * 32];
    const unsigned first = static_cast<unsigned>(__builtin_ctz(arrived));
    const matrix_request& request = request_of(lanes[first]);
    const std::string name = matrix_operation_name(static_cast<int>(request.operation));
    // The tensor-core instructions exist from compute capability 7.0.
    const int compute_capability = block.launch->compute_capability;
    if (compute_capability != 0 && compute_capability < 70) {
        fail_block(name + " needs compute capability 7.0 or above; the device has " +
                   std::to_string(compute_capability / 10) + "." + std::to_string(compute_capability % 10));
    }
    if (arrived != full_warp) {
        fail_block(name + " needs all 32 lanes of the warp, but only lanes " + hex_mask(arrived) +
                   " reached it (the others have exited or the warp is partial)");
    }
    for (unsigned lane = 0; lane < 32; ++lane) {
        const matrix_request& other = request_of(lanes[lane]);
        if (!same_arguments(request, other)) {
            fail_block("divergent warp matrix operation: lane " + std::to_string(lane) + " calls " +
                       describe_request(other) + " while lane " + std::to_string(first) + " calls " +
                       describe_request(request));
        }
    }
    switch (request.operation) {
        case matrix_operation::fill:
            fill(lanes, request);
            break;
        case matrix_operation::load:
            load(lanes, request);
            break;
        case matrix_operation::store:
            store(lanes, request);
            break;
        case matrix_operation::multiply_accumulate:
            multiply_accumulate(lanes);
            break;
    }
}

}  // namespace detail

namespace device {

void warp_matrix_operation(const matrix_request& request) {
    // The operation code is the collective's variant: lanes in different operations diverge.
    (void)warp_collective(collective_kind::warp_matrix, 0xffffffffu,
                          static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&request)), 0,
                          static_cast<int>(request.operation));
}

}  // namespace device

}  // namespace cuda_emulator
