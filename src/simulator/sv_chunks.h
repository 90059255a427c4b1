// Planning of chunked runs for the static state-vector path: the gates of
// an instruction list are grouped into runs, each applied chunk by chunk
// (core/chunk_run.h) in one pass over the state.
//
// A run has a set of at most chunk_qubits qubits that always holds the
// low_qubits lowest ones (so that a chunk is made of pieces of at least
// 2^low_qubits consecutive amplitudes). The runs are built one after the
// other over the gates not yet taken, in list order: a gate joins the run
// when its qubits are in the set or can be added to it without exceeding
// chunk_qubits, and when no gate it may not move past was left out. A left
// out gate blocks its qubits for the later gates that do not commute with
// it: a non-diagonal one for every later gate, a diagonal one for the later
// non-diagonal gates. Diagonal gates join whatever their qubits (a qubit
// outside the set has one fixed value within a chunk). A one-qubit
// non-diagonal gate on a qubit outside the set waits, and joins if its
// qubit is added later; room left at the end goes to waiting gates, oldest
// first. So every gate of a run is applied after all the gates before it
// that it does not commute with, and each qubit sees its gates in the
// original order up to swaps of diagonal gates.
//
// Instructions that block fusion (measurements, anything fuse_blocks would
// pass through) are barriers: each is a step of its own, and runs never
// cross them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "simulator/block_fusion.h"
#include "simulator/instruction.h"

namespace kivo_simulator {

struct ChunkPlanOptions {
  uint64_t chunk_qubits = 15;  // qubits of a chunk, 1..63
  uint64_t low_qubits = 8;     // lowest qubits in every run, at most chunk_qubits
  size_t lookahead = 4096;     // gates scanned per run
};

// One step: a run (chunk_qubits holds its chunk qubits, exactly
// opt.chunk_qubits of them, ascending; members its instructions in list
// order), or a barrier (chunk_qubits empty, members one instruction).
// Member entries are indices into the list given to plan_chunks.
struct ChunkStep {
  std::vector<uint64_t> chunk_qubits;
  std::vector<size_t> members;
};

// The steps that apply `instructions` in an equivalent order; which
// instructions are fusible gates is decided by classify_for_fusion with
// `fusion`. n_qubits must exceed opt.chunk_qubits, and low_qubits plus
// fusion.max_dense_qubits must not (so that every gate fits some run);
// otherwise FatalError.
std::vector<ChunkStep> plan_chunks(std::span<const Instruction> instructions, uint64_t n_qubits,
                                   const ChunkPlanOptions& opt, const BlockFusionOptions& fusion);

}  // namespace kivo_simulator
