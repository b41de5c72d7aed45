// Random calls of the runtime core: element sizes, status texts, descriptors, contexts and their
// streams, devices and events, with null and out-of-range arguments now and then. Where the
// header fixes the answer, the exact status is demanded; out-pointers of refused calls stay as
// they were.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "api/random_api.h"

namespace {

using random_api::call_kind;
using random_api::call_site;

size_t documented_size(int32_t type) {
    switch (type) {
        case VEMTO_TYPE_FLOAT32:
            return 4;
        case VEMTO_TYPE_FLOAT16:
            return 2;
        case VEMTO_TYPE_COMPLEX_FLOAT32:
            return 8;
        case VEMTO_TYPE_COMPLEX_FLOAT16:
            return 4;
        case VEMTO_TYPE_INT32:
            return 4;
        case VEMTO_TYPE_COMPLEX_INT32:
            return 8;
        case VEMTO_TYPE_INT16:
            return 2;
        case VEMTO_TYPE_COMPLEX_INT16:
            return 4;
        case VEMTO_TYPE_FLOAT64:
            return 8;
        case VEMTO_TYPE_COMPLEX_FLOAT64:
            return 16;
        default:
            return 0;
    }
}

int32_t draw_int32(call_site& site, int64_t low, int64_t high) {
    if (site.chance(0.1)) return static_cast<int32_t>(static_cast<uint32_t>(site.rng()()));
    return static_cast<int32_t>(site.uniform(low, high));
}

void type_size_and_text(call_site& site) {
    const int32_t type = draw_int32(site, -2, 20);
    EXPECT_EQ(vemto_type_size(static_cast<vemto_data_type_t>(type)), documented_size(type)) << type;
    const int32_t status = draw_int32(site, -2, 110);
    const char* text = vemto_error_string(static_cast<vemto_error_t>(status));
    ASSERT_NE(text, nullptr) << status;
    const bool named = (status >= 0 && status <= 7) || (status >= 10 && status <= 13) ||
                       (status >= 20 && status <= 23) || (status >= 30 && status <= 34) ||
                       (status >= 40 && status <= 43) || (status >= 50 && status <= 52) ||
                       (status >= 60 && status <= 63) || status == 100 || status == 101;
    // Codes 5 to 7 and 13 exist in the enumeration; only some of them have texts of their own.
    if (!named) {
        EXPECT_STREQ(text, "Unrecognized error code") << status;
    }
}

void tensor_descriptor(call_site& site) {
    const int64_t rank = site.chance(0.1) ? site.pick<int64_t>({0, -1, -5}) : site.uniform(1, 6);
    std::vector<int64_t> dims(8), strides(8);
    for (int64_t& extent : dims) extent = site.chance(0.05) ? -site.uniform(1, 3) : site.uniform(0, 9);
    for (int64_t& stride : strides) stride = site.uniform(-20, 20);
    const bool null_dims = site.chance(0.05), null_strides = site.chance(0.3), null_out = site.chance(0.05);
    const int32_t type = site.chance(0.9) ? site.pick<int32_t>({0, 2, 4, 6, 10, 11, 14, 15, 16, 17})
                                          : draw_int32(site, -2, 20);
    vemto_tensor_desc* const untouched = reinterpret_cast<vemto_tensor_desc*>(uintptr_t{0x1234});
    vemto_tensor_desc* desc = untouched;
    site.watch_host(&desc, sizeof desc);
    std::optional<vemto_error_t> expected;
    bool negative_extent = false;
    for (int64_t axis = 0; axis < std::min<int64_t>(rank, 8); ++axis) negative_extent |= dims[axis] < 0;
    if (null_out || rank <= 0 || null_dims || negative_extent) {
        expected = VEMTO_STATUS_INVALID_ARGUMENT;
    } else if (documented_size(type) == 0) {
        expected = VEMTO_STATUS_UNSUPPORTED_DATA_TYPE;
    } else {
        expected = VEMTO_STATUS_SUCCESS;
    }
    const vemto_error_t status =
        site.call("vemto_create_tensor_desc",
                  {VEMTO_STATUS_SUCCESS, VEMTO_STATUS_INVALID_ARGUMENT, VEMTO_STATUS_UNSUPPORTED_DATA_TYPE,
                   VEMTO_STATUS_ALLOCATION_FAILED},
                  call_kind::query, [&] {
                      return vemto_create_tensor_desc(
                          null_out ? nullptr : &desc, rank, null_dims ? nullptr : dims.data(),
                          null_strides ? nullptr : strides.data(), static_cast<vemto_data_type_t>(type));
                  });
    EXPECT_EQ(status, *expected) << "rank " << rank << ", type " << type;
    if (status == VEMTO_STATUS_SUCCESS) {
        EXPECT_NE(desc, untouched);
        EXPECT_NE(desc, nullptr);
        EXPECT_EQ(site.call("vemto_destroy_tensor_desc", {VEMTO_STATUS_SUCCESS}, call_kind::query,
                            [&] { return vemto_destroy_tensor_desc(desc); }),
                  VEMTO_STATUS_SUCCESS);
    }
    EXPECT_EQ(site.call("vemto_destroy_tensor_desc", {VEMTO_STATUS_SUCCESS}, call_kind::query,
                        [&] { return vemto_destroy_tensor_desc(nullptr); }),
              VEMTO_STATUS_SUCCESS);
}

void streams(call_site& site) {
    vemto_context* context = site.chance(0.2) ? nullptr : site.context();
    if (site.chance(0.5)) {
        const vemto_error_t status =
            site.call("vemto_set_stream",
                      {VEMTO_STATUS_SUCCESS, VEMTO_STATUS_INVALID_HANDLE, VEMTO_STATUS_CUBLAS_ERROR,
                       VEMTO_STATUS_CUSOLVER_ERROR},
                      call_kind::query, [&] { return vemto_set_stream(context, site.stream()); });
        EXPECT_EQ(status, context == nullptr ? VEMTO_STATUS_INVALID_HANDLE : VEMTO_STATUS_SUCCESS);
    }
    const bool null_out = site.chance(0.2);
    cudaStream_t const untouched = reinterpret_cast<cudaStream_t>(uintptr_t{0x77});
    cudaStream_t stream = untouched;
    site.watch_host(&stream, sizeof stream);
    const vemto_error_t status = site.call(
        "vemto_get_stream", {VEMTO_STATUS_SUCCESS, VEMTO_STATUS_INVALID_HANDLE, VEMTO_STATUS_NULL_POINTER},
        call_kind::query, [&] { return vemto_get_stream(context, null_out ? nullptr : &stream); });
    EXPECT_EQ(status, context == nullptr ? VEMTO_STATUS_INVALID_HANDLE
                      : null_out         ? VEMTO_STATUS_NULL_POINTER
                                         : VEMTO_STATUS_SUCCESS);
    if (status == VEMTO_STATUS_SUCCESS) {
        EXPECT_EQ(stream, site.stream());
    }
}

void devices(call_site& site) {
    int32_t count = -1;
    const bool null_count = site.chance(0.1);
    site.watch_host(&count, sizeof count);
    const vemto_error_t counted =
        site.call("vemto_device_count",
                  {VEMTO_STATUS_SUCCESS, VEMTO_STATUS_NULL_POINTER, VEMTO_STATUS_CUDA_RUNTIME_ERROR},
                  call_kind::query, [&] { return vemto_device_count(null_count ? nullptr : &count); });
    EXPECT_EQ(counted, null_count ? VEMTO_STATUS_NULL_POINTER : VEMTO_STATUS_SUCCESS);
    int known_count = 0;
    ASSERT_EQ(cudaGetDeviceCount(&known_count), cudaSuccess);
    if (counted == VEMTO_STATUS_SUCCESS) {
        EXPECT_EQ(count, known_count);
    }

    int32_t device = -1;
    const bool null_device = site.chance(0.2);
    site.watch_host(&device, sizeof device);
    const vemto_error_t got =
        site.call("vemto_device_get",
                  {VEMTO_STATUS_SUCCESS, VEMTO_STATUS_NULL_POINTER, VEMTO_STATUS_CUDA_RUNTIME_ERROR},
                  call_kind::query, [&] { return vemto_device_get(null_device ? nullptr : &device); });
    EXPECT_EQ(got, null_device ? VEMTO_STATUS_NULL_POINTER : VEMTO_STATUS_SUCCESS);
    int current = -1;
    ASSERT_EQ(cudaGetDevice(&current), cudaSuccess);
    if (got == VEMTO_STATUS_SUCCESS) {
        EXPECT_EQ(device, current);
    }

    // Only the current device is set validly: the other thread's context lives on it too.
    const int32_t ordinal = site.chance(0.5) ? current : draw_int32(site, -3, known_count + 3);
    const bool valid = ordinal >= 0 && ordinal < known_count;
    if (valid && ordinal != current && !site.single_thread()) return;
    const vemto_error_t set =
        site.call("vemto_device_set",
                  {VEMTO_STATUS_SUCCESS, VEMTO_STATUS_INVALID_DEVICE, VEMTO_STATUS_CUDA_RUNTIME_ERROR},
                  call_kind::query, [&] { return vemto_device_set(ordinal); });
    EXPECT_EQ(set, valid ? VEMTO_STATUS_SUCCESS : VEMTO_STATUS_INVALID_DEVICE) << ordinal;
    int after = -1;
    ASSERT_EQ(cudaGetDevice(&after), cudaSuccess);
    EXPECT_EQ(after, valid ? ordinal : current);
    if (after != current) {
        ASSERT_EQ(cudaSetDevice(current), cudaSuccess);
    }
}

void events(call_site& site) {
    const random_api::status_list create_statuses = {VEMTO_STATUS_SUCCESS, VEMTO_STATUS_NULL_POINTER,
                                                     VEMTO_STATUS_CUDA_RUNTIME_ERROR};
    if (site.chance(0.1)) {
        EXPECT_EQ(site.call("vemto_event_create", create_statuses, call_kind::query,
                            [&] { return vemto_event_create(nullptr); }),
                  VEMTO_STATUS_NULL_POINTER);
    }
    cudaEvent_t start = nullptr, stop = nullptr;
    ASSERT_EQ(site.call("vemto_event_create", create_statuses, call_kind::query,
                        [&] { return vemto_event_create(&start); }),
              VEMTO_STATUS_SUCCESS);
    ASSERT_EQ(site.call("vemto_event_create", create_statuses, call_kind::query,
                        [&] { return vemto_event_create(&stop); }),
              VEMTO_STATUS_SUCCESS);

    const random_api::status_list record_statuses = {
        VEMTO_STATUS_SUCCESS,         VEMTO_STATUS_INVALID_HANDLE, VEMTO_STATUS_INVALID_ARGUMENT,
        VEMTO_STATUS_DEVICE_MISMATCH, VEMTO_STATUS_INVALID_STATE,  VEMTO_STATUS_CUDA_RUNTIME_ERROR};
    bool recorded[2] = {false, false};
    const cudaEvent_t pair[2] = {start, stop};
    for (int which = 0; which < 2; ++which) {
        if (!site.chance(0.8)) continue;
        vemto_context* context = site.chance(0.1) ? nullptr : site.context();
        const bool null_event = site.chance(0.1);
        const vemto_error_t status = site.call("vemto_event_record", record_statuses, call_kind::query, [&] {
            return vemto_event_record(context, null_event ? nullptr : pair[which]);
        });
        EXPECT_EQ(status, context == nullptr ? VEMTO_STATUS_INVALID_HANDLE
                          : null_event       ? VEMTO_STATUS_INVALID_ARGUMENT
                                             : VEMTO_STATUS_SUCCESS);
        recorded[which] = status == VEMTO_STATUS_SUCCESS;
    }
    const bool null_sync = site.chance(0.1);
    EXPECT_EQ(
        site.call("vemto_event_synchronize",
                  {VEMTO_STATUS_SUCCESS, VEMTO_STATUS_INVALID_ARGUMENT, VEMTO_STATUS_CUDA_RUNTIME_ERROR},
                  call_kind::query, [&] { return vemto_event_synchronize(null_sync ? nullptr : stop); }),
        null_sync ? VEMTO_STATUS_INVALID_ARGUMENT : VEMTO_STATUS_SUCCESS);

    float milliseconds = -1.0f;
    const bool null_out = site.chance(0.1), null_start = site.chance(0.1);
    site.watch_host(&milliseconds, sizeof milliseconds);
    const vemto_error_t timed =
        site.call("vemto_event_elapsed_time",
                  {VEMTO_STATUS_SUCCESS, VEMTO_STATUS_NULL_POINTER, VEMTO_STATUS_INVALID_ARGUMENT,
                   VEMTO_STATUS_CUDA_RUNTIME_ERROR},
                  call_kind::query, [&] {
                      return vemto_event_elapsed_time(null_start ? nullptr : start, stop,
                                                      null_out ? nullptr : &milliseconds);
                  });
    const bool both_recorded = recorded[0] && recorded[1];
    // The stop event completed when it was waited for; a start recorded before it completed too.
    // Without the wait the runtime may still be working on them.
    if (null_out) {
        EXPECT_EQ(timed, VEMTO_STATUS_NULL_POINTER);
    } else if (null_start) {
        EXPECT_EQ(timed, VEMTO_STATUS_INVALID_ARGUMENT);
    } else if (!both_recorded) {
        EXPECT_EQ(timed, VEMTO_STATUS_CUDA_RUNTIME_ERROR);
    } else if (!null_sync) {
        EXPECT_EQ(timed, VEMTO_STATUS_SUCCESS);
    }
    if (timed == VEMTO_STATUS_SUCCESS) {
        EXPECT_GE(milliseconds, 0.0f);
    }

    for (cudaEvent_t event : {start, stop, cudaEvent_t{nullptr}}) {
        EXPECT_EQ(site.call("vemto_event_destroy", {VEMTO_STATUS_SUCCESS, VEMTO_STATUS_CUDA_RUNTIME_ERROR},
                            call_kind::query, [&] { return vemto_event_destroy(event); }),
                  VEMTO_STATUS_SUCCESS);
    }
}

void contexts(call_site& site) {
    const bool null_out = site.chance(0.2);
    vemto_context* context = nullptr;
    const vemto_error_t created =
        site.call("vemto_create",
                  {VEMTO_STATUS_SUCCESS, VEMTO_STATUS_NULL_POINTER, VEMTO_STATUS_ALLOCATION_FAILED,
                   VEMTO_STATUS_INSUFFICIENT_COMPUTE_CAPABILITY, VEMTO_STATUS_CUDA_DRIVER_ERROR,
                   VEMTO_STATUS_CUDA_RUNTIME_ERROR, VEMTO_STATUS_CUBLAS_ERROR, VEMTO_STATUS_CUSOLVER_ERROR},
                  call_kind::query, [&] { return vemto_create(null_out ? nullptr : &context); });
    EXPECT_EQ(created, null_out ? VEMTO_STATUS_NULL_POINTER : VEMTO_STATUS_SUCCESS);
    const random_api::status_list destroy_statuses = {VEMTO_STATUS_SUCCESS, VEMTO_STATUS_INVALID_HANDLE,
                                                      VEMTO_STATUS_CUBLAS_ERROR, VEMTO_STATUS_CUSOLVER_ERROR};
    if (created == VEMTO_STATUS_SUCCESS) {
        EXPECT_NE(context, nullptr);
        EXPECT_EQ(site.call("vemto_destroy", destroy_statuses, call_kind::query,
                            [&] { return vemto_destroy(context); }),
                  VEMTO_STATUS_SUCCESS);
    }
    EXPECT_EQ(site.call("vemto_destroy", destroy_statuses, call_kind::query,
                        [&] { return vemto_destroy(nullptr); }),
              VEMTO_STATUS_INVALID_HANDLE);
}

void core_call(call_site& site) {
    switch (site.uniform(0, 5)) {
        case 0:
            return type_size_and_text(site);
        case 1:
            return tensor_descriptor(site);
        case 2:
            return streams(site);
        case 3:
            return devices(site);
        case 4:
            return events(site);
        default:
            return contexts(site);
    }
}

}  // namespace

VEMTO_RANDOM_API_FAMILY(runtime_core, 3, core_call);
