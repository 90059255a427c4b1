#include "simulator/mps_interpreter.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/drawable.h"
#include "common/error.h"
#include "simulator/flow_walker.h"
#include "simulator/mps_adapter.h"
#include "simulator/result_norm.h"

namespace kivo_simulator {

using kivo_core::GateKind;
using kivo_mps::Mps;

namespace {

// What leads the refusal of a draw from a state that has lost its norm.
constexpr std::string_view kMeasureRefusal = "measure: 측정 불가";
constexpr std::string_view kResetRefusal = "reset: 측정 불가";
constexpr std::string_view kNoiseRefusal = "noise: 측정 불가";

Gate2 pauli(GateKind kind) {
  const auto m = kivo_core::matrix_2x2<double>(Gate{kind, {}});
  return {m[0], m[1], m[2], m[3]};
}

// Executes the plain instructions of a trajectory on one MPS; the flow
// walker handles the control flow around them.
template <class F>
class MpsExecutor {
 public:
  MpsExecutor(Mps<F>& mps, std::span<uint8_t> cbits, kivo_common::RunRng& rng)
      : mps_(mps), cbits_(cbits), rng_(rng) {}

  void execute(const ApplyGate& g) { apply_gate_to_mps(mps_, g.gate, g.targets); }
  void execute(const ApplyUnitary&) { kivo_common::user_error(std::string(kMpsUnitaryRefusal)); }

  void execute(const Measure& m) {
    canonicalise();
    const bool outcome = decide(m.qubit, kMeasureRefusal);
    if (m.cbit < cbits_.size()) cbits_[m.cbit] = outcome ? 1 : 0;
  }

  void execute(const MeasureAll&) {
    canonicalise();
    for (uint64_t q = 0; q < mps_.n_qubits; ++q) {
      const bool outcome = decide(q, kMeasureRefusal);
      if (q < cbits_.size()) cbits_[q] = outcome ? 1 : 0;
    }
  }

  void execute(const Reset& r) {
    canonicalise();
    if (decide(r.qubit, kResetRefusal)) mps_.apply_one_qubit(pauli(GateKind::X), r.qubit);
  }

  void execute(const ApplyNoise& n) {
    const uint64_t q = n.target;
    std::visit([&](const auto& c) { noise(c, q); }, n.channel.variant());
  }

  void execute(const ApplyNoise2& n) {
    const auto& ops = n.channel.kraus_ops();
    const size_t i = choose_branch(ops.size(), [&](size_t k, Mps<F>& copy) {
      apply_two_qubit_to_mps(copy, ops[k], n.q0, n.q1);
    });
    apply_two_qubit_to_mps(mps_, ops[i], n.q0, n.q1);
    mps_.normalize();
  }

 private:
  void canonicalise() { mps_.right_canonicalize_inner(mps_.trunc_threshold); }

  // The outcomes of qubit q: p1 = weight of outcome 1 over the squared
  // norm, clamped to [0, 1], by which a draw decides; the weights of both
  // outcomes, each summed on its own; the squared norm. A state the
  // lost-norm rule does not read (simulator/result_norm.h) has no weights
  // to choose by: refused, led by the instruction, before the draw.
  struct Outcomes {
    double p1;
    double w0;
    double w1;
    double norm;
  };
  Outcomes outcomes(uint64_t q, std::string_view refusal = kNoiseRefusal) const {
    const std::array<F, 2> w = mps_.outcome_weights(q);
    const double norm = mps_.norm_squared();
    require_readable_norm<F>(norm, refusal, "MPS");
    const double w1 = static_cast<double>(w[1]);
    return {std::clamp(w1 / norm, 0.0, 1.0), static_cast<double>(w[0]), w1, norm};
  }

  // One draw decides the qubit; the state is collapsed onto the outcome.
  // collapse_qubit scales the kept branch by its weight, for outcome 0 the
  // squared norm minus the weight of 1 in F: a difference that rounding
  // leaves above 0 when outcome 0 holds nothing. So an outcome is kept only
  // when both its own weight and the weight the collapse will use are
  // drawable; otherwise the draw takes the other outcome.
  bool decide(uint64_t q, std::string_view refusal) {
    const Outcomes o = outcomes(q, refusal);
    const double u = rng_.next_f64();
    const double used0 = static_cast<double>(static_cast<F>(o.norm) - static_cast<F>(o.w1));
    const bool outcome =
        kivo_common::drawable_bit<F>(std::min(o.w0, used0), o.w1, o.p1 > u ? 1 : 0) != 0;
    mps_.collapse_qubit(q, outcome);
    return outcome;
  }

  // The branch whose cumulative weight first exceeds u·total, the weights
  // being the squared norms of copies of the state after each operator,
  // moved off a branch that is not drawable.
  template <class Apply>
  size_t choose_branch(size_t count, Apply&& apply) {
    std::vector<double> weights(count);
    std::vector<double> cumulative(count);
    double acc = 0.0;
    for (size_t k = 0; k < count; ++k) {
      Mps<F> copy = mps_;
      apply(k, copy);
      weights[k] = std::max(copy.norm_squared(), 0.0);
      acc += weights[k];
      cumulative[k] = acc;
    }
    // The weights add up to the squared norm (the operators form a channel).
    require_readable_norm<F>(count == 0 ? 0.0 : cumulative.back(), kNoiseRefusal, "MPS");
    const double total = cumulative.back();
    const double t = rng_.next_f64() * total;
    size_t chosen = count - 1;
    for (size_t k = 0; k < count; ++k) {
      if (cumulative[k] > t) {
        chosen = k;
        break;
      }
    }
    return kivo_common::drawable_outcome<F>(weights, chosen);
  }

  // Applies branch `chosen` of a damping channel, moved off a branch that
  // is not drawable, and renormalises. factors[i] is the constant the
  // operator ops[i] stands for without (1 when it carries its own). The
  // operators' columns are orthogonal (K†K is diagonal), so the weight of
  // K on the state is (K†K)₀₀·w0 + (K†K)₁₁·w1 in the two outcomes' own
  // weights: a branch acting on an outcome that holds nothing weighs 0.
  void apply_damping(std::span<const Gate2> ops, std::span<const double> factors, const Outcomes& o,
                     uint64_t q, size_t chosen) {
    std::vector<double> weights(ops.size());
    for (size_t i = 0; i < ops.size(); ++i) {
      const Gate2& k = ops[i];
      const double column0 = std::norm(k[0]) + std::norm(k[2]);
      const double column1 = std::norm(k[1]) + std::norm(k[3]);
      weights[i] = factors[i] * (column0 * o.w0 + column1 * o.w1);
    }
    apply_and_normalise(ops[kivo_common::drawable_outcome<F>(weights, chosen)], q);
  }

  void apply_and_normalise(const Gate2& k, uint64_t q) {
    mps_.apply_one_qubit(k, q);
    mps_.normalize();
  }

  void noise(const NoiseChannel::BitFlip& c, uint64_t q) {
    if (rng_.next_f64() < c.p) mps_.apply_one_qubit(pauli(GateKind::X), q);
  }
  void noise(const NoiseChannel::PhaseFlip& c, uint64_t q) {
    if (rng_.next_f64() < c.p) mps_.apply_one_qubit(pauli(GateKind::Z), q);
  }
  void noise(const NoiseChannel::Depolarizing& c, uint64_t q) {
    const double u = rng_.next_f64();
    const double l = 1.0 - 0.75 * c.p;
    if (u < l) return;
    if (u < l + c.p / 4) {
      mps_.apply_one_qubit(pauli(GateKind::X), q);
    } else if (u < l + c.p / 4 + c.p / 4) {
      mps_.apply_one_qubit(pauli(GateKind::Y), q);
    } else {
      mps_.apply_one_qubit(pauli(GateKind::Z), q);
    }
  }
  void noise(const NoiseChannel::AmplitudeDamping& c, uint64_t q) {
    canonicalise();
    const Outcomes o = outcomes(q);
    const double u = rng_.next_f64();
    const Gate2 ops[2] = {{1.0, 0.0, 0.0, std::sqrt(1.0 - c.gamma)}, {0.0, std::sqrt(c.gamma), 0.0, 0.0}};
    const double factors[2] = {1.0, 1.0};
    apply_damping(ops, factors, o, q, u < o.p1 * c.gamma ? 1 : 0);
  }
  void noise(const NoiseChannel::PhaseDamping& c, uint64_t q) {
    canonicalise();
    const Outcomes o = outcomes(q);
    const double u = rng_.next_f64();
    const Gate2 ops[2] = {{1.0, 0.0, 0.0, std::sqrt(1.0 - c.gamma)}, {0.0, 0.0, 0.0, std::sqrt(c.gamma)}};
    const double factors[2] = {1.0, 1.0};
    apply_damping(ops, factors, o, q, u < o.p1 * c.gamma ? 1 : 0);
  }
  void noise(const NoiseChannel::GeneralizedAmplitudeDamping& c, uint64_t q) {
    canonicalise();
    const Outcomes o = outcomes(q);
    const double p = o.p1;
    const double g = c.gamma;
    const double w0 = (p * (1.0 - g) + (1.0 - p)) * c.p;
    const double w1 = g * c.p * p;
    const double w2 = (p + (1.0 - p) * (1.0 - g)) * (1.0 - c.p);
    const double u = rng_.next_f64();
    const size_t chosen = u < w0 ? 0 : u < w0 + w1 ? 1 : u < w0 + w1 + w2 ? 2 : 3;
    const Gate2 ops[4] = {{1.0, 0.0, 0.0, std::sqrt(1.0 - g)},
                          {0.0, std::sqrt(g), 0.0, 0.0},
                          {std::sqrt(1.0 - g), 0.0, 0.0, 1.0},
                          {0.0, 0.0, std::sqrt(g), 0.0}};
    const double factors[4] = {c.p, c.p, 1.0 - c.p, 1.0 - c.p};
    apply_damping(ops, factors, o, q, chosen);
  }
  void noise(const NoiseChannel::Custom& c, uint64_t q) {
    const auto& ops = *c.kraus_ops;
    const size_t i = choose_branch(ops.size(), [&](size_t k, Mps<F>& copy) { copy.apply_one_qubit(ops[k], q); });
    apply_and_normalise(ops[i], q);
  }

  Mps<F>& mps_;
  std::span<uint8_t> cbits_;
  kivo_common::RunRng& rng_;
};

}  // namespace

template <class F>
void dispatch_instruction_mps(const Instruction& ins, Mps<F>& mps, std::span<uint8_t> cbits,
                              kivo_common::RunRng& rng) {
  MpsExecutor<F> exec(mps, cbits, rng);
  walk_instruction(ins, exec, cbits);
}

template void dispatch_instruction_mps<float>(const Instruction&, Mps<float>&, std::span<uint8_t>,
                                              kivo_common::RunRng&);
template void dispatch_instruction_mps<double>(const Instruction&, Mps<double>&, std::span<uint8_t>,
                                               kivo_common::RunRng&);

}  // namespace kivo_simulator
