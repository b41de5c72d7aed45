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
 * - A device array that a call reads or writes and that is not aligned to the type it is accessed
 *   as (the element size for data described by a descriptor; 4 bytes for float, float3 and int32
 *   arrays; 16 for float4 arrays) answers VEMTO_STATUS_INVALID_ARGUMENT before any work, an
 *   optional one only when it is given; host pointers are not tested.
 * - A call that answers an error leaves its outputs (device arrays and out-pointers) as they were.
 * - A runtime failure of the library's own CUDA calls is taken off the calling thread before the
 *   call returns: cudaGetLastError() afterwards does not report it.
 * - An operation that enqueues device work (vemto_contiguous_copy, vemto_das, vemto_das_sparse,
 *   vemto_greens, vemto_truncate_rank, vemto_create_contraction, vemto_contraction, vemto_gather,
 *   vemto_scatter, vemto_create_interpolation_plan, vemto_interpolation_preprocess,
 *   vemto_interpolation) refuses to start while a runtime error left by the caller is pending on
 *   the calling thread: after all its argument checks, and before it allocates or enqueues
 *   anything, it answers VEMTO_STATUS_CUDA_RUNTIME_ERROR, writes nothing and leaves that error for
 *   the caller to read.
 * - Every operation (and vemto_event_record) refuses a context with VEMTO_STATUS_INVALID_STATE,
 *   before any work, once its device has been reset (cudaDeviceReset) since the context was made:
 *   the reset freed the context's scratch memory, whose addresses the runtime may have given to
 *   the caller since. Such a context is good only for vemto_destroy.
 * - Host exceptions never cross the interface: an exhausted host heap is
 *   VEMTO_STATUS_ALLOCATION_FAILED, anything unexpected VEMTO_STATUS_INTERNAL_ERROR.
 *
 * Environment: VEMTO_ALG1_TILE_SIZE, read by every vemto_das and vemto_das_sparse call of
 * algorithm 1, sets the frames each thread processes; VEMTO_ALG2_M and VEMTO_ALG2_N, read by every
 * vemto_das call of algorithm 2, set its launch shape (see vemto_das). */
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
 * algorithm: DEFAULT or ALGORITHM_1 (every element type), ALGORITHM_2 or ALGORITHM_4.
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
 * ALGORITHM_4: sums formed with sparse tensor-core products, for COMPLEX_FLOAT16 and
 *   COMPLEX_FLOAT32 input (3-D or 4-D) on devices of compute capability 8.0 and above. Complex-half
 *   input (REDUCED or not), and complex-float input under REDUCED, is read in half precision: the
 *   weight of each tap is rounded to half, its two interpolation weights (1 - f) w and f w once
 *   more, the fraction f to half; complex-float input otherwise is read as TF32 (the samples and
 *   both interpolation weights keep 10 mantissa bits). The products are exact and summed in single
 *   precision. After the entry point's checks, in order: INSUFFICIENT_COMPUTE_CAPABILITY below 8.0
 *   (before any shape is looked at), UNSUPPORTED_DATA_TYPE for real data, the shape checks below,
 *   more than 4096 channels INVALID_DIMENSIONS; an empty extent (no channels, events, samples,
 *   frames or points) answers CUDA_RUNTIME_ERROR. There is no limit on the number of samples. The
 *   channel positions travel through one constant-memory table per device: algorithm-4 calls on
 *   different streams of one device must not overlap, or one call may read the other's positions;
 *   the library does not serialise them. Up to 8 points share each sample read: a non-finite sample
 *   that one point reads can make the sums of the others in its group of eight NaN.
 * Frames per thread (the tile, algorithm 1): VEMTO_ALG1_TILE_SIZE from the environment when it is
 *   set, read on every call (1, 2, 4, 8 or 16; a value that is no power of two is INVALID_ARGUMENT,
 *   0 and larger powers of two INVALID_DIMENSIONS), else the largest power of two not above the
 *   frame count, at most 16 (8 for complex double data and for every vemto_das_sparse call). One
 *   call handles at most 65535 tiles of frames (the grid's row limit): 1048560 frames with the
 *   derived tile of 16, 524280 for complex double and for vemto_das_sparse, 65535 x the tile when
 *   the variable sets it. More frames answer CUDA_RUNTIME_ERROR, with nothing written.
 * Empty axes (algorithm 1): input without channels, events or samples (or with a single sample,
 *   which no tap can use) sums nothing, so every output cell becomes beta times its previous value
 *   (0 when beta is 0). No frames answer INVALID_DIMENSIONS; no points answer CUDA_RUNTIME_ERROR
 *   (an empty grid).
 * Statuses, checks in order: INVALID_HANDLE; the device check; NULL_POINTER for a null descriptor,
 *   then for a null channel_positions, input, points, point_delays, point_weights or output (and
 *   sparse_indices of vemto_das_sparse); INVALID_ARGUMENT for one of these device arrays, or a
 *   given channel_orientations, that is misaligned; UNSUPPORTED_DATA_TYPE for an input type without
 *   operation or an output type other than the one required; NULL_POINTER for a null beta;
 *   INVALID_DIMENSIONS when a tensor leaves 32-bit indexing; the algorithm (vemto_das: double data
 *   answers UNSUPPORTED_DATA_TYPE for every value but DEFAULT and ALGORITHM_1, values that name no
 *   algorithm included; other data answers INVALID_ARGUMENT for values that name none, and
 *   ALGORITHM_2 and ALGORITHM_4 go on to their own checks, above; vemto_das_sparse:
 *   INVALID_ARGUMENT for all but DEFAULT and ALGORITHM_1); INVALID_DIMENSIONS for the shapes (input
 *   rank 3 or 4, output frames those of the input, point axes packed, frames not overlapping),
 *   INVALID_ARGUMENT for a sample stride other than 1 (and for num_sparse below 1); the tile
 *   (above); UNSUPPORTED_DATA_TYPE for REDUCED with half or double input under algorithms 1 and 2
 *   (algorithm 4 accepts REDUCED on COMPLEX_FLOAT16 input and reads it as it is);
 *   CUDA_RUNTIME_ERROR when the caller left a runtime error pending (left pending, nothing written)
 *   or the runtime refuses the work; ALLOCATION_FAILED.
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

/* Sums of free-space Green's-function terms between source and observation points: for batch
 * entry f, observation point r and wavenumber index z,
 *   output[f][r][z] = sum over sources s of exp(+i k_z d_rs) / d_rs * input[f][s][z],
 *   d_rs = |observation_positions[r] - source_positions[s]|, k_z = wavenumbers[z]
 * (positive phase sign, no 1/(4 pi) factor). A source that coincides with an observation point
 * makes every sum of that point NaN (the term at distance 0 is not guarded).
 *
 * source_positions: Ns float3 (device); observation_positions: Nr float3 (device), same units;
 * wavenumbers: K float (device), phase per unit of distance.
 * input (device, input_desc): [F][Ns][K], dense row-major, COMPLEX_FLOAT32 or COMPLEX_FLOAT16.
 * output (device, output_desc): [F][Nr][K], dense row-major, COMPLEX_FLOAT32.
 *
 * From compute capability 7.0 the Green's matrix and the input are rounded to half precision and
 * multiplied on the tensor cores with single-precision accumulation (COMPLEX_FLOAT32 input gives
 * exactly what the same values rounded to COMPLEX_FLOAT16 give); below 7.0 everything is computed
 * in single precision. Both use the fast approximate reciprocal square root, sine and cosine.
 *
 * Statuses, in order: INVALID_HANDLE (null ctx); NULL_POINTER (a null descriptor, then a null data
 * pointer); INVALID_ARGUMENT (a misaligned device array); the device check (DEVICE_MISMATCH,
 * INVALID_STATE, CUDA_RUNTIME_ERROR); UNSUPPORTED_DATA_TYPE; INVALID_DIMENSIONS (a rank other than
 * 3, batch or wavenumber extents that differ);
 * EXTENT_TOO_LARGE (an extent of 2^31 or more); NOT_CONTIGUOUS (strides other than dense row-major,
 * compared literally, axes of extent 1 included); INVALID_DIMENSIONS (a negative extent, or F*Ns*K
 * or F*Nr*K above 2^31 - 1); CUDA_RUNTIME_ERROR (a runtime error was pending when the call started,
 * and is left for the caller; or a scratch allocation, copy or launch failed: an extent of 0, K
 * above 65535 or F above the grid's limit make the launch fail, and with Ns = 0 complex-float
 * input fails its empty conversion from compute capability 7.0, while complex-half input or a
 * device below 7.0 gives zeros); ALLOCATION_FAILED (a host allocation failed). Statuses 6 and 7
 * have no text of their own. Enqueued on the
 * context's stream; the call does not wait. */
VEMTO_API vemto_error_t vemto_greens(vemto_context* ctx, const float3* source_positions, const float* wavenumbers,
                                     const vemto_tensor_desc* input_desc, const void* input,
                                     const float3* observation_positions, const vemto_tensor_desc* output_desc,
                                     void* output);

/* ---- Rank truncation ----------------------------------------------------------------------- */

/* Projects a matrix onto a range of eigenvectors of its own sample covariance. For the n x m input
 * Y (real or complex):
 *   S = (1/m) Y Y^H                  the n x n sample covariance over the m columns (no mean removed;
 *                                    Y^H is the conjugate transpose, the transpose for real data),
 *   S = U L U^H                      eigenvalues ordered from the largest to the smallest,
 *   output = U_sel U_sel^H Y         U_sel = the eigenvectors of ranks first .. last - 1.
 * So first = 0, last = n gives the input back (up to rounding) and first = last gives zeros.
 *
 * input, output (device, described by input_desc and output_desc): rank-2 tensors of equal extents
 *   (n, m), dense row-major (strides (m, 1)), equal element type FLOAT32, COMPLEX_FLOAT32, FLOAT64 or
 *   COMPLEX_FLOAT64. The output must not overlap the input (not in place either).
 * All arithmetic runs on the device through cuBLAS and the cuSOLVER symmetric eigensolver, on the
 * context's handles and stream, with scratch memory of two n x n matrices, n eigenvalues and the
 * solver's workspace. The call waits once for the context's stream (all work enqueued on it before
 * the call finishes first), to read the eigensolver's status; the last two matrix products may still
 * be running when it returns.
 * Statuses, in order: INVALID_HANDLE (ctx null); NULL_POINTER (input_desc, output_desc, input,
 * output); INVALID_ARGUMENT (input or output misaligned); the device check; UNSUPPORTED_DATA_TYPE
 * (element types differ, or another type);
 * INVALID_DIMENSIONS (a rank other than 2, extents that differ, n or m at or above 2^31, a layout
 * other than dense row-major, a scratch size that cannot be represented); INVALID_ARGUMENT (first
 * below 0, last above n, output overlapping the input); CUDA_RUNTIME_ERROR (a runtime error left
 * pending by the caller, which stays pending; a failed scratch allocation, copy or wait);
 * ALLOCATION_FAILED (host workspace); CUSOLVER_ERROR (the workspace query or the decomposition
 * failed, or the solver reports no convergence); CUBLAS_ERROR (a matrix product failed; last below
 * first answers this, after the covariance and the decomposition ran). Empty extents are handed to
 * the libraries as they are, and their answer is the status. On any failure before the final
 * product the output is untouched. */
VEMTO_API vemto_error_t vemto_truncate_rank(vemto_context* ctx, const vemto_tensor_desc* input_desc,
                                            const void* input, int32_t first, int32_t last,
                                            const vemto_tensor_desc* output_desc, void* output);

/* ---- Tensor contraction -------------------------------------------------------------------- */

/* Einsum-style contraction of two tensors A and B into C, planned once and executed any number of
 * times. Every axis carries an int32 mode label (one array per tensor, as many entries as the
 * descriptor has axes; only equality matters, and within one array every label must be distinct):
 *   - a label in A and B but not in C is summed over (contracted), with equal extents in A and B;
 *   - a label in A, B and C is carried element by element (batch), with equal extents in all three;
 *   - a label in exactly one operand must be in C with the same extent (free). A label in one
 *     operand only and not in C is refused, not summed over; every label of C must be in A or B.
 * C[...] = sum over the contracted indices of A[...] * B[...], without conjugation of complex data.
 * Execution is one cuBLAS matrix product (strided-batched when there are batch labels) between at
 * most two permuting copies of the operands and one of the result, all on the context's stream.
 *
 * Element types: A, B and C share one. FLOAT32, COMPLEX_FLOAT32, FLOAT64 and COMPLEX_FLOAT64
 * execute, accumulating in their own precision; FLOAT16 executes with half-precision accumulation
 * (cuBLAS's CUBLAS_COMPUTE_16F: expect errors of a few half-precision units per contracted
 * element). COMPLEX_FLOAT16 plans, but cuBLAS has no complex half-precision matrix product, so its
 * execution answers CUBLAS_ERROR. Any other type plans and its execution answers
 * UNSUPPORTED_DATA_TYPE. */
typedef struct vemto_contraction_plan vemto_contraction_plan;

/* Plans C = contraction of A and B. C must be dense row-major; A and B may have any strides (an
 * operand that is not dense row-major is copied densely at each execution). Every extent must be at
 * least 1 and each tensor's element count must fit in 64 bits.
 * The plan keeps copies of the descriptors (the caller's may go at once) and owns scratch blocks for
 * the operands and the result that need rearranging, taken from the context's allocator.
 * Planning looks for the arrangement of the label groups whose copies cost least. It tries every
 * order of every group while (batch labels)! x (contracted)! x (free in A)! x (free in B)! x 16 is at
 * most 645120 (16 x 8!); above that, only the orders in which the labels appear in A (free-in-B
 * labels: in B), with every placement of the groups. Any arrangement gives the same result: the
 * bound keeps planning under about a second and a small, fixed amount of host memory.
 * Checks, in order: INVALID_HANDLE (ctx), NULL_POINTER (plan, a descriptor or label array), the
 * device check, INVALID_DIMENSIONS (C not dense row-major), UNSUPPORTED_DATA_TYPE (the three element
 * types differ), INVALID_DIMENSIONS (an extent below 1 or an element count beyond 64 bits); *plan is
 * untouched by these. Then the plan record is made and stored in *plan; every later failure
 * releases it and sets *plan to null: INVALID_ARGUMENT (a repeated label, a label of C in neither
 * operand, a free label missing from C, unequal extents of one label), CUDA_RUNTIME_ERROR (a runtime
 * error of the caller's is pending, which is left for the caller, or a scratch block could not be
 * obtained), ALLOCATION_FAILED (host memory). Nothing is enqueued; planning does not wait. */
VEMTO_API vemto_error_t vemto_create_contraction(vemto_context* ctx, vemto_contraction_plan** plan,
                                                 const vemto_tensor_desc* a_desc, const int32_t* a_modes,
                                                 const vemto_tensor_desc* b_desc, const int32_t* b_modes,
                                                 const vemto_tensor_desc* c_desc, const int32_t* c_modes);
/* Runs a plan on device data: a and b are laid out as the plan's A and B descriptors say (pointers to
 * their elements whose coordinates are all zero), c is dense row-major with C's extents; each must
 * be aligned to its element size. Every element of C is overwritten; C is not read.
 * `ctx` supplies the stream, the cuBLAS handle and the device check; it need not be the context the
 * plan was made with, but must be on the same device (DEVICE_MISMATCH otherwise when the plan holds
 * scratch blocks). Executions of one plan share its scratch blocks: run them in one stream order
 * (two executions of one plan in flight on different streams overwrite each other's operands).
 * Checks, in order: INVALID_HANDLE (ctx), NULL_POINTER (plan, a, b, c), the device check,
 * UNSUPPORTED_DATA_TYPE, INVALID_ARGUMENT (a misaligned pointer), CUDA_RUNTIME_ERROR when a runtime
 * error of the caller's is pending (left for the caller). Then: INVALID_DIMENSIONS when a permuting
 * copy exceeds 32-bit indexing, CUDA_RUNTIME_ERROR when a copy fails, CUBLAS_ERROR when the product
 * fails (COMPLEX_FLOAT16 always). A failure leaves the plan usable. Does not wait. */
VEMTO_API vemto_error_t vemto_contraction(vemto_context* ctx, const vemto_contraction_plan* plan, const void* a,
                                          const void* b, void* c);
/* Releases a plan and hands its scratch blocks back to the allocator of the context that planned it,
 * which must still exist: destroy plans before their context. A plan whose work is still running
 * on a stream other than that context's must not be destroyed before that work has finished.
 * After a reset of that context's device the blocks are not handed back (the reset freed them).
 * `ctx` is not used and may be null; a null plan is accepted. Always SUCCESS. */
VEMTO_API vemto_error_t vemto_destroy_contraction(vemto_context* ctx, vemto_contraction_plan* plan);

/* ---- Grid interpolation -------------------------------------------------------------------- */

/* Interpolation from the vertices of a structured curvilinear 3-D grid of nx * ny * nz vertices
 * (x fastest: vertex (x, y, z) is number (z * ny + y) * nx + x) to arbitrary target points. Each grid
 * cell is split into six tetrahedra, indexed by a spatial hash over the grid's bounding box. Method 0
 * takes the value of the vertex of largest barycentric weight in the tetrahedron that holds the
 * target; any other method takes the barycentric weighted sum over that tetrahedron's four vertices
 * (single-precision weights). A target in no tetrahedron (outside the grid, or in none whose
 * determinant reaches 1e-12 in absolute value, whatever the grid's scale) gets the fill value.
 *
 * Calling order: create a plan, then any number of preprocess and interpolation calls in any order,
 * then destroy it, before the context it was used with.
 *
 * Cache rule: vemto_interpolation_preprocess locates n targets once and keeps the result. A later
 * vemto_interpolation for the same count n uses that result whatever `targets` holds (it may be
 * null); for any other count it locates its own `targets` for that call alone. Preprocessing again
 * replaces the cached targets.
 *
 * Streams and waiting: plan creation, preprocessing and interpolation without a usable cache run
 * their sorting, scanning and copying steps on the legacy default stream and return only after the
 * device has finished. Interpolation with the cache enqueues one kernel on the context's stream and
 * does not wait. Any stream works, non-blocking ones included. Plans keep their storage in device
 * memory from cudaMalloc, not in the context's cache. The current device is not checked: keep the
 * context's device current. A context whose device was reset answers INVALID_STATE.
 *
 * Device reset: a reset (cudaDeviceReset) of a plan's device, that of the context it was made with,
 * frees the plan's device memory, whose addresses the runtime may then give to the caller. Such a
 * plan is good only for vemto_destroy_interpolation_plan, which then frees no device memory;
 * preprocessing and interpolation refuse it with INVALID_STATE, also with a context made after the
 * reset. */
typedef struct vemto_interpolation_plan vemto_interpolation_plan;

/* Builds a plan over `grid_points` (device, nx * ny * nz float3, x fastest). On success *plan holds
 * the plan; on a failure after the checks *plan is null. Checks, in order: INVALID_HANDLE (null
 * context), INVALID_STATE, NULL_POINTER (plan or grid_points), INVALID_ARGUMENT (grid_points
 * misaligned), INVALID_DIMENSIONS (an extent below 1, or more than 2^31 - 1 vertices),
 * CUDA_RUNTIME_ERROR when a runtime error is already pending (it is left for the caller); *plan is
 * untouched by these. Then ALLOCATION_FAILED (host memory),
 * INVALID_DIMENSIONS (more than 2^31 - 1 tetrahedra or hash entries), CUDA_RUNTIME_ERROR for any
 * platform failure, including a grid with an extent of 1, which has no cells. */
VEMTO_API vemto_error_t vemto_create_interpolation_plan(vemto_context* ctx, vemto_interpolation_plan** plan,
                                                        int64_t nx, int64_t ny, int64_t nz,
                                                        const float3* grid_points, int method);

/* Locates the n_targets points of `targets` (host memory) in the plan's grid and caches them and the
 * result in the plan. Checks, in order: INVALID_HANDLE, INVALID_STATE, NULL_POINTER (plan or
 * targets), INVALID_STATE (the plan's device was reset since the plan was made), INVALID_DIMENSIONS
 * (n_targets below 1), CUDA_RUNTIME_ERROR (a runtime error already pending). ALLOCATION_FAILED when the targets cannot be copied to the device: the plan then keeps
 * its earlier preparation. Any later failure (CUDA_RUNTIME_ERROR; INVALID_DIMENSIONS above 2^31 - 1
 * targets) leaves the plan unprepared until a preprocess call succeeds. */
VEMTO_API vemto_error_t vemto_interpolation_preprocess(vemto_context* ctx, vemto_interpolation_plan* plan,
                                                       int64_t n_targets, const float3* targets);

/* Interpolates `input` (device; described by input_desc: [nz][ny][nx] or [batch][nz][ny][nx], dense
 * row-major; FLOAT32, COMPLEX_FLOAT32, FLOAT64 or COMPLEX_FLOAT64) to the targets, writing `output`
 * (device, dense [batch][n_targets] of the input's type, every element written; it must not overlap
 * the input). `fill_value` (host) is one element of the input's type, written bit for bit to every
 * target in no tetrahedron, in every frame. The nearest method copies vertex values unchanged.
 * `targets` (host, n_targets points) may be null when the plan is prepared for n_targets (cache rule
 * above). Checks, in order: INVALID_HANDLE, INVALID_STATE, NULL_POINTER (output, fill_value, input,
 * input_desc, then plan), INVALID_ARGUMENT (input or output misaligned for the input's type),
 * INVALID_STATE (the plan's device was reset since the plan was made), INVALID_ARGUMENT (targets
 * null on an unprepared plan), INVALID_DIMENSIONS
 * (n_targets below 1; rank not 3 or 4; the last three extents not (nz, ny, nx); strides not dense
 * row-major), UNSUPPORTED_DATA_TYPE, INVALID_DIMENSIONS (n_targets * batch or nz * ny * nx * batch
 * above 2^31 - 1), INVALID_ARGUMENT (targets null while the plan is prepared for another count),
 * CUDA_RUNTIME_ERROR (a runtime error already pending; left for the caller). Then
 * CUDA_RUNTIME_ERROR for any platform failure, a batch of 0 or above 65535 included. The plan is
 * never changed. */
VEMTO_API vemto_error_t vemto_interpolation(vemto_context* ctx, vemto_interpolation_plan* plan, int64_t n_targets,
                                            const float3* targets, const vemto_tensor_desc* input_desc,
                                            const void* input, void* output, const void* fill_value);

/* Frees the plan and its device memory (cudaFree waits for the device); a null plan is accepted. The
 * context is not read and may be null. CUDA_RUNTIME_ERROR when a release failed; the plan is gone
 * whatever the status. An error the caller left pending is neither reported nor taken. After a reset
 * of the plan's device since the plan was made (or when the driver cannot tell) only the plan's host
 * record is released: the reset already freed its device memory, and no address is freed again.
 * SUCCESS then. */
VEMTO_API vemto_error_t vemto_destroy_interpolation_plan(vemto_context* ctx, vemto_interpolation_plan* plan);

/* ---- Gather and scatter -------------------------------------------------------------------- */

/* Slices along one axis, chosen by an index array (device, `int32_t`), with element conversion.
 * Pairs (source: destinations): FLOAT32: FLOAT32, FLOAT16; FLOAT16: FLOAT16, FLOAT32;
 * COMPLEX_FLOAT32: COMPLEX_FLOAT32, COMPLEX_FLOAT16; COMPLEX_FLOAT16: COMPLEX_FLOAT16,
 * COMPLEX_FLOAT32; INT16: INT16, FLOAT32; COMPLEX_INT16: COMPLEX_INT16, COMPLEX_FLOAT32; FLOAT64:
 * FLOAT64; COMPLEX_FLOAT64: COMPLEX_FLOAT64. Equal types copy bit for bit; integers convert by
 * value; float to half rounds to nearest even; complex converts per component. Ranks 1 to 16; both
 * tensors have the same rank.
 *
 * What the caller must keep (not verified):
 * - the destination overlaps neither the source nor the indices;
 * - calls of these functions on different streams of one device must not overlap in time: each
 *   operation fills index tables in constant memory that belong to the device, not to a context,
 *   and a second call may overwrite them before the first call's kernel has read them (calls
 *   enqueued on one stream are safe);
 * - the data pointers are device memory valid for every element the call reads or writes.
 *
 * Checks, in order: INVALID_HANDLE (null context), the device check, NULL_POINTER (descriptors,
 * then `src`, `dst`, `indices`), UNSUPPORTED_DATA_TYPE, INVALID_ARGUMENT (`src`, `dst` or
 * `indices` not aligned to its element size), INVALID_DIMENSIONS (ranks differ), INVALID_ARGUMENT
 * (`axis` outside 0 to rank - 1), then the shape checks of each function below, all
 * INVALID_DIMENSIONS; then CUDA_RUNTIME_ERROR when a runtime error of the caller is pending (it is
 * left for the caller). A failed table upload or launch is CUDA_RUNTIME_ERROR; a traversed tensor
 * (gather: the destination; scatter: the source) whose first extent is 0 gives an empty launch,
 * also CUDA_RUNTIME_ERROR. Enqueued on the context's stream; neither call waits or allocates
 * device memory. */

/* dst[i0, ..., j, ...] = convert(src[i0, ..., indices[j], ...]) with j on `axis`, for every
 * destination element. `count` indices, equal to the destination extent on `axis`. The destination
 * is dense row-major; the source has any strides (zero and negative included). A destination slice
 * whose index lies outside [0, source extent on `axis`) is written with zeros and reads nothing.
 * Indices may repeat. Shape checks: `count` differs from the destination extent on `axis`;
 * destination not dense row-major; an element count or offset of either tensor leaves 32-bit
 * signed range; rank above 16; a destination extent negative, or 0 on an axis other than the first;
 * a destination extent above the source's on an axis other than `axis`. */
VEMTO_API vemto_error_t vemto_gather(vemto_context* ctx, const vemto_tensor_desc* src_desc, const void* src,
                                     const vemto_tensor_desc* dst_desc, void* dst, int32_t axis, size_t count,
                                     const int32_t* indices);

/* dst[i0, ..., indices[j], ...] = convert(src[i0, ..., j, ...]) with j on `axis`, for every source
 * element; one index per source position along `axis`. The source is dense row-major; the
 * destination has any strides (zero and negative included). Destination elements no index names
 * keep their contents. A source slice whose index lies outside [0, destination extent on `axis`)
 * is skipped and writes nothing. When indices repeat, which of the source slices a destination
 * slice ends up holding is unspecified. Shape checks: source not dense row-major; an element count
 * or offset of either tensor leaves 32-bit signed range; rank above 16; a source extent negative,
 * or 0 on an axis other than the first; a source extent above the destination's on an axis other
 * than `axis`. */
VEMTO_API vemto_error_t vemto_scatter(vemto_context* ctx, const vemto_tensor_desc* src_desc, const void* src,
                                      const vemto_tensor_desc* dst_desc, void* dst, int32_t axis,
                                      const int32_t* indices);

#ifdef __cplusplus
}
#endif

#endif /* VEMTO_H */
