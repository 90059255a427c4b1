/*
 * Computes the thin SVD behind CpuSvdProvider. reliable_svd first rejects non-finite input. It
 * then tries the library's gesdd on the input read as its transpose, falls back to the Gram route
 * and lastly to Jacobi, and leaves U, σ and V† row-major in the workspace. thin_svd_into checks
 * the shape, calls reliable_svd, picks the kept count with truncation_rank, sums the squares of
 * the dropped values and copies the kept part into the output. Workspace buffers only grow, so
 * they may be longer than the current matrix.
 */
#include "mps/svd_provider.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/error.h"
#include "common/fmt.h"
#include "mps/linalg.h"
#include "mps/svd_routes.h"

namespace kivo_mps {
namespace {

template <class F>
void grow(std::vector<F>& v, size_t n) {
  if (v.size() < n) v.resize(n);
}

// Replaces whatever route 1 left in the workspace with the fallback route's buffers; the triple is
// left moved-from.
template <class F>
void take_triple(SvdTriple<F>&& t, SvdWorkspace<F>& ws) {
  ws.u = std::move(t.u);
  ws.s = std::move(t.s);
  ws.vt = std::move(t.vt);
}

}  // namespace

template <class F>
int reliable_svd(std::span<const std::complex<F>> a, size_t rows, size_t cols, SvdWorkspace<F>& ws) {
  // Every entry is checked before any route runs, so a NaN or infinity ends here as a fatal error
  // instead of reaching the library.
  for (const std::complex<F>& z : a) {
    if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) {
      kivo_common::fatal(kivo_common::fill(
          "reliable_svd: 입력 행렬({}×{})에 비유한값(NaN/inf) — 호출자가 손상된 텐서를 전달했습니다",
          {std::to_string(rows), std::to_string(cols)}));
    }
  }
  const size_t m = std::min(rows, cols);
  const MatrixView<F> view{a.data(), rows, cols};

  // Route 1. The row-major rows x cols input is the column-major cols x rows
  // matrix Aᵀ = U' σ V'†; then A = V'ᵀ σ U'ᵀ, and in memory the column-major
  // V'† (m x rows) is the row-major U (rows x m), the column-major U'
  // (cols x m) the row-major V† (m x cols).
  // Every matrix the library sees keeps its spare room (linalg::spare_room).
  const size_t ld = std::max(rows, cols);
  linalg::padded_copy(a.data(), rows * cols, 0, ld, ws.a);
  grow(ws.u, rows * m + linalg::spare_room(ld));
  grow(ws.vt, m * cols + linalg::spare_room(ld));
  grow(ws.s, m);
  // The (cols, rows) order and the swapped output buffers are the transpose reading above: the
  // library's left factor lands in ws.vt, its right factor in ws.u.
  const int info = linalg::gesdd_col_major<F>(cols, rows, ws.a.data(), ws.s.data(), ws.vt.data(),
                                              ws.u.data(), ws.lapack);
  // Route 1 is kept only when the library reports convergence (info 0) and the result also passes
  // the acceptance test; either failure falls through to route 2.
  if (info == 0 && svd_contract_holds<F>(view, {ws.u.data(), rows, m}, {ws.s.data(), m},
                                         {ws.vt.data(), m, cols}, ws.test)) {
    return 1;
  }
  // Route 2.
  SvdTriple<F> gram = gram_svd<F>(view);
  // The Gram result carries its own shapes (u_cols, vt_rows), and it must pass the same acceptance
  // test before it is adopted.
  if (svd_contract_holds<F>(view, {gram.u.data(), rows, gram.u_cols}, gram.s,
                            {gram.vt.data(), gram.vt_rows, cols}, ws.test)) {
    take_triple(std::move(gram), ws);
    return 2;
  }
  // Route 3, taken as it is.
  take_triple(jacobi_svd<F>(view), ws);
  return 3;
}

template <class F>
size_t truncation_rank(std::span<const F> s, double threshold, size_t max_rank) {
  const size_t m = s.size();
  // run starts at m, so a threshold <= 0 or NaN cuts nothing: NaN > 0.0 is false.
  size_t run = m;
  if (threshold > 0.0 && m > 0) {
    // The comparison is done in F, so the float instance rounds the threshold first: 1e-50 becomes
    // 0 (nothing cut) and 1e39 becomes infinity (everything below it cut).
    const F cut = static_cast<F>(threshold);
    run = 0;
    while (run < m && s[run] >= cut) ++run;  // a NaN value stops the run
  }
  const size_t k = std::min({max_rank, m, run});
  // A zero count, from max_rank 0 or a first value below the cut, is raised to 1. For example,
  // values 4, 3, 2, 1 with threshold 5 give run 0, so k is 1.
  return k == 0 ? 1 : k;
}

template <class F>
void CpuSvdProvider<F>::thin_svd_into(std::span<const std::complex<F>> a, size_t rows, size_t cols,
                                      double threshold, size_t max_rank,
                                      MpsSvdProviderOutput<F>& out, SvdWorkspace<F>& ws) const {
  // A zero dimension or a view whose length is not rows·cols is fatal before any decomposition.
  if (rows == 0 || cols == 0 || a.size() != rows * cols) {
    kivo_common::fatal(kivo_common::fill("thin_svd: view of {} entries for a {}x{} matrix",
                                         {std::to_string(a.size()), std::to_string(rows),
                                          std::to_string(cols)}));
  }
  reliable_svd<F>(a, rows, cols, ws);
  const size_t m = std::min(rows, cols);
  const size_t k = truncation_rank<F>({ws.s.data(), m}, threshold, max_rank);
  double dropped = 0.0;
  // For values 4, 3, 2, 1 with k = 2, the dropped weight is 2² + 1² = 5.
  for (size_t j = k; j < m; ++j) {
    const double v = static_cast<double>(ws.s[j]);
    dropped += v * v;
  }
  out.truncation_error = dropped;
  out.rank = k;
  out.s.assign(ws.s.begin(), ws.s.begin() + static_cast<std::ptrdiff_t>(k));
  out.u.resize(rows * k);
  // With nothing cut, U's rows are contiguous and one copy suffices; otherwise each row of m
  // entries keeps its first k. V† needs no per-row copy, because its first k rows are already a
  // prefix.
  if (k == m) {
    std::copy(ws.u.begin(), ws.u.begin() + static_cast<std::ptrdiff_t>(rows * m), out.u.begin());
  } else {
    for (size_t i = 0; i < rows; ++i) {
      const auto row = ws.u.begin() + static_cast<std::ptrdiff_t>(i * m);
      std::copy(row, row + static_cast<std::ptrdiff_t>(k), out.u.begin() + static_cast<std::ptrdiff_t>(i * k));
    }
  }
  out.vt.assign(ws.vt.begin(), ws.vt.begin() + static_cast<std::ptrdiff_t>(k * cols));
}

template class CpuSvdProvider<float>;
template class CpuSvdProvider<double>;
template int reliable_svd<float>(std::span<const std::complex<float>>, size_t, size_t,
                                 SvdWorkspace<float>&);
template int reliable_svd<double>(std::span<const std::complex<double>>, size_t, size_t,
                                  SvdWorkspace<double>&);
template size_t truncation_rank<float>(std::span<const float>, double, size_t);
template size_t truncation_rank<double>(std::span<const double>, double, size_t);

}  // namespace kivo_mps
