// The sparse tensor-core products (PTX mma.sp::ordered_metadata.sync.aligned) that device code
// reaches through the library's sparse-product seam. Each is a warp collective: all 32 lanes hand
// over their fragments, the last lane to arrive computes the whole 16 x 8 product and every lane
// gets its own fragment of D back. Fewer than 32 lanes (exited lanes, a partial warp) or lanes that
// wait in another collective fail the launch, as a divergent mma.sp is undefined on the GPU.
//
// Fragment and metadata placement follow the PTX ISA, "Warp-level matrix multiply-accumulate
// instructions", section "Matrix fragments for multiply-accumulate operation with sparse matrix A":
// "Matrix Fragments for sparse mma.m16n8k16 with .f16 and .bf16 types" and "... with .tf32 floating
// point type", with the chunk encoding of "Sparse matrix storage". Only sparsity selector 0 is
// emulated; sparse_mma.cpp spells out the layout lane by lane.
#pragma once

#include <cstdint>

namespace cuda_emulator::device {

enum class sparse_mma_kind : int {
    // mma.sp::ordered_metadata.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32: A 2:4 sparse in two
    // .b32 registers of half pairs, B two registers of half pairs, C and D four floats.
    m16n8k16_f16_f32 = 1,
    // mma.sp::ordered_metadata.sync.aligned.m16n8k16.row.col.f32.tf32.tf32.f32: A 1:2 sparse in
    // four .b32 registers, B four .b32 registers, C and D four floats.
    m16n8k16_tf32_f32 = 2,
};

// One lane's operands and result. Registers the kind does not use are ignored.
struct sparse_mma_fragments {
    std::uint32_t a[4] = {0, 0, 0, 0};
    std::uint32_t b[4] = {0, 0, 0, 0};
    float c[4] = {0, 0, 0, 0};
    std::uint32_t metadata = 0;
    float d[4] = {0, 0, 0, 0};  // written by the collective
};

// Computes D = A * B + C for the warp; `fragments.d` receives this lane's part of D. A sparsity
// selector other than 0, or metadata that names no valid sparse pattern (a column named twice, or
// a pair of indices not in increasing order), fails the launch.
void sparse_mma_sync(sparse_mma_kind kind, sparse_mma_fragments& fragments, int sparsity_selector);

}  // namespace cuda_emulator::device
