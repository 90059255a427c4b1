/*
 * Checks a claimed singular-value decomposition and computes two fallback ones, for complex
 * matrices in float and double. svd_contract_holds rebuilds U·diag(σ)·V† to measure the
 * reconstruction error, walks the values, then tests the leading columns of U and rows of V† for
 * orthonormality through Gram products and hermitian_is_identity. gram_svd eigen-decomposes the
 * smaller Gram matrix and recovers the other factor with one product, while jacobi_svd rotates
 * pairs of columns until they are orthogonal. Both fallbacks order their values with
 * descending_order. Every acceptance test compares against one tolerance, the square root of F's
 * epsilon held in double.
 */
#include "mps/svd_routes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <type_traits>

#include "common/error.h"
#include "core/simd.h"
#include "mps/linalg.h"

namespace kivo_mps {
namespace {

template <class F>
using Cx = std::complex<F>;

template <class F>
constexpr F kEps = std::numeric_limits<F>::epsilon();

template <class F>
F abs2(Cx<F> z) {
  // Squared modulus formed in F; callers widen each result to double before summing, so float
  // inputs accumulate in double.
  return z.real() * z.real() + z.imag() * z.imag();
}

// Order key of the IEEE total order: larger key = larger value.
template <class F>
auto total_order_key(F x) {
  using U = std::conditional_t<std::is_same_v<F, double>, uint64_t, uint32_t>;
  constexpr U sign = U{1} << (sizeof(U) * 8 - 1);
  const U b = std::bit_cast<U>(x);
  // Non-negative values get the sign bit set and negative ones have every bit flipped, so unsigned
  // comparison follows the total order: +0.0 (bits 0) maps to the sign bit alone and −0.0 to every
  // bit but the sign, placing −0 below +0, and a NaN with a clear sign bit ranks above +∞.
  return (b & sign) ? static_cast<U>(~b) : static_cast<U>(b | sign);
}

using kivo_core::simd::cmul;

// The modulus of a deviation from the identity entry, formed in F and
// widened to double. The entries tested are near 0 or 1, so the plain root
// of the sum of squares is the hypotenuse to rounding.
template <class F>
double deviation(Cx<F> g, bool diagonal) {
  const F re = g.real() - (diagonal ? F(1) : F(0));
  const F im = g.imag();
  return static_cast<double>(std::sqrt(re * re + im * im));
}

}  // namespace

template <class F>
double svd_acceptance_tolerance() {
  // Widening ε to double before taking the root keeps the float tolerance at double precision
  // instead of rounding it to float.
  return std::sqrt(static_cast<double>(kEps<F>));
}

template <class F>
std::vector<size_t> descending_order(std::span<const F> v) {
  std::vector<size_t> order(v.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Comparing keys rather than values gives NaN and signed zeros a fixed place, which a plain > on
  // the values could not give, and stable_sort keeps equal keys in index order.
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    return total_order_key(v[x]) > total_order_key(v[y]);
  });
  return order;
}

template <class F>
bool hermitian_is_identity(MatrixView<F> g) {
  if (g.rows != g.cols) kivo_common::fatal("hermitian_is_identity: matrix is not square");
  const double t = svd_acceptance_tolerance<F>();
  for (size_t i = 0; i < g.rows; ++i) {
    // Only j ≥ i is read, since the Gram matrices passed here are Hermitian and the lower triangle
    // adds nothing.
    for (size_t j = i; j < g.cols; ++j) {
      if (deviation(g.data[i * g.cols + j], i == j) > t) return false;
    }
  }
  return true;
}

template <class F>
bool svd_contract_holds(MatrixView<F> a, MatrixView<F> u, std::span<const F> s, MatrixView<F> vt,
                        std::vector<Cx<F>>& scratch) {
  const size_t k = s.size();
  // Only the first k columns of u and rows of vt are used, so wider factors are allowed; too few
  // is a rejection, while mismatched outer shapes are a fatal internal error.
  if (u.cols < k || vt.rows < k) return false;
  if (u.rows != a.rows || vt.cols != a.cols) kivo_common::fatal("svd_contract_holds: factor shapes do not match the matrix");
  const double t = svd_acceptance_tolerance<F>();
  const size_t rows = a.rows;
  const size_t cols = a.cols;

  // Reconstruction R = (U·diag σ)·V†, formed in F; the sums of squares in double.
  scratch.resize(rows * k + rows * cols);
  // One buffer holds U·diag σ (rows x k) followed by the reconstruction (rows x cols); the strides
  // u.cols and vt.cols skip any columns or rows beyond k.
  Cx<F>* us = scratch.data();
  Cx<F>* rec = us + rows * k;
  for (size_t i = 0; i < rows; ++i) {
    for (size_t l = 0; l < k; ++l) us[i * k + l] = u.data[i * u.cols + l] * s[l];
  }
  linalg::gemm<F>(linalg::Op::None, linalg::Op::None, rows, cols, k, us, k, vt.data, vt.cols, rec,
                  cols);
  double sa = 0.0;
  double sd = 0.0;
  for (size_t i = 0; i < rows * cols; ++i) {
    sa += static_cast<double>(abs2(a.data[i]));
    sd += static_cast<double>(abs2(a.data[i] - rec[i]));
  }
  // Written as a negated ≥ so that a NaN in either sum fails; the 1e-30 floor lets an exactly
  // rebuilt zero matrix pass, e.g. sa = sd = 0 gives 1e-30 ≥ 0.
  if (!(std::sqrt(sa) * t + 1e-30 >= std::sqrt(sd))) return false;

  // Singular values: finite, not negative and not rising, each within tol.
  const double s_max = k == 0 ? 0.0 : std::abs(static_cast<double>(s[0]));
  // Example: σ0 = 1 in double gives tol = 2·2^-26, so a value may sit that far below zero or above
  // its predecessor; prev starts at infinity, so the first value is only checked for sign and
  // finiteness.
  const double tol = (1.0 + s_max) * t;
  double prev = std::numeric_limits<double>::infinity();
  for (size_t j = 0; j < k; ++j) {
    const double v = static_cast<double>(s[j]);
    if (!std::isfinite(v) || v < -tol || v > prev + tol) return false;
    prev = v;
  }
  if (k == 0) return true;
  // r counts the leading values above σ0·t and stops at the first that is not; the vectors from
  // there on may hold anything.
  size_t r = 0;
  while (r < k && static_cast<double>(s[r]) > s_max * t) ++r;
  // With no value above the threshold, e.g. the zero matrix with all-zero factors, there is
  // nothing to test for orthonormality.
  if (r == 0) return true;

  // Orthonormal leading columns of U and rows of V†.
  scratch.resize(r * r);
  // The scratch is reused for the r x r Gram matrix because the reconstruction is no longer
  // needed; the pointer is taken after resize, which may reallocate.
  Cx<F>* g = scratch.data();
  // g = U_r†·U_r over the first r columns of u, upper triangle only, checked with the same
  // entrywise test as hermitian_is_identity.
  linalg::gram_upper<F>(linalg::Op::ConjTrans, r, rows, u.data, u.cols, g, r);
  for (size_t i = 0; i < r; ++i) {
    for (size_t j = i; j < r; ++j) {
      if (deviation(g[i * r + j], i == j) > t) return false;
    }
  }
  // g = V†_r·(V†_r)† over the first r rows of vt, overwriting the previous Gram matrix.
  linalg::gram_upper<F>(linalg::Op::None, r, cols, vt.data, vt.cols, g, r);
  return hermitian_is_identity<F>({g, r, r});  // reads the upper triangle only
}

template <class F>
bool svd_contract_holds(MatrixView<F> a, MatrixView<F> u, std::span<const F> s, MatrixView<F> vt) {
  std::vector<Cx<F>> scratch;
  return svd_contract_holds<F>(a, u, s, vt, scratch);
}

template <class F>
SvdTriple<F> gram_svd(MatrixView<F> a) {
  const size_t rows = a.rows;
  const size_t cols = a.cols;
  // The Gram matrix is built on the smaller side: A†A (cols x cols) when tall, AA† (rows x rows)
  // otherwise, so a square matrix takes the AA† branch.
  const bool tall = cols < rows;
  const size_t m = std::min(rows, cols);
  // Gram matrix of size m.
  std::vector<Cx<F>> e(m * m);
  if (tall) {
    linalg::gemm<F>(linalg::Op::ConjTrans, linalg::Op::None, m, m, rows, a.data, cols, a.data, cols,
                    e.data(), m);
  } else {
    linalg::gemm<F>(linalg::Op::None, linalg::Op::ConjTrans, m, m, cols, a.data, cols, a.data, cols,
                    e.data(), m);
  }
  std::vector<F> lambda(m);
  SvdTriple<F> out;
  out.u.assign(rows * m, Cx<F>(0));
  out.u_cols = m;
  out.s.assign(m, F(0));
  out.vt.assign(m * cols, Cx<F>(0));
  out.vt_rows = m;
  // A failed eigen-decomposition leaves the all-zero triple, which the
  // acceptance test refuses for any non-zero matrix.
  if (linalg::heevd_row_major<F>(m, e.data(), lambda.data()) != 0) return out;

  const std::vector<size_t> order = descending_order<F>(lambda);
  // Eigen-factor with its columns in that order.
  std::vector<Cx<F>> fac(m * m);
  for (size_t j = 0; j < m; ++j) {
    const size_t h = order[j];
    // λ ≤ 0 and NaN both fail the > test and give σ = 0, so negative rounding noise on a zero
    // eigenvalue never reaches sqrt.
    out.s[j] = lambda[h] > F(0) ? std::sqrt(lambda[h]) : F(0);
    // Column j of fac is eigenvector h, so fac holds V (tall) or U (wide) with its columns
    // matching out.s.
    for (size_t i = 0; i < m; ++i) fac[i * m + j] = e[i * m + h];
  }
  // W = A·V (tall, rows x m) or U†·A (wide, m x cols).
  std::vector<Cx<F>> w(tall ? rows * m : m * cols);
  // Tall gives W = A·V = U·diag σ and wide gives W = U†·A = diag σ·V†, so dividing row or column j
  // by σj recovers the missing factor.
  if (tall) {
    linalg::gemm<F>(linalg::Op::None, linalg::Op::None, rows, m, cols, a.data, cols, fac.data(), m,
                    w.data(), m);
  } else {
    linalg::gemm<F>(linalg::Op::ConjTrans, linalg::Op::None, m, cols, rows, fac.data(), m, a.data,
                    cols, w.data(), cols);
  }
  // Example: σ0 = 3 in double gives cut = 3·16·2^-52 ≈ 1.07e-14; the negated comparison also sends
  // σ = 0 and NaN to the zero branch, which leaves that column of U or row of V† at the zeros set
  // by assign.
  const F cut = (m == 0 ? F(0) : out.s[0]) * kEps<F> * F(16);
  for (size_t j = 0; j < m; ++j) {
    if (!(out.s[j] > cut)) {
      out.s[j] = F(0);
      continue;
    }
    const F inv = F(1) / out.s[j];
    if (tall) {
      for (size_t i = 0; i < rows; ++i) out.u[i * m + j] = w[i * m + j] * inv;
    } else {
      for (size_t c = 0; c < cols; ++c) out.vt[j * cols + c] = w[j * cols + c] * inv;
    }
  }
  if (tall) {
    // V† = conjugate transpose of the eigen-factor.
    for (size_t j = 0; j < m; ++j) {
      for (size_t c = 0; c < cols; ++c) out.vt[j * cols + c] = std::conj(fac[c * m + j]);
    }
  } else {
    // Wide case: U is the reordered eigen-factor itself, rows x m with m = rows.
    out.u = std::move(fac);
  }
  return out;
}

namespace {

// Jacobi on a tall (or square) matrix: rows >= cols.
template <class F>
SvdTriple<F> jacobi_tall(MatrixView<F> a) {
  const size_t rows = a.rows;
  const size_t cols = a.cols;
  // w starts as a copy of A and turns into U·diag σ as rotations orthogonalise its columns; v
  // collects the same rotations from the identity and ends as V.
  std::vector<Cx<F>> w(a.data, a.data + rows * cols);
  std::vector<Cx<F>> v(cols * cols, Cx<F>(0));
  for (size_t i = 0; i < cols; ++i) v[i * cols + i] = F(1);
  // A pair counts as orthogonal when |wi†wj| ≤ tol·‖wi‖·‖wj‖; a 6 x 3 double matrix gives tol =
  // 6·2^-52.
  const double tol = static_cast<double>(std::max(rows, cols)) * static_cast<double>(kEps<F>);

  // Rotates columns i and j of the row-major matrix x (n rows).
  auto rotate = [cols](std::vector<Cx<F>>& x, size_t n, size_t i, size_t j, F c, F s, Cx<F> p) {
    // The captured stride cols fits both w (rows x cols) and v (cols x cols); with c² + s² = 1 and
    // |p| = 1 the map on each row's pair is unitary and touches only columns i and j.
    const Cx<F> sp = p * s;
    const Cx<F> spc = std::conj(p) * s;
    for (size_t k = 0; k < n; ++k) {
      const Cx<F> xi = x[k * cols + i];
      const Cx<F> xj = x[k * cols + j];
      x[k * cols + i] = c * xi + cmul(spc, xj);
      x[k * cols + j] = c * xj - cmul(sp, xi);
    }
  };

  for (int sweep = 0; sweep < 60; ++sweep) {
    double off = 0.0;
    for (size_t i = 0; i + 1 < cols; ++i) {
      for (size_t j = i + 1; j < cols; ++j) {
        double alpha = 0.0;
        double beta = 0.0;
        double g_re = 0.0;
        double g_im = 0.0;
        // α, β and g = wi†wj are summed in double even for float input.
        for (size_t k = 0; k < rows; ++k) {
          const Cx<F> wi = w[k * cols + i];
          const Cx<F> wj = w[k * cols + j];
          alpha += static_cast<double>(abs2(wi));
          beta += static_cast<double>(abs2(wj));
          const Cx<F> g = cmul(std::conj(wi), wj);
          g_re += static_cast<double>(g.real());
          g_im += static_cast<double>(g.imag());
        }
        const double g_abs = std::hypot(g_re, g_im);
        if (g_abs <= tol * std::sqrt(alpha * beta) || g_abs == 0.0) continue;
        // off records the largest |g| rotated in this sweep; a sweep with no rotation leaves it 0
        // and ends the loop, otherwise iteration stops after 60 sweeps.
        if (g_abs > off) off = g_abs;
        // p = g/|g| carries the phase of g so the rotation angle is found from real quantities; τ
        // is the smaller-magnitude root of τ² + 2ζτ − 1 = 0, so |τ| ≤ 1.
        const std::complex<double> p(g_re / g_abs, g_im / g_abs);
        double c;
        double s;
        if (alpha == beta) {
          // Equal norms make ζ = 0; tracing the general formula gives τ = 1/(0 + 1) = 1 and c = s
          // = 1/√2, set here directly.
          c = s = 0.7071067811865476;
        } else {
          const double zeta = (alpha - beta) / (2.0 * g_abs);
          const double tau = std::copysign(1.0, zeta) / (std::abs(zeta) + std::sqrt(1.0 + zeta * zeta));
          c = 1.0 / std::sqrt(1.0 + tau * tau);
          s = tau * c;
        }
        const Cx<F> pf(static_cast<F>(p.real()), static_cast<F>(p.imag()));
        rotate(w, rows, i, j, static_cast<F>(c), static_cast<F>(s), pf);
        // Applying the same rotation to v keeps A·V = W throughout.
        rotate(v, cols, i, j, static_cast<F>(c), static_cast<F>(s), pf);
      }
    }
    if (off == 0.0) break;
  }

  std::vector<double> norms(cols, 0.0);
  for (size_t j = 0; j < cols; ++j) {
    double sum = 0.0;
    for (size_t k = 0; k < rows; ++k) sum += static_cast<double>(abs2(w[k * cols + j]));
    norms[j] = std::sqrt(sum);
  }
  const std::vector<size_t> order = descending_order<double>(norms);
  const double cut = (cols == 0 ? 0.0 : norms[order[0]]) * static_cast<double>(kEps<F>) * 16.0;
  SvdTriple<F> out;
  out.u.assign(rows * cols, Cx<F>(0));
  out.u_cols = cols;
  out.s.resize(cols);
  out.vt.resize(cols * cols);
  out.vt_rows = cols;
  for (size_t j = 0; j < cols; ++j) {
    const size_t h = order[j];
    out.s[j] = static_cast<F>(norms[h]);
    // Columns at or below the cut keep their norm as σ but leave U's column zero; the > 0 test
    // covers an all-zero input, where cut is 0.
    if (norms[h] > cut && norms[h] > 0.0) {
      const F inv = static_cast<F>(1.0 / norms[h]);
      for (size_t k = 0; k < rows; ++k) out.u[k * cols + j] = w[k * cols + h] * inv;
    }
    // Row j of V† is the conjugate of column h of v, in the same norm order as σ and U.
    for (size_t c = 0; c < cols; ++c) out.vt[j * cols + c] = std::conj(v[c * cols + h]);
  }
  return out;
}

}  // namespace

template <class F>
SvdTriple<F> jacobi_svd(MatrixView<F> a) {
  // A wide matrix is decomposed through its adjoint, which is tall (cols x rows).
  if (a.rows >= a.cols) return jacobi_tall<F>(a);
  // Wide: decompose A† = U' σ V'† and return (V'†)†, σ, U'†.
  std::vector<Cx<F>> adj(a.cols * a.rows);
  for (size_t i = 0; i < a.rows; ++i) {
    for (size_t j = 0; j < a.cols; ++j) adj[j * a.rows + i] = std::conj(a.data[i * a.cols + j]);
  }
  SvdTriple<F> t = jacobi_tall<F>({adj.data(), a.cols, a.rows});
  const size_t m = a.rows;  // = t.u_cols = t.vt_rows
  SvdTriple<F> out;
  out.u.resize(a.rows * m);
  out.u_cols = m;
  out.vt.resize(m * a.cols);
  out.vt_rows = m;
  out.s = std::move(t.s);
  // A = (U'·σ·V'†)† = V'·σ·U'†, so U is the conjugate transpose of t.vt (m x m) and V† that of t.u
  // (cols x m), with σ unchanged.
  for (size_t i = 0; i < a.rows; ++i) {
    for (size_t l = 0; l < m; ++l) out.u[i * m + l] = std::conj(t.vt[l * a.rows + i]);
  }
  for (size_t l = 0; l < m; ++l) {
    for (size_t j = 0; j < a.cols; ++j) out.vt[l * a.cols + j] = std::conj(t.u[j * m + l]);
  }
  return out;
}

// Explicit instantiations for float and double, since the template definitions live only in this
// file.
#define KIVO_MPS_INSTANTIATE(F)                                                                  \
  template double svd_acceptance_tolerance<F>();                                                 \
  template std::vector<size_t> descending_order<F>(std::span<const F>);                          \
  template bool hermitian_is_identity<F>(MatrixView<F>);                                         \
  template bool svd_contract_holds<F>(MatrixView<F>, MatrixView<F>, std::span<const F>,          \
                                      MatrixView<F>, std::vector<Cx<F>>&);                       \
  template bool svd_contract_holds<F>(MatrixView<F>, MatrixView<F>, std::span<const F>,          \
                                      MatrixView<F>);                                            \
  template SvdTriple<F> gram_svd<F>(MatrixView<F>);                                              \
  template SvdTriple<F> jacobi_svd<F>(MatrixView<F>);
KIVO_MPS_INSTANTIATE(float)
KIVO_MPS_INSTANTIATE(double)
#undef KIVO_MPS_INSTANTIATE

}  // namespace kivo_mps
