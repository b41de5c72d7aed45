// Shared helpers of the rank-truncation tests: element types as complex doubles and back, device
// matrices, descriptors, well-conditioned inputs and the error bound of the operation.
#pragma once

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>
#include <vector_types.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <type_traits>
#include <vector>

#include "reference/hermitian_eigen.h"
#include "support/platform.h"
#include "vemto.h"

namespace truncate_test {

using vemto_reference::complex_matrix;

template <typename T>
constexpr bool is_complex_v = std::is_same_v<T, float2> || std::is_same_v<T, double2>;
template <typename T>
using real_of_t = std::conditional_t<std::is_same_v<T, float> || std::is_same_v<T, float2>, float, double>;
template <typename T>
constexpr vemto_data_type_t type_id_of = std::is_same_v<T, float>    ? VEMTO_TYPE_FLOAT32
                                         : std::is_same_v<T, float2> ? VEMTO_TYPE_COMPLEX_FLOAT32
                                         : std::is_same_v<T, double> ? VEMTO_TYPE_FLOAT64
                                                                     : VEMTO_TYPE_COMPLEX_FLOAT64;

template <typename T>
std::complex<double> to_complex(const T& value) {
    if constexpr (is_complex_v<T>) {
        return {static_cast<double>(value.x), static_cast<double>(value.y)};
    } else {
        return {static_cast<double>(value), 0.0};
    }
}

template <typename T>
T from_complex(std::complex<double> value) {
    if constexpr (is_complex_v<T>) {
        T result;
        result.x = static_cast<real_of_t<T>>(value.real());
        result.y = static_cast<real_of_t<T>>(value.imag());
        return result;
    } else {
        return static_cast<T>(value.real());
    }
}

// The matrix as stored in T (rounded), back in complex doubles: what the device really sees.
template <typename T>
std::vector<T> to_elements(const complex_matrix& values) {
    std::vector<T> elements(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) elements[i] = from_complex<T>(values[i]);
    return elements;
}
template <typename T>
complex_matrix to_matrix(const std::vector<T>& elements) {
    complex_matrix values(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) values[i] = to_complex(elements[i]);
    return values;
}

// Device bytes released at the end of the scope.
class device_bytes {
public:
    explicit device_bytes(std::size_t bytes) : bytes_(bytes) {
        if (cudaMalloc(&pointer_, bytes == 0 ? 1 : bytes) != cudaSuccess) pointer_ = nullptr;
    }
    ~device_bytes() { cudaFree(pointer_); }
    device_bytes(const device_bytes&) = delete;
    device_bytes& operator=(const device_bytes&) = delete;
    void* get() const { return pointer_; }
    template <typename T>
    T* as() const {
        return static_cast<T*>(pointer_);
    }
    std::size_t bytes() const { return bytes_; }
    void fill(unsigned char byte) const { EXPECT_EQ(cudaMemset(pointer_, byte, bytes_), cudaSuccess); }
    template <typename T>
    void upload(const std::vector<T>& values, std::size_t offset_elements = 0) const {
        EXPECT_EQ(cudaMemcpy(as<T>() + offset_elements, values.data(), values.size() * sizeof(T),
                             cudaMemcpyHostToDevice),
                  cudaSuccess);
    }
    template <typename T>
    std::vector<T> download(std::size_t count, std::size_t offset_elements = 0) const {
        std::vector<T> values(count);
        EXPECT_EQ(
            cudaMemcpy(values.data(), as<T>() + offset_elements, count * sizeof(T), cudaMemcpyDeviceToHost),
            cudaSuccess);
        return values;
    }
    std::vector<unsigned char> download_bytes() const { return download<unsigned char>(bytes_); }

private:
    void* pointer_ = nullptr;
    std::size_t bytes_ = 0;
};

struct desc_deleter {
    void operator()(vemto_tensor_desc* desc) const { vemto_destroy_tensor_desc(desc); }
};
using desc_ptr = std::unique_ptr<vemto_tensor_desc, desc_deleter>;

inline desc_ptr make_desc(const std::vector<std::int64_t>& dims, const std::vector<std::int64_t>& strides,
                          vemto_data_type_t type) {
    vemto_tensor_desc* desc = nullptr;
    const vemto_error_t status =
        vemto_create_tensor_desc(&desc, static_cast<std::int64_t>(dims.size()), dims.data(),
                                 strides.empty() ? nullptr : strides.data(), type);
    EXPECT_EQ(status, VEMTO_STATUS_SUCCESS) << "descriptor creation";
    return desc_ptr(status == VEMTO_STATUS_SUCCESS ? desc : nullptr);
}

// Random unitary n x n (orthogonal for real data): the eigenvectors of a random Hermitian matrix.
complex_matrix random_unitary(std::int64_t n, bool complex_entries, std::uint64_t seed);

// Y = Q diag(n, n-1, ..., 1) Z with Q unitary and Z n x m with orthonormal rows scaled by sqrt(m), so
// that S = (1/m) Y Y^H = Q diag(n^2, ..., 1) Q^H: eigenvalues k^2, every gap at least 3. Needs m >= n.
complex_matrix separated_input(std::int64_t n, std::int64_t m, bool complex_entries, std::uint64_t seed);

// Y = a b^T with random a (n) and b (m): rank one.
complex_matrix rank_one_input(std::int64_t n, std::int64_t m, bool complex_entries, std::uint64_t seed);

// The operation's error bound (reference/hermitian_eigen.h).
using vemto_reference::truncation_tolerance;

}  // namespace truncate_test
