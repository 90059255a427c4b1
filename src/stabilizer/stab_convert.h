// Conversion of a circuit into the CliffordOp list of the stabilizer
// sampler, with the refusal messages for everything it cannot simulate.
//
// Every shot measures every qubit after the last gate, so measurements are
// dropped from the op list. A measurement still has to be the last thing
// that happens to its qubit: a gate acting on a qubit after that qubit was
// measured (by Measure or MeasureAll) is refused, since the final
// measurement would not see the collapse. Gates on other qubits commute with
// the measurement and are accepted.
#pragma once

#include <optional>
#include <vector>

#include "common/result.h"
#include "simulator/circuit.h"
#include "stabilizer/clifford_op.h"

namespace kivo_stabilizer {

// The refusal prefix for instructions the sampler does not simulate; the
// instruction's text follows it.
inline constexpr const char* kUnsupportedInstruction =
    "stabilizer 백엔드는 Clifford 게이트만 지원합니다 (noise / mid-circuit measure / reset / "
    "control-flow / 임의 unitary 미지원): ";

// Quarter turns of a rotation angle: θ / (π/2) rounded to the nearest
// integer (halves away from zero), taken modulo 4 into 0..3. Nothing when θ
// is not finite or lies more than 1e-9 quarter turns off the grid. A large
// θ (beyond kPlainReductionLimit) is first reduced modulo 2π.
std::optional<unsigned> quarter_turns(double theta);

// The ops of the circuit's instructions in circuit order, or the message of
// the first refusal.
kivo_common::Result<std::vector<CliffordOp>> convert_circuit(const kivo_simulator::Circuit& circuit);

}  // namespace kivo_stabilizer
