// The non-unitary operations of a density matrix: Kraus channels applied
// exactly, the reset channel, one-qubit measurement with collapse, and the
// diagonal probabilities.
//
// A channel ρ → Σ_k K_k ρ K_k† acts on the matrix read as a 2n-qubit vector
// (density_matrix.h) as one linear map, its superoperator S = Σ_k K_k ⊗
// conj(K_k), on the column qubits of its targets and the matching row
// qubits. The Kraus kernels build S once per call (in double precision from
// the operators as given, rounded to the matrix's precision) and apply it in
// one pass of the state-vector kernels: one 4x4 pass per one-qubit channel
// and one 16x16 pass per two-qubit channel, whatever the number of
// operators, and a diagonal pass when S is diagonal. The result equals the
// operator-by-operator sum up to rounding.
//
// Probabilities and traces are doubles (single-precision entries are
// widened first), summed serially in ascending index order.
#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "common/rng.h"
#include "core/complex.h"
#include "core/density_matrix.h"

namespace kivo_core {

// Σ_k K_k ⊗ conj(K_k) for `count` row-major d x d operators stored one after
// another in `ops`: a d² x d² row-major matrix whose index is c + d·r (c the
// column index and r the row index of a matrix entry on the operators'
// qubits), entry (c + d·r, c' + d·r') = Σ_k K_k[r][r'] · conj(K_k[c][c']),
// summed in operator order. As a vector operator its targets are the
// operators' qubits as column qubits (q), then as row qubits (q + n).
std::vector<C64> kraus_superoperator(std::span<const C64> ops, size_t d);

// ρ → Σ K ρ K† on q. Target first ("apply_kraus_1q: target {} 가 범위 벗어남
// (n_qubits={})"), then an empty list ("apply_kraus_1q: kraus 가 비었음").
template <class F>
void apply_kraus_1q(DensityMatrix<F>& m, std::span<const Matrix2<F>> kraus, uint64_t q);

// ρ → Σ K ρ K† on (q0, q1), q0 = bit 0 of the operators' index. Checks, in
// order: "apply_kraus_2q: q0 == q1 ({})", "apply_kraus_2q: target 범위 벗어남
// (n_qubits={})", "apply_kraus_2q: kraus 가 비었음".
template <class F>
void apply_kraus_2q(DensityMatrix<F>& m, std::span<const Matrix4<F>> kraus, uint64_t q0, uint64_t q1);

// The reset channel (operators |0⟩⟨0| and |0⟩⟨1|) on q: the |1⟩ population
// of q moves onto |0⟩, its coherences vanish; draws nothing.
// "assertion failed: q < self.n_qubits".
template <class F>
void reset_qubit(DensityMatrix<F>& m, uint64_t q);

// Measures q with one uniform u from the generator: p0 = Σ Re ρ_ii over i
// with bit q clear, trace = Σ Re ρ_ii (rounded to F first for a
// single-precision matrix), p1 = max(trace − p0, 0) (NaN gives 0); outcome
// 0 when p0 > u·(p0 + p1), else 1 (a NaN comparison gives 1), unless that
// outcome is not drawable (common/drawable.h; for outcome 1 the smaller of
// p1 and its own diagonal sum counts) and the other one is. The other
// branch's entries become 0 and, when the outcome's probability p > 0, the
// kept entries are multiplied by 1/p (for a single-precision matrix 1/p is
// rounded to F). Returns the outcome. "assertion failed: q < self.n_qubits".
template <class F>
uint8_t measure_collapse(DensityMatrix<F>& m, uint64_t q, kivo_common::RunRng& rng);

// The same with the uniform already drawn.
template <class F>
uint8_t measure_collapse_with_uniform(DensityMatrix<F>& m, uint64_t q, double u);

// max(Re ρ_ii, 0) for i = 0..dim-1 (NaN gives 0); not renormalised.
template <class F>
std::vector<double> diagonal_probabilities(const DensityMatrix<F>& m);

// Σ Re ρ_ii in ascending i, NaN and negative entries included.
template <class F>
double density_trace(const DensityMatrix<F>& m);

}  // namespace kivo_core
