// Warp matrix products (nvcuda::wmma, 16 x 16 x 16, half operands, single-precision accumulators)
// of the emulated device, against host matrix products in double precision: both operand layouts,
// both accumulator memory layouts, leading dimensions above 16, and the failures of a collective that
// not every lane reaches with the same arguments.
#include <gtest/gtest.h>

#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <mma.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/launch.cuh"
#include "device_test_support.h"

namespace {

using namespace nvcuda;
using vemto_test::device_array;

constexpr int tile = 16;

// D = A B + C for one warp; operand layouts from the template, accumulator layouts from flags.
template <typename LayoutA, typename LayoutB>
__global__ void tile_product_kernel(const __half* a, unsigned lda, const __half* b, unsigned ldb,
                                    const float* c, unsigned ldc, int c_col_major, float* d, unsigned ldd,
                                    int d_col_major) {
    wmma::fragment<wmma::matrix_a, 16, 16, 16, __half, LayoutA> a_fragment;
    wmma::fragment<wmma::matrix_b, 16, 16, 16, __half, LayoutB> b_fragment;
    wmma::fragment<wmma::accumulator, 16, 16, 16, float> accumulator;
    wmma::load_matrix_sync(a_fragment, a, lda);
    wmma::load_matrix_sync(b_fragment, b, ldb);
    wmma::load_matrix_sync(accumulator, c, ldc, c_col_major ? wmma::mem_col_major : wmma::mem_row_major);
    wmma::mma_sync(accumulator, a_fragment, b_fragment, accumulator);
    wmma::store_matrix_sync(d, accumulator, ldd, d_col_major ? wmma::mem_col_major : wmma::mem_row_major);
}

// Offset of (row, column) in a tile stored with a layout and leading dimension.
std::size_t offset(int row, int column, bool col_major, unsigned ld) {
    return col_major ? static_cast<std::size_t>(column) * ld + static_cast<std::size_t>(row)
                     : static_cast<std::size_t>(row) * ld + static_cast<std::size_t>(column);
}

struct product_case {
    bool a_col_major;
    bool b_col_major;
    unsigned lda, ldb, ldc, ldd;
    bool c_col_major, d_col_major;
};

using product_kernel = void (*)(const __half*, unsigned, const __half*, unsigned, const float*, unsigned, int,
                                float*, unsigned, int);

product_kernel kernel_for(bool a_col_major, bool b_col_major) {
    if (a_col_major) {
        return b_col_major ? tile_product_kernel<wmma::col_major, wmma::col_major>
                           : tile_product_kernel<wmma::col_major, wmma::row_major>;
    }
    return b_col_major ? tile_product_kernel<wmma::row_major, wmma::col_major>
                       : tile_product_kernel<wmma::row_major, wmma::row_major>;
}

// Runs one tile product of the logical matrices a, b (half) and c (float), each stored with the
// case's layout and leading dimension; padding holds NaN so that reading it shows in the result.
// Returns the stored D buffer (16 * ldd floats, padding pre-filled with a sentinel).
std::vector<float> run_product(const product_case& p, const std::vector<float>& a,
                               const std::vector<float>& b, const std::vector<float>& c, float sentinel) {
    const __half half_nan = __ushort_as_half(0x7e00u);
    std::vector<__half> a_stored(tile * p.lda, half_nan), b_stored(tile * p.ldb, half_nan);
    std::vector<float> c_stored(tile * p.ldc, std::numeric_limits<float>::quiet_NaN());
    for (int i = 0; i < tile; ++i) {
        for (int j = 0; j < tile; ++j) {
            a_stored[offset(i, j, p.a_col_major, p.lda)] = __float2half_rn(a[i * tile + j]);
            b_stored[offset(i, j, p.b_col_major, p.ldb)] = __float2half_rn(b[i * tile + j]);
            c_stored[offset(i, j, p.c_col_major, p.ldc)] = c[i * tile + j];
        }
    }
    device_array<__half> a_device(a_stored), b_device(b_stored);
    device_array<float> c_device(c_stored);
    device_array<float> d_device(std::vector<float>(tile * p.ldd, sentinel));
    vemto::detail::launch_kernel(kernel_for(p.a_col_major, p.b_col_major), dim3(1), dim3(32), nullptr,
                                 a_device.get(), p.lda, b_device.get(), p.ldb, c_device.get(), p.ldc,
                                 p.c_col_major ? 1 : 0, d_device.get(), p.ldd, p.d_col_major ? 1 : 0);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return d_device.download();
}

const std::vector<product_case> product_cases = {
    {false, true, 16, 16, 16, 16, false, false},  // the layouts the Green's-function kernel uses
    {false, false, 24, 40, 16, 24, false, true}, {true, true, 32, 24, 20, 16, true, false},
    {true, false, 16, 48, 36, 28, true, true},   {false, true, 40, 24, 24, 32, true, false},
};

TEST(DeviceWarpMatrix, ProductsMatchHostProductsForEveryLayoutAndLeadingDimension) {
    std::mt19937 generator(20261214);
    std::uniform_real_distribution<float> operand(-2.0f, 2.0f), addend(-8.0f, 8.0f);
    // Each product of halves is exact in single precision and each of the 16 additions rounds
    // once: |error| <= gamma_16 (|c| + sum |a b|), gamma_n = n u / (1 - n u), u = 2^-24.
    const double u = std::ldexp(1.0, -24);
    const double gamma = 16.0 * u / (1.0 - 16.0 * u);
    const float sentinel = -12345.0f;
    for (const product_case& p : product_cases) {
        for (std::uint64_t seed : {1ull, 5ull}) {
            vemto_test::schedule_seed_guard seed_guard;
            vemto_test::set_schedule_seed(seed);
            std::vector<float> a(tile * tile), b(tile * tile), c(tile * tile);
            // The operands as the kernel sees them: rounded to half.
            for (float& v : a) v = __half2float(__float2half_rn(operand(generator)));
            for (float& v : b) v = __half2float(__float2half_rn(operand(generator)));
            for (float& v : c) v = addend(generator);
            const std::vector<float> d = run_product(p, a, b, c, sentinel);

            std::vector<bool> written(d.size(), false);
            for (int i = 0; i < tile; ++i) {
                for (int j = 0; j < tile; ++j) {
                    double exact = c[i * tile + j];
                    double magnitude = std::fabs(exact);
                    for (int k = 0; k < tile; ++k) {
                        const double product = static_cast<double>(a[i * tile + k]) * b[k * tile + j];
                        exact += product;
                        magnitude += std::fabs(product);
                    }
                    const std::size_t at = offset(i, j, p.d_col_major, p.ldd);
                    written[at] = true;
                    EXPECT_LE(std::fabs(d[at] - exact), gamma * magnitude)
                        << "lda " << p.lda << " ldb " << p.ldb << " ldc " << p.ldc << " ldd " << p.ldd
                        << " at (" << i << ", " << j << ")";
                }
            }
            for (std::size_t at = 0; at < d.size(); ++at) {
                if (!written[at]) {
                    EXPECT_EQ(d[at], sentinel) << "padding of D written at " << at;
                }
            }
        }
    }
}

// Small integers: every product and sum is exact, so the result must be the exact product.
TEST(DeviceWarpMatrix, IntegerProductsAreExact) {
    std::vector<float> a(tile * tile), b(tile * tile), c(tile * tile);
    for (int i = 0; i < tile; ++i) {
        for (int j = 0; j < tile; ++j) {
            a[i * tile + j] = static_cast<float>((i * 3 + j * 5) % 7 - 3);
            b[i * tile + j] = static_cast<float>((i * 11 + j) % 9 - 4);
            c[i * tile + j] = static_cast<float>(i - j);
        }
    }
    for (const product_case& p : product_cases) {
        const std::vector<float> d = run_product(p, a, b, c, 0.0f);
        for (int i = 0; i < tile; ++i) {
            for (int j = 0; j < tile; ++j) {
                float exact = c[i * tile + j];
                for (int k = 0; k < tile; ++k) exact += a[i * tile + k] * b[k * tile + j];
                EXPECT_EQ(d[offset(i, j, p.d_col_major, p.ldd)], exact) << i << ", " << j;
            }
        }
    }
}

// The documented order: the accumulator first, then the products in ascending k, each addition
// rounded. 2^24 + 1 rounds back to 2^24 (ties to even), so fifteen ones added one at a time vanish,
// while adding them first (or exactly) would give 2^24 + 16. The accumulator comes first too: with
// c = 2^24 every later one is lost.
TEST(DeviceWarpMatrix, AccumulationOrderIsTheDocumentedOne) {
    const float big = 4096.0f;  // 4096 * 4096 = 2^24, both factors exact in half
    std::vector<float> a(tile * tile, 1.0f), b(tile * tile, 1.0f), c(tile * tile, 0.0f);
    for (int j = 0; j < tile; ++j) {
        a[0 * tile + 0] = big;  // row 0: the large product comes first (k = 0)
        b[0 * tile + j] = big;
        a[1 * tile + 0] = 1.0f / big;  // row 1: a small first product, then c holds 2^24
    }
    for (int j = 0; j < tile; ++j) c[1 * tile + j] = 16777216.0f;
    const std::vector<float> d = run_product(product_cases[0], a, b, c, 0.0f);
    for (int j = 0; j < tile; ++j) {
        EXPECT_EQ(d[0 * tile + j], 16777216.0f) << j;      // 2^24, then fifteen lost ones
        EXPECT_EQ(d[1 * tile + j], 16777216.0f) << j;      // 2^24 + 1 and fifteen ones, each lost
        EXPECT_EQ(d[2 * tile + j], 4096.0f + 15.0f) << j;  // row 2: 1 * 4096 + 15 ones, exact
    }
}

__global__ void fill_kernel(float* d, float value, float half_value) {
    wmma::fragment<wmma::matrix_a, 16, 16, 16, __half, wmma::row_major> a_fragment;
    wmma::fragment<wmma::matrix_b, 16, 16, 16, __half, wmma::col_major> b_fragment;
    wmma::fragment<wmma::accumulator, 16, 16, 16, float> accumulator;
    wmma::fill_fragment(a_fragment, __float2half_rn(half_value));
    wmma::fill_fragment(b_fragment, __float2half_rn(1.0f));
    wmma::fill_fragment(accumulator, value);
    wmma::mma_sync(accumulator, a_fragment, b_fragment, accumulator);
    wmma::store_matrix_sync(d, accumulator, 16, wmma::mem_row_major);
}

TEST(DeviceWarpMatrix, FilledFragments) {
    device_array<float> d(tile * tile);
    vemto::detail::launch_kernel(fill_kernel, dim3(1), dim3(32), nullptr, d.get(), 2.5f, 0.25f);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (float v : d.download()) EXPECT_EQ(v, 2.5f + 16 * 0.25f);
}

// Two warps of a block and two blocks, each on its own tiles of one buffer.
__global__ void per_warp_kernel(const __half* a, const __half* b, float* d) {
    const unsigned warp = (blockIdx.x * blockDim.x + threadIdx.x) / 32;
    wmma::fragment<wmma::matrix_a, 16, 16, 16, __half, wmma::row_major> a_fragment;
    wmma::fragment<wmma::matrix_b, 16, 16, 16, __half, wmma::col_major> b_fragment;
    wmma::fragment<wmma::accumulator, 16, 16, 16, float> accumulator;
    wmma::fill_fragment(accumulator, 0.0f);
    wmma::load_matrix_sync(a_fragment, a + warp * 256, 16);
    wmma::load_matrix_sync(b_fragment, b + warp * 256, 16);
    wmma::mma_sync(accumulator, a_fragment, b_fragment, accumulator);
    wmma::store_matrix_sync(d + warp * 256, accumulator, 16, wmma::mem_row_major);
}

TEST(DeviceWarpMatrix, EveryWarpOwnsItsFragments) {
    constexpr int warps = 4;
    std::vector<__half> a(warps * 256), b(warps * 256);
    for (int w = 0; w < warps; ++w) {
        for (int e = 0; e < 256; ++e) {
            a[w * 256 + e] = __float2half_rn(e / 16 == e % 16 ? static_cast<float>(w + 1) : 0.0f);  // (w+1) I
            b[w * 256 + e] = __float2half_rn(static_cast<float>(e % 13));
        }
    }
    device_array<__half> a_device(a), b_device(b);
    device_array<float> d(warps * 256);
    for (std::uint64_t seed : {3ull, 8ull}) {
        vemto_test::schedule_seed_guard seed_guard;
        vemto_test::set_schedule_seed(seed);
        vemto::detail::launch_kernel(per_warp_kernel, dim3(2), dim3(64), nullptr, a_device.get(),
                                     b_device.get(), d.get());
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const std::vector<float> result = d.download();
        for (int w = 0; w < warps; ++w) {
            for (int i = 0; i < tile; ++i) {
                for (int j = 0; j < tile; ++j) {
                    // B is column-major: B(k, j) at j * 16 + k, so (w+1) I B has (i, j) = (w+1) B(i, j).
                    EXPECT_EQ(result[w * 256 + i * tile + j],
                              static_cast<float>((w + 1) * ((j * 16 + i) % 13)))
                        << "warp " << w << " (" << i << ", " << j << ")";
                }
            }
        }
    }
}

// ---- operations that not every lane reaches with the same arguments ------------------------------

struct alignas(32) host_tiles {
    __half a[2 * 256];
    float d[2 * 256];
};

__global__ void divergent_pointer_kernel(host_tiles* tiles) {
    wmma::fragment<wmma::matrix_a, 16, 16, 16, __half, wmma::row_major> a_fragment;
    // Lanes 16 to 31 name the next tile: the operation has no single argument.
    wmma::load_matrix_sync(a_fragment, tiles->a + (threadIdx.x < 16 ? 0 : 256), 16);
}

__global__ void divergent_operation_kernel(host_tiles* tiles) {
    wmma::fragment<wmma::matrix_a, 16, 16, 16, __half, wmma::row_major> a_fragment;
    wmma::fragment<wmma::accumulator, 16, 16, 16, float> accumulator;
    if (threadIdx.x < 16) {
        wmma::load_matrix_sync(a_fragment, tiles->a, 16);
    } else {
        wmma::fill_fragment(accumulator, 0.0f);
    }
}

__global__ void divergent_leading_dimension_kernel(host_tiles* tiles) {
    wmma::fragment<wmma::accumulator, 16, 16, 16, float> accumulator;
    wmma::fill_fragment(accumulator, 1.0f);
    wmma::store_matrix_sync(tiles->d, accumulator, threadIdx.x == 5 ? 24 : 16, wmma::mem_row_major);
}

__global__ void exited_lanes_kernel(host_tiles* tiles) {
    if (threadIdx.x >= 16) return;
    wmma::fragment<wmma::accumulator, 16, 16, 16, float> accumulator;
    wmma::fill_fragment(accumulator, 1.0f);
    wmma::store_matrix_sync(tiles->d, accumulator, 16, wmma::mem_row_major);
}

__global__ void whole_block_kernel(host_tiles* tiles) {
    wmma::fragment<wmma::accumulator, 16, 16, 16, float> accumulator;
    wmma::fill_fragment(accumulator, 1.0f);
    wmma::store_matrix_sync(tiles->d, accumulator, 16, wmma::mem_row_major);
}

__global__ void misaligned_kernel(host_tiles* tiles) {
    wmma::fragment<wmma::matrix_b, 16, 16, 16, __half, wmma::col_major> b_fragment;
    wmma::load_matrix_sync(b_fragment, tiles->a + 8, 16);  // 16 bytes past a 32-byte boundary
}

__global__ void narrow_leading_dimension_kernel(host_tiles* tiles) {
    wmma::fragment<wmma::matrix_b, 16, 16, 16, __half, wmma::col_major> b_fragment;
    wmma::load_matrix_sync(b_fragment, tiles->a, 12);
}

__global__ void odd_leading_dimension_kernel(host_tiles* tiles) {
    wmma::fragment<wmma::accumulator, 16, 16, 16, float> accumulator;
    wmma::load_matrix_sync(accumulator, tiles->d, 18, wmma::mem_col_major);
}

TEST(DeviceWarpMatrix, OperationsNotEveryLaneReachesAlikeFailTheGrid) {
    struct failure_case {
        const char* label;
        void (*kernel)(host_tiles*);
        dim3 block;
        std::vector<std::string> expected_fragments;
    };
    const std::vector<failure_case> cases = {
        {"pointer",
         divergent_pointer_kernel,
         dim3(32),
         {"divergent warp matrix operation", "load_matrix_sync"}},
        {"operation",
         divergent_operation_kernel,
         dim3(32),
         {"divergent warp collective", "load_matrix_sync", "fill_fragment"}},
        {"leading dimension",
         divergent_leading_dimension_kernel,
         dim3(32),
         {"divergent warp matrix operation", "leading dimension 24", "leading dimension 16"}},
        {"exited lanes", exited_lanes_kernel, dim3(32), {"fill_fragment needs all 32 lanes", "0x0000ffff"}},
        {"partial warp", whole_block_kernel, dim3(48), {"needs all 32 lanes", "0x0000ffff"}},
        {"misaligned", misaligned_kernel, dim3(32), {"load_matrix_sync", "256-bit aligned"}},
        {"narrow", narrow_leading_dimension_kernel, dim3(32), {"leading dimension that is below 16"}},
        {"odd", odd_leading_dimension_kernel, dim3(32), {"not a multiple of 16 bytes"}},
    };
    for (const failure_case& c : cases) {
        for (std::uint64_t seed : {1ull, 31ull}) {
            vemto_test::schedule_seed_guard seed_guard;
            vemto_test::set_schedule_seed(seed);
            host_tiles tiles{};
            const cuda_emulator::grid_result result =
                vemto_test::run_grid_directly(c.kernel, dim3(1), c.block, &tiles);
            EXPECT_FALSE(result.ok) << c.label;
            for (const std::string& fragment : c.expected_fragments)
                EXPECT_NE(result.message.find(fragment), std::string::npos)
                    << c.label << ": " << result.message;
        }
    }
}

class DeviceWarpMatrixThroughRuntime : public vemto_test::PlatformTest {};

TEST_F(DeviceWarpMatrixThroughRuntime, DivergenceIsALaunchFailure) {
    device_array<host_tiles> tiles(1);
    vemto::detail::launch_kernel(divergent_pointer_kernel, dim3(1), dim3(32), nullptr, tiles.get());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
}

}  // namespace

namespace {

// The tensor-core instructions do not exist below compute capability 7.0: a kernel that uses them
// fails there, and runs from 7.0.
TEST_F(DeviceWarpMatrixThroughRuntime, NeedComputeCapabilitySevenOrAbove) {
    for (const int compute_capability : {61, 70}) {
        vemto_test::configure_devices({compute_capability});
        device_array<float> d(tile * tile);
        vemto::detail::launch_kernel(fill_kernel, dim3(1), dim3(32), nullptr, d.get(), 1.0f, 0.0f);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(cudaDeviceSynchronize(), compute_capability < 70 ? cudaErrorLaunchFailure : cudaSuccess)
            << compute_capability;
    }
}

}  // namespace
