// The strided copy: vemto_contiguous_copy -> contiguous_copy_impl (engine) -> strided_copy_launch
// -> strided_copy_kernel.
#include "layout/contiguous_copy.h"

#include <cuda_runtime_api.h>

#include <cstdint>
#include <vector>

#include "core/alignment.h"
#include "core/context.h"
#include "core/error_utils.h"
#include "core/launch.cuh"
#include "core/nvtx_range.h"
#include "core/scratch_buffer.h"
#include "core/tensor.h"
#include "layout/strided_copy_kernel.cuh"

namespace vemto::detail {

namespace {

constexpr unsigned int strided_copy_block_size = 512;

// The low 32 bits, as the kernel's tables hold them. Exact for every extent, dense stride and
// stride of an axis of extent above 1 once the 32-bit rule has passed; an axis of extent 1 may
// carry any stride, since its coordinate is always 0.
std::int32_t low_32_bits(std::int64_t value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

// Enqueues one kernel of ceil(total / 512) blocks of 512 threads. A total of 0 gives an empty grid,
// which the runtime refuses; the caller reads the launch status.
template <typename Tin, typename Tout>
void strided_copy_launch(cudaStream_t stream, std::int64_t total, std::int32_t ndim, const std::int32_t* dims,
                         const std::int32_t* in_strides, const Tin* in, const std::int32_t* out_strides,
                         Tout* out) {
    // total is at most 2^31 - 1 here, so the block count (at most 4194304) fits the grid's x limit.
    const std::uint64_t blocks =
        (static_cast<std::uint64_t>(total) + strided_copy_block_size - 1) / strided_copy_block_size;
    launch_kernel(strided_copy_kernel<Tin, Tout>, dim3(static_cast<unsigned int>(blocks)),
                  dim3(strided_copy_block_size), stream, static_cast<std::int32_t>(total), ndim, dims,
                  in_strides, in, out_strides, out);
}

bool has_negative_extent(const vemto_tensor_desc& desc) {
    for (const std::int64_t extent : desc.dims) {
        if (extent < 0) {
            return true;
        }
    }
    return false;
}

// Everything after the range has opened. Host allocations may throw; the caller turns that into a
// status, and the scope guards here hand back whatever was obtained.
template <typename Tin, typename Tout>
vemto_error_t contiguous_copy_tables_and_launch(const vemto_context& ctx, const vemto_tensor_desc& src_desc,
                                                const Tin* src, Tout* dst) {
    const std::size_t rank = src_desc.dims.size();
    const std::vector<std::int64_t> dense_strides = make_contiguous_strides(src_desc.dims);

    std::vector<std::int32_t> extents_table(rank);
    std::vector<std::int32_t> source_strides_table(rank);
    std::vector<std::int32_t> destination_strides_table(rank);
    std::int64_t total = 1;  // fits: the 32-bit rule bounds the element count
    for (std::size_t axis = 0; axis < rank; ++axis) {
        extents_table[axis] = low_32_bits(src_desc.dims[axis]);
        source_strides_table[axis] = low_32_bits(src_desc.strides[axis]);
        destination_strides_table[axis] = low_32_bits(dense_strides[axis]);
        total *= src_desc.dims[axis];
    }

    // Every check has passed: refuse to start under an error the caller left pending, which the
    // launch status below could not tell from a failure of this copy.
    const vemto_error_t pending = check_no_pending_error();
    if (pending != VEMTO_STATUS_SUCCESS) {
        return pending;
    }

    // Declared in upload order; the destructors hand them back in reverse order on early returns.
    scratch_buffer extents_block(ctx);
    scratch_buffer source_strides_block(ctx);
    scratch_buffer destination_strides_block(ctx);
    const std::size_t table_bytes = rank * sizeof(std::int32_t);
    for (scratch_buffer* block : {&extents_block, &source_strides_block, &destination_strides_block}) {
        const vemto_error_t allocated = block->allocate(table_bytes);
        if (allocated != VEMTO_STATUS_SUCCESS) {
            return allocated;
        }
    }

    // Pageable host memory: each copy has taken its source when it returns, so the host tables may
    // go before the device has run the copies.
    const struct {
        scratch_buffer* block;
        const std::int32_t* table;
    } uploads[] = {{&extents_block, extents_table.data()},
                   {&source_strides_block, source_strides_table.data()},
                   {&destination_strides_block, destination_strides_table.data()}};
    for (const auto& upload : uploads) {
        const vemto_error_t uploaded = cuda_status(cudaMemcpyAsync(
            upload.block->get(), upload.table, table_bytes, cudaMemcpyHostToDevice, ctx.stream));
        if (uploaded != VEMTO_STATUS_SUCCESS) {
            return uploaded;
        }
    }

    strided_copy_launch(ctx.stream, total, static_cast<std::int32_t>(rank),
                        extents_block.as<const std::int32_t>(), source_strides_block.as<const std::int32_t>(),
                        src, destination_strides_block.as<const std::int32_t>(), dst);
    // Reads and clears the thread's last error: a refused launch (none was pending before).
    const vemto_error_t status = cuda_status(cudaGetLastError());

    // The blocks go back while the copies and the kernel may still be queued: the allocator hands
    // a block out again only in stream order. A failed hand-back does not change the status.
    (void)destination_strides_block.release();
    (void)source_strides_block.release();
    (void)extents_block.release();
    return status;
}

}  // namespace

template <typename Tin, typename Tout>
vemto_error_t contiguous_copy_impl(const vemto_context& ctx, const vemto_tensor_desc& src_desc,
                                   const Tin* src, Tout* dst) {
    // A negative extent would make the element count, the dense strides and the grid meaningless;
    // the 32-bit rule alone lets some of them through.
    if (has_negative_extent(src_desc) || !can_use_int32_indexing(src_desc)) {
        return VEMTO_STATUS_INVALID_DIMENSIONS;
    }
    const nvtx_range range(ctx, "contiguous_copy_impl");
    return guard_host_exceptions([&] { return contiguous_copy_tables_and_launch(ctx, src_desc, src, dst); });
}

// The engine's instances (the list lives in contiguous_copy.h) and the kernel's: the engine's
// pairs plus (short, __half) and (short2, __half2), which follow the same rules and which no
// operation selects.
#define VEMTO_INSTANTIATE_CONTIGUOUS_COPY(Tin, Tout)                                                       \
    template vemto_error_t contiguous_copy_impl<Tin, Tout>(const vemto_context&, const vemto_tensor_desc&, \
                                                           const Tin*, Tout*);
VEMTO_CONTIGUOUS_COPY_PAIRS(VEMTO_INSTANTIATE_CONTIGUOUS_COPY)
#undef VEMTO_INSTANTIATE_CONTIGUOUS_COPY

#define VEMTO_INSTANTIATE_STRIDED_COPY_KERNEL(Tin, Tout)                                                     \
    template __global__ void strided_copy_kernel<Tin, Tout>(std::int32_t, std::int32_t, const std::int32_t*, \
                                                            const std::int32_t*, const Tin*,                 \
                                                            const std::int32_t*, Tout*);
VEMTO_INSTANTIATE_STRIDED_COPY_KERNEL(short, __half)
VEMTO_INSTANTIATE_STRIDED_COPY_KERNEL(short2, __half2)
#undef VEMTO_INSTANTIATE_STRIDED_COPY_KERNEL

namespace {

template <typename Tin, typename Tout>
vemto_error_t copy_as(const vemto_context& ctx, const vemto_tensor_desc& src_desc, const void* src,
                      void* dst) {
    // The kernel moves each element in one access of its full size; on the GPU a misaligned
    // access is a sticky error that ends every later call of the process, so a misaligned
    // caller's pointer is refused here instead.
    if (!is_aligned_for<Tin>(src) || !is_aligned_for<Tout>(dst)) {
        return VEMTO_STATUS_INVALID_ARGUMENT;
    }
    return contiguous_copy_impl<Tin, Tout>(ctx, src_desc, static_cast<const Tin*>(src),
                                           static_cast<Tout*>(dst));
}

// One engine instance per accepted (source, destination) pair: real never pairs with complex,
// integers only become their own kind or single precision, half only pairs with single precision.
vemto_error_t contiguous_copy_dispatch(const vemto_context& ctx, const vemto_tensor_desc& src_desc,
                                       vemto_data_type_t dst_type, const void* src, void* dst) {
    switch (src_desc.dtype) {
        case VEMTO_TYPE_FLOAT32:
            switch (dst_type) {
                case VEMTO_TYPE_FLOAT32:
                    return copy_as<float, float>(ctx, src_desc, src, dst);
                case VEMTO_TYPE_FLOAT16:
                    return copy_as<float, __half>(ctx, src_desc, src, dst);
                case VEMTO_TYPE_FLOAT64:
                    return copy_as<float, double>(ctx, src_desc, src, dst);
                default:
                    break;
            }
            break;
        case VEMTO_TYPE_FLOAT16:
            switch (dst_type) {
                case VEMTO_TYPE_FLOAT16:
                    return copy_as<__half, __half>(ctx, src_desc, src, dst);
                case VEMTO_TYPE_FLOAT32:
                    return copy_as<__half, float>(ctx, src_desc, src, dst);
                default:
                    break;
            }
            break;
        case VEMTO_TYPE_COMPLEX_FLOAT32:
            switch (dst_type) {
                case VEMTO_TYPE_COMPLEX_FLOAT32:
                    return copy_as<float2, float2>(ctx, src_desc, src, dst);
                case VEMTO_TYPE_COMPLEX_FLOAT16:
                    return copy_as<float2, __half2>(ctx, src_desc, src, dst);
                case VEMTO_TYPE_COMPLEX_FLOAT64:
                    return copy_as<float2, double2>(ctx, src_desc, src, dst);
                default:
                    break;
            }
            break;
        case VEMTO_TYPE_COMPLEX_FLOAT16:
            switch (dst_type) {
                case VEMTO_TYPE_COMPLEX_FLOAT16:
                    return copy_as<__half2, __half2>(ctx, src_desc, src, dst);
                case VEMTO_TYPE_COMPLEX_FLOAT32:
                    return copy_as<__half2, float2>(ctx, src_desc, src, dst);
                default:
                    break;
            }
            break;
        case VEMTO_TYPE_INT16:
            switch (dst_type) {
                case VEMTO_TYPE_INT16:
                    return copy_as<short, short>(ctx, src_desc, src, dst);
                case VEMTO_TYPE_FLOAT32:
                    return copy_as<short, float>(ctx, src_desc, src, dst);
                default:
                    break;
            }
            break;
        case VEMTO_TYPE_COMPLEX_INT16:
            switch (dst_type) {
                case VEMTO_TYPE_COMPLEX_INT16:
                    return copy_as<short2, short2>(ctx, src_desc, src, dst);
                case VEMTO_TYPE_COMPLEX_FLOAT32:
                    return copy_as<short2, float2>(ctx, src_desc, src, dst);
                default:
                    break;
            }
            break;
        case VEMTO_TYPE_FLOAT64:
            switch (dst_type) {
                case VEMTO_TYPE_FLOAT64:
                    return copy_as<double, double>(ctx, src_desc, src, dst);
                case VEMTO_TYPE_FLOAT32:
                    return copy_as<double, float>(ctx, src_desc, src, dst);
                default:
                    break;
            }
            break;
        case VEMTO_TYPE_COMPLEX_FLOAT64:
            switch (dst_type) {
                case VEMTO_TYPE_COMPLEX_FLOAT64:
                    return copy_as<double2, double2>(ctx, src_desc, src, dst);
                case VEMTO_TYPE_COMPLEX_FLOAT32:
                    return copy_as<double2, float2>(ctx, src_desc, src, dst);
                default:
                    break;
            }
            break;
        default:
            break;
    }
    return VEMTO_STATUS_UNSUPPORTED_DATA_TYPE;
}

vemto_error_t contiguous_copy_checked(const vemto_context& ctx, const vemto_tensor_desc& src_desc_in,
                                      const void* src, const vemto_tensor_desc& dst_desc_in, void* dst) {
    // The call works on copies: the caller's descriptors are only read here.
    const vemto_tensor_desc src_desc = src_desc_in;
    const vemto_tensor_desc dst_desc = dst_desc_in;

    if (src_desc.dims != dst_desc.dims) {  // rank first, then the extents axis by axis
        return VEMTO_STATUS_INVALID_DIMENSIONS;
    }
    if (!is_dense_row_major(dst_desc)) {
        return VEMTO_STATUS_INVALID_DIMENSIONS;
    }

    const nvtx_range range(ctx, "contiguous_copy");
    return contiguous_copy_dispatch(ctx, src_desc, dst_desc.dtype, src, dst);
}

}  // namespace

}  // namespace vemto::detail

extern "C" VEMTO_API vemto_error_t vemto_contiguous_copy(vemto_context* ctx,
                                                         const vemto_tensor_desc* src_desc, const void* src,
                                                         const vemto_tensor_desc* dst_desc, void* dst) {
    if (ctx == nullptr) {
        return VEMTO_STATUS_INVALID_HANDLE;
    }
    const vemto_error_t device_status = ctx->check_device();
    if (device_status != VEMTO_STATUS_SUCCESS) {
        return device_status;
    }
    if (src_desc == nullptr || dst_desc == nullptr) {
        return VEMTO_STATUS_NULL_POINTER;
    }
    // A null array would fault on the device, a sticky error for the whole process.
    if (src == nullptr || dst == nullptr) {
        return VEMTO_STATUS_NULL_POINTER;
    }
    return vemto::detail::guard_host_exceptions(
        [&] { return vemto::detail::contiguous_copy_checked(*ctx, *src_desc, src, *dst_desc, dst); });
}
