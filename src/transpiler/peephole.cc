#include "transpiler/peephole.h"

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "core/angles.h"

namespace kivo_transpiler::peephole {
namespace {

using kivo_core::Gate;
using kivo_core::GateKind;
using kivo_simulator::ApplyGate;
using kivo_simulator::Instruction;

constexpr double kFourPi = 12.566370614359172;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;
constexpr double kClose = 1e-12;

// What a rotation angle amounts to once reduced modulo 4π (the period of
// Rx, Ry and Rz; a rotation by 2π is minus the identity).
enum class Angle { Zero, TwoPi, Other };

Angle classify(double x) {
  // A large angle is reduced from its sine and cosine: its remainder by the
  // rounded 4π would be off by the rounding of 4π times the turns.
  double r = std::abs(x) <= kivo_core::kPlainReductionLimit ? std::fmod(x, kFourPi)
                                                             : kivo_core::wrap_angle_4pi(x);
  if (r < 0) r += kFourPi;
  if (r < kClose || kFourPi - r < kClose) return Angle::Zero;
  if (std::abs(r - kTwoPi) < kClose) return Angle::TwoPi;
  return Angle::Other;  // NaN included
}

// The angle of two rotations about the same axis merged into one: the plain
// sum where it is exact to rounding, else the sum of the two angles reduced
// modulo 4π (a sum of large angles loses whole turns, or overflows).
double merged_angle(double a, double b) {
  if (const auto s = kivo_core::exact_angle_sum(a, b)) return *s;
  if (!std::isfinite(a) || !std::isfinite(b)) return a + b;
  return kivo_core::wrap_angle_4pi(a) + kivo_core::wrap_angle_4pi(b);
}

bool is_rotation(GateKind k) { return k == GateKind::Rx || k == GateKind::Ry || k == GateKind::Rz; }

// Gate kinds that a rewrite may take as the earlier gate: H through Rz.
bool rewritable(GateKind k) { return static_cast<uint8_t>(k) <= static_cast<uint8_t>(GateKind::Rz); }

// The single-target gate `ins` on qubit q, or null.
const ApplyGate* gate_on(const Instruction& ins, uint64_t q) {
  const auto* g = ins.get_if<ApplyGate>();
  if (g == nullptr || g->targets.size() != 1 || g->targets[0] != q) return nullptr;
  return g;
}

Instruction one_qubit(GateKind k, uint64_t q) { return ApplyGate{Gate::make(k), {q}}; }

// One pass, made in place: the output list is the prefix [0, size) of the
// instruction vector, and since a step appends at most the one instruction
// it reads, the prefix never overtakes the instruction being read.
struct Pass {
  std::vector<Instruction>& v;
  size_t size = 0;
  double phase = 0.0;
  uint64_t removed = 0;
  uint64_t merged = 0;

  Instruction& back() { return v[size - 1]; }

  // Applies the first rule that the pair (last output gate P, x) matches;
  // false when none does.
  bool rewrite(const ApplyGate& x) {
    const uint64_t q = x.targets[0];
    const ApplyGate* p = gate_on(back(), q);
    if (p == nullptr || !rewritable(p->gate.kind)) return false;
    const GateKind pk = p->gate.kind;
    const GateKind xk = x.gate.kind;
    auto cancel = [&] {
      --size;
      removed += 2;
      return true;
    };
    auto replace = [&](GateKind k) {
      back() = one_qubit(k, q);
      ++merged;
      return true;
    };
    using K = GateKind;
    if (pk == xk && (pk == K::H || pk == K::X || pk == K::Y || pk == K::Z)) return cancel();
    if ((pk == K::S && xk == K::Sdg) || (pk == K::Sdg && xk == K::S)) return cancel();
    if ((pk == K::T && xk == K::Tdg) || (pk == K::Tdg && xk == K::T)) return cancel();
    if (pk == xk && (pk == K::S || pk == K::Sdg)) return replace(K::Z);
    if (pk == K::T && xk == K::T) return replace(K::S);
    if (pk == K::Tdg && xk == K::Tdg) return replace(K::Sdg);
    if (pk == xk && is_rotation(pk)) {
      const double s = merged_angle(p->gate.params[0], x.gate.params[0]);
      switch (classify(s)) {
        case Angle::Zero:
          return cancel();
        case Angle::TwoPi:
          phase += kPi;
          return cancel();
        case Angle::Other:
          back() = ApplyGate{Gate::make(pk, {s}), {q}};
          ++merged;
          return true;
      }
    }
    if ((pk == K::X || pk == K::Z) && xk == K::H) {
      // H·X·H = Z and H·Z·H = X.
      if (size < 2) return false;
      const ApplyGate* h = gate_on(v[size - 2], q);
      if (h == nullptr || h->gate.kind != K::H) return false;
      const K replacement = pk == K::Z ? K::X : K::Z;
      --size;
      back() = one_qubit(replacement, q);
      ++merged;
      return true;
    }
    return false;
  }

  // Reads v[r] (r >= size).
  void step(size_t r) {
    if (const auto* x = v[r].get_if<ApplyGate>()) {
      const GateKind k = x->gate.kind;
      if (is_rotation(k)) {
        const Angle a = classify(x->gate.params[0]);
        if (a != Angle::Other) {
          if (a == Angle::TwoPi) phase += kPi;
          ++removed;
          return;
        }
      } else if (k == GateKind::Id) {
        ++removed;
        return;
      }
      if (x->targets.size() == 1 && size > 0 && rewrite(*x)) return;
    }
    if (size != r) v[size] = std::move(v[r]);
    ++size;
  }
};

}  // namespace

PeepholeStats peephole_optimize(kivo_simulator::Circuit& circuit, uint64_t max_iters) {
  PeepholeStats total;
  std::vector<Instruction>& v = circuit.instructions;
  while (total.passes < max_iters) {
    const size_t before = v.size();
    Pass pass{v};
    for (size_t r = 0; r < before; ++r) pass.step(r);
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(pass.size), v.end());
    if (pass.phase != 0.0) circuit.global_phase = kivo_core::add_phase(circuit.global_phase, pass.phase);
    total.removed += pass.removed;
    total.merged += pass.merged;
    ++total.passes;
    if (pass.size == before && pass.merged == 0) break;
  }
  return total;
}

}  // namespace kivo_transpiler::peephole
