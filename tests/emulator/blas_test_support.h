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

// An operand that ends exactly where its device allocation ends: the allocation is whole 256-byte
// granules and the operand fills its top. That leaves the least room after it of any placement, so
// a backend routine that reads past an operand's end shows here first. The host copy sits at the
// same address modulo 256, so that the direct routine takes the same alignment path and the two
// results compare bit for bit.
template <typename T>
class operand_at_allocation_end {
public:
    static constexpr std::size_t granule = 256;

    explicit operand_at_allocation_end(const std::vector<T>& values)
        : count_(values.size()), allocation_((count_ * sizeof(T) + granule - 1) / granule * granule) {
        const std::size_t offset = allocation_.size() - count_ * sizeof(T);
        device_ = reinterpret_cast<T*>(allocation_.get() + offset);
        // Heap memory past the host copy: the direct routine may read beyond it as well.
        host_storage_.resize(allocation_.size() + 2 * granule);
        const auto storage = reinterpret_cast<std::uintptr_t>(host_storage_.data());
        host_ = reinterpret_cast<T*>((storage + granule - 1) / granule * granule + offset);
        std::memcpy(host_, values.data(), count_ * sizeof(T));
        EXPECT_EQ(cudaMemcpy(device_, values.data(), count_ * sizeof(T), cudaMemcpyHostToDevice),
                  cudaSuccess);
    }

    T* device() const { return device_; }
    T* host() const { return host_; }
    std::vector<T> device_values() const {
        std::vector<T> values(count_);
        EXPECT_EQ(cudaMemcpy(values.data(), device_, count_ * sizeof(T), cudaMemcpyDeviceToHost),
                  cudaSuccess);
        return values;
    }
    std::vector<T> host_values() const { return std::vector<T>(host_, host_ + count_); }

private:
    std::size_t count_;
    device_array<unsigned char> allocation_;
    T* device_ = nullptr;
    std::vector<unsigned char> host_storage_;
    T* host_ = nullptr;
};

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
