// Canonical forms: moving the orthogonality centre and right-canonicalising
// the chain.
//
// The single-site splits that only move the centre keep every singular
// value (threshold 0, rank cap = the smaller matrix side), so an SVD there
// yields the same state and the same bonds as a thin QR (or LQ)
// factorisation. canonicalize_center and the zero-threshold sweep therefore
// use QR / LQ, which costs a fraction of an SVD; a sweep with a positive
// threshold, and the explicit left_normalize_site / right_normalize_site,
// decompose by SVD through the provider.
#include <algorithm>
#include <string>

#include "common/error.h"
#include "common/interrupt.h"
#include "mps/mps.h"

namespace kivo_mps {
namespace {

template <class F>
void require_ok(int info, const char* what) {
  if (info != 0) {
    kivo_common::fatal(std::string(what) + ": factorisation failed (info " + std::to_string(info) + ")");
  }
}

// Multiplies row l of the row-major rows x cols matrix x by s[l].
template <class F>
void scale_rows(std::complex<F>* x, size_t rows, size_t cols, const F* s) {
  for (size_t l = 0; l < rows; ++l) {
    for (size_t c = 0; c < cols; ++c) x[l * cols + c] *= s[l];
  }
}

// Multiplies column l of the row-major rows x cols matrix x by s[l].
template <class F>
void scale_cols(std::complex<F>* x, size_t rows, size_t cols, const F* s) {
  for (size_t i = 0; i < rows; ++i) {
    for (size_t l = 0; l < cols; ++l) x[i * cols + l] *= s[l];
  }
}

}  // namespace

template <class F>
void Mps<F>::shift_center_right(size_t j) {
  MpsWorkspace<F>& w = ws_.get();
  Tensor3<F>& a = tensors[j];
  Tensor3<F>& b = tensors[j + 1];
  const size_t rows = 2 * a.left;
  const size_t mn = std::min(rows, a.right);
  w.site.resize(rows * mn);
  w.factor.resize(mn * a.right);
  require_ok<F>(linalg::thin_qr<F>(rows, a.right, a.data.data(), w.site.data(), w.factor.data(),
                                   w.lapack, w.qr_tmp),
                "canonicalize_center");
  // Site j+1 becomes R · A_{j+1}, read as (R x 2·right).
  w.block.resize(mn * 2 * b.right);
  linalg::gemm<F>(linalg::Op::None, linalg::Op::None, mn, 2 * b.right, a.right, w.factor.data(),
                  a.right, b.data.data(), 2 * b.right, w.block.data(), 2 * b.right);
  a.data.assign(w.site.begin(), w.site.end());
  a.right = mn;
  b.data.assign(w.block.begin(), w.block.begin() + static_cast<std::ptrdiff_t>(mn * 2 * b.right));
  b.left = mn;
}

template <class F>
void Mps<F>::shift_center_left(size_t j) {
  MpsWorkspace<F>& w = ws_.get();
  Tensor3<F>& a = tensors[j - 1];
  Tensor3<F>& b = tensors[j];
  const size_t cols = 2 * b.right;
  const size_t mn = std::min(b.left, cols);
  w.factor.resize(b.left * mn);
  w.site.resize(mn * cols);
  require_ok<F>(linalg::thin_lq<F>(b.left, cols, b.data.data(), w.factor.data(), w.site.data(),
                                   w.lapack, w.qr_tmp),
                "canonicalize_center");
  // Site j−1 becomes A_{j−1} · L, read as (2·left x L).
  w.block.resize(2 * a.left * mn);
  linalg::gemm<F>(linalg::Op::None, linalg::Op::None, 2 * a.left, mn, b.left, a.data.data(), b.left,
                  w.factor.data(), mn, w.block.data(), mn);
  b.data.assign(w.site.begin(), w.site.end());
  b.left = mn;
  a.data.assign(w.block.begin(), w.block.begin() + static_cast<std::ptrdiff_t>(2 * a.left * mn));
  a.right = mn;
}

template <class F>
std::vector<F> Mps<F>::left_normalize_site(size_t j) {
  if (j + 1 >= n_qubits) kivo_common::fatal("left_normalize_site: j+1 out of range");
  MpsWorkspace<F>& w = ws_.get();
  Tensor3<F>& a = tensors[j];
  Tensor3<F>& b = tensors[j + 1];
  const size_t rows = 2 * a.left;
  svd_provider->thin_svd_into(a.data, rows, a.right, 0.0, std::min(rows, a.right), w.svd, w.svd_ws);
  const size_t k = w.svd.rank;
  // Site j+1: (diag(s)·V†) · A_{j+1}.
  w.block.resize(k * 2 * b.right);
  linalg::gemm<F>(linalg::Op::None, linalg::Op::None, k, 2 * b.right, a.right, w.svd.vt.data(), a.right,
                  b.data.data(), 2 * b.right, w.block.data(), 2 * b.right);
  scale_rows(w.block.data(), k, 2 * b.right, w.svd.s.data());
  a.data.assign(w.svd.u.begin(), w.svd.u.end());
  a.right = k;
  b.data.assign(w.block.begin(), w.block.begin() + static_cast<std::ptrdiff_t>(k * 2 * b.right));
  b.left = k;
  return w.svd.s;
}

template <class F>
double Mps<F>::right_split(size_t i, double threshold, std::vector<F>* values) {
  MpsWorkspace<F>& w = ws_.get();
  Tensor3<F>& a = tensors[i - 1];
  Tensor3<F>& b = tensors[i];
  const size_t cols = 2 * b.right;
  svd_provider->thin_svd_into(b.data, b.left, cols, threshold, std::min(b.left, cols), w.svd, w.svd_ws);
  const size_t k = w.svd.rank;
  // Site i−1: A_{i−1} · U · diag(s).
  w.block.resize(2 * a.left * k);
  linalg::gemm<F>(linalg::Op::None, linalg::Op::None, 2 * a.left, k, b.left, a.data.data(), b.left,
                  w.svd.u.data(), k, w.block.data(), k);
  scale_cols(w.block.data(), 2 * a.left, k, w.svd.s.data());
  b.data.assign(w.svd.vt.begin(), w.svd.vt.end());
  b.left = k;
  a.data.assign(w.block.begin(), w.block.begin() + static_cast<std::ptrdiff_t>(2 * a.left * k));
  a.right = k;
  if (values != nullptr) *values = w.svd.s;
  return w.svd.truncation_error;
}

template <class F>
std::vector<F> Mps<F>::right_normalize_site(size_t j) {
  if (j >= n_qubits) kivo_common::fatal("right_normalize_site: j out of range");
  if (j == 0) kivo_common::fatal("right_normalize_site: j must be >= 1 (no site j-1)");
  std::vector<F> values;
  right_split(j, 0.0, &values);
  return values;
}

template <class F>
void Mps<F>::right_canonicalize_inner(double threshold) {
  if (n_qubits < 2) {
    center = 0;
    return;
  }
  for (size_t i = n_qubits - 1; i >= 1; --i) {
    kivo_common::interruption_point();  // one decomposition per site
    if (threshold > 0.0) {
      truncation_error_sum += right_split(i, threshold, nullptr);
    } else {
      // Threshold 0 (or −0) keeps every value: the split drops nothing.
      shift_center_left(i);
    }
  }
  center = 0;
}

template <class F>
void Mps<F>::canonicalize_center(size_t c) {
  if (c >= n_qubits) kivo_common::fatal("canonicalize_center: c out of range");
  if (n_qubits == 1) {
    center = 0;
    return;
  }
  if (center) {
    const size_t i = *center;
    if (i == c) return;
    if (i < c) {
      for (size_t j = i; j < c; ++j) shift_center_right(j);
    } else {
      for (size_t j = i; j > c; --j) shift_center_left(j);
    }
  } else {
    right_canonicalize_inner(0.0);
    for (size_t j = 0; j < c; ++j) shift_center_right(j);
  }
  center = c;
}

#define KIVO_MPS_CANONICAL(F)                                      \
  template void Mps<F>::shift_center_right(size_t);                \
  template void Mps<F>::shift_center_left(size_t);                 \
  template std::vector<F> Mps<F>::left_normalize_site(size_t);     \
  template double Mps<F>::right_split(size_t, double, std::vector<F>*); \
  template std::vector<F> Mps<F>::right_normalize_site(size_t);    \
  template void Mps<F>::right_canonicalize_inner(double);          \
  template void Mps<F>::canonicalize_center(size_t);
KIVO_MPS_CANONICAL(float)
KIVO_MPS_CANONICAL(double)
#undef KIVO_MPS_CANONICAL

}  // namespace kivo_mps
