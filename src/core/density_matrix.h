// Dense mixed state: a row-major 2^n x 2^n complex matrix in single or
// double precision, and the unitary kernels that conjugate it, ρ → U ρ U†.
//
// Entry (r, c) is data[r·dim + c]; bit q of a row or column index is qubit
// q. Read as a vector, index r·dim + c has the column bits at positions
// 0..n-1 and the row bits at n..2n-1, so the matrix is a 2n-qubit state
// vector: left multiplication by U (the row pass) is U on the row qubits
// q + n, right multiplication by U† (the column pass) is conj(U) on the
// column qubits q. The kernels run exactly those two passes with the
// state-vector kernels: per entry the same plain complex arithmetic as a
// direct row pass followed by a column pass, contiguous, vectorised and on
// the shared pool for large matrices, with identical bits on every path.
//
// Operator matrices are row-major (row = output) in the matrix's precision;
// a two-qubit operator on (q0, q1) has q0 as bit 0 of its index. Nothing
// checks unitarity. Every kernel checks its qubits before touching the
// matrix and throws kivo_common::FatalError with the messages below.
#pragma once

#include <array>
#include <complex>
#include <cstdint>

#include "core/operations.h"
#include "core/statevector.h"

namespace kivo_core {

template <class F>
struct DensityMatrix {
  Amplitudes<F> data;     // dim² entries, row-major
  uint64_t n_qubits = 0;  // 1..31
  uint64_t dim = 0;       // 2^n_qubits

  // |0…0⟩⟨0…0| on n qubits. n = 0: "qubit 수는 1 이상이어야 합니다";
  // n >= 32: "qubit 수 {n} 는 density matrix 로 표현 불가 (usize 한계)";
  // 4^n entries of 2^63 bytes or more: "capacity overflow" (all
  // FatalError, checked before anything is allocated); a smaller request
  // that cannot be met throws std::bad_alloc.
  static DensityMatrix new_matrix(uint64_t n);
};

extern template struct DensityMatrix<float>;
extern template struct DensityMatrix<double>;

using DensityMatrixF32 = DensityMatrix<float>;
using DensityMatrixF64 = DensityMatrix<double>;

// The matrix lent out as a state vector over 2n qubits for the lifetime of
// the view (the entries are moved, not copied, and moved back on every way
// out). The matrix must not be used while the view lives.
template <class F>
class DensityVectorView {
 public:
  explicit DensityVectorView(DensityMatrix<F>& m) : m_(m) {
    v_.amplitudes = std::move(m.data);
    v_.n_qubits = 2 * m.n_qubits;
  }
  ~DensityVectorView() { m_.data = std::move(v_.amplitudes); }
  DensityVectorView(const DensityVectorView&) = delete;
  DensityVectorView& operator=(const DensityVectorView&) = delete;
  StateVector<F>& vector() { return v_; }

 private:
  DensityMatrix<F>& m_;
  StateVector<F> v_;
};

// The density matrix whose entries are the amplitudes of a 2n-qubit state
// vector (n = its qubit count / 2). The count must be even and at least 2.
template <class F>
DensityMatrix<F> density_from_vector(StateVector<F>&& v);

// ρ → U ρ U† with U on q. "apply_unitary_1q: target {} 가 범위 벗어남 (n_qubits={})".
template <class F>
void apply_unitary_1q(DensityMatrix<F>& m, const Matrix2<F>& u, uint64_t q);

// U on (q0, q1), q0 = bit 0 of U's index.
// "assertion failed: q0 < self.n_qubits && q1 < self.n_qubits && q0 != q1".
template <class F>
void apply_unitary_2q(DensityMatrix<F>& m, const Matrix4<F>& u, uint64_t q0, uint64_t q1);

// U on tgt where ctrl is 1.
// "assertion failed: ctrl != tgt && ctrl < self.n_qubits && tgt < self.n_qubits".
template <class F>
void apply_controlled_1q(DensityMatrix<F>& m, const Matrix2<F>& u, uint64_t ctrl, uint64_t tgt);

// U on tgt where c1 and c2 are both 1. Distinctness first
// ("assertion failed: c1 != c2 && c1 != tgt && c2 != tgt"), then range
// ("assertion failed: c1 < self.n_qubits && c2 < self.n_qubits && tgt < self.n_qubits").
template <class F>
void apply_doubly_controlled_1q(DensityMatrix<F>& m, const Matrix2<F>& u, uint64_t c1, uint64_t c2,
                                uint64_t tgt);

// Exchanges t1 and t2 in kets and bras where ctrl is 1 (entries are moved).
// Distinctness first ("assertion failed: ctrl != t1 && ctrl != t2 && t1 != t2"),
// then range ("assertion failed: ctrl < self.n_qubits && t1 < self.n_qubits && t2 < self.n_qubits").
template <class F>
void apply_controlled_swap(DensityMatrix<F>& m, uint64_t ctrl, uint64_t t1, uint64_t t2);

}  // namespace kivo_core
