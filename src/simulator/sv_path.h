// The CPU state-vector run path: static mode (simulate once after gate
// fusion, then draw every shot from the final state) or trajectory mode
// (one full simulation per shot, counts taken from the classical bits).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "common/rng.h"
#include "core/statevector.h"
#include "simulator/block_fusion.h"
#include "simulator/circuit.h"
#include "simulator/engine_options.h"
#include "simulator/simulation_result.h"
#include "simulator/sv_chunks.h"

namespace kivo_simulator {

// The result variant of a state-vector run in precision F.
template <class F>
using StatevectorResult = std::conditional_t<std::is_same_v<F, float>, StatevectorF32, StatevectorF64>;

// Whether the top-level list can run in static mode: no Reset and no
// control flow, nothing but Measure after the first Measure, a MeasureAll
// only as the last instruction, and (when noise_is_dynamic) no noise.
// Bodies of control flow are not inspected.
bool is_static_eligible(const std::vector<Instruction>& instructions, bool noise_is_dynamic = true);

// Multiplies every amplitude by e^(i phi) unless phi is ±0.0. cos and sin
// are taken in double precision and rounded to F; products are formed in F.
template <class F>
void apply_global_phase(kivo_core::StateVector<F>& state, double phi);

// The classical-bit key of a buffer: one character per byte, the last byte
// first, "1" for a non-zero byte.
std::string classical_bit_key(std::span<const uint8_t> cbits);

// How static mode fuses: registers of at least block_fusion_min_qubits
// qubits go through fuse_blocks, one window of block_fusion_window
// instructions at a time (which bounds the memory the fused matrices take),
// smaller ones through fuse_gates. States of at most cached_state_bytes
// (about what a last-level cache holds) use `cached_blocks`, whose wide
// blocks cost more: there a one-qubit pass runs at cache speed while a
// wide dense pass stays bound by arithmetic. Larger states use `blocks`.
//
// Registers of at least chunk_min_qubits qubits (0: none) are instead
// applied in chunked runs (sv_chunks.h, core/chunk_run.h): each window is
// planned into runs whose chunks are chunk_bytes of amplitudes (within a
// core's L2 cache), made of pieces of at least chunk_piece_bytes, with at
// least 2^min_chunks_log2 chunks; inside a run the gates are fused with
// `chunk_blocks`, whose costs are those of passes over a cached chunk.
struct StaticRunOptions {
  uint64_t block_fusion_min_qubits = 16;
  size_t block_fusion_window = 2048;
  uint64_t cached_state_bytes = uint64_t{32} << 20;
  BlockFusionOptions blocks;
  BlockFusionOptions cached_blocks = cached_block_defaults();
  uint64_t chunk_min_qubits = 20;
  uint64_t chunk_bytes = uint64_t{512} << 10;
  uint64_t chunk_piece_bytes = 4096;
  uint64_t min_chunks_log2 = 5;
  BlockFusionOptions chunk_blocks = cached_block_defaults();

  static BlockFusionOptions cached_block_defaults() {
    BlockFusionOptions o;
    o.dense_cost = {0.0, 1.0, 1.4, 4.0, 6.0, 11.0};
    return o;
  }
};

// The chunk plan static mode uses for n_qubits qubits whose amplitudes take
// amp_bytes bytes, or none when it applies no chunked runs to them.
std::optional<ChunkPlanOptions> chunk_plan_options(const StaticRunOptions& opt, uint64_t n_qubits,
                                                   uint64_t amp_bytes);

// Static mode: fuses the circuit, applies it once to |0...0>, applies the
// global phase and samples `shots` outcomes (qubit keys after a final
// MeasureAll, classical-bit keys after trailing Measures, none otherwise).
// A noise or dynamic instruction is an internal error.
template <class F>
StatevectorResult<F> run_typed_unitary(const Circuit& circuit, uint64_t shots,
                                       kivo_common::RunRng& rng, const StaticRunOptions& opt);
// The same with the default StaticRunOptions.
template <class F>
StatevectorResult<F> run_typed_unitary(const Circuit& circuit, uint64_t shots,
                                       kivo_common::RunRng& rng);

// Trajectory mode: max(shots, 1) runs, each on a fresh state and a zeroed
// classical-bit buffer; counts classical-bit keys when shots > 0 and the
// circuit measures anywhere. Returns the last run's state.
template <class F>
StatevectorResult<F> run_typed_trajectory(const Circuit& circuit, uint64_t shots,
                                          kivo_common::RunRng& rng);

// The whole path: creates the run generator from the engine's seed, then
// picks the mode; precision from engine.use_f64.
SimulationResult run_cpu_statevector(const ExecutionEngine& engine, const Circuit& circuit,
                                     uint64_t shots);

}  // namespace kivo_simulator
