// Conversion of a circuit into the CliffordTOp list of the Clifford+T
// engines, with the phase that the conversion takes out of Rx and Rz.
//
// Measurements are dropped: the engines always treat every qubit at the end
// of the circuit. A measurement must therefore be followed by nothing but
// measurements; anything after one is refused, since the engines would not
// see the collapse.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.h"
#include "core/gates.h"
#include "simulator/circuit.h"
#include "stabilizer/clifford_t_ops.h"

namespace kivo_stabilizer::clifford_t {

// The ops of one gate on `targets` (a missing target counts as qubit 0), or
// the refusal text. Rx(θ) and Rz(θ) add −θ/2 to `phase` when accepted.
kivo_common::Result<std::vector<CliffordTOp>> gate_to_ct(const kivo_core::Gate& gate,
                                                         const std::vector<uint64_t>& targets, double& phase);

struct CtCircuit {
  std::vector<CliffordTOp> ops;
  double phase = 0.0;  // the circuit's global phase plus what Rx and Rz removed
};

// The ops of the circuit's instructions in order, or the first refusal.
kivo_common::Result<CtCircuit> convert_ct_circuit(const kivo_simulator::Circuit& circuit);

}  // namespace kivo_stabilizer::clifford_t
