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

// `address` points to global memory and is aligned to 4 bytes.
__device__ __forceinline__ float cached_reload(const float* address) {
#if defined(VEMTO_EMULATOR)
    return *address;
#elif defined(__CUDA_ARCH__)
    float value;
    asm volatile("ld.global.f32 %0, [%1];\n" : "=f"(value) : "l"(__cvta_generic_to_global(address)));
    return value;
#else
    (void)address;
    return 0.0f;
#endif
}

}  // namespace vemto::detail
