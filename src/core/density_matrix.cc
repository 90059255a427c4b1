/*
 * Builds density matrices and applies unitary gates to them by conjugation, ρ → U ρ U†. Each gate
 * function validates its qubits, lends the matrix out as a 2n-qubit state vector through
 * DensityVectorView, and runs two state-vector kernels. The first applies U on the row qubits
 * (index + n), then the entrywise conjugate of U runs on the column qubits. The view moves the
 * entries back on scope exit, also when a kernel throws.
 */
#include "core/density_matrix.h"

#include <string>

#include "common/error.h"
#include "common/fmt.h"

namespace kivo_core {

namespace {

using kivo_common::fatal;
using std::to_string;

template <class F>
Matrix2<F> conj2(const Matrix2<F>& u) {
  // Entrywise conjugate with no transpose, because right multiplication by U† acts on the column
  // index as conj(U): (ρU†)[r,c] = Σ ρ[r,k]·conj(U[c,k]). conj4 below does the same for 16 entries
  // and keeps the index layout, so q0 stays bit 0.
  Matrix2<F> c;
  for (size_t i = 0; i < 4; ++i) c[i] = std::conj(u[i]);
  return c;
}

template <class F>
Matrix4<F> conj4(const Matrix4<F>& u) {
  Matrix4<F> c;
  for (size_t i = 0; i < 16; ++i) c[i] = std::conj(u[i]);
  return c;
}

}  // namespace

template <class F>
DensityMatrix<F> DensityMatrix<F>::new_matrix(uint64_t n) {
  if (n == 0) fatal("qubit 수는 1 이상이어야 합니다");
  if (n >= 32) {
    fatal(kivo_common::fill("qubit 수 {} 는 density matrix 로 표현 불가 (usize 한계)", {to_string(n)}));
  }
  // |0…0⟩⟨0…0| read as a vector is |0…0⟩ on 2n qubits; the state-vector
  // constructor checks the byte size (4^n entries) before allocating.
  return density_from_vector(StateVector<F>::new_state(2 * n));
}

template <class F>
DensityMatrix<F> density_from_vector(StateVector<F>&& v) {
  // The qubit count must be even so it splits into row and column halves, and the amplitude count
  // must match it: 6 qubits with 64 amplitudes give n_qubits 3 and dim 8.
  if (v.n_qubits < 2 || v.n_qubits % 2 != 0 || v.n_qubits >= 64 ||
      v.amplitudes.size() != (uint64_t{1} << v.n_qubits)) {
    fatal(kivo_common::fill("density_from_vector: {} 큐비트 벡터는 density matrix 가 아님",
                            {to_string(v.n_qubits)}));
  }
  DensityMatrix<F> m;
  m.n_qubits = v.n_qubits / 2;
  m.dim = uint64_t{1} << m.n_qubits;
  m.data = std::move(v.amplitudes);
  return m;
}

template <class F>
void apply_unitary_1q(DensityMatrix<F>& m, const Matrix2<F>& u, uint64_t q) {
  const uint64_t n = m.n_qubits;
  if (q >= n) {
    fatal(kivo_common::fill("apply_unitary_1q: target {} 가 범위 벗어남 (n_qubits={})",
                            {to_string(q), to_string(n)}));
  }
  // Checks run before the view exists, so a failing call leaves the matrix untouched. The two
  // passes commute in exact arithmetic; the row pass goes first so rounding matches a direct
  // row-then-column computation.
  DensityVectorView<F> view(m);
  apply_single_qubit_gate(view.vector(), u, q + n);
  apply_single_qubit_gate(view.vector(), conj2(u), q);
}

template <class F>
void apply_unitary_2q(DensityMatrix<F>& m, const Matrix4<F>& u, uint64_t q0, uint64_t q1) {
  const uint64_t n = m.n_qubits;
  if (!(q0 < n && q1 < n && q0 != q1)) {
    fatal("assertion failed: q0 < self.n_qubits && q1 < self.n_qubits && q0 != q1");
  }
  DensityVectorView<F> view(m);
  apply_two_qubit_gate(view.vector(), u, q0 + n, q1 + n);
  apply_two_qubit_gate(view.vector(), conj4(u), q0, q1);
}

template <class F>
void apply_controlled_1q(DensityMatrix<F>& m, const Matrix2<F>& u, uint64_t ctrl, uint64_t tgt) {
  const uint64_t n = m.n_qubits;
  if (!(ctrl != tgt && ctrl < n && tgt < n)) {
    fatal("assertion failed: ctrl != tgt && ctrl < self.n_qubits && tgt < self.n_qubits");
  }
  DensityVectorView<F> view(m);
  // The control is shifted along with the target, so it selects row bits in the row pass and
  // column bits in the column pass; the conjugate of a controlled U is the controlled conj(U).
  apply_controlled_gate(view.vector(), u, ctrl + n, tgt + n);
  apply_controlled_gate(view.vector(), conj2(u), ctrl, tgt);
}

template <class F>
void apply_doubly_controlled_1q(DensityMatrix<F>& m, const Matrix2<F>& u, uint64_t c1, uint64_t c2,
                                uint64_t tgt) {
  const uint64_t n = m.n_qubits;
  // Distinctness is checked before range, so (7, 7, 0) reports the repeated qubit.
  if (!(c1 != c2 && c1 != tgt && c2 != tgt)) fatal("assertion failed: c1 != c2 && c1 != tgt && c2 != tgt");
  if (!(c1 < n && c2 < n && tgt < n)) {
    fatal("assertion failed: c1 < self.n_qubits && c2 < self.n_qubits && tgt < self.n_qubits");
  }
  DensityVectorView<F> view(m);
  apply_doubly_controlled_gate(view.vector(), u, c1 + n, c2 + n, tgt + n);
  apply_doubly_controlled_gate(view.vector(), conj2(u), c1, c2, tgt);
}

template <class F>
void apply_controlled_swap(DensityMatrix<F>& m, uint64_t ctrl, uint64_t t1, uint64_t t2) {
  const uint64_t n = m.n_qubits;
  if (!(ctrl != t1 && ctrl != t2 && t1 != t2)) {
    fatal("assertion failed: ctrl != t1 && ctrl != t2 && t1 != t2");
  }
  if (!(ctrl < n && t1 < n && t2 < n)) {
    fatal("assertion failed: ctrl < self.n_qubits && t1 < self.n_qubits && t2 < self.n_qubits");
  }
  DensityVectorView<F> view(m);
  // A swap is a real permutation and its own conjugate, so the column pass repeats the
  // state-vector overload on the unshifted qubits.
  apply_controlled_swap(view.vector(), ctrl + n, t1 + n, t2 + n);
  apply_controlled_swap(view.vector(), ctrl, t1, t2);
}

#define KIVO_DENSITY_INSTANTIATE(F)                                                                \
  template struct DensityMatrix<F>;                                                                \
  template DensityMatrix<F> density_from_vector<F>(StateVector<F>&&);                              \
  template void apply_unitary_1q<F>(DensityMatrix<F>&, const Matrix2<F>&, uint64_t);               \
  template void apply_unitary_2q<F>(DensityMatrix<F>&, const Matrix4<F>&, uint64_t, uint64_t);     \
  template void apply_controlled_1q<F>(DensityMatrix<F>&, const Matrix2<F>&, uint64_t, uint64_t);  \
  template void apply_doubly_controlled_1q<F>(DensityMatrix<F>&, const Matrix2<F>&, uint64_t,      \
                                              uint64_t, uint64_t);                                 \
  template void apply_controlled_swap<F>(DensityMatrix<F>&, uint64_t, uint64_t, uint64_t);

// Only float and double are instantiated; the header declares these templates without their
// bodies.
KIVO_DENSITY_INSTANTIATE(float)
KIVO_DENSITY_INSTANTIATE(double)

#undef KIVO_DENSITY_INSTANTIATE

}  // namespace kivo_core
