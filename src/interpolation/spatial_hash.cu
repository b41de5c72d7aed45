// Spatial hash construction (build_spatial_hash and its four kernels) and point location
// (find_simplex, find_nearest_vertex and their two kernels).
#include "interpolation/spatial_hash.h"

#include <cuda_runtime_api.h>

#include <thrust/binary_search.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/scan.h>
#include <thrust/transform_scan.h>
#include <thrust/sort.h>
#include <thrust/transform_reduce.h>

#include <climits>
#include <cstdint>
#include <tuple>

#include "core/error_utils.h"
#include "core/launch.cuh"
#include "core/tensor.h"

namespace vemto::detail {

namespace {

constexpr unsigned int hash_block_threads = 256;

// Bit k of v (k < 10) moves to bit 3k; higher bits are dropped.
__device__ __forceinline__ std::uint32_t spread_bits(std::uint32_t v) {
    v &= 0x3FFu;
    v = (v | (v << 16)) & 0x030000FFu;
    v = (v | (v << 8)) & 0x0300F00Fu;
    v = (v | (v << 4)) & 0x030C30C3u;
    v = (v | (v << 2)) & 0x09249249u;
    return v;
}

__device__ __forceinline__ std::uint32_t morton_key(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return spread_bits(x) | (spread_bits(y) << 1) | (spread_bits(z) << 2);
}

// Lattice coordinate of one axis: the product s * (p - lo), rounded half to even and saturated to an
// unsigned 32-bit integer (negative and NaN give 0).
__device__ __forceinline__ std::uint32_t lattice_coordinate(float p, float lo, float scale) {
    return __float2uint_rn(__fmul_rn(scale, __fsub_rn(p, lo)));
}

__device__ __forceinline__ float3 load_point(const float3* __restrict__ points, std::int32_t index) {
    const float* component = &points[index].x;
    return make_float3(__ldg(component), __ldg(component + 1), __ldg(component + 2));
}

__device__ __forceinline__ float3 difference(const float3& a, const float3& b) {
    return make_float3(__fsub_rn(a.x, b.x), __fsub_rn(a.y, b.y), __fsub_rn(a.z, b.z));
}

// Each component a difference of two separately rounded products.
__device__ __forceinline__ float3 cross(const float3& a, const float3& b) {
    return make_float3(__fsub_rn(__fmul_rn(a.y, b.z), __fmul_rn(a.z, b.y)),
                       __fsub_rn(__fmul_rn(a.z, b.x), __fmul_rn(a.x, b.z)),
                       __fsub_rn(__fmul_rn(a.x, b.y), __fmul_rn(a.y, b.x)));
}

// fma(a.z, b.z, fma(a.x, b.x, a.y * b.y)).
__device__ __forceinline__ float dot(const float3& a, const float3& b) {
    return __fmaf_rn(a.z, b.z, __fmaf_rn(a.x, b.x, __fmul_rn(a.y, b.y)));
}

// Not at least 0: negative or NaN.
__device__ __forceinline__ bool rejected_weight(float weight) {
    return !(weight >= 0.0f);
}

unsigned int block_count(std::int64_t items) {
    return (static_cast<std::uint32_t>(items) + hash_block_threads - 1) / hash_block_threads;
}

// The box volume of a tetrahedron, as the scan of pair offsets counts it.
struct box_volume {
    __host__ __device__ std::int32_t operator()(const int4& box) const { return box.x * box.y * box.z; }
};

// The same volume in 64 bits, for a total that cannot overflow.
struct box_volume_wide {
    __host__ __device__ std::int64_t operator()(const int4& box) const {
        return static_cast<std::int64_t>(box.x) * box.y * box.z;
    }
};

// Ascending keys. A comparator of its own keeps Thrust's CUDA system on its merge sort: the radix
// sort it picks for plain less-than spills registers on the newest architectures.
struct key_less {
    __host__ __device__ bool operator()(std::uint32_t a, std::uint32_t b) const { return a < b; }
};

// Orders work of the context's stream before a Thrust step on the legacy default stream, which on
// its own would wait only for blocking streams.
vemto_error_t wait_for_context_stream(const vemto_context& ctx) {
    return cuda_status(cudaStreamSynchronize(ctx.stream));
}

template <typename T>
vemto_error_t resize_vector(device_vector<T>& vector, std::int64_t count) {
    return thrust_step([&](auto&) { vector.resize(static_cast<std::size_t>(count)); });
}

// Scales of the lattice over `bounds`: cells_minus_one / (hi - lo) per axis, in single precision.
float3 lattice_scales(const bbox& bounds, float cells_minus_one) {
    return make_float3(cells_minus_one / (bounds.hi.x - bounds.lo.x),
                       cells_minus_one / (bounds.hi.y - bounds.lo.y),
                       cells_minus_one / (bounds.hi.z - bounds.lo.z));
}

vemto_error_t build_spatial_hash_steps(const vemto_context& ctx, std::int64_t nx, std::int64_t ny,
                                       std::int64_t nz, const device_vector<float3>& grid, spatial_hash& hash,
                                       device_vector<int3>& lattice) {
    const std::int64_t cells = (nx - 1) * (ny - 1) * (nz - 1);
    const std::int64_t num_simplices = 6 * cells;
    const std::int64_t num_vertices = nx * ny * nz;
    if (num_vertices > int32_limit || num_simplices > int32_limit) {
        return VEMTO_STATUS_INVALID_DIMENSIONS;
    }

    // The grid may still be arriving on the context's stream.
    vemto_error_t status = wait_for_context_stream(ctx);
    if (status != VEMTO_STATUS_SUCCESS) return status;

    bbox bounds;
    status = thrust_step([&](auto& policy) {
        bounds = thrust::transform_reduce(policy, device_begin(grid), device_end(grid), bbox{}, bbox{},
                                          bbox_reduce_functor{});
    });
    if (status != VEMTO_STATUS_SUCCESS) return status;
    hash.resolution = spatial_hash_resolution;
    hash.bounds = bounds;
    status = thrust_step([&](auto&) { hash.vertices = grid; });
    if (status != VEMTO_STATUS_SUCCESS) return status;

    for (auto* vector : {&hash.simplices, &hash.simplex_boxes}) {
        status = resize_vector(*vector, num_simplices);
        if (status != VEMTO_STATUS_SUCCESS) return status;
    }
    status = resize_vector(hash.box_offsets, num_simplices);
    if (status != VEMTO_STATUS_SUCCESS) return status;

    launch_kernel(make_simplices_kernel, dim3(block_count(cells)), dim3(hash_block_threads), ctx.stream,
                  static_cast<std::int32_t>(nx), static_cast<std::int32_t>(ny), static_cast<std::int32_t>(nz),
                  thrust::raw_pointer_cast(hash.simplices.data()));
    status = cuda_status(cudaGetLastError());
    if (status != VEMTO_STATUS_SUCCESS) return status;

    status = resize_vector(lattice, num_vertices);
    if (status != VEMTO_STATUS_SUCCESS) return status;
    const float3 scale = lattice_scales(bounds, 127.0f);
    launch_kernel(quantize_points_kernel, dim3(block_count(num_vertices)), dim3(hash_block_threads),
                  ctx.stream, static_cast<std::int32_t>(num_vertices), thrust::raw_pointer_cast(grid.data()),
                  thrust::raw_pointer_cast(lattice.data()), bounds.lo.x, bounds.lo.y, bounds.lo.z, scale.x,
                  scale.y, scale.z);
    status = cuda_status(cudaGetLastError());
    if (status != VEMTO_STATUS_SUCCESS) return status;

    launch_kernel(rasterize_simplices_kernel, dim3(block_count(num_simplices)), dim3(hash_block_threads),
                  ctx.stream, thrust::raw_pointer_cast(lattice.data()),
                  static_cast<std::int32_t>(num_simplices), thrust::raw_pointer_cast(hash.simplices.data()),
                  thrust::raw_pointer_cast(hash.simplex_boxes.data()), spatial_hash_resolution,
                  spatial_hash_resolution, spatial_hash_resolution);
    status = cuda_status(cudaGetLastError());
    if (status != VEMTO_STATUS_SUCCESS) return status;

    // The boxes are written on the context's stream; the total and the scan read them.
    status = wait_for_context_stream(ctx);
    if (status != VEMTO_STATUS_SUCCESS) return status;
    // The pair total in 64 bits before anything is sized by it: the 32-bit scan below would wrap.
    std::int64_t wide_total = 0;
    status = thrust_step([&](auto& policy) {
        wide_total =
            thrust::transform_reduce(policy, device_begin(hash.simplex_boxes), device_end(hash.simplex_boxes),
                                     box_volume_wide{}, std::int64_t{0}, thrust::plus<std::int64_t>());
    });
    if (status != VEMTO_STATUS_SUCCESS) return status;
    if (wide_total > int32_limit) return VEMTO_STATUS_INVALID_DIMENSIONS;

    status = thrust_step([&](auto& policy) {
        thrust::transform_exclusive_scan(policy, device_begin(hash.simplex_boxes),
                                         device_end(hash.simplex_boxes), device_begin(hash.box_offsets),
                                         box_volume{}, std::int32_t{0}, thrust::plus<std::int32_t>());
    });
    if (status != VEMTO_STATUS_SUCCESS) return status;

    // The last slot and box give the total; read once the scan and the boxes are complete.
    std::int32_t last_offset = 0;
    int4 last_box{};
    if (cudaMemcpyAsync(&last_offset, thrust::raw_pointer_cast(hash.box_offsets.data()) + (num_simplices - 1),
                        sizeof last_offset, cudaMemcpyDeviceToHost, ctx.stream) != cudaSuccess ||
        cudaMemcpyAsync(&last_box, thrust::raw_pointer_cast(hash.simplex_boxes.data()) + (num_simplices - 1),
                        sizeof last_box, cudaMemcpyDeviceToHost, ctx.stream) != cudaSuccess) {
        return cuda_status(cudaGetLastError());
    }
    status = wait_for_context_stream(ctx);
    if (status != VEMTO_STATUS_SUCCESS) return status;
    const std::int64_t total = std::int64_t{last_offset} + box_volume_wide{}(last_box);
    if (total < 0 || total > int32_limit) return VEMTO_STATUS_INVALID_DIMENSIONS;

    status = resize_vector(hash.keys, total);
    if (status != VEMTO_STATUS_SUCCESS) return status;
    status = resize_vector(hash.key_simplices, total);
    if (status != VEMTO_STATUS_SUCCESS) return status;

    launch_kernel(
        hash_simplices_kernel, dim3(block_count(num_simplices)), dim3(hash_block_threads), ctx.stream,
        static_cast<std::int32_t>(num_simplices), thrust::raw_pointer_cast(hash.simplex_boxes.data()),
        thrust::raw_pointer_cast(hash.box_offsets.data()), thrust::raw_pointer_cast(hash.keys.data()),
        thrust::raw_pointer_cast(hash.key_simplices.data()), spatial_hash_resolution, spatial_hash_resolution,
        spatial_hash_resolution);
    status = cuda_status(cudaGetLastError());
    if (status != VEMTO_STATUS_SUCCESS) return status;

    // The pairs are written on the context's stream; the sort reads them.
    status = wait_for_context_stream(ctx);
    if (status != VEMTO_STATUS_SUCCESS) return status;
    status = thrust_step([&](auto& policy) {
        thrust::stable_sort_by_key(policy, device_begin(hash.keys), device_end(hash.keys),
                                   device_begin(hash.key_simplices), key_less{});
    });
    if (status != VEMTO_STATUS_SUCCESS) return status;

    status = resize_vector(hash.cell_start, spatial_hash_cell_starts);
    if (status != VEMTO_STATUS_SUCCESS) return status;
    return thrust_step([&](auto& policy) {
        thrust::lower_bound(
            policy, device_begin(hash.keys), device_end(hash.keys),
            thrust::counting_iterator<std::uint32_t>(0),
            thrust::counting_iterator<std::uint32_t>(static_cast<std::uint32_t>(spatial_hash_cell_starts)),
            device_begin(hash.cell_start));
    });
}

// Codes of the targets, then the query. `resize_outputs(count)` sizes the outputs once the codes
// are launched; `query_outputs()` then gives the (nearest, vertex indices, weights) pointers of the
// method, the others null.
template <typename ResizeOutputs, typename QueryOutputs>
vemto_error_t locate_targets(const vemto_context& ctx, const spatial_hash& hash,
                             const device_vector<float3>& targets, ResizeOutputs&& resize_outputs,
                             QueryOutputs&& query_outputs) {
    const std::int64_t count = static_cast<std::int64_t>(targets.size());
    if (count > int32_limit) return VEMTO_STATUS_INVALID_DIMENSIONS;

    device_vector<std::uint32_t> codes;
    vemto_error_t status = resize_vector(codes, count);
    if (status == VEMTO_STATUS_SUCCESS) {
        const float3 scale = lattice_scales(hash.bounds, static_cast<float>(hash.resolution - 1));
        launch_kernel(morton_transform_kernel, dim3(block_count(count)), dim3(hash_block_threads), ctx.stream,
                      static_cast<std::int32_t>(count), thrust::raw_pointer_cast(targets.data()),
                      thrust::raw_pointer_cast(codes.data()), hash.resolution, hash.resolution,
                      hash.resolution, hash.bounds.lo.x, hash.bounds.lo.y, hash.bounds.lo.z, scale.x, scale.y,
                      scale.z);
        status = cuda_status(cudaGetLastError());
    }
    if (status == VEMTO_STATUS_SUCCESS) status = resize_outputs(count);
    if (status == VEMTO_STATUS_SUCCESS) {
        const auto [nearest, simplex_vertices, weights] = query_outputs();
        launch_kernel(query_hash_kernel, dim3(block_count(count)), dim3(hash_block_threads), ctx.stream,
                      static_cast<std::int32_t>(count), thrust::raw_pointer_cast(targets.data()),
                      thrust::raw_pointer_cast(codes.data()),
                      thrust::raw_pointer_cast(hash.cell_start.data()),
                      thrust::raw_pointer_cast(hash.key_simplices.data()),
                      thrust::raw_pointer_cast(hash.simplices.data()),
                      thrust::raw_pointer_cast(hash.vertices.data()), nearest, simplex_vertices, weights);
        status = cuda_status(cudaGetLastError());
    }
    // cudaFree waits for the device: the query has finished when the codes are gone.
    keep_first_error(status, release_storage(codes));
    return status;
}

}  // namespace

vemto_error_t build_spatial_hash(const vemto_context& ctx, std::int64_t nx, std::int64_t ny, std::int64_t nz,
                                 const device_vector<float3>& grid, spatial_hash& hash) {
    device_vector<int3> lattice;
    vemto_error_t status = build_spatial_hash_steps(ctx, nx, ny, nz, grid, hash, lattice);
    keep_first_error(status, release_storage(lattice));
    return status;
}

vemto_error_t release_spatial_hash(spatial_hash& hash) noexcept {
    vemto_error_t status = release_storage(hash.cell_start);
    keep_first_error(status, release_storage(hash.key_simplices));
    keep_first_error(status, release_storage(hash.keys));
    keep_first_error(status, release_storage(hash.box_offsets));
    keep_first_error(status, release_storage(hash.simplex_boxes));
    keep_first_error(status, release_storage(hash.simplices));
    keep_first_error(status, release_storage(hash.vertices));
    return status;
}

vemto_error_t find_simplex(const vemto_context& ctx, const spatial_hash& hash,
                           const device_vector<float3>& targets, device_vector<int4>& simplex_vertices,
                           device_vector<float4>& weights) {
    return locate_targets(
        ctx, hash, targets,
        [&](std::int64_t count) {
            vemto_error_t status = resize_vector(simplex_vertices, count);
            if (status == VEMTO_STATUS_SUCCESS) status = resize_vector(weights, count);
            return status;
        },
        [&] {
            return std::make_tuple(static_cast<std::int32_t*>(nullptr),
                                   thrust::raw_pointer_cast(simplex_vertices.data()),
                                   thrust::raw_pointer_cast(weights.data()));
        });
}

vemto_error_t find_nearest_vertex(const vemto_context& ctx, const spatial_hash& hash,
                                  const device_vector<float3>& targets,
                                  device_vector<std::int32_t>& nearest) {
    return locate_targets(
        ctx, hash, targets, [&](std::int64_t count) { return resize_vector(nearest, count); },
        [&] {
            return std::make_tuple(thrust::raw_pointer_cast(nearest.data()), static_cast<int4*>(nullptr),
                                   static_cast<float4*>(nullptr));
        });
}

// ---- kernels --------------------------------------------------------------------------------

__global__ void make_simplices_kernel(std::int32_t nx, std::int32_t ny, std::int32_t nz, int4* simplices) {
    const std::int32_t cells_x = nx - 1;
    const std::int32_t cells_y = ny - 1;
    const std::int32_t cells = cells_x * cells_y * (nz - 1);
    const std::int32_t cell = static_cast<std::int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (cell >= cells) return;
    const std::int32_t x = cell % cells_x;
    const std::int32_t y = (cell / cells_x) % cells_y;
    const std::int32_t z = cell / (cells_x * cells_y);
    // V[dz][dy][dx]: the cell's corner vertex indices.
    const auto vertex = [&](std::int32_t dx, std::int32_t dy, std::int32_t dz) {
        return ((z + dz) * ny + (y + dy)) * nx + (x + dx);
    };
    const std::int32_t v000 = vertex(0, 0, 0), v100 = vertex(1, 0, 0), v010 = vertex(0, 1, 0);
    const std::int32_t v110 = vertex(1, 1, 0), v001 = vertex(0, 0, 1), v101 = vertex(1, 0, 1);
    const std::int32_t v011 = vertex(0, 1, 1), v111 = vertex(1, 1, 1);
    int4* out = simplices + 6 * cell;
    out[0] = make_int4(v000, v100, v010, v001);
    out[1] = make_int4(v100, v110, v010, v111);
    out[2] = make_int4(v100, v010, v001, v111);
    out[3] = make_int4(v010, v001, v011, v111);
    out[4] = make_int4(v100, v001, v101, v111);
    out[5] = make_int4(v001, v011, v101, v111);
}

__global__ void quantize_points_kernel(std::int32_t num_vertices, const float3* __restrict__ vertices,
                                       int3* lattice, float lo_x, float lo_y, float lo_z, float scale_x,
                                       float scale_y, float scale_z) {
    const std::int32_t i = static_cast<std::int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= num_vertices) return;
    const float3 p = load_point(vertices, i);
    // The unsigned coordinates are kept bit for bit; the rasteriser reads them signed.
    lattice[i] = make_int3(static_cast<std::int32_t>(lattice_coordinate(p.x, lo_x, scale_x)),
                           static_cast<std::int32_t>(lattice_coordinate(p.y, lo_y, scale_y)),
                           static_cast<std::int32_t>(lattice_coordinate(p.z, lo_z, scale_z)));
}

__global__ void rasterize_simplices_kernel(const int3* __restrict__ lattice, std::int32_t num_simplices,
                                           const int4* __restrict__ simplices, int4* boxes,
                                           std::int32_t cells_x, std::int32_t cells_y, std::int32_t cells_z) {
    const std::int32_t i = static_cast<std::int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= num_simplices) return;
    const int4 s = __ldg(&simplices[i]);
    const std::int32_t corners[4] = {s.x, s.y, s.z, s.w};
    int3 low = make_int3(INT32_MAX, INT32_MAX, INT32_MAX);
    int3 high = make_int3(INT32_MIN, INT32_MIN, INT32_MIN);
    for (const std::int32_t corner : corners) {
        const int* q = &lattice[corner].x;
        const int3 c = make_int3(__ldg(q), __ldg(q + 1), __ldg(q + 2));
        low = make_int3(min(low.x, c.x), min(low.y, c.y), min(low.z, c.z));
        high = make_int3(max(high.x, c.x), max(high.y, c.y), max(high.z, c.z));
    }
    low = make_int3(max(low.x, 0), max(low.y, 0), max(low.z, 0));
    high = make_int3(min(high.x, cells_x - 1), min(high.y, cells_y - 1), min(high.z, cells_z - 1));
    boxes[i] = make_int4(high.x - low.x + 1, high.y - low.y + 1, high.z - low.z + 1,
                         (low.z * cells_y + low.y) * cells_x + low.x);
}

__global__ void hash_simplices_kernel(std::int32_t num_simplices, const int4* __restrict__ boxes,
                                      const std::int32_t* __restrict__ box_offsets, std::uint32_t* keys,
                                      std::int32_t* key_simplices, std::int32_t cells_x, std::int32_t cells_y,
                                      std::int32_t /*cells_z*/) {
    const std::int32_t i = static_cast<std::int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= num_simplices) return;
    const int4 box = __ldg(&boxes[i]);
    const std::int32_t x0 = box.w % cells_x;
    const std::int32_t y0 = (box.w / cells_x) % cells_y;
    const std::int32_t z0 = box.w / (cells_x * cells_y);
    std::int32_t slot = __ldg(&box_offsets[i]);
    for (std::int32_t z = z0; z < z0 + box.z; ++z) {
        const std::uint32_t z_bits = spread_bits(static_cast<std::uint32_t>(z)) << 2;
        for (std::int32_t y = y0; y < y0 + box.y; ++y) {
            const std::uint32_t yz_bits = z_bits | (spread_bits(static_cast<std::uint32_t>(y)) << 1);
            for (std::int32_t x = x0; x < x0 + box.x; ++x) {
                keys[slot] = yz_bits | spread_bits(static_cast<std::uint32_t>(x));
                key_simplices[slot] = i;
                ++slot;
            }
        }
    }
}

__global__ void morton_transform_kernel(std::int32_t num_targets, const float3* __restrict__ targets,
                                        std::uint32_t* codes, std::int32_t cells_x, std::int32_t cells_y,
                                        std::int32_t cells_z, float lo_x, float lo_y, float lo_z,
                                        float scale_x, float scale_y, float scale_z) {
    const std::int32_t i = static_cast<std::int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= num_targets) return;
    const float3 p = load_point(targets, i);
    const auto qx = static_cast<std::int32_t>(lattice_coordinate(p.x, lo_x, scale_x));
    const auto qy = static_cast<std::int32_t>(lattice_coordinate(p.y, lo_y, scale_y));
    const auto qz = static_cast<std::int32_t>(lattice_coordinate(p.z, lo_z, scale_z));
    // Coordinates of 2^31 and above read negative: outside, with those beyond the upper cell.
    const bool inside = qx >= 0 && qy >= 0 && qz >= 0 && qx < cells_x && qy < cells_y && qz < cells_z;
    codes[i] = inside ? morton_key(static_cast<std::uint32_t>(qx), static_cast<std::uint32_t>(qy),
                                   static_cast<std::uint32_t>(qz))
                      : outside_lattice_code;
}

__global__ void query_hash_kernel(std::int32_t num_targets, const float3* __restrict__ targets,
                                  const std::uint32_t* __restrict__ codes,
                                  const std::int32_t* __restrict__ cell_start,
                                  const std::int32_t* __restrict__ key_simplices,
                                  const int4* __restrict__ simplices, const float3* __restrict__ vertices,
                                  std::int32_t* nearest, int4* simplex_vertices, float4* weights) {
    const std::int32_t i = static_cast<std::int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= num_targets) return;
    const std::uint32_t code = __ldg(&codes[i]);
    if (code != outside_lattice_code) {
        const float3 p = load_point(targets, i);
        const std::int32_t first = __ldg(&cell_start[code]);
        const std::int32_t last = __ldg(&cell_start[code + 1]);
        for (std::int32_t slot = first; slot < last; ++slot) {
            const int4 s = __ldg(&simplices[__ldg(&key_simplices[slot])]);
            const float3 a = load_point(vertices, s.x);
            const float3 e1 = difference(load_point(vertices, s.y), a);
            const float3 e2 = difference(load_point(vertices, s.z), a);
            const float3 e3 = difference(load_point(vertices, s.w), a);
            const float3 n = cross(e2, e3);
            const float det = dot(e1, n);
            // Absolute threshold; a NaN determinant passes here and fails the weight test.
            if (fabsf(det) < 1e-12f) continue;
            const float3 d = difference(p, a);
            const float u = __fdiv_rn(dot(d, n), det);
            const float v = __fdiv_rn(dot(e1, cross(d, e3)), det);
            const float w = __fdiv_rn(dot(e1, cross(e2, d)), det);
            const float w0 = __fsub_rn(__fsub_rn(__fsub_rn(1.0f, u), v), w);
            if (rejected_weight(w0) || rejected_weight(u) || rejected_weight(v) || rejected_weight(w))
                continue;
            if (nearest != nullptr) {
                // A knockout in which the second contender wins ties.
                const bool a_wins = w0 > u;
                const bool c_wins = v > w;
                const float first_weight = a_wins ? w0 : u;
                const float second_weight = c_wins ? v : w;
                const std::int32_t first_vertex = a_wins ? s.x : s.y;
                const std::int32_t second_vertex = c_wins ? s.z : s.w;
                nearest[i] = first_weight > second_weight ? first_vertex : second_vertex;
            }
            if (simplex_vertices != nullptr) simplex_vertices[i] = s;
            if (weights != nullptr) weights[i] = make_float4(w0, u, v, w);
            return;
        }
    }
    if (nearest != nullptr) nearest[i] = -1;
    if (simplex_vertices != nullptr) simplex_vertices[i] = make_int4(-1, -1, -1, -1);
}

}  // namespace vemto::detail
