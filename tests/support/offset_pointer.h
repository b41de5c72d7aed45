// A pointer moved by a number of bytes, for the tests that hand an operation an array that is not
// aligned to the type it is accessed as.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vemto_test {

template <typename T>
T* bytes_past(T* pointer, std::size_t bytes) {
    return reinterpret_cast<T*>(reinterpret_cast<std::uintptr_t>(pointer) + bytes);
}

}  // namespace vemto_test
