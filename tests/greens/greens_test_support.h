// Shared pieces of the Green's-function tests: device arrays, a generator of problems whose
// distances stay within [0.5, 3] and phases within [-pi, pi], and one function that runs a problem
// through vemto_greens and reads back the output with a guard zone behind it.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "reference/greens_reference.h"
#include "support/platform.h"
#include "vemto.h"

namespace greens_test {

template <typename T>
class device_array {
public:
    explicit device_array(const std::vector<T>& values) : count_(values.size()) {
        // Never a zero-byte request: an empty array still has an address.
        EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&data_), (count_ == 0 ? 1 : count_) * sizeof(T)),
                  cudaSuccess);
        if (count_ != 0) {
            EXPECT_EQ(cudaMemcpy(data_, values.data(), count_ * sizeof(T), cudaMemcpyHostToDevice),
                      cudaSuccess);
        }
    }
    ~device_array() { cudaFree(data_); }
    device_array(const device_array&) = delete;
    device_array& operator=(const device_array&) = delete;
    T* get() const { return data_; }
    std::vector<T> download() const {
        std::vector<T> values(count_);
        if (count_ != 0) {
            EXPECT_EQ(cudaMemcpy(values.data(), data_, count_ * sizeof(T), cudaMemcpyDeviceToHost),
                      cudaSuccess);
        }
        return values;
    }

private:
    T* data_ = nullptr;
    std::size_t count_ = 0;
};

class context_owner {
public:
    context_owner() { status_ = vemto_create(&context_); }
    ~context_owner() {
        if (context_ != nullptr) vemto_destroy(context_);
    }
    context_owner(const context_owner&) = delete;
    context_owner& operator=(const context_owner&) = delete;
    vemto_context* get() const { return context_; }
    vemto_error_t status() const { return status_; }

private:
    vemto_context* context_ = nullptr;
    vemto_error_t status_ = VEMTO_STATUS_SUCCESS;
};

// A problem in the library's types and, beside it, in the reference's.
struct problem_data {
    vemto_reference::greens_problem reference;
    std::vector<float3> sources;
    std::vector<float3> observations;
    std::vector<float> wavenumbers;
    std::vector<float2> input_float;  // [F][Ns][K]
    std::vector<__half2> input_half;  // the same values rounded to half
};

// Sources in the unit cube, observation points in the unit cube shifted by 1.5 along x: distances
// from 0.5 to below 3. Wavenumbers from `wavenumbers` (|k| <= 1 keeps |k d| below pi). Input parts
// uniform in [-1, 1]; with `half_values` they are rounded to half first, so that the float and half
// inputs hold the same values.
inline problem_data make_problem(int batch_size, int num_sources, int num_observations,
                                 const std::vector<float>& wavenumbers, unsigned seed, bool half_values) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), part(-1.0f, 1.0f);
    problem_data data;
    auto& ref = data.reference;
    ref.batch_size = batch_size;
    ref.num_sources = num_sources;
    ref.num_observations = num_observations;
    ref.num_wavenumbers = static_cast<int>(wavenumbers.size());
    for (int s = 0; s < num_sources; ++s) {
        const float3 p = make_float3(unit(generator), unit(generator), unit(generator));
        data.sources.push_back(p);
        ref.sources.push_back({p.x, p.y, p.z});
    }
    for (int r = 0; r < num_observations; ++r) {
        const float3 p = make_float3(1.5f + unit(generator), unit(generator), unit(generator));
        data.observations.push_back(p);
        ref.observations.push_back({p.x, p.y, p.z});
    }
    data.wavenumbers = wavenumbers;
    for (float k : wavenumbers) ref.wavenumbers.push_back(k);
    const std::size_t count = static_cast<std::size_t>(batch_size) * num_sources * wavenumbers.size();
    for (std::size_t i = 0; i < count; ++i) {
        float re = part(generator);
        float im = part(generator);
        if (half_values) {
            re = __half2float(__float2half_rn(re));
            im = __half2float(__float2half_rn(im));
        }
        data.input_float.push_back(make_float2(re, im));
        data.input_half.push_back(__floats2half2_rn(re, im));
        ref.input.emplace_back(re, im);
    }
    return data;
}

// A bit pattern no result has: a NaN with a payload.
inline float2 sentinel() {
    const std::uint32_t bits = 0x7fc0dead;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return make_float2(value, value);
}

inline bool is_sentinel(float2 value) {
    const float2 s = sentinel();
    return std::memcmp(&value, &s, sizeof value) == 0;
}

inline constexpr std::size_t guard_elements = 64;

struct run_result {
    vemto_error_t status = VEMTO_STATUS_SUCCESS;
    std::vector<float2> output;  // F * Nr * K elements
    bool guard_intact = true;    // the guard zone behind the output still holds the sentinel
};

// Runs vemto_greens on the problem with complex-float or complex-half input and waits for it.
inline run_result run_greens(vemto_context* ctx, const problem_data& data, bool half_input) {
    const auto& ref = data.reference;
    const int64_t input_dims[3] = {ref.batch_size, ref.num_sources, ref.num_wavenumbers};
    const int64_t output_dims[3] = {ref.batch_size, ref.num_observations, ref.num_wavenumbers};
    vemto_tensor_desc* input_desc = nullptr;
    vemto_tensor_desc* output_desc = nullptr;
    EXPECT_EQ(vemto_create_tensor_desc(&input_desc, 3, input_dims, nullptr,
                                       half_input ? VEMTO_TYPE_COMPLEX_FLOAT16 : VEMTO_TYPE_COMPLEX_FLOAT32),
              VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(vemto_create_tensor_desc(&output_desc, 3, output_dims, nullptr, VEMTO_TYPE_COMPLEX_FLOAT32),
              VEMTO_STATUS_SUCCESS);
    const std::size_t count =
        static_cast<std::size_t>(ref.batch_size) * ref.num_observations * ref.num_wavenumbers;
    device_array<float3> sources(data.sources), observations(data.observations);
    device_array<float> wavenumbers(data.wavenumbers);
    device_array<float2> input_float(data.input_float);
    device_array<__half2> input_half(data.input_half);
    device_array<float2> output(std::vector<float2>(count + guard_elements, sentinel()));

    run_result result;
    result.status = vemto_greens(
        ctx, sources.get(), wavenumbers.get(), input_desc,
        half_input ? static_cast<const void*>(input_half.get()) : static_cast<const void*>(input_float.get()),
        observations.get(), output_desc, output.get());
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<float2> all = output.download();
    for (std::size_t i = count; i < all.size(); ++i)
        result.guard_intact = result.guard_intact && is_sentinel(all[i]);
    all.resize(count);
    result.output = std::move(all);
    vemto_destroy_tensor_desc(input_desc);
    vemto_destroy_tensor_desc(output_desc);
    return result;
}

}  // namespace greens_test
