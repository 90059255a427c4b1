// Gate fusion: rewrites an instruction list into an equivalent one that
// makes fewer passes over a state vector. Runs of one-qubit operations on a
// qubit are multiplied into one pending 2x2 matrix; pending matrices are
// folded into the next fusible two-qubit gate on their qubits (CZ, SWAP,
// ISwap, Rxx, Ryy, Rzz, Dcx, Ecr, Rzx, XxPlusYy, XxMinusYy), which becomes
// one 4x4 ApplyUnitary. Everything else is copied through, after the pending
// matrices of the qubits it touches (all qubits for MeasureAll and control
// flow) have been emitted as one-qubit ApplyUnitary instructions. Bodies of
// control flow are copied unfused. All arithmetic is in double precision.
#pragma once

#include <cstdint>
#include <vector>

#include "simulator/instruction.h"

namespace kivo_simulator {

// Returns the fused list; `instructions` is left unchanged. A one- or
// two-qubit operation on a qubit at or above n_qubits, a one-target
// ApplyUnitary with fewer than four entries, or a one-target ApplyGate of a
// multi-qubit kind throws FatalError.
std::vector<Instruction> fuse_gates(const std::vector<Instruction>& instructions,
                                    uint64_t n_qubits);

}  // namespace kivo_simulator
