// The Green's-function kernels launched on their own into a result buffer with a guard zone: every
// element of [wavenumber][observation][batch] is written, nothing past it, for extents that are not
// multiples of the tiles; and the layout of the result, batch fastest.
#include <gtest/gtest.h>

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/launch.cuh"
#include "greens/greens_kernel.cuh"
#include "greens/greens_test_support.h"
#include "support/platform.h"

namespace {

using greens_test::device_array;

struct kernel_shape {
    int batch_size;
    int num_sources;
    int num_observations;
    int num_wavenumbers;
};

// Runs one kernel over a problem and returns the result buffer with its guard zone.
template <typename T>
std::vector<float2> run_kernel(bool tensor_cores, const greens_test::problem_data& data,
                               const std::vector<T>& input) {
    const auto& ref = data.reference;
    const std::size_t count =
        static_cast<std::size_t>(ref.batch_size) * ref.num_observations * ref.num_wavenumbers;
    device_array<float3> sources(data.sources), observations(data.observations);
    device_array<float> wavenumbers(data.wavenumbers);
    device_array<T> input_device(input);
    device_array<float2> result(
        std::vector<float2>(count + greens_test::guard_elements, greens_test::sentinel()));
    const unsigned batch_per_block = tensor_cores ? 16 : 32;
    const unsigned rows_per_block = tensor_cores ? 64 : 4;
    const dim3 grid((ref.num_observations + rows_per_block - 1) / rows_per_block,
                    (ref.batch_size + batch_per_block - 1) / batch_per_block, ref.num_wavenumbers);
    if constexpr (std::is_same_v<T, __half2>) {
        if (tensor_cores) {
            vemto::detail::launch_kernel(vemto::detail::greens_kernel<4, 16, 16, 16>, grid, dim3(128),
                                         nullptr, ref.num_wavenumbers, ref.num_sources, sources.get(),
                                         wavenumbers.get(), input_device.get(), ref.num_observations,
                                         observations.get(), result.get(), ref.batch_size);
        }
    }
    if (!tensor_cores) {
        vemto::detail::launch_kernel(vemto::detail::greens_kernel_sm53<T, 4, 32, 32>, grid, dim3(128),
                                     nullptr, ref.num_wavenumbers, ref.num_sources, sources.get(),
                                     wavenumbers.get(), input_device.get(), ref.num_observations,
                                     observations.get(), result.get(), ref.batch_size);
    }
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return result.download();
}

class GreensKernels : public vemto_test::PlatformTest {};

TEST_F(GreensKernels, WriteEveryResultElementAndNothingPastIt) {
    const std::vector<kernel_shape> shapes = {
        {1, 1, 1, 1}, {17, 19, 65, 2}, {33, 33, 5, 1}, {16, 16, 64, 3}, {3, 0, 7, 2},
    };
    for (const kernel_shape& shape : shapes) {
        std::vector<float> wavenumbers(static_cast<std::size_t>(shape.num_wavenumbers), 0.5f);
        const auto data = greens_test::make_problem(shape.batch_size, shape.num_sources,
                                                    shape.num_observations, wavenumbers, 4, true);
        const std::size_t count =
            static_cast<std::size_t>(shape.batch_size) * shape.num_observations * shape.num_wavenumbers;
        const std::string label = "F " + std::to_string(shape.batch_size) + " Ns " +
                                  std::to_string(shape.num_sources) + " Nr " +
                                  std::to_string(shape.num_observations);
        for (const bool tensor_cores : {true, false}) {
            const std::vector<float2> result = tensor_cores ? run_kernel(true, data, data.input_half)
                                                            : run_kernel(false, data, data.input_float);
            for (std::size_t i = 0; i < result.size(); ++i) {
                EXPECT_EQ(greens_test::is_sentinel(result[i]), i >= count)
                    << label << (tensor_cores ? " tensor cores" : " single precision") << " element " << i;
                if (i < count && shape.num_sources == 0) {
                    EXPECT_EQ(result[i].x, 0.0f);
                    EXPECT_EQ(result[i].y, 0.0f);
                }
            }
        }
    }
}

// Element (f, r, z) of the result lies at (z Nr + r) F + f: batch fastest. Checked by input that
// is nonzero for one batch entry and one wavenumber only.
TEST_F(GreensKernels, ResultLayoutIsWavenumberObservationBatch) {
    const int batch_size = 20, num_sources = 3, num_observations = 6, num_wavenumbers = 3;
    auto data =
        greens_test::make_problem(batch_size, num_sources, num_observations, {0.0f, 0.5f, 1.0f}, 6, true);
    const int hot_batch = 17, hot_wavenumber = 2;
    for (int f = 0; f < batch_size; ++f) {
        for (int s = 0; s < num_sources; ++s) {
            for (int z = 0; z < num_wavenumbers; ++z) {
                const std::size_t at = (static_cast<std::size_t>(f) * num_sources + s) * num_wavenumbers + z;
                const float value = (f == hot_batch && z == hot_wavenumber) ? 1.0f : 0.0f;
                data.input_float[at] = make_float2(value, 0.0f);
                data.input_half[at] = __floats2half2_rn(value, 0.0f);
            }
        }
    }
    for (const bool tensor_cores : {true, false}) {
        const std::vector<float2> result = tensor_cores ? run_kernel(true, data, data.input_half)
                                                        : run_kernel(false, data, data.input_float);
        for (int z = 0; z < num_wavenumbers; ++z) {
            for (int r = 0; r < num_observations; ++r) {
                for (int f = 0; f < batch_size; ++f) {
                    const float2 value =
                        result[(static_cast<std::size_t>(z) * num_observations + r) * batch_size + f];
                    const bool hot = f == hot_batch && z == hot_wavenumber;
                    EXPECT_EQ(value.x != 0.0f, hot) << "z " << z << " r " << r << " f " << f;
                }
            }
        }
    }
}

}  // namespace
