// The sparse run path: circuits on a SparseState (always double
// precision), in static mode (simulate once, draw every shot from the final
// state) or trajectory mode (one run per shot; noise picks one Kraus branch
// per application with one draw). Errors are message texts, which the
// engine reports as GpuError::Unsupported.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/rng.h"
#include "simulator/circuit.h"
#include "simulator/engine_options.h"
#include "simulator/simulation_result.h"
#include "sparse/sparse_state.h"

namespace kivo_simulator {

// The target list and row-major matrix apply_matrix takes for a gate: the
// gate's first n_qubits() targets and its full matrix (gate_matrix), the
// first target being the least significant bit. Too few targets throw
// FatalError before anything else happens.
std::pair<std::vector<uint64_t>, std::vector<C64>> gate_to_sparse_matrix(const Gate& gate,
                                                                          std::span<const uint64_t> targets);

// gate_to_sparse_matrix, then apply_matrix with the pruning threshold eps.
std::optional<kivo_sparse::SparseError> apply_gate_to_sparse(kivo_sparse::SparseState& state, const Gate& gate,
                                                             std::span<const uint64_t> targets, double eps);

// Executes `ins` (and the control flow below it) on one trajectory; the
// first error ends it and is returned. cbits is the shot's classical-bit
// buffer. Measure and Reset draw one uniform each (outcome 1 when
// prob_one > u; Reset then applies X on outcome 1); a noise instruction
// draws one to choose its Kraus branch by the branch weights (each the
// squared norm of a copy of the state after that operator), applies it and
// normalizes. Neither lands on an outcome or a branch that is not drawable
// (common/drawable.h: a draw landing there takes the nearest drawable one).
// A step that leaves no stored amplitude (a zero or
// non-unitary matrix, or pruning) leaves the state empty; measuring or
// resetting an emptied qubit then ends the run with a text that says which
// step emptied the state and how ("measure: " / "reset: " before it; the
// static path's sampling gives the same text without a prefix). Measuring a
// state whose squared norm is not a positive finite number otherwise throws
// the "측정 불가" kivo_common::UserError of the dense path, with the same
// prefixes, as does sampling one. The cause of an emptied state is tracked
// within this call only; runs go through the path below.
std::optional<std::string> dispatch_instruction_sparse(kivo_sparse::SparseState& state, const Instruction& ins,
                                                       kivo_common::RunRng& rng, std::span<uint8_t> cbits,
                                                       double eps);

// The whole path: the QubitLimit text for more than 128 qubits; static mode
// when the circuit is static-eligible with noise counted as dynamic. The
// result keeps the final state (static mode only), its entry counts, the
// counts, and for at most 20 qubits the dense amplitudes with the global
// phase applied. A run whose state was emptied but never measured returns
// that empty state.
kivo_common::Result<SimulationResult, std::string> run_sparse_dispatch(const ExecutionEngine& engine,
                                                                       const Circuit& circuit, uint64_t shots);

}  // namespace kivo_simulator
