// Block fusion for large state vectors: rewrites a gate list into fewer,
// wider operations so that a run makes fewer passes over the amplitudes.
//
// Output operations:
//  - Dense: a 2^k x 2^k matrix on k <= max_dense_qubits targets;
//  - Diagonal: the 2^k diagonal of a matrix on k <= max_diagonal_qubits
//    targets, built from gates whose matrices are exactly diagonal;
//  - Pass: an instruction left as it is (Measure, MeasureAll, anything that
//    is not a gate or unitary, and gates or unitaries that cannot be fused:
//    too wide, malformed, or on a qubit outside the register).
//
// The greedy pass works on the runs of fusible gates between Pass
// instructions (a Pass is a barrier on every qubit). Within a run, while
// gates remain, the earliest remaining gate (the "seed") opens a block, and
// the best of these candidates is emitted:
//  1. Dense candidates, for each width limit L from the seed's width up to
//     max_dense_qubits: the remaining gates after the seed are scanned in
//     order (at most `lookahead` of them). A skipped gate blocks its qubits
//     for the later gates that may not move past it: a non-diagonal one for
//     every later gate, a diagonal one for the later non-diagonal gates
//     only (diagonal gates commute with each other). An unblocked gate joins when the
//     block's qubits with its own stay within L; otherwise it is skipped.
//     A one-qubit gate outside the block waits instead of blocking and
//     joins if its qubit joins later. Each L is scanned twice: once letting
//     gates that share no qubit with the block join (spare room then goes
//     to waiting one-qubit gates), once without.
//  2. When the seed is diagonal, a diagonal candidate: the diagonal gates
//     not preceded by a skipped non-diagonal gate on any of their qubits
//     are collected; starting from the seed's qubits, the block grows one
//     qubit at a time, each time by the qubit that completes the most
//     collected gates (when none completes any, by the qubits of the first
//     collected gate that still fits), up to max_diagonal_qubits, and takes
//     every collected gate inside it.
//  3. The winner has the lowest cost per absorbed weight (a diagonal gate in
//     a dense block weighs diagonal_weight, another one-qubit gate
//     one_qubit_weight, any other gate 1; ties go to the heavier one).
//     Cost is dense_cost[k] for a dense block of k qubits and
//     diagonal_cost for a diagonal one; a dense candidate made only of
//     diagonal gates counts, and is emitted, as diagonal, and so is a dense
//     product that comes out exactly diagonal.
// Every block is emitted before all the gates it skipped, so each qubit
// sees its gates in the original order up to swaps of commuting diagonal
// gates. Dense matrices and diagonals are products in double precision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/statevector.h"
#include "simulator/instruction.h"

namespace kivo_simulator {

struct BlockFusionOptions {
  size_t max_dense_qubits = 5;       // 1..10
  size_t max_diagonal_qubits = 10;   // 1..20
  // Cost of one dense pass by width k (entry k), relative to a one-qubit
  // pass; needs an entry for every k up to max_dense_qubits.
  std::vector<double> dense_cost = {0.0, 1.0, 1.0, 1.3, 2.0, 3.5};
  double diagonal_cost = 1.0;        // cost of any diagonal pass
  // What a block gains per absorbed gate: one-qubit gates weigh less than
  // wider ones (1), since they fold into a neighbouring pass anyway.
  double one_qubit_weight = 0.25;
  // What a dense block gains per absorbed diagonal gate, which a diagonal
  // block would otherwise take for a fraction of a pass.
  double diagonal_weight = 1.0;
  size_t lookahead = 512;            // remaining gates scanned per candidate
  // Qubits a Dense block may act on (bit q: qubit q): a gate on any other
  // qubit joins Diagonal blocks only, or stays a one-gate block when it is
  // not diagonal.
  uint64_t dense_qubits = ~uint64_t{0};
};

struct FusedOp {
  enum class Kind : uint8_t { Dense, Diagonal, Pass };
  Kind kind = Kind::Pass;
  // Dense and Diagonal: distinct qubits, targets[b] = bit b of an index.
  std::vector<uint64_t> targets;
  // Dense: 4^k entries, row-major (row = output). Diagonal: 2^k entries.
  std::vector<C64> entries;
  // Pass: the instruction, pointing into the list given to fuse_blocks.
  const Instruction* instruction = nullptr;
};

// What fuse_blocks makes of one instruction on its own: a barrier (a Pass
// entry), or a gate or unitary it can fuse, on `qubits`, exactly diagonal
// or not.
struct FusibleGate {
  bool fusible = false;
  bool diagonal = false;
  std::vector<uint64_t> qubits;
};
FusibleGate classify_for_fusion(const Instruction& ins, uint64_t n_qubits, const BlockFusionOptions& opt);

// The fused list; Pass entries keep their order relative to each other and
// to the blocks before and after them. Options outside their ranges throw
// FatalError. The result points into `instructions`, which must outlive it.
std::vector<FusedOp> fuse_blocks(std::span<const Instruction> instructions, uint64_t n_qubits,
                                 const BlockFusionOptions& opt = {});

// Applies a Dense or Diagonal op (the single-precision instance rounds the
// entries to float once), or the ApplyGate or ApplyUnitary of a Pass op; any
// other Pass instruction throws FatalError.
template <class F>
void apply_fused_op(kivo_core::StateVector<F>& state, const FusedOp& op);

}  // namespace kivo_simulator
