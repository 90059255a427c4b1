#include "mps/linalg.h"

#include <algorithm>
#include <climits>
#include <string>
#include <type_traits>

#define lapack_complex_float std::complex<float>
#define lapack_complex_double std::complex<double>
#include <cblas.h>
#include <lapacke.h>

#include "common/error.h"
#include "common/fmt.h"
#include "common/pool.h"

namespace kivo_mps::linalg {
namespace {

int to_int(size_t v, const char* what) {
  if (v > static_cast<size_t>(INT_MAX)) {
    kivo_common::fatal(kivo_common::fill("linalg: {} {} exceeds the library's 32-bit sizes",
                                         {what, std::to_string(v)}));
  }
  return static_cast<int>(v);
}

CBLAS_TRANSPOSE cblas_op(Op op) {
  switch (op) {
    case Op::None: return CblasNoTrans;
    case Op::Trans: return CblasTrans;
    case Op::ConjTrans: return CblasConjTrans;
  }
  return CblasNoTrans;
}

template <class F>
void grow(std::vector<F>& v, size_t n) {
  if (v.size() < n) v.resize(n);
}

// Optimal work size reported by a workspace query, at least `floor`.
template <class F>
size_t queried(const Cx<F>& w, size_t floor) {
  return std::max(floor, static_cast<size_t>(w.real()) + 1);
}

}  // namespace

void ensure_single_threaded() {
  static const bool done = (openblas_set_num_threads(1), true);
  (void)done;
}

namespace {

template <class F>
void gemm_call(Op op_a, Op op_b, size_t m, size_t n, size_t k, const Cx<F>* a, size_t lda,
               const Cx<F>* b, size_t ldb, Cx<F>* c, size_t ldc, F beta) {
  const Cx<F> one(1);
  const Cx<F> zero_or_beta(beta);
  const int im = to_int(m, "rows");
  const int in = to_int(n, "columns");
  const int ik = to_int(k, "inner size");
  // A zero inner size has nothing to read; any valid stride will do.
  const int ia = std::max(to_int(lda, "stride"), 1);
  const int ib = std::max(to_int(ldb, "stride"), 1);
  const int ic = to_int(ldc, "stride");
  if constexpr (std::is_same_v<F, double>) {
    cblas_zgemm(CblasRowMajor, cblas_op(op_a), cblas_op(op_b), im, in, ik, &one, a, ia, b, ib,
                &zero_or_beta, c, ic);
  } else {
    cblas_cgemm(CblasRowMajor, cblas_op(op_a), cblas_op(op_b), im, in, ik, &one, a, ia, b, ib,
                &zero_or_beta, c, ic);
  }
}

// Products of at most this many complex multiply-adds are formed here, in
// plain loops (sum over the inner index in order): for them a library call
// costs more than the arithmetic.
constexpr size_t kSmallMacs = 512;

template <class F>
Cx<F> element(const Cx<F>* x, size_t ld, Op op, size_t r, size_t c) {
  switch (op) {
    case Op::None: return x[r * ld + c];
    case Op::Trans: return x[c * ld + r];
    case Op::ConjTrans: return std::conj(x[c * ld + r]);
  }
  return {};
}

template <class F>
void gemm_small(Op op_a, Op op_b, size_t m, size_t n, size_t k, const Cx<F>* a, size_t lda,
                const Cx<F>* b, size_t ldb, Cx<F>* c, size_t ldc, F beta) {
  for (size_t i = 0; i < m; ++i) {
    for (size_t j = 0; j < n; ++j) {
      F re = 0;
      F im = 0;
      for (size_t l = 0; l < k; ++l) {
        const Cx<F> x = element(a, lda, op_a, i, l);
        const Cx<F> y = element(b, ldb, op_b, l, j);
        re += x.real() * y.real() - x.imag() * y.imag();
        im += x.real() * y.imag() + x.imag() * y.real();
      }
      Cx<F>& out = c[i * ldc + j];
      out = beta == F(0) ? Cx<F>(re, im) : Cx<F>(beta * out.real() + re, beta * out.imag() + im);
    }
  }
}

// Products of at least this many complex multiply-adds are split into
// fixed blocks of rows that run on the shared pool. The blocks depend only
// on the shape, so the result does not depend on the number of threads.
constexpr size_t kRowBlock = 64;
constexpr double kParallelMacs = double(1 << 21);

}  // namespace

template <class F>
void gemm(Op op_a, Op op_b, size_t m, size_t n, size_t k, const Cx<F>* a, size_t lda,
          const Cx<F>* b, size_t ldb, Cx<F>* c, size_t ldc, F beta) {
  ensure_single_threaded();
  if (m == 0 || n == 0) return;
  if (m <= kSmallMacs && n <= kSmallMacs && k <= kSmallMacs && m * n * k <= kSmallMacs) {
    gemm_small<F>(op_a, op_b, m, n, k, a, lda, b, ldb, c, ldc, beta);
    return;
  }
  if (m <= kRowBlock || static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k) < kParallelMacs) {
    gemm_call<F>(op_a, op_b, m, n, k, a, lda, b, ldb, c, ldc, beta);
    return;
  }
  const size_t blocks = (m + kRowBlock - 1) / kRowBlock;
  kivo_common::parallel_for(0, blocks, 1, [&](size_t lo, size_t hi) {
    for (size_t blk = lo; blk < hi; ++blk) {
      const size_t r0 = blk * kRowBlock;
      const size_t rows = std::min(kRowBlock, m - r0);
      // Rows of op(a) are rows of a, or columns of a when it is transposed.
      const Cx<F>* a0 = op_a == Op::None ? a + r0 * lda : a + r0;
      gemm_call<F>(op_a, op_b, rows, n, k, a0, lda, b, ldb, c + r0 * ldc, ldc, beta);
    }
  });
}

template <class F>
void gram_upper(Op op_a, size_t n, size_t k, const Cx<F>* a, size_t lda, Cx<F>* c, size_t ldc) {
  ensure_single_threaded();
  if (n == 0) return;
  if (op_a == Op::Trans) kivo_common::fatal("gram_upper: a plain transpose is not a Gram product");
  const CBLAS_TRANSPOSE t = op_a == Op::None ? CblasNoTrans : CblasConjTrans;
  const int in = to_int(n, "order");
  const int ik = to_int(k, "inner size");
  const int ia = std::max(to_int(lda, "stride"), 1);
  const int ic = to_int(ldc, "stride");
  if constexpr (std::is_same_v<F, double>) {
    cblas_zherk(CblasRowMajor, CblasUpper, t, in, ik, 1.0, a, ia, 0.0, c, ic);
  } else {
    cblas_cherk(CblasRowMajor, CblasUpper, t, in, ik, 1.0f, a, ia, 0.0f, c, ic);
  }
}

namespace {

// The LAPACKE drivers of one precision (column-major unless named so).
template <class F>
struct Lapack;

template <>
struct Lapack<double> {
  using C = Cx<double>;
  static int gesdd(int m, int n, C* a, double* s, C* u, C* vt, int ldvt, C* w, int lw, double* rw, int* iw) {
    return LAPACKE_zgesdd_work(LAPACK_COL_MAJOR, 'S', m, n, a, std::max(m, 1), s, u, std::max(m, 1), vt,
                               ldvt, w, lw, rw, iw);
  }
  static int heevd(int n, C* a, double* w, C* wk, int lw, double* rw, int lrw, int* iw, int liw) {
    return LAPACKE_zheevd_work(LAPACK_COL_MAJOR, 'V', 'L', n, a, std::max(n, 1), w, wk, lw, rw, lrw, iw, liw);
  }
  static int geqrf(int m, int n, C* a, C* tau, C* w, int lw) {
    return LAPACKE_zgeqrf_work(LAPACK_COL_MAJOR, m, n, a, std::max(m, 1), tau, w, lw);
  }
  static int gelqf(int m, int n, C* a, C* tau, C* w, int lw) {
    return LAPACKE_zgelqf_work(LAPACK_COL_MAJOR, m, n, a, std::max(m, 1), tau, w, lw);
  }
  static int ungqr(int m, int n, int k, C* a, int lda, C* tau, C* w, int lw) {
    return LAPACKE_zungqr_work(LAPACK_COL_MAJOR, m, n, k, a, lda, tau, w, lw);
  }
  static int unglq(int m, int n, int k, C* a, int lda, C* tau, C* w, int lw) {
    return LAPACKE_zunglq_work(LAPACK_COL_MAJOR, m, n, k, a, lda, tau, w, lw);
  }
};

template <>
struct Lapack<float> {
  using C = Cx<float>;
  static int gesdd(int m, int n, C* a, float* s, C* u, C* vt, int ldvt, C* w, int lw, float* rw, int* iw) {
    return LAPACKE_cgesdd_work(LAPACK_COL_MAJOR, 'S', m, n, a, std::max(m, 1), s, u, std::max(m, 1), vt,
                               ldvt, w, lw, rw, iw);
  }
  static int heevd(int n, C* a, float* w, C* wk, int lw, float* rw, int lrw, int* iw, int liw) {
    return LAPACKE_cheevd_work(LAPACK_COL_MAJOR, 'V', 'L', n, a, std::max(n, 1), w, wk, lw, rw, lrw, iw, liw);
  }
  static int geqrf(int m, int n, C* a, C* tau, C* w, int lw) {
    return LAPACKE_cgeqrf_work(LAPACK_COL_MAJOR, m, n, a, std::max(m, 1), tau, w, lw);
  }
  static int gelqf(int m, int n, C* a, C* tau, C* w, int lw) {
    return LAPACKE_cgelqf_work(LAPACK_COL_MAJOR, m, n, a, std::max(m, 1), tau, w, lw);
  }
  static int ungqr(int m, int n, int k, C* a, int lda, C* tau, C* w, int lw) {
    return LAPACKE_cungqr_work(LAPACK_COL_MAJOR, m, n, k, a, lda, tau, w, lw);
  }
  static int unglq(int m, int n, int k, C* a, int lda, C* tau, C* w, int lw) {
    return LAPACKE_cunglq_work(LAPACK_COL_MAJOR, m, n, k, a, lda, tau, w, lw);
  }
};

// Runs call(work, lwork) once as a workspace query and once for real, with
// the work array grown to the queried size (at least `floor`).
template <class F, class Call>
int with_workspace(LapackScratch<F>& ws, size_t floor, Call&& call) {
  Cx<F> query;
  const int info = call(&query, -1);
  if (info != 0) return info;
  grow(ws.work, queried(query, floor));
  return call(ws.work.data(), to_int(ws.work.size(), "work size"));
}

}  // namespace

template <class F>
int gesdd_col_major(size_t m, size_t n, Cx<F>* a, F* s, Cx<F>* u, Cx<F>* vt, LapackScratch<F>& ws) {
  ensure_single_threaded();
  const int im = to_int(m, "rows");
  const int in = to_int(n, "columns");
  const size_t mn = std::min(m, n);
  const size_t mx = std::max(m, n);
  const int ldvt = static_cast<int>(std::max<size_t>(mn, 1));
  // Real workspace of the divide-and-conquer driver with both factors.
  grow(ws.rwork, std::max<size_t>(1, mn * std::max(5 * mn + 7, 2 * mx + 2 * mn + 1)));
  grow(ws.iwork, std::max<size_t>(1, 8 * mn));
  // The complex work size, queried once per shape among the recent ones.
  size_t lwork = 0;
  for (const auto& e : ws.svd_sizes) {
    if (e[0] == m && e[1] == n) lwork = e[2];
  }
  if (lwork == 0) {
    Cx<F> query;
    const int info = Lapack<F>::gesdd(im, in, a, s, u, vt, ldvt, &query, -1, ws.rwork.data(), ws.iwork.data());
    if (info != 0) return info;
    lwork = queried(query, 1);
    if (ws.svd_sizes.size() >= 64) ws.svd_sizes.erase(ws.svd_sizes.begin());
    ws.svd_sizes.push_back({m, n, lwork});
  }
  grow(ws.work, lwork);
  return Lapack<F>::gesdd(im, in, a, s, u, vt, ldvt, ws.work.data(), to_int(lwork, "work size"),
                          ws.rwork.data(), ws.iwork.data());
}

template <class F>
int heevd_row_major(size_t n, Cx<F>* a, F* w) {
  ensure_single_threaded();
  const int in = to_int(n, "order");
  if (n == 0) return 0;
  // The library works on a padded copy (spare_room), in its own
  // column-major order, and so do its arrays. Read column-major, the
  // row-major matrix is its transpose conj(A): its lower triangle is A's
  // upper one, its eigenvalues are A's and its eigenvectors their conjugates.
  const size_t spare = spare_room(n);
  std::vector<Cx<F>> copy;
  Cx<F>* t = padded_copy(a, n * n, 0, n, copy);
  std::vector<F> values(n + spare);
  Cx<F> wq;
  F rq;
  int iq;
  int info = Lapack<F>::heevd(in, t, values.data(), &wq, -1, &rq, -1, &iq, -1);
  if (info != 0) return info;
  std::vector<Cx<F>> work(queried(wq, 1) + spare);
  std::vector<F> rwork(static_cast<size_t>(rq) + 1 + spare);
  std::vector<int> iwork(static_cast<size_t>(std::max(iq, 1)) + spare);
  info = Lapack<F>::heevd(in, t, values.data(), work.data(), to_int(work.size() - spare, "work size"),
                          rwork.data(), to_int(rwork.size() - spare, "work size"), iwork.data(),
                          to_int(iwork.size() - spare, "work size"));
  if (info != 0) return info;
  std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n), w);
  // Column i of the result (row i in memory) is conj(v_i).
  for (size_t r = 0; r < n; ++r) {
    for (size_t i = 0; i < n; ++i) a[r * n + i] = std::conj(t[i * n + r]);
  }
  return 0;
}

// The column-major Householder factorisations below work on the row-major
// input read as its transpose: a row-major m x n matrix is the column-major
// n x m matrix aᵀ. So QR of a is LQ of aᵀ and LQ of a is QR of aᵀ.

namespace {

// What thin_lq and thin_qr start from: the sizes as the library's integers
// and a padded copy t of a (aᵀ, column-major, leading dimension n) followed
// by the mn Householder scalars tau.
template <class F>
struct Householder {
  size_t mn;
  int im, in, imn;
  Cx<F>* t;
  Cx<F>* tau;
};

template <class F>
Householder<F> householder_start(size_t m, size_t n, const Cx<F>* a, std::vector<Cx<F>>& tmp) {
  ensure_single_threaded();
  Householder<F> h;
  h.mn = std::min(m, n);
  h.im = to_int(m, "rows");
  h.in = to_int(n, "columns");
  h.imn = static_cast<int>(h.mn);
  h.t = padded_copy(a, m * n, h.mn, std::max(m, n), tmp);
  h.tau = h.t + m * n;
  return h;
}

}  // namespace

template <class F>
int thin_lq(size_t m, size_t n, const Cx<F>* a, Cx<F>* l, Cx<F>* q, LapackScratch<F>& ws,
            std::vector<Cx<F>>& tmp) {
  // aᵀ (n x m, column-major, leading dimension n) = Q' R'; then a = R'ᵀ Q'ᵀ.
  const auto [mn, im, in, imn, t, tau] = householder_start(m, n, a, tmp);
  int info = with_workspace(ws, std::max<size_t>(m, 1),
                            [&](Cx<F>* w, int lw) { return Lapack<F>::geqrf(in, im, t, tau, w, lw); });
  if (info != 0) return info;
  // L (m x mn, row-major): L(i, k) = R'(k, i), stored at k + i·n; zero above the diagonal.
  for (size_t i = 0; i < m; ++i) {
    for (size_t k = 0; k < mn; ++k) l[i * mn + k] = k <= i ? t[k + i * n] : Cx<F>(0);
  }
  info = with_workspace(ws, std::max<size_t>(n, 1), [&](Cx<F>* w, int lw) {
    return Lapack<F>::ungqr(in, imn, imn, t, std::max(in, 1), tau, w, lw);
  });
  if (info != 0) return info;
  // Q' (n x mn, column-major) is Q (mn x n, row-major) in the same memory.
  std::copy(t, t + mn * n, q);
  return 0;
}

template <class F>
int thin_qr(size_t m, size_t n, const Cx<F>* a, Cx<F>* q, Cx<F>* r, LapackScratch<F>& ws,
            std::vector<Cx<F>>& tmp) {
  // aᵀ (n x m, column-major, leading dimension n) = L' Q'; then a = Q'ᵀ L'ᵀ.
  const auto [mn, im, in, imn, t, tau] = householder_start(m, n, a, tmp);
  int info = with_workspace(ws, std::max<size_t>(n, 1),
                            [&](Cx<F>* w, int lw) { return Lapack<F>::gelqf(in, im, t, tau, w, lw); });
  if (info != 0) return info;
  // R (mn x n, row-major): R(k, j) = L'(j, k), stored at j + k·n; zero below the diagonal.
  for (size_t k = 0; k < mn; ++k) {
    for (size_t j = 0; j < n; ++j) r[k * n + j] = j >= k ? t[j + k * n] : Cx<F>(0);
  }
  info = with_workspace(ws, std::max<size_t>(m, 1), [&](Cx<F>* w, int lw) {
    return Lapack<F>::unglq(imn, im, imn, t, std::max(in, 1), tau, w, lw);
  });
  if (info != 0) return info;
  // Q' (mn x m, column-major, leading dimension n): Q(i, k) = Q'(k, i) at k + i·n.
  for (size_t i = 0; i < m; ++i) {
    for (size_t k = 0; k < mn; ++k) q[i * mn + k] = t[k + i * n];
  }
  return 0;
}

template void gemm<float>(Op, Op, size_t, size_t, size_t, const Cx<float>*, size_t,
                          const Cx<float>*, size_t, Cx<float>*, size_t, float);
template void gemm<double>(Op, Op, size_t, size_t, size_t, const Cx<double>*, size_t,
                           const Cx<double>*, size_t, Cx<double>*, size_t, double);
template void gram_upper<float>(Op, size_t, size_t, const Cx<float>*, size_t, Cx<float>*, size_t);
template void gram_upper<double>(Op, size_t, size_t, const Cx<double>*, size_t, Cx<double>*, size_t);
template int gesdd_col_major<float>(size_t, size_t, Cx<float>*, float*, Cx<float>*, Cx<float>*,
                                    LapackScratch<float>&);
template int gesdd_col_major<double>(size_t, size_t, Cx<double>*, double*, Cx<double>*,
                                     Cx<double>*, LapackScratch<double>&);
template int heevd_row_major<float>(size_t, Cx<float>*, float*);
template int heevd_row_major<double>(size_t, Cx<double>*, double*);
template int thin_qr<float>(size_t, size_t, const Cx<float>*, Cx<float>*, Cx<float>*,
                            LapackScratch<float>&, std::vector<Cx<float>>&);
template int thin_qr<double>(size_t, size_t, const Cx<double>*, Cx<double>*, Cx<double>*,
                             LapackScratch<double>&, std::vector<Cx<double>>&);
template int thin_lq<float>(size_t, size_t, const Cx<float>*, Cx<float>*, Cx<float>*,
                            LapackScratch<float>&, std::vector<Cx<float>>&);
template int thin_lq<double>(size_t, size_t, const Cx<double>*, Cx<double>*, Cx<double>*,
                             LapackScratch<double>&, std::vector<Cx<double>>&);

}  // namespace kivo_mps::linalg
