// What device code sees in the emulator build, included in front of every .cu source there.
// It stands in for the compiler built-ins of nvcc: thread indices, barriers, warp collectives,
// intrinsics and the half-precision operations that cuda_fp16.h offers on the device only.
// Everything here runs on one emulated GPU thread (a fiber) at a time.
//
// Arithmetic follows the GPU built with -ftz=true: the worker threads that run kernels flush
// single-precision subnormals (inputs and results) through the SSE control register.
#pragma once

// Must come before any CUDA header: the headers keep these when they are already defined.
// __shared__ variables are per block: all fibers of a block run on one OS thread, one block at a
// time, so thread-local storage is block storage.
#define __shared__ static thread_local
#define __constant__
#define __launch_bounds__(...)

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>
#include <vector_functions.h>
#include <vector_types.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

// The built-in variables. The worker thread that runs a block sets them before each switch to a
// fiber; plain variables rather than macros, because the runtime headers use these names for
// parameters. Initial-exec: the emulator library is linked at start-up, never loaded later.
extern __thread __attribute__((tls_model("initial-exec"))) uint3 threadIdx;
extern __thread __attribute__((tls_model("initial-exec"))) uint3 blockIdx;
extern __thread __attribute__((tls_model("initial-exec"))) dim3 blockDim;
extern __thread __attribute__((tls_model("initial-exec"))) dim3 gridDim;
inline constexpr int warpSize = 32;

namespace cuda_emulator::device {

enum class collective_kind : unsigned char {
    sync_warp,
    shuffle_index,
    shuffle_up,
    shuffle_down,
    shuffle_xor,
    ballot,
    all,
    any,
    match_any,
    match_all,
    reduce_add,
    reduce_min_signed,
    reduce_max_signed,
    reduce_min_unsigned,
    reduce_max_unsigned,
    reduce_and,
    reduce_or,
    reduce_xor,
    warp_matrix,  // an nvcuda::wmma operation: `value` points to the lane's matrix_request
    sparse_mma,  // a sparse tensor-core product (sparse_mma.h): every lane of the warp takes part
};

// Waits until every lane named in `mask` has arrived at the same collective (same kind, mask and
// `variant`), then returns this lane's result. `operand` is the source lane, delta or lane mask of
// a shuffle; `variant` its width (or the operand bits of a match). A collective that cannot
// complete ends the block with a launch failure.
std::uint64_t warp_collective(collective_kind kind, unsigned mask, std::uint64_t value, int operand,
                              int variant);

// __syncthreads and its counting variant: returns how many live threads passed a non-zero predicate.
int block_barrier(int predicate);

// Lets the other threads of the block run before this one goes on. Threads of a block take turns
// on one OS thread, so a thread that waits for another without a barrier must yield to it.
void yield_thread();

// A cycle counter for clock64(): nanoseconds of a monotonic clock.
long long int monotonic_ticks();

// What a shuffle returns when its source lane is not named in the mask (undefined on the GPU).
inline constexpr std::uint64_t undefined_shuffle_bits = ~std::uint64_t{0};

template <typename To, typename From>
inline To bit_copy(const From& from) {
    static_assert(sizeof(To) == sizeof(From), "bit copy between types of different sizes");
    To to;
    std::memcpy(static_cast<void*>(&to), static_cast<const void*>(&from), sizeof(To));
    return to;
}

template <typename T>
inline constexpr bool is_shuffle_type =
    std::is_arithmetic_v<T> || std::is_same_v<T, __half> || std::is_same_v<T, __half2>;

template <typename T>
inline std::uint64_t to_lane_bits(const T& value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, static_cast<const void*>(&value), sizeof(T));
    return bits;
}

template <typename T>
inline T from_lane_bits(std::uint64_t bits) {
    T value;
    std::memcpy(static_cast<void*>(&value), &bits, sizeof(T));
    return value;
}

template <typename T>
inline T shuffle(collective_kind kind, unsigned mask, T value, int operand, int width) {
    static_assert(is_shuffle_type<T> && sizeof(T) <= 8, "no warp shuffle for this type");
    return from_lane_bits<T>(warp_collective(kind, mask, to_lane_bits(value), operand, width));
}

// Flush-to-zero of a single-precision result computed elsewhere (e.g. in double precision).
inline float flush_subnormal(float value) {
    return std::fabs(value) < std::numeric_limits<float>::min() ? std::copysign(0.0f, value) : value;
}

// Rounds a * b + c, computed exactly, once to half precision (round to nearest even).
__half fused_multiply_add_half(__half a, __half b, __half c);

// Saturating conversion of an already integral value (NaN gives 0).
template <typename Int, typename Float>
inline Int saturate_integral(Float integral) {
    if (std::isnan(integral)) return 0;
    // Both limits are powers of two, exact in float and double.
    const long double upper = static_cast<long double>(std::numeric_limits<Int>::max()) + 1.0L;
    const long double lower = static_cast<long double>(std::numeric_limits<Int>::min());
    const long double wide = integral;
    if (wide >= upper) return std::numeric_limits<Int>::max();
    if (wide < lower) return std::numeric_limits<Int>::min();
    return static_cast<Int>(integral);
}

}  // namespace cuda_emulator::device

// ---- barriers and warp collectives ---------------------------------------------------------

inline void __syncthreads() {
    ::cuda_emulator::device::block_barrier(0);
}
inline int __syncthreads_count(int predicate) {
    return ::cuda_emulator::device::block_barrier(predicate != 0);
}
inline int __syncthreads_and(int predicate) {
    // The barrier counts live threads with a non-zero predicate; "and" holds when none had zero.
    return ::cuda_emulator::device::block_barrier(predicate == 0) == 0;
}
inline int __syncthreads_or(int predicate) {
    return ::cuda_emulator::device::block_barrier(predicate != 0) != 0;
}

inline void __syncwarp(unsigned mask = 0xffffffffu) {
    ::cuda_emulator::device::warp_collective(::cuda_emulator::device::collective_kind::sync_warp, mask, 0, 0,
                                             0);
}

template <typename T>
inline T __shfl_sync(unsigned mask, T var, int srcLane, int width = warpSize) {
    return ::cuda_emulator::device::shuffle(::cuda_emulator::device::collective_kind::shuffle_index, mask,
                                            var, srcLane, width);
}
template <typename T>
inline T __shfl_up_sync(unsigned mask, T var, unsigned int delta, int width = warpSize) {
    return ::cuda_emulator::device::shuffle(::cuda_emulator::device::collective_kind::shuffle_up, mask, var,
                                            static_cast<int>(delta), width);
}
template <typename T>
inline T __shfl_down_sync(unsigned mask, T var, unsigned int delta, int width = warpSize) {
    return ::cuda_emulator::device::shuffle(::cuda_emulator::device::collective_kind::shuffle_down, mask, var,
                                            static_cast<int>(delta), width);
}
template <typename T>
inline T __shfl_xor_sync(unsigned mask, T var, int laneMask, int width = warpSize) {
    return ::cuda_emulator::device::shuffle(::cuda_emulator::device::collective_kind::shuffle_xor, mask, var,
                                            laneMask, width);
}

inline unsigned __ballot_sync(unsigned mask, int predicate) {
    return static_cast<unsigned>(::cuda_emulator::device::warp_collective(
        ::cuda_emulator::device::collective_kind::ballot, mask, predicate != 0, 0, 0));
}
inline int __all_sync(unsigned mask, int predicate) {
    return static_cast<int>(::cuda_emulator::device::warp_collective(
        ::cuda_emulator::device::collective_kind::all, mask, predicate != 0, 0, 0));
}
inline int __any_sync(unsigned mask, int predicate) {
    return static_cast<int>(::cuda_emulator::device::warp_collective(
        ::cuda_emulator::device::collective_kind::any, mask, predicate != 0, 0, 0));
}

template <typename T>
inline unsigned __match_any_sync(unsigned mask, T value) {
    static_assert(std::is_integral_v<T> || std::is_floating_point_v<T>, "match needs a 32- or 64-bit value");
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "match needs a 32- or 64-bit value");
    return static_cast<unsigned>(::cuda_emulator::device::warp_collective(
        ::cuda_emulator::device::collective_kind::match_any, mask,
        ::cuda_emulator::device::to_lane_bits(value), 0, static_cast<int>(sizeof(T) * 8)));
}
template <typename T>
inline unsigned __match_all_sync(unsigned mask, T value, int* pred) {
    static_assert(std::is_integral_v<T> || std::is_floating_point_v<T>, "match needs a 32- or 64-bit value");
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "match needs a 32- or 64-bit value");
    const auto result = static_cast<unsigned>(::cuda_emulator::device::warp_collective(
        ::cuda_emulator::device::collective_kind::match_all, mask,
        ::cuda_emulator::device::to_lane_bits(value), 0, static_cast<int>(sizeof(T) * 8)));
    *pred = result != 0;
    return result;
}

#define VEMTO_EMULATOR_WARP_REDUCE(name, kind, type)                               \
    inline type name(unsigned mask, type value) {                                  \
        return static_cast<type>(::cuda_emulator::device::warp_collective(         \
            ::cuda_emulator::device::collective_kind::kind, mask,                  \
            static_cast<std::uint64_t>(static_cast<std::uint32_t>(value)), 0, 0)); \
    }
VEMTO_EMULATOR_WARP_REDUCE(__reduce_add_sync, reduce_add, unsigned)
VEMTO_EMULATOR_WARP_REDUCE(__reduce_add_sync, reduce_add, int)
VEMTO_EMULATOR_WARP_REDUCE(__reduce_min_sync, reduce_min_unsigned, unsigned)
VEMTO_EMULATOR_WARP_REDUCE(__reduce_min_sync, reduce_min_signed, int)
VEMTO_EMULATOR_WARP_REDUCE(__reduce_max_sync, reduce_max_unsigned, unsigned)
VEMTO_EMULATOR_WARP_REDUCE(__reduce_max_sync, reduce_max_signed, int)
VEMTO_EMULATOR_WARP_REDUCE(__reduce_and_sync, reduce_and, unsigned)
VEMTO_EMULATOR_WARP_REDUCE(__reduce_or_sync, reduce_or, unsigned)
VEMTO_EMULATOR_WARP_REDUCE(__reduce_xor_sync, reduce_xor, unsigned)
#undef VEMTO_EMULATOR_WARP_REDUCE

// ---- memory ordering and atomics -------------------------------------------------------------
// Blocks run on different OS threads, so atomics are real atomics.

inline void __threadfence() {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
inline void __threadfence_block() {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
inline void __threadfence_system() {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// A thread that backs off while polling gives the others of its block their turn.
inline void __nanosleep(unsigned int) {
    ::cuda_emulator::device::yield_thread();
}
inline long long int clock64() {
    return ::cuda_emulator::device::monotonic_ticks();
}

#define VEMTO_EMULATOR_INTEGER_ATOMICS(type)                                                                 \
    inline type atomicAdd(type* address, type value) {                                                       \
        return __atomic_fetch_add(address, value, __ATOMIC_SEQ_CST);                                         \
    }                                                                                                        \
    inline type atomicSub(type* address, type value) {                                                       \
        return __atomic_fetch_sub(address, value, __ATOMIC_SEQ_CST);                                         \
    }                                                                                                        \
    inline type atomicExch(type* address, type value) {                                                      \
        return __atomic_exchange_n(address, value, __ATOMIC_SEQ_CST);                                        \
    }                                                                                                        \
    inline type atomicAnd(type* address, type value) {                                                       \
        return __atomic_fetch_and(address, value, __ATOMIC_SEQ_CST);                                         \
    }                                                                                                        \
    inline type atomicOr(type* address, type value) {                                                        \
        return __atomic_fetch_or(address, value, __ATOMIC_SEQ_CST);                                          \
    }                                                                                                        \
    inline type atomicXor(type* address, type value) {                                                       \
        return __atomic_fetch_xor(address, value, __ATOMIC_SEQ_CST);                                         \
    }                                                                                                        \
    inline type atomicCAS(type* address, type compare, type value) {                                         \
        __atomic_compare_exchange_n(address, &compare, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);    \
        return compare;                                                                                      \
    }                                                                                                        \
    inline type atomicMin(type* address, type value) {                                                       \
        type old = __atomic_load_n(address, __ATOMIC_SEQ_CST);                                               \
        while (value < old &&                                                                                \
               !__atomic_compare_exchange_n(address, &old, value, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) \
            ;                                                                                                \
        return old;                                                                                          \
    }                                                                                                        \
    inline type atomicMax(type* address, type value) {                                                       \
        type old = __atomic_load_n(address, __ATOMIC_SEQ_CST);                                               \
        while (value > old &&                                                                                \
               !__atomic_compare_exchange_n(address, &old, value, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) \
            ;                                                                                                \
        return old;                                                                                          \
    }
VEMTO_EMULATOR_INTEGER_ATOMICS(int)
VEMTO_EMULATOR_INTEGER_ATOMICS(unsigned int)
VEMTO_EMULATOR_INTEGER_ATOMICS(unsigned long long int)
VEMTO_EMULATOR_INTEGER_ATOMICS(long long int)
#undef VEMTO_EMULATOR_INTEGER_ATOMICS

inline unsigned int atomicInc(unsigned int* address, unsigned int limit) {
    unsigned int old = __atomic_load_n(address, __ATOMIC_SEQ_CST);
    while (!__atomic_compare_exchange_n(address, &old, old >= limit ? 0u : old + 1u, true, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
        ;
    return old;
}
inline unsigned int atomicDec(unsigned int* address, unsigned int limit) {
    unsigned int old = __atomic_load_n(address, __ATOMIC_SEQ_CST);
    while (!__atomic_compare_exchange_n(address, &old, (old == 0u || old > limit) ? limit : old - 1u, true,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        ;
    return old;
}

namespace cuda_emulator::device {
// Floating-point read-modify-write through a compare-and-swap on the bits.
template <typename Float, typename Bits, typename Op>
inline Float atomic_float_update(Float* address, Op op) {
    Bits* bits_address = reinterpret_cast<Bits*>(address);
    Bits old_bits = __atomic_load_n(bits_address, __ATOMIC_SEQ_CST);
    for (;;) {
        const Float old_value = bit_copy<Float>(old_bits);
        const Bits new_bits = bit_copy<Bits>(static_cast<Float>(op(old_value)));
        if (__atomic_compare_exchange_n(bits_address, &old_bits, new_bits, true, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return old_value;
    }
}
}  // namespace cuda_emulator::device

inline float atomicAdd(float* address, float value) {
    return ::cuda_emulator::device::atomic_float_update<float, std::uint32_t>(
        address, [value](float old) { return old + value; });
}
inline double atomicAdd(double* address, double value) {
    return ::cuda_emulator::device::atomic_float_update<double, std::uint64_t>(
        address, [value](double old) { return old + value; });
}
inline float atomicExch(float* address, float value) {
    return ::cuda_emulator::device::bit_copy<float>(atomicExch(
        reinterpret_cast<unsigned int*>(address), ::cuda_emulator::device::bit_copy<unsigned int>(value)));
}
inline float atomicMin(float* address, float value) {
    return ::cuda_emulator::device::atomic_float_update<float, std::uint32_t>(
        address, [value](float old) { return std::fmin(old, value); });
}
inline float atomicMax(float* address, float value) {
    return ::cuda_emulator::device::atomic_float_update<float, std::uint32_t>(
        address, [value](float old) { return std::fmax(old, value); });
}
inline double atomicMin(double* address, double value) {
    return ::cuda_emulator::device::atomic_float_update<double, std::uint64_t>(
        address, [value](double old) { return std::fmin(old, value); });
}
inline double atomicMax(double* address, double value) {
    return ::cuda_emulator::device::atomic_float_update<double, std::uint64_t>(
        address, [value](double old) { return std::fmax(old, value); });
}
inline __half2 atomicAdd(__half2* address, __half2 value) {
    return ::cuda_emulator::device::atomic_float_update<__half2, std::uint32_t>(
        address, [value](__half2 old) { return __hadd2(old, value); });
}
inline __half atomicAdd(__half* address, __half value) {
    return ::cuda_emulator::device::atomic_float_update<__half, std::uint16_t>(
        address, [value](__half old) { return __hadd(old, value); });
}

// ---- loads and stores with cache hints: plain accesses here ---------------------------------

template <typename T>
inline T __ldg(const T* address) {
    return *address;
}
template <typename T>
inline T __ldca(const T* address) {
    return *address;
}
template <typename T>
inline T __ldcg(const T* address) {
    return *address;
}
template <typename T>
inline T __ldcs(const T* address) {
    return *address;
}
template <typename T>
inline T __ldlu(const T* address) {
    return *address;
}
template <typename T>
inline T __ldcv(const T* address) {
    return *address;
}
template <typename T>
inline void __stcg(T* address, T value) {
    *address = value;
}
template <typename T>
inline void __stcs(T* address, T value) {
    *address = value;
}
template <typename T>
inline void __stwb(T* address, T value) {
    *address = value;
}
template <typename T>
inline void __stwt(T* address, T value) {
    *address = value;
}

// ---- integer intrinsics ------------------------------------------------------------------------

inline int __popc(unsigned int x) {
    return __builtin_popcount(x);
}
inline int __popcll(unsigned long long int x) {
    return __builtin_popcountll(x);
}
inline int __ffs(int x) {
    return __builtin_ffs(x);
}
inline int __ffsll(long long int x) {
    return __builtin_ffsll(x);
}
inline int __clz(int x) {
    return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x));
}
inline int __clzll(long long int x) {
    return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x));
}
inline unsigned int __brev(unsigned int x) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
    return __builtin_bswap32(x);
}
inline unsigned long long int __brevll(unsigned long long int x) {
    return (static_cast<unsigned long long>(__brev(static_cast<unsigned>(x))) << 32) |
           __brev(static_cast<unsigned>(x >> 32));
}
inline unsigned int __umulhi(unsigned int x, unsigned int y) {
    return static_cast<unsigned>((static_cast<unsigned long long>(x) * y) >> 32);
}
inline int __mulhi(int x, int y) {
    return static_cast<int>((static_cast<long long>(x) * y) >> 32);
}
inline unsigned long long int __umul64hi(unsigned long long int x, unsigned long long int y) {
    return static_cast<unsigned long long>((static_cast<unsigned __int128>(x) * y) >> 64);
}
inline long long int __mul64hi(long long int x, long long int y) {
    return static_cast<long long>((static_cast<__int128>(x) * y) >> 64);
}
inline int __mul24(int x, int y) {
    // Sign-extended low 24 bits of each operand; the low 32 bits of the product.
    const int x24 = static_cast<int>(static_cast<unsigned>(x) << 8) >> 8;
    const int y24 = static_cast<int>(static_cast<unsigned>(y) << 8) >> 8;
    return static_cast<int>(static_cast<long long>(x24) * y24);
}
inline unsigned int __umul24(unsigned int x, unsigned int y) {
    return (x & 0xffffffu) * (y & 0xffffffu);
}
inline unsigned int __byte_perm(unsigned int x, unsigned int y, unsigned int selector) {
    const unsigned long long bytes = (static_cast<unsigned long long>(y) << 32) | x;
    unsigned int result = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned index = (selector >> (4 * i)) & 7u;
        result |= static_cast<unsigned>((bytes >> (8 * index)) & 0xffu) << (8 * i);
    }
    return result;
}
inline unsigned int __funnelshift_l(unsigned int lo, unsigned int hi, unsigned int shift) {
    const unsigned long long joined = (static_cast<unsigned long long>(hi) << 32) | lo;
    return static_cast<unsigned>((joined << (shift & 31u)) >> 32);
}
inline unsigned int __funnelshift_lc(unsigned int lo, unsigned int hi, unsigned int shift) {
    const unsigned long long joined = (static_cast<unsigned long long>(hi) << 32) | lo;
    return static_cast<unsigned>((joined << (shift > 32u ? 32u : shift)) >> 32);
}
inline unsigned int __funnelshift_r(unsigned int lo, unsigned int hi, unsigned int shift) {
    const unsigned long long joined = (static_cast<unsigned long long>(hi) << 32) | lo;
    return static_cast<unsigned>(joined >> (shift & 31u));
}
inline unsigned int __funnelshift_rc(unsigned int lo, unsigned int hi, unsigned int shift) {
    const unsigned long long joined = (static_cast<unsigned long long>(hi) << 32) | lo;
    return static_cast<unsigned>(joined >> (shift > 32u ? 32u : shift));
}
inline unsigned int __sad(int x, int y, unsigned int z) {
    return z + static_cast<unsigned>(x > y ? static_cast<long long>(x) - y : static_cast<long long>(y) - x);
}
inline unsigned int __usad(unsigned int x, unsigned int y, unsigned int z) {
    return z + (x > y ? x - y : y - x);
}

// min and max as the device offers them, for the argument mixes CUDA declares.
inline int min(int a, int b) {
    return a < b ? a : b;
}
inline int max(int a, int b) {
    return a > b ? a : b;
}
inline unsigned int min(unsigned int a, unsigned int b) {
    return a < b ? a : b;
}
inline unsigned int max(unsigned int a, unsigned int b) {
    return a > b ? a : b;
}
inline unsigned int min(int a, unsigned int b) {
    return min(static_cast<unsigned>(a), b);
}
inline unsigned int max(int a, unsigned int b) {
    return max(static_cast<unsigned>(a), b);
}
inline unsigned int min(unsigned int a, int b) {
    return min(a, static_cast<unsigned>(b));
}
inline unsigned int max(unsigned int a, int b) {
    return max(a, static_cast<unsigned>(b));
}
inline long int min(long int a, long int b) {
    return a < b ? a : b;
}
inline long int max(long int a, long int b) {
    return a > b ? a : b;
}
inline unsigned long int min(unsigned long int a, unsigned long int b) {
    return a < b ? a : b;
}
inline unsigned long int max(unsigned long int a, unsigned long int b) {
    return a > b ? a : b;
}
inline long long int min(long long int a, long long int b) {
    return a < b ? a : b;
}
inline long long int max(long long int a, long long int b) {
    return a > b ? a : b;
}
inline unsigned long long int min(unsigned long long int a, unsigned long long int b) {
    return a < b ? a : b;
}
inline unsigned long long int max(unsigned long long int a, unsigned long long int b) {
    return a > b ? a : b;
}
inline float min(float a, float b) {
    return std::fmin(a, b);
}
inline float max(float a, float b) {
    return std::fmax(a, b);
}
inline double min(double a, double b) {
    return std::fmin(a, b);
}
inline double max(double a, double b) {
    return std::fmax(a, b);
}
inline double min(float a, double b) {
    return std::fmin(static_cast<double>(a), b);
}
inline double max(float a, double b) {
    return std::fmax(static_cast<double>(a), b);
}
inline double min(double a, float b) {
    return std::fmin(a, static_cast<double>(b));
}
inline double max(double a, float b) {
    return std::fmax(a, static_cast<double>(b));
}
inline unsigned int umin(unsigned int a, unsigned int b) {
    return min(a, b);
}
inline unsigned int umax(unsigned int a, unsigned int b) {
    return max(a, b);
}
inline long long int llmin(long long int a, long long int b) {
    return min(a, b);
}
inline long long int llmax(long long int a, long long int b) {
    return max(a, b);
}
inline unsigned long long int ullmin(unsigned long long int a, unsigned long long int b) {
    return min(a, b);
}
inline unsigned long long int ullmax(unsigned long long int a, unsigned long long int b) {
    return max(a, b);
}

// ---- bit reinterpretation ----------------------------------------------------------------------

inline float __int_as_float(int x) {
    return ::cuda_emulator::device::bit_copy<float>(x);
}
inline int __float_as_int(float x) {
    return ::cuda_emulator::device::bit_copy<int>(x);
}
inline float __uint_as_float(unsigned int x) {
    return ::cuda_emulator::device::bit_copy<float>(x);
}
inline unsigned int __float_as_uint(float x) {
    return ::cuda_emulator::device::bit_copy<unsigned int>(x);
}
inline long long int __double_as_longlong(double x) {
    return ::cuda_emulator::device::bit_copy<long long int>(x);
}
inline double __longlong_as_double(long long int x) {
    return ::cuda_emulator::device::bit_copy<double>(x);
}
inline int __double2hiint(double x) {
    return static_cast<int>(__double_as_longlong(x) >> 32);
}
inline int __double2loint(double x) {
    return static_cast<int>(__double_as_longlong(x));
}
inline double __hiloint2double(int hi, int lo) {
    return __longlong_as_double(static_cast<long long>(
        (static_cast<unsigned long long>(static_cast<unsigned>(hi)) << 32) | static_cast<unsigned>(lo)));
}

// ---- single- and double-precision arithmetic with explicit rounding ------------------------------
// Built with -ffp-contract=off, so each of these is one correctly rounded operation.

inline float __fadd_rn(float a, float b) {
    return a + b;
}
inline float __fsub_rn(float a, float b) {
    return a - b;
}
inline float __fmul_rn(float a, float b) {
    return a * b;
}
inline float __fdiv_rn(float a, float b) {
    return a / b;
}
inline float __fsqrt_rn(float a) {
    return std::sqrt(a);
}
inline float __frcp_rn(float a) {
    return 1.0f / a;
}
inline float __fmaf_rn(float a, float b, float c) {
    return std::fma(a, b, c);
}
inline float __fmaf_ieee_rn(float a, float b, float c) {
    return std::fma(a, b, c);
}
inline double __dadd_rn(double a, double b) {
    return a + b;
}
inline double __dsub_rn(double a, double b) {
    return a - b;
}
inline double __dmul_rn(double a, double b) {
    return a * b;
}
inline double __ddiv_rn(double a, double b) {
    return a / b;
}
inline double __dsqrt_rn(double a) {
    return std::sqrt(a);
}
inline double __drcp_rn(double a) {
    return 1.0 / a;
}
inline double __fma_rn(double a, double b, double c) {
    return std::fma(a, b, c);
}
inline float __saturatef(float x) {
    return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
}  // NaN gives 0

// ---- fast approximate functions ---------------------------------------------------------------
// The hardware's approximations stay within the error bounds CUDA documents; computing in double
// and rounding once is within every one of those bounds and reproducible.

inline float rsqrtf(float x) {
    return ::cuda_emulator::device::flush_subnormal(
        static_cast<float>(1.0 / std::sqrt(static_cast<double>(x))));
}
inline double rsqrt(double x) {
    return 1.0 / std::sqrt(x);
}
inline float __sinf(float x) {
    return ::cuda_emulator::device::flush_subnormal(static_cast<float>(std::sin(static_cast<double>(x))));
}
inline float __cosf(float x) {
    return ::cuda_emulator::device::flush_subnormal(static_cast<float>(std::cos(static_cast<double>(x))));
}
inline void __sincosf(float x, float* sine, float* cosine) {
    *sine = __sinf(x);
    *cosine = __cosf(x);
}
inline float __tanf(float x) {
    return ::cuda_emulator::device::flush_subnormal(static_cast<float>(std::tan(static_cast<double>(x))));
}
inline float __expf(float x) {
    return ::cuda_emulator::device::flush_subnormal(static_cast<float>(std::exp(static_cast<double>(x))));
}
inline float __exp10f(float x) {
    return ::cuda_emulator::device::flush_subnormal(
        static_cast<float>(std::pow(10.0, static_cast<double>(x))));
}
inline float __logf(float x) {
    return ::cuda_emulator::device::flush_subnormal(static_cast<float>(std::log(static_cast<double>(x))));
}
inline float __log2f(float x) {
    return ::cuda_emulator::device::flush_subnormal(static_cast<float>(std::log2(static_cast<double>(x))));
}
inline float __log10f(float x) {
    return ::cuda_emulator::device::flush_subnormal(static_cast<float>(std::log10(static_cast<double>(x))));
}
inline float __powf(float x, float y) {
    return ::cuda_emulator::device::flush_subnormal(
        static_cast<float>(std::pow(static_cast<double>(x), static_cast<double>(y))));
}
inline float __fdividef(float x, float y) {
    // The hardware multiplies by an approximate reciprocal that underflows to zero for
    // 2^126 < |y| < 2^128 (so infinity / such y is NaN).
    const float magnitude = std::fabs(y);
    if (magnitude > 0x1p126f && magnitude <= std::numeric_limits<float>::max()) {
        // x times a zero reciprocal: NaN for infinite or NaN x, else a zero of the product's sign.
        return x * std::copysign(0.0f, y);
    }
    return ::cuda_emulator::device::flush_subnormal(
        static_cast<float>(static_cast<double>(x) / static_cast<double>(y)));
}
inline float fdividef(float x, float y) {
    return x / y;
}
inline float sinpif(float x) {
    return static_cast<float>(std::sin(M_PI * static_cast<double>(x)));
}
inline float cospif(float x) {
    return static_cast<float>(std::cos(M_PI * static_cast<double>(x)));
}
inline void sincospif(float x, float* sine, float* cosine) {
    *sine = sinpif(x);
    *cosine = cospif(x);
}
inline double sinpi(double x) {
    return std::sin(M_PI * x);
}
inline double cospi(double x) {
    return std::cos(M_PI * x);
}
inline void sincospi(double x, double* sine, double* cosine) {
    *sine = sinpi(x);
    *cosine = cospi(x);
}

// ---- saturating conversions (NaN gives 0; out of range gives the nearest representable) ---------

#define VEMTO_EMULATOR_CONVERSIONS(prefix, from, to, target)                          \
    inline target prefix##2##to##_rn(from x) {                                        \
        return ::cuda_emulator::device::saturate_integral<target>(std::nearbyint(x)); \
    }                                                                                 \
    inline target prefix##2##to##_rz(from x) {                                        \
        return ::cuda_emulator::device::saturate_integral<target>(std::trunc(x));     \
    }                                                                                 \
    inline target prefix##2##to##_rd(from x) {                                        \
        return ::cuda_emulator::device::saturate_integral<target>(std::floor(x));     \
    }                                                                                 \
    inline target prefix##2##to##_ru(from x) {                                        \
        return ::cuda_emulator::device::saturate_integral<target>(std::ceil(x));      \
    }
VEMTO_EMULATOR_CONVERSIONS(__float, float, int, int)
VEMTO_EMULATOR_CONVERSIONS(__float, float, uint, unsigned int)
VEMTO_EMULATOR_CONVERSIONS(__float, float, ll, long long int)
VEMTO_EMULATOR_CONVERSIONS(__float, float, ull, unsigned long long int)
VEMTO_EMULATOR_CONVERSIONS(__double, double, int, int)
VEMTO_EMULATOR_CONVERSIONS(__double, double, uint, unsigned int)
VEMTO_EMULATOR_CONVERSIONS(__double, double, ll, long long int)
VEMTO_EMULATOR_CONVERSIONS(__double, double, ull, unsigned long long int)
#undef VEMTO_EMULATOR_CONVERSIONS

inline float __int2float_rn(int x) {
    return static_cast<float>(x);
}
inline float __uint2float_rn(unsigned int x) {
    return static_cast<float>(x);
}
inline float __ll2float_rn(long long int x) {
    return static_cast<float>(x);
}
inline float __ull2float_rn(unsigned long long int x) {
    return static_cast<float>(x);
}
inline double __int2double_rn(int x) {
    return static_cast<double>(x);
}
inline double __uint2double_rn(unsigned int x) {
    return static_cast<double>(x);
}
inline double __ll2double_rn(long long int x) {
    return static_cast<double>(x);
}
inline double __ull2double_rn(unsigned long long int x) {
    return static_cast<double>(x);
}
inline float __double2float_rn(double x) {
    return static_cast<float>(x);
}

// ---- half precision: what cuda_fp16.h offers on the device only -----------------------------------
// Each operation is rounded once from its exact (or double-precision) value, as the hardware does.

inline __half __hfma(__half a, __half b, __half c) {
    return ::cuda_emulator::device::fused_multiply_add_half(a, b, c);
}
inline __half __hfma_sat(__half a, __half b, __half c) {
    // Saturates to [0, 1]; NaN gives +0.
    const float value = __half2float(__hfma(a, b, c));
    return __float2half(value > 0.0f ? (value < 1.0f ? value : 1.0f) : 0.0f);
}
inline __half __hfma_relu(__half a, __half b, __half c) {
    // Negative results become +0; NaN stays a (canonical) NaN.
    const __half value = __hfma(a, b, c);
    if (__hisnan(value)) return __ushort_as_half(0x7fffu);
    return __half2float(value) < 0.0f ? __ushort_as_half(0u) : value;
}
inline __half2 __hfma2(__half2 a, __half2 b, __half2 c) {
    return __halves2half2(__hfma(__low2half(a), __low2half(b), __low2half(c)),
                          __hfma(__high2half(a), __high2half(b), __high2half(c)));
}
inline __half2 __hfma2_sat(__half2 a, __half2 b, __half2 c) {
    return __halves2half2(__hfma_sat(__low2half(a), __low2half(b), __low2half(c)),
                          __hfma_sat(__high2half(a), __high2half(b), __high2half(c)));
}
inline __half2 __hfma2_relu(__half2 a, __half2 b, __half2 c) {
    return __halves2half2(__hfma_relu(__low2half(a), __low2half(b), __low2half(c)),
                          __hfma_relu(__high2half(a), __high2half(b), __high2half(c)));
}

#define VEMTO_EMULATOR_HALF_CONVERSIONS(to, target) \
    inline target __half2##to##_rn(__half x) {      \
        return __float2##to##_rn(__half2float(x));  \
    }                                               \
    inline target __half2##to##_rd(__half x) {      \
        return __float2##to##_rd(__half2float(x));  \
    }                                               \
    inline target __half2##to##_ru(__half x) {      \
        return __float2##to##_ru(__half2float(x));  \
    }
VEMTO_EMULATOR_HALF_CONVERSIONS(int, int)
VEMTO_EMULATOR_HALF_CONVERSIONS(uint, unsigned int)
VEMTO_EMULATOR_HALF_CONVERSIONS(ll, long long int)
VEMTO_EMULATOR_HALF_CONVERSIONS(ull, unsigned long long int)
#undef VEMTO_EMULATOR_HALF_CONVERSIONS
inline short int __half2short_rn(__half x) {
    return ::cuda_emulator::device::saturate_integral<short>(std::nearbyint(__half2float(x)));
}
inline short int __half2short_rd(__half x) {
    return ::cuda_emulator::device::saturate_integral<short>(std::floor(__half2float(x)));
}
inline short int __half2short_ru(__half x) {
    return ::cuda_emulator::device::saturate_integral<short>(std::ceil(__half2float(x)));
}
inline unsigned short int __half2ushort_rn(__half x) {
    return ::cuda_emulator::device::saturate_integral<unsigned short>(std::nearbyint(__half2float(x)));
}
inline unsigned short int __half2ushort_rd(__half x) {
    return ::cuda_emulator::device::saturate_integral<unsigned short>(std::floor(__half2float(x)));
}
inline unsigned short int __half2ushort_ru(__half x) {
    return ::cuda_emulator::device::saturate_integral<unsigned short>(std::ceil(__half2float(x)));
}

// Elementary functions of half values: evaluated in double and rounded once to half.
#define VEMTO_EMULATOR_HALF_FUNCTION(name, name2, expression)             \
    inline __half name(__half h) {                                        \
        const double x = static_cast<double>(__half2float(h));            \
        return __double2half(expression);                                 \
    }                                                                     \
    inline __half2 name2(__half2 h) {                                     \
        return __halves2half2(name(__low2half(h)), name(__high2half(h))); \
    }
VEMTO_EMULATOR_HALF_FUNCTION(hsqrt, h2sqrt, std::sqrt(x))
VEMTO_EMULATOR_HALF_FUNCTION(hrsqrt, h2rsqrt, 1.0 / std::sqrt(x))
VEMTO_EMULATOR_HALF_FUNCTION(hrcp, h2rcp, 1.0 / x)
VEMTO_EMULATOR_HALF_FUNCTION(hexp, h2exp, std::exp(x))
VEMTO_EMULATOR_HALF_FUNCTION(hexp2, h2exp2, std::exp2(x))
VEMTO_EMULATOR_HALF_FUNCTION(hexp10, h2exp10, std::pow(10.0, x))
VEMTO_EMULATOR_HALF_FUNCTION(hlog, h2log, std::log(x))
VEMTO_EMULATOR_HALF_FUNCTION(hlog2, h2log2, std::log2(x))
VEMTO_EMULATOR_HALF_FUNCTION(hlog10, h2log10, std::log10(x))
VEMTO_EMULATOR_HALF_FUNCTION(hsin, h2sin, std::sin(x))
VEMTO_EMULATOR_HALF_FUNCTION(hcos, h2cos, std::cos(x))
VEMTO_EMULATOR_HALF_FUNCTION(htanh, h2tanh, std::tanh(x))
VEMTO_EMULATOR_HALF_FUNCTION(htanh_approx, h2tanh_approx, std::tanh(x))
VEMTO_EMULATOR_HALF_FUNCTION(htrunc, h2trunc, std::trunc(x))
VEMTO_EMULATOR_HALF_FUNCTION(hceil, h2ceil, std::ceil(x))
VEMTO_EMULATOR_HALF_FUNCTION(hfloor, h2floor, std::floor(x))
VEMTO_EMULATOR_HALF_FUNCTION(hrint, h2rint, std::nearbyint(x))
#undef VEMTO_EMULATOR_HALF_FUNCTION

// ---- device feature families with headers of their own ------------------------------------------

#include "cuda_emulator/wmma.h"
#include "cuda_emulator/sparse_mma.h"
