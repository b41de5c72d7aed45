#include "reference/greens_reference.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace vemto_reference {

namespace {

const double unit_single = std::ldexp(1.0, -24);  // unit roundoff of single precision
const double unit_half = std::ldexp(1.0, -11);    // unit roundoff of half precision
// Half of the smallest subnormal spacing of half precision: the absolute rounding error of values
// below the normal range.
const double half_subnormal_error = std::ldexp(1.0, -25);

// gamma_n = n u / (1 - n u): the bound of n rounded additions and multiplications.
double gamma(int n, double u) {
    return n * u / (1.0 - n * u);
}

}  // namespace

greens_expected greens_sum(const greens_problem& p, greens_arithmetic arithmetic) {
    const bool tensor_cores = arithmetic != greens_arithmetic::single_precision;
    const bool input_rounded = arithmetic == greens_arithmetic::tensor_cores_float_input;
    const std::size_t count = static_cast<std::size_t>(p.batch_size) * p.num_observations * p.num_wavenumbers;
    greens_expected expected;
    expected.value.assign(count, {0.0, 0.0});
    expected.real_bound.assign(count, 0.0);
    expected.imag_bound.assign(count, 0.0);
    // Rounded additions in a sum of Ns steps, plus the products and the final combination.
    const double summation = gamma(p.num_sources + 3, unit_single);

    for (int f = 0; f < p.batch_size; ++f) {
        for (int r = 0; r < p.num_observations; ++r) {
            for (int z = 0; z < p.num_wavenumbers; ++z) {
                std::complex<double> sum = 0.0;
                double propagated = 0.0;  // same bound for both parts
                double magnitude = 0.0;
                for (int s = 0; s < p.num_sources; ++s) {
                    const auto& o = p.observations[static_cast<std::size_t>(r)];
                    const auto& q = p.sources[static_cast<std::size_t>(s)];
                    const double d = std::sqrt((o[0] - q[0]) * (o[0] - q[0]) + (o[1] - q[1]) * (o[1] - q[1]) +
                                               (o[2] - q[2]) * (o[2] - q[2]));
                    const double k = p.wavenumbers[static_cast<std::size_t>(z)];
                    const double phase = k * d;
                    const std::complex<double> g = std::polar(1.0 / d, phase);
                    const std::complex<double> x =
                        p.input[(static_cast<std::size_t>(f) * p.num_sources + s) * p.num_wavenumbers + z];
                    sum += g * x;

                    // Each Green's part: the reciprocal square root (2 ulp) and the distance from
                    // it (3 roundings of d^2, one of q d^2) give a relative error below 2^-21 of
                    // 1/d; sine and cosine add 2^-21.41 absolute on the phase, which itself is off
                    // by |phase| (4 u + 2^-22). Bounded together by (2^-20 + |phase| 2^-20) / d.
                    const double g_magnitude = 1.0 / d;
                    double g_error =
                        g_magnitude * (std::ldexp(1.0, -20) + std::fabs(phase) * std::ldexp(1.0, -20));
                    if (tensor_cores) g_error += unit_half * g_magnitude + half_subnormal_error;
                    const double x_magnitude = std::max(std::fabs(x.real()), std::fabs(x.imag()));
                    const double x_error =
                        input_rounded ? unit_half * x_magnitude + half_subnormal_error : 0.0;
                    // Each part of g x is a sum or difference of two products of perturbed parts.
                    propagated += 2.0 * (g_error * x_magnitude + g_magnitude * x_error + g_error * x_error);
                    magnitude += 2.0 * (g_magnitude + g_error) * (x_magnitude + x_error);
                }
                const std::size_t at =
                    (static_cast<std::size_t>(f) * p.num_observations + r) * p.num_wavenumbers + z;
                expected.value[at] = sum;
                const double bound = propagated + summation * magnitude;
                expected.real_bound[at] = bound;
                expected.imag_bound[at] = bound;
            }
        }
    }
    return expected;
}

}  // namespace vemto_reference
