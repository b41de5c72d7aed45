// Scatter along one axis: vemto_scatter -> scatter_impl (checks, tables) -> scatter_copy_kernel.
//
// dst[i0, ..., indices[j], ...] = convert(src[i0, ..., j, ...]) with j on `axis`. The source is dense
// and traversed linearly, one thread per element; the destination is written through its strides,
// and destination elements that no index names keep their contents.
#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>

#include "core/context.h"
#include "core/error_utils.h"
#include "core/launch.cuh"
#include "core/nvtx_range.h"
#include "core/tensor.h"
#include "layout/indexed_copy.cuh"
#include "vemto.h"

namespace vemto::detail {

// The module's tables, refilled by every call on its own stream before its launch. They belong to
// the device, not to a context: calls on two streams of one device must not overlap.
__constant__ std::int32_t scatter_strides[indexed_copy_max_rank];
__constant__ std::uint32_t scatter_radix[indexed_copy_max_rank];
__constant__ magic_pair scatter_radix_magic[indexed_copy_max_rank];

namespace {

struct scatter_tables {
    __device__ static std::uint32_t radix(std::int32_t axis) { return scatter_radix[axis]; }
    __device__ static magic_pair magic(std::int32_t axis) { return scatter_radix_magic[axis]; }
    __device__ static std::int32_t stride(std::int32_t axis) { return scatter_strides[axis]; }
};

}  // namespace

// Parameters:
//   total        source elements (dense row-major, traversed linearly)
//   ndim         axes in the tables
//   axis         the scattered axis
//   index_limit  destination extent on `axis`: a source slice whose index is not below it is
//                skipped and writes nothing
//   indices      one destination position per source position along `axis`
//   in           the source
//   out          the destination element whose coordinates are all zero
// Tables: destination strides, source radices and their magic pairs.
//
// Repeated indices make several threads store to the same destination elements with no order
// between them; which value stays is unspecified.
template <typename Tin, typename Tout>
__global__ void __launch_bounds__(indexed_copy_block_size)
    scatter_copy_kernel(std::int32_t total, std::int32_t ndim, std::int32_t axis, std::int32_t index_limit,
                        const std::int32_t* indices, const Tin* in, Tout* out) {
    const std::int32_t linear = static_cast<std::int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (linear >= total || ndim < 1) {
        return;
    }
    std::int64_t destination_offset = 0;
    if (indexed_offset<scatter_tables>(static_cast<std::uint32_t>(linear), ndim, axis, index_limit, indices,
                                       destination_offset)) {
        out[destination_offset] = convert_element<Tout>(__ldg(in + linear));
    }
}

namespace {

template <typename Tin, typename Tout>
vemto_error_t scatter_impl(const vemto_context& ctx, const vemto_tensor_desc& src_desc, const Tin* src,
                           const vemto_tensor_desc& dst_desc, Tout* dst, std::int32_t axis,
                           const std::int32_t* indices) {
    const std::size_t rank = src_desc.dims.size();
    if (dst_desc.dims.size() != rank) {
        return VEMTO_STATUS_INVALID_DIMENSIONS;
    }
    if (axis < 0 || static_cast<std::size_t>(axis) >= rank) {
        return VEMTO_STATUS_INVALID_ARGUMENT;
    }
    indexed_copy_tables tables;
    std::int64_t total = 0;
    if (const vemto_error_t shaped = prepare_indexed_copy(src_desc, dst_desc, axis, tables, total);
        shaped != VEMTO_STATUS_SUCCESS) {
        return shaped;
    }
    if (const vemto_error_t pending = check_no_pending_error(); pending != VEMTO_STATUS_SUCCESS) {
        return pending;
    }

    const cudaError_t copied = upload_indexed_copy_tables(tables, rank, scatter_strides, scatter_radix,
                                                          scatter_radix_magic, ctx.stream);
    if (copied != cudaSuccess) {
        return cuda_status(copied);  // no launch after a failed copy
    }

    // An empty source gives an empty grid, which the runtime refuses.
    const auto blocks = static_cast<unsigned int>(
        (static_cast<std::uint64_t>(total) + indexed_copy_block_size - 1) / indexed_copy_block_size);
    launch_kernel(scatter_copy_kernel<Tin, Tout>, dim3(blocks), dim3(indexed_copy_block_size), ctx.stream,
                  static_cast<std::int32_t>(total), static_cast<std::int32_t>(rank), axis,
                  index_limit(dst_desc, axis), indices, src, dst);
    return cuda_status(cudaGetLastError());
}

vemto_error_t scatter_checked(const vemto_context& ctx, const vemto_tensor_desc& src_desc_in, const void* src,
                              const vemto_tensor_desc& dst_desc_in, void* dst, std::int32_t axis,
                              const std::int32_t* indices) {
    // The call works on copies: the caller's descriptors are only read here.
    const vemto_tensor_desc src_desc = src_desc_in;
    const vemto_tensor_desc dst_desc = dst_desc_in;
    const nvtx_range range(ctx, "scatter");
    return dispatch_indexed_copy_pair(src_desc.dtype, dst_desc.dtype, [&](auto in_tag, auto out_tag) {
        using Tin = typename decltype(in_tag)::type;
        using Tout = typename decltype(out_tag)::type;
        // Each element moves in one access of its full size; on the GPU a misaligned access is a
        // sticky error that ends every later call of the process.
        if (!is_aligned_for<Tin>(src) || !is_aligned_for<Tout>(dst) ||
            !is_aligned_for<std::int32_t>(indices)) {
            return VEMTO_STATUS_INVALID_ARGUMENT;
        }
        return scatter_impl<Tin, Tout>(ctx, src_desc, static_cast<const Tin*>(src), dst_desc,
                                       static_cast<Tout*>(dst), axis, indices);
    });
}

}  // namespace

}  // namespace vemto::detail

extern "C" VEMTO_API vemto_error_t vemto_scatter(vemto_context* ctx, const vemto_tensor_desc* src_desc,
                                                 const void* src, const vemto_tensor_desc* dst_desc,
                                                 void* dst, int32_t axis, const int32_t* indices) {
    if (ctx == nullptr) {
        return VEMTO_STATUS_INVALID_HANDLE;
    }
    const vemto_error_t device_status = ctx->check_device();
    if (device_status != VEMTO_STATUS_SUCCESS) {
        return device_status;
    }
    if (dst_desc == nullptr || src_desc == nullptr) {
        return VEMTO_STATUS_NULL_POINTER;
    }
    if (src == nullptr || dst == nullptr || indices == nullptr) {
        return VEMTO_STATUS_NULL_POINTER;
    }
    return vemto::detail::guard_host_exceptions(
        [&] { return vemto::detail::scatter_checked(*ctx, *src_desc, src, *dst_desc, dst, axis, indices); });
}
