// Thin wrappers over the dense linear algebra of OpenBLAS (CBLAS and
// LAPACKE), written once for single and double precision. Every call runs
// on the calling thread: the library's own threading is switched off once,
// before the first call, so calls made inside tasks of the shared pool stay
// single-threaded.
//
// Matrices are dense and row-major unless a function says otherwise; sizes
// must fit the library's 32-bit integers (a larger size is a fatal internal
// error).
#pragma once

#include <algorithm>
#include <array>
#include <complex>
#include <cstddef>
#include <vector>

namespace kivo_mps::linalg {

template <class F>
using Cx = std::complex<F>;

enum class Op { None, Trans, ConjTrans };

// Switches the library to one thread per call; idempotent and thread safe.
void ensure_single_threaded();

// c (m x n, leading dimension ldc) = op(a) · op(b) + beta · c, with op(a)
// m x k and op(b) k x n; lda and ldb are the row strides of a and b as
// stored. k = 0 gives beta · c.
template <class F>
void gemm(Op op_a, Op op_b, size_t m, size_t n, size_t k, const Cx<F>* a, size_t lda,
          const Cx<F>* b, size_t ldb, Cx<F>* c, size_t ldc, F beta = F(0));

// The upper triangle (row-major, entries (i, j) with i <= j) of the n x n
// Gram matrix c = op(a) · op(a)†, op(a) n x k: a stored n x k (op None, c =
// a·a†) or k x n (op ConjTrans, c = a†·a), row stride lda. The strictly
// lower triangle of c is left as it was.
template <class F>
void gram_upper(Op op_a, size_t n, size_t k, const Cx<F>* a, size_t lda, Cx<F>* c, size_t ldc);

// OpenBLAS's vector kernels read past the end of the matrix they work on (a
// strided row runs a few leading dimensions beyond it; seen in ?gesdd,
// ?gelqf and ?heevd behind guard pages), so every matrix handed to LAPACK
// has this much spare room after what the call uses, for a leading
// dimension ld (?heevd and the values-only SVD pad their work arrays the
// same way).
constexpr size_t spare_room(size_t ld) { return 4 * ld + 16; }

// Copies the `count` entries at `a` to the start of `buf` (grown as
// needed, never shrunk), followed by room for `extra` further entries (the
// call's own arrays, such as tau) and the spare room of leading dimension
// ld; returns the copy.
template <class T>
T* padded_copy(const T* a, size_t count, size_t extra, size_t ld, std::vector<T>& buf) {
  const size_t need = count + extra + spare_room(ld);
  if (buf.size() < need) buf.resize(need);
  std::copy(a, a + count, buf.data());
  return buf.data();
}

// Reusable buffers of the LAPACK drivers below; they only grow.
template <class F>
struct LapackScratch {
  std::vector<Cx<F>> work;
  std::vector<F> rwork;
  std::vector<int> iwork;
  // SVD work sizes already queried: (m, n, lwork), a few recent shapes.
  std::vector<std::array<size_t, 3>> svd_sizes;
};

// Thin SVD (divide and conquer, both factors) of the column-major m x n
// matrix a (leading dimension m), which is destroyed: a = u · diag(s) · vt
// with u m x mn (leading dimension m), s mn values in non-increasing order
// and vt mn x n (leading dimension mn), mn = min(m, n). Returns the
// library's info: 0 on success, > 0 when it did not converge.
template <class F>
int gesdd_col_major(size_t m, size_t n, Cx<F>* a, F* s, Cx<F>* u, Cx<F>* vt, LapackScratch<F>& ws);

// Eigen-decomposition of the Hermitian n x n row-major matrix a (only the
// upper triangle is read): on return w holds the eigenvalues in ascending
// order and column i of a (row-major) the unit eigenvector of w[i]. Returns
// the library's info (0 on success).
template <class F>
int heevd_row_major(size_t n, Cx<F>* a, F* w);

// Thin QR of the row-major m x n matrix a: q (m x mn, row-major) with
// orthonormal columns and r (mn x n, row-major, upper triangular) with
// a = q · r. Returns the library's info.
template <class F>
int thin_qr(size_t m, size_t n, const Cx<F>* a, Cx<F>* q, Cx<F>* r, LapackScratch<F>& ws,
            std::vector<Cx<F>>& tmp);

// Thin LQ of the row-major m x n matrix a: l (m x mn, row-major, lower
// triangular) and q (mn x n, row-major) with orthonormal rows and
// a = l · q. Returns the library's info.
template <class F>
int thin_lq(size_t m, size_t n, const Cx<F>* a, Cx<F>* l, Cx<F>* q, LapackScratch<F>& ws,
            std::vector<Cx<F>>& tmp);

}  // namespace kivo_mps::linalg
