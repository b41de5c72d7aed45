// Contraction execution and plan lifetime: vemto_contraction -> contraction_impl<T> (permuting
// copies through the strided copy engine, one cuBLAS product, the result's copy back into C's axis
// order), and vemto_destroy_contraction.
#include <cublas_v2.h>
#include <cuda_fp16.h>
#include <library_types.h>
#include <vector_types.h>

#include <cstdint>
#include <vector>

#include "core/alignment.h"
#include "core/context.h"
#include "core/error_utils.h"
#include "core/nvtx_range.h"
#include "core/tensor.h"
#include "core/type_utils.h"
#include "layout/contiguous_copy.h"
#include "linalg/contraction.h"
#include "vemto.h"

namespace vemto::detail {

namespace {

// What cuBLAS is told about each element type besides the data type of A, B and C: the compute
// type, and alpha = 1, beta = 0 in the scale type that compute type reads (the element type here).
template <typename T>
struct product_types;

template <>
struct product_types<float> {
    static constexpr cublasComputeType_t compute_type = CUBLAS_COMPUTE_32F;
    static float one() { return 1.0f; }
    static float zero() { return 0.0f; }
};
template <>
struct product_types<double> {
    static constexpr cublasComputeType_t compute_type = CUBLAS_COMPUTE_64F;
    static double one() { return 1.0; }
    static double zero() { return 0.0; }
};
template <>
struct product_types<float2> {
    static constexpr cublasComputeType_t compute_type = CUBLAS_COMPUTE_32F;
    static float2 one() { return make_float2(1.0f, 0.0f); }
    static float2 zero() { return make_float2(0.0f, 0.0f); }
};
template <>
struct product_types<double2> {
    static constexpr cublasComputeType_t compute_type = CUBLAS_COMPUTE_64F;
    static double2 one() { return make_double2(1.0, 0.0); }
    static double2 zero() { return make_double2(0.0, 0.0); }
};
// Half data accumulate in half precision; alpha and beta are halves (bits 0x3C00 and 0).
template <>
struct product_types<__half> {
    static constexpr cublasComputeType_t compute_type = CUBLAS_COMPUTE_16F;
    static __half one() { return half_with_bits(0x3C00); }
    static __half zero() { return half_with_bits(0); }
    static __half half_with_bits(unsigned short bits) {
        __half_raw raw;
        raw.x = bits;
        return __half(raw);
    }
};
template <>
struct product_types<__half2> {
    static constexpr cublasComputeType_t compute_type = CUBLAS_COMPUTE_16F;
    static __half2 one() { return pair(0x3C00, 0); }
    static __half2 zero() { return pair(0, 0); }
    static __half2 pair(unsigned short real, unsigned short imaginary) {
        __half2_raw raw;
        raw.x = real;
        raw.y = imaginary;
        return __half2(raw);
    }
};

cublasOperation_t operation(bool transposed) {
    return transposed ? CUBLAS_OP_T : CUBLAS_OP_N;
}

// The product's output (dense, in the output arrangement) carried into C's axis order.
template <typename T>
vemto_error_t copy_result_to_c(const vemto_context& ctx, const vemto_contraction_plan& plan, const T* product,
                               T* c) {
    const std::vector<int64_t> inverse = invert_permutation(plan.perm_c);
    vemto_tensor_desc arranged;
    arranged.dtype = plan.c_desc.dtype;
    arranged.dims.resize(inverse.size());
    for (size_t position = 0; position < inverse.size(); ++position) {
        arranged.dims[position] = plan.c_desc.dims[static_cast<size_t>(inverse[position])];
    }
    arranged.strides = make_contiguous_strides(arranged.dims);
    return contiguous_copy_impl<T, T>(ctx, arranged.permute(plan.perm_c), product, c);
}

}  // namespace

template <typename T>
vemto_error_t contraction_impl(const vemto_context& ctx, const vemto_contraction_plan& plan, const T* a,
                               const T* b, T* c) {
    using types = product_types<T>;
    const T* arranged_a = a;
    const T* arranged_b = b;
    if (plan.permute_a) {
        T* block = static_cast<T*>(plan.buffer_a.block);
        const vemto_error_t copied =
            contiguous_copy_impl<T, T>(ctx, plan.a_desc.permute(plan.perm_a), a, block);
        if (copied != VEMTO_STATUS_SUCCESS) return copied;
        arranged_a = block;
    }
    if (plan.permute_b) {
        T* block = static_cast<T*>(plan.buffer_b.block);
        const vemto_error_t copied =
            contiguous_copy_impl<T, T>(ctx, plan.b_desc.permute(plan.perm_b), b, block);
        if (copied != VEMTO_STATUS_SUCCESS) return copied;
        arranged_b = block;
    }
    const T* first = plan.swap_operands ? arranged_b : arranged_a;
    const T* second = plan.swap_operands ? arranged_a : arranged_b;
    T* product = plan.permute_c ? static_cast<T*>(plan.buffer_c.block) : c;

    const T alpha = types::one();
    const T beta = types::zero();
    cublasStatus_t status;
    if (plan.batch_count != 1) {
        status = cublasGemmStridedBatchedEx_64(
            ctx.blas_handle, operation(plan.trans_a), operation(plan.trans_b), plan.m, plan.n, plan.k, &alpha,
            first, library_data_type_v<T>, plan.lda, plan.stride_a, second, library_data_type_v<T>, plan.ldb,
            plan.stride_b, &beta, product, library_data_type_v<T>, plan.ldc, plan.stride_c, plan.batch_count,
            types::compute_type, CUBLAS_GEMM_DEFAULT_TENSOR_OP);
    } else {
        // Also the dot product (m = n = 1): a 1 x 1 product lands in device memory in stream order
        // with the handle in its host pointer mode, which a dot product's result would not.
        status = cublasGemmEx_64(ctx.blas_handle, operation(plan.trans_a), operation(plan.trans_b), plan.m,
                                 plan.n, plan.k, &alpha, first, library_data_type_v<T>, plan.lda, second,
                                 library_data_type_v<T>, plan.ldb, &beta, product, library_data_type_v<T>,
                                 plan.ldc, types::compute_type, CUBLAS_GEMM_DEFAULT);
    }
    if (status != CUBLAS_STATUS_SUCCESS) return VEMTO_STATUS_CUBLAS_ERROR;

    if (plan.permute_c) return copy_result_to_c(ctx, plan, static_cast<const T*>(product), c);
    return VEMTO_STATUS_SUCCESS;
}

// The six instances, one list.
#define VEMTO_CONTRACTION_TYPES(X) \
    X(__half)                      \
    X(float)                       \
    X(__half2)                     \
    X(float2)                      \
    X(double)                      \
    X(double2)

#define VEMTO_INSTANTIATE_CONTRACTION(T)                                                            \
    template vemto_error_t contraction_impl<T>(const vemto_context&, const vemto_contraction_plan&, \
                                               const T*, const T*, T*);
VEMTO_CONTRACTION_TYPES(VEMTO_INSTANTIATE_CONTRACTION)
#undef VEMTO_INSTANTIATE_CONTRACTION

namespace {

// Alignment, then the caller's pending error, then the work: every refusal comes before anything
// is enqueued.
template <typename T>
vemto_error_t execute_as(const vemto_context& ctx, const vemto_contraction_plan& plan, const void* a,
                         const void* b, void* c) {
    // Copies and cuBLAS move whole elements; on the GPU a misaligned access is a sticky error that
    // ends every later call of the process.
    if (!is_aligned_for<T>(a) || !is_aligned_for<T>(b) || !is_aligned_for<T>(c)) {
        return VEMTO_STATUS_INVALID_ARGUMENT;
    }
    const vemto_error_t pending = check_no_pending_error();
    if (pending != VEMTO_STATUS_SUCCESS) return pending;
    return contraction_impl<T>(ctx, plan, static_cast<const T*>(a), static_cast<const T*>(b),
                               static_cast<T*>(c));
}

vemto_error_t contraction_dispatch(const vemto_context& ctx, const vemto_contraction_plan& plan,
                                   const void* a, const void* b, void* c) {
    switch (plan.a_desc.dtype) {
        case VEMTO_TYPE_FLOAT32:
            return execute_as<float>(ctx, plan, a, b, c);
        case VEMTO_TYPE_FLOAT16:
            return execute_as<__half>(ctx, plan, a, b, c);
        case VEMTO_TYPE_COMPLEX_FLOAT32:
            return execute_as<float2>(ctx, plan, a, b, c);
        case VEMTO_TYPE_COMPLEX_FLOAT16:
            return execute_as<__half2>(ctx, plan, a, b, c);
        case VEMTO_TYPE_FLOAT64:
            return execute_as<double>(ctx, plan, a, b, c);
        case VEMTO_TYPE_COMPLEX_FLOAT64:
            return execute_as<double2>(ctx, plan, a, b, c);
        default:
            return VEMTO_STATUS_UNSUPPORTED_DATA_TYPE;
    }
}

// The plan's scratch blocks live on the device of the context that planned it.
bool blocks_on_device(const vemto_contraction_plan& plan, int32_t device) {
    for (const plan_buffer* buffer : {&plan.buffer_a, &plan.buffer_b, &plan.buffer_c}) {
        if (buffer->block != nullptr && buffer->context != nullptr && buffer->context->device != device) {
            return false;
        }
    }
    return true;
}

}  // namespace

}  // namespace vemto::detail

extern "C" VEMTO_API vemto_error_t vemto_contraction(vemto_context* ctx, const vemto_contraction_plan* plan,
                                                     const void* a, const void* b, void* c) {
    if (ctx == nullptr) return VEMTO_STATUS_INVALID_HANDLE;
    if (plan == nullptr || a == nullptr || b == nullptr || c == nullptr) return VEMTO_STATUS_NULL_POINTER;
    const vemto_error_t device_status = ctx->check_device();
    if (device_status != VEMTO_STATUS_SUCCESS) return device_status;
    if (!vemto::detail::blocks_on_device(*plan, ctx->device)) return VEMTO_STATUS_DEVICE_MISMATCH;
    const vemto::detail::nvtx_range range(*ctx, "einsum");
    return vemto::detail::guard_host_exceptions(
        [&] { return vemto::detail::contraction_dispatch(*ctx, *plan, a, b, c); });
}

extern "C" VEMTO_API vemto_error_t vemto_destroy_contraction(vemto_context* ctx,
                                                             vemto_contraction_plan* plan) {
    (void)ctx;
    // The record's destructor hands the blocks back (C's, B's, then A's) before it frees the rest.
    delete plan;
    return VEMTO_STATUS_SUCCESS;
}
