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
#include "core/two_qubit_matrix.h"
#include "core/statevector.h"

namespace kivo_simulator {

// The 2x2 block a controlled kind (CNOT, CY, CH, CRx, CRy, CRz, CP, CU3, CU)
// applies where its control is 1, in precision F: the one-qubit matrix of
// the matching kind, and for CU the matrix of U(θ, φ, λ) times e^(iγ)
// (phase factor from double-precision trigonometry, product formed in F).
// Any other kind is an internal error.
template <class F>
kivo_core::Matrix2<F> controlled_block(const kivo_core::Gate& gate);

// Throws FatalError "{who}: {kind} 는 target {need} 개가 필요함 (got {n})"
// when fewer than `need` targets are given.
void require_gate_targets(const char* who, const kivo_core::Gate& gate, std::span<const uint64_t> targets,
                          size_t need);

// Picks the one kernel that applies `gate` on `targets` in its operand
// order and calls the matching member of `k` with the matrix it takes:
//   one(Matrix2, t)                one-qubit kinds
//   controlled(Matrix2, c, t)      CNOT, CY, CH, CRx, CRy, CRz, CP, CU3, CU
//   doubly_controlled(Matrix2, c1, c2, t)   Toffoli (the X matrix)
//   controlled_swap(c, t1, t2)     Fredkin
//   two(Matrix4, q0, q1)           the 4x4-table kinds (CZ, SWAP, ISwap, Rxx,
//                                  Ryy, Rzz, Dcx, Ecr, Rzx, XxPlusYy, XxMinusYy)
// Matrices are in precision F. Extra targets are ignored; too few throw
// FatalError (named after `who`) before any kernel runs.
template <class F, class Kernels>
void apply_gate_with(const char* who, const kivo_core::Gate& gate, std::span<const uint64_t> targets,
                     Kernels&& k) {
  using kivo_core::GateKind;
  const GateKind kind = gate.kind;
  if (kivo_core::is_one_qubit(kind)) {
    require_gate_targets(who, gate, targets, 1);
    k.one(kivo_core::matrix_2x2<F>(gate), targets[0]);
    return;
  }
  switch (kind) {
    case GateKind::CNOT:
    case GateKind::CY:
    case GateKind::CH:
    case GateKind::CRx:
    case GateKind::CRy:
    case GateKind::CRz:
    case GateKind::CP:
    case GateKind::CU3:
    case GateKind::CU:
      require_gate_targets(who, gate, targets, 2);
      k.controlled(controlled_block<F>(gate), targets[0], targets[1]);
      return;
    case GateKind::Toffoli:
      require_gate_targets(who, gate, targets, 3);
      k.doubly_controlled(kivo_core::matrix_2x2<F>(kivo_core::Gate{GateKind::X, {}}), targets[0], targets[1],
                          targets[2]);
      return;
    case GateKind::Fredkin:
      require_gate_targets(who, gate, targets, 3);
      k.controlled_swap(targets[0], targets[1], targets[2]);
      return;
    default:
      break;
  }
  require_gate_targets(who, gate, targets, 2);
  k.two(kivo_core::matrix_4x4<F>(gate), targets[0], targets[1]);
}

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
