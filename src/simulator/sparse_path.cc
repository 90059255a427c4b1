#include "simulator/sparse_path.h"

#include <algorithm>
#include <memory>

#include "common/drawable.h"
#include "common/error.h"
#include "common/fmt.h"
#include "common/interrupt.h"
#include "simulator/flow_walker.h"
#include "simulator/gate_matrix.h"
#include "simulator/measurement.h"
#include "simulator/result_norm.h"
#include "simulator/sv_adapters.h"
#include "simulator/sv_path.h"

namespace kivo_simulator {

using kivo_sparse::Key;
using kivo_sparse::SparseError;
using kivo_sparse::SparseState;

namespace {

constexpr uint64_t kMaxUnitaryTargets = 10;

using Outcome = std::optional<std::string>;

// What left a run's state without any stored amplitude, set by the step
// that emptied it. Such a state is kept as it is (a run that measures
// nothing returns it, as the dense path returns a zero vector); measuring
// or sampling it is refused with this text, since every shot would
// otherwise count as the all-zero outcome as if the run had succeeded.
using EmptyCause = std::optional<std::string>;

// The cause of an empty state after `what` (text of the step). A gate is
// unitary, so with pruning on only the pruning can have emptied the state;
// without pruning only the step itself; a matrix or a Kraus operator with
// pruning on may have done either.
std::string emptied_text(std::string_view what, bool unitary, double eps) {
  if (eps > 0.0 && unitary) {
    return kivo_common::fill(
        "sparse 백엔드: 가지치기 (sparse_epsilon={}) 로 모든 진폭이 제거되어 상태가 남지 않았습니다 — "
        "sparse_epsilon 을 줄이세요",
        {kivo_common::display_f64(eps)});
  }
  if (eps > 0.0) {
    return kivo_common::fill(
        "sparse 백엔드: {} 뒤에 남은 진폭이 없습니다 — 그 행렬이 진폭을 모두 0 으로 만들었거나 가지치기 "
        "(sparse_epsilon={}) 가 모두 제거했습니다",
        {what, kivo_common::display_f64(eps)});
  }
  return kivo_common::fill(
      "sparse 백엔드: {} 가 모든 진폭을 0 으로 만들어 상태가 남지 않았습니다 — 0 행렬 같은 비유니터리 행렬을 "
      "확인하세요",
      {what});
}

// The error of a step, else notes the cause when the step emptied the state
// (`what` gives the step's text only then).
template <class What>
Outcome applied(const SparseState& s, const std::optional<SparseError>& e, EmptyCause& emptied, What what,
                bool unitary, double eps) {
  if (e) return e->display();
  if (s.amps.empty() && !emptied) emptied = emptied_text(what(), unitary, eps);
  return std::nullopt;
}

Outcome apply_gate(SparseState& s, const ApplyGate& g, EmptyCause& emptied, double eps) {
  return applied(s, apply_gate_to_sparse(s, g.gate, g.targets, eps), emptied,
                 [&] { return kivo_core::gate_text(g.gate); }, true, eps);
}

Outcome apply_unitary(SparseState& s, const ApplyUnitary& u, EmptyCause& emptied, double eps) {
  if (u.targets.size() > kMaxUnitaryTargets) {
    return SparseError(SparseError::InvalidGate{kivo_common::fill(
                           "sparse 백엔드의 임의 unitary 는 k ≤ 10 큐비트만 지원 (요청 k={})",
                           {std::to_string(u.targets.size())})})
        .display();
  }
  return applied(s, s.apply_matrix(u.targets, u.matrix, eps), emptied,
                 [&] { return "apply_unitary " + kivo_common::list_u64(u.targets); }, false, eps);
}

// Draws are made from a state the lost-norm rule reads
// (simulator/result_norm.h): one whose squared norm is not a positive
// finite number is refused with the dense path's text (after `prefix`),
// one below the smallest normal double with the text of the rule; the
// sampler and the branch weights would otherwise draw wrong, not merely
// imprecisely.
void require_drawable(double norm_sq, std::string_view prefix) {
  measurement::require_measurable(norm_sq, prefix);
  require_readable_norm<double>(norm_sq, std::string(prefix) + "측정 불가", "sparse");
}

// One Kraus branch chosen by one draw from the branch weights.
Outcome kraus_step(SparseState& s, std::span<const uint64_t> targets, const std::vector<std::vector<C64>>& ops,
                   kivo_common::RunRng& rng, EmptyCause& emptied, double eps) {
  std::vector<double> cdf;
  std::vector<double> weights;
  cdf.reserve(ops.size());
  weights.reserve(ops.size());
  double run = 0.0;
  for (const auto& k : ops) {
    SparseState copy = s;
    if (auto e = copy.apply_matrix(targets, k, eps)) return e->display();
    const double w = copy.norm_squared();
    weights.push_back(w > 0.0 ? w : 0.0);  // NaN counts 0
    run += weights.back();
    cdf.push_back(run);
  }
  // Weights that sum to 0 (or NaN) draw the last branch; the state holds
  // nothing a draw could choose by, and its next measurement refuses it.
  const double sum = cdf.back();
  if (sum > 0.0) require_drawable(sum, "noise: ");
  const double total = sum > 0.0 ? sum : 1e-300;
  const double r = total * rng.next_f64();
  size_t chosen = ops.size() - 1;
  for (size_t i = 0; i < cdf.size(); ++i) {
    if (cdf[i] > r) {
      chosen = i;
      break;
    }
  }
  chosen = kivo_common::drawable_outcome<double>(weights, chosen);
  if (Outcome e = applied(s, s.apply_matrix(targets, ops[chosen], eps), emptied,
                          [] { return std::string("noise 채널의 Kraus 연산자"); }, false, eps)) {
    return e;
  }
  s.normalize();
  return std::nullopt;
}

// One draw decides the qubit and the state collapses onto the outcome;
// nothing is drawn from a state that has no outcome. An emptied state is
// refused with its cause; one whose weights do not sum to a positive
// finite number (a NaN angle) as on the dense path.
Outcome measure(SparseState& s, uint64_t qubit, kivo_common::RunRng& rng, std::string_view prefix,
                const EmptyCause& emptied, uint8_t& bit) {
  if (s.amps.empty() && emptied) return std::string(prefix) + *emptied;
  require_drawable(s.norm_squared(), prefix);
  const SparseState::QubitWeights w = s.qubit_weights(qubit);
  const uint8_t drawn = w.prob_one() > rng.next_f64() ? 1 : 0;
  const bool one = kivo_common::drawable_bit<double>(w.zero, w.one, drawn) != 0;
  s.collapse_qubit(qubit, one);
  bit = one ? 1 : 0;
  return std::nullopt;
}

class Executor {
 public:
  Executor(SparseState& s, kivo_common::RunRng& rng, std::span<uint8_t> cbits, double eps, EmptyCause& emptied)
      : s_(s), rng_(rng), cbits_(cbits), eps_(eps), emptied_(emptied) {}

  const Outcome& error() const { return error_; }

  bool execute(const ApplyGate& g) { return ok(apply_gate(s_, g, emptied_, eps_)); }
  bool execute(const ApplyUnitary& u) { return ok(apply_unitary(s_, u, emptied_, eps_)); }
  bool execute(const ApplyNoise& n) {
    std::vector<std::vector<C64>> ops;
    for (const auto& k : n.channel.kraus_operators<double>()) ops.emplace_back(k.begin(), k.end());
    const uint64_t t[1] = {n.target};
    return ok(kraus_step(s_, t, ops, rng_, emptied_, eps_));
  }
  bool execute(const ApplyNoise2& n) {
    std::vector<std::vector<C64>> ops;
    for (const auto& k : n.channel.kraus_ops()) ops.emplace_back(k.begin(), k.end());
    const uint64_t t[2] = {n.q0, n.q1};
    return ok(kraus_step(s_, t, ops, rng_, emptied_, eps_));
  }
  bool execute(const Measure& m) {
    uint8_t b = 0;
    if (!ok(measure(s_, m.qubit, rng_, "measure: ", emptied_, b))) return false;
    if (m.cbit < cbits_.size()) cbits_[m.cbit] = b;
    return true;
  }
  bool execute(const MeasureAll&) {
    for (uint64_t q = 0; q < s_.n_qubits; ++q) {
      uint8_t b = 0;
      if (!ok(measure(s_, q, rng_, "measure: ", emptied_, b))) return false;
      if (q < cbits_.size()) cbits_[q] = b;
    }
    return true;
  }
  bool execute(const Reset& r) {
    uint8_t b = 0;
    if (!ok(measure(s_, r.qubit, rng_, "reset: ", emptied_, b))) return false;
    if (b == 0) return true;
    // X is a permutation: it never prunes and never empties the state.
    const uint64_t t[1] = {r.qubit};
    return ok(applied(s_, apply_gate_to_sparse(s_, Gate{kivo_core::GateKind::X, {}}, t, eps_), emptied_,
                      [] { return std::string("X"); }, true, eps_));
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
  EmptyCause& emptied_;
  Outcome error_;
};

// dispatch_instruction_sparse with the run's empty-state cause.
Outcome dispatch_in_run(SparseState& state, const Instruction& ins, kivo_common::RunRng& rng,
                        std::span<uint8_t> cbits, double eps, EmptyCause& emptied) {
  Executor exec(state, rng, cbits, eps, emptied);
  if (walk_instruction(ins, exec, cbits)) return std::nullopt;
  return exec.error();
}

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
  EmptyCause emptied;
  for (const Instruction& ins : circuit.instructions) {
    kivo_common::interruption_point();
    Outcome e;
    if (const auto* g = ins.get_if<ApplyGate>()) {
      e = apply_gate(state, *g, emptied, eps);
    } else if (const auto* u = ins.get_if<ApplyUnitary>()) {
      e = apply_unitary(state, *u, emptied, eps);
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
    if (state.amps.empty() && emptied) return fail(std::move(*emptied));
    require_drawable(state.norm_squared(), "");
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
  out.epsilon = eps;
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
    EmptyCause emptied;
    for (const Instruction& ins : list) {
      if (Outcome e = dispatch_in_run(state, ins, rng, cbits, engine.sparse_epsilon, emptied)) {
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
  out.epsilon = engine.sparse_epsilon;
  out.random_trajectory = trajectories_draw(list, /*pure_state=*/true);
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
  EmptyCause emptied;
  return dispatch_in_run(state, ins, rng, cbits, eps, emptied);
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
