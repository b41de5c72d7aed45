// A read of global memory that the compiler issues exactly where the code stands, in every pass of
// the loop around it, and that still goes through L1. Kernels use it for read-only values they
// prefer to fetch again rather than hold in a register across a long loop body.
//
// A `volatile` read would stay in place as well, but it compiles to a system-scope strong load
// (LDG.E.STRONG.SYS) that skips L1 and is ordered against every other memory access. An `asm
// volatile` load cannot be hoisted or merged by the compiler, because it is treated as having side
// effects; written as a plain weak ld.global it reaches SASS as an ordinary LDG.E, cached in L1.
// (Spelling out the .ca cache operator makes ptxas emit a strong SM-scope load instead.)
//
// As with the sparse products, the build shows only here: inline PTX under nvcc, a plain read in
// the emulator, where the compiler's scheduling is not what is being reproduced.
#pragma once

#include <cuda_runtime.h>

namespace vemto::detail {

// Element `index` of `base`, a global array of floats. The address is formed inside the load, so
// that the caller keeps only the base and the 32-bit index live between reads, never a 64-bit
// address for each element or a widened copy of the index.
__device__ __forceinline__ float cached_reload(const float* base, unsigned index) {
#if defined(VEMTO_EMULATOR)
    return base[index];
#elif defined(__CUDA_ARCH__)
    float value;
    asm volatile(
        "{\n"
        " .reg .u64 address;\n"
        " mad.wide.u32 address, %2, 4, %1;\n"
        " ld.global.f32 %0, [address];\n"
        "}\n"
        : "=f"(value)
        : "l"(base), "r"(index));
    return value;
#else
    (void)base, (void)index;
    return 0.0f;
#endif
}

// Point `index` of `base`, a global array of float3: its three coordinates from one address.
__device__ __forceinline__ float3 cached_reload(const float3* base, unsigned index) {
#if defined(VEMTO_EMULATOR)
    return base[index];
#elif defined(__CUDA_ARCH__)
    float3 value;
    asm volatile(
        "{\n"
        " .reg .u64 address;\n"
        " mad.wide.u32 address, %4, 12, %3;\n"
        " ld.global.f32 %0, [address];\n"
        " ld.global.f32 %1, [address+4];\n"
        " ld.global.f32 %2, [address+8];\n"
        "}\n"
        : "=f"(value.x), "=f"(value.y), "=f"(value.z)
        : "l"(base), "r"(index));
    return value;
#else
    (void)base, (void)index;
    return make_float3(0.0f, 0.0f, 0.0f);
#endif
}

}  // namespace vemto::detail
