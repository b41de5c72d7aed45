// The sparse tensor-core products of the emulated device. Placement of every element follows the
// PTX ISA, section "Matrix fragments for multiply-accumulate operation with sparse matrix A" (in
// "Warp-level matrix multiply-accumulate instructions" / "Multiply-and-accumulate operation using
// mma.sp instruction with sparse matrix A"), and the chunk encoding of its "Sparse matrix storage":
//
// groupID g = laneid >> 2, threadID_in_group t = laneid % 4. A is 16 x 16 logically and holds, in
// every chunk of a row, the non-zero elements only; the metadata names their columns.
//
// m16n8k16 .f16 (2:4: chunks of 4 columns, 2 non-zero):
//   A: a[0] = row g, a[1] = row g + 8; each register holds the two non-zero halves (low half first)
//      of chunk t, columns 4t .. 4t + 3.
//   B: b[0] = rows 2t, 2t + 1 (low, high half), b[1] = rows 2t + 8, 2t + 9; column g.
//   metadata, selector 0: the lane with t = 0 of each group holds row g in bits 0..15 and row
//      g + 8 in bits 16..31, chunk q in the nibble 4q .. 4q + 3; a nibble holds the index within
//      the chunk of the first non-zero element (low half) in its bits 0..1 and of the second (high
//      half) in bits 2..3. The instruction emulated is mma.sp::ordered_metadata, the form the ISA
//      advises (plain mma.sp is lowered to a called routine on sm_100 and later): it asks that the
//      two indices of a pair be in increasing order, so a nibble with first >= second is refused.
// m16n8k16 .tf32 (1:2: chunks of 2 columns, 1 non-zero):
//   A: a[0] = (row g, chunk t), a[1] = (row g + 8, chunk t), a[2] = (row g, chunk t + 4),
//      a[3] = (row g + 8, chunk t + 4); chunk q covers columns 2q, 2q + 1.
//   B: b[i] = row t + 4i, column g.
//   metadata, selector 0: the lanes with t = 0 and t = 1 of each group; lane t = 0 holds chunks
//      0..3 and lane t = 1 chunks 4..7, row g in bits 0..15 and row g + 8 in bits 16..31, one
//      nibble per chunk. The storage rule counts a .tf32 element as two 16-bit halves, so the only
//      nibbles are 0b0100 (the first element of the chunk) and 0b1110 (the second).
// C and D (.f32): c[0] = (g, 2t), c[1] = (g, 2t + 1), c[2] = (g + 8, 2t), c[3] = (g + 8, 2t + 1).
//
// Arithmetic. A .tf32 value lives in the upper 19 bits of its 32-bit register (sign, exponent, 10
// mantissa bits); an operand handed over as a plain single-precision pattern is used without its
// 13 low mantissa bits, truncated, not rounded (code that wants rounding converts first, with
// cvt.rna.tf32.f32). The library's callers allow for either: their error bounds charge a full
// TF32 unit per operand.
// Products of two halves or two .tf32 values are exact in double precision. Each element of D is
// C plus the 16 products of its row and column, added in double precision in increasing k and
// rounded once to single precision; the result flushes a subnormal to zero. The hardware's own
// order and internal precision are not documented: tests of the products allow for any order
// (a bound of a few single-precision units per term), never the emulator's exact bits.
#include <cuda_emulator/sparse_mma.h>

#include <cmath>
#include <cstring>
#include <string>

#include "block_scheduler.h"

namespace cuda_emulator {

namespace {

using device::sparse_mma_fragments;
using device::sparse_mma_kind;

double half_bits_value(std::uint16_t bits) {
    __half_raw raw;
    raw.x = bits;
    return static_cast<double>(__half2float(__half(raw)));
}

double tf32_value(std::uint32_t bits) {
    const std::uint32_t kept = bits & 0xffffe000u;
    float value;
    std::memcpy(&value, &kept, sizeof value);
    return static_cast<double>(value);
}

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// Checks the nibbles a contributing lane hands over before it joins the collective, so that the
// failure names the lane whose metadata is wrong.
void check_metadata(sparse_mma_kind kind, const sparse_mma_fragments& fragments, unsigned lane) {
    const unsigned t = lane % 4;
    const bool contributes = kind == sparse_mma_kind::m16n8k16_f16_f32 ? t == 0 : t <= 1;
    if (!contributes) return;
    for (int nibble_index = 0; nibble_index < 8; ++nibble_index) {
        const unsigned nibble = (fragments.metadata >> (4 * nibble_index)) & 0xfu;
        const unsigned first = nibble & 3u, second = nibble >> 2;
        // "Sparse matrix storage" refuses a column named twice (0b0000, 0b0101, 0b1010, 0b1111);
        // the ordered form also refuses a pair named in decreasing order. .tf32 knows only its two
        // patterns, both increasing.
        const bool valid =
            kind == sparse_mma_kind::m16n8k16_f16_f32 ? first < second : (nibble == 0x4u || nibble == 0xeu);
        if (!valid) {
            detail::fail_block("mma.sp::ordered_metadata of lane " + std::to_string(lane) + ": metadata " +
                               hex(fragments.metadata) + " names no valid sparse pattern (nibble " +
                               std::to_string(nibble_index) +
                               (first > second ? ", indices not in increasing order)" : ")"));
        }
    }
}

}  // namespace

namespace detail {

void complete_sparse_mma(int variant, const std::uint64_t (&records)[32]) {
    sparse_mma_fragments* lanes[32];
    for (unsigned lane = 0; lane < 32; ++lane)
        lanes[lane] = reinterpret_cast<sparse_mma_fragments*>(static_cast<std::uintptr_t>(records[lane]));

    // The dense operands, rebuilt from the fragments.
    double a[16][16] = {};
    double b[16][8] = {};
    if (variant == static_cast<int>(sparse_mma_kind::m16n8k16_f16_f32)) {
        for (unsigned lane = 0; lane < 32; ++lane) {
            const unsigned g = lane >> 2, t = lane % 4;
            const std::uint32_t metadata = lanes[g * 4]->metadata;  // selector 0: the group's lane t = 0
            for (unsigned half_row = 0; half_row < 2; ++half_row) {
                const unsigned row = g + 8 * half_row;
                const unsigned nibble = (metadata >> (16 * half_row + 4 * t)) & 0xfu;
                const std::uint32_t reg = lanes[lane]->a[half_row];
                a[row][4 * t + (nibble & 3u)] = half_bits_value(static_cast<std::uint16_t>(reg & 0xffffu));
                a[row][4 * t + (nibble >> 2)] = half_bits_value(static_cast<std::uint16_t>(reg >> 16));
            }
            for (unsigned reg = 0; reg < 2; ++reg) {
                const std::uint32_t bits = lanes[lane]->b[reg];
                b[2 * t + 8 * reg][g] = half_bits_value(static_cast<std::uint16_t>(bits & 0xffffu));
                b[2 * t + 8 * reg + 1][g] = half_bits_value(static_cast<std::uint16_t>(bits >> 16));
            }
        }
    } else {
        for (unsigned lane = 0; lane < 32; ++lane) {
            const unsigned g = lane >> 2, t = lane % 4;
            for (unsigned reg = 0; reg < 4; ++reg) {
                const unsigned row = g + 8 * (reg & 1u);
                const unsigned chunk = t + 4 * (reg >> 1);
                // Selector 0: chunks 0..3 from the group's lane t = 0, chunks 4..7 from lane t = 1.
                const std::uint32_t metadata = lanes[g * 4 + chunk / 4]->metadata;
                const unsigned nibble = (metadata >> (16 * (reg & 1u) + 4 * (chunk % 4))) & 0xfu;
                a[row][2 * chunk + (nibble == 0xeu ? 1 : 0)] = tf32_value(lanes[lane]->a[reg]);
                b[t + 4 * reg][g] = tf32_value(lanes[lane]->b[reg]);
            }
        }
    }

    for (unsigned lane = 0; lane < 32; ++lane) {
        const unsigned g = lane >> 2, t = lane % 4;
        for (unsigned i = 0; i < 4; ++i) {
            const unsigned row = g + 8 * (i >> 1);
            const unsigned column = 2 * t + (i & 1u);
            double sum = static_cast<double>(lanes[lane]->c[i]);
            for (unsigned k = 0; k < 16; ++k) sum += a[row][k] * b[k][column];
            lanes[lane]->d[i] = device::flush_subnormal(static_cast<float>(sum));
        }
    }
}

}  // namespace detail

namespace device {

void sparse_mma_sync(sparse_mma_kind kind, sparse_mma_fragments& fragments, int sparsity_selector) {
    detail::emulated_thread& self = detail::current_thread();
    if (detail::this_worker().block.failed) return;  // only frames of a failed block unwinding run now
    if (kind != sparse_mma_kind::m16n8k16_f16_f32 && kind != sparse_mma_kind::m16n8k16_tf32_f32)
        detail::fail_block("mma.sp of a kind the emulator does not have");
    if (sparsity_selector != 0)
        detail::fail_block("mma.sp with sparsity selector " + std::to_string(sparsity_selector) +
                           ": only selector 0 is emulated");
    check_metadata(kind, fragments, self.lane);
    const std::uint64_t whole_warp = warp_collective(
        collective_kind::sparse_mma, 0xffffffffu,
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&fragments)), 0, static_cast<int>(kind));
    if (whole_warp == 0)
        detail::fail_block("mma.sp needs all 32 lanes of the warp; some have exited or do not exist");
}

}  // namespace device

}  // namespace cuda_emulator
