/*
 * Runs a circuit on the CPU MPS backend. run_cpu_mps picks the precision, and run_path sends a
 * static-eligible circuit to run_mps_static and any other to run_mps_trajectory_result. The static
 * route applies every gate once to a shared MPS and passes it to mps_static_readout, which samples
 * either the dense copy or the canonicalised MPS and encodes MPS samples through the two encode
 * helpers. The trajectory route replays the whole instruction list through
 * dispatch_instruction_mps on a fresh MPS and a zeroed classical buffer per run, tallies one key
 * per run, and reports the last run's state. Both routes seed their generator from engine.seed, so
 * equal seeds give equal counts.
 */
#include "simulator/mps_path.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/interrupt.h"
#include "common/rng.h"
#include "simulator/mps_adapter.h"
#include "simulator/mps_interpreter.h"
#include "simulator/result_norm.h"
#include "simulator/sv_path.h"

namespace kivo_simulator {

using kivo_core::StateVector;
using kivo_mps::Mps;
using kivo_mps::SampleMap;

namespace {

template <class F>
Mps<F> fresh_mps(const ExecutionEngine& engine, const Circuit& circuit) {
  // Every state, static or trajectory, starts here, so both modes share the engine's bond cap and
  // truncation threshold.
  return Mps<F>::with_threshold(circuit.n_qubits, engine.max_bond_dim, engine.mps_trunc_threshold);
}

// What leads the refusal of a sampled state that has lost its norm.
constexpr std::string_view kSamplingRefusal = "측정 불가";

// Only top-level instructions are scanned, so a MeasureAll nested inside a control-flow body does
// not switch the key to qubit-wide.
bool has_top_level_measure_all(const Circuit& circuit) {
  return std::any_of(circuit.instructions.begin(), circuit.instructions.end(),
                     [](const Instruction& ins) { return ins.is<MeasureAll>(); });
}

// The trajectory key of one run: qubit-wide when the top level holds a
// MeasureAll (character of qubit k from buffer byte k when it exists), else
// the classical-bit key.
std::string trajectory_key(std::span<const uint8_t> cbits, uint64_t n_qubits, bool measure_all) {
  // Example: 3 qubits and cbits {1,0,0,0,0} give "001", with qubit 0 rightmost. Bytes past
  // n_qubits are ignored, and qubits past the buffer stay '0'.
  if (!measure_all) return classical_bit_key(cbits);
  std::string key(n_qubits, '0');
  for (uint64_t k = 0; k < n_qubits && k < cbits.size(); ++k) {
    if (cbits[k] != 0) key[n_qubits - 1 - k] = '1';
  }
  return key;
}

}  // namespace

template <class F>
StateVector<F> mps_dense_state(const Mps<F>& mps, double global_phase) {
  StateVector<F> sv;
  sv.n_qubits = mps.n_qubits;
  const std::vector<std::complex<F>> amps = mps.statevector();
  sv.amplitudes.assign(amps.begin(), amps.end());
  apply_global_phase(sv, global_phase);
  return sv;
}

CountMap encode_mps_counts_measure_all(const SampleMap& samples, uint64_t n_qubits) {
  CountMap out;
  std::string key(n_qubits, '0');
  for (const auto& [bits, count] : samples) {
    // Example: bits {true,true,false} give "011". Every position is rewritten for each sample, so
    // the reused key needs no clearing.
    for (uint64_t j = 0; j < n_qubits; ++j) key[j] = bits[n_qubits - 1 - j] ? '1' : '0';
    out[key] += count;
  }
  return out;
}

CountMap encode_mps_counts_with_cbits(const SampleMap& samples,
                                      std::span<const measurement::MeasurePair> pairs,
                                      uint64_t n_cbits) {
  CountMap out;
  std::vector<uint8_t> buf(n_cbits);
  for (const auto& [bits, count] : samples) {
    // Clearing per sample makes a bit that no pair writes read 0 rather than the previous sample's
    // value.
    std::fill(buf.begin(), buf.end(), uint8_t{0});
    for (const auto& [q, c] : pairs) {
      // Example: pairs {1,0},{2,1},{0,1},{0,5}, n_cbits 2, bits {T,F,T}: buf[0]=0, buf[1]=1 (bit
      // 2, then bit 0), and {0,5} is skipped.
      if (c < n_cbits) buf[c] = bits[q] ? 1 : 0;
    }
    out[classical_bit_key(buf)] += count;
  }
  return out;
}

template <class F>
MpsTrajectoryOutput<F> run_mps_trajectory_with_provider(
    const ExecutionEngine& engine, const Circuit& circuit, uint64_t shots,
    std::shared_ptr<const kivo_mps::MpsSvdProvider<F>> provider) {
  kivo_common::RunRng rng = kivo_common::RunRng::create(engine.seed);
  MpsTrajectoryOutput<F> out;
  const bool measure_all = has_top_level_measure_all(circuit);
  // Without shots, or with nothing that measures, counts stay empty, although every run still
  // executes.
  const bool counting =
      shots > 0 && (measure_all || std::any_of(circuit.instructions.begin(), circuit.instructions.end(),
                                               [](const Instruction& ins) { return body_has_measure(ins); }));
  // Zero shots still make one run, so the state and statistics of a last run always exist.
  const uint64_t runs = std::max<uint64_t>(shots, 1);
  std::vector<uint8_t> cbits(circuit.n_cbits);
  std::unique_ptr<Mps<F>> kept;
  for (uint64_t run = 0; run < runs; ++run) {
    kivo_common::interruption_point();
    Mps<F> mps = fresh_mps<F>(engine, circuit);
    // This overrides the provider that fresh_mps gave the state.
    if (provider) mps.svd_provider = provider;
    // Without this, a bit the run never writes would carry the previous run's value into its key.
    std::fill(cbits.begin(), cbits.end(), uint8_t{0});
    // One generator serves all runs, so each run continues the draws of the one before it, and the
    // whole sequence repeats for a given seed.
    for (const Instruction& ins : circuit.instructions) dispatch_instruction_mps<F>(ins, mps, cbits, rng);
    if (counting) ++out.counts[trajectory_key(cbits, circuit.n_qubits, measure_all)];
    kept.reset();  // at most two states alive: the kept one and this one
    kept = std::make_unique<Mps<F>>(std::move(mps));
  }
  // kept cannot be null here, since runs is at least 1.
  const Mps<F>& last = *kept;
  out.final_norm_sq = last.norm_squared();
  out.observed_max_bond_dim = last.observed_max_bond_dim();
  out.truncation_error_sum = last.truncation_error_sum;
  if (circuit.n_qubits <= kMpsDenseMaxQubits) out.statevector = mps_dense_state(last, circuit.global_phase);
  return out;
}

template <class F>
MpsResult<F> run_mps_static(const ExecutionEngine& engine, const Circuit& circuit, uint64_t shots) {
  // Shared because the result keeps this same MPS for later expectation values.
  auto mps = std::make_shared<Mps<F>>(fresh_mps<F>(engine, circuit));
  for (const Instruction& ins : circuit.instructions) {
    kivo_common::interruption_point();
    if (const auto* g = ins.get_if<ApplyGate>()) {
      apply_gate_to_mps(*mps, g->gate, g->targets);
    } else if (ins.is<ApplyUnitary>()) {
      kivo_common::user_error(std::string(kMpsUnitaryRefusal));
    } else if (!ins.is<Measure>() && !ins.is<MeasureAll>()) {
      kivo_common::unreachable("noise/dynamic ops routed to trajectory engine above");
    }
  }
  return mps_static_readout<F>(engine, circuit, shots, std::move(mps));
}

template <class F>
MpsResult<F> mps_static_readout(const ExecutionEngine& engine, const Circuit& circuit, uint64_t shots,
                                std::shared_ptr<Mps<F>> mps) {
  // Pairs are kept in circuit order, so a later Measure into the same classical bit wins when keys
  // are encoded.
  std::vector<measurement::MeasurePair> pairs;
  bool measure_all = false;
  for (const Instruction& ins : circuit.instructions) {
    if (const auto* m = ins.get_if<Measure>()) {
      pairs.emplace_back(m->qubit, m->cbit);
    } else if (ins.is<MeasureAll>()) {
      measure_all = true;
    }
  }
  MpsResult<F> out;
  out.max_bond_dim = engine.max_bond_dim;
  out.trunc_threshold = engine.mps_trunc_threshold;
  // This is the norm after the last gate. The large branch with shots replaces it after
  // canonicalising.
  out.final_norm_sq = mps->norm_squared();
  const uint64_t n = circuit.n_qubits;
  // Shots are drawn from the normalised state, so only from a state the
  // lost-norm rule reads (simulator/result_norm.h), judged by the squared
  // norm the result reports, as its readouts judge it.
  const bool sampling = shots > 0 && (measure_all || !pairs.empty());
  // Large circuits get no dense vector. With zero shots the MPS is neither canonicalised nor
  // sampled.
  if (n > kMpsDenseMaxQubits) {
    if (shots > 0) {
      kivo_common::RunRng rng = kivo_common::RunRng::create(engine.seed);
      mps->right_canonicalize_inner(mps->trunc_threshold);
      // The shots are drawn from, and the result keeps, the canonicalised
      // state, which a threshold may have truncated further: its norm is
      // the one reported.
      out.final_norm_sq = mps->norm_squared();
      if (sampling) require_readable_norm<F>(out.final_norm_sq, kSamplingRefusal, "MPS");
      // Counts are encoded only when a MeasureAll or a trailing Measure exists. Otherwise the
      // samples are dropped.
      const SampleMap samples = mps->sample(shots, rng);
      if (measure_all) {
        out.counts = encode_mps_counts_measure_all(samples, n);
      } else if (!pairs.empty()) {
        out.counts = encode_mps_counts_with_cbits(samples, pairs, circuit.n_cbits);
      }
    }
  } else {
    // Small circuits always get the dense copy, even with zero shots.
    out.statevector = mps_dense_state(*mps, circuit.global_phase);
    if (sampling) require_readable_norm<F>(out.final_norm_sq, kSamplingRefusal, "MPS");
    if (shots > 0) {
      kivo_common::RunRng rng = kivo_common::RunRng::create(engine.seed);
      // The sampler forms |a|² in F: a copy that has lost much of its norm
      // is drawn from rescaled by a power of two to a squared norm near 1
      // (exact, so the draws are the copy's own), lest its squares fall
      // into the subnormal range. A copy that kept its norm is used as it is.
      const int k = unit_scale_exponent(out.final_norm_sq);
      std::optional<StateVector<F>> scaled;
      // The rescaled copy is used only to draw from. The result keeps the unscaled vector.
      if (sampling && k != 0) scaled = scaled_state(*out.statevector, k);
      const StateVector<F>& drawn = scaled ? *scaled : *out.statevector;
      if (measure_all) {
        out.counts = measurement::sample<F>(drawn, shots, rng);
      } else if (!pairs.empty()) {
        out.counts = measurement::sample_with_cbit_map<F>(drawn, shots, pairs, circuit.n_cbits, rng);
      }
    }
  }
  // Statistics are read before the workspace is released and the MPS is handed to the result.
  out.observed_max_bond_dim = mps->observed_max_bond_dim();
  out.truncation_error_sum = mps->truncation_error_sum;
  mps->release_workspace();
  out.mps = std::move(mps);
  return out;
}

template <class F>
MpsResult<F> run_mps_trajectory_result(const ExecutionEngine& engine, const Circuit& circuit, uint64_t shots) {
  // No provider is passed, so each fresh MPS keeps the provider that fresh_mps gave it.
  MpsTrajectoryOutput<F> t = run_mps_trajectory_with_provider<F>(engine, circuit, shots);
  MpsResult<F> out;
  out.max_bond_dim = engine.max_bond_dim;
  out.trunc_threshold = engine.mps_trunc_threshold;
  out.final_norm_sq = t.final_norm_sq;
  out.truncation_error_sum = t.truncation_error_sum;
  out.observed_max_bond_dim = t.observed_max_bond_dim;
  out.counts = std::move(t.counts);
  out.statevector = std::move(t.statevector);
  // The flag comes from the instruction list alone, not from the draws that were made.
  out.random_trajectory = trajectories_draw(circuit.instructions, /*pure_state=*/true);
  return out;
}

namespace {

template <class F>
MpsResult<F> run_path(const ExecutionEngine& engine, const Circuit& circuit, uint64_t shots) {
  // Noise and dynamic instructions make a circuit ineligible, which sends it to trajectories.
  if (is_static_eligible(circuit.instructions)) return run_mps_static<F>(engine, circuit, shots);
  return run_mps_trajectory_result<F>(engine, circuit, shots);
}

}  // namespace

SimulationResult run_cpu_mps(const ExecutionEngine& engine, const Circuit& circuit, uint64_t shots) {
  // Both branches return the precision-specific result, which converts to the SimulationResult
  // variant.
  if (engine.use_f64) return run_path<double>(engine, circuit, shots);
  return run_path<float>(engine, circuit, shots);
}

// Both precisions are instantiated here, so callers in other files link against these template
// definitions.
template MpsTrajectoryOutput<float> run_mps_trajectory_with_provider<float>(
    const ExecutionEngine&, const Circuit&, uint64_t, std::shared_ptr<const kivo_mps::MpsSvdProvider<float>>);
template MpsTrajectoryOutput<double> run_mps_trajectory_with_provider<double>(
    const ExecutionEngine&, const Circuit&, uint64_t, std::shared_ptr<const kivo_mps::MpsSvdProvider<double>>);
template StateVector<float> mps_dense_state<float>(const Mps<float>&, double);
template StateVector<double> mps_dense_state<double>(const Mps<double>&, double);
template MpsF32 run_mps_static<float>(const ExecutionEngine&, const Circuit&, uint64_t);
template MpsF64 run_mps_static<double>(const ExecutionEngine&, const Circuit&, uint64_t);
template MpsF32 mps_static_readout<float>(const ExecutionEngine&, const Circuit&, uint64_t,
                                         std::shared_ptr<Mps<float>>);
template MpsF64 mps_static_readout<double>(const ExecutionEngine&, const Circuit&, uint64_t,
                                          std::shared_ptr<Mps<double>>);
template MpsF32 run_mps_trajectory_result<float>(const ExecutionEngine&, const Circuit&, uint64_t);
template MpsF64 run_mps_trajectory_result<double>(const ExecutionEngine&, const Circuit&, uint64_t);

}  // namespace kivo_simulator
