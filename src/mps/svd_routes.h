// The untrusting parts of the MPS singular-value decomposition: the test
// that accepts a decomposition (svd_contract_holds, hermitian_is_identity)
// and the two fallback decompositions taken when the direct one fails or is
// refused: through the eigenvalues of a Gram matrix (gram_svd) and by
// one-sided complex Jacobi rotations (jacobi_svd).
//
// Written once for float and double. With ε the machine epsilon (2^-52 or
// 2^-23), the acceptance tolerance is t = √ε (2^-26 in double,
// 3.4526698300124393e-4 in float, held in double). The float instances
// accumulate their sums of squares in double precision.
//
// Matrices are dense and row-major with explicit shapes; a decomposition of
// an m x n matrix A is (U m x k, σ k values, V† k x n) with
// A ≈ U · diag(σ) · V†.
#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace kivo_mps {

// A read-only row-major matrix.
template <class F>
struct MatrixView {
  const std::complex<F>* data = nullptr;
  size_t rows = 0;
  size_t cols = 0;
};

// An owned row-major decomposition triple.
template <class F>
struct SvdTriple {
  std::vector<std::complex<F>> u;   // rows x u_cols
  size_t u_cols = 0;
  std::vector<F> s;                 // non-increasing when the route orders them
  std::vector<std::complex<F>> vt;  // vt_rows x cols
  size_t vt_rows = 0;
};

// The acceptance tolerance t of precision F, as a double.
template <class F>
double svd_acceptance_tolerance();

// True when (u, s, vt) is an acceptable decomposition of a: u has at least
// k = |s| columns and vt at least k rows; the reconstruction error is
// within t·‖A‖ + 1e-30; the values are finite, not below −tol and not
// rising by more than tol (tol = (1 + |σ0|)·t); and the columns of u and the
// rows of vt that belong to the r leading values above |σ0|·t are
// orthonormal within t. `scratch` is working memory the test may reuse.
template <class F>
bool svd_contract_holds(MatrixView<F> a, MatrixView<F> u, std::span<const F> s, MatrixView<F> vt,
                        std::vector<std::complex<F>>& scratch);
template <class F>
bool svd_contract_holds(MatrixView<F> a, MatrixView<F> u, std::span<const F> s, MatrixView<F> vt);

// True when every entry on and above the diagonal of the square matrix g
// lies within t of the identity (an empty matrix is the identity). A
// non-square g is a fatal internal error.
template <class F>
bool hermitian_is_identity(MatrixView<F> g);

// The Gram route: eigen-decomposition of A†A (cols < rows) or AA†
// (otherwise), values σ = √λ in non-increasing order (0 for λ ≤ 0 or NaN),
// the other factor recovered by one product and scaled by 1/σ; positions
// with σ at or below σ0·16ε get σ = 0 and a zero vector. Shapes: U rows x m,
// V† m x cols, m = min(rows, cols).
template <class F>
SvdTriple<F> gram_svd(MatrixView<F> a);

// One-sided complex Jacobi rotations of the columns (at most 60 sweeps; a
// wide matrix is decomposed through its adjoint), then columns ordered by
// norm. Shapes: U rows x m, V† m x cols, m = min(rows, cols). Never tested
// by svd_contract_holds: it is the last route.
template <class F>
SvdTriple<F> jacobi_svd(MatrixView<F> a);

// The indices 0..n-1 of `v` in non-increasing IEEE total order, stable.
template <class F>
std::vector<size_t> descending_order(std::span<const F> v);

}  // namespace kivo_mps
