// Dense state-vector gate kernels, in place, single and double precision.
//
// Matrices are row-major with row = output and column = input. For a
// two-qubit (or k-qubit) matrix, bit b of a row or column index is the value
// of the b-th listed qubit, so the first listed qubit is the least
// significant bit whatever the numeric order of the qubits.
//
// Every kernel checks its arguments before changing any amplitude; failures
// throw kivo_common::FatalError. Each output amplitude is the plain complex
// formula in precision F, (ar·br − ai·bi, ar·bi + ai·br) per product, summed
// over the matrix columns in ascending order. States below
// kivo_common::kParallelThreshold amplitudes run on the calling thread,
// larger ones on the shared pool; both give identical bits.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <span>

#include "common/pool.h"
#include "core/statevector.h"

namespace kivo_core {

template <class F>
using Matrix2 = std::array<std::complex<F>, 4>;  // m00, m01, m10, m11
template <class F>
using Matrix4 = std::array<std::complex<F>, 16>;

// new a(i) = m00·a(i) + m01·a(i + 2^t), new a(i + 2^t) = m10·a(i) + m11·a(i + 2^t)
// for every index i whose bit t is 0.
template <class F>
void apply_single_qubit_gate(StateVector<F>& s, const Matrix2<F>& m, uint64_t target);

// Matrix index bit 0 = qubit0, bit 1 = qubit1.
template <class F>
void apply_two_qubit_gate(StateVector<F>& s, const Matrix4<F>& m, uint64_t qubit0, uint64_t qubit1);

// The 2x2 matrix on `target` where `control` is 1.
template <class F>
void apply_controlled_gate(StateVector<F>& s, const Matrix2<F>& m, uint64_t control, uint64_t target);

// The 2x2 matrix on `target` where both controls are 1.
template <class F>
void apply_doubly_controlled_gate(StateVector<F>& s, const Matrix2<F>& m, uint64_t control1,
                                  uint64_t control2, uint64_t target);

// Exchanges target1 and target2 where `control` is 1 (amplitudes are moved,
// no arithmetic).
template <class F>
void apply_controlled_swap(StateVector<F>& s, uint64_t control, uint64_t target1, uint64_t target2);

// A 2^k x 2^k matrix (4^k entries) on the k distinct `targets`; targets[b] is
// bit b of the matrix index. Each output sums its terms from complex zero.
template <class F>
void apply_multi_qubit_gate(StateVector<F>& s, std::span<const std::complex<F>> matrix,
                            std::span<const uint64_t> targets);

// Multiplies amplitude i by diag[d(i)], where bit b of d(i) is bit
// targets[b] of i (targets[0] is the least significant bit of the diagonal
// index, as for the matrices above). Each amplitude becomes the plain
// complex product in precision F. Needs 2^k entries for k distinct targets
// below n_qubits, k >= 1.
template <class F>
void apply_diagonal_gate(StateVector<F>& s, std::span<const std::complex<F>> diag,
                         std::span<const uint64_t> targets);

// The same kernels with the loop policy chosen by the caller
// (kivo_common::SerialLoop or kivo_common::PoolLoop) instead of by the state
// size; the results do not depend on the policy. The public kernels above
// are these with the size-based choice. apply_multi_qubit_gate_with runs
// serially for k >= 7 whatever the policy.
namespace kernels {

template <class F, class Loop>
void apply_single_qubit_gate_with(const Loop& loop, StateVector<F>& s, const Matrix2<F>& m,
                                  uint64_t target);
template <class F, class Loop>
void apply_two_qubit_gate_with(const Loop& loop, StateVector<F>& s, const Matrix4<F>& m,
                               uint64_t qubit0, uint64_t qubit1);
template <class F, class Loop>
void apply_controlled_gate_with(const Loop& loop, StateVector<F>& s, const Matrix2<F>& m,
                                uint64_t control, uint64_t target);
template <class F, class Loop>
void apply_doubly_controlled_gate_with(const Loop& loop, StateVector<F>& s, const Matrix2<F>& m,
                                       uint64_t control1, uint64_t control2, uint64_t target);
template <class F, class Loop>
void apply_controlled_swap_with(const Loop& loop, StateVector<F>& s, uint64_t control,
                                uint64_t target1, uint64_t target2);
template <class F, class Loop>
void apply_multi_qubit_gate_with(const Loop& loop, StateVector<F>& s,
                                 std::span<const std::complex<F>> matrix,
                                 std::span<const uint64_t> targets);
template <class F, class Loop>
void apply_diagonal_gate_with(const Loop& loop, StateVector<F>& s, std::span<const std::complex<F>> diag,
                              std::span<const uint64_t> targets);

}  // namespace kernels

}  // namespace kivo_core
