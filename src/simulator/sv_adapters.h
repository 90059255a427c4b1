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
#include "core/operations.h"
#include "core/statevector.h"

namespace kivo_simulator {

// Applies `gate` on `targets` in the gate's operand order (control qubits
// first). Extra targets are ignored; too few throw FatalError before the
// state changes. Range and distinctness are checked by the kernels.
// The 2x2 block a controlled one-qubit kind (CNOT, CY, CH, CRx, CRy, CRz,
// CP, CU3, CU) applies to its target where its control is 1. CU's block is
// U(θ, φ, λ) times e^{iγ}, the phase factor from double-precision cos and
// sin rounded to F, the products formed in F. Other kinds throw FatalError.
template <class F>
kivo_core::Matrix2<F> controlled_block(const kivo_core::Gate& gate);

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
