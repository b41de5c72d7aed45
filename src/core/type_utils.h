// Element types: their sizes and the CUDA types that hold them.
#pragma once

#include <cuda_fp16.h>
#include <library_types.h>
#include <vector_types.h>

#include <cstddef>
#include <cstdint>

#include "vemto.h"

namespace vemto::detail {

// Sizes in bytes indexed by type id; ids without an element type hold 0.
inline constexpr size_t element_sizes[18] = {4, 0, 2, 0, 8, 0, 4, 0, 0, 0, 4, 8, 0, 0, 2, 4, 8, 16};

// Size of one element, 0 for a value that is no element type (negative ids included).
constexpr size_t element_size(vemto_data_type_t type) {
    const uint32_t id = static_cast<uint32_t>(type);
    return id < sizeof(element_sizes) / sizeof(element_sizes[0]) ? element_sizes[id] : 0;
}

// The element type id of the CUDA type that holds it, for the types that operations process.
template <typename T>
struct data_type_of;
template <>
struct data_type_of<float> {
    static constexpr vemto_data_type_t value = VEMTO_TYPE_FLOAT32;
};
template <>
struct data_type_of<__half> {
    static constexpr vemto_data_type_t value = VEMTO_TYPE_FLOAT16;
};
template <>
struct data_type_of<float2> {
    static constexpr vemto_data_type_t value = VEMTO_TYPE_COMPLEX_FLOAT32;
};
template <>
struct data_type_of<__half2> {
    static constexpr vemto_data_type_t value = VEMTO_TYPE_COMPLEX_FLOAT16;
};
template <>
struct data_type_of<short> {
    static constexpr vemto_data_type_t value = VEMTO_TYPE_INT16;
};
template <>
struct data_type_of<short2> {
    static constexpr vemto_data_type_t value = VEMTO_TYPE_COMPLEX_INT16;
};
template <>
struct data_type_of<double> {
    static constexpr vemto_data_type_t value = VEMTO_TYPE_FLOAT64;
};
template <>
struct data_type_of<double2> {
    static constexpr vemto_data_type_t value = VEMTO_TYPE_COMPLEX_FLOAT64;
};

template <typename T>
inline constexpr vemto_data_type_t data_type_of_v = data_type_of<T>::value;

// Whether T holds interleaved (real, imaginary) pairs.
template <typename T>
inline constexpr bool is_complex_v =
    data_type_of_v<T> == VEMTO_TYPE_COMPLEX_FLOAT32 || data_type_of_v<T> == VEMTO_TYPE_COMPLEX_FLOAT16 ||
    data_type_of_v<T> == VEMTO_TYPE_COMPLEX_INT16 || data_type_of_v<T> == VEMTO_TYPE_COMPLEX_FLOAT64;

// The data type by which cuBLAS and cuSOLVER know the CUDA type that holds a floating-point
// element.
template <typename T>
struct library_data_type_of;
template <>
struct library_data_type_of<__half> {
    static constexpr cudaDataType_t value = CUDA_R_16F;
};
template <>
struct library_data_type_of<__half2> {
    static constexpr cudaDataType_t value = CUDA_C_16F;
};
template <>
struct library_data_type_of<float> {
    static constexpr cudaDataType_t value = CUDA_R_32F;
};
template <>
struct library_data_type_of<float2> {
    static constexpr cudaDataType_t value = CUDA_C_32F;
};
template <>
struct library_data_type_of<double> {
    static constexpr cudaDataType_t value = CUDA_R_64F;
};
template <>
struct library_data_type_of<double2> {
    static constexpr cudaDataType_t value = CUDA_C_64F;
};

template <typename T>
inline constexpr cudaDataType_t library_data_type_v = library_data_type_of<T>::value;

}  // namespace vemto::detail
