// Shared pieces of the contraction tests: element types as complex doubles, descriptors and device
// arrays that clean up after themselves, strided operand layouts, and one call that plans, runs and
// reads back a contraction.
#pragma once

#include <gtest/gtest.h>

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>
#include <vector_types.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "reference/einsum_reference.h"
#include "support/platform.h"
#include "vemto.h"

namespace contraction_test {

// ---- element types ------------------------------------------------------------------------------

template <typename T>
struct element;

template <>
struct element<float> {
    static constexpr vemto_data_type_t type = VEMTO_TYPE_FLOAT32;
    static constexpr bool complex = false;
    static constexpr double unit_roundoff = 0x1p-24;
    static float from(std::complex<double> value) { return static_cast<float>(value.real()); }
    static std::complex<double> to(float value) { return value; }
};
template <>
struct element<double> {
    static constexpr vemto_data_type_t type = VEMTO_TYPE_FLOAT64;
    static constexpr bool complex = false;
    static constexpr double unit_roundoff = 0x1p-53;
    static double from(std::complex<double> value) { return value.real(); }
    static std::complex<double> to(double value) { return value; }
};
template <>
struct element<float2> {
    static constexpr vemto_data_type_t type = VEMTO_TYPE_COMPLEX_FLOAT32;
    static constexpr bool complex = true;
    static constexpr double unit_roundoff = 0x1p-24;
    static float2 from(std::complex<double> value) {
        return make_float2(static_cast<float>(value.real()), static_cast<float>(value.imag()));
    }
    static std::complex<double> to(float2 value) { return {value.x, value.y}; }
};
template <>
struct element<double2> {
    static constexpr vemto_data_type_t type = VEMTO_TYPE_COMPLEX_FLOAT64;
    static constexpr bool complex = true;
    static constexpr double unit_roundoff = 0x1p-53;
    static double2 from(std::complex<double> value) { return make_double2(value.real(), value.imag()); }
    static std::complex<double> to(double2 value) { return {value.x, value.y}; }
};
template <>
struct element<__half> {
    static constexpr vemto_data_type_t type = VEMTO_TYPE_FLOAT16;
    static constexpr bool complex = false;
    static constexpr double unit_roundoff = 0x1p-11;
    static __half from(std::complex<double> value) { return __double2half(value.real()); }
    static std::complex<double> to(__half value) { return static_cast<double>(__half2float(value)); }
};
template <>
struct element<__half2> {
    static constexpr vemto_data_type_t type = VEMTO_TYPE_COMPLEX_FLOAT16;
    static constexpr bool complex = true;
    static constexpr double unit_roundoff = 0x1p-11;
    static __half2 from(std::complex<double> value) {
        return __halves2half2(__double2half(value.real()), __double2half(value.imag()));
    }
    static std::complex<double> to(__half2 value) {
        return {__half2float(__low2half(value)), __half2float(__high2half(value))};
    }
};

// Seeded values with few significant bits, so that every element type holds them exactly: the
// reference then sees the very values the library reads.
template <typename T>
std::complex<double> test_value(std::mt19937& generator) {
    std::uniform_int_distribution<int> sixteenths(-16, 16);
    const double real = sixteenths(generator) / 16.0;
    const double imaginary = element<T>::complex ? sixteenths(generator) / 16.0 : 0.0;
    return {real, imaginary};
}

// ---- descriptors and device memory ----------------------------------------------------------------

struct desc_deleter {
    void operator()(vemto_tensor_desc* desc) const { vemto_destroy_tensor_desc(desc); }
};
using desc_ptr = std::unique_ptr<vemto_tensor_desc, desc_deleter>;

inline desc_ptr make_desc(const std::vector<int64_t>& dims, const std::vector<int64_t>& strides,
                          vemto_data_type_t type) {
    vemto_tensor_desc* desc = nullptr;
    EXPECT_EQ(vemto_create_tensor_desc(&desc, static_cast<int64_t>(dims.size()), dims.data(),
                                       strides.empty() ? nullptr : strides.data(), type),
              VEMTO_STATUS_SUCCESS);
    return desc_ptr(desc);
}

struct plan_deleter {
    void operator()(vemto_contraction_plan* plan) const { vemto_destroy_contraction(nullptr, plan); }
};
using plan_ptr = std::unique_ptr<vemto_contraction_plan, plan_deleter>;

class device_bytes {
public:
    explicit device_bytes(size_t bytes) : bytes_(bytes) {
        EXPECT_EQ(cudaMalloc(&data_, bytes > 0 ? bytes : 1), cudaSuccess);
    }
    device_bytes(const device_bytes&) = delete;
    device_bytes& operator=(const device_bytes&) = delete;
    ~device_bytes() { (void)cudaFree(data_); }
    void* get() const { return data_; }
    size_t size() const { return bytes_; }
    template <typename T>
    void upload(const std::vector<T>& host) {
        ASSERT_EQ(host.size() * sizeof(T), bytes_);
        ASSERT_EQ(cudaMemcpy(data_, host.data(), bytes_, cudaMemcpyHostToDevice), cudaSuccess);
    }
    template <typename T>
    std::vector<T> download() const {
        std::vector<T> host(bytes_ / sizeof(T));
        EXPECT_EQ(cudaMemcpy(host.data(), data_, host.size() * sizeof(T), cudaMemcpyDeviceToHost),
                  cudaSuccess);
        return host;
    }

private:
    void* data_ = nullptr;
    size_t bytes_ = 0;
};

// ---- operands -------------------------------------------------------------------------------------

// One tensor of a case: labels, extents and (optionally) strides of a view into a larger storage.
struct tensor_spec {
    std::vector<int32_t> modes;
    std::vector<int64_t> dims;
    std::vector<int64_t> strides;  // empty: dense row-major
};

// An operand in device memory: storage filled with guard values and the view's elements at their
// strided places; `logical` holds the view's elements in its own row-major order.
template <typename T>
struct device_operand {
    desc_ptr desc;
    std::unique_ptr<device_bytes> storage;
    vemto_reference::einsum_tensor logical;
};

inline int64_t storage_elements(const tensor_spec& spec) {
    if (spec.strides.empty()) {
        int64_t count = 1;
        for (const int64_t extent : spec.dims) count *= extent;
        return count;
    }
    int64_t largest = 0;
    for (size_t axis = 0; axis < spec.dims.size(); ++axis)
        largest += (spec.dims[axis] - 1) * spec.strides[axis];
    return largest + 1;
}

inline std::vector<int64_t> dense_strides(const std::vector<int64_t>& dims) {
    std::vector<int64_t> strides(dims.size(), 1);
    for (size_t axis = dims.size(); axis-- > 1;) strides[axis - 1] = strides[axis] * dims[axis];
    return strides;
}

template <typename T>
device_operand<T> make_operand(const tensor_spec& spec, std::mt19937& generator) {
    device_operand<T> operand;
    operand.desc = make_desc(spec.dims, spec.strides, element<T>::type);
    const std::vector<int64_t> strides = spec.strides.empty() ? dense_strides(spec.dims) : spec.strides;
    std::vector<T> storage(static_cast<size_t>(storage_elements(spec)),
                           element<T>::from(std::complex<double>(99, 99)));
    operand.logical.modes = spec.modes;
    operand.logical.dims = spec.dims;
    int64_t count = 1;
    for (const int64_t extent : spec.dims) count *= extent;
    std::vector<int64_t> index(spec.dims.size(), 0);
    for (int64_t element_index = 0; element_index < count; ++element_index) {
        int64_t offset = 0;
        for (size_t axis = 0; axis < index.size(); ++axis) offset += index[axis] * strides[axis];
        const std::complex<double> value = test_value<T>(generator);
        storage[static_cast<size_t>(offset)] = element<T>::from(value);
        operand.logical.values.push_back(value);
        for (size_t axis = index.size(); axis-- > 0;) {
            if (++index[axis] < spec.dims[axis]) break;
            index[axis] = 0;
        }
    }
    operand.storage = std::make_unique<device_bytes>(storage.size() * sizeof(T));
    operand.storage->upload(storage);
    return operand;
}

// Every element of `actual` within the rounding error of a sum of `terms` products, scaled by the
// sum of the products' magnitudes (two roundings per product and sum step, four for complex data).
template <typename T>
::testing::AssertionResult within_rounding(const std::vector<T>& actual,
                                           const vemto_reference::einsum_result& expected) {
    if (actual.size() != expected.values.size()) return ::testing::AssertionFailure() << "sizes differ";
    const double factor = element<T>::complex ? 4.0 : 2.0;
    for (size_t i = 0; i < actual.size(); ++i) {
        const std::complex<double> value = element<T>::to(actual[i]);
        const double bound = factor * static_cast<double>(expected.terms + 1) * element<T>::unit_roundoff *
                             expected.magnitude_sums[i];
        if (!(std::abs(value - expected.values[i]) <= bound)) {
            return ::testing::AssertionFailure() << "element " << i << ": " << value << ", expected "
                                                 << expected.values[i] << " within " << bound;
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace contraction_test
