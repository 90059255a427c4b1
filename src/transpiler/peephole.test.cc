/*
 * Checks peephole_optimize against exact expectations and against the circuit's unitary. A table
 * of short gate sequences fixes the output gate texts, the pass, removal and merge counts, and the
 * global phase added. Further tests show that non-gate and two-target instructions block rewrites,
 * that huge or infinite angles leave the unitary finite and unchanged, and that random two-qubit
 * circuits keep their unitary within 1e-12. Circuits are built by circuit_of and compared through
 * gate_texts and circuit_unitary from the shared test header.
 */
#include "transpiler/peephole.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "transpiler/test_circuit_unitary.h"

namespace kivo_transpiler::peephole {
namespace {

using namespace kivo_transpiler::testing;
constexpr double kPi = std::numbers::pi;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using K = GateKind;

// One gate on one qubit, for the tables.
struct G {
  K kind;
  uint64_t q = 0;
  // circuit_of writes this into params[0] for every kind, so non-rotation gates carry it as well.
  double angle = 0.0;
};

// Two qubits by default, so table entries on qubit 1 fit; each G becomes one single-target gate,
// in table order.
Circuit circuit_of(const std::vector<G>& gates, uint64_t n = 2) {
  Circuit c;
  c.n_qubits = n;
  for (const G& g : gates) {
    Gate gate;
    gate.kind = g.kind;
    gate.params[0] = g.angle;
    c.add_gate(gate, {g.q});
  }
  return c;
}

struct Case {
  const char* name;
  std::vector<G> in;
  uint64_t max_iters;
  std::vector<std::string> want;
  // In declaration order: passes, removed, merged.
  PeepholeStats stats;
  double phase;  // added to the global phase
};

// Trace of XHHX: in pass one, X is kept, and H is kept because the H·X·H rule needs an H two
// places back. The second H then cancels the first, and the last X meets the first X and cancels,
// so removed is 4. Pass two sees an empty list, changes nothing and stops, so passes is 2. SSSS
// instead gives Z Z in pass one (merged 2), cancels them in pass two (removed 2), and changes
// nothing in pass three.
TEST(Peephole, WorkedCases) {
  // Rz(±2π) and Rx(π) Rx(π) reduce to 2π and add π to the phase, while Rz(4π) reduces to 0 and
  // adds nothing. Rz unreduced keeps 14 as summed, because only the classification reduces it. P,
  // Sx and NaN angles come out untouched.
  const Case cases[] = {
      {"HH", {{K::H}, {K::H}}, 16, {}, {2, 2, 0}, 0},
      {"XHHX", {{K::X}, {K::H}, {K::H}, {K::X}}, 16, {}, {2, 4, 0}, 0},
      {"XHHX one pass", {{K::X}, {K::H}, {K::H}, {K::X}}, 1, {}, {1, 4, 0}, 0},
      {"SSSS", {{K::S}, {K::S}, {K::S}, {K::S}}, 16, {}, {3, 2, 2}, 0},
      {"SSSS two passes", {{K::S}, {K::S}, {K::S}, {K::S}}, 2, {}, {2, 2, 2}, 0},
      {"TTTT", {{K::T}, {K::T}, {K::T}, {K::T}}, 16, {"Z@0"}, {3, 0, 3}, 0},
      {"Sdg Sdg / Tdg Tdg", {{K::Sdg}, {K::Sdg}, {K::Tdg, 1}, {K::Tdg, 1}}, 16,
       {"Z@0", "Sdg@1"}, {2, 0, 2}, 0},
      {"inverse pairs", {{K::S}, {K::Sdg}, {K::Tdg}, {K::T}, {K::Y}, {K::Z, 1}, {K::Z, 1}, {K::Y}},
       16, {}, {2, 8, 0}, 0},
      {"HXH", {{K::H}, {K::X}, {K::H}}, 16, {"Z@0"}, {2, 0, 1}, 0},
      {"HZH", {{K::H}, {K::Z}, {K::H}}, 16, {"X@0"}, {2, 0, 1}, 0},
      {"HYH", {{K::H}, {K::Y}, {K::H}}, 16, {"H@0", "Y@0", "H@0"}, {1, 0, 0}, 0},
      {"HZHH", {{K::H}, {K::Z}, {K::H}, {K::H}}, 16, {"X@0", "H@0"}, {2, 0, 1}, 0},
      {"H on 1 between", {{K::H}, {K::X, 1}, {K::H}}, 16, {"H@0", "X@1", "H@0"}, {1, 0, 0}, 0},
      {"Rz merge", {{K::Rz, 0, 0.3}, {K::Rz, 0, 0.4}}, 16, {"Rz(0.7)@0"}, {2, 0, 1}, 0},
      {"Rz chain", {{K::Rz, 0, 1}, {K::Rz, 0, 2}, {K::Rz, 0, 3}}, 16, {"Rz(6.0)@0"}, {2, 0, 2}, 0},
      {"Rz unreduced", {{K::Rz, 0, 7}, {K::Rz, 0, 7}}, 16, {"Rz(14.0)@0"}, {2, 0, 1}, 0},
      {"Rz(14)", {{K::Rz, 0, 14}}, 16, {"Rz(14.0)@0"}, {1, 0, 0}, 0},
      {"Rz(2pi)", {{K::Rz, 0, 2 * kPi}}, 16, {}, {2, 1, 0}, kPi},
      {"Rz(-2pi)", {{K::Rz, 0, -2 * kPi}}, 16, {}, {2, 1, 0}, kPi},
      {"Rz(4pi)", {{K::Rz, 0, 4 * kPi}}, 16, {}, {2, 1, 0}, 0},
      {"Rx(0)", {{K::Rx, 0, -0.0}}, 16, {}, {2, 1, 0}, 0},
      {"Rx(pi) Rx(pi)", {{K::Rx, 0, kPi}, {K::Rx, 0, kPi}}, 16, {}, {2, 2, 0}, kPi},
      {"Ry(1) Ry(-1)", {{K::Ry, 0, 1}, {K::Ry, 0, -1}}, 16, {}, {2, 2, 0}, 0},
      {"Rx Ry differ", {{K::Rx, 0, 1}, {K::Ry, 0, 1}}, 16, {"Rx(1.0)@0", "Ry(1.0)@0"}, {1, 0, 0}, 0},
      {"P(2pi)", {{K::P, 0, 2 * kPi}}, 16, {"P(6.283185307179586)@0"}, {1, 0, 0}, 0},
      {"P P", {{K::P, 0, 1}, {K::P, 0, 1}}, 16, {"P(1.0)@0", "P(1.0)@0"}, {1, 0, 0}, 0},
      {"Rx(NaN)", {{K::Rx, 0, kNaN}}, 16, {"Rx(NaN)@0"}, {1, 0, 0}, 0},
      {"Id", {{K::Id}}, 16, {}, {2, 1, 0}, 0},
      {"Sx Sx", {{K::Sx}, {K::Sx}}, 16, {"Sx@0", "Sx@0"}, {1, 0, 0}, 0},
      {"empty", {}, 16, {}, {1, 0, 0}, 0},
      {"max_iters 0", {{K::H}, {K::H}}, 0, {"H@0", "H@0"}, {0, 0, 0}, 0},
  };
  for (const Case& k : cases) {
    Circuit c = circuit_of(k.in);
    // A non-zero start shows that the pass adds to the phase rather than setting it; EXPECT_EQ
    // then needs 0.5 + π exactly.
    c.global_phase = 0.5;
    const PeepholeStats s = peephole_optimize(c, k.max_iters);
    EXPECT_EQ(gate_texts(c), k.want) << k.name;
    EXPECT_EQ(s.passes, k.stats.passes) << k.name;
    EXPECT_EQ(s.removed, k.stats.removed) << k.name;
    EXPECT_EQ(s.merged, k.stats.merged) << k.name;
    EXPECT_EQ(c.global_phase, 0.5 + k.phase) << k.name;
  }
}

// The measurement stands between the two H gates, so neither sees the other. The CNOTs have two
// targets and never reach rewrite, and the H pair in the loop body is not top-level, so one
// unchanged pass ends the run.
TEST(Peephole, NonGatesBlockAndAreKept) {
  Circuit c;
  c.n_qubits = 2;
  c.h(0);
  c.measure(0, 0);
  c.h(0);
  c.cx(0, 1);
  c.cx(0, 1);
  kivo_simulator::Body body;
  body.push_back(kivo_simulator::ApplyGate{Gate::make(K::H), {0}});
  body.push_back(kivo_simulator::ApplyGate{Gate::make(K::H), {0}});
  c.add_for_loop(2, body);
  const std::vector<std::string> before = gate_texts(c);
  const PeepholeStats s = peephole_optimize(c, 16);
  EXPECT_EQ(gate_texts(c), before);
  EXPECT_EQ(s.passes, 1u);
  EXPECT_EQ(s.removed + s.merged, 0u);
}

// Random one-qubit gates from the kinds the rules look at, with angles that
// often sum to multiples of π, on two qubits with a CNOT now and then.
bool finite(const Dense& u) {
  // max_diff folds with std::max, and std::max(d, NaN) keeps d, so a NaN entry in the reference
  // would go unnoticed; the huge-angle test asserts finiteness first.
  for (const C64& z : u)
    if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) return false;
  return true;
}

// Huge finite angles: merged sums that would overflow or lose whole turns,
// and angles that a remainder by the rounded 4π would take for 0 or 2π
// (a multiple of the rounded 4π is no multiple of 4π).
TEST(Peephole, HugeAnglesKeepTheUnitary) {
  const double big = std::numeric_limits<double>::max();
  // A plain remainder by the rounded 4π gives exactly 0 both for this and for half of it, though
  // neither is a true multiple of 4π.
  const double turns = 12.566370614359172 * 0x1p100;  // rounded 4π times 2^100
  const std::vector<std::vector<G>> cases = {
      {{K::Rz, 0, 1e308}, {K::Rz, 0, 1e308}},
      {{K::Rx, 1, big}, {K::Rx, 1, big}},
      {{K::Ry, 0, -1.797e308}, {K::Ry, 0, -1.797e308}, {K::Ry, 0, -1.797e308}},
      {{K::Rz, 0, 1e300}, {K::Rz, 0, 3.3}},
      {{K::Rz, 0, 0.25}, {K::Rz, 0, -3e299}},
      {{K::Rx, 0, 1e20}, {K::Rx, 0, 1e20}, {K::Rx, 0, 2.5e19}},
      {{K::Rz, 0, turns}},
      {{K::Rx, 0, turns / 2}},
      {{K::Ry, 0, turns}, {K::Ry, 0, turns / 2}},
      {{K::H, 0}, {K::Rz, 0, 1e300}, {K::Rz, 0, -1e300}, {K::H, 0}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Circuit c = circuit_of(cases[i]);
    // Odd cases start near the largest double, so any π added to the phase must not push
    // global_phase to infinity.
    c.global_phase = i % 2 == 0 ? 0.5 : 1.797e308;
    const Dense want = circuit_unitary(c);
    ASSERT_TRUE(finite(want)) << i;
    peephole_optimize(c, 16);
    EXPECT_TRUE(std::isfinite(c.global_phase)) << i;
    EXPECT_LT(max_diff(circuit_unitary(c), want), 1e-12) << i;
  }
  // Infinite angles stay, alone or merged.
  for (const auto& gates : std::vector<std::vector<G>>{{{K::Rz, 0, INFINITY}},
                                                       {{K::Rx, 0, -INFINITY}, {K::Rx, 0, 1e308}}}) {
    Circuit c = circuit_of(gates);
    peephole_optimize(c, 16);
    ASSERT_EQ(c.instructions.size(), 1u);
    const auto* g = c.instructions[0].get_if<kivo_simulator::ApplyGate>();
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(std::isinf(g->gate.params[0]));
  }
  // An exact sum of zero still cancels.
  Circuit c = circuit_of({{K::Rz, 0, 1e300}, {K::Rz, 0, -1e300}});
  const PeepholeStats s = peephole_optimize(c, 16);
  EXPECT_TRUE(c.instructions.empty());
  EXPECT_EQ(s.removed, 2u);
}

// Angles are multiples of π/4 in [-4π, 4π], so merged sums often land on 0, 2π or 4π and exercise
// cancellation and the phase term.
TEST(Peephole, RandomCircuitsKeepTheUnitaryAndPhase) {
  std::mt19937_64 rng(77);
  const K kinds[] = {K::H, K::X, K::Y, K::Z, K::S, K::Sdg, K::T, K::Tdg, K::Sx,
                     K::Rx, K::Ry, K::Rz, K::Id, K::P, K::CNOT};
  std::uniform_int_distribution<size_t> pick(0, std::size(kinds) - 1);
  std::uniform_int_distribution<int> eighths(-16, 16);
  std::uniform_int_distribution<uint64_t> qubit(0, 1);
  uint64_t total_changes = 0;
  for (int rep = 0; rep < 200; ++rep) {
    Circuit c;
    c.n_qubits = 2;
    c.global_phase = 0.1 * rep;
    // Lengths cycle from 1 to 40 over the repetitions.
    const int len = 1 + rep % 40;
    for (int i = 0; i < len; ++i) {
      const K k = kinds[pick(rng)];
      const uint64_t q = qubit(rng);
      if (k == K::CNOT) {
        c.cx(q, 1 - q);
        continue;
      }
      Gate g;
      g.kind = k;
      g.params[0] = eighths(rng) * (kPi / 4);
      c.add_gate(g, {q});
    }
    const Dense want = circuit_unitary(c);
    const size_t before = c.instructions.size();
    const PeepholeStats s = peephole_optimize(c, 16);
    EXPECT_LT(max_diff(circuit_unitary(c), want), 1e-12) << rep;
    EXPECT_LE(s.passes, 16u);
    // A removal drops one gate, a merge two or three for one.
    EXPECT_GE(before - c.instructions.size(), s.removed + s.merged) << rep;
    EXPECT_LE(before - c.instructions.size(), s.removed + 2 * s.merged) << rep;
    total_changes += s.removed + s.merged;
  }
  // Across 200 circuits, more than 200 rewrites must fire, so the unitary check is not passed by
  // rules that never apply.
  EXPECT_GT(total_changes, 200u);
}

}  // namespace
}  // namespace kivo_transpiler::peephole
