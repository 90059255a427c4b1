#include "simulator/sparse_path.h"

#include <algorithm>
#include <memory>

#include "common/error.h"
#include "common/fmt.h"
#include "common/interrupt.h"
#include "simulator/flow_walker.h"
#include "simulator/gate_matrix.h"
#include "simulator/measurement.h"
#include "simulator/sv_adapters.h"
#include "simulator/sv_path.h"

namespace kivo_simulator {

using kivo_sparse::Key;
using kivo_sparse::SparseError;
using kivo_sparse::SparseState;

namespace {

constexpr uint64_t kMaxUnitaryTargets = 10;

using Outcome = std::optional<std::string>;

// A state emptied by pruning would otherwise count every later shot as the
// all-zero outcome (or report no state at all) as if the run had succeeded.
Outcome require_amplitudes(const SparseState& s, double eps) {
  if (!s.amps.empty()) return std::nullopt;
  return kivo_common::fill(
      "sparse 백엔드: 가지치기 (sparse_epsilon={}) 로 모든 진폭이 제거되어 상태가 남지 않았습니다 — "
      "sparse_epsilon 을 줄이세요",
      {kivo_common::display_f64(eps)});
}

Outcome applied(SparseState& s, const std::optional<SparseError>& e, double eps) {
  if (e) return e->display();
  return require_amplitudes(s, eps);
}

Outcome apply_unitary(SparseState& s, const ApplyUnitary& u, double eps) {
  if (u.targets.size() > kMaxUnitaryTargets) {
    return SparseError(SparseError::InvalidGate{kivo_common::fill(
                           "sparse 백엔드의 임의 unitary 는 k ≤ 10 큐비트만 지원 (요청 k={})",
                           {std::to_string(u.targets.size())})})
        .display();
  }
  return applied(s, s.apply_matrix(u.targets, u.matrix, eps), eps);
}

// One Kraus branch chosen by one draw from the branch weights.
Outcome kraus_step(SparseState& s, std::span<const uint64_t> targets, const std::vector<std::vector<C64>>& ops,
                   kivo_common::RunRng& rng, double eps) {
  std::vector<double> cdf;
  cdf.reserve(ops.size());
  double run = 0.0;
  for (const auto& k : ops) {
    SparseState copy = s;
    if (auto e = copy.apply_matrix(targets, k, eps)) return e->display();
    const double w = copy.norm_squared();
    run += w > 0.0 ? w : 0.0;  // NaN adds 0
    cdf.push_back(run);
  }
  const double total = cdf.back() < 1e-300 ? 1e-300 : cdf.back();
  const double r = total * rng.next_f64();
  size_t chosen = ops.size() - 1;
  for (size_t i = 0; i < cdf.size(); ++i) {
    if (cdf[i] > r) {
      chosen = i;
      break;
    }
  }
  if (Outcome e = applied(s, s.apply_matrix(targets, ops[chosen], eps), eps)) return e;
  s.normalize();
  return std::nullopt;
}

// A state whose weights do not sum to a positive finite number (a NaN angle,
// a zero matrix) has no outcome to draw; it is refused as on the dense path.
uint8_t measure(SparseState& s, uint64_t qubit, kivo_common::RunRng& rng, std::string_view prefix) {
  measurement::require_measurable(s.norm_squared(), prefix);
  const double p1 = s.prob_one(qubit);
  const bool one = p1 > rng.next_f64();
  s.collapse_qubit(qubit, one);
  return one ? 1 : 0;
}

class Executor {
 public:
  Executor(SparseState& s, kivo_common::RunRng& rng, std::span<uint8_t> cbits, double eps)
      : s_(s), rng_(rng), cbits_(cbits), eps_(eps) {}

  const Outcome& error() const { return error_; }

  bool execute(const ApplyGate& g) { return ok(applied(s_, apply_gate_to_sparse(s_, g.gate, g.targets, eps_), eps_)); }
  bool execute(const ApplyUnitary& u) { return ok(apply_unitary(s_, u, eps_)); }
  bool execute(const ApplyNoise& n) {
    std::vector<std::vector<C64>> ops;
    for (const auto& k : n.channel.kraus_operators<double>()) ops.emplace_back(k.begin(), k.end());
    const uint64_t t[1] = {n.target};
    return ok(kraus_step(s_, t, ops, rng_, eps_));
  }
  bool execute(const ApplyNoise2& n) {
    std::vector<std::vector<C64>> ops;
    for (const auto& k : n.channel.kraus_ops()) ops.emplace_back(k.begin(), k.end());
    const uint64_t t[2] = {n.q0, n.q1};
    return ok(kraus_step(s_, t, ops, rng_, eps_));
  }
  bool execute(const Measure& m) {
    const uint8_t b = measure(s_, m.qubit, rng_, "measure: ");
    if (m.cbit < cbits_.size()) cbits_[m.cbit] = b;
    return true;
  }
  bool execute(const MeasureAll&) {
    for (uint64_t q = 0; q < s_.n_qubits; ++q) {
      const uint8_t b = measure(s_, q, rng_, "measure: ");
      if (q < cbits_.size()) cbits_[q] = b;
    }
    return true;
  }
  bool execute(const Reset& r) {
    if (measure(s_, r.qubit, rng_, "reset: ") == 0) return true;
    const uint64_t t[1] = {r.qubit};
    return ok(applied(s_, apply_gate_to_sparse(s_, Gate{kivo_core::GateKind::X, {}}, t, eps_), eps_));
  }

 private:
  bool ok(Outcome e) {
    if (!e) return true;
    error_ = std::move(e);
    return false;
  }

  SparseState& s_;
  kivo_common::RunRng& rng_;
  std::span<uint8_t> cbits_;
  double eps_;
  Outcome error_;
};

// Qubit key of a 128-bit index: `width` characters, qubit width-1 first.
std::string qubit_key(Key index, uint64_t width) {
  std::string key(width, '0');
  for (uint64_t q = 0; q < width && q < kivo_sparse::kMaxQubits; ++q)
    if (((index >> q) & 1) != 0) key[width - 1 - q] = '1';
  return key;
}

std::optional<kivo_core::StateVector<double>> dense_of(const SparseState& s, double global_phase) {
  if (s.n_qubits > kivo_sparse::kMaxDenseQubits) return std::nullopt;
  kivo_core::StateVector<double> d = s.to_dense();
  apply_global_phase(d, global_phase);
  return d;
}

kivo_common::Result<SimulationResult, std::string> fail(std::string text) {
  return kivo_common::Result<SimulationResult, std::string>::err(std::move(text));
}

kivo_common::Result<SimulationResult, std::string> run_static(const ExecutionEngine& engine,
                                                              const Circuit& circuit, uint64_t shots) {
  const double eps = engine.sparse_epsilon;
  SparseState state = SparseState::create(circuit.n_qubits, engine.sparse_max_entries).value();
  std::vector<measurement::MeasurePair> pairs;
  bool measure_all = false;
  for (const Instruction& ins : circuit.instructions) {
    kivo_common::interruption_point();
    Outcome e;
    if (const auto* g = ins.get_if<ApplyGate>()) {
      e = applied(state, apply_gate_to_sparse(state, g->gate, g->targets, eps), eps);
    } else if (const auto* u = ins.get_if<ApplyUnitary>()) {
      e = apply_unitary(state, *u, eps);
    } else if (const auto* m = ins.get_if<Measure>()) {
      pairs.emplace_back(m->qubit, m->cbit);
    } else if (ins.is<MeasureAll>()) {
      measure_all = true;
    } else {
      kivo_common::unreachable("noise/dynamic ops routed to sparse trajectory engine");
    }
    if (e) return fail(std::move(*e));
  }
  kivo_common::RunRng rng = kivo_common::RunRng::create(engine.seed);
  CountMap counts;
  if (shots > 0 && (measure_all || !pairs.empty())) {
    measurement::require_measurable(state.norm_squared(), "");
    std::vector<uint8_t> bits(circuit.n_cbits);
    for (const auto& [index, count] : state.sample_keys(shots, rng)) {
      if (measure_all) {
        counts[qubit_key(index, circuit.n_qubits)] += count;
        continue;
      }
      std::fill(bits.begin(), bits.end(), uint8_t{0});
      for (const auto& [qubit, cbit] : pairs) {
        // A classical bit beyond the buffer has no byte to write.
        if (cbit < bits.size()) bits[cbit] = qubit < kivo_sparse::kMaxQubits && ((index >> qubit) & 1) != 0;
      }
      counts[classical_bit_key(bits)] += count;
    }
  }
  SparseF64 out;
  out.dense = dense_of(state, circuit.global_phase);
  out.nnz = state.nnz();
  out.peak_nnz = state.peak_nnz;
  out.counts = std::move(counts);
  out.state = std::make_shared<const SparseState>(std::move(state));
  return SimulationResult(std::move(out));
}

kivo_common::Result<SimulationResult, std::string> run_trajectories(const ExecutionEngine& engine,
                                                                    const Circuit& circuit, uint64_t shots) {
  const auto& list = circuit.instructions;
  const bool has_measure_all =
      std::any_of(list.begin(), list.end(), [](const Instruction& i) { return i.is<MeasureAll>(); });
  const bool measures = std::any_of(list.begin(), list.end(), [](const Instruction& i) { return body_has_measure(i); });
  kivo_common::RunRng rng = kivo_common::RunRng::create(engine.seed);
  const uint64_t runs = std::max<uint64_t>(shots, 1);
  CountMap counts;
  uint64_t peak = 0;
  SparseState last;
  std::vector<uint8_t> cbits(circuit.n_cbits);
  for (uint64_t run = 0; run < runs; ++run) {
    kivo_common::interruption_point();
    SparseState state = SparseState::create(circuit.n_qubits, engine.sparse_max_entries).value();
    std::fill(cbits.begin(), cbits.end(), uint8_t{0});
    for (const Instruction& ins : list) {
      if (Outcome e = dispatch_instruction_sparse(state, ins, rng, cbits, engine.sparse_epsilon)) {
        return fail(std::move(*e));
      }
    }
    peak = std::max(peak, state.peak_nnz);
    if (shots > 0 && has_measure_all) {
      std::string key(circuit.n_qubits, '0');
      for (uint64_t q = 0; q < circuit.n_qubits && q < cbits.size(); ++q)
        if (cbits[q] != 0) key[circuit.n_qubits - 1 - q] = '1';
      ++counts[key];
    } else if (shots > 0 && measures) {
      ++counts[classical_bit_key(cbits)];
    }
    last = std::move(state);  // at most two states alive: the last one and this one
  }
  SparseF64 out;
  out.dense = dense_of(last, circuit.global_phase);
  out.nnz = last.nnz();
  out.peak_nnz = peak;
  out.counts = std::move(counts);
  return SimulationResult(std::move(out));
}

}  // namespace

std::pair<std::vector<uint64_t>, std::vector<C64>> gate_to_sparse_matrix(const Gate& gate,
                                                                          std::span<const uint64_t> targets) {
  const size_t width = gate.n_qubits();
  require_gate_targets("gate_to_sparse_matrix", gate, targets, width);
  return {std::vector<uint64_t>(targets.begin(), targets.begin() + static_cast<ptrdiff_t>(width)), gate_matrix(gate)};
}

std::optional<SparseError> apply_gate_to_sparse(SparseState& state, const Gate& gate,
                                                std::span<const uint64_t> targets, double eps) {
  const auto [t, m] = gate_to_sparse_matrix(gate, targets);
  return state.apply_matrix(t, m, eps);
}

std::optional<std::string> dispatch_instruction_sparse(SparseState& state, const Instruction& ins,
                                                       kivo_common::RunRng& rng, std::span<uint8_t> cbits,
                                                       double eps) {
  Executor exec(state, rng, cbits, eps);
  if (walk_instruction(ins, exec, cbits)) return std::nullopt;
  return exec.error();
}

kivo_common::Result<SimulationResult, std::string> run_sparse_dispatch(const ExecutionEngine& engine,
                                                                       const Circuit& circuit, uint64_t shots) {
  if (circuit.n_qubits > kivo_sparse::kMaxQubits) {
    return fail(SparseError(SparseError::QubitLimit{circuit.n_qubits}).display());
  }
  if (is_static_eligible(circuit.instructions)) return run_static(engine, circuit, shots);
  return run_trajectories(engine, circuit, shots);
}

}  // namespace kivo_simulator
