// The Jacobi reference on its own: eigenpairs of random Hermitian and real symmetric matrices satisfy
// A v = lambda v and V^H V = I to a few n eps of the matrix norm, eigenvalues descend, and a known
// spectrum comes back.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>

#include "reference/hermitian_eigen.h"

namespace {

using vemto_reference::complex_matrix;

complex_matrix random_hermitian(std::int64_t n, bool complex_entries, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    complex_matrix a(static_cast<std::size_t>(n * n));
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = i; j < n; ++j) {
            const double re = uniform(generator), im = complex_entries && i != j ? uniform(generator) : 0.0;
            a[static_cast<std::size_t>(i * n + j)] = {re, im};
            a[static_cast<std::size_t>(j * n + i)] = {re, -im};
        }
    return a;
}

std::complex<double> entry(const complex_matrix& a, std::int64_t n, std::int64_t row, std::int64_t col) {
    return a[static_cast<std::size_t>(row * n + col)];
}

TEST(ReferenceJacobiEigen, EigenpairsOfRandomMatrices) {
    const double eps = std::numeric_limits<double>::epsilon();
    for (bool complex_entries : {false, true}) {
        for (std::int64_t n : {1, 2, 5, 9}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " complex " << complex_entries);
            const complex_matrix a = random_hermitian(n, complex_entries, 40 + static_cast<std::uint64_t>(n));
            double norm = 0;
            for (const auto& value : a) norm += std::norm(value);
            norm = std::sqrt(norm);
            const auto eigen = vemto_reference::jacobi_eigen(a, n);
            const auto& v = eigen.eigenvectors;
            // Each rotation is backward stable; residual and loss of orthogonality grow by a few eps
            // per rotation touching an entry, about n per sweep: 10 n eps (of the norm) is generous.
            const double tolerance = 10 * static_cast<double>(n) * eps;
            for (std::int64_t j = 0; j < n; ++j) {
                if (j > 0) {
                    EXPECT_GE(eigen.eigenvalues[static_cast<std::size_t>(j - 1)],
                              eigen.eigenvalues[static_cast<std::size_t>(j)]);
                }
                for (std::int64_t i = 0; i < n; ++i) {
                    std::complex<double> av = 0;
                    for (std::int64_t k = 0; k < n; ++k) av += entry(a, n, i, k) * entry(v, n, k, j);
                    const std::complex<double> lv =
                        eigen.eigenvalues[static_cast<std::size_t>(j)] * entry(v, n, i, j);
                    EXPECT_LE(std::abs(av - lv), tolerance * norm) << "row " << i << " pair " << j;
                }
                for (std::int64_t l = 0; l < n; ++l) {
                    std::complex<double> dot = 0;
                    for (std::int64_t k = 0; k < n; ++k)
                        dot += std::conj(entry(v, n, k, j)) * entry(v, n, k, l);
                    EXPECT_LE(std::abs(dot - (j == l ? 1.0 : 0.0)), tolerance);
                }
            }
        }
    }
}

// A diagonal matrix conjugated by a known complex unitary gives its diagonal back, sorted, and the
// matching column of the unitary up to a phase.
TEST(ReferenceJacobiEigen, KnownSpectrum) {
    const double c = std::cos(0.3), s = std::sin(0.3);
    const std::complex<double> phase = std::polar(1.0, 0.7);
    const complex_matrix u = {c, -s * std::conj(phase), s * phase, c};  // unitary
    const double d[2] = {1.0, 4.0};
    complex_matrix a(4, 0.0);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k)
                a[static_cast<std::size_t>(i * 2 + j)] +=
                    entry(u, 2, i, k) * d[k] * std::conj(entry(u, 2, j, k));
    const auto eigen = vemto_reference::jacobi_eigen(a, 2);
    EXPECT_NEAR(eigen.eigenvalues[0], 4.0, 1e-14);
    EXPECT_NEAR(eigen.eigenvalues[1], 1.0, 1e-14);
    const std::complex<double> overlap = std::conj(entry(u, 2, 0, 1)) * entry(eigen.eigenvectors, 2, 0, 0) +
                                         std::conj(entry(u, 2, 1, 1)) * entry(eigen.eigenvectors, 2, 1, 0);
    EXPECT_NEAR(std::abs(overlap), 1.0, 1e-14);
}

}  // namespace
