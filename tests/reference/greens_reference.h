// Green's-function sums in plain double precision, written from the mathematics:
//     output[f][r][z] = sum over s of exp(+i k_z d_rs) / d_rs * input[f][s][z],
//     d_rs = |observation_r - source_s|.
// Besides each sum it bounds how far a library result computed on the tensor-core path (Green's
// matrix and, for complex-float input, the input rounded to half; single-precision accumulation)
// or on the single-precision path may lie from it, from the error bounds of the operations.
#pragma once

#include <array>
#include <complex>
#include <vector>

namespace vemto_reference {

struct greens_problem {
    int batch_size = 0;                               // F
    int num_sources = 0;                              // Ns
    int num_observations = 0;                         // Nr
    int num_wavenumbers = 0;                          // K
    std::vector<std::array<double, 3>> sources;       // Ns points
    std::vector<std::array<double, 3>> observations;  // Nr points
    std::vector<double> wavenumbers;                  // K
    // [F][Ns][K], the values the library reads (already single or half precision).
    std::vector<std::complex<double>> input;
};

enum class greens_arithmetic {
    tensor_cores_half_input,   // Green's parts rounded to half, input exact in half
    tensor_cores_float_input,  // Green's parts and input parts rounded to half
    single_precision,          // everything in single precision
};

struct greens_expected {
    std::vector<std::complex<double>> value;  // [F][Nr][K]
    std::vector<double> real_bound;           // bound on |error| of the real part, per element
    std::vector<double> imag_bound;           // ... and of the imaginary part
};

// The exact sums and, for the arithmetic given, the error bounds. The fast reciprocal square root,
// sine and cosine are bounded as CUDA documents them for phases within [-pi, pi], so the problems
// must keep |k d| <= pi.
greens_expected greens_sum(const greens_problem& problem, greens_arithmetic arithmetic);

}  // namespace vemto_reference
