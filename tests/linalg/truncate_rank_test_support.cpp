#include "linalg/truncate_rank_test_support.h"

#include <algorithm>

namespace truncate_test {

namespace {

std::complex<double> random_entry(std::mt19937_64& generator, bool complex_entries) {
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    const double re = uniform(generator);
    return {re, complex_entries ? uniform(generator) : 0.0};
}

}  // namespace

complex_matrix random_unitary(std::int64_t n, bool complex_entries, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    complex_matrix a(static_cast<std::size_t>(n * n));
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = i; j < n; ++j) {
            std::complex<double> value = random_entry(generator, complex_entries);
            if (i == j) value = value.real();
            a[static_cast<std::size_t>(i * n + j)] = value;
            a[static_cast<std::size_t>(j * n + i)] = std::conj(value);
        }
    return vemto_reference::jacobi_eigen(a, n).eigenvectors;
}

complex_matrix separated_input(std::int64_t n, std::int64_t m, bool complex_entries, std::uint64_t seed) {
    const complex_matrix q = random_unitary(n, complex_entries, seed);
    // Z: Gram-Schmidt on random rows, each scaled to norm sqrt(m).
    std::mt19937_64 generator(seed + 1);
    complex_matrix z(static_cast<std::size_t>(n * m));
    for (std::int64_t i = 0; i < n; ++i) {
        std::complex<double>* row = &z[static_cast<std::size_t>(i * m)];
        for (std::int64_t k = 0; k < m; ++k) row[k] = random_entry(generator, complex_entries);
        for (int pass = 0; pass < 2; ++pass)
            for (std::int64_t j = 0; j < i; ++j) {
                const std::complex<double>* other = &z[static_cast<std::size_t>(j * m)];
                std::complex<double> dot = 0;
                for (std::int64_t k = 0; k < m; ++k) dot += std::conj(other[k]) * row[k];
                for (std::int64_t k = 0; k < m; ++k) row[k] -= dot * other[k] / static_cast<double>(m);
            }
        double norm = 0;
        for (std::int64_t k = 0; k < m; ++k) norm += std::norm(row[k]);
        const double scale = std::sqrt(static_cast<double>(m) / norm);
        for (std::int64_t k = 0; k < m; ++k) row[k] *= scale;
    }
    complex_matrix y(static_cast<std::size_t>(n * m), 0.0);
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t k = 0; k < n; ++k) {
            const std::complex<double> factor =
                q[static_cast<std::size_t>(i * n + k)] * static_cast<double>(n - k);  // sigma_k = n - k
            for (std::int64_t j = 0; j < m; ++j)
                y[static_cast<std::size_t>(i * m + j)] += factor * z[static_cast<std::size_t>(k * m + j)];
        }
    return y;
}

complex_matrix rank_one_input(std::int64_t n, std::int64_t m, bool complex_entries, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    complex_matrix a(static_cast<std::size_t>(n)), b(static_cast<std::size_t>(m));
    for (auto& value : a) value = random_entry(generator, complex_entries);
    for (auto& value : b) value = random_entry(generator, complex_entries);
    complex_matrix y(static_cast<std::size_t>(n * m));
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = 0; j < m; ++j)
            y[static_cast<std::size_t>(i * m + j)] =
                a[static_cast<std::size_t>(i)] * b[static_cast<std::size_t>(j)];
    return y;
}

}  // namespace truncate_test
