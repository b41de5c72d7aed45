// Eigen-decomposition of small Hermitian (or real symmetric) matrices by the cyclic Jacobi method,
// in double precision, and the rank truncation written from its definition on top of it. These are
// the independent references of the rank-truncation tests: no BLAS or LAPACK is involved.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace vemto_reference {

using complex_matrix = std::vector<std::complex<double>>;  // row-major

struct hermitian_eigen {
    std::vector<double> eigenvalues;  // descending
    complex_matrix eigenvectors;      // n x n row-major; column j belongs to eigenvalues[j]
};

// Eigenvalues (largest first) and orthonormal eigenvectors of the Hermitian n x n matrix `a`
// (row-major; only its Hermitian part counts). Cyclic sweeps of complex Jacobi rotations until the
// off-diagonal part is below 1e-30 of the matrix norm, or 100 sweeps.
hermitian_eigen jacobi_eigen(const complex_matrix& a, std::int64_t n);

// U_sel U_sel^H Y for the n x m row-major Y, U_sel the eigenvectors of ranks [first, last) (largest
// eigenvalue first) of S = (1/m) Y Y^H.
complex_matrix truncate_rank(const complex_matrix& y, std::int64_t n, std::int64_t m, std::int64_t first,
                             std::int64_t last);

// The sample covariance S = (1/m) Y Y^H of the n x m row-major Y.
complex_matrix sample_covariance(const complex_matrix& y, std::int64_t n, std::int64_t m);

}  // namespace vemto_reference
