// The Green's-function kernels: for one wavenumber index z (blockIdx.z) and a tile of observation
// points and batch entries,
//     result[z][r][f] = sum over s of G(r, s, z) input[f][s][z],   G = exp(+i k_z d) / d,
// written into the result scratch laid out [wavenumber][observation][batch] (batch fastest, so that
// consecutive lanes write consecutive elements; the launcher transposes it afterwards).
//
// greens_kernel forms 16 x 16 tiles of the Green's matrix in half precision in shared memory and
// multiplies them with the input on the tensor cores (four real products per complex product);
// greens_kernel_sm53 is the plain single-precision kernel for devices without tensor cores.
//
// The arithmetic of the Green's term is fixed operation by operation (fused multiply-adds, the
// fast reciprocal square root, sine and cosine); each is spelled with its intrinsic so that neither
// compiler has any freedom left.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <mma.h>

namespace vemto::detail {

// Threads per block of both kernels: four warps.
inline constexpr int greens_block_threads = 128;

namespace greens {

// The Green's term between observation point o and source point p for wavenumber k. At d = 0 the
// reciprocal square root is infinite and both parts are NaN: the term is deliberately not guarded.
__device__ __forceinline__ void green_term(float3 o, float3 p, float k, float& re, float& im) {
    const float dx = __fsub_rn(o.x, p.x);
    const float dy = __fsub_rn(o.y, p.y);
    const float dz = __fsub_rn(o.z, p.z);
    float squared = __fmul_rn(dy, dy);
    squared = __fmaf_rn(dx, dx, squared);
    squared = __fmaf_rn(dz, dz, squared);
    const float q = rsqrtf(squared);
    const float d = __fmul_rn(q, squared);
    const float phase = __fmul_rn(k, d);
    re = __fmul_rn(q, __cosf(phase));
    im = __fmul_rn(q, __sinf(phase));
}

// Both parts of an input element in single precision (exact for halves).
__device__ __forceinline__ float2 widen(float2 value) {
    return value;
}
__device__ __forceinline__ float2 widen(__half2 value) {
    return make_float2(__low2float(value), __high2float(value));
}

}  // namespace greens

// Tensor-core kernel. Block: num_warps warps, warp w owning observation rows r0 .. r0 + 15 with
// r0 = 64 blockIdx.x + 16 w; batch entries f0 .. f0 + 15 with f0 = 16 blockIdx.y. Lane l works on
// tile column l mod 16 and on the even (l < 16) or odd rows of the warp's tiles: eight rows each,
// in loops of a fixed trip count that unroll completely.
template <int num_warps, int rows_per_warp, int batch_per_block, int sources_per_step>
__global__ void __launch_bounds__(greens_block_threads)
    greens_kernel(int num_wavenumbers, int num_sources, const float3* source_positions,
                  const float* wavenumbers, const __half2* input, int num_observations,
                  const float3* observation_positions, float2* result, int batch_size) {
    static_assert(num_warps * 32 == greens_block_threads, "one warp per quarter of the block");
    static_assert(rows_per_warp == 16 && batch_per_block == 16 && sources_per_step == 16,
                  "the warp matrix products are 16 x 16 x 16");
    constexpr int tile_elements = 16 * 16;

    // Every array is cut in per-warp quarters; the warp matrix loads and stores need 256-bit
    // alignment of each quarter.
    __shared__ float3 ypos_shared[num_warps * rows_per_warp];
    __shared__ __align__(32) __half A_r_sh[num_warps * tile_elements];
    __shared__ __align__(32) __half A_i_sh[num_warps * tile_elements];
    __shared__ __align__(32) __half B_r_sh[num_warps * tile_elements];
    __shared__ __align__(32) __half B_i_sh[num_warps * tile_elements];
    __shared__ __align__(32) float RR_sh[num_warps * tile_elements];
    __shared__ __align__(32) float II_sh[num_warps * tile_elements];
    __shared__ __align__(32) float RI_sh[num_warps * tile_elements];
    __shared__ __align__(32) float IR_sh[num_warps * tile_elements];

    const int warp = static_cast<int>(threadIdx.x) / 32;
    const int lane = static_cast<int>(threadIdx.x) % 32;
    const int column = lane % 16;
    const int first_row = lane / 16;  // rows first_row, first_row + 2, ...
    const int r0 = static_cast<int>(blockIdx.x) * (num_warps * rows_per_warp) + warp * rows_per_warp;
    const int f0 = static_cast<int>(blockIdx.y) * batch_per_block;
    const int z = static_cast<int>(blockIdx.z);
    const int quarter = warp * tile_elements;
    const float k = wavenumbers[z];

    if (lane < rows_per_warp && r0 + lane < num_observations) {
        ypos_shared[warp * rows_per_warp + lane] = observation_positions[r0 + lane];
    }
    __syncthreads();

    // Nonpositive for a warp past the last observation point: it then writes nothing.
    const int rows_here = min(num_observations - r0, rows_per_warp);
    const int batch_here = min(batch_size - f0, batch_per_block);

    nvcuda::wmma::fragment<nvcuda::wmma::matrix_a, 16, 16, 16, __half, nvcuda::wmma::row_major> a_r, a_i;
    nvcuda::wmma::fragment<nvcuda::wmma::matrix_b, 16, 16, 16, __half, nvcuda::wmma::col_major> b_r, b_i;
    nvcuda::wmma::fragment<nvcuda::wmma::accumulator, 16, 16, 16, float> rr, ii, ri, ir;
    nvcuda::wmma::fill_fragment(rr, 0.0f);
    nvcuda::wmma::fill_fragment(ii, 0.0f);
    nvcuda::wmma::fill_fragment(ri, 0.0f);
    nvcuda::wmma::fill_fragment(ir, 0.0f);

    const __half zero = __float2half_rn(0.0f);
    for (int s0 = 0; s0 < num_sources; s0 += sources_per_step) {
        const int s = s0 + column;
        const bool source_here = s < num_sources;

        // The Green's tile [observation row i][source column], each part rounded to half.
        float3 source = make_float3(0.0f, 0.0f, 0.0f);
        if (source_here) source = source_positions[s];
#pragma unroll
        for (int pass = 0; pass < rows_per_warp / 2; ++pass) {
            const int i = 2 * pass + first_row;
            __half g_re = zero;
            __half g_im = zero;
            if (source_here && i < rows_here) {
                float re;
                float im;
                greens::green_term(ypos_shared[warp * rows_per_warp + i], source, k, re, im);
                g_re = __float2half_rn(re);
                g_im = __float2half_rn(im);
            }
            A_r_sh[quarter + i * 16 + column] = g_re;
            A_i_sh[quarter + i * 16 + column] = g_im;
        }

        // The input tile stored [batch n][source column]: read column-major it is B(source, n).
#pragma unroll
        for (int pass = 0; pass < batch_per_block / 2; ++pass) {
            const int n = 2 * pass + first_row;
            __half x_re = zero;
            __half x_im = zero;
            if (source_here && n < batch_here) {
                const __half2 value = input[((f0 + n) * num_sources + s) * num_wavenumbers + z];
                x_re = __low2half(value);
                x_im = __high2half(value);
            }
            B_r_sh[quarter + n * 16 + column] = x_re;
            B_i_sh[quarter + n * 16 + column] = x_im;
        }
        __syncthreads();

        nvcuda::wmma::load_matrix_sync(a_r, A_r_sh + quarter, 16);
        nvcuda::wmma::load_matrix_sync(a_i, A_i_sh + quarter, 16);
        nvcuda::wmma::load_matrix_sync(b_r, B_r_sh + quarter, 16);
        nvcuda::wmma::load_matrix_sync(b_i, B_i_sh + quarter, 16);
        nvcuda::wmma::mma_sync(rr, a_r, b_r, rr);
        nvcuda::wmma::mma_sync(ii, a_i, b_i, ii);
        nvcuda::wmma::mma_sync(ri, a_r, b_i, ri);
        nvcuda::wmma::mma_sync(ir, a_i, b_r, ir);
    }

    nvcuda::wmma::store_matrix_sync(RR_sh + quarter, rr, 16, nvcuda::wmma::mem_row_major);
    nvcuda::wmma::store_matrix_sync(II_sh + quarter, ii, 16, nvcuda::wmma::mem_row_major);
    nvcuda::wmma::store_matrix_sync(RI_sh + quarter, ri, 16, nvcuda::wmma::mem_row_major);
    nvcuda::wmma::store_matrix_sync(IR_sh + quarter, ir, 16, nvcuda::wmma::mem_row_major);
    __syncthreads();

    if (column < batch_here) {
#pragma unroll
        for (int pass = 0; pass < rows_per_warp / 2; ++pass) {
            const int i = 2 * pass + first_row;
            if (i >= rows_here) break;
            const int at = quarter + i * 16 + column;
            result[(z * num_observations + r0 + i) * batch_size + f0 + column] =
                make_float2(__fsub_rn(RR_sh[at], II_sh[at]), __fadd_rn(RI_sh[at], IR_sh[at]));
        }
    }
}

// Single-precision kernel. Block: num_warps warps, warp w on observation point 4 blockIdx.x + w,
// lane l on batch entry 32 blockIdx.y + l; source positions staged in shared memory 32 at a time.
// Every lane of a warp walks the same sources, so the Green's terms are the same across the warp.
template <typename T, int num_warps, int batch_per_block, int sources_per_stage>
__global__ void __launch_bounds__(greens_block_threads)
    greens_kernel_sm53(int num_wavenumbers, int num_sources, const float3* source_positions,
                       const float* wavenumbers, const T* input, int num_observations,
                       const float3* observation_positions, float2* result, int batch_size) {
    static_assert(num_warps * 32 == greens_block_threads, "one observation point per warp");
    static_assert(batch_per_block == 32, "one batch entry per lane");
    static_assert(sources_per_stage <= greens_block_threads, "one source per thread of the stage");

    __shared__ float3 srcpos_sh[sources_per_stage];

    const int r = static_cast<int>(blockIdx.x) * num_warps + static_cast<int>(threadIdx.x) / 32;
    const int f = static_cast<int>(blockIdx.y) * batch_per_block + static_cast<int>(threadIdx.x) % 32;
    const int z = static_cast<int>(blockIdx.z);
    const bool active = r < num_observations && f < batch_size;

    float3 observation = make_float3(0.0f, 0.0f, 0.0f);
    if (active) observation = observation_positions[r];
    const float k = wavenumbers[z];

    float re = 0.0f;
    float im = 0.0f;
    for (int s0 = 0; s0 < num_sources; s0 += sources_per_stage) {
        const int staged = min(num_sources - s0, sources_per_stage);
        if (static_cast<int>(threadIdx.x) < staged) {
            srcpos_sh[threadIdx.x] = source_positions[s0 + static_cast<int>(threadIdx.x)];
        }
        __syncthreads();
        if (active) {
            const T* x = input + (f * num_sources + s0) * num_wavenumbers + z;
#pragma unroll 4
            for (int j = 0; j < staged; ++j) {
                float g_re;
                float g_im;
                greens::green_term(observation, srcpos_sh[j], k, g_re, g_im);
                const float2 value = greens::widen(x[j * num_wavenumbers]);
                re = __fadd_rn(re, __fsub_rn(__fmul_rn(g_re, value.x), __fmul_rn(g_im, value.y)));
                im = __fadd_rn(im, __fmaf_rn(g_im, value.x, __fmul_rn(g_re, value.y)));
            }
        }
        __syncthreads();
    }
    if (active) result[(z * num_observations + r) * batch_size + f] = make_float2(re, im);
}

}  // namespace vemto::detail
