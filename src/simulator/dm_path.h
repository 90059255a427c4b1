// The CPU density-matrix run path. Noise is applied exactly as its Kraus
// map, so only resets, mid-circuit measurements and classical control flow
// need per-shot runs.
//
// Static mode (gates and noise, then a tail of Measure instructions or one
// final MeasureAll) simulates once and draws every shot from the diagonal.
// It runs the circuit on the matrix read as a 2n-qubit vector: each gate
// becomes its matrix on the row qubits and its conjugate on the column
// qubits, each channel its superoperator Σ K ⊗ conj(K) on both, and block
// fusion multiplies neighbouring operations into wider passes before the
// state-vector kernels apply them. Results agree with the gate-by-gate
// kernels to rounding; serial and parallel runs give identical bits.
//
// Trajectory mode runs max(shots, 1) times, each on a fresh matrix and a
// zeroed classical-bit buffer, through dispatch_instruction_density, and
// counts classical-bit keys when shots > 0 and the circuit measures. The
// leading gates, channels and resets (which draw nothing) are the same in
// every run: with more than one run they are applied once, fused as in
// static mode, and every run starts from a copy of that matrix.
#pragma once

#include <cstdint>
#include <type_traits>

#include "common/rng.h"
#include "simulator/circuit.h"
#include "simulator/engine_options.h"
#include "simulator/simulation_result.h"
#include "simulator/sv_path.h"

namespace kivo_simulator {

// The result variant of a density run in precision F.
template <class F>
using DensityResult = std::conditional_t<std::is_same_v<F, float>, DensityF32, DensityF64>;

// Static mode. An ApplyUnitary anywhere at top level throws the UserError
// kDensityUnitaryRefusal before anything is simulated; a Reset or control
// flow is an internal error. `opt` chooses the fusion as for state vectors
// of 2n qubits (block_fusion_min_qubits is not used: every size fuses).
template <class F>
DensityResult<F> run_typed_density_static(const Circuit& circuit, uint64_t shots, kivo_common::RunRng& rng,
                                          const StaticRunOptions& opt);

// Trajectory mode; returns the last run's matrix.
template <class F>
DensityResult<F> run_typed_density_trajectory(const Circuit& circuit, uint64_t shots,
                                              kivo_common::RunRng& rng);

// Creates the run generator from `seed`, then picks the mode.
template <class F>
DensityResult<F> run_typed_density(std::optional<uint64_t> seed, const Circuit& circuit, uint64_t shots);

// The CPU density backend: precision from engine.use_f64.
SimulationResult run_cpu_density(const ExecutionEngine& engine, const Circuit& circuit, uint64_t shots);

}  // namespace kivo_simulator
