// Alignment of the caller's device pointers. On a GPU an access that is not aligned to its size is
// a sticky error that ends every later CUDA call of the process, so every operation refuses such a
// pointer at its boundary, before any work.
#pragma once

#include <cuda_fp16.h>
#include <vector_types.h>

#include <cstddef>
#include <cstdint>

#include "core/type_utils.h"
#include "vemto.h"

namespace vemto::detail {

// Whether `pointer` is a multiple of `alignment` bytes. An alignment of 0 asks for nothing.
inline bool is_aligned(const void* pointer, size_t alignment) {
    return alignment == 0 || reinterpret_cast<std::uintptr_t>(pointer) % alignment == 0;
}

// Whether `pointer` may be accessed as an array of T.
template <typename T>
bool is_aligned_for(const void* pointer) {
    return is_aligned(pointer, alignof(T));
}

// Every element type is accessed as one CUDA type whose alignment is its size.
static_assert(alignof(__half) == element_size(VEMTO_TYPE_FLOAT16));
static_assert(alignof(float) == element_size(VEMTO_TYPE_FLOAT32));
static_assert(alignof(double) == element_size(VEMTO_TYPE_FLOAT64));
static_assert(alignof(short) == element_size(VEMTO_TYPE_INT16));
static_assert(alignof(std::int32_t) == element_size(VEMTO_TYPE_INT32));
static_assert(alignof(__half2) == element_size(VEMTO_TYPE_COMPLEX_FLOAT16));
static_assert(alignof(float2) == element_size(VEMTO_TYPE_COMPLEX_FLOAT32));
static_assert(alignof(double2) == element_size(VEMTO_TYPE_COMPLEX_FLOAT64));
static_assert(alignof(short2) == element_size(VEMTO_TYPE_COMPLEX_INT16));
static_assert(alignof(int2) == element_size(VEMTO_TYPE_COMPLEX_INT32));

// Whether `pointer` may be accessed as an array of elements of `type`. A value that is no element
// type asks for nothing here: the type check refuses it.
inline bool is_aligned_for_element(const void* pointer, vemto_data_type_t type) {
    return is_aligned(pointer, element_size(type));
}

}  // namespace vemto::detail
