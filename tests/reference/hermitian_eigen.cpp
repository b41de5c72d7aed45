// Cyclic Jacobi for Hermitian matrices. Each rotation first turns the phase of a_pq away with a
// diagonal unitary, then zeroes the now real a_pq with the real Jacobi rotation; both are applied
// to the matrix from both sides and accumulated into the eigenvectors.
#include "reference/hermitian_eigen.h"

#include <algorithm>
#include <limits>
#include <cmath>
#include <numeric>

namespace vemto_reference {

hermitian_eigen jacobi_eigen(const complex_matrix& input, std::int64_t n) {
    const auto at = [n](std::int64_t row, std::int64_t col) {
        return static_cast<std::size_t>(row * n + col);
    };
    complex_matrix a(input.size());
    // Only the Hermitian part counts.
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = 0; j < n; ++j)
            a[at(i, j)] = 0.5 * (input[at(i, j)] + std::conj(input[at(j, i)]));
    complex_matrix v(a.size(), 0.0);
    for (std::int64_t i = 0; i < n; ++i) v[at(i, i)] = 1.0;

    double norm = 0;
    for (const auto& value : a) norm += std::norm(value);
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0;
        for (std::int64_t i = 0; i < n; ++i)
            for (std::int64_t j = 0; j < n; ++j)
                if (i != j) off += std::norm(a[at(i, j)]);
        if (off <= 1e-30 * norm) break;
        for (std::int64_t p = 0; p < n - 1; ++p) {
            for (std::int64_t q = p + 1; q < n; ++q) {
                const std::complex<double> apq = a[at(p, q)];
                const double magnitude = std::abs(apq);
                if (magnitude == 0) continue;
                // G = D R: D turns column q by conj(phase) so that the pair's entry becomes real;
                // R is the real rotation with cot(2 theta) = (a_qq - a_pp) / (2 |a_pq|).
                const std::complex<double> phase = apq / magnitude;
                const double app = a[at(p, p)].real(), aqq = a[at(q, q)].real();
                const double tau = (aqq - app) / (2 * magnitude);
                const double t = (tau >= 0 ? 1.0 : -1.0) / (std::abs(tau) + std::sqrt(1 + tau * tau));
                const double c = 1 / std::sqrt(1 + t * t), s = t * c;
                const std::complex<double> g_pp = c, g_pq = s, g_qp = -s * std::conj(phase),
                                           g_qq = c * std::conj(phase);
                // A <- A G (columns p, q), V <- V G.
                for (std::int64_t k = 0; k < n; ++k) {
                    const std::complex<double> akp = a[at(k, p)], akq = a[at(k, q)];
                    a[at(k, p)] = akp * g_pp + akq * g_qp;
                    a[at(k, q)] = akp * g_pq + akq * g_qq;
                    const std::complex<double> vkp = v[at(k, p)], vkq = v[at(k, q)];
                    v[at(k, p)] = vkp * g_pp + vkq * g_qp;
                    v[at(k, q)] = vkp * g_pq + vkq * g_qq;
                }
                // A <- G^H A (rows p, q).
                for (std::int64_t k = 0; k < n; ++k) {
                    const std::complex<double> apk = a[at(p, k)], aqk = a[at(q, k)];
                    a[at(p, k)] = std::conj(g_pp) * apk + std::conj(g_qp) * aqk;
                    a[at(q, k)] = std::conj(g_pq) * apk + std::conj(g_qq) * aqk;
                }
                a[at(p, q)] = a[at(q, p)] = 0.0;
                a[at(p, p)] = a[at(p, p)].real();
                a[at(q, q)] = a[at(q, q)].real();
            }
        }
    }

    std::vector<std::int64_t> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::int64_t x, std::int64_t y) { return a[at(x, x)].real() > a[at(y, y)].real(); });
    hermitian_eigen result;
    result.eigenvalues.resize(static_cast<std::size_t>(n));
    result.eigenvectors.assign(a.size(), 0.0);
    for (std::int64_t j = 0; j < n; ++j) {
        const std::int64_t source = order[static_cast<std::size_t>(j)];
        result.eigenvalues[static_cast<std::size_t>(j)] = a[at(source, source)].real();
        for (std::int64_t i = 0; i < n; ++i) result.eigenvectors[at(i, j)] = v[at(i, source)];
    }
    return result;
}

complex_matrix sample_covariance(const complex_matrix& y, std::int64_t n, std::int64_t m) {
    complex_matrix s(static_cast<std::size_t>(n * n), 0.0);
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = 0; j < n; ++j) {
            std::complex<double> sum = 0;
            for (std::int64_t k = 0; k < m; ++k)
                sum += y[static_cast<std::size_t>(i * m + k)] *
                       std::conj(y[static_cast<std::size_t>(j * m + k)]);
            s[static_cast<std::size_t>(i * n + j)] = sum / static_cast<double>(m);
        }
    return s;
}

complex_matrix truncate_rank(const complex_matrix& y, std::int64_t n, std::int64_t m, std::int64_t first,
                             std::int64_t last) {
    const hermitian_eigen eigen = jacobi_eigen(sample_covariance(y, n, m), n);
    // Projector U_sel U_sel^H.
    complex_matrix projector(static_cast<std::size_t>(n * n), 0.0);
    for (std::int64_t r = first; r < last; ++r)
        for (std::int64_t i = 0; i < n; ++i)
            for (std::int64_t j = 0; j < n; ++j)
                projector[static_cast<std::size_t>(i * n + j)] +=
                    eigen.eigenvectors[static_cast<std::size_t>(i * n + r)] *
                    std::conj(eigen.eigenvectors[static_cast<std::size_t>(j * n + r)]);
    complex_matrix output(static_cast<std::size_t>(n * m), 0.0);
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = 0; j < m; ++j) {
            std::complex<double> sum = 0;
            for (std::int64_t k = 0; k < n; ++k)
                sum +=
                    projector[static_cast<std::size_t>(i * n + k)] * y[static_cast<std::size_t>(k * m + j)];
            output[static_cast<std::size_t>(i * m + j)] = sum;
        }
    return output;
}

double truncation_tolerance(const complex_matrix& y, std::int64_t n, std::int64_t m, std::int64_t first,
                            std::int64_t last, double eps) {
    double frobenius_squared = 0;
    for (const auto& value : y) frobenius_squared += std::norm(value);
    const auto eigen = jacobi_eigen(sample_covariance(y, n, m), n);
    double gap = std::numeric_limits<double>::infinity();
    const auto lambda = [&](std::int64_t rank) { return eigen.eigenvalues[static_cast<std::size_t>(rank)]; };
    if (first < last) {
        if (first > 0) gap = std::min(gap, lambda(first - 1) - lambda(first));
        if (last < n) gap = std::min(gap, lambda(last - 1) - lambda(last));
    }
    const double covariance_norm = frobenius_squared / static_cast<double>(m);
    const double subspace = std::isinf(gap) ? 0.0 : 2.0 * static_cast<double>(m + n) * covariance_norm / gap;
    return 4.0 * eps * std::sqrt(frobenius_squared) * (subspace + 2.0 * static_cast<double>(n));
}

}  // namespace vemto_reference
