// The CPU MPS run path.
//
// Static mode (the static-eligibility rules of the state-vector path; any
// noise is dynamic): one MPS simulates the gates once; the final squared
// norm is taken after the last gate; with shots, circuits of at most 20
// qubits are sampled from their dense vector (which the result keeps, with
// the global phase), larger ones from the right-canonicalised MPS, whose
// squared norm (that canonicalisation may truncate with a threshold) is
// then the one reported. The result keeps the final MPS for expectation
// values. Shots are drawn only from a state the lost-norm rule reads
// (simulator/result_norm.h), judged by the reported squared norm.
//
// Trajectory mode: max(shots, 1) runs, each on a fresh MPS and a zeroed
// classical-bit buffer, instructions executed by dispatch_instruction_mps;
// counts (when shots > 0 and something measures) use qubit-wide keys when
// the top level holds a MeasureAll, else classical-bit keys. The statistics
// and the dense vector (at most 20 qubits) describe the last run; no MPS is
// kept.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/statevector.h"
#include "mps/mps.h"
#include "simulator/circuit.h"
#include "simulator/engine_options.h"
#include "simulator/measurement.h"
#include "simulator/simulation_result.h"

namespace kivo_simulator {

// Circuits of at most this many qubits get a dense final vector.
inline constexpr uint64_t kMpsDenseMaxQubits = 20;

// The result variant of an MPS run in precision F.
template <class F>
using MpsResult = std::conditional_t<std::is_same_v<F, float>, MpsF32, MpsF64>;

// The dense state of an MPS of at most 20 qubits with the circuit's global
// phase applied (cos φ + i sin φ in double precision, rounded for f32).
template <class F>
kivo_core::StateVector<F> mps_dense_state(const kivo_mps::Mps<F>& mps, double global_phase);

// Counts under qubit keys (qubit n−1 leftmost).
CountMap encode_mps_counts_measure_all(const kivo_mps::SampleMap& samples, uint64_t n_qubits);

// Counts under classical-bit keys: per sample the (qubit, cbit) pairs are
// applied in order to a zeroed buffer of n_cbits bytes (later pairs win;
// pairs beyond n_cbits are skipped); samples sharing a key add up.
CountMap encode_mps_counts_with_cbits(const kivo_mps::SampleMap& samples,
                                      std::span<const measurement::MeasurePair> pairs,
                                      uint64_t n_cbits);

// What a trajectory run reports.
template <class F>
struct MpsTrajectoryOutput {
  CountMap counts;
  std::optional<kivo_core::StateVector<F>> statevector;
  double final_norm_sq = 0.0;
  double truncation_error_sum = 0.0;
  uint64_t observed_max_bond_dim = 1;
};

// Trajectory mode. When `provider` is given it replaces the provider of
// every fresh MPS.
template <class F>
MpsTrajectoryOutput<F> run_mps_trajectory_with_provider(
    const ExecutionEngine& engine, const Circuit& circuit, uint64_t shots,
    std::shared_ptr<const kivo_mps::MpsSvdProvider<F>> provider = nullptr);

// Static mode (the circuit must be static-eligible).
template <class F>
MpsResult<F> run_mps_static(const ExecutionEngine& engine, const Circuit& circuit, uint64_t shots);

// The readout of a static run once every gate is applied to `mps`: final
// squared norm, dense vector and counts (at most 20 qubits) or MPS samples,
// statistics; the result keeps the MPS.
template <class F>
MpsResult<F> mps_static_readout(const ExecutionEngine& engine, const Circuit& circuit, uint64_t shots,
                                std::shared_ptr<kivo_mps::Mps<F>> mps);

// Trajectory mode written as a result (no MPS kept).
template <class F>
MpsResult<F> run_mps_trajectory_result(const ExecutionEngine& engine, const Circuit& circuit, uint64_t shots);

// The whole CPU MPS path; precision from engine.use_f64.
SimulationResult run_cpu_mps(const ExecutionEngine& engine, const Circuit& circuit, uint64_t shots);

}  // namespace kivo_simulator
