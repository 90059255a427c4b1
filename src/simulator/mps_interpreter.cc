#include "simulator/mps_interpreter.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "simulator/flow_walker.h"
#include "simulator/mps_adapter.h"
#include "simulator/result_norm.h"

namespace kivo_simulator {

using kivo_core::GateKind;
using kivo_mps::Mps;

namespace {

constexpr std::string_view kMeasurePrefix = "measure: ";
constexpr std::string_view kResetPrefix = "reset: ";
constexpr std::string_view kNoisePrefix = "noise: ";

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
    const bool outcome = decide(m.qubit, kMeasurePrefix);
    if (m.cbit < cbits_.size()) cbits_[m.cbit] = outcome ? 1 : 0;
  }

  void execute(const MeasureAll&) {
    canonicalise();
    for (uint64_t q = 0; q < mps_.n_qubits; ++q) {
      const bool outcome = decide(q, kMeasurePrefix);
      if (q < cbits_.size()) cbits_[q] = outcome ? 1 : 0;
    }
  }

  void execute(const Reset& r) {
    canonicalise();
    if (decide(r.qubit, kResetPrefix)) mps_.apply_one_qubit(pauli(GateKind::X), r.qubit);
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

  // Weight of outcome 1 over the squared norm, clamped to [0, 1], for a
  // noise branch or (with its prefix) a measurement. A state whose norm truncation has lost, or left below
  // the range where the quotient keeps its precision, has no weights to
  // choose a branch by: refused as a measurement would be.
  double p1(uint64_t q, std::string_view prefix = kNoisePrefix) const {
    const double w = static_cast<double>(mps_.single_qubit_probability(q));
    const double norm = mps_.norm_squared();
    require_mps_measurable<F>(norm, held_norm_floor<F>(), prefix);
    return std::clamp(w / norm, 0.0, 1.0);
  }

  // One draw decides the qubit; the state is collapsed onto the outcome. A
  // state whose norm truncation has lost has no outcome to draw: refused
  // as on the dense path, before the draw.
  bool decide(uint64_t q, std::string_view prefix) {
    const double p = p1(q, prefix);
    const double u = rng_.next_f64();
    const bool outcome = p > u;
    mps_.collapse_qubit(q, outcome);
    return outcome;
  }

  // The branch whose cumulative weight first exceeds u·total, the weights
  // being the squared norms of copies of the state after each operator.
  template <class Apply>
  size_t choose_branch(size_t count, Apply&& apply) {
    std::vector<double> cumulative(count);
    double acc = 0.0;
    for (size_t k = 0; k < count; ++k) {
      Mps<F> copy = mps_;
      apply(k, copy);
      acc += std::max(copy.norm_squared(), 0.0);
      cumulative[k] = acc;
    }
    // The weights add up to the squared norm (the operators form a channel).
    require_mps_measurable<F>(count == 0 ? 0.0 : cumulative.back(), held_norm_floor<F>(), kNoisePrefix);
    const double total = cumulative.back();
    const double t = rng_.next_f64() * total;
    for (size_t k = 0; k < count; ++k) {
      if (cumulative[k] > t) return k;
    }
    return count - 1;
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
    const double p = p1(q);
    const double u = rng_.next_f64();
    if (u < p * c.gamma) {
      apply_and_normalise({0.0, std::sqrt(c.gamma), 0.0, 0.0}, q);
    } else {
      apply_and_normalise({1.0, 0.0, 0.0, std::sqrt(1.0 - c.gamma)}, q);
    }
  }
  void noise(const NoiseChannel::PhaseDamping& c, uint64_t q) {
    canonicalise();
    const double p = p1(q);
    const double u = rng_.next_f64();
    if (u < p * c.gamma) {
      apply_and_normalise({0.0, 0.0, 0.0, std::sqrt(c.gamma)}, q);
    } else {
      apply_and_normalise({1.0, 0.0, 0.0, std::sqrt(1.0 - c.gamma)}, q);
    }
  }
  void noise(const NoiseChannel::GeneralizedAmplitudeDamping& c, uint64_t q) {
    canonicalise();
    const double p = p1(q);
    const double g = c.gamma;
    const double w0 = (p * (1.0 - g) + (1.0 - p)) * c.p;
    const double w1 = g * c.p * p;
    const double w2 = (p + (1.0 - p) * (1.0 - g)) * (1.0 - c.p);
    const double u = rng_.next_f64();
    if (u < w0) {
      apply_and_normalise({1.0, 0.0, 0.0, std::sqrt(1.0 - g)}, q);
    } else if (u < w0 + w1) {
      apply_and_normalise({0.0, std::sqrt(g), 0.0, 0.0}, q);
    } else if (u < w0 + w1 + w2) {
      apply_and_normalise({std::sqrt(1.0 - g), 0.0, 0.0, 1.0}, q);
    } else {
      apply_and_normalise({0.0, 0.0, std::sqrt(g), 0.0}, q);
    }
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
