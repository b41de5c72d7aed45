/* libvemto: array signal processing and tensor operations on NVIDIA GPUs.
 *
 * Every function has C linkage. Each returns a vemto_error_t and delivers its results through
 * out-pointers, except vemto_error_string and vemto_type_size. Data arrays live in device memory
 * and are described by tensor descriptors; operations enqueue their work on the stream bound to the
 * context and return without waiting for the device.
 *
 * Rules every function keeps at this boundary:
 * - A null pointer that a call must read or write answers VEMTO_STATUS_NULL_POINTER before any
 *   work: descriptors, out-pointers and the device arrays of an operation alike (the data pointers
 *   are tested right after the descriptors). Only pointers documented as optional may be null.
 * - A call that answers an error leaves its outputs (device arrays and out-pointers) as they were.
 * - A runtime failure of the library's own CUDA calls is taken off the calling thread before the
 *   call returns: cudaGetLastError() afterwards does not report it.
 * - An operation that enqueues device work (vemto_contiguous_copy, vemto_das, vemto_das_sparse)
 *   refuses to start while a runtime error left by the caller is pending on the calling thread:
 *   after all its argument checks, and before it allocates or enqueues anything, it answers
 *   VEMTO_STATUS_CUDA_RUNTIME_ERROR, writes nothing and leaves that error for the caller to read.
 * - Every operation (and vemto_event_record) refuses a context with VEMTO_STATUS_INVALID_STATE,
 *   before any work, once its device has been reset (cudaDeviceReset) since the context was made:
 *   the reset freed the context's scratch memory, whose addresses the runtime may have given to
 *   the caller since. Such a context is good only for vemto_destroy.
 * - Host exceptions never cross the interface: an exhausted host heap is
 *   VEMTO_STATUS_ALLOCATION_FAILED, anything unexpected VEMTO_STATUS_INTERNAL_ERROR.
 *
 * Environment: VEMTO_ALG1_TILE_SIZE, read by every vemto_das and vemto_das_sparse call of
 * algorithm 1, sets the frames each thread processes (see vemto_das). */
#ifndef VEMTO_H
#define VEMTO_H

#include <stddef.h>
#include <stdint.h>

#include <cuda_runtime_api.h>
#include <vector_types.h>

#if defined(_WIN32)
#define VEMTO_API
#else
#define VEMTO_API __attribute__((visibility("default")))
#endif

/* The enumerations are 32-bit signed integers. C++ callers (and the library itself) see them
 * with that fixed underlying type, so that every 32-bit value a C caller passes is a valid value
 * of the type, also the values the functions answer as unknown. */
#ifdef __cplusplus
#define VEMTO_ENUM_INT32 : int32_t
#else
#define VEMTO_ENUM_INT32
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes -------------------------------------------------------------------------- */

typedef enum vemto_error_t VEMTO_ENUM_INT32 {
    VEMTO_STATUS_SUCCESS = 0,
    VEMTO_STATUS_INVALID_ARGUMENT = 1,
    VEMTO_STATUS_INVALID_DIMENSIONS = 2,
    VEMTO_STATUS_UNSUPPORTED_DATA_TYPE = 3,
    VEMTO_STATUS_NULL_POINTER = 4,
    VEMTO_STATUS_INVALID_HANDLE = 5,
    VEMTO_STATUS_NOT_CONTIGUOUS = 6,
    VEMTO_STATUS_EXTENT_TOO_LARGE = 7,
    VEMTO_STATUS_ALLOCATION_FAILED = 10,
    VEMTO_STATUS_INSUFFICIENT_DEVICE_MEMORY = 11,
    VEMTO_STATUS_INSUFFICIENT_HOST_MEMORY = 12,
    VEMTO_STATUS_INVALID_DEVICE = 13,
    VEMTO_STATUS_DEVICE_NOT_SUPPORTED = 20,
    VEMTO_STATUS_INSUFFICIENT_COMPUTE_CAPABILITY = 21,
    VEMTO_STATUS_DEVICE_NOT_AVAILABLE = 22,
    VEMTO_STATUS_DEVICE_MISMATCH = 23,
    VEMTO_STATUS_CUDA_DRIVER_ERROR = 30,
    VEMTO_STATUS_CUDA_RUNTIME_ERROR = 31,
    VEMTO_STATUS_KERNEL_LAUNCH_FAILED = 32,
    VEMTO_STATUS_SYNCHRONIZATION_FAILED = 33,
    VEMTO_STATUS_MEMORY_COPY_FAILED = 34,
    VEMTO_STATUS_CUBLAS_ERROR = 40,
    VEMTO_STATUS_CUSOLVER_ERROR = 41,
    VEMTO_STATUS_CUFFT_ERROR = 42,
    VEMTO_STATUS_NVTX_ERROR = 43,
    VEMTO_STATUS_EXECUTION_FAILED = 50,
    VEMTO_STATUS_NOT_CONVERGED = 51,
    VEMTO_STATUS_NUMERICAL_INSTABILITY = 52,
    VEMTO_STATUS_NOT_INITIALIZED = 60,
    VEMTO_STATUS_ALREADY_INITIALIZED = 61,
    VEMTO_STATUS_INVALID_STATE = 62,
    VEMTO_STATUS_OUT_OF_BOUNDS = 63,
    VEMTO_STATUS_INTERNAL_ERROR = 100,
    VEMTO_STATUS_UNKNOWN_ERROR = 101
} vemto_error_t;

/* ---- Element types ------------------------------------------------------------------------- */

/* Complex elements are interleaved (real, imaginary) pairs: float2, __half2, double2, short2. */
typedef enum vemto_data_type_t VEMTO_ENUM_INT32 {
    VEMTO_TYPE_FLOAT32 = 0,
    VEMTO_TYPE_FLOAT16 = 2,
    VEMTO_TYPE_COMPLEX_FLOAT32 = 4,
    VEMTO_TYPE_COMPLEX_FLOAT16 = 6,
    VEMTO_TYPE_INT32 = 10,          /* accepted by descriptors, processed by no operation */
    VEMTO_TYPE_COMPLEX_INT32 = 11,  /* accepted by descriptors, processed by no operation */
    VEMTO_TYPE_INT16 = 14,
    VEMTO_TYPE_COMPLEX_INT16 = 15,
    VEMTO_TYPE_FLOAT64 = 16,
    VEMTO_TYPE_COMPLEX_FLOAT64 = 17
} vemto_data_type_t;

/* Precision in which the delay-and-sum kernels read their input. Other values act as DEFAULT. */
typedef enum vemto_compute_type_t VEMTO_ENUM_INT32 {
    VEMTO_COMPUTE_DEFAULT = 0, /* the input's own precision */
    VEMTO_COMPUTE_REDUCED = 1, /* float and complex-float input read as half precision */
    VEMTO_COMPUTE_SINGLE = 2   /* double and complex-double input read as float; sums stay double */
} vemto_compute_type_t;

/* Delay-and-sum algorithm selector. */
typedef enum vemto_das_algorithm_t VEMTO_ENUM_INT32 {
    VEMTO_DAS_ALGORITHM_DEFAULT = 0,
    VEMTO_DAS_ALGORITHM_1 = 1,
    VEMTO_DAS_ALGORITHM_2 = 2,
    VEMTO_DAS_ALGORITHM_4 = 4
} vemto_das_algorithm_t;

/* ---- Opaque types -------------------------------------------------------------------------- */

typedef struct vemto_context vemto_context;
typedef struct vemto_tensor_desc vemto_tensor_desc;

/* ---- Runtime core -------------------------------------------------------------------------- */

/* Size in bytes of one element of `type`; 0 for a value that is no element type. */
VEMTO_API size_t vemto_type_size(vemto_data_type_t type);
/* Static English text of a status; "Unrecognized error code" for values without one. */
VEMTO_API const char* vemto_error_string(vemto_error_t status);

/* Contexts. A context binds the library to the device current on the calling thread when it is
 * created, and to one stream (the legacy default stream until vemto_set_stream). Every operation
 * checks that the calling thread's current device is the context's device (DEVICE_MISMATCH when it
 * is another, CUDA_RUNTIME_ERROR when the runtime cannot say) and that this device has not been
 * reset since the context was made (INVALID_STATE). A context serves one thread of work at a
 * time. */

/* Creates a context on the current device (compute capability 5.3 or higher), initialising the
 * device's primary context. NULL_POINTER, ALLOCATION_FAILED, CUDA_RUNTIME_ERROR (the device cannot be
 * queried or initialised), INSUFFICIENT_COMPUTE_CAPABILITY, CUBLAS_ERROR, CUSOLVER_ERROR, or
 * CUDA_DRIVER_ERROR when the driver cannot identify the primary context. On failure everything is
 * released and *context is null (it is untouched only when `context` is null). */
VEMTO_API vemto_error_t vemto_create(vemto_context** context);
/* Releases the context and everything it owns; destroy its plans first. The context is gone
 * whatever the status (INVALID_HANDLE for null, CUBLAS_ERROR or CUSOLVER_ERROR when a handle
 * refuses its destruction). After a reset of its device its library handles and the scratch
 * blocks it had cached are abandoned, not released: the reset already freed them. */
VEMTO_API vemto_error_t vemto_destroy(vemto_context* context);
/* Makes `stream` (owned by the caller, on the context's device) the context's stream (INVALID_HANDLE
 * for a null context). The context
 * keeps the new stream even when binding a library handle to it fails (CUBLAS_ERROR or
 * CUSOLVER_ERROR). Work already enqueued on the previous stream is not waited for. */
VEMTO_API vemto_error_t vemto_set_stream(vemto_context* context, cudaStream_t stream);
/* Stores the context's stream in *stream. INVALID_HANDLE, NULL_POINTER. */
VEMTO_API vemto_error_t vemto_get_stream(vemto_context* context, cudaStream_t* stream);

/* Devices: the calling thread's current device, as the CUDA runtime keeps it. */

/* Stores the calling thread's current device ordinal in *device. NULL_POINTER for a null
 * `device`; CUDA_RUNTIME_ERROR when the runtime cannot answer. */
VEMTO_API vemto_error_t vemto_device_get(int32_t* device);
/* Makes `device` current for the calling thread; INVALID_DEVICE for an ordinal outside
 * [0, count). The only function of the library that changes the current device. */
VEMTO_API vemto_error_t vemto_device_set(int32_t device);
/* Stores the number of CUDA devices in *count. NULL_POINTER, CUDA_RUNTIME_ERROR. */
VEMTO_API vemto_error_t vemto_device_count(int32_t* count);

/* Events: plain CUDA events with timing, owned by the caller. A null event is INVALID_ARGUMENT; a
 * refusal of the runtime is CUDA_RUNTIME_ERROR. */

/* Creates an event on the current device into *event (untouched on failure). */
VEMTO_API vemto_error_t vemto_event_create(cudaEvent_t* event);
/* Destroys an event; a null event is accepted. */
VEMTO_API vemto_error_t vemto_event_destroy(cudaEvent_t event);
/* Records the event on the context's stream. INVALID_HANDLE, INVALID_ARGUMENT, then the device
 * check. */
VEMTO_API vemto_error_t vemto_event_record(vemto_context* context, cudaEvent_t event);
/* Blocks the calling thread until the event has completed. */
VEMTO_API vemto_error_t vemto_event_synchronize(cudaEvent_t event);
/* Stores in *milliseconds the time between two recorded, completed events. NULL_POINTER for a null
 * `milliseconds`, then INVALID_ARGUMENT for a null event; events not both recorded and completed
 * are CUDA_RUNTIME_ERROR. */
VEMTO_API vemto_error_t vemto_event_elapsed_time(cudaEvent_t start, cudaEvent_t stop, float* milliseconds);

/* Tensor descriptors: extents and element strides (signed 64-bit, outermost axis first) and the
 * element type. The data pointer given beside a descriptor addresses the element whose
 * coordinates are all zero; element (c0, c1, ...) lies sum(ci * strides[i]) elements from it. */

/* Creates a descriptor of `rank` axes (1 or more) with the given extents (0 or more) and strides
 * (any values; dense row-major when `strides` is null). The arrays are copied. *desc is written
 * only on success. INVALID_ARGUMENT for a null `desc` or `dims`, a rank below 1 or a negative
 * extent; UNSUPPORTED_DATA_TYPE for a value that is no element type; ALLOCATION_FAILED. */
VEMTO_API vemto_error_t vemto_create_tensor_desc(vemto_tensor_desc** desc, int64_t rank, const int64_t* dims,
                                                 const int64_t* strides, vemto_data_type_t dtype);
/* Destroys a descriptor; null is accepted. Operations keep no reference to a descriptor after
 * they return. */
VEMTO_API vemto_error_t vemto_destroy_tensor_desc(vemto_tensor_desc* desc);

/* ---- Strided copy -------------------------------------------------------------------------- */

/* Copies the tensor at `src` (any strides, zero and negative included) into `dst`, whose descriptor
 * must have the same extents and dense row-major strides, converting the element type. Pairs
 * (source: destinations): FLOAT32: FLOAT32, FLOAT16, FLOAT64; FLOAT16: FLOAT16, FLOAT32;
 * COMPLEX_FLOAT32: COMPLEX_FLOAT32, COMPLEX_FLOAT16, COMPLEX_FLOAT64; COMPLEX_FLOAT16:
 * COMPLEX_FLOAT16, COMPLEX_FLOAT32; INT16: INT16, FLOAT32; COMPLEX_INT16: COMPLEX_INT16,
 * COMPLEX_FLOAT32; FLOAT64: FLOAT64, FLOAT32; COMPLEX_FLOAT64: COMPLEX_FLOAT64, COMPLEX_FLOAT32.
 * Equal types copy bit for bit; integers convert by value; narrowing rounds to nearest even;
 * double<->float flushes single-precision subnormals to zero; complex converts per component.
 * Checks, in order: INVALID_HANDLE, the device check, NULL_POINTER (descriptors, then `src` and
 * `dst`), INVALID_DIMENSIONS (ranks or extents differ, destination not dense row-major),
 * UNSUPPORTED_DATA_TYPE, then INVALID_ARGUMENT when `src` or `dst` is not aligned to its element
 * size, then INVALID_DIMENSIONS when an element count or offset leaves 32-bit signed range, then
 * CUDA_RUNTIME_ERROR when the caller left a runtime error pending (left pending, nothing written).
 * A source without elements answers CUDA_RUNTIME_ERROR (its launch has an empty grid); so does a
 * failure of the runtime. `src` and `dst` must be device memory valid for the copy and must not
 * overlap; beyond the null test they are not checked. Enqueued on the context's stream; does not
 * wait. */
VEMTO_API vemto_error_t vemto_contiguous_copy(vemto_context* ctx, const vemto_tensor_desc* src_desc, const void* src,
                                              const vemto_tensor_desc* dst_desc, void* dst);

/* ---- Delay-and-sum ------------------------------------------------------------------------- */

/* Delay-and-sum beamforming of multichannel traces onto arbitrary 3-D points. Positions, distances
 * and delays are in sample units. For every point, event row and channel the trace is read at the
 * channel-to-point distance plus the row's delay (linear interpolation between neighbouring samples;
 * a position before sample 0 or at or past the last sample contributes nothing), multiplied by the
 * row's weight and summed. Complex data are also rotated by phase_per_sample times that delay.
 *
 * input (device, described by input_desc): [channel][event][sample] or [frame][channel][event][sample]
 *   with sample stride 1; element type FLOAT32, FLOAT16, COMPLEX_FLOAT32, COMPLEX_FLOAT16, FLOAT64 or
 *   COMPLEX_FLOAT64. output (device, output_desc): [point...] or [frame][point...] with packed point
 *   axes; FLOAT32 for FLOAT32 and FLOAT16 input, COMPLEX_FLOAT32 for both complex single and half,
 *   the input's own type for double data.
 * channel_positions, points: one float3 per channel and per point (device). channel_orientations:
 *   null (optional), or one float4 per channel (device): a channel counts for a point only when
 *   dot(f, u) > w, f = (x, y, z) being the facing vector and u the unit channel-to-point direction.
 *   That is a cosine threshold only for a unit f: the library does not normalise f.
 * point_delays, point_weights: one float per event and point (device), event k of point p at
 *   k * num_points + p, num_points being the product of the output's point extents.
 * beta: host pointer to one value of the output type; zero overwrites the output without reading
 *   it, any other value adds beta times the previous output.
 * compute_type: REDUCED reads float data in half precision, SINGLE reads double data in single
 *   precision (the sums keep the output's precision); any other value reads the input as it is.
 * algorithm: DEFAULT or ALGORITHM_1 (every element type), or ALGORITHM_2 (algorithm 4 answers
 *   UNSUPPORTED_DATA_TYPE in this build).
 *
 * Frames per thread (the tile) of algorithm 1: VEMTO_ALG1_TILE_SIZE from the environment when it is set,
 *   read on every call (1, 2, 4, 8 or 16; a value that is no power of two is INVALID_ARGUMENT, 0 and larger
 *   powers of two INVALID_DIMENSIONS), else the largest power of two not above the frame count, at most 16 (8
 *   for complex double data and for every vemto_das_sparse call). One call handles at most 65535 tiles of
 *   frames (the grid's row limit): 1048560 frames with the derived tile of 16, 524280 for complex double and
 *   for vemto_das_sparse, 65535 x the tile when the variable sets it. More frames answer CUDA_RUNTIME_ERROR,
 *   with nothing written.
 * Empty axes: input without channels, events or samples (or with a single sample, which no tap can use)
 *   sums nothing, so every output cell becomes beta times its previous value (0 when beta is 0); algorithm 2
 *   answers CUDA_RUNTIME_ERROR for an input without elements instead. No frames answer INVALID_DIMENSIONS; no
 *   points answer CUDA_RUNTIME_ERROR (an empty grid).
 * Statuses, checks in order: INVALID_HANDLE; the device check; NULL_POINTER for a null descriptor, then for
 *   a null channel_positions, input, points, point_delays, point_weights or output (and sparse_indices of
 *   vemto_das_sparse); UNSUPPORTED_DATA_TYPE for an input type without operation or an output type other than
 *   the one required; NULL_POINTER for a null beta; INVALID_DIMENSIONS when a tensor leaves 32-bit indexing;
 *   the algorithm (vemto_das: UNSUPPORTED_DATA_TYPE for 4 and for 2 with double data, INVALID_ARGUMENT for
 *   values that name none; vemto_das_sparse: INVALID_ARGUMENT for all but DEFAULT and ALGORITHM_1);
 *   INVALID_DIMENSIONS for the shapes (input rank 3 or 4, output frames those of the input, point axes
 *   packed, frames not overlapping), INVALID_ARGUMENT for a sample stride other than 1 (and for num_sparse
 *   below 1); the tile (above) or, for algorithm 2, its limits and launch shape (below);
 *   UNSUPPORTED_DATA_TYPE for REDUCED with half or double input; CUDA_RUNTIME_ERROR when the caller left a
 *   runtime error pending (left pending, nothing written) or the runtime refuses the work; ALLOCATION_FAILED.
 * ALGORITHM_2, the warp-cooperative kernel, takes FLOAT16, FLOAT32, COMPLEX_FLOAT16 and
 *   COMPLEX_FLOAT32 input that is 4-D ([frame][channel][event][sample]; a 3-D input answers
 *   INVALID_DIMENSIONS; double data answers UNSUPPORTED_DATA_TYPE), at most 4096 channels and 32767
 *   samples (INVALID_DIMENSIONS beyond). It copies the input once per call into scratch memory with
 *   the frames innermost (half precision under REDUCED; REDUCED on half data answers
 *   UNSUPPORTED_DATA_TYPE). The sample fraction travels in half precision (11 significant bits); half
 *   data is also interpolated in half precision; the sums are single precision and, for one element
 *   type, bit-identical whatever the launch shape. The launch shape follows the batch size B and two
 *   environment variables read on every call like "%d" (values beyond 32 bits saturate):
 *   VEMTO_ALG2_M, the least points per warp (default 2), and VEMTO_ALG2_N, the most frames per block
 *   (default 64). Frames per block are B rounded up to a multiple of 16, capped by N; points per warp
 *   are 32 / frames per block, at least M. A result without a kernel (frames per block or points per
 *   warp not a power of two, points per warp above 4, frames per block outside 8..64 for 4 points per
 *   warp, 16..64 for 2, 32..64 for 1, N below 1) answers INVALID_ARGUMENT: under the defaults, batch
 *   sizes 33 to 48 are refused. An input or output without elements answers CUDA_RUNTIME_ERROR. The
 *   channel positions go to one constant-memory table per device, so algorithm-2 calls on different
 *   streams of one device must not overlap; the library does not serialise them.
 * The work is enqueued on the context's stream; the call does not wait for it. */
VEMTO_API vemto_error_t vemto_das(vemto_context* context, const float3* channel_positions,
                                  const float4* channel_orientations, float phase_per_sample,
                                  const vemto_tensor_desc* input_desc, const void* input, const float3* points,
                                  const float* point_delays, const float* point_weights, const void* beta,
                                  const vemto_tensor_desc* output_desc, void* output,
                                  vemto_compute_type_t compute_type, vemto_das_algorithm_t algorithm);
/* As vemto_das, but each point sums only its own num_sparse (1 or more) event rows: row k of point p
 * reads event sparse_indices[k * num_points + p] (device) with the delay and weight at the same
 * offset of point_delays and point_weights. A row whose event lies outside the input adds nothing.
 * Only DEFAULT and ALGORITHM_1 are accepted: any other algorithm, and num_sparse below 1, answer
 * INVALID_ARGUMENT. */
VEMTO_API vemto_error_t vemto_das_sparse(vemto_context* context, const float3* channel_positions,
                                         const float4* channel_orientations, float phase_per_sample,
                                         const vemto_tensor_desc* input_desc, const void* input,
                                         const float3* points, const float* point_delays,
                                         const float* point_weights, int num_sparse, const int* sparse_indices,
                                         const void* beta, const vemto_tensor_desc* output_desc, void* output,
                                         vemto_compute_type_t compute_type, vemto_das_algorithm_t algorithm);

/* ---- Green's functions --------------------------------------------------------------------- */

/* ---- Rank truncation ----------------------------------------------------------------------- */

/* ---- Tensor contraction -------------------------------------------------------------------- */

/* ---- Grid interpolation -------------------------------------------------------------------- */

/* ---- Gather and scatter -------------------------------------------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* VEMTO_H */
