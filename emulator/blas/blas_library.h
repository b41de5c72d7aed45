// The common frame of the emulated cuBLAS math calls: argument checks, element types, scalars in
// either pointer mode, and the stream-ordered work that stands in for the library's kernels.
//
// Adding a call (one source file per family under emulator/blas/, e.g. level3.cpp):
//  1. Define the entry point extern "C" with the toolkit header's declaration, its body inside
//     blas_call("<cuBLAS name>", handle, [&] { ... }) (blas_handle.h): that gives fault injection
//     under the cuBLAS name, the handle check and no exception through the C interface.
//  2. Check the arguments in the order the cuBLAS reference lists them, returning the first failure:
//     check_sizes, check_leading_dimension, is_operation, is_fill_mode, is_side_mode and
//     check_scalars below. Read every enumeration argument with raw_value first and work on that
//     integer. Element types of the Ex calls go through dispatch_blas_type.
//  3. Take alpha and beta with take_scalar: in host pointer mode their values are read now (the
//     caller may reuse its variables when the call returns); in device mode they are read from
//     device memory when the work runs, as the library's kernel would.
//  4. Name every operand the work reads or writes with a matrix_span (or vector_span) and queue the
//     computation with enqueue_blas_work. The work runs in stream order with kernels and copies on
//     the handle's stream, with device memory open as for a kernel; an operand that does not lie
//     inside one device allocation (or pinned host block) fails the work on the device with an
//     illegal address, as the library's kernel would, and nothing is computed. The work itself
//     calls CBLAS (OpenBLAS) on the device memory, column-major; cblas_transpose, cblas_uplo and
//     cblas_side translate the enumerations.
//  5. Add a test in tests/emulator/ against a direct CBLAS call, the argument table and a fault.
#pragma once

#include <cublas_v2.h>
#include <cuComplex.h>
#include <cuda_runtime_api.h>

#include <cblas.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include "blas/blas_handle.h"

namespace cuda_emulator::blas {

// The integer a caller passed for an enumeration, read without loading it as the enumeration: a C
// caller may pass any value, and one outside the enumeration's range is not a value C++ may load.
// Entry points check raw values and convert back only values they have found valid.
template <typename E>
int raw_value(const E& value) {
    static_assert(sizeof(E) == sizeof(int), "a C enumeration");
    int raw = 0;
    std::memcpy(&raw, &value, sizeof raw);
    return raw;
}

// ---- Element types ---------------------------------------------------------------------------------

// What a cuBLAS element type is: its cudaDataType, whether it is complex, and its real part's type.
template <typename T>
struct blas_type;
template <>
struct blas_type<float> {
    static constexpr cudaDataType data_type = CUDA_R_32F;
    static constexpr bool is_complex = false;
    using real = float;
};
template <>
struct blas_type<double> {
    static constexpr cudaDataType data_type = CUDA_R_64F;
    static constexpr bool is_complex = false;
    using real = double;
};
template <>
struct blas_type<cuComplex> {
    static constexpr cudaDataType data_type = CUDA_C_32F;
    static constexpr bool is_complex = true;
    using real = float;
};
template <>
struct blas_type<cuDoubleComplex> {
    static constexpr cudaDataType data_type = CUDA_C_64F;
    static constexpr bool is_complex = true;
    using real = double;
};

// Calls `body(T{})` with the element type that `type` names among the four BLAS types; any other
// type answers CUBLAS_STATUS_NOT_SUPPORTED.
template <typename Body>
cublasStatus_t dispatch_blas_type(cudaDataType type, Body&& body) {
    switch (raw_value(type)) {
        case CUDA_R_32F:
            return body(float{});
        case CUDA_R_64F:
            return body(double{});
        case CUDA_C_32F:
            return body(cuComplex{});
        case CUDA_C_64F:
            return body(cuDoubleComplex{});
        default:
            return CUBLAS_STATUS_NOT_SUPPORTED;
    }
}

// Bytes of one element of a cudaDataType (0 for a type the emulator does not know).
std::size_t data_type_bytes(cudaDataType type);

// ---- Argument checks (CUBLAS_STATUS_INVALID_VALUE on failure) -----------------------------------

inline bool is_operation(int op) {
    return op == CUBLAS_OP_N || op == CUBLAS_OP_T || op == CUBLAS_OP_C;
}
inline bool is_fill_mode(int uplo) {
    return uplo == CUBLAS_FILL_MODE_LOWER || uplo == CUBLAS_FILL_MODE_UPPER;
}
inline bool is_side_mode(int side) {
    return side == CUBLAS_SIDE_LEFT || side == CUBLAS_SIDE_RIGHT;
}
// Every size non-negative.
inline cublasStatus_t check_sizes(std::initializer_list<std::int64_t> sizes) {
    for (std::int64_t size : sizes)
        if (size < 0) return CUBLAS_STATUS_INVALID_VALUE;
    return CUBLAS_STATUS_SUCCESS;
}
// A leading dimension at least max(1, rows).
inline cublasStatus_t check_leading_dimension(std::int64_t ld, std::int64_t rows) {
    return ld < (rows > 1 ? rows : 1) ? CUBLAS_STATUS_INVALID_VALUE : CUBLAS_STATUS_SUCCESS;
}
// Scalars are pointers the call must read in either pointer mode.
inline cublasStatus_t check_scalars(std::initializer_list<const void*> scalars) {
    for (const void* scalar : scalars)
        if (scalar == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    return CUBLAS_STATUS_SUCCESS;
}
// The first failing check of a list, or success.
inline cublasStatus_t first_failure(std::initializer_list<cublasStatus_t> checks) {
    for (cublasStatus_t status : checks)
        if (status != CUBLAS_STATUS_SUCCESS) return status;
    return CUBLAS_STATUS_SUCCESS;
}

// The compute capability of the handle's device (major*10+minor).
int compute_capability(cublasHandle_t handle);

// ---- Scalars --------------------------------------------------------------------------------------

// alpha or beta as the pointer mode of the handle says: a value taken at the call (host mode) or a
// device address read when the work runs (device mode). get() may be called only inside the work.
template <typename S>
class scalar {
public:
    scalar() = default;
    static scalar from_host(S value) {
        scalar taken;
        taken.value_ = value;
        return taken;
    }
    static scalar from_device(const S* address) {
        scalar taken;
        taken.device_address_ = address;
        return taken;
    }
    S get() const { return device_address_ != nullptr ? *device_address_ : value_; }
    const S* device_address() const { return device_address_; }

private:
    S value_{};
    const S* device_address_ = nullptr;
};

template <typename S>
scalar<S> take_scalar(cublasHandle_t handle, const S* pointer) {
    if (handle->pointer_mode == CUBLAS_POINTER_MODE_DEVICE) return scalar<S>::from_device(pointer);
    return scalar<S>::from_host(*pointer);
}

// ---- Operands and stream-ordered work -------------------------------------------------------------

// The memory an operand of the work occupies: `bytes` from `data` (0: the work does not touch it).
struct operand_span {
    const void* data = nullptr;
    std::size_t bytes = 0;
    const char* name = "";
};

// A column-major rows x cols matrix with leading dimension ld (ld >= rows); no bytes when empty.
operand_span matrix_span(const char* name, const void* data, std::int64_t rows, std::int64_t cols,
                         std::int64_t ld, std::size_t element_bytes);
// A vector of `count` elements `increment` apart (either sign); no bytes when empty.
operand_span vector_span(const char* name, const void* data, std::int64_t count, std::int64_t increment,
                         std::size_t element_bytes);
// A device-mode scalar (no bytes in host mode).
template <typename S>
operand_span scalar_span(const char* name, const scalar<S>& value) {
    return operand_span{value.device_address(), value.device_address() != nullptr ? sizeof(S) : 0, name};
}

// Queues `work` on the handle's stream after checking, when it runs, that every operand lies in
// device memory (or pinned host memory). Answers CUBLAS_STATUS_EXECUTION_FAILED when the stream
// cannot take work (a stream of another device, a destroyed stream, a device with a sticky error).
cublasStatus_t enqueue_blas_work(cublasHandle_t handle, const char* function,
                                 std::initializer_list<operand_span> operands, std::function<void()> work);
// The same on any stream, for the emulated cuSOLVER too: answers the runtime's error of the enqueue.
cudaError_t enqueue_checked_work(cudaStream_t stream, const char* function,
                                 std::vector<operand_span> operands, std::function<void()> work);

// ---- CBLAS enumerations ---------------------------------------------------------------------------

// Of raw values already found valid.
CBLAS_TRANSPOSE cblas_transpose(int op);
CBLAS_UPLO cblas_uplo(int uplo);
CBLAS_SIDE cblas_side(int side);

}  // namespace cuda_emulator::blas
