// Basis rebasing: a circuit rewritten into a new, equivalent circuit over a
// smaller gate set, global phase included. Only top-level instructions are
// rewritten; control-flow bodies are copied as they are. The source circuit
// is never changed.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/result.h"
#include "core/complex.h"
#include "simulator/circuit.h"

namespace kivo_transpiler::basis {

using kivo_core::C64;
using kivo_simulator::Circuit;

struct TranspileError {
  std::string message;
  // "CX-basis transpile 실패: " + message
  std::string text() const;
};

using TranspileResult = kivo_common::Result<Circuit, TranspileError>;

// Every gate on two or more qubits becomes CNOTs and one-qubit gates by exact
// identities; one-qubit gates and every other instruction are copied. CU3,
// CU, Ecr, XxPlusYy and XxMinusYy have no expansion: the first one at top
// level fails the whole call.
TranspileResult transpile_to_cx_basis(const Circuit& circuit);

// The CX-basis circuit with every one-qubit gate and one-qubit ApplyUnitary
// rewritten into Rz, Sx and X (rebase_1q_zsx); ApplyUnitary on more qubits
// is copied. Besides the gates refused by the CX step, a one-qubit
// ApplyUnitary whose matrix is not unitary within 1e-10 fails the call; the
// first such instruction in source order is named.
TranspileResult transpile_to_ibm_basis(const Circuit& circuit);

// Appends the rz / sx / x form of the 2x2 unitary `u` (row-major) on `q` and
// adds its phase to the circuit's global phase. The result times the phase
// equals `u` to rounding; `u` must be unitary (anything else gets some
// unrelated unitary).
void rebase_1q_zsx(Circuit& circuit, const std::array<C64, 4>& u, uint64_t q);

// Appends the exact fifteen-gate (six-CNOT) decomposition of the Toffoli
// gate with controls c1, c2 and target t.
void toffoli(Circuit& circuit, uint64_t c1, uint64_t c2, uint64_t t);

}  // namespace kivo_transpiler::basis
