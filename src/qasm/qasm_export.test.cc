/*
 * Tests the OpenQASM exporter by building circuits, writing them with try_circuit_to_qasm and
 * comparing either the whole text or the error's display. The helper text() folds success and
 * failure into one string, so a case can expect either outcome. The tests cover headers and
 * registers, gate spellings in 2.0 and 3.0, refusal of non-finite numbers, definitions of gates
 * outside qelib1.inc, comments for noise and unitaries, control flow, the whole-register condition
 * rule, the splitting of conditional gates, the qubit bound and the nesting limit. RandomCircuit
 * feeds a round trip that checks the writer's ReadingCost against what parse_source and
 * lower_program count for the same text.
 */
#include "qasm/qasm_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "common/fmt.h"
#include "core/noise.h"
#include "qasm/qasm_limits.h"
#include "qasm/qasm_lower.h"
#include "qasm/qasm_parser.h"

namespace kivo_qasm {
namespace {

using kivo_core::Gate;
using kivo_core::GateKind;
using kivo_simulator::Body;
using kivo_simulator::Circuit;
using kivo_simulator::Instruction;
namespace ks = kivo_simulator;

// The exact header each version starts with, before any definitions or registers.
constexpr const char* kHead2 = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\n";
constexpr const char* kHead3 = "OPENQASM 3.0;\ninclude \"stdgates.inc\";\n";

Circuit circuit(uint64_t n) {
  Circuit c;
  c.n_qubits = n;
  return c;
}

// Returns the written text, or on failure the error's display, so one EXPECT_EQ covers both
// outcomes; tests tell the two apart by the "qasm export error" prefix.
std::string text(const Circuit& c, bool v3) {
  auto r = try_circuit_to_qasm(c, v3);
  return r ? r.value() : r.error().display();
}

// One ApplyGate instruction for the bodies passed to loops, branches and switch cases; ps is empty
// for gates without parameters.
Instruction gate(GateKind k, std::vector<uint64_t> t, std::initializer_list<double> ps = {}) {
  return ks::ApplyGate{Gate::make(k, ps), std::move(t)};
}

TEST(Exporter, HeaderRegistersAndPhase) {
  Circuit c = circuit(2);
  EXPECT_EQ(text(c, false), std::string(kHead2) + "qreg q[2];\n");
  // Zero qubits still declares a register; no classical register line appears because no cbit is
  // used.
  EXPECT_EQ(text(circuit(0), true), std::string(kHead3) + "qubit[0] q;\n");
  // Measuring into cbit 2 gives the circuit three classical bits, as the creg c[3] and bit[3]
  // lines below show.
  c.measure(1, 2);
  c.global_phase = 0.7853981633974483;
  // In 2.0 the phase becomes only a comment line; in 3.0 it is a gphase statement written before
  // the body.
  EXPECT_EQ(text(c, false), std::string(kHead2) +
                                "qreg q[2];\ncreg c[3];\n// global_phase: 0.7853981633974483\n"
                                "measure q[1] -> c[2];\n");
  EXPECT_EQ(text(c, true), std::string(kHead3) +
                               "qubit[2] q;\nbit[3] c;\ngphase(0.7853981633974483);\nc[2] = measure q[1];\n");
}

TEST(Exporter, GateLinesInBothVersions) {
  Circuit c = circuit(3);
  c.rx(0, 1.0);
  c.rx(0, 0.1);
  c.rx(0, 1e-7);
  c.ry(1, -2.0);
  c.rz(2, -0.0);
  c.p(0, 0.5);
  c.u2(0, 0.1, 0.2);
  c.u(0, 1, 2, 3);
  c.cp(0, 1, 0.5);
  c.cu3(0, 1, 1, 2, 3);
  c.cu(1, 0, 1, 2, 3, 4);
  c.sx(0);
  c.sxdg(1);
  c.id(2);
  c.cx(0, 1);
  c.ch(1, 2);
  c.rzz(0, 2, 0.25);
  c.ccx(0, 1, 2);
  c.cswap(2, 1, 0);
  // Lines both versions spell alike: -0.0 is written as -0, and 1e-7 is written positionally as
  // 0.0000001.
  const std::string common =
      "rx(1) q[0];\nrx(0.1) q[0];\nrx(0.0000001) q[0];\nry(-2) q[1];\nrz(-0) q[2];\n";
  const std::string tail =
      "sx q[0];\nsxdg q[1];\nid q[2];\ncx q[0],q[1];\nch q[1],q[2];\nrzz(0.25) q[0],q[2];\n"
      "ccx q[0],q[1],q[2];\ncswap q[2],q[1],q[0];\n";
  // 2.0 spells P and CP as u1 and cu1 and keeps cu3; 3.0 uses p and cp and writes CU3 as cu with a
  // zero fourth parameter, cu(1,2,3,0).
  EXPECT_EQ(text(c, false), std::string(kHead2) + "qreg q[3];\n" + common +
                                "u1(0.5) q[0];\nu2(0.1,0.2) q[0];\nu3(1,2,3) q[0];\ncu1(0.5) q[0],q[1];\n"
                                "cu3(1,2,3) q[0],q[1];\ncu(1,2,3,4) q[1],q[0];\n" + tail);
  EXPECT_EQ(text(c, true), std::string(kHead3) + "qubit[3] q;\n" + common +
                               "p(0.5) q[0];\nu2(0.1,0.2) q[0];\nu3(1,2,3) q[0];\ncp(0.5) q[0],q[1];\n"
                               "cu(1,2,3,0) q[0],q[1];\ncu(1,2,3,4) q[1],q[0];\n" + tail);
}

TEST(Exporter, NonFiniteNumbersHaveNoText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string tail = " cannot be expressed in OpenQASM (only finite numbers can be written)";
  struct Case {
    Gate gate;
    std::vector<uint64_t> targets;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Gate::make(GateKind::Rx, {nan}), {0}, "rx parameter NaN"},
      {Gate::make(GateKind::Rzz, {-inf}), {0, 1}, "rzz parameter -inf"},
      {Gate::make(GateKind::U, {0.5, inf, 1}), {0}, "u3 parameter inf"},
      {Gate::make(GateKind::CU, {1, 2, 3, nan}), {1, 0}, "cu parameter NaN"},
  };
  // Each bad gate follows a valid h, and the result is only the error with no partial text, in
  // both versions.
  for (const Case& k : cases) {
    for (bool v3 : {false, true}) {
      Circuit c = circuit(2);
      c.h(0);
      c.add_gate(k.gate, k.targets);
      EXPECT_EQ(text(c, v3), "qasm export error: " + k.error + tail);
    }
  }
  // Inside a body too.
  Circuit body = circuit(1);
  // A for loop needs 3.0, so the case inside a body is checked only there.
  body.add_for_loop(2, {gate(GateKind::Ry, {0}, {inf})});
  EXPECT_EQ(text(body, true), "qasm export error: ry parameter inf" + tail);
  // The global phase is a statement in 3.0 and a comment in 2.0.
  for (double phase : {nan, -inf}) {
    Circuit c = circuit(1);
    c.global_phase = phase;
    EXPECT_EQ(text(c, true), "qasm export error: global phase " + fmt_param(phase) + tail);
    // 2.0 still succeeds because the phase is only a comment, which may hold NaN or -inf.
    EXPECT_EQ(text(c, false), std::string(kHead2) + "qreg q[1];\n// global_phase: " + fmt_param(phase) + "\n");
  }
}

TEST(Exporter, DefinitionsOfNonStandardGates) {
  Circuit ecr = circuit(2);
  ecr.ecr(0, 1);
  // ECR's definition uses rzx, so both are written with rzx first; 3.0 writes no definitions at
  // all.
  EXPECT_EQ(text(ecr, false), std::string(kHead2) +
                                  "gate rzx(theta) a,b { h b; cx a,b; rz(theta) b; cx a,b; h b; }\n"
                                  "gate ecr a,b { rzx(pi/4) a,b; x a; rzx(-pi/4) a,b; }\n"
                                  "qreg q[2];\necr q[0],q[1];\n");
  EXPECT_EQ(text(ecr, true), std::string(kHead3) + "qubit[2] q;\necr q[0],q[1];\n");

  // Gates inside control-flow bodies are found too; each definition once,
  // in the fixed order.
  Circuit c = circuit(2);
  c.measure(0, 0);
  c.xx_minus_yy(1, 0, 0.5);
  // c_if_last puts the preceding xx_minus_yy under a condition, so that gate is found only by
  // looking inside the IfEq's body.
  c.c_if_last({0}, 1);
  c.xx_minus_yy(0, 1, 0.25);
  c.iswap(0, 1);
  const std::string t = text(c, false);
  // xx_minus_yy brings in ryy, so three definitions appear in the fixed order ryy, iswap,
  // xx_minus_yy, although the circuit names iswap last and never uses ryy directly.
  EXPECT_EQ(t.substr(0, t.find("qreg")),
            std::string(kHead2) +
                "gate ryy(theta) a,b { rx(pi/2) a; rx(pi/2) b; cx a,b; rz(theta) b; cx a,b; "
                "rx(-pi/2) a; rx(-pi/2) b; }\n"
                "gate iswap a,b { s a; s b; h a; cx a,b; cx b,a; h b; }\n"
                "gate xx_minus_yy(theta) a,b { rxx(theta/2) a,b; ryy(-theta/2) a,b; }\n");
  EXPECT_NE(t.find("if (c == 1) xx_minus_yy(0.5) q[1],q[0];\n"), std::string::npos);
}

TEST(Exporter, CommentsForNoiseAndUnitaries) {
  Circuit c = circuit(3);
  c.add_noise(kivo_core::NoiseChannel::depolarizing(0.1).value(), 1);
  // A 16-entry matrix on two targets; the unitary is written only as a comment listing its targets
  // as q[0, 2].
  c.unitary(std::vector<kivo_core::C64>(16, kivo_core::C64(0.5, 0)), {0, 2});
  c.measure_all();
  const std::string t = text(c, false);
  // measure_all writes one measurement per qubit, q[i] into c[i], which is why the register is
  // c[3].
  EXPECT_EQ(t.substr(t.find("creg")),
            "creg c[3];\n// tavro-sim noise: Depolarizing { p: 0.1 } on q[1]\n"
            "// tavro-sim arbitrary unitary on q[0, 2] (omitted: no QASM representation)\n"
            "measure q[0] -> c[0];\nmeasure q[1] -> c[1];\nmeasure q[2] -> c[2];\n");
}

TEST(Exporter, ControlFlow) {
  Circuit c = circuit(2);
  c.measure(0, 0);
  c.measure(1, 1);
  c.x(0);
  // A condition on both bits with value 2 puts the x gate into the single-statement form, if (c ==
  // 2) x q[0].
  c.c_if_last({0, 1}, 2);
  c.add_if_else({0, 1}, 1, {gate(GateKind::H, {0})}, Body{gate(GateKind::Z, {1})});
  // An empty then-body with no else is written as an empty block and no else.
  c.add_if_else({0, 1}, 3, {}, std::nullopt);
  // The last argument does not appear in the text; the while form carries only its condition and
  // body.
  c.add_while_loop({0, 1}, 0, {ks::Measure{0, 0}}, 10);
  c.add_for_loop(3, {gate(GateKind::Y, {1})});
  // A zero-iteration for loop writes nothing, so only the three-iteration loop appears, as the
  // range [0:2].
  c.add_for_loop(0, {gate(GateKind::Y, {1})});
  // A nullopt label becomes the default case, which is written even when its body is empty.
  c.add_switch({0, 1}, {{1, {gate(GateKind::X, {0})}}, {std::nullopt, {}}});
  const std::string t = text(c, true);
  EXPECT_EQ(t.substr(t.find("c[0] =")),
            "c[0] = measure q[0];\nc[1] = measure q[1];\nif (c == 2) x q[0];\n"
            "if (c == 1) {\nh q[0];\n}\nelse {\nz q[1];\n}\n"
            "if (c == 3) {\n}\n"
            "while (c == 0) {\nc[0] = measure q[0];\n}\n"
            "for int _ in [0:2] {\ny q[1];\n}\n"
            "switch (c) {\ncase 1 {\nx q[0];\n}\ndefault {\n}\n}\n");

  struct Case {
    std::function<void(Circuit&)> add;
    std::string error;
  };
  const std::string v2 = "qasm export error: OpenQASM 2.0 doesn't support ";
  // In 2.0 each block form is refused before its condition or iteration count is looked at, so
  // even a zero-iteration for loop fails.
  const std::vector<Case> v2_cases = {
      {[](Circuit& k) { k.add_if_else({0, 1}, 1, {}, std::nullopt); }, v2 + "block-form if/else; use to_qasm(\"3.0\")"},
      {[](Circuit& k) { k.add_while_loop({0, 1}, 1, {}, 1); }, v2 + "while loop; use to_qasm(\"3.0\")"},
      {[](Circuit& k) { k.add_for_loop(0, {}); }, v2 + "for loop; use to_qasm(\"3.0\")"},
      {[](Circuit& k) { k.add_switch({0, 1}, {}); }, v2 + "switch; use to_qasm(\"3.0\")"},
  };
  for (const Case& k : v2_cases) {
    Circuit d = circuit(2);
    d.measure(1, 1);
    k.add(d);
    EXPECT_EQ(text(d, false), k.error);
  }
}

TEST(Exporter, ConditionsMustCoverTheWholeRegister) {
  const std::string tail =
      " cannot be expressed in OpenQASM — `if (c == N)` compares the whole creg, so the condition "
      "cbits must be [0, 1, ..., k-1] (contiguous from zero)";
  struct Case {
    std::vector<uint64_t> bits;
    uint64_t n_cbits;
    std::string result;
  };
  // Only the bits 0..n_cbits-1 in order pass: [1, 2] misses bit 0, [1, 0] is out of order, and [0,
  // 1] in a four-bit register leaves c[2] and c[3] inside the comparison.
  const std::vector<Case> cases = {
      {{0, 1}, 2, "if (c == 2) x q[0];\n"},
      {{1, 2}, 3, "qasm export error: IfEq condition on cbits [1, 2]" + tail},
      {{1, 0}, 2, "qasm export error: IfEq condition on cbits [1, 0]" + tail},
      // Contiguous from zero, but c has more bits: `c == 2` would compare them too.
      {{0, 1}, 4, "qasm export error: IfEq condition on cbits [0, 1]" + tail},
  };
  for (const Case& k : cases) {
    for (bool v3 : {false, true}) {
      Circuit c = circuit(1);
      c.n_cbits = k.n_cbits;
      c.x(0);
      c.c_if_last(k.bits, 2);
      const std::string t = text(c, v3);
      const bool failed = t.rfind("qasm export error", 0) == 0;
      // On success only the last line, the conditional gate, is compared; searching back from
      // size()-2 skips the text's final newline.
      const std::string last_line = t.substr(t.rfind('\n', t.size() - 2) + 1);
      EXPECT_EQ(failed ? t : last_line, k.result) << t;
    }
  }
  // The value must fit the register, or a reader refuses the comparison.
  for (const auto& [bits, value, ok] :
       std::vector<std::tuple<std::vector<uint64_t>, uint64_t, bool>>{
           {{0, 1}, 3, true}, {{0, 1}, 4, false}, {{0}, 2, false}}) {
    Circuit c = circuit(1);
    c.x(0);
    c.c_if_last(bits, value);
    // When the value does not fit, the while loop gets 0, which does, so the error seen comes from
    // the IfEq written before it.
    c.add_while_loop(bits, ok ? value : 0, {}, 1);
    const std::string max = std::to_string((uint64_t{1} << bits.size()) - 1);
    EXPECT_EQ(text(c, true).rfind("qasm export error", 0) == 0 ? text(c, true) : "ok",
              ok ? "ok"
                 : "qasm export error: IfEq condition value " + std::to_string(value) +
                       " cannot be expressed in OpenQASM — its " + std::to_string(bits.size()) +
                       " condition bits hold at most " + max);
    Circuit w = circuit(1);
    w.add_while_loop(bits, value, {}, 1);
    // Here the while loop comes first, so its error is the one reported when the value does not
    // fit.
    w.add_if_else(bits, value, {}, std::nullopt);
    EXPECT_EQ(text(w, true).rfind("qasm export error: WhileLoop condition value", 0) == 0, !ok);
  }
  Circuit full = circuit(1);
  std::vector<uint64_t> all(64);
  for (uint64_t i = 0; i < 64; ++i) all[i] = i;
  full.x(0);
  // With 64 bits the largest value is all ones, 18446744073709551615, and it is accepted even in
  // 2.0.
  full.c_if_last(all, ~uint64_t{0});
  EXPECT_NE(text(full, false).find("if (c == 18446744073709551615) x q[0];"), std::string::npos);

  Circuit empty_condition = circuit(1);
  // An empty bit list fails the whole-register check, although the value 0 would fit.
  empty_condition.add_while_loop({}, 0, {}, 1);
  EXPECT_EQ(text(empty_condition, true), "qasm export error: WhileLoop condition on cbits []" + tail);
  Circuit switch_part = circuit(1);
  switch_part.n_cbits = 2;
  // One bit of a two-bit register is refused like any other partial register.
  switch_part.add_switch({0}, {});
  EXPECT_EQ(text(switch_part, true), "qasm export error: Switch condition on cbits [0]" + tail);
}

TEST(Exporter, IfEqBodies) {
  Circuit wide = circuit(1);
  wide.n_cbits = 2;
  wide.x(0);
  wide.c_if_last({0, 1}, 1);
  // The second c_if_last conditions the IfEq itself, which gives a nested IfEq with no
  // single-statement form.
  wide.c_if_last({0, 1}, 0);
  EXPECT_EQ(text(wide, false),
            "qasm export error: nested IfEq (wide-condition >64-bit creg) cannot be expressed in "
            "OpenQASM `if (c == N)`; export unsupported");
  Circuit measure_body = circuit(1);
  measure_body.n_cbits = 1;
  // Built directly because the body is a measurement rather than a gate; the error quotes the
  // body's instruction_text.
  measure_body.instructions.push_back(
      ks::IfEq{{0}, 1, kivo_simulator::Box<Instruction>(ks::Measure{0, 0})});
  EXPECT_EQ(text(measure_body, true),
            "qasm export error: IfEq body must be a single gate (got Measure { qubit: 0, cbit: 0 })");
}

// The reader's single-statement `if` takes one instruction; gates its
// library reads as several are written as those, each under the condition.
TEST(Exporter, ConditionalGatesReadAsSeveralInstructions) {
  Circuit cy = circuit(3);
  cy.n_cbits = 2;
  cy.add_gate(Gate::make(GateKind::CY), {2, 0});
  cy.c_if_last({0, 1}, 3);
  // CY is read by the library as sdg, cx, s, so each part is written under the same condition;
  // with targets {2, 0} the cx runs from q[2] to q[0].
  EXPECT_EQ(text(cy, false), std::string(kHead2) +
                                 "qreg q[3];\ncreg c[2];\nif (c == 3) sdg q[0];\n"
                                 "if (c == 3) cx q[2],q[0];\nif (c == 3) s q[0];\n");

  struct Case {
    GateKind kind;
    std::vector<double> params;
  };
  // The check holds whether the library reads a gate as one instruction or several; the last three
  // cases use finite parameters near the largest double.
  const std::vector<Case> cases = {
      {GateKind::CY, {}},         {GateKind::CH, {}},
      {GateKind::CRx, {0.3}},     {GateKind::CRy, {-1.25}},
      {GateKind::CRz, {2.5}},     {GateKind::CP, {0.75}},
      {GateKind::CU3, {0.1, 0.2, 0.3}}, {GateKind::CU, {0.1, 0.2, 0.3, 0.4}},
      {GateKind::H, {}},          {GateKind::Sx, {}},
      {GateKind::U2, {0.5, 1.5}}, {GateKind::Toffoli, {}},
      // Finite parameters whose sums overflow: the library's instructions
      // take halves and half-sums, finite too.
      {GateKind::CU3, {1.7e308, 1.7e308, 1.7e308}},
      {GateKind::CU, {0.5, 1.797e308, -1.797e308, -1.797e308}},
      {GateKind::CP, {-1.797e308}},
  };
  for (const bool v3 : {false, true}) {
    for (const Case& k : cases) {
      Circuit c = circuit(3);
      c.n_cbits = 1;
      Gate g;
      g.kind = k.kind;
      std::copy(k.params.begin(), k.params.end(), g.params.begin());
      // The targets are trimmed to the gate's qubit count, giving one, two or three of q[1], q[2],
      // q[0].
      std::vector<uint64_t> targets = {1, 2, 0};
      targets.resize(g.n_qubits());
      c.add_gate(g, targets);
      // One cbit with value 1; n_cbits is 1, so the condition covers the whole register.
      c.c_if_last({0}, 1);
      const std::string written = text(c, v3);
      auto back = parse_qasm(written);
      ASSERT_TRUE(back) << written << back.error().display();
      // Unconditioned, the same gate reads as the same instructions.
      Circuit plain = circuit(3);
      plain.add_gate(g, targets);
      // The same gate without a condition, written and read back, gives the reference sequence:
      // each part read back from the conditional text must be an IfEq around the matching
      // instruction.
      auto parts = parse_qasm(text(plain, v3));
      ASSERT_TRUE(parts);
      const Body& got = back.value().instructions;
      ASSERT_EQ(got.size(), parts.value().instructions.size()) << written;
      for (size_t i = 0; i < got.size(); ++i) {
        const auto* cond = got[i].get_if<ks::IfEq>();
        ASSERT_NE(cond, nullptr) << written;
        EXPECT_EQ(cond->cbit_indices, std::vector<uint64_t>{0});
        EXPECT_EQ(cond->value, 1u);
        EXPECT_EQ(kivo_simulator::instruction_text(*cond->body),
                  kivo_simulator::instruction_text(parts.value().instructions[i]));
        // Even with parameters near the largest double, no part reads back with an infinite or NaN
        // parameter.
        for (double p : std::get<ks::ApplyGate>(cond->body->v).gate.params) EXPECT_TRUE(std::isfinite(p));
      }
    }
  }
  // The numbers of a gate are checked as the gate is written.
  Circuit nan = circuit(2);
  nan.n_cbits = 1;
  // The NaN is reported under the gate's own name, crx, before any split into parts.
  nan.add_gate(Gate::make(GateKind::CRx, {std::numeric_limits<double>::quiet_NaN()}), {0, 1});
  nan.c_if_last({0}, 0);
  EXPECT_EQ(text(nan, true),
            "qasm export error: crx parameter NaN cannot be expressed in OpenQASM (only finite "
            "numbers can be written)");
}

TEST(Exporter, QubitsBeyondWhatAProgramDeclares) {
  // Exactly kMaxQubits is accepted, and the 2.0 text shows that bound as 1048576.
  EXPECT_EQ(text(circuit(kMaxQubits), false), std::string(kHead2) + "qreg q[1048576];\n");
  EXPECT_TRUE(parse_qasm(text(circuit(kMaxQubits), true)));
  // One past the bound, and the largest uint64, both fail before any text is returned.
  for (const uint64_t n : {kMaxQubits + 1, ~uint64_t{0}}) {
    for (const bool v3 : {false, true}) {
      EXPECT_EQ(text(circuit(n), v3),
                "qasm export error: a circuit of " + std::to_string(n) +
                    " qubits cannot be read back (an OpenQASM program declares at most 1048576 "
                    "qubits)");
    }
  }
}

// Random circuits of every instruction, gate kind and number form the
// writer handles, for the reader's counts.
class RandomCircuit {
 public:
  // Builds random circuits from a seed: v3 allows the block forms, and n_cbits sets the register
  // that every condition covers.
  RandomCircuit(uint64_t seed, bool v3, uint64_t n_cbits) : rng_(seed), v3_(v3), n_cbits_(n_cbits) {}

  Circuit make() {
    Circuit c = circuit(kQubits);
    // Measuring into the last cbit makes the register n_cbits wide from the start, so bits()
    // matches it exactly.
    if (n_cbits_ != 0) c.measure(0, n_cbits_ - 1);
    for (int i = 0; i < 30; ++i) op(c, 0);
    // measure_all widens the register to every qubit.
    if ((n_cbits_ == 0 || n_cbits_ >= kQubits) && pick(4) == 0) c.measure_all();
    c.global_phase = number();
    return c;
  }

 private:
  static constexpr uint64_t kQubits = 5;

  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  uint64_t u64() { return std::uniform_int_distribution<uint64_t>()(rng_); }

  // Plain, negative, beyond 2^63, integral and tiny numbers.
  double number() {
    // Large magnitudes (1e300, 9.3e18), the smallest subnormal 5e-324, signed zero and integral
    // values test the number formatting.
    const double forms[] = {0.5, -0.25, 3.0, -0.0, 1e300, -1e30, 9.3e18, 5e-324, 2.0};
    if (pick(2) == 0) return forms[pick(std::size(forms))];
    return std::uniform_real_distribution<double>(-10, 10)(rng_);
  }

  // The whole register's values, including those beyond 2^63.
  uint64_t value() {
    // A third of the values lie within 3 of 2^64-1; each is then reduced modulo 2^n_cbits unless
    // the register has 64 bits, so it fits, e.g. with 5 cbits, 37 becomes 5.
    const uint64_t v = pick(3) == 0 ? ~uint64_t{0} - pick(4) : u64();
    return n_cbits_ >= 64 ? v : v % (uint64_t{1} << n_cbits_);
  }

  std::vector<uint64_t> bits() const {
    std::vector<uint64_t> out(n_cbits_);
    for (uint64_t i = 0; i < n_cbits_; ++i) out[i] = i;
    return out;
  }

  void gate(Circuit& c) {
    // Any gate kind, on distinct shuffled qubits trimmed to the kind's qubit count, with a random
    // number for each parameter.
    const auto kind = static_cast<GateKind>(pick(kivo_core::kGateKindCount));
    std::vector<uint64_t> q = {0, 1, 2, 3, 4};
    std::shuffle(q.begin(), q.end(), rng_);
    q.resize(kivo_core::gate_qubit_count(kind));
    Gate g;
    g.kind = kind;
    for (size_t i = 0; i < kivo_core::gate_param_count(kind); ++i) g.params[i] = number();
    c.add_gate(g, q);
  }

  // A body is built as a scratch circuit of zero to three operations one level deeper; only its
  // instructions are used.
  Circuit body(size_t depth) {
    Circuit b = circuit(kQubits);
    const uint64_t n = pick(4);
    for (uint64_t i = 0; i < n; ++i) op(b, depth + 1);
    return b;
  }

  void op(Circuit& c, size_t depth) {
    const uint64_t r = pick(20);
    // Past depth 4 every operation is a plain gate, which bounds the nesting; r below 6 also gives
    // a gate at any depth.
    if (r < 6 || depth > 4) return gate(c);
    if (r == 6 && n_cbits_ != 0) return c.measure(pick(kQubits), pick(n_cbits_));
    if (r == 7) return c.reset(pick(kQubits));
    if (r == 8) return c.add_noise(kivo_core::NoiseChannel::bit_flip(0.1).value(), pick(kQubits));
    // A gate put under a whole-register condition; with no cbits this branch is skipped and later
    // checks decide.
    if (r <= 10 && n_cbits_ != 0) {
      gate(c);
      return c.c_if_last(bits(), value());
    }
    // 2.0 has no block forms, so the remaining choices all become plain gates.
    if (!v3_) return gate(c);
    // The iteration count is either 0 to 2 or any u64, which covers the zero case and ranges past
    // 2^63.
    if (r == 11) return c.add_for_loop(pick(2) == 0 ? pick(3) : u64(), body(depth).instructions);
    if (n_cbits_ == 0) return gate(c);
    if (r <= 13) {
      std::optional<Body> other;
      if (pick(2) == 0) other = body(depth).instructions;
      return c.add_if_else(bits(), value(), body(depth).instructions, std::move(other));
    }
    // Every condition uses bits() and value(), so the writer can always express it.
    if (r <= 15) return c.add_while_loop(bits(), value(), body(depth).instructions, 256);
    std::vector<kivo_simulator::SwitchCase> cases;
    const uint64_t n = pick(4);
    for (uint64_t i = 0; i < n; ++i) {
      std::optional<uint64_t> label;
      // About a quarter of the labels stay nullopt and are written as default.
      if (pick(4) != 0) label = value();
      cases.emplace_back(label, body(depth).instructions);
    }
    c.add_switch(bits(), std::move(cases));
  }

  std::mt19937_64 rng_;
  bool v3_;
  uint64_t n_cbits_;
};

// The writer counts what the reader counts for the text: the syntax tree's
// bytes, the instructions and the work of lowering, to the unit.
TEST(Exporter, CountsWhatTheReaderCounts) {
  int compared = 0;
  for (const bool v3 : {false, true}) {
    for (uint64_t seed = 0; seed < 60; ++seed) {
      // Cycling widths 0, 1, 5 and 64 covers no conditions, a single bit, a middle width and the
      // full 64-bit value range.
      const uint64_t n_cbits = std::vector<uint64_t>{0, 1, 5, 64}[seed % 4];
      // The seed also differs between versions through the v3 term, so the two versions get
      // different circuits.
      const Circuit c = RandomCircuit(seed * 7 + v3, v3, n_cbits).make();
      ReadingCost cost;
      auto written = try_circuit_to_qasm(c, v3, &cost);
      ASSERT_TRUE(written) << written.error().display();
      auto prog = parse_source(written.value());
      ASSERT_TRUE(prog) << written.value();
      // The parser's tree bytes, and below it the lowering's instruction and work counts, must
      // equal the writer's to the unit.
      EXPECT_EQ(prog.value().tree_bytes, cost.tree_bytes) << written.value();
      LoweringCounts counts;
      auto back = lower_program(std::move(prog).value(), {}, &counts);
      ASSERT_TRUE(back) << written.value() << back.error().display();
      EXPECT_EQ(counts.instructions, cost.instructions) << written.value();
      EXPECT_EQ(counts.work, cost.work) << written.value();
      ++compared;
    }
  }
  // 120 is two versions times 60 seeds, confirming that no case stopped early.
  EXPECT_EQ(compared, 120);
}

// A text past one of the reader's bounds is refused as it is written: the
// work of a body grows with the bodies around it.
TEST(Exporter, TextsPastTheReadersBoundsAreRefused) {
  // Puts `gates` X gates inside 64 nested for loops of two iterations each.
  auto nest = [](uint64_t gates) {
    Body body(gates, gate(GateKind::X, {0}));
    for (int level = 0; level < 64; ++level) {
      Body outer;
      outer.emplace_back(ks::ForLoop{2, std::move(body)});
      body = std::move(outer);
    }
    Circuit c = circuit(1);
    c.instructions = std::move(body);
    return c;
  };
  ReadingCost none, one;
  ASSERT_TRUE(try_circuit_to_qasm(nest(0), true, &none));
  ASSERT_TRUE(try_circuit_to_qasm(nest(1), true, &one));
  const uint64_t per_gate = one.work - none.work;
  // Each X costs 4 + 3 for its one operand = 7 work for the call, plus 3 for each of the 64
  // enclosing bodies: 199 in all.
  EXPECT_EQ(per_gate, 7 + 3 * 64);  // the call, and three per enclosing body
  // The largest gate count whose work still fits: the budget left after the empty nest, divided by
  // the cost of one gate.
  const uint64_t most = (kMaxLoweringWork - none.work) / per_gate;
  ReadingCost at;
  EXPECT_TRUE(try_circuit_to_qasm(nest(most), true, &at));
  EXPECT_LE(at.work, kMaxLoweringWork);
  // One gate more passes the lowering budget of 67108864 steps, and the whole export fails.
  EXPECT_EQ(text(nest(most + 1), true),
            "qasm export error: the circuit's text cannot be read back: it exceeds the lowering "
            "work budget of 67108864 steps");
  // The work bound is the one reached; the instruction and tree bounds are still below their
  // limits.
  EXPECT_LT(at.instructions, kMaxInstructions);
  EXPECT_LT(at.tree_bytes, kMaxSyntaxBytes);
}

TEST(Exporter, ForRangesBeyondSignedBounds) {
  // A range has signed 64-bit bounds; counts past 2^63 start below zero.
  struct Case {
    uint64_t iterations;
    std::string head;
  };
  // 2^63 iterations end at 2^63-1, the largest signed bound; one more shifts the start to
  // -(2^63-1), ending at 2^63 - (2^63-1) = 1, and 2^64-1 iterations end at 2^63-1.
  const std::vector<Case> cases = {
      {1, "for int _ in [0:0] {"},
      {uint64_t{1} << 63, "for int _ in [0:9223372036854775807] {"},
      {(uint64_t{1} << 63) + 1, "for int _ in [-9223372036854775807:1] {"},
      {~uint64_t{0}, "for int _ in [-9223372036854775807:9223372036854775807] {"},
  };
  for (const Case& k : cases) {
    Circuit c = circuit(1);
    c.add_for_loop(k.iterations, {gate(GateKind::X, {0})});
    EXPECT_EQ(text(c, true), std::string(kHead3) + "qubit[1] q;\n" + k.head + "\nx q[0];\n}\n");
  }
}

TEST(Exporter, NestingIsBounded) {
  // Built directly, past the builders' own bound.
  Instruction ins = ks::ForLoop{1, {}};
  // 101 nested for loops, past the limit of 64. 2.0 reports the depth too, because its scan for
  // non-standard gates checks depth before any for loop is refused.
  for (int i = 0; i < 100; ++i) ins = ks::ForLoop{1, Body{ins}};
  Circuit c = circuit(1);
  c.instructions.push_back(ins);
  EXPECT_EQ(text(c, true), "qasm export error: control flow nested deeper than 64 levels");
  EXPECT_EQ(text(c, false), "qasm export error: control flow nested deeper than 64 levels");
}

}  // namespace
}  // namespace kivo_qasm
