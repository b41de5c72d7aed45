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

// Bound on the largest element error of a computed truncation of y over ranks [first, last) with
// unit roundoff eps. Covariance: elementwise error up to m eps |Y||Y^H|/m, at most m eps ||Y||_F^2/m
// in norm. The eigensolver is backward stable: n eps ||S|| more, with ||S|| <= ||Y||_F^2 / m.
// Davis-Kahan: the projector moves by at most 2 ||dS|| / gap, gap the distance between the selected
// eigenvalues and the others (no gap when all or none are selected). The two products add n eps ||Y||
// each. So |d out| <= ||d out||_F <= eps ||Y||_F (2 (m + n) (||Y||_F^2 / m) / gap + 2 n), with a
// factor 4 for the constants the bounds leave out. Infinite when the gap is zero.
double truncation_tolerance(const complex_matrix& y, std::int64_t n, std::int64_t m, std::int64_t first,
                            std::int64_t last, double eps);

}  // namespace vemto_reference
