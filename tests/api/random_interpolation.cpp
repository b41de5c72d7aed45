// Random calls of the grid-interpolation functions: plan creation, preprocessing, interpolation
// (cached and one-shot, every element type, batches) and destruction, with now and then a null,
// an extent out of range, a wrong shape or type, or strides that are not dense. The grids are flat
// (all vertices on one plane), which keeps a plan cheap: no target lies in a tetrahedron of such a
// grid, so every successful interpolation writes the fill value, bit for bit, to every output.
#include <vector_functions.h>

#include <cstring>
#include <vector>

#include "api/random_api.h"

namespace {

using random_api::call_kind;
using random_api::call_site;

const random_api::status_list create_statuses = {
    VEMTO_STATUS_SUCCESS,           VEMTO_STATUS_INVALID_HANDLE,    VEMTO_STATUS_INVALID_STATE,
    VEMTO_STATUS_NULL_POINTER,      VEMTO_STATUS_INVALID_ARGUMENT,  VEMTO_STATUS_INVALID_DIMENSIONS,
    VEMTO_STATUS_ALLOCATION_FAILED, VEMTO_STATUS_CUDA_RUNTIME_ERROR};
const random_api::status_list preprocess_statuses = {
    VEMTO_STATUS_SUCCESS,           VEMTO_STATUS_INVALID_HANDLE,     VEMTO_STATUS_INVALID_STATE,
    VEMTO_STATUS_NULL_POINTER,      VEMTO_STATUS_INVALID_DIMENSIONS, VEMTO_STATUS_ALLOCATION_FAILED,
    VEMTO_STATUS_CUDA_RUNTIME_ERROR};
const random_api::status_list interpolation_statuses = {VEMTO_STATUS_SUCCESS,
                                                        VEMTO_STATUS_INVALID_HANDLE,
                                                        VEMTO_STATUS_INVALID_STATE,
                                                        VEMTO_STATUS_NULL_POINTER,
                                                        VEMTO_STATUS_INVALID_ARGUMENT,
                                                        VEMTO_STATUS_INVALID_DIMENSIONS,
                                                        VEMTO_STATUS_UNSUPPORTED_DATA_TYPE,
                                                        VEMTO_STATUS_ALLOCATION_FAILED,
                                                        VEMTO_STATUS_CUDA_RUNTIME_ERROR};
const random_api::status_list destroy_statuses = {VEMTO_STATUS_SUCCESS, VEMTO_STATUS_CUDA_RUNTIME_ERROR};

size_t element_bytes(vemto_data_type_t type) {
    switch (type) {
        case VEMTO_TYPE_FLOAT32:
            return 4;
        case VEMTO_TYPE_COMPLEX_FLOAT32:
        case VEMTO_TYPE_FLOAT64:
            return 8;
        case VEMTO_TYPE_COMPLEX_FLOAT64:
            return 16;
        default:
            return 0;
    }
}

std::vector<float3> draw_targets(call_site& site, int64_t count) {
    std::vector<float3> targets(static_cast<size_t>(count));
    for (float3& t : targets) {
        t = make_float3(static_cast<float>(site.uniform_real(-1.0, 5.0)),
                        static_cast<float>(site.uniform_real(-1.0, 5.0)),
                        static_cast<float>(site.pick<double>({0.0, 0.0, 0.5, -2.0})));
    }
    return targets;
}

void interpolation_call(call_site& site) {
    const int64_t nx = site.uniform(2, 5), ny = site.uniform(2, 4), nz = site.uniform(2, 3);
    std::vector<float3> grid;
    for (int64_t z = 0; z < nz; ++z)
        for (int64_t y = 0; y < ny; ++y)
            for (int64_t x = 0; x < nx; ++x)
                grid.push_back(make_float3(static_cast<float>(x) + 0.1f * static_cast<float>(z),
                                           static_cast<float>(y), 0.0f));
    float3* grid_points = site.device_copy(grid);
    const int method = site.pick<int>({0, 1, 7});

    // Creation, with an argument it refuses in most cases: a plan costs the building of its hash,
    // a refusal nothing, and the other families share the time.
    const bool refuse = site.chance(0.75);
    const int refusal = refuse ? static_cast<int>(site.uniform(0, 4)) : -1;
    vemto_interpolation_plan* plan = nullptr;
    const bool null_context = refusal == 0 || site.chance(0.01);
    const bool null_out = refusal == 1;
    const bool null_grid = refusal == 2;
    const int64_t create_nx = refusal == 3 ? site.pick<int64_t>({0, -1, int64_t{1} << 40}) : nx;
    // A grid short of a float's alignment.
    const float3* create_grid = refusal == 4 ? site.misaligned(grid_points, 4) : grid_points;
    site.watch_host(&plan, sizeof plan);
    const vemto_error_t created =
        site.call("vemto_create_interpolation_plan", create_statuses, call_kind::launching, [&] {
            return vemto_create_interpolation_plan(null_context ? nullptr : site.context(),
                                                   null_out ? nullptr : &plan, create_nx, ny, nz,
                                                   null_grid ? nullptr : create_grid, method);
        });
    if (refuse) {
        const vemto_error_t expected = null_context              ? VEMTO_STATUS_INVALID_HANDLE
                                       : (null_out || null_grid) ? VEMTO_STATUS_NULL_POINTER
                                       : refusal == 4            ? VEMTO_STATUS_INVALID_ARGUMENT
                                                                 : VEMTO_STATUS_INVALID_DIMENSIONS;
        EXPECT_EQ(created, expected);
        // Without a plan the other calls refuse at once.
        const float3 target = make_float3(0.0f, 0.0f, 0.0f);
        const vemto_error_t preprocessed =
            site.call("vemto_interpolation_preprocess", preprocess_statuses, call_kind::launching,
                      [&] { return vemto_interpolation_preprocess(site.context(), nullptr, 1, &target); });
        EXPECT_EQ(preprocessed, VEMTO_STATUS_NULL_POINTER);
        site.call("vemto_destroy_interpolation_plan", destroy_statuses, call_kind::query,
                  [&] { return vemto_destroy_interpolation_plan(site.context(), nullptr); });
    }
    if (null_context) {
        EXPECT_EQ(created, VEMTO_STATUS_INVALID_HANDLE);
    }
    if (created != VEMTO_STATUS_SUCCESS) {
        // A refusal after the checks leaves a null plan; the checks leave it alone.
        EXPECT_EQ(plan, nullptr);
        return;
    }
    ASSERT_NE(plan, nullptr);

    // Zero, one or two preparations.
    int64_t prepared_count = 0;
    const int preparations = static_cast<int>(site.uniform(0, 2));
    for (int p = 0; p < preparations; ++p) {
        const int64_t count = site.chance(0.05) ? site.pick<int64_t>({0, -4}) : site.uniform(1, 300);
        const std::vector<float3> targets = draw_targets(site, count > 0 ? count : 1);
        const bool null_targets = site.chance(0.03);
        const vemto_error_t status =
            site.call("vemto_interpolation_preprocess", preprocess_statuses, call_kind::launching, [&] {
                return vemto_interpolation_preprocess(site.context(), plan, count,
                                                      null_targets ? nullptr : targets.data());
            });
        if (status == VEMTO_STATUS_SUCCESS) prepared_count = count;
        if (status == VEMTO_STATUS_CUDA_RUNTIME_ERROR) prepared_count = 0;
    }

    // One or two interpolations, on the cache (null targets) or one-shot.
    const int calls = static_cast<int>(site.uniform(1, 2));
    for (int c = 0; c < calls; ++c) {
        const bool use_cache = prepared_count > 0 && site.chance(0.5);
        const int64_t count = use_cache ? prepared_count : site.uniform(1, 300);
        const std::vector<float3> targets = draw_targets(site, count);
        vemto_data_type_t type = site.pick(
            {VEMTO_TYPE_FLOAT32, VEMTO_TYPE_COMPLEX_FLOAT32, VEMTO_TYPE_FLOAT64, VEMTO_TYPE_COMPLEX_FLOAT64});
        if (site.chance(0.05)) type = site.pick({VEMTO_TYPE_FLOAT16, VEMTO_TYPE_INT32, VEMTO_TYPE_INT16});
        const size_t bytes = element_bytes(type) == 0 ? 8 : element_bytes(type);
        const int64_t batch = site.chance(0.5) ? 0 : site.uniform(1, 3);  // 0: a 3-D input
        std::vector<int64_t> dims = {nz, ny, nx};
        if (batch > 0) dims.insert(dims.begin(), batch);
        if (site.chance(0.05)) std::swap(dims[dims.size() - 1], dims[dims.size() - 2]);
        std::vector<int64_t> strides;
        if (site.chance(0.05)) {
            strides.assign(dims.size(), 1);
            for (size_t axis = dims.size() - 1; axis-- > 0;)
                strides[axis] = strides[axis + 1] * dims[axis + 1] + 1;
        }
        vemto_tensor_desc* desc = nullptr;
        ASSERT_EQ(vemto_create_tensor_desc(&desc, static_cast<int64_t>(dims.size()), dims.data(),
                                           strides.empty() ? nullptr : strides.data(), type),
                  VEMTO_STATUS_SUCCESS);
        const int64_t frames = batch > 0 ? batch : 1;
        const size_t input_bytes =
            static_cast<size_t>(frames * nx * ny * nz) * bytes * 2;  // room for padding
        void* input = site.device_bytes(input_bytes, 0x11);
        const size_t output_bytes = static_cast<size_t>(frames * count) * bytes;
        void* output = site.device_bytes(output_bytes, 0x5a);
        std::vector<unsigned char> fill(bytes);
        for (unsigned char& b : fill) b = static_cast<unsigned char>(site.uniform(0, 255));
        const bool null_input = site.chance(0.02), null_output = site.chance(0.02),
                   null_fill = site.chance(0.02);
        // The input or the output short of the alignment of the input's element type.
        const bool misaligned_input = site.chance(0.03), misaligned_output = site.chance(0.03);
        const void* input_pointer = misaligned_input ? site.misaligned(input, vemto_type_size(type)) : input;
        void* output_pointer = misaligned_output ? site.misaligned(output, vemto_type_size(type)) : output;

        site.watch_device(output, output_bytes);
        const vemto_error_t status =
            site.call("vemto_interpolation", interpolation_statuses, call_kind::launching, [&] {
                return vemto_interpolation(site.context(), plan, count, use_cache ? nullptr : targets.data(),
                                           desc, null_input ? nullptr : input_pointer,
                                           null_output ? nullptr : output_pointer,
                                           null_fill ? nullptr : fill.data());
            });
        (void)vemto_destroy_tensor_desc(desc);
        // Right after the null pointers: before the plan's state, the shapes, the type and the
        // caller's pending error.
        if (!null_input && !null_output && !null_fill && (misaligned_input || misaligned_output)) {
            EXPECT_EQ(status, VEMTO_STATUS_INVALID_ARGUMENT);
        }
        if (status != VEMTO_STATUS_SUCCESS) continue;
        // Nothing is located in a flat grid: every output is the fill value.
        const std::vector<unsigned char> written = site.read(output, output_bytes);
        for (size_t offset = 0; offset < output_bytes; offset += bytes) {
            if (std::memcmp(written.data() + offset, fill.data(), bytes) != 0) {
                ADD_FAILURE() << "output element " << offset / bytes << " is not the fill value";
                break;
            }
        }
        site.record_result(output, output_bytes);
    }

    site.call("vemto_destroy_interpolation_plan", destroy_statuses, call_kind::query, [&] {
        return vemto_destroy_interpolation_plan(site.chance(0.5) ? nullptr : site.context(), plan);
    });
}

}  // namespace

VEMTO_RANDOM_API_FAMILY(grid_interpolation, 1, interpolation_call);
