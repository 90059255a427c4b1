/*
 * Tests lowering by sending OpenQASM text through parse_qasm and comparing a compact text form of
 * the resulting Circuit, or the displayed error, against expected strings. The show overloads call
 * each other to render every instruction kind, so nested control-flow bodies appear inline. lower
 * prefixes the qubit and bit totals and appends a non-zero global phase. Most tests are tables run
 * through check. The bound tests set LoweringLimits directly, and least_work searches for the
 * smallest work budget a program fits, so that relative costs can be compared without fixing
 * absolute numbers.
 */
#include "qasm/qasm_lower.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/fmt.h"
#include "qasm/qasm_limits.h"
#include "qasm/qasm_parser.h"

namespace kivo_qasm {
namespace {

using kivo_simulator::Body;
using kivo_simulator::Instruction;
namespace ks = kivo_simulator;

// Renders indices as "[a, b]", the bracketed form every expected string uses for targets and
// condition bits.
std::string list(const std::vector<uint64_t>& xs) { return kivo_common::list_u64(xs); }

// Declared ahead because the instruction renderer and the body renderer call each other to descend
// into nested bodies.
std::string show(const Body& body);

// Each kind has a fixed shape: gate text then targets, "M[qubit, cbit]", "R[qubit]", and control
// flow as condition bits, "==", the compared value and the bodies. Kinds not matched here fall
// back to instruction_text.
std::string show(const Instruction& ins) {
  if (auto* g = ins.get_if<ks::ApplyGate>()) return kivo_core::gate_text(g->gate) + list(g->targets);
  if (auto* m = ins.get_if<ks::Measure>()) return "M" + list({m->qubit, m->cbit});
  if (auto* r = ins.get_if<ks::Reset>()) return "R" + list({r->qubit});
  // IfEq holds one instruction rather than a Body, rendered after a space without braces, so a
  // single-gate condition reads "if[0, 1]==3 X[0]".
  if (auto* c = ins.get_if<ks::IfEq>()) return "if" + list(c->cbit_indices) + "==" + std::to_string(c->value) + " " + show(*c->body);
  // The else body is optional and is left out when absent, so an if without else shows one brace
  // group, e.g. "ifelse[0]==0{X[0]}".
  if (auto* c = ins.get_if<ks::IfElse>())
    return "ifelse" + list(c->cbit_indices) + "==" + std::to_string(c->value) + show(c->then_body) +
           (c->else_body ? show(*c->else_body) : "");
  // The iteration cap follows '*'; conditional while loops in these tests lower with a cap of 256.
  if (auto* c = ins.get_if<ks::WhileLoop>())
    return "while" + list(c->cbit_indices) + "==" + std::to_string(c->value) + "*" + std::to_string(c->max_iters) + show(c->body);
  if (auto* c = ins.get_if<ks::ForLoop>()) return "for*" + std::to_string(c->iterations) + show(c->body);
  // Cases keep their source order, and the default case, having no value, prints as "_": "case 9,
  // default, case 0" renders "9:{...}_:{}0:{}".
  if (auto* c = ins.get_if<ks::Switch>()) {
    std::string s = "switch" + list(c->cbit_indices);
    for (const auto& [v, b] : c->cases) s += (v ? std::to_string(*v) : std::string("_")) + ":" + show(b);
    return s;
  }
  return kivo_simulator::instruction_text(ins);
}

// Elements are comma-separated inside braces; an empty body renders as "{}".
std::string show(const Body& body) {
  std::string s = "{";
  for (size_t i = 0; i < body.size(); ++i) {
    if (i) s += ", ";
    s += show(body[i]);
  }
  return s + "}";
}

// "n_qubits/n_cbits {instructions}" plus the phase when non-zero, or the
// error text.
std::string lower(std::string_view src) {
  // Parse and lowering failures both become their display text, so one string comparison covers
  // success and error cases alike.
  auto r = parse_qasm(src);
  if (!r) return r.error().display();
  const ks::Circuit& c = r.value();
  // Example: "qreg a[2]; qreg b[3]; x b[0];" gives "5/0 {X[2]}", because b's qubits follow a's two
  // in the flat qubit space.
  std::string s = std::to_string(c.n_qubits) + "/" + std::to_string(c.n_cbits) + " " + show(c.instructions);
  // The phase is shown only when non-zero, so most expected strings end at the closing brace.
  if (c.global_phase != 0) s += " phase " + kivo_common::display_f64(c.global_phase);
  return s;
}

struct Case {
  std::string src, result;
};

void check(const std::vector<Case>& cases) {
  // The source is streamed with each failure so the failing row of a table can be found.
  for (const Case& c : cases) EXPECT_EQ(lower(c.src), c.result) << c.src;
}

// Registers take consecutive flat indices in declaration order and are laid out before statements
// run, so a register may be used before its declaration. A whole register broadcasts element-wise,
// and a single qubit paired with a register is repeated: "cx q, r[0]" with q of size 2 gives
// CNOT[0, 2] and CNOT[1, 2].
TEST(Lowering, RegistersAndOperands) {
  check({
      {"qreg a[2]; qreg b[3]; x b[0];", "5/0 {X[2]}"},
      {"qreg q[3]; creg c[4]; measure q[1] -> c[2];", "3/3 {M[1, 2]}"},
      {"x b[0]; qreg b[1]; creg c[1]; c = measure b;", "1/1 {X[0], M[0, 0]}"},
      {"qreg q[2]; h q;", "2/0 {H[0], H[1]}"},
      {"qreg q[2]; qreg r[1]; cx q, r[0];", "3/0 {CNOT[0, 2], CNOT[1, 2]}"},
      {"qreg q[2]; qreg r[3]; cx q, r;", "qasm lower error: gate 'cx' at line 1:23: broadcast size mismatch (2 vs 3)"},
      {"qreg q[2]; creg c[4]; measure q -> c;", "qasm lower error: measure at line 1:23: qubit/cbit broadcast size mismatch (2 vs 4)"},
      {"qreg q[2]; creg c[2]; measure q -> c;", "2/2 {M[0, 0], M[1, 1]}"},
      {"qreg q[1]; creg c[1]; measure q[0] -> c;", "1/1 {M[0, 0]}"},
      {"qreg q[2]; x q[2];", "qasm qubit index 2 out of range (n_qubits=2)"},
      {"qreg q[2]; creg c[1]; measure q[0] -> c[1];", "qasm cbit index 1 out of range (n_cbits=1)"},
      {"qreg q[1]; x r;", "qasm lower error: undefined qreg/qubit register \"r\""},
      {"qreg q[1];\n  reset r;", "qasm lower error: at line 2:3: undefined qreg/qubit register \"r\""},
      {"qreg q[1]; measure q[0] -> c[0];", "qasm lower error: at line 1:12: undefined creg/bit register \"c\""},
      {"qreg q[1]; qubit q;", "qasm lower error: duplicate qreg/qubit declaration \"q\""},
      {"creg c[1]; bit c;", "qasm lower error: duplicate creg/bit declaration \"c\""},
      {"include \"other.inc\";", "qasm unsupported feature: include of \"other.inc\" at line 1:1 not supported (only qelib1.inc / stdgates.inc) (planned for v0.4+)"},
      {"include \"stdgates.inc\"; qreg q[1]; opaque g q;", "qasm unsupported feature: opaque gate declaration \"g\" at line 1:36 not supported (planned for v0.5)"},
      {"qreg q[1]; foo q;", "qasm unknown gate 'foo' at line 1:12"},
      {"qreg q[1]; H q;", "qasm unknown gate 'H' at line 1:12"},
      {"qreg q[2]; rx(theta) q[0];", "qasm lower error: undefined parameter \"theta\" in expression"},
      {"qreg q[1]; float x;", "qasm lower error: undefined qreg/qubit register \"x\""},
      {"qreg q[1]; float q;", "qasm unknown gate 'float' at line 1:12"},
      {"qreg q[1]; h q; barrier q; h(0.3) q;", "1/0 {H[0], H[0]}"},
      // A register of size 0 broadcasts to nothing; its elements do not exist.
      {"qreg e[0]; qreg q[1]; h e; cx e, q; reset e;", "1/0 {}"},
      {"qreg e[0]; x e[0];", "qasm qubit index 0 out of range (n_qubits=0)"},
      // A call applied zero times is still checked: name, parameter count,
      // qubit count, in that order, for library and user gates alike.
      {"qreg q[0]; foo q;", "qasm unknown gate 'foo' at line 1:12"},
      {"qreg q[0]; cx(1, 2, 3) q;", "qasm lower error: qasm gate 'cx' at line 1:12 expected 0 parameters, got 3"},
      {"qreg q[0]; cx q;", "qasm gate 'cx' at line 1:12 expected 2 qubits, got 1"},
      {"qreg q[0]; cx(1) q;", "qasm lower error: qasm gate 'cx' at line 1:12 expected 0 parameters, got 1"},
      {"qreg q[0]; gphase(1) q;", "qasm gate 'gphase' at line 1:12 expected 0 qubits, got 1"},
      {"qreg q[0]; ccx q, q, q; rx(0.5) q; U(1, 2, 3) q;", "0/0 {}"},
      {"qreg q[0]; gate g(t) a, b { x a; } g(1) q, q;", "0/0 {}"},
      {"qreg q[0]; gate g(t) a, b { x a; } g q, q;", "qasm lower error: gate \"g\" expected 1 parameters, got 0"},
      {"qreg q[0]; gate g(t) a, b { x a; } g(1) q;", "qasm gate 'g' at line 1:12 expected 2 qubits, got 1"},
      {"qreg q[0]; qreg r[2]; gate g a { foo a; } g q; cx q, r;", "2/0 {}"},
      {"qreg q[0]; creg c[1]; if (c == 0) bar q;", "qasm unknown gate 'bar' at line 1:35"},
      {"OPENQASM 3; qubit[0] q; def f(qubit[0] a) { H a; } f(q);", "qasm unknown gate 'H' at line 1:45"},
  });
}

// Under OpenQASM 2, '^' is exponentiation (3 ^ 5 = 243); under version 3 it is integer XOR, so 3 ^
// 5 = 6 and -3 ^ 1 = -4 in two's complement. Non-integers such as 1.5 or inf are refused. User
// gates substitute their arguments, e.g. g(0.5, 1) on q[1], q[0] yields Rx(0.5)[1] and Rz(2.0)[0].
TEST(Lowering, ExpressionsAndUserGates) {
  check({
      {"qreg q[1]; rx(3 ^ 5) q;", "1/0 {Rx(243.0)[0]}"},
      {"OPENQASM 3; qreg q[1]; rx(3 ^ 5) q; rx(2.0000000001 ^ 1) q; rx(-3 ^ 1) q;",
       "1/0 {Rx(6.0)[0], Rx(3.0)[0], Rx(-4.0)[0]}"},
      {"OPENQASM 3; qreg q[1]; rx(1.5 ^ 2) q;",
       "qasm lower error: bitwise XOR (`^`) requires integer operands (got 1.5 ^ 2); use `**` for exponentiation"},
      {"OPENQASM 3; qreg q[1]; rx((1/0) ^ 1) q;",
       "qasm lower error: bitwise XOR (`^`) requires integer operands (got inf ^ 1); use `**` for exponentiation"},
      {"qreg q[1]; rx(-pi/2 + 2*3 - 1) q; ry(sqrt(4) + ln(1) + exp(0) + cos(0) + sin(0) + tan(0)) q;",
       "1/0 {Rx(3.4292036732051034)[0], Ry(4.0)[0]}"},
      {"qreg q[1]; rx(1/0) q;", "1/0 {Rx(inf)[0]}"},
      {"gate g(a, b) x, y { rx(a) x; cx x, y; rz(b*2) y; } qreg q[2]; g(0.5, 1) q[1], q[0];",
       "2/0 {Rx(0.5)[1], CNOT[1, 0], Rz(2.0)[0]}"},
      // Gates may be used before their definition and call later ones.
      {"qreg q[2]; g q[0], q[1]; gate g a, b { k b, a; } gate k a, b { cx a, b; }", "2/0 {CNOT[1, 0]}"},
      {"gate g a, b { cx a, b; } qreg q[1]; qreg r[2]; g q[0], r;", "3/0 {CNOT[0, 1], CNOT[0, 2]}"},
      {"gate g a, b { cx a, b; } qreg q[3]; g q[0], q[0];",
       "qasm gate 'g' at line 1:37: duplicate qubit operand(s) [0, 0] — multi-qubit gate operands must be distinct"},
      {"gate g(t) a { rx(t) a; } qreg q[1]; g q;", "qasm lower error: gate \"g\" expected 1 parameters, got 0"},
      {"qreg q[1];\ngate g a, b { cx a, b; }\n\n\ng q;", "qasm gate 'g' at line 2:1 expected 2 qubits, got 1"},
      {"gate g a { x a[0]; } qreg q[1]; g q;", "qasm lower error: indexed qubit 'a[0]' inside gate body not allowed"},
      {"gate g a { rx(t) a; } qreg q[1]; g q;", "qasm lower error: undefined parameter \"t\" in expression"},
      // Global registers stay visible inside gate bodies.
      {"qreg q[2]; gate g a { cx a, q[1]; } g q[0];", "2/0 {CNOT[0, 1]}"},
      // A definition named like a library gate is never used.
      {"gate h a { x a; } qreg q[1]; h q;", "1/0 {H[0]}"},
      {"gate g a { g a; } qreg q[1]; g q;", "qasm gate 'g' inline expansion exceeded recursion limit 16"},
      {"gate g a { x a; } gate g b { y b; }", "qasm lower error: duplicate gate definition \"g\""},
      {"qreg q[1]; sx q; sxdg q; gphase(0.5);", "1/0 {Rx(1.5707963267948966)[0], Rx(-1.5707963267948966)[0]} phase 0.5"},
  });
}

// A chain of user gates g1 .. gN, each calling the previous one, g0 = x.
std::string gate_chain(int n) {
  // g1 applies x and each later gi calls g(i-1), so calling gn expands through n user gates before
  // reaching x.
  std::string s = "qreg q[1]; gate g1 a { x a; }";
  for (int i = 2; i <= n; ++i)
    s += " gate g" + std::to_string(i) + " a { g" + std::to_string(i - 1) + " a; }";
  return s + " g" + std::to_string(n) + " q;";
}

// Sixteen chained user gates still expand to a single X. With seventeen the limit of 16 is passed
// at the innermost call, so the error names 'x' rather than the outermost gate.
TEST(Lowering, InlineDepthLimit) {
  EXPECT_EQ(lower(gate_chain(16)), "1/0 {X[0]}");
  EXPECT_EQ(lower(gate_chain(17)), "qasm gate 'x' inline expansion exceeded recursion limit 16");
}

// A single-statement if becomes IfEq and must lower to exactly one gate (cy lowers to 3, gphase
// and reset to 0). A braced if becomes IfElse. A 65-bit register splits into nested checks: bit 64
// equal to 0 wrapping the low 64 bits equal to 1. A braced condition wider than 64 bits is
// refused. A zero-bit condition compared with 0 leaves just the body.
TEST(Lowering, Conditions) {
  check({
      {"qreg q[1]; creg c[2]; if (c == 3) x q;", "1/2 {if[0, 1]==3 X[0]}"},
      {"qreg q[1]; creg c[1]; if (c == 2) x q;", "qasm 'if (c == 2)' at line 1:23: value out of range (creg max=1)"},
      {"qreg q[2]; creg c[1]; if (c == 1) cy q[0], q[1];",
       "qasm 'if (c == N) ...' at line 1:23: body must lower to exactly one gate (got 3)"},
      {"qreg q[2]; creg c[1]; if (c == 1) gphase(1);",
       "qasm 'if (c == N) ...' at line 1:23: body must lower to exactly one gate (got 0)"},
      {"qreg q[2]; creg c[1]; if (c == 1) reset q[0];",
       "qasm 'if (c == N) ...' at line 1:23: body must lower to exactly one gate (got 0)"},
      {"qreg q[1]; if (d == 1) x q;", "qasm 'if (d == ...)' at line 1:12: classical register 'd' is not defined"},
      {"qreg q[1]; creg c[65]; if (c == 1) x q;", "1/65 {if[64]==0 if[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63]==1 X[0]}"},
      {"qreg q[1]; creg c[65]; if (c == 36893488147419103232) x q;",
       "qasm 'if (c == 36893488147419103232)' at line 1:24: value out of range (creg max=2^65 - 1)"},
      {"qreg q[1]; creg c[65]; if (c == 1) { x q; }",
       "qasm unsupported feature: control-flow condition on creg wider than 64 bits (size 65) (planned for 미정 (u64 packing 한계 — 조건 비교에 BigUint 필요))"},
      {"qreg q[1]; creg c[64]; if (c == 18446744073709551615) { x q; }",
       "1/64 {ifelse[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63]==18446744073709551615{X[0]}}"},
      // A condition on zero bits always holds.
      {"qreg q[1]; creg e[0]; if (e == 0) x q;", "1/0 {X[0]}"},
      {"qreg q[1]; creg e[0]; if (e == 1) x q;", "qasm 'if (c == 1)' at line 1:23: value out of range (creg max=0)"},
      {"qreg q[2]; creg a[1]; creg c[2]; if (c == 1) { x q[0]; } else if (c == 2) { y q[1]; } else { z q; }",
       "2/3 {ifelse[1, 2]==1{X[0]}{ifelse[1, 2]==2{Y[1]}{Z[0], Z[1]}}}"},
      {"qreg q[1]; creg c[2]; while (c == 0) { measure q[0] -> c[1]; }", "1/2 {while[0, 1]==0*256{M[0, 1]}}"},
      {"qreg q[1]; creg c[2]; switch (c) { case 9 { x q; } default { } case 0 { } }", "1/2 {switch[0, 1]9:{X[0]}_:{}0:{}}"},
      {"qreg q[1]; creg c[2]; if (c == 1) x q; else y q;",
       "qasm unsupported feature: OpenQASM 3.0 'else' (dynamic circuits) at line 1:40 (planned for v0.7)"},
      // Registers, gates and defs declared inside a body are not registered.
      {"qreg q[1]; creg c[1]; if (c == 0) { qreg r[1]; } x r;", "qasm lower error: undefined qreg/qubit register \"r\""},
  });
}

// Ranges are inclusive and only the iteration count is kept: [0:2:5] visits 0, 2 and 4, giving 3,
// and [5:-2:0] visits 5, 3 and 1. A range moving against its step is empty and emits nothing. The
// full signed 64-bit span gives 2^64 - 1 iterations, still fitting the count. The loop variable is
// not bound as a parameter.
TEST(Lowering, ForLoops) {
  check({
      {"qreg q[1]; for i in [0:2:5] { x q; }", "1/0 {for*3{X[0]}}"},
      {"qreg q[1]; for i in [5:0] { x q; } for i in [0:-1:5] { x q; }", "1/0 {}"},
      {"qreg q[1]; for i in [5:-2:0] { x q; } for int i in [-3:-3] { }", "1/0 {for*3{X[0]}, for*1{}}"},
      {"qreg q[1]; for i in [0:0:5] { x q; }", "qasm lower error: at line 1:12: for-loop range step must be non-zero"},
      {"qreg q[1];\nfor i in [0:2] { rx(i) q; }", "qasm lower error: at line 2:1: undefined parameter \"i\" in expression"},
      {"qreg q[1]; for i in [-9223372036854775807:9223372036854775807] { }", "1/0 {for*18446744073709551615{}}"},
      {"qreg q[1]; for i in [-9223372036854775807:1:9223372036854775807] { }", "1/0 {for*18446744073709551615{}}"},
      {"qreg q[1]; for i in [-9223372036854775807:-1:9223372036854775807] { }", "1/0 {}"},
      // The nested error keeps its own kind without a prefix.
      {"qreg q[1]; for i in [0:1] { foo q; }", "qasm unknown gate 'foo' at line 1:29"},
  });
}

// Phase produced inside if, while, for or switch bodies leaves the circuit's global phase at zero.
// Phase from box and def bodies is added: 1 + 2 gives "phase 3".
TEST(Lowering, GlobalPhaseOfBodies) {
  check({
      {"qreg q[1]; creg c[1]; if (c == 0) sx q;", "1/1 {if[0]==0 Rx(1.5707963267948966)[0]}"},
      {"qreg q[1]; creg c[1]; if (c == 0) { sx q; } while (c == 1) { gphase(1); } for i in [0:1] { sx q; } "
       "switch (c) { default { sx q; } }",
       "1/1 {ifelse[0]==0{Rx(1.5707963267948966)[0]}, while[0]==1*256{}, for*2{Rx(1.5707963267948966)[0]}, "
       "switch[0]_:{Rx(1.5707963267948966)[0]}}"},
      {"qreg q[1]; box { gphase(1); } def f() { gphase(2); } f();", "1/0 {} phase 3"},
  });
}

// Slice operands such as q[1:2] are refused by the parser. A qubit[2] parameter takes a whole
// register of size 2: with r at flat indices 3 and 4, "cx b[0], b[1]" gives CNOT[3, 4] and
// "measure b -> n" gives M[3, 0], M[4, 1]. Classical parameters count toward the argument total. A
// gate defined after a def of the same name lowers and the call uses the def, while the reverse
// order is a duplicate.
TEST(Lowering, Defs) {
  check({
      {"qreg q[3]; creg c[2]; def f(qubit a, qubit[2] b, bit m, bit[2] n, float t) { rx(t) a; cx b[0], b[1]; "
       "measure a -> m; measure b -> n; h b; } f(q[0], q[1:2], c[0], c, pi);",
       "qasm parse error at line 1:152: expected ']', got Colon"},
      {"qreg q[3]; qreg r[2]; creg c[2]; def f(qubit a, qubit[2] b, bit m, bit[2] n, float t) { rx(t) a; "
       "cx b[0], b[1]; measure a -> m; measure b -> n; h b; } f(q[0], r, c[1], c, 2*pi);",
       "5/2 {Rx(6.283185307179586)[0], CNOT[3, 4], M[0, 1], M[3, 0], M[4, 1], H[3], H[4]}"},
      {"qreg q[3]; def f(qubit a) { x a; } f(q);",
       "qasm lower error: def \"f\" 의 qubit 인자는 단일 큐비트여야 합니다 (레지스터 전체 전달 불가, 3 큐비트)"},
      {"qreg q[3]; def f(qubit[2] a) { x a; } f(q);",
       "qasm lower error: def \"f\" 의 qubit 배열 파라미터 \"a\" 는 크기 2 인데 3 큐비트가 전달되었습니다"},
      {"qreg q[3]; creg c[2]; def f(bit a) { } f(c);", "qasm lower error: def \"f\" 의 bit 인자는 단일 bit 여야 합니다 (2 bit)"},
      {"qreg q[3]; creg c[2]; def f(bit[1] a) { } f(c);",
       "qasm lower error: def \"f\" 의 bit 배열 파라미터 \"a\" 는 크기 1 인데 2 bit 가 전달되었습니다"},
      {"qreg q[3]; def f(qubit a, int n) { } f(q[0]);", "qasm gate 'f' at line 1:38 expected 2 qubits, got 1"},
      {"qreg q[3]; def f(qubit a) { x a[0]; } f(q[0]);", "qasm lower error: indexed qubit 'a[0]' inside gate body not allowed"},
      {"qreg q[3]; def f(qubit[2] a) { x a[2]; } f(q[0:1]);", "qasm parse error at line 1:47: expected ']', got Colon"},
      {"qreg q[3]; qreg r[2]; def f(qubit[2] a) { x a[2]; } f(r);", "qasm qubit index 2 out of range (n_qubits=2)"},
      {"qreg q[1]; def f(qubit a) { x a; } f(r[0]);", "qasm lower error: at line 1:36: undefined qreg/qubit register \"r\""},
      {"qreg q[1]; def f(qubit a) { x a; } box { f(q[0]); }",
       "qasm unsupported feature: def 호출 \"f\" 가 control-flow / box block 안에 있습니다 (line 1:42) — v0.6.9 는 top-level def 호출만 지원합니다 (planned for v0.7)"},
      {"qreg q[1]; creg c[1]; if (c == 0) { def f(qubit a) { x a; } } f(q[0]);", "qasm unknown gate 'f' at line 1:63"},
      {"qreg q[1]; def f(qubit a) -> bit { x a; }", "qasm unsupported feature: OpenQASM 3.0 'def (return value)' (dynamic circuits) at line 1:12 (planned for v0.7)"},
      {"def f() { } def f() { }", "qasm lower error: duplicate def/gate definition \"f\""},
      {"gate f a { } def f() { }", "qasm lower error: duplicate def/gate definition \"f\""},
      {"qreg q[1]; def f() { } gate f a { x a; } f();", "1/0 {}"},
      // Control flow in a def body sees the def's bindings.
      {"qreg q[2]; creg c[1]; def f(qubit a, float t) { if (c == 0) { rx(t) a; } } f(q[1], 0.5);",
       "2/1 {ifelse[0]==0{Rx(0.5)[1]}}"},
      {"qreg q[1]; creg c[1]; def f(bit b) { if (b == 0) { } } f(c[0]);",
       "qasm 'if (b == ...)' at line 1:38: classical register 'b' is not defined"},
      {"qreg q[1]; creg c[1]; def f(int n) { } if (c == 0) { def f(qubit a) { } } f(q[0]);", "qasm lower error: def \"f\": classical 파라미터 \"n\" 에 qubit 인자 전달"},
      {"qreg q[1]; creg c[1]; def f(qubit a) { } if (c == 0) { def f(int a) { } } f(2);",
       "qasm lower error: def \"f\": 파라미터 \"a\" 에 인자 종류 불일치"},
  });
}

// Probes the exact nesting ceiling. Depth 64 must lower for every body kind, and the else-if chain
// and the single-statement if at the bottom must fit too.
TEST(Lowering, DeepestNestingTheParserAcceptsFitsACircuit) {
  // 64 nested loops, the innermost holding a single-statement if: the
  // builders' own nesting bound is reached exactly, never passed.
  std::string s = "qreg q[1]; creg c[1];";
  // Sixty-three loops, plus the if inside them, make 64 levels.
  for (int i = 0; i < 63; ++i) s += " for i in [0:1] {";
  s += " if (c == 0) x q;";
  for (int i = 0; i < 63; ++i) s += " }";
  const std::string r = lower(s);
  EXPECT_EQ(r.substr(0, 16), "1/1 {for*2{for*2") << r.substr(0, 200);
  std::string chain = "qreg q[1]; creg c[1]; if (c == 0) { }";
  // Each "else if" nests one IfElse deeper inside the previous else body, so 63 of them under the
  // first if give 64 levels.
  for (int i = 0; i < 63; ++i) chain += " else if (c == 0) { x q; }";
  EXPECT_EQ(lower(chain).substr(0, 13), "1/1 {ifelse[0");
  // Bodies count whether or not they hold statements: 64 empty ones nest
  // exactly as deep as a circuit allows.
  for (const std::string open : {"for i in [0:1] {", "while (c == 0) {", "switch (c) { case 0 {",
                                 "if (c == 0) { } else {"}) {
    std::string deep = "qreg q[1]; creg c[1];";
    // A switch level opens two braces, one for the switch and one for its case, so it must close
    // two.
    const std::string close = open.rfind("switch", 0) == 0 ? "} }" : "}";
    for (int i = 0; i < 64; ++i) deep += open;
    for (int i = 0; i < 64; ++i) deep += close;
    auto r = parse_qasm(deep);
    ASSERT_TRUE(r) << open << ": " << r.error().display();
    // The outermost construct is the last top-level instruction; its depth counts every enclosing
    // body, empty or not.
    EXPECT_EQ(ks::nesting_depth(r.value().instructions.back()), 64u) << open;
  }
}

TEST(Lowering, BoundsOnUntrustedPrograms) {
  // One over kMaxQubits must be refused. The three near-maximal registers also check that totals
  // are bounded without overflowing when summed.
  const uint64_t over = kMaxQubits + 1;
  check({
      {"qreg q[" + std::to_string(over) + "];", "qasm lower error: qreg/qubit declarations exceed 1048576 qubits in total"},
      {"qreg a[9223372036854775807]; qreg b[9223372036854775807]; qreg c[9223372036854775807];",
       "qasm lower error: qreg/qubit declarations exceed 1048576 qubits in total"},
      {"creg c[65536]; creg d[1];", "qasm lower error: creg/bit declarations exceed 65536 bits in total"},
  });
  // 64 chunks of a 4096-bit register nest as deep as a circuit allows; one
  // enclosing body more is refused.
  EXPECT_EQ(lower("qreg q[1]; creg c[4096]; if (c == 0) x q;").substr(0, 8), "1/4096 {");
  // A single-statement condition splits into 64-bit chunks, each nested in the last. 4096 bits
  // make exactly 64 levels, while 4097 need ceil(4097 / 64) = 65 and are refused.
  EXPECT_EQ(lower("qreg q[1]; creg c[4097]; if (c == 0) x q;"),
            "qasm lower error: at line 1:26: condition on 4097 bits nests 65 conditions inside 0 "
            "control-flow levels, more than the limit of 64");
  // Inside one for loop, 65535 bits need 1024 nested chunks on top of one level, so the error is
  // raised. Both the loop's and the inner condition's positions prefix the message.
  EXPECT_EQ(lower("qreg q[1]; creg c[65535]; creg d[1]; for i in [0:1] { if (d == 0) x q; if (c == 0) x q; }"),
            "qasm lower error: at line 1:38: at line 1:72: condition on 65535 bits nests 1024 "
            "conditions inside 1 control-flow levels, more than the limit of 64");

  // Expansion bombs, against small limits: doubling definitions that emit
  // instructions, and definitions that emit nothing but still cost work.
  LoweringLimits small;
  small.max_instructions = 1000;
  small.max_work = 100000;
  auto lower_small = [&](const std::string& src) {
    auto r = parse_qasm(src, small);
    return r ? std::string("ok") : r.error().display();
  };
  // gi calls g(i-1) twice, so gi emits 2^i X gates: g9 gives 512, within 1000, and g15 would give
  // 32768.
  std::string bomb = "qreg q[1]; gate g0 a { x a; }";
  for (int i = 1; i <= 15; ++i)
    bomb += " gate g" + std::to_string(i) + " a { g" + std::to_string(i - 1) + " a; g" + std::to_string(i - 1) + " a; }";
  EXPECT_EQ(lower_small(bomb + " g9 q;"), "ok");  // 512 instructions
  EXPECT_EQ(lower_small(bomb + " g15 q;"), "qasm lower error: program expands to more than 1000 instructions");
  // A register broadcast counts each applied gate, so h on 1001 qubits already exceeds 1000.
  EXPECT_EQ(lower_small("qreg q[1001]; h q;"), "qasm lower error: program expands to more than 1000 instructions");
  // Each gi calls the previous one eight times, so g16 would expand to 8^16 empty calls. No
  // instruction is emitted, and only the work budget stops it.
  std::string empty_bomb = "qreg q[1]; gate g0 a { }";
  for (int i = 1; i <= 16; ++i) {
    empty_bomb += " gate g" + std::to_string(i) + " a {";
    for (int k = 0; k < 8; ++k) empty_bomb += " g" + std::to_string(i - 1) + " a;";
    empty_bomb += " }";
  }
  const std::string over_budget =
      "qasm lower error: program exceeds the lowering work budget of 100000 steps (statements, "
      "gate calls, operands, expression terms, condition bits, switch cases, control-flow bodies "
      "and names, gate expansion and def calls included)";
  EXPECT_EQ(lower_small(empty_bomb + " g16 q;"), over_budget);
  // Statements that emit nothing, repeated through a def body, count too.
  std::string barriers = "qreg q[1]; def f() {";
  for (int i = 0; i < 1000; ++i) barriers += " barrier q;";
  barriers += " }";
  for (int i = 0; i < 200; ++i) barriers += " f();";
  EXPECT_EQ(lower_small(barriers), over_budget);
  // Expression terms count: a long sum evaluated in every expansion.
  std::string sum = "0";
  for (int i = 0; i < 400; ++i) sum += "+t";
  EXPECT_EQ(lower_small("qreg q[1]; gate g(t) a { rx(" + sum + ") a; } gate k a { g(1) a; g(1) a; g(1) a; g(1) a; } "
                        "k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; "
                        "k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; "
                        "k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; "
                        "k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q; k q;"),
            over_budget);
}

// Everything lowering allocates counts toward the instruction bound, before
// it is made: each program below holds exactly `units`, so it lowers under
// that bound and is refused under one less.
TEST(Lowering, EveryAllocationCountsTowardTheInstructionBound) {
  struct Case {
    std::string src;
    uint64_t units;
  };
  // Expected counts trace as follows. cx is 1 and cy 3. A condition costs one unit per 16 bits,
  // rounded up: 128 bits give 8, 64 give 4 and 17 give 2, besides one per 64-bit chunk or
  // control-flow instruction. A switch costs 1 for itself, 1 for its two bits and 1 per case. The
  // empty range [1:0] costs nothing. Each def call repeats its own cost.
  const std::vector<Case> cases = {
      {"qreg q[2]; cx q[0], q[1]; cy q[0], q[1]; gphase(1);", 4},
      {"qreg q[3]; creg c[3]; measure q -> c; reset q;", 6},
      // A wide condition: the gate, two 64-bit chunks, 128 / 16 for the bits.
      {"qreg q[1]; creg c[128]; if (c == 0) x q;", 1 + 2 + 8},
      {"qreg q[1]; creg c[0]; if (c == 0) x q;", 1},
      {"qreg q[1]; creg c[64]; if (c == 1) { x q; } else { }", 1 + 4 + 1},
      {"qreg q[1]; creg c[17]; while (c == 0) { }", 1 + 2},
      {"qreg q[1]; for i in [0:9] { x q; x q; } for i in [1:0] { x q; }", 1 + 2},
      {"qreg q[1]; creg c[2]; switch (c) { case 0 { x q; } case 1 { } default { } }", 1 + 1 + 3 + 1},
      {"OPENQASM 3; qubit[1] q; bit[1] c; def f() { if (c == 0) { } } f(); f();", 2 * (1 + 1)},
  };
  for (const Case& k : cases) {
    // Each program must lower at exactly its counted units and be refused at one less, which pins
    // the count from both sides.
    for (uint64_t limit : {k.units, k.units - 1}) {
      LoweringLimits limits;
      limits.max_instructions = limit;
      auto r = parse_qasm(k.src, limits);
      const std::string got = r ? std::string("ok") : r.error().display();
      if (limit == k.units) {
        EXPECT_EQ(got, "ok") << k.src;
      } else {  // with the position of an enclosing for loop, if any
        const std::string refused = "program expands to more than " + std::to_string(limit) + " instructions";
        EXPECT_EQ(got.rfind("qasm lower error: ", 0), 0u) << got;
        // Only the suffix is compared, because an enclosing for loop's position may precede the
        // message.
        EXPECT_EQ(got.substr(got.size() - std::min(got.size(), refused.size())), refused) << k.src;
      }
    }
  }
}

// The least work budget under which `src` lowers.
uint64_t least_work(const std::string& src) {
  // fits tries the program under a given work budget and reports only whether lowering succeeded.
  auto fits = [&](uint64_t work) {
    LoweringLimits limits;
    limits.max_work = work;
    return static_cast<bool>(parse_qasm(src, limits));
  };
  // Doubling finds a fitting budget, giving up above 2^40. Binary search then narrows the gap
  // while keeping lo failing and hi fitting; this assumes a larger budget never turns success into
  // failure.
  uint64_t lo = 0, hi = 1;
  while (!fits(hi)) {
    hi *= 2;
    if (hi > (uint64_t{1} << 40)) {
      ADD_FAILURE() << "does not lower: " << src.substr(0, 200);
      return 0;
    }
  }
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    (fits(mid) ? hi : lo) = mid;
  }
  // When hi - lo is 1, hi is the least budget that fits.
  return hi;
}

// Cost differences are measured rather than absolute work, so these checks hold whatever fixed
// overhead a program has.
TEST(Lowering, WorkIsChargedByWhatIsHandled) {
  // A name costs its length at its first lookup only: repeating the
  // expansion that holds it costs the same for a short and a long name.
  for (size_t length : {1, 64000}) {
    const std::string r(length, 'r');
    auto program = [&](int calls) {
      // The size-0 register and the condition register are named after the length-dependent name
      // r, so only the name length changes between the two runs.
      std::string s = "qreg q[1]; qreg " + r + "[0]; creg " + r + "c[1]; gate w a, b { } gate g a { w a, " + r + "; }";
      s += " def f() { if (" + r + "c == 0) { } }";
      for (int i = 0; i < calls; ++i) s += " g q; f();";
      return s;
    };
    const uint64_t one = least_work(program(1));
    const uint64_t step = least_work(program(2)) - one;
    // Cost must grow linearly with calls: five calls equal one call plus four equal steps.
    EXPECT_EQ(least_work(program(5)), one + 4 * step) << length;
    if (length > 1) {
      // The first program pays for both long names, at kNameBytesPerStep bytes per work step.
      // Later expansions that use the same names add less than 40.
      EXPECT_GE(one, 2 * length / kNameBytesPerStep);  // two long names, each looked up once
      EXPECT_LT(step, 40u);
    }
  }
  // Operands cost one each, even when a register of size 0 means nothing
  // is applied.
  auto operands = [](int n) {
    std::string s = "qreg q[1]; qreg e[0]; gate w a";
    for (int i = 0; i < n; ++i) s += ", b" + std::to_string(i);
    s += " { } gate g a { w a";
    for (int i = 0; i < n; ++i) s += ", e";
    return s + "; } g q; g q; g q; g q;";
  };
  // Each of the 1000 size-0 operands costs at least one unit in every one of the four expansions
  // of g.
  EXPECT_GE(least_work(operands(1000)) - least_work(operands(0)), 4u * 1000);
  // A condition costs its bits; a switch its cases.
  EXPECT_GE(least_work("qreg q[1]; creg c[64]; while (c == 0) { }") -
                least_work("qreg q[1]; creg c[1]; while (c == 0) { }"),
            63u);
  std::string cases = "qreg q[1]; creg c[1]; switch (c) {";
  for (int i = 0; i < 500; ++i) cases += " case 0 { }";
  EXPECT_GE(least_work(cases + " }"), 500u);
  // An instruction inside control flow costs again at every enclosing body.
  auto nest = [](int depth) {
    std::string s = "qreg q[1];";
    for (int i = 0; i < depth; ++i) s += " for i in [0:1] {";
    for (int i = 0; i < 100; ++i) s += " x q;";
    for (int i = 0; i < depth; ++i) s += " }";
    return s;
  };
  // Each of the 100 gates is charged once per enclosing loop, so ten more loops add at least 1000.
  EXPECT_GE(least_work(nest(20)) - least_work(nest(10)), 10u * 100);
}

// The expected extras follow a consistent tally. Each extra literal and each unary or arithmetic
// operator costs 1, and each function call or power costs 8. So "1+2*3" adds 2 literals and 2
// operators, and "-sqrt(2)/2" adds 1 + 8 + 1 + 1 = 11. Under OpenQASM 2.0, "2^3" is a power,
// costing the same as "2**3".
TEST(Lowering, FunctionsAndPowersCostMoreThanArithmetic) {
  // Work of one evaluation of each parameter beyond a plain literal's.
  struct Case {
    std::string param;
    uint64_t extra;
  };
  const std::vector<Case> cases = {
      {"1", 0},         {"-1", 1},           {"1+2*3", 4},
      {"sin(1)", 8},    {"ln(exp(1))", 16},  {"2**3", 9},
      {"2^3", 9},       {"-sqrt(2)/2", 11},  {"cos(2**0.5)", 17},
  };
  auto work = [](const std::string& param) {
    LoweringCounts counts;
    // Parsing and lowering run separately here so that lower_program can fill the counts
    // out-parameter under default limits.
    auto prog = parse_source("OPENQASM 2.0; qreg q[1]; rx(" + param + ") q;");
    EXPECT_TRUE(prog);
    EXPECT_TRUE(lower_program(std::move(prog).value(), {}, &counts));
    return counts.work;
  };
  // Subtracting the cost of a program whose parameter is a plain literal leaves only what the
  // parameter expression adds.
  const uint64_t base = work("1");
  for (const Case& k : cases) EXPECT_EQ(work(k.param) - base, k.extra) << k.param;
}

}  // namespace
}  // namespace kivo_qasm
