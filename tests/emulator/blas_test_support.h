// Helpers for the tests of the emulated cuBLAS and cuSOLVER calls: a handle bound to a stream,
// element types as the four BLAS types, seeded inputs, and exact comparison with direct CBLAS or
// LAPACKE results computed from the same inputs on the host.
#pragma once

#include <gtest/gtest.h>

#include <cuComplex.h>
#include <cublas_v2.h>
#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

#include "device_test_support.h"
#include "support/platform.h"

namespace vemto_test {

template <typename T>
constexpr bool is_complex_v = std::is_same_v<T, cuComplex> || std::is_same_v<T, cuDoubleComplex>;

template <typename T>
using real_of_t = std::conditional_t<std::is_same_v<T, cuComplex> || std::is_same_v<T, float>, float, double>;

// Seeded values in [-1, 1) (both parts for complex types).
template <typename T>
std::vector<T> seeded_values(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<T> values(count);
    for (T& value : values) {
        if constexpr (is_complex_v<T>) {
            value.x = static_cast<real_of_t<T>>(uniform(generator));
            value.y = static_cast<real_of_t<T>>(uniform(generator));
        } else {
            value = static_cast<T>(uniform(generator));
        }
    }
    return values;
}

template <typename T>
T make_scalar(double real, double imaginary = 0.0) {
    if constexpr (is_complex_v<T>) {
        T value;
        value.x = static_cast<real_of_t<T>>(real);
        value.y = static_cast<real_of_t<T>>(imaginary);
        return value;
    } else {
        (void)imaginary;
        return static_cast<T>(real);
    }
}

// An entry point as a C caller sees it: plain integers for its enumerations. Tests pass values outside
// an enumeration's range this way, which C++ code may not hold in the enumeration type itself.
template <typename A>
using c_argument_t = std::conditional_t<std::is_enum_v<A>, int, A>;
template <typename R, typename... Args>
auto as_c_function(R (*function)(Args...)) {
    return reinterpret_cast<R (*)(c_argument_t<Args>...)>(reinterpret_cast<void (*)()>(function));
}

// Bitwise equality: the emulated call and the direct call run the same BLAS routine on the same data.
template <typename T>
::testing::AssertionResult same_bits(const std::vector<T>& actual, const std::vector<T>& expected) {
    if (actual.size() != expected.size()) return ::testing::AssertionFailure() << "sizes differ";
    for (std::size_t i = 0; i < actual.size(); ++i)
        if (std::memcmp(&actual[i], &expected[i], sizeof(T)) != 0)
            return ::testing::AssertionFailure() << "element " << i << " differs";
    return ::testing::AssertionSuccess();
}

// A cuBLAS handle on a stream of its own, destroyed at the end of the scope.
class blas_fixture : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        ASSERT_CUDA_OK(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
        ASSERT_EQ(cublasCreate(&handle), CUBLAS_STATUS_SUCCESS);
        ASSERT_EQ(cublasSetStream(handle, stream), CUBLAS_STATUS_SUCCESS);
    }
    void TearDown() override {
        clear_faults();
        if (handle != nullptr) cublasDestroy(handle);
        if (stream != nullptr) cudaStreamDestroy(stream);
        (void)cudaGetLastError();
        PlatformTest::TearDown();
    }
    cudaStream_t stream = nullptr;
    cublasHandle_t handle = nullptr;
};

}  // namespace vemto_test
