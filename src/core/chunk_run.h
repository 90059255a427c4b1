// Runs of dense and diagonal operations applied chunk by chunk, so that a
// whole run costs one pass over the state in memory instead of one pass per
// operation.
//
// The chunk qubits are c distinct qubits; a chunk is the set of 2^c
// amplitudes that agree on every other qubit. Every dense operation of a
// run acts on chunk qubits only, so each of its groups lies inside one
// chunk; a diagonal operation may also name other qubits, whose bits are
// fixed within a chunk. Each chunk is brought into a buffer that stays in
// the core's cache (or, when the chunk qubits are the c lowest qubits and
// the chunk is one contiguous range, worked on in place), every operation
// is applied to it in order, and it is written back. Chunks are spread over
// the pool.
//
// Every amplitude goes through exactly the arithmetic of the kernels of
// operations.h applied one operation at a time to the whole state (one- and
// two-qubit dense operations: apply_single_qubit_gate, apply_two_qubit_gate;
// wider ones apply_multi_qubit_gate; diagonals apply_diagonal_gate), so the
// results are those bits, on any number of threads.
#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "core/statevector.h"

namespace kivo_core {

template <class F>
struct ChunkOp {
  enum class Kind : uint8_t { Dense, Diagonal };
  Kind kind = Kind::Dense;
  // Distinct qubits; targets[b] is bit b of a matrix or diagonal index.
  std::vector<uint64_t> targets;
  // Dense: 4^k entries, row-major (row = output). Diagonal: 2^k entries.
  std::vector<std::complex<F>> entries;
};

// Applies `ops` in order to `s`, one chunk of the `chunk_qubits` at a time.
// Throws FatalError before changing the state when the chunk qubits are not
// distinct qubits of the state, a dense operation names a qubit outside
// them, or an operation is malformed (no targets, repeated or out-of-range
// targets, wrong entry count).
template <class F>
void apply_chunked(StateVector<F>& s, std::span<const ChunkOp<F>> ops, std::span<const uint64_t> chunk_qubits);

}  // namespace kivo_core
