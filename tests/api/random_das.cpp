// Random calls of vemto_das and vemto_das_sparse: element and compute types, 3-D and 4-D input,
// packed and padded layouts, gated and ungated channels, beta blends, and now and then a null,
// mismatched or unsupported argument, an empty axis or an algorithm this build lacks. A success must
// agree with the delay-and-sum reference within the error bounds of its arithmetic (where the drawn
// geometry stays clear of the range and gate thresholds) and leave the guard cells around the
// output as they were.
#include <array>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <vector_functions.h>
#include <vector_types.h>

#include "api/random_api.h"
#include "reference/das_reference.h"
#include "reference/element_conversion.h"

namespace {

using random_api::call_kind;
using random_api::call_site;

// The statuses either entry point may give in this test. They are handed to site.call with every
// call, so a refused call must still return one of them.
const random_api::status_list das_statuses = {
    VEMTO_STATUS_SUCCESS,          VEMTO_STATUS_INVALID_HANDLE,        VEMTO_STATUS_DEVICE_MISMATCH,
    VEMTO_STATUS_INVALID_STATE,    VEMTO_STATUS_NULL_POINTER,          VEMTO_STATUS_INVALID_DIMENSIONS,
    VEMTO_STATUS_INVALID_ARGUMENT, VEMTO_STATUS_UNSUPPORTED_DATA_TYPE, VEMTO_STATUS_CUDA_RUNTIME_ERROR,
    VEMTO_STATUS_ALLOCATION_FAILED};

// A supported element type, and the output type a valid call must name for it (half inputs write
// single precision). The flags steer encoding, read-back and the error model.
struct input_type_info {
    vemto_data_type_t type;
    vemto_data_type_t output;
    bool complex;
    bool half;
    bool wide;  // double precision
};

// Six entries, drawn by index with uniform(0, 5). No integer type appears here, so the integer
// types das_call sometimes passes never drive the reference.
constexpr input_type_info input_types[] = {
    {VEMTO_TYPE_FLOAT32, VEMTO_TYPE_FLOAT32, false, false, false},
    {VEMTO_TYPE_FLOAT16, VEMTO_TYPE_FLOAT32, false, true, false},
    {VEMTO_TYPE_COMPLEX_FLOAT32, VEMTO_TYPE_COMPLEX_FLOAT32, true, false, false},
    {VEMTO_TYPE_COMPLEX_FLOAT16, VEMTO_TYPE_COMPLEX_FLOAT32, true, true, false},
    {VEMTO_TYPE_FLOAT64, VEMTO_TYPE_FLOAT64, false, false, true},
    {VEMTO_TYPE_COMPLEX_FLOAT64, VEMTO_TYPE_COMPLEX_FLOAT64, true, false, true},
};

// Unit roundoffs of one configuration, as the library's arithmetic gives them: single 2^-24, half
// 2^-11 (2^-12 absolute on a fraction below 1), double 2^-53; packing to a lower precision rounds
// each sample once more.
vemto_reference::das_precision precision_of(const input_type_info& info, int compute_type) {
    // Starts from das_precision's own member defaults; each branch overwrites only the units that
    // differ.
    vemto_reference::das_precision p;
    // REDUCED changes only single-precision input, which it rounds to half, and SINGLE changes
    // only double input, which it rounds to single. Any other pairing leaves the type's own
    // precision.
    const bool reduced = compute_type == VEMTO_COMPUTE_REDUCED && !info.half && !info.wide;
    const bool single = compute_type == VEMTO_COMPUTE_SINGLE && info.wide;
    // Half input is read back through half, so its stored values carry no input error (input_unit
    // 0). REDUCED single input is rounded once to half (2^-11). Either way samples interpolate in
    // half and accumulate in single.
    if (info.half || reduced) {
        p.input_unit = reduced ? 0x1p-11 : 0.0;
        p.sample_unit = 0x1p-11;
        p.fraction_error = 0x1p-12;
        p.accumulate_unit = 0x1p-24;
    } else if (info.wide) {
        // Double data under SINGLE is rounded to single once and sampled in single, but still
        // summed at 2^-53. Otherwise everything is double.
        p.input_unit = single ? 0x1p-24 : 0.0;
        p.sample_unit = single ? 0x1p-24 : 0x1p-53;
        p.accumulate_unit = 0x1p-53;
    } else {
        // Single input with the default compute: input_unit and fraction_error keep their default
        // values.
        p.sample_unit = 0x1p-24;
        p.accumulate_unit = 0x1p-24;
    }
    return p;
}

// Algorithm 4 reads complex half (complex-half input, or REDUCED) or TF32: the weight of a tap is
// rounded to half, then (1 - f) w and f w once more, and the fraction to half (2^-12 absolute); or
// the samples and both weights lose their 13 low mantissa bits (2^-10 each). The products are
// exact and summed in single precision. Charged on |w| (|x0| + |x1|) through the input term.
vemto_reference::das_precision sparse_products_precision_of(const input_type_info& info, int compute_type) {
    vemto_reference::das_precision p;
    // Double input with REDUCED also counts as reading half here. Only a success reaches this
    // function, and the success check refuses algorithm 4 on double data anyway.
    const bool reads_half = info.half || compute_type == VEMTO_COMPUTE_REDUCED;
    // Complex-half input charges two half roundings (2^-10), REDUCED single input three (about
    // 1.46e-3) because its samples are packed to half too, and TF32 charges 2·2^-10.
    p.input_unit = reads_half ? (info.half ? 2 : 3) * 0x1p-11 : 2 * 0x1p-10;
    p.sample_unit = 0x1p-24;
    p.fraction_error = reads_half ? 0x1p-12 : 0.0;
    p.accumulate_unit = 0x1p-24;
    return p;
}

// One value in the bytes of an element type (components of a complex value in order).
void encode(vemto_data_type_t type, std::complex<double> value, unsigned char* out) {
    const double parts[2] = {value.real(), value.imag()};
    switch (type) {
        case VEMTO_TYPE_FLOAT32:
        case VEMTO_TYPE_COMPLEX_FLOAT32:
            // One component for the real type and two for the complex type, 4 bytes apart.
            for (int i = 0; i < (type == VEMTO_TYPE_FLOAT32 ? 1 : 2); ++i) {
                const float component = static_cast<float>(parts[i]);
                std::memcpy(out + 4 * i, &component, 4);
            }
            break;
        case VEMTO_TYPE_FLOAT16:
        case VEMTO_TYPE_COMPLEX_FLOAT16:
            for (int i = 0; i < (type == VEMTO_TYPE_FLOAT16 ? 1 : 2); ++i) {
                const uint16_t component = vemto_reference::half_bits_nearest_even(parts[i]);
                std::memcpy(out + 2 * i, &component, 2);
            }
            break;
        case VEMTO_TYPE_FLOAT64:
        case VEMTO_TYPE_COMPLEX_FLOAT64:
            for (int i = 0; i < (type == VEMTO_TYPE_FLOAT64 ? 1 : 2); ++i)
                std::memcpy(out + 8 * i, &parts[i], 8);
            break;
        default:
            // Integer and other types get zero bytes. A success on such a type fails the
            // acceptance check, so its values are never compared.
            std::memset(out, 0, vemto_type_size(type));
            break;
    }
}

// Reads only single and double types. Half and any other type decode to zero, so das_call reads
// half input through half_value instead. The output types a valid call may name are all covered.
std::complex<double> decode(vemto_data_type_t type, const unsigned char* in) {
    switch (type) {
        case VEMTO_TYPE_FLOAT32:
        case VEMTO_TYPE_COMPLEX_FLOAT32: {
            float parts[2] = {0.0f, 0.0f};
            // A real type copies one component, so parts[1] stays 0 and the imaginary part comes
            // back zero.
            std::memcpy(parts, in, vemto_type_size(type));
            return {parts[0], parts[1]};
        }
        case VEMTO_TYPE_FLOAT64:
        case VEMTO_TYPE_COMPLEX_FLOAT64: {
            double parts[2] = {0.0, 0.0};
            std::memcpy(parts, in, vemto_type_size(type));
            return {parts[0], parts[1]};
        }
        default:
            return {0.0, 0.0};
    }
}

// Destroys the descriptor when the holder leaves scope, on every return path of das_call. The
// destroy status is ignored, and destroy is called even if creation left desc null.
struct desc_holder {
    vemto_tensor_desc* desc = nullptr;
    ~desc_holder() { (void)vemto_destroy_tensor_desc(desc); }
};

// Sets or unsets the algorithm-1 tile-size variable for one call and restores it afterwards.
class tile_size_variable {
public:
    // Saves the old value before changing it, so the destructor can put back exactly what was
    // there, or unset the variable if it was absent.
    explicit tile_size_variable(std::optional<std::string> value) {
        if (const char* old = std::getenv(name)) previous_ = std::string(old);
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~tile_size_variable() {
        if (previous_) {
            setenv(name, previous_->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }

private:
    // The environment is shared by the whole process, which is why das_call changes this variable
    // only on a single-thread site.
    static constexpr const char* name = "VEMTO_ALG1_TILE_SIZE";
    std::optional<std::string> previous_;
};

// Narrows to float because the device arrays hold floats. The reference then receives the same
// rounded value.
float draw_float(call_site& site, double low, double high) {
    return static_cast<float>(site.uniform_real(low, high));
}

// Draws one call at random, makes it, and checks the status. On a success it also checks the guard
// cells, the padding between frames and every output value against the reference.
void das_call(call_site& site) {
    // ---- the element types and the problem's extents ----
    const input_type_info& info = input_types[site.uniform(0, 5)];
    // About 3% of calls pass an integer input type while info still describes a float type. A
    // success with such a type is flagged further down.
    const bool odd_input_type = site.chance(0.03);
    const vemto_data_type_t input_type =
        odd_input_type ? site.pick({VEMTO_TYPE_INT16, VEMTO_TYPE_COMPLEX_INT16, VEMTO_TYPE_INT32})
                       : info.type;
    // In 5% of calls the output type is drawn from a list. The draw may still equal info.output,
    // in which case the call is valid.
    const vemto_data_type_t output_type =
        site.chance(0.95) ? info.output
                          : site.pick({VEMTO_TYPE_FLOAT32, VEMTO_TYPE_FLOAT16, VEMTO_TYPE_COMPLEX_FLOAT32,
                                       VEMTO_TYPE_FLOAT64, VEMTO_TYPE_COMPLEX_FLOAT64, VEMTO_TYPE_INT16});
    const bool sparse = site.chance(0.4);
    // Each of channels, events, samples, frames and the point axes is zero in about 3% of draws,
    // which gives an empty axis.
    const int channels = site.chance(0.03) ? 0 : static_cast<int>(site.uniform(1, 5));
    const int events = site.chance(0.03) ? 0 : static_cast<int>(site.uniform(1, 3));
    const int samples = site.chance(0.03) ? 0 : static_cast<int>(site.uniform(6, 32));
    const bool batched = site.chance(0.5);
    // An unbatched call has 3-D input and exactly one frame. Only batched calls get the extra
    // leading frame axis, with 1 to 4 frames.
    const int frames = batched ? (site.chance(0.03) ? 0 : static_cast<int>(site.uniform(1, 4))) : 1;
    std::vector<int64_t> point_shape;
    if (site.chance(0.3)) {
        // In 30% of calls the points form a 2-D grid whose product is the point count: {3, 5}
        // gives 15 points.
        point_shape = {site.uniform(1, 4), site.uniform(1, 6)};
    } else {
        point_shape = {site.chance(0.03) ? 0 : site.uniform(1, 24)};
    }
    int points = 1;
    for (const int64_t extent : point_shape) points *= static_cast<int>(extent);
    // In 5% of sparse calls the count is -1 or 0, which is invalid. rows clamps it to 0, so no
    // delay or weight rows are allocated.
    const int num_sparse = sparse ? (site.chance(0.05) ? static_cast<int>(site.uniform(-1, 0))
                                                       : static_cast<int>(site.uniform(1, 3)))
                                  : 0;
    // A sparse call has num_sparse delay and weight rows per point, and a dense call one row per
    // event.
    const int rows = sparse ? std::max(num_sparse, 0) : events;
    const bool gated = site.chance(0.3);
    // In 5% of calls the compute type comes from 3 to 9, otherwise from 0 to 2.
    const int compute_type =
        site.chance(0.05) ? static_cast<int>(site.uniform(3, 9)) : static_cast<int>(site.uniform(0, 2));
    // Algorithms 2 and 4 keep their channel positions in one table per device, so calls on several
    // threads (several streams) must not overlap: they are drawn only where calls run one at a time.
    const bool sparse_products = site.single_thread() && site.chance(0.2);
    // Sparse-product calls always take algorithm 4. Otherwise 8% draw from the rarer choices,
    // including the invalid -1, and the rest take 0 or 1.
    int algorithm =
        sparse_products     ? 4
        : site.chance(0.08) ? (site.single_thread() ? site.pick<int>({2, 3, 4, -1}) : site.pick<int>({3, -1}))
                            : site.pick<int>({0, 1});
    // Algorithm 2 gets its share of the calls that run alone.
    if (!sparse_products && site.single_thread() && site.chance(0.25)) algorithm = 2;
    // The phase applies only to complex data; real data always passes 0.
    const double phase_per_sample = info.complex ? site.pick<double>({0.0, 0.04, -0.05}) : 0.0;

    // ---- the problem, as the reference sees it ----
    vemto_reference::das_problem problem;
    problem.num_channels = channels;
    problem.num_events = events;
    problem.num_samples = samples;
    problem.batch_size = frames;
    problem.num_points = points;
    problem.num_sparse = std::max(num_sparse, 0);
    problem.phase_per_sample = static_cast<float>(phase_per_sample);
    problem.complex = info.complex;
    std::vector<float3> channel_positions(static_cast<size_t>(channels));
    // Channels lie on the x axis between 0 and 4, with y and z both zero.
    for (float3& position : channel_positions) position = make_float3(draw_float(site, 0, 4), 0.0f, 0.0f);
    std::vector<float4> orientations;
    if (gated) {
        for (int c = 0; c < channels; ++c) {
            // A unit facing vector, so that the gate compares a cosine with w.
            const double x = site.uniform_real(-0.5, 0.5), y = site.uniform_real(-0.5, 0.5);
            const double norm = std::sqrt(x * x + y * y + 1.0);
            orientations.push_back(make_float4(static_cast<float>(x / norm), static_cast<float>(y / norm),
                                               static_cast<float>(1.0 / norm), draw_float(site, -0.5, 0.9)));
        }
    }
    std::vector<float3> point_positions(static_cast<size_t>(points));
    for (float3& point : point_positions) {
        // Depth runs from 1 to max(2, 0.6·samples). With 20 samples that is up to 12, so depth
        // grows with the trace length.
        point = make_float3(draw_float(site, 0, 4), draw_float(site, -2, 2),
                            draw_float(site, 1, std::max(2.0, samples * 0.6)));
    }
    // One delay and one weight per row and point, so 2 rows and 15 points give 30 of each.
    std::vector<float> delays(static_cast<size_t>(rows) * points), weights(delays.size());
    for (float& delay : delays) delay = draw_float(site, -3, 3);
    for (float& weight : weights) weight = draw_float(site, -1, 1);
    std::vector<int> indices(sparse ? delays.size() : 0);
    // The draw includes -1 and events, one step past either end of the event range, so
    // out-of-range indices are exercised.
    for (int& index : indices) index = static_cast<int>(site.uniform(-1, events));
    // The reference receives the float-rounded positions, delays and weights, exactly the numbers
    // the device sees.
    for (const float3& c : channel_positions) problem.channel_positions.push_back({c.x, c.y, c.z});
    for (const float4& o : orientations) problem.channel_orientations.push_back({o.x, o.y, o.z, o.w});
    for (const float3& q : point_positions) problem.points.push_back({q.x, q.y, q.z});
    problem.point_delays.assign(delays.begin(), delays.end());
    problem.point_weights.assign(weights.begin(), weights.end());
    problem.sparse_indices = indices;

    // ---- the input on the device: dense, or with padding after each event's trace ----
    const int64_t event_padding = site.chance(0.3) ? site.uniform(1, 3) : 0;
    // Sample stride 2 appears in 2% of calls, and a success with it fails the acceptance check.
    const int64_t sample_stride = site.chance(0.02) ? 2 : 1;
    // For example, 10 samples with padding 2 give event stride 12. With 3 events the channel
    // stride is 36, and with 4 channels the frame stride is 144.
    const int64_t event_stride = samples * sample_stride + event_padding;
    const int64_t channel_stride = events * event_stride;
    const int64_t frame_stride = channels * channel_stride;
    // At least one byte per element and at least one element overall, so the buffer is never
    // empty, even with a zero extent.
    const size_t input_size = std::max<size_t>(vemto_type_size(input_type), 1);
    const size_t input_elements = static_cast<size_t>(std::max<int64_t>(frames * frame_stride, 1));
    std::vector<unsigned char> input_bytes(input_elements * input_size);
    // The reference input is packed in frame, channel, event, sample order, without the padding or
    // stride gaps.
    problem.input.assign(static_cast<size_t>(frames) * channels * events * samples, {0.0, 0.0});
    // Every element is filled with a random value, padding included, not just the trace samples.
    for (size_t i = 0; i < input_elements; ++i) {
        encode(input_type, {site.exact_value(), info.complex ? site.exact_value() : 0.0},
               input_bytes.data() + i * input_size);
    }
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            for (int e = 0; e < events; ++e)
                for (int s = 0; s < samples; ++s) {
                    // at is the strided position in the device buffer and cell the packed position
                    // in the reference. For example, f=0, c=1, e=2, s=3 with the strides above
                    // gives at = 36 + 24 + 3 = 63.
                    const size_t at = static_cast<size_t>(f * frame_stride + c * channel_stride +
                                                          e * event_stride + s * sample_stride);
                    const size_t cell = ((static_cast<size_t>(f) * channels + c) * events + e) * samples + s;
                    // Read back through the element type: the values are exact in every one of them.
                    if (info.half) {
                        uint16_t parts[2] = {0, 0};
                        std::memcpy(parts, input_bytes.data() + at * input_size, input_size);
                        problem.input[cell] = {vemto_reference::half_value(parts[0]),
                                               info.complex ? vemto_reference::half_value(parts[1]) : 0.0};
                    } else if (input_type == info.type) {
                        problem.input[cell] = decode(input_type, input_bytes.data() + at * input_size);
                    }
                }

    // ---- descriptors ----
    std::vector<int64_t> input_dims{channels, events, samples};
    // Strides are listed in the same axis order as the extents. A batched call puts the frame axis
    // first in both.
    std::vector<int64_t> input_strides{channel_stride, event_stride, sample_stride};
    if (batched) {
        input_dims.insert(input_dims.begin(), frames);
        input_strides.insert(input_strides.begin(), frame_stride);
    }
    // Only a batched output gets 1 to 3 spare cells after each frame of points.
    const int64_t output_frame_padding = batched && site.chance(0.3) ? site.uniform(1, 3) : 0;
    const int64_t output_frame_stride = points + output_frame_padding;
    std::vector<int64_t> output_dims = point_shape;
    // Row-major strides over the point axes: {3, 5} gives strides {5, 1}.
    std::vector<int64_t> output_strides(output_dims.size());
    int64_t stride = 1;
    for (size_t axis = output_dims.size(); axis-- > 0;) {
        output_strides[axis] = stride;
        stride *= output_dims[axis];
    }
    bool frames_differ = false;
    if (batched) {
        // In 3% of batched calls the output describes one frame more than the input has, and a
        // success on that call is flagged.
        const int64_t described_frames = site.chance(0.03) ? frames + 1 : frames;
        frames_differ = described_frames != frames;
        output_dims.insert(output_dims.begin(), described_frames);
        output_strides.insert(output_strides.begin(), output_frame_stride);
    }
    desc_holder input_desc, output_desc;
    // Creation must succeed even for integer types, mismatched frames and zero extents. Only the
    // DAS call itself is expected to refuse them.
    EXPECT_EQ(vemto_create_tensor_desc(&input_desc.desc, static_cast<int64_t>(input_dims.size()),
                                       input_dims.data(), input_strides.data(), input_type),
              VEMTO_STATUS_SUCCESS);
    EXPECT_EQ(vemto_create_tensor_desc(&output_desc.desc, static_cast<int64_t>(output_dims.size()),
                                       output_dims.data(), output_strides.data(), output_type),
              VEMTO_STATUS_SUCCESS);

    // ---- device arrays; the output has guard cells on both sides ----
    constexpr size_t guard_cells = 5;
    const size_t output_size = std::max<size_t>(vemto_type_size(output_type), 1);
    // Every frame occupies output_frame_stride cells, padding included. For example, 15 points,
    // padding 2 and 3 frames give 51 cells.
    const size_t output_cells = static_cast<size_t>(std::max<int64_t>(frames * output_frame_stride, 1));
    std::vector<unsigned char> output_bytes((output_cells + 2 * guard_cells) * output_size);
    std::vector<std::complex<double>> initial(output_cells);
    // The guard cells and the padding between frames get random values too. initial keeps only the
    // cells between the guards, for the beta blend and the padding check.
    for (size_t i = 0; i < output_cells + 2 * guard_cells; ++i) {
        const std::complex<double> value{site.exact_value(), info.complex ? site.exact_value() : 0.0};
        encode(output_type, value, output_bytes.data() + i * output_size);
        if (i >= guard_cells && i < guard_cells + output_cells) initial[i - guard_cells] = value;
    }
    unsigned char* output_block = site.device_copy(output_bytes);
    // The output pointer skips the leading guard cells, so the call should write nothing before
    // it.
    void* output = output_block + guard_cells * output_size;
    const void* input = site.device_copy(input_bytes);
    const float3* channel_array = site.device_copy(channel_positions);
    // An ungated call passes a null orientation array. No null_array draw ever targets this array.
    const float4* orientation_array = gated ? site.device_copy(orientations) : nullptr;
    const float3* point_array = site.device_copy(point_positions);
    const float* delay_array = site.device_copy(delays);
    const float* weight_array = site.device_copy(weights);
    const int* index_array = sparse ? site.device_copy(indices) : nullptr;

    // Beta is zero in half the calls. It is encoded in the output type into 16 bytes, which is
    // room for a complex double.
    const std::complex<double> beta_value =
        site.chance(0.5) ? std::complex<double>{0.0, 0.0}
                         : std::complex<double>{site.exact_value(), info.complex ? site.exact_value() : 0.0};
    unsigned char beta[16] = {};
    encode(output_type, beta_value, beta);

    // ---- now and then one argument goes wrong ----
    vemto_context* context = site.chance(0.02) ? nullptr : site.context();
    const bool null_input_desc = site.chance(0.02), null_output_desc = site.chance(0.02);
    // Draws 0 to 5 null out one of the data arrays, 6 the index array and 7 beta.
    const int null_array = site.chance(0.1) ? static_cast<int>(site.uniform(0, 7)) : -1;
    // A null beta is not counted in null_data, so such a call has no single required status.
    const void* beta_pointer = null_array == 7 ? nullptr : beta;
    // One array short of the alignment it is read or written with: positions, points, delays,
    // weights and indices 4 bytes, orientations 16, input and output their element sizes.
    const int misaligned_array = site.chance(0.05) ? static_cast<int>(site.uniform(0, 7)) : -1;
    // Draws 6 and 7 count only when the array exists, that is for a sparse call or a gated call.
    bool misaligned = true;
    switch (misaligned_array) {
        case 0:
            channel_array = site.misaligned(channel_array, 4);
            break;
        case 1:
            input = site.misaligned(input, input_size);
            break;
        case 2:
            point_array = site.misaligned(point_array, 4);
            break;
        case 3:
            delay_array = site.misaligned(delay_array, 4);
            break;
        case 4:
            weight_array = site.misaligned(weight_array, 4);
            break;
        case 5:
            output = site.misaligned(output, output_size);
            break;
        case 6:
            if (sparse) index_array = site.misaligned(index_array, 4);
            misaligned = sparse;
            break;
        case 7:
            if (gated) orientation_array = site.misaligned(orientation_array, 16);
            misaligned = gated;
            break;
        default:
            misaligned = false;
            break;
    }
    std::optional<std::string> tile_size;
    // Only single-thread sites set the tile size, because the environment is shared by every
    // thread. The values include the invalid strings "0", "-4", "abc" and the empty string.
    const bool set_tile_size = site.single_thread() && site.chance(0.05);
    if (set_tile_size)
        tile_size = site.pick<const char*>({"1", "2", "4", "8", "16", "3", "0", "-4", "abc", ""});

    // A status is demanded only where one cause decides it, checked in the order handle, nulls,
    // alignment. Any other refusal is judged later by the acceptance check.
    std::optional<vemto_error_t> expected;
    // Draw 6 counts as a null argument only for sparse calls, because a dense call has no index
    // array to null.
    const bool null_data = (null_array >= 0 && null_array <= 5) || (sparse && null_array == 6);
    if (context == nullptr) {
        expected = VEMTO_STATUS_INVALID_HANDLE;
    } else if (null_input_desc || null_output_desc || null_data) {
        expected = VEMTO_STATUS_NULL_POINTER;
    } else if (misaligned) {
        expected = VEMTO_STATUS_INVALID_ARGUMENT;
    }

    // The whole block is registered, guard cells included.
    site.watch_device(output_block, output_bytes.size());
    // Inside the lambda, the tile-size variable is restored as soon as the call returns, before
    // any checks run.
    const vemto_error_t status = [&] {
        const tile_size_variable variable(set_tile_size ? tile_size : std::nullopt);
        // Replaces the one array whose draw index matches with null and passes every other array
        // through unchanged.
        const auto pass = [&](int index, auto* pointer) { return null_array == index ? nullptr : pointer; };
        return site.call(sparse ? "vemto_das_sparse" : "vemto_das", das_statuses, call_kind::launching, [&] {
            const vemto_tensor_desc* in = null_input_desc ? nullptr : input_desc.desc;
            const vemto_tensor_desc* out = null_output_desc ? nullptr : output_desc.desc;
            const auto compute = static_cast<vemto_compute_type_t>(compute_type);
            const auto chosen = static_cast<vemto_das_algorithm_t>(algorithm);
            if (sparse) {
                // The sparse entry point also takes num_sparse and the index array; the rest of
                // its arguments are the same as vemto_das.
                return vemto_das_sparse(
                    context, pass(0, channel_array), orientation_array, static_cast<float>(phase_per_sample),
                    in, pass(1, input), pass(2, point_array), pass(3, delay_array), pass(4, weight_array),
                    num_sparse, pass(6, index_array), beta_pointer, out, pass(5, output), compute, chosen);
            }
            return vemto_das(context, pass(0, channel_array), orientation_array,
                             static_cast<float>(phase_per_sample), in, pass(1, input), pass(2, point_array),
                             pass(3, delay_array), pass(4, weight_array), beta_pointer, out, pass(5, output),
                             compute, chosen);
        });
    }();
    if (expected) {
        EXPECT_EQ(status, *expected);
    }
    // A refused call ends here; beyond the expected status, nothing else is checked.
    if (status != VEMTO_STATUS_SUCCESS) return;

    // ---- a success: the arguments were all as the header asks, and the numbers agree ----
    // Algorithm 2: 4-D single or half data of vemto_das only; algorithm 4: complex single or half
    // data of vemto_das only.
    const bool warp_cooperative_accepted = algorithm == 2 && !sparse && batched && !info.wide;
    const bool sparse_products_accepted = algorithm == 4 && !sparse && info.complex && !info.wide;
    // Any of these conditions on a successful call means the library accepted arguments it should
    // have refused.
    EXPECT_FALSE(
        odd_input_type || misaligned || frames_differ || sample_stride != 1 || output_type != info.output ||
        (sparse && num_sparse < 1) ||
        (algorithm != 0 && algorithm != 1 && !warp_cooperative_accepted && !sparse_products_accepted))
        << "accepted a call that vemto.h refuses";
    const std::vector<unsigned char> written = site.read(output_block, output_bytes.size());
    // Walks from both ends at once: the leading and trailing guard bytes must match what was
    // uploaded.
    for (size_t i = 0; i < guard_cells * output_size; ++i) {
        ASSERT_EQ(written[i], output_bytes[i]) << "wrote before the output";
        ASSERT_EQ(written[written.size() - 1 - i], output_bytes[output_bytes.size() - 1 - i])
            << "wrote past the output";
    }
    // Algorithm 4 has its own error model, and every other algorithm uses the type's general one.
    vemto_reference::das_precision precision =
        algorithm == 4 ? sparse_products_precision_of(info, compute_type) : precision_of(info, compute_type);
    // Algorithm 2 carries the sample fraction in half precision (2^-12 absolute).
    if (algorithm == 2) precision.fraction_error = 0x1p-12;
    const vemto_reference::das_expectation reference = vemto_reference::das_reference(problem, precision);
    // If a tap lies near a range or gate threshold, or an angle exceeds π, the values are not
    // compared. The guard cells and frame padding are still checked.
    const bool comparable = reference.taps_near_thresholds == 0 && reference.largest_angle <= M_PI;
    for (int f = 0; f < frames; ++f) {
        // Visits every cell of every frame, the padding after the points included.
        for (int64_t p = 0; p < output_frame_stride; ++p) {
            const size_t cell = static_cast<size_t>(f * output_frame_stride + p);
            const unsigned char* got_bytes = written.data() + (guard_cells + cell) * output_size;
            // A padding cell between frames must keep the exact bytes it was uploaded with.
            if (p >= points) {
                ASSERT_EQ(0, std::memcmp(got_bytes, output_bytes.data() + (guard_cells + cell) * output_size,
                                         output_size))
                    << "wrote between two frames";
                continue;
            }
            if (!comparable) continue;
            // The reference sums are packed without padding. For example, f=1, 15 points and p=4
            // give sum index 19, while the output cell is 1·17 + 4 = 21 when the padding is 2.
            const size_t sum_index = static_cast<size_t>(f) * points + static_cast<size_t>(p);
            const std::complex<double> got = decode(output_type, got_bytes);
            // The expected value blends the reference sum with beta times the cell's initial
            // value, and the bound adds the blend's own rounding at the accumulate unit.
            const std::complex<double> want =
                vemto_reference::blend_with_beta(reference.sums[sum_index], beta_value, initial[cell]);
            const double bound = vemto_reference::blend_error_bound(reference.error_bounds[sum_index],
                                                                    reference.sums[sum_index], beta_value,
                                                                    initial[cell], precision.accumulate_unit);
            ASSERT_LE(std::abs(got - want), bound)
                << "frame " << f << ", point " << p << ": got " << got << ", want " << want;
        }
    }
    // Called only after every check above has passed.
    site.record_result(output_block, output_bytes.size());
}

}  // namespace

// Registers das_call as the delay_and_sum family.
VEMTO_RANDOM_API_FAMILY(delay_and_sum, 4, das_call);
