// The spatial hash of a curvilinear grid (six tetrahedra per cell, listed under the Morton keys of
// the cells of a 128^3 lattice over the grid's bounding box) and point location through it.
//
// Storage is in Thrust device vectors (thrust_seam.h); the library's kernels run on the context's
// stream, Thrust steps on the legacy default stream. Every function here waits for the context's
// stream before a Thrust step that reads what work on that stream wrote, so any stream works,
// non-blocking ones included.
#pragma once

#include <cuda_runtime_api.h>
#include <vector_types.h>

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "core/context.h"
#include "interpolation/thrust_seam.h"
#include "vemto.h"

namespace vemto::detail {

// Lattice cells per axis.
inline constexpr std::int32_t spatial_hash_resolution = 128;
// Entries of the cell-start table: one per Morton key of a 128^3 lattice (2^21), plus the end.
inline constexpr std::int64_t spatial_hash_cell_starts = (std::int64_t{1} << 21) + 1;
// What a target outside the lattice gets as its code.
inline constexpr std::uint32_t outside_lattice_code = 0xFFFFFFFFu;

// An axis-aligned box. Default constructed it is the empty box (lower corner above upper corner);
// as a function it maps a point to the degenerate box that holds only that point.
struct bbox {
    float3 lo{FLT_MAX, FLT_MAX, FLT_MAX};
    float3 hi{-FLT_MAX, -FLT_MAX, -FLT_MAX};

    __host__ __device__ bbox operator()(const float3& point) const {
        bbox box;
        box.lo = point;
        box.hi = point;
        return box;
    }
};

// Union of two boxes. fminf and fmaxf return the other operand when one is NaN, so NaN coordinates
// never reach the bounds.
struct bbox_reduce_functor {
    __host__ __device__ bbox operator()(const bbox& a, const bbox& b) const {
        bbox box;
        box.lo = make_float3(fminf(a.lo.x, b.lo.x), fminf(a.lo.y, b.lo.y), fminf(a.lo.z, b.lo.z));
        box.hi = make_float3(fmaxf(a.hi.x, b.hi.x), fmaxf(a.hi.y, b.hi.y), fmaxf(a.hi.z, b.hi.z));
        return box;
    }
};

struct spatial_hash {
    std::int32_t resolution = 0;  // lattice cells per axis once built
    bbox bounds;
    device_vector<float3> vertices;             // nx*ny*nz, x fastest
    device_vector<int4> simplices;              // 6 per grid cell: vertex indices (a, b, c, d)
    device_vector<int4> simplex_boxes;          // per tetrahedron: lattice extents x, y, z and the base cell
    device_vector<std::int32_t> box_offsets;    // per tetrahedron: its first pair slot
    device_vector<std::uint32_t> keys;          // per (cell, tetrahedron) pair, sorted
    device_vector<std::int32_t> key_simplices;  // tetrahedron of each pair, ascending within a key
    device_vector<std::int32_t> cell_start;     // per key: first pair whose key is not below it
};

// Fills `hash` for a grid of nx*ny*nz vertices (each at least 1; x fastest) held in `grid`. Returns
// only after all of its device work has finished. VEMTO_STATUS_INVALID_DIMENSIONS for a grid whose
// tetrahedron count or pair total exceeds 2^31 - 1, VEMTO_STATUS_CUDA_RUNTIME_ERROR for any
// platform failure (a grid without cells among them: its first launch has an empty grid).
vemto_error_t build_spatial_hash(const vemto_context& ctx, std::int64_t nx, std::int64_t ny, std::int64_t nz,
                                 const device_vector<float3>& grid, spatial_hash& hash);

// Gives back every vector of the hash, in reverse order of its fields, and empties it; the first
// failed release is the status, the later vectors are released anyway.
vemto_error_t release_spatial_hash(spatial_hash& hash) noexcept;

// Locates each target in the hash's tetrahedra: the tetrahedron's vertex indices and the target's
// barycentric weights, or (-1, -1, -1, -1) with the weights element left as it was. The outputs are
// resized to the target count. Returns after the location has finished on the device.
vemto_error_t find_simplex(const vemto_context& ctx, const spatial_hash& hash,
                           const device_vector<float3>& targets, device_vector<int4>& simplex_vertices,
                           device_vector<float4>& weights);

// As find_simplex, but delivers per target the vertex of largest weight (ties to the later vertex),
// or -1.
vemto_error_t find_nearest_vertex(const vemto_context& ctx, const spatial_hash& hash,
                                  const device_vector<float3>& targets, device_vector<std::int32_t>& nearest);

// Kernels, one thread per item, 256 threads per block.
__global__ void make_simplices_kernel(std::int32_t nx, std::int32_t ny, std::int32_t nz, int4* simplices);
__global__ void quantize_points_kernel(std::int32_t num_vertices, const float3* __restrict__ vertices,
                                       int3* lattice, float lo_x, float lo_y, float lo_z, float scale_x,
                                       float scale_y, float scale_z);
__global__ void rasterize_simplices_kernel(const int3* __restrict__ lattice, std::int32_t num_simplices,
                                           const int4* __restrict__ simplices, int4* boxes,
                                           std::int32_t cells_x, std::int32_t cells_y, std::int32_t cells_z);
__global__ void hash_simplices_kernel(std::int32_t num_simplices, const int4* __restrict__ boxes,
                                      const std::int32_t* __restrict__ box_offsets, std::uint32_t* keys,
                                      std::int32_t* key_simplices, std::int32_t cells_x, std::int32_t cells_y,
                                      std::int32_t cells_z);
__global__ void morton_transform_kernel(std::int32_t num_targets, const float3* __restrict__ targets,
                                        std::uint32_t* codes, std::int32_t cells_x, std::int32_t cells_y,
                                        std::int32_t cells_z, float lo_x, float lo_y, float lo_z,
                                        float scale_x, float scale_y, float scale_z);
__global__ void query_hash_kernel(std::int32_t num_targets, const float3* __restrict__ targets,
                                  const std::uint32_t* __restrict__ codes,
                                  const std::int32_t* __restrict__ cell_start,
                                  const std::int32_t* __restrict__ key_simplices,
                                  const int4* __restrict__ simplices, const float3* __restrict__ vertices,
                                  std::int32_t* nearest, int4* simplex_vertices, float4* weights);

}  // namespace vemto::detail
