// Quantum-trajectory steps of noise channels on a pure state vector: one
// randomly chosen Kraus branch is applied in place.
//
// Every apply_to call takes exactly one uniform double from the run
// generator, whatever the channel and whether or not anything is applied.
// Argument checks run before that draw. Branch weights are summed in double
// precision, serially in ascending index order, so seeded runs repeat bit
// for bit. A Kraus branch whose weight is not drawable (common/drawable.h:
// 0, or at or below the rounding of the total) is never applied: a draw
// landing on it takes the nearest drawable branch.
#pragma once

#include <cstdint>
#include <span>

#include "common/rng.h"
#include "core/noise.h"
#include "core/operations.h"
#include "core/statevector.h"

namespace kivo_core {

// One step of a one-qubit channel on `target`. BitFlip, PhaseFlip and
// Depolarizing decide their Pauli from the draw alone and do not normalise;
// the other variants go through apply_kraus_single_qubit with their Kraus
// operators in precision F. A target >= n_qubits throws FatalError
// "NoiseChannel::apply_to: target {} 가 범위 벗어남 (n_qubits={})".
template <class F>
void apply_to(const NoiseChannel& channel, StateVector<F>& state, uint64_t target,
              kivo_common::RunRng& rng);

// One step of a two-qubit channel on (q0, q1), q0 the low bit of the
// operator index. Each branch weight is the squared norm of a copy of the
// state after the operator (one copy alive at a time); the chosen operator
// is then applied to the state, which is normalised. Invalid qubits are
// refused by the two-qubit kernel before the draw.
template <class F>
void apply_to(const NoiseChannel2& channel, StateVector<F>& state, uint64_t q0, uint64_t q1,
              kivo_common::RunRng& rng);

// Kraus branch step on one qubit: weights w_i = ‖K_i ψ‖², branch i chosen
// with probability w_i / Σw by one draw, K_i applied, state normalised.
// Throws FatalError "apply_kraus_single_qubit: target {} 가 범위 벗어남
// (n_qubits={})" or "apply_kraus_single_qubit: kraus_ops 가 비었음".
template <class F>
void apply_kraus_single_qubit(StateVector<F>& state, std::span<const Matrix2<F>> kraus_ops,
                              uint64_t target, kivo_common::RunRng& rng);

// The three steps above with the uniform u (0 <= u < 1) already drawn.
template <class F>
void apply_to_with_uniform(const NoiseChannel& channel, StateVector<F>& state, uint64_t target,
                           double u);
template <class F>
void apply_to_with_uniform(const NoiseChannel2& channel, StateVector<F>& state, uint64_t q0,
                           uint64_t q1, double u);
template <class F>
void apply_kraus_single_qubit_with_uniform(StateVector<F>& state,
                                           std::span<const Matrix2<F>> kraus_ops, uint64_t target,
                                           double u);

}  // namespace kivo_core
