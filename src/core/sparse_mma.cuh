// The sparse tensor-core products the library uses: m16n8k16 with a 2:4 sparse half-precision A
// or a 1:2 sparse TF32 A, dense B, single-precision accumulators, sparsity selector 0. Every lane
// of the warp must call with the same product; each passes its fragments as the PTX ISA places
// them ("Matrix fragments for multiply-accumulate operation with sparse matrix A") and gets its
// own four accumulators back in `acc`.
//
// This is the one place that knows the build: inline PTX under nvcc for compute capability 8.0
// and above, the emulator's warp collective in the emulator build. sm_75 has no sparse products;
// its body traps, and the host never launches a kernel that reaches it below 8.0.
//
// The products are issued as mma.sp::ordered_metadata, the form the ISA advises: it takes the same
// fragments and metadata placement as plain mma.sp and only asks that the two indices of each pair
// be in increasing order, which the callers' metadata is. Plain mma.sp is lowered on sm_100 and
// later to a called routine that reorders the metadata with shuffles before every product.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace vemto::detail {

// A: two registers of half pairs (row g, then row g + 8: the two non-zero values of chunk t, low
// half first). B: two registers of half pairs (rows 2t, 2t + 1, then 2t + 8, 2t + 9 of column g).
// metadata: read from the lane with t = 0 of each group of four lanes; each nibble names the first
// index in its bits 0..1 and a larger second index in bits 2..3.
__device__ __forceinline__ void sparse_mma_m16n8k16_f16(float (&acc)[4], uint32_t a0, uint32_t a1,
                                                        uint32_t b0, uint32_t b1, uint32_t metadata) {
#if defined(VEMTO_EMULATOR)
    ::cuda_emulator::device::sparse_mma_fragments fragments;
    fragments.a[0] = a0;
    fragments.a[1] = a1;
    fragments.b[0] = b0;
    fragments.b[1] = b1;
    for (int i = 0; i < 4; ++i) fragments.c[i] = acc[i];
    fragments.metadata = metadata;
    ::cuda_emulator::device::sparse_mma_sync(::cuda_emulator::device::sparse_mma_kind::m16n8k16_f16_f32,
                                             fragments, 0);
    for (int i = 0; i < 4; ++i) acc[i] = fragments.d[i];
#elif defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
    asm volatile(
        "mma.sp::ordered_metadata.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32 "
        "{%0, %1, %2, %3}, {%4, %5}, {%6, %7}, {%0, %1, %2, %3}, %8, 0x0;\n"
        : "+f"(acc[0]), "+f"(acc[1]), "+f"(acc[2]), "+f"(acc[3])
        : "r"(a0), "r"(a1), "r"(b0), "r"(b1), "r"(metadata));
#elif defined(__CUDA_ARCH__)
    (void)acc, (void)a0, (void)a1, (void)b0, (void)b1, (void)metadata;
    __trap();
#else
    (void)acc, (void)a0, (void)a1, (void)b0, (void)b1, (void)metadata;
#endif
}

// A: four registers holding single-precision bit patterns used as TF32 ((row g, chunk t),
// (row g + 8, chunk t), (row g, chunk t + 4), (row g + 8, chunk t + 4)). B: four registers, rows
// t, t + 4, t + 8, t + 12 of column g. metadata: read from the lanes with t = 0 (chunks 0..3) and
// t = 1 (chunks 4..7) of each group of four lanes.
__device__ __forceinline__ void sparse_mma_m16n8k16_tf32(float (&acc)[4], const uint32_t (&a)[4],
                                                         const uint32_t (&b)[4], uint32_t metadata) {
#if defined(VEMTO_EMULATOR)
    ::cuda_emulator::device::sparse_mma_fragments fragments;
    for (int i = 0; i < 4; ++i) {
        fragments.a[i] = a[i];
        fragments.b[i] = b[i];
        fragments.c[i] = acc[i];
    }
    fragments.metadata = metadata;
    ::cuda_emulator::device::sparse_mma_sync(::cuda_emulator::device::sparse_mma_kind::m16n8k16_tf32_f32,
                                             fragments, 0);
    for (int i = 0; i < 4; ++i) acc[i] = fragments.d[i];
#elif defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
    asm volatile(
        "mma.sp::ordered_metadata.sync.aligned.m16n8k16.row.col.f32.tf32.tf32.f32 "
        "{%0, %1, %2, %3}, {%4, %5, %6, %7}, {%8, %9, %10, %11}, {%0, %1, %2, %3}, %12, 0x0;\n"
        : "+f"(acc[0]), "+f"(acc[1]), "+f"(acc[2]), "+f"(acc[3])
        : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]), "r"(b[2]), "r"(b[3]),
          "r"(metadata));
#elif defined(__CUDA_ARCH__)
    (void)acc, (void)a, (void)b, (void)metadata;
    __trap();
#else
    (void)acc, (void)a, (void)b, (void)metadata;
#endif
}

}  // namespace vemto::detail
