// The state-vector gate adapters.
//
// apply_gate_typed picks, for each gate kind, the one kernel pass that
// applies it (one-qubit, controlled, doubly controlled, two-qubit or
// controlled swap) and builds the small matrix that kernel takes.
// apply_unitary_typed applies the dense matrix of an ApplyUnitary. Both
// are written once for single and double precision.
#pragma once

#include <cstdint>
#include <span>

#include "core/complex.h"
#include "core/gates.h"
#include "core/statevector.h"

namespace kivo_simulator {

// Applies `gate` on `targets` in the gate's operand order (control qubits
// first). Extra targets are ignored; too few throw FatalError before the
// state changes. Range and distinctness are checked by the kernels.
template <class F>
void apply_gate_typed(kivo_core::StateVector<F>& state, const kivo_core::Gate& gate,
                      std::span<const uint64_t> targets);

// Applies the row-major 2^k x 2^k matrix to the k targets (targets[0] = least
// significant bit of the matrix index). The single-precision instance rounds
// every entry first. A matrix whose length is not exactly 4^k, and k >= 32,
// throw FatalError before the state changes; k = 0 is refused by the
// k-qubit kernel.
template <class F>
void apply_unitary_typed(kivo_core::StateVector<F>& state, std::span<const kivo_core::C64> matrix,
                         std::span<const uint64_t> targets);

}  // namespace kivo_simulator
