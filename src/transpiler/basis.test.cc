/*
 * Checks both rebasings from basis.h by comparing the unitary of each output circuit with that of
 * the source circuit. The cases cover every expandable gate kind with random and huge parameters,
 * the exact Toffoli expansion, instructions and control-flow bodies that must be copied, the error
 * texts for refused kinds and non-unitary one-qubit matrices, and the exact rz/sx/x sequences and
 * phases for standard one-qubit gates. Three small predicates state the basis each rebasing must
 * produce. Where the two functions share a contract, one loop runs both through a function
 * pointer. Seeds are fixed, so a failure reproduces.
 */
#include "transpiler/basis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "transpiler/validate.h"
#include "transpiler/test_circuit_unitary.h"

namespace kivo_transpiler::basis {
namespace {

using namespace kivo_transpiler::testing;
constexpr double kPi = std::numbers::pi;

// Lists the same five kinds that basis.h says have no CX expansion; sweeps over every kind skip
// them, and the random-circuit test passes this as its filter.
bool refused_kind(GateKind k) {
  return k == GateKind::CU3 || k == GateKind::CU || k == GateKind::Ecr ||
         k == GateKind::XxPlusYy || k == GateKind::XxMinusYy;
}

// Only ApplyGate instructions on more than one target are inspected, so an ApplyUnitary, a
// measurement or a control-flow instruction passes whatever its width.
bool all_multi_qubit_gates_cnot(const Circuit& c) {
  for (const Instruction& ins : c.instructions)
    if (auto* g = ins.get_if<kivo_simulator::ApplyGate>())
      if (g->targets.size() > 1 && g->gate.kind != GateKind::CNOT) return false;
  return true;
}

// An IBM-basis circuit may still hold a wider ApplyUnitary and non-gate instructions, because
// transpile_to_ibm_basis copies those; a one-qubit ApplyUnitary fails, because it must have been
// rebased.
bool only_rz_sx_x_cnot(const Circuit& c) {
  for (const Instruction& ins : c.instructions) {
    if (ins.is<kivo_simulator::ApplyUnitary>() &&
        ins.get_if<kivo_simulator::ApplyUnitary>()->targets.size() == 1)
      return false;
    if (auto* g = ins.get_if<kivo_simulator::ApplyGate>()) {
      const GateKind k = g->gate.kind;
      if (k != GateKind::Rz && k != GateKind::Sx && k != GateKind::X && k != GateKind::CNOT)
        return false;
    }
  }
  return true;
}

Circuit on(uint64_t n) {
  Circuit c;
  c.n_qubits = n;
  return c;
}

TEST(CxBasis, EveryExpandableKindKeepsTheUnitaryAndPhase) {
  std::mt19937_64 rng(71);
  // Walks every GateKind by index up to kGateKindCount, so a newly added kind is tested unless it
  // is also listed in refused_kind.
  for (size_t ki = 0; ki < kivo_core::kGateKindCount; ++ki) {
    const auto kind = static_cast<GateKind>(ki);
    if (refused_kind(kind)) continue;
    for (int rep = 0; rep < 3; ++rep) {
      Circuit c = on(3);
      // Phases 0, 0.25 and 0.5. The exact EXPECT_EQ on the phase below requires that no CX
      // expansion adds any global phase.
      c.global_phase = 0.25 * rep;
      const Gate g = random_gate(rng, kind);
      // Operands in a varying order, so that no expansion relies on t0 < t1.
      std::vector<uint64_t> qs = {0, 1, 2};
      std::shuffle(qs.begin(), qs.end(), rng);
      // Keeping the first n_qubits of the shuffled list gives a two-qubit gate any ordered pair of
      // distinct qubits out of the three.
      qs.resize(g.n_qubits());
      c.add_gate(g, qs);
      const TranspileResult cx = transpile_to_cx_basis(c);
      ASSERT_TRUE(cx.ok()) << kivo_core::gate_text(g);
      EXPECT_LT(max_diff(circuit_unitary(cx.value()), circuit_unitary(c)), 1e-12)
          << kivo_core::gate_text(g);
      EXPECT_TRUE(all_multi_qubit_gates_cnot(cx.value())) << kivo_core::gate_text(g);
      EXPECT_EQ(cx.value().global_phase, c.global_phase);
      EXPECT_EQ(cx.value().n_qubits, 3u);

      // The IBM rebasing must also keep the unitary, even though rebase_1q_zsx moves part of it
      // into the global phase, and it must leave only Rz, Sx, X and CNOT gates.
      const TranspileResult ibm = transpile_to_ibm_basis(c);
      ASSERT_TRUE(ibm.ok());
      EXPECT_LT(max_diff(circuit_unitary(ibm.value()), circuit_unitary(c)), 1e-12)
          << kivo_core::gate_text(g);
      EXPECT_TRUE(only_rz_sx_x_cnot(ibm.value())) << kivo_core::gate_text(g);
    }
  }
}

// Huge finite angles (sums overflow or lose whole turns) and a huge global
// phase: both rebasings keep the unitary, phase included.
TEST(CxBasis, HugeAnglesKeepTheUnitaryAndPhase) {
  std::mt19937_64 rng(29);
  // Exponents from 15 to 308.25 give magnitudes from 1e15 up to about 1.78e308, just under the
  // largest double.
  std::uniform_real_distribution<double> exponent(15, 308.25);
  for (size_t ki = 0; ki < kivo_core::kGateKindCount; ++ki) {
    const auto kind = static_cast<GateKind>(ki);
    // Kinds without parameters are skipped, since only the angles are made huge.
    if (refused_kind(kind) || kivo_core::gate_param_count(kind) == 0) continue;
    for (int rep = 0; rep < 3; ++rep) {
      Circuit c = on(2);
      // 1.797e308 is within rounding of the largest double, so adding any further phase as a plain
      // sum could overflow; the isfinite check below would catch that.
      c.global_phase = rep == 0 ? 1.797e308 : -0.5;
      Gate g;
      g.kind = kind;
      for (size_t i = 0; i < g.n_params(); ++i) {
        g.params[i] = std::min(std::pow(10.0, exponent(rng)), std::numeric_limits<double>::max());
        if (rng() % 2) g.params[i] = -g.params[i];
      }
      // Operands {1, 0} put the first operand on the higher qubit index.
      c.add_gate(g, g.n_qubits() == 1 ? std::vector<uint64_t>{1} : std::vector<uint64_t>{1, 0});
      const Dense want = circuit_unitary(c);
      // Both functions have the same signature, so each is checked against the one reference
      // unitary computed above.
      for (auto* f : {&transpile_to_cx_basis, &transpile_to_ibm_basis}) {
        const TranspileResult out = f(c);
        ASSERT_TRUE(out.ok()) << kivo_core::gate_text(g);
        EXPECT_TRUE(std::isfinite(out.value().global_phase));
        EXPECT_LT(max_diff(circuit_unitary(out.value()), want), 1e-12) << kivo_core::gate_text(g);
      }
    }
  }
}

TEST(CxBasis, ToffoliIsFifteenGatesWithSixCnots) {
  Circuit c = on(3);
  // Controls 2 and 0 with target 1 are out of order, so the expansion cannot rely on c1 < c2 < t.
  toffoli(c, 2, 0, 1);
  size_t cnots = 0;
  for (const Instruction& ins : c.instructions)
    cnots += ins.get_if<kivo_simulator::ApplyGate>()->gate.kind == GateKind::CNOT;
  EXPECT_EQ(c.instructions.size(), 15u);
  EXPECT_EQ(cnots, 6u);
  Circuit want = on(3);
  // A ccx on the same operands is the reference; a tolerance of 1e-14 shows that the fifteen-gate
  // form is exact to rounding.
  want.ccx(2, 0, 1);
  EXPECT_LT(max_diff(circuit_unitary(c), circuit_unitary(want)), 1e-14);
}

TEST(CxBasis, OneQubitGatesAndOtherInstructionsAreCopied) {
  std::mt19937_64 rng(5);
  Circuit c = on(2);
  // Adds every kind whose index is at most Id's, on qubit 0 or 1 by parity; each is expected to be
  // a one-qubit gate that comes back unchanged.
  for (size_t k = 0; k <= static_cast<size_t>(GateKind::Id); ++k)
    c.add_gate(random_gate(rng, static_cast<GateKind>(k)), {k % 2});
  // The two-qubit matrix, the noise channel, the measurement into cbit 3, the reset and
  // measure_all are all instructions the CX step must copy in order.
  c.unitary(random_unitary(4, rng), {1, 0});
  c.add_noise(kivo_core::NoiseChannel::depolarizing(0.1).value(), 1);
  c.measure(0, 3);
  c.reset(1);
  c.measure_all();
  const Circuit out = transpile_to_cx_basis(c).value();
  EXPECT_EQ(gate_texts(out), gate_texts(c));
  // measure(0, 3) needs four classical bits, and the copy must keep that count.
  EXPECT_EQ(out.n_cbits, 4u);
  EXPECT_EQ(out.n_qubits, 2u);
}

TEST(CxBasis, RefusedKindsFailWithTheirText) {
  const std::string tail =
      " 는 CX-basis 직접 분해가 미구현입니다. Python `circuit.unitary(gate.to_matrix(), qubits, "
      "decompose=\"cx\")` (KAK 합성) 을 사용하세요.";
  struct Case {
    Gate gate;
    const char* shown;
  };
  // Each refused gate is paired with the exact text it prints as, for example 1 shown as 1.0 and
  // 1e-5 kept in exponent form, because the error message embeds that text.
  const Case cases[] = {
      {Gate::make(GateKind::CU3, {0.1, 0.2, 0.3}), "CU3(0.1, 0.2, 0.3)"},
      {Gate::make(GateKind::CU, {1, 2, 3, 0.5}), "CU(1.0, 2.0, 3.0, 0.5)"},
      {Gate::make(GateKind::Ecr), "Ecr"},
      {Gate::make(GateKind::XxPlusYy, {0.25}), "XxPlusYy(0.25)"},
      {Gate::make(GateKind::XxMinusYy, {1e-5}), "XxMinusYy(1e-5)"},
  };
  for (const Case& k : cases) {
    Circuit c = on(2);
    // An H in front expands without trouble, so the error must come from the refused gate that
    // follows it.
    c.h(0);
    c.add_gate(k.gate, {1, 0});
    c.add_gate(Gate::make(GateKind::CU3, {9, 9, 9}), {0, 1});  // only the first is named
    const std::string want = std::string("CX-basis transpile 실패: ") + k.shown + tail;
    // Both functions must return the same text, because the IBM rebasing refuses the same gates as
    // the CX step.
    for (auto* f : {&transpile_to_cx_basis, &transpile_to_ibm_basis}) {
      const TranspileResult r = f(c);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), want);
    }
  }
}

TEST(CxBasis, ControlFlowBodiesAreNotRewritten) {
  Circuit c = on(2);
  c.cu3(0, 1, 0.1, 0.2, 0.3);
  // Makes the CU3 conditional. The call still succeeds and the first output instruction matches
  // the source, so a refused kind inside it is neither expanded nor refused.
  c.c_if_last({0}, 1);
  c.cz(0, 1);
  kivo_simulator::Body body;
  // At top level a SWAP would be expanded. The last output instruction matching the source shows
  // that the body was copied as it is.
  body.push_back(kivo_simulator::ApplyGate{Gate::make(GateKind::SWAP), {0, 1}});
  c.add_if_else({1}, 0, body, std::nullopt);
  for (auto* f : {&transpile_to_cx_basis, &transpile_to_ibm_basis}) {
    const TranspileResult r = f(c);
    ASSERT_TRUE(r.ok());
    const Circuit& out = r.value();
    EXPECT_EQ(kivo_simulator::instruction_text(out.instructions.front()),
              kivo_simulator::instruction_text(c.instructions[0]));
    EXPECT_EQ(kivo_simulator::instruction_text(out.instructions.back()),
              kivo_simulator::instruction_text(c.instructions[2]));
    EXPECT_EQ(out.n_cbits, c.n_cbits);
  }
}

// The gates of a one-qubit circuit as (kind, angle) pairs, the angle 0 for
// kinds without one.
std::vector<std::pair<GateKind, double>> kinds_and_angles(const Circuit& c) {
  std::vector<std::pair<GateKind, double>> out;
  for (const Instruction& ins : c.instructions) {
    auto* g = ins.get_if<kivo_simulator::ApplyGate>();
    out.emplace_back(g->gate.kind, g->gate.params[0]);
  }
  return out;
}

TEST(IbmBasis, OneQubitSequencesAndPhases) {
  using K = GateKind;
  struct Case {
    Gate gate;
    std::vector<std::pair<GateKind, double>> want;
    double alpha;
  };
  // Each case gives the exact gate sequence and the phase that is added. For example, S becomes
  // Rz(pi/2) with phase pi/4, since e^{i pi/4} diag(e^{-i pi/4}, e^{i pi/4}) = diag(1, i). Id
  // gives no gates and no phase.
  const Case cases[] = {
      {Gate::make(K::X), {{K::Sx, 0}, {K::Rz, kPi}, {K::Sx, 0}, {K::X, 0}, {K::Rz, -kPi}}, kPi / 2},
      {Gate::make(K::H), {{K::Rz, kPi}, {K::Sx, 0}, {K::Rz, kPi / 2}, {K::Sx, 0}, {K::X, 0}}, kPi / 2},
      {Gate::make(K::Z), {{K::Rz, kPi}}, kPi / 2},
      {Gate::make(K::S), {{K::Rz, kPi / 2}}, kPi / 4},
      {Gate::make(K::T), {{K::Rz, kPi / 4}}, kPi / 8},
      {Gate::make(K::Y), {{K::Sx, 0}, {K::Rz, kPi}, {K::Sx, 0}, {K::X, 0}}, kPi / 2},
      {Gate::make(K::Id), {}, 0},
      {Gate::make(K::Sx),
       {{K::Rz, kPi / 2}, {K::Sx, 0}, {K::Rz, kPi / 2}, {K::Sx, 0}, {K::X, 0}, {K::Rz, -kPi / 2}},
       kPi / 4},
  };
  for (const Case& k : cases) {
    Circuit c = on(1);
    // A starting phase of 1.0 checks that alpha is added to the existing phase rather than written
    // over it.
    c.global_phase = 1.0;
    c.add_gate(k.gate, {0});
    const Circuit out = transpile_to_ibm_basis(c).value();
    const auto got = kinds_and_angles(out);
    ASSERT_EQ(got.size(), k.want.size()) << kivo_core::gate_text(k.gate);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, k.want[i].first) << kivo_core::gate_text(k.gate) << " #" << i;
      // A tolerance of 1e-15 pins each angle, so a change such as choosing -pi over pi fails here
      // even when the unitary still matches.
      EXPECT_NEAR(got[i].second, k.want[i].second, 1e-15) << kivo_core::gate_text(k.gate) << " #" << i;
    }
    EXPECT_NEAR(out.global_phase, 1.0 + k.alpha, 1e-15) << kivo_core::gate_text(k.gate);
    EXPECT_LT(max_diff(circuit_unitary(out), circuit_unitary(c)), 1e-14);
  }
}

TEST(IbmBasis, RebasedRandomCircuitsKeepTheUnitary) {
  std::mt19937_64 rng(2024);
  for (int rep = 0; rep < 6; ++rep) {
    // 120 random gates on 4 qubits, drawn from every kind that is not refused; the measurement
    // into cbit 5 then sets n_cbits to 6.
    Circuit c = random_circuit(rng, 4, 120, [](GateKind k) { return !refused_kind(k); });
    c.measure(2, 5);
    // A copy taken before transpiling lets the last check confirm that the source circuit was not
    // changed.
    const Circuit before = c;
    for (auto* f : {&transpile_to_cx_basis, &transpile_to_ibm_basis}) {
      Circuit out = f(c).value();
      EXPECT_EQ(out.n_cbits, 6u);
      ASSERT_TRUE(out.instructions.back().is<kivo_simulator::Measure>());
      // The trailing Measure is dropped from both circuits, so the comparison covers only the part
      // before it.
      out.instructions.pop_back();
      Circuit src = c;
      src.instructions.pop_back();
      // A tolerance of 1e-11 allows for rounding built up over about 120 expanded gates.
      EXPECT_LT(max_diff(circuit_unitary(out), circuit_unitary(src)), 1e-11) << rep;
    }
    EXPECT_TRUE(only_rz_sx_x_cnot(transpile_to_ibm_basis(c).value()));
    EXPECT_EQ(kivo_simulator::body_text(c.instructions), kivo_simulator::body_text(before.instructions));
  }
}

TEST(IbmBasis, OneQubitUnitariesAreRebasedWiderOnesCopied) {
  std::mt19937_64 rng(9);
  Circuit c = on(2);
  // The 2x2 matrix on qubit 1 must be rebased into Rz, Sx and X; the 4x4 matrix on (1, 0) must
  // survive as the last instruction.
  c.unitary(random_unitary(2, rng), {1});
  c.unitary(random_unitary(4, rng), {1, 0});
  const Circuit out = transpile_to_ibm_basis(c).value();
  EXPECT_TRUE(only_rz_sx_x_cnot(out));
  EXPECT_TRUE(out.instructions.back().is<kivo_simulator::ApplyUnitary>());
  EXPECT_LT(max_diff(circuit_unitary(out), circuit_unitary(c)), 1e-13);
}

// Angles on both sides of the magnitudes where the one-qubit decomposition
// branches or a rotation could be left out.
std::vector<double> small_angles() {
  std::vector<double> out;
  // 1e-12 is bracketed within a relative 1e-6, since the test below treats rotations up to that
  // size as left out. The values from 5e-16 to 3e-15 sit a few times above kRoundingMagnitude, so
  // each threshold is approached from both sides, and each value is also used with a minus sign.
  for (const double a : {1e-300, 1e-17, 5e-16, 1e-15, 3e-15, 1e-14, 5e-13, 1e-12 * (1 - 1e-6),
                         1e-12, 1e-12 * (1 + 1e-6), 2e-12, 4e-12, 1e-11, 1e-8}) {
    out.push_back(a);
    out.push_back(-a);
  }
  return out;
}

// e^{i g} diag(e^{i a}, e^{i b}) Ry(t) diag(e^{i c}, e^{i d}) with random
// phases.
std::vector<C64> phased_ry(std::mt19937_64& rng, double t) {
  std::uniform_real_distribution<double> ph(-kPi, kPi);
  const C64 g = std::polar(1.0, ph(rng)), a = std::polar(1.0, ph(rng)),
            b = std::polar(1.0, ph(rng)), c = std::polar(1.0, ph(rng)),
            d = std::polar(1.0, ph(rng));
  // cos(t/2) goes on the diagonal and ±sin(t/2) off it; each entry is the written-out product, for
  // example entry [0][1] = g·a·(-sin)·d.
  const double co = std::cos(t / 2), si = std::sin(t / 2);
  return {g * a * co * c, -g * a * si * d, g * b * si * c, g * b * co * d};
}

TEST(IbmBasis, NearlyDiagonalAndAntiDiagonalGatesKeepTheUnitaryToRounding) {
  // A rebased gate leaves out rotations by at most 1e-12 (each changes an
  // entry by at most half its angle); the decomposition itself is exact to
  // rounding. A two-qubit rotation becomes up to five one-qubit gates.
  constexpr double kOne = 1e-12, kTwo = 3 * kOne;
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> ph(-kPi, kPi);
  for (const double small : small_angles()) {
    // Each small angle is placed near 0, pi, -pi and 2pi, making the matrix nearly diagonal or
    // nearly anti-diagonal; Ry(2pi) is -I, which is nearly diagonal with a sign flip.
    for (const double t : {small, kPi + small, -kPi + small, 2 * kPi + small}) {
      std::vector<std::pair<Circuit, double>> cases;
      auto one = [&](const Gate& g, std::vector<uint64_t> qs) {
        Circuit c = on(2);
        c.global_phase = 0.3;
        c.add_gate(g, qs);
        // The tolerance follows the width: one-qubit cases get kOne and two-qubit cases get kTwo.
        cases.emplace_back(std::move(c), qs.size() == 1 ? kOne : kTwo);
      };
      for (const GateKind k : {GateKind::Rx, GateKind::Ry, GateKind::Rz, GateKind::P})
        one(Gate::make(k, {t}), {1});
      one(Gate::make(GateKind::U, {t, ph(rng), ph(rng)}), {0});
      // Controlled and two-qubit rotations reach the decomposition through
      // their CX-basis halves (angle t/2).
      for (const GateKind k : {GateKind::CRx, GateKind::CRy, GateKind::CRz, GateKind::CP,
                               GateKind::Rxx, GateKind::Ryy, GateKind::Rzx})
        one(Gate::make(k, {2 * t}), {1, 0});
      Circuit u = on(2);
      // A one-qubit ApplyUnitary with random phases around Ry(t) reaches the decomposition through
      // the matrix path instead of through a gate kind.
      u.unitary(phased_ry(rng, t), {1});
      cases.emplace_back(std::move(u), kOne);
      for (const auto& [c, tol] : cases) {
        const TranspileResult r = transpile_to_ibm_basis(c);
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_TRUE(only_rz_sx_x_cnot(r.value()));
        EXPECT_LT(max_diff(circuit_unitary(r.value()), circuit_unitary(c)), tol)
            << gate_texts(c).front();
      }
    }
  }
}

TEST(IbmBasis, OneQubitMatricesThatAreNotUnitaryAreRefused) {
  const double nan = std::nan("");
  const C64 u = std::polar(1.0, 0.7);
  // Each matrix fails is_unitary_2x2 at 1e-10 for a different reason. Scaling by (1+1e-9) puts
  // M·M† about 2e-9 off the identity, beyond 1e-10.
  const std::vector<C64> cases[] = {
      {1.0, 0.0, 0.0, 0.5},             // diag(1, 0.5)
      {0.0, 0.0, 0.0, 0.0},             // zero
      {1.0, 1.0, 0.0, 1.0},             // shear
      {2.0, 0.0, 0.0, 2.0},             // a multiple of a unitary
      {u * (1 + 1e-9), 0.0, 0.0, 1.0},  // just beyond the tolerance
      {1.0, 0.0, nan, 1.0},             // not finite
  };
  const std::string tail = " 의 행렬은 유니터리가 아니어서 rz/sx/x 로 분해할 수 없습니다: ";
  for (const std::vector<C64>& m : cases) {
    Circuit c = on(2);
    c.h(0);
    c.cx(0, 1);
    c.unitary(m, {1});
    // The CU3 after the matrix would be refused too, but the earlier matrix is the one named,
    // because instructions are checked in source order.
    c.add_gate(Gate::make(GateKind::CU3, {1, 2, 3}), {0, 1});
    const std::string before = kivo_simulator::body_text(c.instructions);
    // The expected tail is built from the validator's own message, so this test does not restate
    // that wording.
    const auto e = validate::is_unitary_2x2({m[0], m[1], m[2], m[3]}, 1e-10);
    ASSERT_TRUE(e.has_value());
    const TranspileResult r = transpile_to_ibm_basis(c);
    ASSERT_FALSE(r.ok());
    // The matrix sits at index 2, after H and CX.
    EXPECT_EQ(r.error().text(), "CX-basis transpile 실패: instructions[2] " +
                                    kivo_simulator::instruction_text(c.instructions[2]) + tail +
                                    e->text());
    // A failed call leaves the source circuit untouched.
    EXPECT_EQ(kivo_simulator::body_text(c.instructions), before);

    // A refused gate before the matrix is named instead; the CX basis,
    // which copies the matrix, keeps refusing only gates.
    c.instructions.pop_back();
    const TranspileResult cx = transpile_to_cx_basis(c);
    ASSERT_TRUE(cx.ok());
    EXPECT_EQ(kivo_simulator::instruction_text(cx.value().instructions.back()),
              kivo_simulator::instruction_text(c.instructions.back()));
    // Putting Ecr in front places a refused gate before the matrix, so the error must name Ecr.
    c.instructions.insert(c.instructions.begin(),
                          kivo_simulator::ApplyGate{Gate::make(GateKind::Ecr), {0, 1}});
    const TranspileResult first = transpile_to_ibm_basis(c);
    ASSERT_FALSE(first.ok());
    // rfind starting at position 0 tests for a prefix.
    EXPECT_EQ(first.error().text().rfind("CX-basis transpile 실패: Ecr 는", 0), 0u)
        << first.error().text();
  }
}

TEST(IbmBasis, MatricesUnitaryWithinTheToleranceAndWiderMatricesPass) {
  std::mt19937_64 rng(4);
  Circuit c = on(2);
  std::vector<C64> m = random_unitary(2, rng);
  for (C64& z : m) z *= 1 + 2e-11;  // M·M† is off by 4e-11, inside 1e-10
  c.unitary(m, {0});
  // A wider matrix is copied as it is, unitary or not: the copy keeps the
  // circuit what it was.
  c.unitary({1.0, 0.0, 0.0, 0.0, 0.0, 0.5, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0},
            {0, 1});
  const TranspileResult r = transpile_to_ibm_basis(c);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // This 4x4 matrix has a 0.5 entry and is not unitary, yet it is copied unchanged as the last
  // instruction.
  EXPECT_EQ(kivo_simulator::instruction_text(r.value().instructions.back()),
            kivo_simulator::instruction_text(c.instructions.back()));
  // The scaled one-qubit matrix equals its rebasing only up to that scale, which is why this
  // tolerance is 1e-10.
  EXPECT_LT(max_diff(circuit_unitary(r.value()), circuit_unitary(c)), 1e-10);
}

}  // namespace
}  // namespace kivo_transpiler::basis
