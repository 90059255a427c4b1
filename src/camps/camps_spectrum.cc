/*
 * Scores a bond of a two-site block after a 4x4 gate. bond_spectrum takes values-only singular
 * values from LAPACK's divide-and-conquer driver. It falls back to the MPS's own
 * spectrum_after_gate when the gated block has non-finite entries or the driver reports failure,
 * then normalises the values to unit 2-norm. bond_renyi2 avoids any decomposition by reading the
 * Rényi-2 purity off the Gram matrix on the smaller side. Both reuse the caller's SpectrumScratch,
 * whose buffers only grow.
 */
#include "camps/camps_spectrum.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

// Makes lapacke.h use std::complex as its complex types, so std::complex pointers pass straight to
// it. These defines must come before the include.
#define lapack_complex_float std::complex<float>
#define lapack_complex_double std::complex<double>
#include <lapacke.h>

#include "common/error.h"
#include "common/fmt.h"
#include "mps/linalg.h"

namespace kivo_camps {

namespace {

// LAPACK takes int sizes. Any size above INT_MAX is fatal rather than silently wrapped.
int to_int(size_t v) {
  if (v > static_cast<size_t>(INT_MAX)) {
    kivo_common::fatal(kivo_common::fill("bond_spectrum: size {} exceeds the library's 32-bit sizes",
                                         {std::to_string(v)}));
  }
  return static_cast<int>(v);
}

// Singular values of the column-major m x n matrix a (destroyed) into s;
// the library's info.
int values_only_svd(size_t m, size_t n, std::complex<double>* a, double* s, SpectrumScratch& ws) {
  kivo_mps::linalg::ensure_single_threaded();
  const int im = to_int(m), in = to_int(n);
  const size_t mn = std::min(m, n);
  // The scratch buffers grow but never shrink, so repeated calls of similar size allocate nothing.
  if (ws.rwork.size() < 7 * mn + 8) ws.rwork.resize(7 * mn + 8);
  if (ws.iwork.size() < 8 * mn) ws.iwork.resize(8 * mn);
  std::complex<double> query(0.0, 0.0);
  // Workspace query with lwork −1: the optimal size comes back in query.real(). With jobz 'N' no
  // singular vectors are formed, so U and VT are null with leading dimension 1.
  int info = LAPACKE_zgesdd_work(LAPACK_COL_MAJOR, 'N', im, in, a, std::max(im, 1), s, nullptr, 1,
                                 nullptr, 1, &query, -1, ws.rwork.data(), ws.iwork.data());
  if (info != 0) return info;
  // The +1 guards against truncation when converting the real size. The floor is 2·mn + max(m, n);
  // for m = 4 and n = 6 that is 14.
  const size_t lwork = std::max<size_t>(static_cast<size_t>(query.real()) + 1, 2 * mn + std::max(m, n));
  // The library reads past the arrays it is given (linalg::spare_room).
  const size_t work_size = lwork + kivo_mps::linalg::spare_room(m);
  if (ws.work.size() < work_size) ws.work.resize(work_size);
  return LAPACKE_zgesdd_work(LAPACK_COL_MAJOR, 'N', im, in, a, std::max(im, 1), s, nullptr, 1, nullptr,
                             1, ws.work.data(), to_int(lwork), ws.rwork.data(), ws.iwork.data());
}

}  // namespace

std::vector<double> bond_spectrum(const kivo_mps::Mps<double>& mps,
                                  std::span<const std::complex<double>> block, size_t left,
                                  size_t right, const matrices::Mat4& gate, SpectrumScratch& scratch) {
  // Row-major (2L) x (2R) is column-major (2R) x (2L): the transpose, with
  // the same singular values.
  const std::vector<std::complex<double>> x =
      kivo_mps::apply_gate_to_block<double>(block, left, right, gate);
  // Reading the row-major (2L)x(2R) block as column-major gives its transpose, hence rows = 2R and
  // cols = 2L.
  const size_t rows = 2 * right, cols = 2 * left;
  std::vector<double> s(std::min(rows, cols), 0.0);
  bool finite = true;
  for (const auto& v : x) finite = finite && std::isfinite(v.real()) && std::isfinite(v.imag());
  // Works on a copy in scratch.a because the decomposition destroys its input.
  std::complex<double>* a = kivo_mps::linalg::padded_copy(x.data(), x.size(), 0, rows, scratch.a);
  if (!finite || values_only_svd(rows, cols, a, s.data(), scratch) != 0) {
    return mps.spectrum_after_gate(block, left, right, gate);
  }
  double q = 0.0;
  for (double v : s) q += v * v;
  // An all-zero spectrum is returned unscaled instead of being divided by 0.
  if (!(q <= 0.0)) {
    const double norm = std::sqrt(q);
    for (double& v : s) v /= norm;
  }
  return s;
}

double bond_renyi2(std::span<const std::complex<double>> block, size_t left, size_t right,
                   const matrices::Mat4& gate, SpectrumScratch& scratch) {
  using kivo_mps::linalg::Op;
  const std::vector<std::complex<double>> x =
      kivo_mps::apply_gate_to_block<double>(block, left, right, gate);
  // The Gram matrix on the smaller side: X·X† ((2L)², rows of X) or X†·X.
  const size_t rows = 2 * left, cols = 2 * right, g = std::min(rows, cols);
  scratch.a.assign(g * g + kivo_mps::linalg::spare_room(g), std::complex<double>(0.0, 0.0));
  // X·X† when rows ≤ cols, otherwise X†·X. Both have the nonzero eigenvalues s², so the purity is
  // the same.
  if (rows <= cols) {
    kivo_mps::linalg::gemm<double>(Op::None, Op::ConjTrans, g, g, cols, x.data(), cols, x.data(), cols,
                                   scratch.a.data(), g);
  } else {
    kivo_mps::linalg::gemm<double>(Op::ConjTrans, Op::None, g, g, rows, x.data(), cols, x.data(), cols,
                                   scratch.a.data(), g);
  }
  double trace = 0.0, frobenius = 0.0;
  // The trace of the Gram matrix is Σ s², and the sum of its squared entries is Σ s⁴.
  for (size_t i = 0; i < g; ++i) trace += scratch.a[i * g + i].real();
  for (size_t i = 0; i < g * g; ++i) frobenius += std::norm(scratch.a[i]);
  // A zero block, or a non-finite trace, scores 0.
  if (!(trace > 0.0)) return 0.0;
  const double purity = frobenius / (trace * trace);
  // The purity is at most 1 for a genuine spectrum, so the entropy is at least 0. A non-positive
  // purity gives 0.
  return purity > 0.0 ? -std::log(purity) : 0.0;
}

}  // namespace kivo_camps
