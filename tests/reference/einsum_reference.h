// Independent reference for tensor contraction: einsum over integer mode labels, as plain loops in
// double precision over every combination of label values.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace vemto_reference {

// A tensor by its labels, extents and values (dense row-major in its own axis order).
struct einsum_tensor {
    std::vector<std::int32_t> modes;
    std::vector<std::int64_t> dims;
    std::vector<std::complex<double>> values;
};

struct einsum_result {
    // Dense row-major in C's axis order.
    std::vector<std::complex<double>> values;
    // Per element of C, the sum over its terms of |a| |b|: the scale of the rounding error of any
    // order of summation.
    std::vector<double> magnitude_sums;
    // Number of terms per element of C (the product of the contracted extents).
    std::int64_t terms = 1;
};

// C[c_modes] = sum over the labels of A and B that C lacks of A[a_modes] * B[b_modes], without
// conjugation. Labels of C take their extents from `c_dims`; the others from A (or B).
einsum_result einsum(const einsum_tensor& a, const einsum_tensor& b, const std::vector<std::int32_t>& c_modes,
                     const std::vector<std::int64_t>& c_dims);

}  // namespace vemto_reference
