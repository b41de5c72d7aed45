// Shared pieces of the grid-interpolation tests: owning wrappers for device arrays, descriptors and
// plans, the grids the tests use, and reading a plan's device vectors back to the host.
#pragma once

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>
#include <vector_types.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "interpolation/interpolation.h"
#include "support/platform.h"
#include "vemto.h"

namespace interpolation_test {

template <typename T>
class device_array {
public:
    explicit device_array(std::size_t count) : count_(count) {
        if (cudaMalloc(reinterpret_cast<void**>(&data_), (count == 0 ? 1 : count) * sizeof(T)) !=
            cudaSuccess) {
            data_ = nullptr;
            ADD_FAILURE() << "cudaMalloc of " << count << " elements failed";
        }
    }
    explicit device_array(const std::vector<T>& values) : device_array(values.size()) { upload(values); }
    ~device_array() {
        if (data_ != nullptr) (void)cudaFree(data_);
    }
    device_array(const device_array&) = delete;
    device_array& operator=(const device_array&) = delete;

    void upload(const std::vector<T>& values) {
        ASSERT_EQ(values.size(), count_);
        if (!values.empty()) {
            ASSERT_EQ(cudaMemcpy(data_, values.data(), values.size() * sizeof(T), cudaMemcpyHostToDevice),
                      cudaSuccess);
        }
    }
    std::vector<T> download() const {
        std::vector<T> values(count_);
        if (count_ != 0) {
            EXPECT_EQ(cudaMemcpy(values.data(), data_, count_ * sizeof(T), cudaMemcpyDeviceToHost),
                      cudaSuccess);
        }
        return values;
    }
    T* get() const { return data_; }
    std::size_t size() const { return count_; }

private:
    T* data_ = nullptr;
    std::size_t count_ = 0;
};

class descriptor {
public:
    descriptor(std::vector<int64_t> dims, vemto_data_type_t type, const std::vector<int64_t>& strides = {}) {
        EXPECT_EQ(vemto_create_tensor_desc(&desc_, static_cast<int64_t>(dims.size()), dims.data(),
                                           strides.empty() ? nullptr : strides.data(), type),
                  VEMTO_STATUS_SUCCESS);
    }
    ~descriptor() { (void)vemto_destroy_tensor_desc(desc_); }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    const vemto_tensor_desc* get() const { return desc_; }

private:
    vemto_tensor_desc* desc_ = nullptr;
};

class plan_owner {
public:
    plan_owner() = default;
    ~plan_owner() { reset(); }
    plan_owner(const plan_owner&) = delete;
    plan_owner& operator=(const plan_owner&) = delete;
    void reset() {
        if (plan_ != nullptr) {
            EXPECT_EQ(vemto_destroy_interpolation_plan(nullptr, plan_), VEMTO_STATUS_SUCCESS);
        }
        plan_ = nullptr;
    }
    vemto_interpolation_plan** out() { return &plan_; }
    vemto_interpolation_plan* get() const { return plan_; }
    vemto_interpolation_plan* operator->() const { return plan_; }

private:
    vemto_interpolation_plan* plan_ = nullptr;
};

// A device vector of the library's, read back with the runtime (tests never touch its elements).
template <typename T>
std::vector<T> read_back(const vemto::detail::device_vector<T>& vector) {
    std::vector<T> values(vector.size());
    if (!values.empty()) {
        EXPECT_EQ(cudaMemcpy(values.data(), thrust::raw_pointer_cast(vector.data()),
                             values.size() * sizeof(T), cudaMemcpyDeviceToHost),
                  cudaSuccess);
    }
    return values;
}

// The 2 x 2 x 2 grid whose vertex i is the corner (i mod 2, (i div 2) mod 2, i div 4) of the unit cube.
inline std::vector<float3> unit_cube_grid() {
    std::vector<float3> grid;
    for (int i = 0; i < 8; ++i)
        grid.push_back(make_float3(static_cast<float>(i % 2), static_cast<float>((i / 2) % 2),
                                   static_cast<float>(i / 4)));
    return grid;
}

// A grid of nx * ny * nz vertices: a lattice of spacing `spacing` moved by `shear` times a smooth
// function of the lattice point, so that every cell is a distorted but valid hexahedron.
inline std::vector<float3> deformed_grid(int nx, int ny, int nz, float spacing = 1.0f, float shear = 0.0f) {
    std::vector<float3> grid;
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                const double u = x, v = y, w = z;
                grid.push_back(
                    make_float3(static_cast<float>(spacing * (u + shear * std::sin(0.7 * v + 0.3 * w))),
                                static_cast<float>(spacing * (v + shear * std::sin(0.5 * u + 0.9 * w))),
                                static_cast<float>(spacing * (w + shear * std::cos(0.6 * u + 0.4 * v)))));
            }
    return grid;
}

inline bool same_bits(const void* a, const void* b, std::size_t bytes) {
    return std::memcmp(a, b, bytes) == 0;
}

// Builds a plan over `grid` on `context`; fails the test on any status but success.
inline void create_plan(vemto_context* context, plan_owner& plan, const std::vector<float3>& grid, int64_t nx,
                        int64_t ny, int64_t nz, int method) {
    device_array<float3> points(grid);
    ASSERT_EQ(vemto_create_interpolation_plan(context, plan.out(), nx, ny, nz, points.get(), method),
              VEMTO_STATUS_SUCCESS);
}

}  // namespace interpolation_test
