// Host time of one vemto_truncate_rank call on the emulated platform (cuBLAS and cuSOLVER stand-ins
// over OpenBLAS and LAPACK, the stream machinery, the one wait), by element type and order n with
// m = 4 n columns: what the tests of the operation cost, and how it grows with n.
#include <benchmark/benchmark.h>

#include <cuda_runtime_api.h>
#include <vector_types.h>

#include <cstdint>
#include <random>
#include <vector>

#include "vemto.h"

namespace {

template <typename T, typename Real>
void truncate_rank_call(benchmark::State& state, vemto_data_type_t type) {
    const std::int64_t n = state.range(0), m = 4 * n;
    vemto_context* context = nullptr;
    if (vemto_create(&context) != VEMTO_STATUS_SUCCESS) {
        state.SkipWithError("no context");
        return;
    }
    const std::int64_t dims[2] = {n, m};
    vemto_tensor_desc* desc = nullptr;
    vemto_create_tensor_desc(&desc, 2, dims, nullptr, type);
    const std::size_t bytes = static_cast<std::size_t>(n * m) * sizeof(T);
    std::vector<Real> host(bytes / sizeof(Real));
    std::mt19937 generator(1);
    std::uniform_real_distribution<Real> uniform(-1, 1);
    for (Real& value : host) value = uniform(generator);
    void* input = nullptr;
    void* output = nullptr;
    cudaMalloc(&input, bytes);
    cudaMalloc(&output, bytes);
    cudaMemcpy(input, host.data(), bytes, cudaMemcpyHostToDevice);
    for (auto _ : state) {
        if (vemto_truncate_rank(context, desc, input, 0, static_cast<std::int32_t>(n / 2), desc, output) !=
            VEMTO_STATUS_SUCCESS) {
            state.SkipWithError("truncation failed");
            break;
        }
        cudaDeviceSynchronize();
    }
    state.SetComplexityN(n);
    cudaFree(output);
    cudaFree(input);
    vemto_destroy_tensor_desc(desc);
    vemto_destroy(context);
}

void BM_TruncateRankFloat(benchmark::State& state) {
    truncate_rank_call<float, float>(state, VEMTO_TYPE_FLOAT32);
}
void BM_TruncateRankComplexFloat(benchmark::State& state) {
    truncate_rank_call<float2, float>(state, VEMTO_TYPE_COMPLEX_FLOAT32);
}
void BM_TruncateRankComplexDouble(benchmark::State& state) {
    truncate_rank_call<double2, double>(state, VEMTO_TYPE_COMPLEX_FLOAT64);
}

BENCHMARK(BM_TruncateRankFloat)->RangeMultiplier(4)->Range(8, 128)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TruncateRankComplexFloat)->RangeMultiplier(4)->Range(8, 128)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TruncateRankComplexDouble)->RangeMultiplier(4)->Range(8, 128)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
