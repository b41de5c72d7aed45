// The sparse tensor-core products of the emulated device, on their own: known dense matrices with a
// 2:4 (half) or 1:2 (TF32) pattern are scattered into per-lane fragments and metadata as the PTX
// ISA's figures place them ("Matrix fragments for multiply-accumulate operation with sparse matrix
// A", selector 0), multiplied through the library's seam, and compared with a host product in
// double precision. Nothing here is taken from the emulator's implementation.
#include <gtest/gtest.h>

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/launch.cuh"
#include "core/sparse_mma.cuh"
#include "device_test_support.h"

// Outside an anonymous namespace: the emulator names kernels through the dynamic symbol table.
namespace sparse_mma_kernels {

// Per lane: a[2], b[2], c[4], metadata, read lane-major; d[4] written lane-major.
__global__ void f16_product_kernel(const uint32_t* a, const uint32_t* b, const float* c,
                                   const uint32_t* metadata, float* d) {
    const unsigned lane = threadIdx.x;
    float acc[4];
    for (int i = 0; i < 4; ++i) acc[i] = c[lane * 4 + i];
    vemto::detail::sparse_mma_m16n8k16_f16(acc, a[lane * 2], a[lane * 2 + 1], b[lane * 2], b[lane * 2 + 1],
                                           metadata[lane]);
    for (int i = 0; i < 4; ++i) d[lane * 4 + i] = acc[i];
}

__global__ void tf32_product_kernel(const uint32_t* a, const uint32_t* b, const float* c,
                                    const uint32_t* metadata, float* d) {
    const unsigned lane = threadIdx.x;
    float acc[4];
    uint32_t a_regs[4], b_regs[4];
    for (int i = 0; i < 4; ++i) {
        acc[i] = c[lane * 4 + i];
        a_regs[i] = a[lane * 4 + i];
        b_regs[i] = b[lane * 4 + i];
    }
    vemto::detail::sparse_mma_m16n8k16_tf32(acc, a_regs, b_regs, metadata[lane]);
    for (int i = 0; i < 4; ++i) d[lane * 4 + i] = acc[i];
}

// Lane 31 leaves before the product: the others cannot form it.
__global__ void exited_lane_product_kernel(float* d) {
    const unsigned lane = threadIdx.x;
    if (lane == 31) return;
    float acc[4] = {0, 0, 0, 0};
    vemto::detail::sparse_mma_m16n8k16_f16(acc, 0, 0, 0, 0, 0x44444444u);
    d[lane] = acc[0];
}

// Half the warp takes the half product, the other half the TF32 product.
__global__ void divergent_product_kernel(float* d) {
    const unsigned lane = threadIdx.x;
    float acc[4] = {0, 0, 0, 0};
    if (lane < 16) {
        vemto::detail::sparse_mma_m16n8k16_f16(acc, 0, 0, 0, 0, 0x44444444u);
    } else {
        const uint32_t zeros[4] = {0, 0, 0, 0};
        vemto::detail::sparse_mma_m16n8k16_tf32(acc, zeros, zeros, 0x44444444u);
    }
    d[lane] = acc[0];
}

// Metadata whose nibble names the same column twice.
__global__ void invalid_metadata_kernel(float* d) {
    const unsigned lane = threadIdx.x;
    float acc[4] = {0, 0, 0, 0};
    vemto::detail::sparse_mma_m16n8k16_f16(acc, 0, 0, 0, 0, 0x44444455u);
    d[lane] = acc[0];
}

}  // namespace sparse_mma_kernels

namespace {

using namespace sparse_mma_kernels;
using vemto_test::device_array;

uint16_t half_bits(double value) {
    const __half_raw raw = __double2half(value);
    return raw.x;
}
double half_value(uint16_t bits) {
    __half_raw raw;
    raw.x = bits;
    return static_cast<double>(__half2float(__half(raw)));
}
uint32_t float_bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}
float bits_float(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}
// The value an operand has as TF32: the ISA uses the upper 19 bits of the register.
double tf32_value(uint32_t bits) {
    return static_cast<double>(bits_float(bits & 0xffffe000u));
}

// The ways of placing the two values of a chunk in 2 of its 4 columns, as (first, second) column.
// The ordered-metadata form takes the pair in increasing order only; the same pairs named the other
// way round must fail.
constexpr std::array<std::array<int, 2>, 6> chunk_pairs = {
    {{{0, 1}}, {{0, 2}}, {{0, 3}}, {{1, 2}}, {{1, 3}}, {{2, 3}}}};

struct product_case {
    std::vector<double> a;  // 16 x 16 dense, row-major (zeros where the pattern has no element)
    std::vector<double> b;  // 16 x 8
    std::vector<float> c;   // 16 x 8
};

// D = A B + C in double, and its bound: each of the 17 terms may pick up a rounding of the
// accumulation (any order, single precision), so |error| <= 17 u (|C| + sum |a b|).
void check_product(const product_case& problem, const std::vector<float>& d_by_lane,
                   const std::string& label) {
    constexpr double unit = 0x1p-24;
    for (int lane = 0; lane < 32; ++lane) {
        const int g = lane / 4, t = lane % 4;
        for (int i = 0; i < 4; ++i) {
            const int row = g + 8 * (i / 2), column = 2 * t + i % 2;
            double exact = problem.c[static_cast<size_t>(row * 8 + column)];
            double magnitude = std::fabs(exact);
            for (int k = 0; k < 16; ++k) {
                const double term = problem.a[static_cast<size_t>(row * 16 + k)] *
                                    problem.b[static_cast<size_t>(k * 8 + column)];
                exact += term;
                magnitude += std::fabs(term);
            }
            const double got = d_by_lane[static_cast<size_t>(lane * 4 + i)];
            EXPECT_LE(std::fabs(got - exact), 17 * unit * magnitude)
                << label << ": D(" << row << ", " << column << ") lane " << lane << " register " << i;
        }
    }
}

// Half product: every chunk of every row uses one of the six placements, so each metadata value and
// each column position occurs; A, B and C random.
TEST(DeviceSparseMma, HalfProductPlacesFragmentsAndMetadataAsTheIsaFigures) {
    vemto_test::schedule_seed_guard seed_guard;
    std::mt19937 random(2024);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    for (int pattern_offset = 0; pattern_offset < 6; ++pattern_offset) {
        product_case problem;
        problem.a.assign(16 * 16, 0.0);
        problem.b.resize(16 * 8);
        problem.c.resize(16 * 8);
        // Per row and chunk: which pattern, and the two values (exact halves).
        std::array<std::array<int, 4>, 16> pattern{};
        std::array<std::array<std::array<uint16_t, 2>, 4>, 16> values{};
        for (int row = 0; row < 16; ++row)
            for (int chunk = 0; chunk < 4; ++chunk) {
                pattern[row][chunk] = (row + 5 * chunk + pattern_offset) % 6;
                for (int e = 0; e < 2; ++e) {
                    values[row][chunk][e] = half_bits(value(random));
                    problem
                        .a[static_cast<size_t>(row * 16 + chunk * 4 + chunk_pairs[pattern[row][chunk]][e])] =
                        half_value(values[row][chunk][e]);
                }
            }
        std::vector<uint16_t> b_bits(16 * 8);
        for (int k = 0; k < 16; ++k)
            for (int n = 0; n < 8; ++n) {
                b_bits[static_cast<size_t>(k * 8 + n)] = half_bits(value(random));
                problem.b[static_cast<size_t>(k * 8 + n)] =
                    half_value(b_bits[static_cast<size_t>(k * 8 + n)]);
            }
        for (float& cell : problem.c) cell = static_cast<float>(value(random));

        // Scatter by the figures: groupID g = lane >> 2, threadID_in_group t = lane % 4.
        std::vector<uint32_t> a(64), b(64), metadata(32, 0);
        std::vector<float> c(128);
        for (int lane = 0; lane < 32; ++lane) {
            const int g = lane / 4, t = lane % 4;
            for (int reg = 0; reg < 2; ++reg) {
                const int row = g + 8 * reg;  // a0/a1 row g, a2/a3 row g + 8; chunk t
                a[static_cast<size_t>(lane * 2 + reg)] =
                    values[row][t][0] | static_cast<uint32_t>(values[row][t][1]) << 16;
                const int k = 2 * t + 8 * reg;  // b0, b1 rows 2t, 2t + 1; b2, b3 rows 2t + 8, 2t + 9
                b[static_cast<size_t>(lane * 2 + reg)] =
                    b_bits[static_cast<size_t>(k * 8 + g)] |
                    static_cast<uint32_t>(b_bits[static_cast<size_t>((k + 1) * 8 + g)]) << 16;
            }
            for (int i = 0; i < 4; ++i)
                c[static_cast<size_t>(lane * 4 + i)] =
                    problem.c[static_cast<size_t>((g + 8 * (i / 2)) * 8 + 2 * t + i % 2)];
            if (t == 0) {  // selector 0: the first thread of each group holds rows g and g + 8
                for (int half_row = 0; half_row < 2; ++half_row)
                    for (int chunk = 0; chunk < 4; ++chunk) {
                        const auto& pair = chunk_pairs[pattern[g + 8 * half_row][chunk]];
                        const uint32_t nibble = static_cast<uint32_t>(pair[0] | pair[1] << 2);
                        metadata[static_cast<size_t>(lane)] |= nibble << (16 * half_row + 4 * chunk);
                    }
            } else {
                metadata[static_cast<size_t>(lane)] = 0xdeadbeefu;  // not read under selector 0
            }
        }

        for (std::uint64_t seed : {1ull, 5ull}) {
            vemto_test::set_schedule_seed(seed);
            device_array<uint32_t> device_a(a), device_b(b), device_metadata(metadata);
            device_array<float> device_c(c), device_d(128);
            vemto::detail::launch_kernel(f16_product_kernel, dim3(1), dim3(32), nullptr, device_a.get(),
                                         device_b.get(), device_c.get(), device_metadata.get(),
                                         device_d.get());
            ASSERT_EQ(cudaGetLastError(), cudaSuccess);
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            check_product(problem, device_d.download(),
                          "half, patterns from " + std::to_string(pattern_offset));
        }
    }
}

// TF32 product: each chunk of two columns holds one element, first or second by the nibble 0b0100
// or 0b1110; operands carry low mantissa bits that the product must ignore.
TEST(DeviceSparseMma, Tf32ProductPlacesFragmentsAndMetadataAsTheIsaFigures) {
    std::mt19937 random(77);
    std::uniform_real_distribution<float> value(-3.0f, 3.0f);
    for (int pattern_offset = 0; pattern_offset < 2; ++pattern_offset) {
        product_case problem;
        problem.a.assign(16 * 16, 0.0);
        problem.b.resize(16 * 8);
        problem.c.resize(16 * 8);
        std::array<std::array<int, 8>, 16> second{};  // 1 when the chunk's element is its second column
        std::array<std::array<uint32_t, 8>, 16> values{};
        for (int row = 0; row < 16; ++row)
            for (int chunk = 0; chunk < 8; ++chunk) {
                second[row][chunk] = (row * 3 + chunk + pattern_offset) % 2;
                values[row][chunk] = float_bits(value(random)) | 0x1fffu;  // low bits set
                problem.a[static_cast<size_t>(row * 16 + 2 * chunk + second[row][chunk])] =
                    tf32_value(values[row][chunk]);
            }
        std::vector<uint32_t> b_bits(16 * 8);
        for (int k = 0; k < 16; ++k)
            for (int n = 0; n < 8; ++n) {
                b_bits[static_cast<size_t>(k * 8 + n)] = float_bits(value(random)) ^ 0x1555u;
                problem.b[static_cast<size_t>(k * 8 + n)] =
                    tf32_value(b_bits[static_cast<size_t>(k * 8 + n)]);
            }
        for (float& cell : problem.c) cell = value(random);

        std::vector<uint32_t> a(128), b(128), metadata(32, 0);
        std::vector<float> c(128);
        for (int lane = 0; lane < 32; ++lane) {
            const int g = lane / 4, t = lane % 4;
            // a0 (row g, chunk t), a1 (row g + 8, chunk t), a2 (row g, chunk t + 4), a3 (row g + 8, chunk t +
            // 4)
            for (int reg = 0; reg < 4; ++reg) {
                a[static_cast<size_t>(lane * 4 + reg)] = values[g + 8 * (reg % 2)][t + 4 * (reg / 2)];
                b[static_cast<size_t>(lane * 4 + reg)] = b_bits[static_cast<size_t>((t + 4 * reg) * 8 + g)];
                c[static_cast<size_t>(lane * 4 + reg)] =
                    problem.c[static_cast<size_t>((g + 8 * (reg / 2)) * 8 + 2 * t + reg % 2)];
            }
            if (t <= 1) {  // selector 0: thread 0 holds chunks 0..3, thread 1 chunks 4..7
                for (int half_row = 0; half_row < 2; ++half_row)
                    for (int q = 0; q < 4; ++q) {
                        const uint32_t nibble = second[g + 8 * half_row][4 * t + q] ? 0xeu : 0x4u;
                        metadata[static_cast<size_t>(lane)] |= nibble << (16 * half_row + 4 * q);
                    }
            } else {
                metadata[static_cast<size_t>(lane)] = 0x12345678u;  // not read under selector 0
            }
        }
        device_array<uint32_t> device_a(a), device_b(b), device_metadata(metadata);
        device_array<float> device_c(c), device_d(128);
        vemto::detail::launch_kernel(tf32_product_kernel, dim3(1), dim3(32), nullptr, device_a.get(),
                                     device_b.get(), device_c.get(), device_metadata.get(), device_d.get());
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        check_product(problem, device_d.download(), "tf32, patterns from " + std::to_string(pattern_offset));
    }
}

// The TF32 operand rule on its own: 1 + (2^13 - 1) 2^-23 is 1 as TF32 (the low 13 bits are not
// used, not rounded), so a single product of it with itself is exactly 1.
TEST(DeviceSparseMma, Tf32OperandsDropTheirLowThirteenMantissaBits) {
    std::vector<uint32_t> a(128, 0), b(128, 0), metadata(32, 0x44444444u);
    std::vector<float> c(128, 0.0f);
    const uint32_t almost_next = 0x3f801fffu;  // 1.0009765..., rounds up to 1 + 2^-10 as TF32 by nearest
    a[0] = almost_next;                        // lane 0, a0: row 0, chunk 0, first column (k = 0)
    b[0] = almost_next;                        // lane 0, b0: row 0, column 0
    device_array<uint32_t> device_a(a), device_b(b), device_metadata(metadata);
    device_array<float> device_c(c), device_d(128);
    vemto::detail::launch_kernel(tf32_product_kernel, dim3(1), dim3(32), nullptr, device_a.get(),
                                 device_b.get(), device_c.get(), device_metadata.get(), device_d.get());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<float> d = device_d.download();
    EXPECT_EQ(d[0], 1.0f);  // lane 0, d0 = D(0, 0)
    for (size_t i = 1; i < d.size(); ++i) EXPECT_EQ(d[i], 0.0f) << i;
}

TEST(DeviceSparseMma, ProductsThatCannotCompleteFailTheLaunch) {
    struct failure_case {
        const char* label;
        void (*kernel)(float*);
        dim3 block;
        const char* fragment;
    };
    const failure_case cases[] = {
        {"exited lane", exited_lane_product_kernel, dim3(32), "all 32 lanes"},
        {"partial warp", exited_lane_product_kernel, dim3(20), "all 32 lanes"},
        {"divergent kinds", divergent_product_kernel, dim3(32), "divergent warp collective"},
        {"invalid metadata", invalid_metadata_kernel, dim3(32), "no valid sparse pattern"},
    };
    std::vector<float> out(64, 0.0f);
    for (const failure_case& c : cases) {
        const auto result = vemto_test::run_grid_directly(c.kernel, dim3(1), c.block, out.data());
        EXPECT_FALSE(result.ok) << c.label;
        EXPECT_NE(result.message.find(c.fragment), std::string::npos) << c.label << ": " << result.message;
    }
}

// Each pair of columns named in decreasing order, in one nibble of one group's metadata while
// every other nibble is valid: the launch fails and names the order.
TEST(DeviceSparseMma, HalfProductRefusesAPairInDecreasingOrder) {
    std::vector<uint32_t> a(64, 0), b(64, 0);
    std::vector<float> c(128, 0.0f), d(128, 0.0f);
    for (size_t index = 0; index < chunk_pairs.size(); ++index) {
        const auto& pair = chunk_pairs[index];
        const uint32_t reversed = static_cast<uint32_t>(pair[1] | pair[0] << 2);
        const unsigned group = static_cast<unsigned>(index + 1) % 8;
        const unsigned nibble_index = static_cast<unsigned>(3 * index + 1) % 8;
        std::vector<uint32_t> metadata(32, 0x44444444u);
        uint32_t& word = metadata[group * 4];
        word = (word & ~(0xfu << (4 * nibble_index))) | reversed << (4 * nibble_index);
        const auto result = vemto_test::run_grid_directly(f16_product_kernel, dim3(1), dim3(32), a.data(),
                                                          b.data(), c.data(), metadata.data(), d.data());
        const std::string label = "pair (" + std::to_string(pair[1]) + ", " + std::to_string(pair[0]) +
                                  ") in nibble " + std::to_string(nibble_index) + " of group " +
                                  std::to_string(group);
        EXPECT_FALSE(result.ok) << label;
        EXPECT_NE(result.message.find("not in increasing order"), std::string::npos)
            << label << ": " << result.message;
    }
}

}  // namespace
