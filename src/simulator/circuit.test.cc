/*
 * Tests the Circuit builder and the free scan functions that read instruction bodies. Table-driven
 * refusal cases check four things: the exact kivo_common::FatalError text, that validation rejects
 * before anything is appended, that n_cbits stays put, and the upper limits on classical-bit
 * indices and control-flow nesting. Builder tables check that each gate builder appends one
 * ApplyGate of its kind, and how n_cbits grows from measurements, conditions and nested bodies.
 * Further tables check c_if_last wrapping and the scans: has_dynamic, the largest cbit and qubit,
 * measure presence and trajectories_draw. Small helpers build circuits, raw instructions, index
 * ranges, an identity two-qubit channel and deep loop nests.
 */
#include "simulator/circuit.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/error.h"

namespace kivo_simulator {
namespace {

using kivo_core::GateKind;
using kivo_core::Kraus4;
// The largest u64 index checks that the range check refuses it and prints it in full rather than
// wrapping or truncating it.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Sets only n_qubits; every other field keeps its default, so builders start from an empty
// instruction list.
Circuit circuit(uint64_t n_qubits) {
  Circuit c;
  c.n_qubits = n_qubits;
  return c;
}

// Builds an ApplyGate directly, bypassing Circuit's operand checks, so that bodies for the scan
// tests can be written inline; unparameterised kinds get an empty parameter list.
Instruction gate(GateKind k, std::vector<uint64_t> targets, std::initializer_list<double> ps = {}) {
  return ApplyGate{Gate::make(k, ps), std::move(targets)};
}

// The body is boxed because IfEq holds a single instruction, which may itself be another IfEq.
Instruction if_eq(std::vector<uint64_t> bits, uint64_t value, Instruction body) {
  return IfEq{std::move(bits), value, Box<Instruction>(std::move(body))};
}

// Returns 0..n-1, e.g. iota(3) = {0, 1, 2}; iota(65) is one index past the 64-bit condition
// packing limit.
std::vector<uint64_t> iota(uint64_t n) {
  std::vector<uint64_t> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

// A single Kraus operator equal to the 4x4 identity, stored row-major, so the diagonal sits at
// i*4+i (0, 5, 10, 15); value() relies on custom accepting it.
NoiseChannel2 identity2() {
  Kraus4 id{};
  for (int i = 0; i < 4; ++i) id[i * 4 + i] = C64(1, 0);
  return NoiseChannel2::custom({id}).value();
}

// An instruction whose nesting depth is `depth` (>= 1): nested for loops.
Instruction nested_loops(size_t depth) {
  // Depth 1 is one empty ForLoop, and each pass wraps the previous result in another, e.g. depth 3
  // gives ForLoop{1,[ForLoop{1,[ForLoop{1,[]}]}]}; nested_loops(64) placed inside add_for_loop
  // therefore reaches depth 65.
  Instruction ins = ForLoop{1, {}};
  for (size_t i = 1; i < depth; ++i) {
    Body body;
    body.push_back(std::move(ins));
    ins = ForLoop{1, std::move(body)};
  }
  return ins;
}

// ---------------------------------------------------------------- refusals

struct FatalCase {
  // Case label, used only in failure output.
  std::string name;
  // Runs before the snapshot, so anything it builds must survive the refused call unchanged.
  std::function<void(Circuit&)> setup;  // on a 3-qubit circuit
  // The call that must throw.
  std::function<void(Circuit&)> call;
  // Compared exactly against FatalError::what().
  std::string message;
};

// Leaves one gate and one measurement in place and raises n_cbits to 3 (cbit 2 + 1), so a refusal
// is checked against non-empty state.
void some_history(Circuit& c) {
  c.h(0);
  c.measure(1, 2);
}

std::vector<FatalCase> fatal_cases() {
  // Shared message for qubit index 5 on the 3-qubit test circuit.
  const std::string range5 = "큐비트 인덱스 5가 범위를 벗어남 (n_qubits=3)";
  // No-op setup that leaves the circuit empty.
  auto gates = [](Circuit&) {};
  // Several rows pin down check order: cx_first_range reports operand 7 before 5, and
  // range_before_dup shows the range check runs before the duplicate check. The c_if_after_* rows
  // show that the refusal text embeds the debug rendering of the last instruction.
  std::vector<FatalCase> cases = {
      {"cx_same", some_history, [](Circuit& c) { c.cx(2, 2); },
       "multi-qubit gate operands 중복: [2, 2] (gate operands 는 distinct 해야 함)"},
      {"cx_range", some_history, [](Circuit& c) { c.cx(0, 5); }, range5},
      {"cx_first_range", some_history, [](Circuit& c) { c.cx(7, 5); },
       "큐비트 인덱스 7가 범위를 벗어남 (n_qubits=3)"},
      {"range_before_dup", gates, [](Circuit& c) { c.ccx(1, 1, 5); }, range5},
      {"ccx_dup", gates, [](Circuit& c) { c.ccx(0, 1, 0); },
       "multi-qubit gate operands 중복: [0, 1, 0] (gate operands 는 distinct 해야 함)"},
      {"h_range", some_history, [](Circuit& c) { c.h(3); },
       "큐비트 인덱스 3가 범위를 벗어남 (n_qubits=3)"},
      {"add_gate_max", gates, [](Circuit& c) { c.add_gate(Gate::make(GateKind::X), {kU64Max}); },
       "큐비트 인덱스 18446744073709551615가 범위를 벗어남 (n_qubits=3)"},
      {"unitary_empty", some_history, [](Circuit& c) { c.unitary({C64(1, 0)}, {}); },
       "unitary: targets 는 비어 있을 수 없음"},
      {"unitary_range", gates, [](Circuit& c) { c.unitary(std::vector<C64>(16), {0, 5}); }, range5},
      {"unitary_dup", gates, [](Circuit& c) { c.unitary(std::vector<C64>(16), {1, 1}); },
       "unitary: targets 중복: [1, 1] (distinct 해야 함)"},
      {"unitary_len", some_history, [](Circuit& c) { c.unitary(std::vector<C64>(4), {0, 1}); },
       "unitary: matrix 는 2^k × 2^k 여야 함 (k=2, expected 16, got 4)"},
      {"unitary_len_one", gates, [](Circuit& c) { c.unitary(std::vector<C64>(2), {2}); },
       "unitary: matrix 는 2^k × 2^k 여야 함 (k=1, expected 4, got 2)"},
      {"noise_range", some_history,
       [](Circuit& c) { c.add_noise(NoiseChannel::depolarizing(0.1).value(), 5); }, range5},
      {"noise2_q0", gates, [](Circuit& c) { c.add_noise_2q(identity2(), 5, 9); }, range5},
      {"noise2_q1", gates, [](Circuit& c) { c.add_noise_2q(identity2(), 0, 5); }, range5},
      {"noise2_same", some_history, [](Circuit& c) { c.add_noise_2q(identity2(), 1, 1); },
       "add_noise_2q: q0 == q1 (1)"},
      {"measure_range", some_history, [](Circuit& c) { c.measure(5, 0); }, range5},
      {"reset_range", some_history, [](Circuit& c) { c.reset(5); }, range5},
      {"if_else_65", some_history,
       [](Circuit& c) { c.add_if_else(iota(65), 0, {}, std::nullopt); },
       "control-flow condition: cbit_indices > 64 (u64 packing)"},
      {"while_65", some_history, [](Circuit& c) { c.add_while_loop(iota(65), 0, {}, 1); },
       "control-flow condition: cbit_indices > 64 (u64 packing)"},
      {"switch_65", some_history, [](Circuit& c) { c.add_switch(iota(65), {}); },
       "control-flow condition: cbit_indices > 64 (u64 packing)"},
      {"c_if_empty_bits", some_history, [](Circuit& c) { c.c_if_last({}, 0); },
       "c_if_last: cbit_indices 가 비어 있을 수 없습니다"},
      {"c_if_65", [](Circuit& c) { c.x(0); }, [](Circuit& c) { c.c_if_last(iota(65), 0); },
       "c_if_last: cbit_indices 길이가 64 를 초과 (65). u64 packing 한계."},
      {"c_if_empty_circuit", gates, [](Circuit& c) { c.c_if_last({0}, 1); },
       "c_if_last: 회로가 비어 있어 wrap 할 게이트가 없습니다"},
      {"c_if_after_measure", [](Circuit& c) { c.measure(0, 0); },
       [](Circuit& c) { c.c_if_last({0}, 1); },
       "c_if_last: 마지막 instruction 이 ApplyGate/IfEq 가 아닙니다: Measure { qubit: 0, cbit: 0 }"},
      {"c_if_after_for", [](Circuit& c) { c.add_for_loop(2, {Reset{1}}); },
       [](Circuit& c) { c.c_if_last({0}, 1); },
       "c_if_last: 마지막 instruction 이 ApplyGate/IfEq 가 아닙니다: "
       "ForLoop { iterations: 2, body: [Reset { qubit: 1 }] }"},
  };
  return cases;
}

// Limits that keep counts from wrapping and walks from recursing too deep.
std::vector<FatalCase> limit_cases() {
  // 65535 is the largest accepted classical-bit index, so 65536 is the first refused.
  const std::string cbit_65536 = "classical bit 인덱스 65536 가 한계를 넘음 (최대 65535)";
  // Message for any body whose nesting depth would exceed 64.
  const std::string depth = "control-flow 중첩 깊이가 한계 64 를 넘음";
  // unitary_k32 uses a 40-qubit circuit so that 32 targets pass the range check; the expected
  // length is printed as 4^32 because 2^32 × 2^32 does not fit in u64. The nested rows show that
  // cbit limits are checked inside loop bodies, switch cases and IfEq conditions, not just at the
  // top level.
  std::vector<FatalCase> cases = {
      {"unitary_k32", [](Circuit& c) { c = circuit(40); },
       [](Circuit& c) { c.unitary(std::vector<C64>(4), iota(32)); },
       "unitary: matrix 는 2^k × 2^k 여야 함 (k=32, expected 4^32, got 4)"},
      {"measure_cbit", some_history, [](Circuit& c) { c.measure(0, 65536); }, cbit_65536},
      {"measure_cbit_max", some_history, [](Circuit& c) { c.measure(0, kU64Max); },
       "classical bit 인덱스 18446744073709551615 가 한계를 넘음 (최대 65535)"},
      {"c_if_cbit", [](Circuit& c) { c.x(0); }, [](Circuit& c) { c.c_if_last({1, 65536}, 1); },
       cbit_65536},
      {"if_else_cond", some_history,
       [](Circuit& c) { c.add_if_else({65536, 0}, 0, {}, std::nullopt); }, cbit_65536},
      {"switch_cond", some_history, [](Circuit& c) { c.add_switch({kU64Max}, {}); },
       "classical bit 인덱스 18446744073709551615 가 한계를 넘음 (최대 65535)"},
      {"while_body_measure", some_history,
       [](Circuit& c) { c.add_while_loop({0}, 1, {Measure{0, 65536}}, 5); }, cbit_65536},
      {"for_nested_condition", some_history,
       [](Circuit& c) { c.add_for_loop(1, {ForLoop{2, {if_eq({65536}, 0, Reset{0})}}}); },
       cbit_65536},
      {"switch_case_body", some_history,
       [](Circuit& c) { c.add_switch({0}, {{0, {}}, {std::nullopt, {Measure{1, 65536}}}}); },
       cbit_65536},
      {"for_depth_65", some_history, [](Circuit& c) { c.add_for_loop(1, {nested_loops(64)}); },
       depth},
      {"if_else_depth_65", some_history,
       [](Circuit& c) { c.add_if_else({0}, 1, {}, Body{nested_loops(64)}); }, depth},
      {"switch_depth_65", some_history,
       [](Circuit& c) { c.add_switch({0}, {{0, {}}, {1, {nested_loops(64)}}}); }, depth},
      {"c_if_depth_65",
       [](Circuit& c) {
         // Starts from a gate so that c_if_last has something to wrap.
         c.x(0);
         // Sixty-four wraps reach depth 64, the deepest accepted (see LargestAcceptedValues), so
         // the wrap in the call is the 65th.
         for (int i = 0; i < 64; ++i) c.c_if_last({0}, 1);
       },
       [](Circuit& c) { c.c_if_last({0}, 1); }, depth},
  };
  return cases;
}

// Each case gets a fresh 3-qubit circuit. After setup, the instruction text and n_cbits are
// snapshotted, and the call must throw FatalError with the exact message; both snapshots must
// still match afterwards. Any other exception type escapes the loop and fails the test.
void expect_refusals(const std::vector<FatalCase>& cases) {
  for (const auto& fc : cases) {
    Circuit c = circuit(3);
    fc.setup(c);
    // Rendering the whole list as text compares every field of every instruction, nested bodies
    // included.
    const std::string text_before = body_text(c.instructions);
    const uint64_t n_cbits_before = c.n_cbits;
    try {
      fc.call(c);
      // Reached only when the call returned normally.
      ADD_FAILURE() << fc.name << ": no fatal error";
    } catch (const kivo_common::FatalError& e) {
      EXPECT_EQ(std::string(e.what()), fc.message) << fc.name;
    }
    EXPECT_EQ(body_text(c.instructions), text_before) << fc.name;
    EXPECT_EQ(c.n_cbits, n_cbits_before) << fc.name;
  }
}

TEST(CircuitRefusals, FatalMessagesLeaveTheCircuitUnchanged) { expect_refusals(fatal_cases()); }
TEST(CircuitRefusals, Limits) { expect_refusals(limit_cases()); }

// Each limit is hit exactly: cbit 65535 gives n_cbits 65536, nested_loops(63) inside a for loop
// gives depth 64, and x followed by 64 wraps gives depth 64.
TEST(CircuitLimits, LargestAcceptedValues) {
  Circuit c = circuit(3);
  c.measure(0, 65535);
  EXPECT_EQ(c.n_cbits, 65536u);
  c.add_for_loop(1, {nested_loops(63)});
  EXPECT_EQ(nesting_depth(c.instructions.back()), 64u);
  c.x(0);
  for (int i = 0; i < 64; ++i) c.c_if_last({0}, 1);
  EXPECT_EQ(nesting_depth(c.instructions.back()), 64u);
}

// ---------------------------------------------------------------- builders

struct BuilderCase {
  // Builder call applied to a fresh 5-qubit circuit.
  std::function<void(Circuit&)> call;
  GateKind kind;
  std::vector<double> params;
  // Expected gate_text rendering; doubles with no fraction print with ".0", e.g. "Rz(2.0)".
  std::string gate_text;
  // Operand order as passed, so controls come first.
  std::vector<uint64_t> targets;
};

// Every gate builder appends one ApplyGate whose kind, parameters, text and targets match its row.
TEST(CircuitBuilders, GateBuildersAppendTheirKind) {
  const std::vector<BuilderCase> cases = {
      {[](Circuit& c) { c.h(1); }, GateKind::H, {}, "H", {1}},
      {[](Circuit& c) { c.x(2); }, GateKind::X, {}, "X", {2}},
      {[](Circuit& c) { c.y(3); }, GateKind::Y, {}, "Y", {3}},
      {[](Circuit& c) { c.z(4); }, GateKind::Z, {}, "Z", {4}},
      {[](Circuit& c) { c.s(0); }, GateKind::S, {}, "S", {0}},
      {[](Circuit& c) { c.sdg(1); }, GateKind::Sdg, {}, "Sdg", {1}},
      {[](Circuit& c) { c.t(2); }, GateKind::T, {}, "T", {2}},
      {[](Circuit& c) { c.tdg(3); }, GateKind::Tdg, {}, "Tdg", {3}},
      {[](Circuit& c) { c.sx(4); }, GateKind::Sx, {}, "Sx", {4}},
      {[](Circuit& c) { c.sxdg(0); }, GateKind::Sxdg, {}, "Sxdg", {0}},
      {[](Circuit& c) { c.rx(2, 0.5); }, GateKind::Rx, {0.5}, "Rx(0.5)", {2}},
      {[](Circuit& c) { c.ry(3, -1.5); }, GateKind::Ry, {-1.5}, "Ry(-1.5)", {3}},
      {[](Circuit& c) { c.rz(4, 2.0); }, GateKind::Rz, {2.0}, "Rz(2.0)", {4}},
      {[](Circuit& c) { c.p(0, 0.25); }, GateKind::P, {0.25}, "P(0.25)", {0}},
      {[](Circuit& c) { c.u2(1, 0.1, 0.2); }, GateKind::U2, {0.1, 0.2}, "U2(0.1, 0.2)", {1}},
      {[](Circuit& c) { c.u(2, 1.0, 2.0, 3.0); }, GateKind::U, {1, 2, 3}, "U(1.0, 2.0, 3.0)", {2}},
      {[](Circuit& c) { c.id(1); }, GateKind::Id, {}, "Id", {1}},
      {[](Circuit& c) { c.cx(3, 1); }, GateKind::CNOT, {}, "CNOT", {3, 1}},
      {[](Circuit& c) { c.cz(2, 0); }, GateKind::CZ, {}, "CZ", {2, 0}},
      {[](Circuit& c) { c.cy(0, 4); }, GateKind::CY, {}, "CY", {0, 4}},
      {[](Circuit& c) { c.ch(4, 3); }, GateKind::CH, {}, "CH", {4, 3}},
      {[](Circuit& c) { c.crx(1, 0, 0.5); }, GateKind::CRx, {0.5}, "CRx(0.5)", {1, 0}},
      {[](Circuit& c) { c.cry(0, 2, 1.5); }, GateKind::CRy, {1.5}, "CRy(1.5)", {0, 2}},
      {[](Circuit& c) { c.crz(3, 2, -0.5); }, GateKind::CRz, {-0.5}, "CRz(-0.5)", {3, 2}},
      {[](Circuit& c) { c.cp(4, 0, 0.75); }, GateKind::CP, {0.75}, "CP(0.75)", {4, 0}},
      {[](Circuit& c) { c.cu3(1, 2, 0.1, 0.2, 0.3); }, GateKind::CU3, {0.1, 0.2, 0.3},
       "CU3(0.1, 0.2, 0.3)", {1, 2}},
      {[](Circuit& c) { c.cu(2, 1, 1.0, 2.0, 3.0, 0.5); }, GateKind::CU, {1, 2, 3, 0.5},
       "CU(1.0, 2.0, 3.0, 0.5)", {2, 1}},
      {[](Circuit& c) { c.swap(0, 3); }, GateKind::SWAP, {}, "SWAP", {0, 3}},
      {[](Circuit& c) { c.iswap(3, 0); }, GateKind::ISwap, {}, "ISwap", {3, 0}},
      {[](Circuit& c) { c.rxx(0, 1, 0.125); }, GateKind::Rxx, {0.125}, "Rxx(0.125)", {0, 1}},
      {[](Circuit& c) { c.ryy(2, 3, 0.25); }, GateKind::Ryy, {0.25}, "Ryy(0.25)", {2, 3}},
      {[](Circuit& c) { c.rzz(3, 4, 0.375); }, GateKind::Rzz, {0.375}, "Rzz(0.375)", {3, 4}},
      {[](Circuit& c) { c.dcx(1, 4); }, GateKind::Dcx, {}, "Dcx", {1, 4}},
      {[](Circuit& c) { c.ecr(4, 1); }, GateKind::Ecr, {}, "Ecr", {4, 1}},
      {[](Circuit& c) { c.rzx(4, 2, 0.5); }, GateKind::Rzx, {0.5}, "Rzx(0.5)", {4, 2}},
      {[](Circuit& c) { c.xx_plus_yy(1, 3, 0.625); }, GateKind::XxPlusYy, {0.625},
       "XxPlusYy(0.625)", {1, 3}},
      {[](Circuit& c) { c.xx_minus_yy(3, 1, 0.25); }, GateKind::XxMinusYy, {0.25},
       "XxMinusYy(0.25)", {3, 1}},
      {[](Circuit& c) { c.ccx(4, 0, 2); }, GateKind::Toffoli, {}, "Toffoli", {4, 0, 2}},
      {[](Circuit& c) { c.cswap(2, 4, 1); }, GateKind::Fredkin, {}, "Fredkin", {2, 4, 1}},
  };
  // One row per GateKind, so adding a kind without a builder row fails here.
  ASSERT_EQ(cases.size(), kivo_core::kGateKindCount);
  for (size_t i = 0; i < cases.size(); ++i) {
    const BuilderCase& bc = cases[i];
    Circuit c = circuit(5);
    c.n_cbits = 3;
    bc.call(c);
    ASSERT_EQ(c.instructions.size(), 1u) << bc.gate_text;
    const ApplyGate* g = c.instructions[0].get_if<ApplyGate>();
    ASSERT_NE(g, nullptr) << bc.gate_text;
    EXPECT_EQ(g->gate.kind, bc.kind) << bc.gate_text;
    // Row i must be kind i, so the table follows the enum order.
    EXPECT_EQ(static_cast<size_t>(g->gate.kind), i) << "table follows kind order";
    // The gate holds four parameter slots and unused ones must be zero, e.g. Rx(0.5) stores {0.5,
    // 0, 0, 0}.
    for (size_t j = 0; j < 4; ++j)
      EXPECT_EQ(g->gate.params[j], j < bc.params.size() ? bc.params[j] : 0.0) << bc.gate_text;
    EXPECT_EQ(kivo_core::gate_text(g->gate), bc.gate_text);
    EXPECT_EQ(g->targets, bc.targets) << bc.gate_text;
    EXPECT_EQ(c.n_cbits, 3u);
  }
}

// Unitary, noise, reset and add_gate append their arguments verbatim in call order, touching
// neither n_cbits nor global_phase.
TEST(CircuitBuilders, OtherBuildersAppendWhatTheyAreGiven) {
  Circuit c = circuit(4);
  c.global_phase = 0.5;
  // A 2x2 matrix stored row-major: length 4 = 2^1 × 2^1 for one target.
  const std::vector<C64> m = {C64(0, 0), C64(1, 0), C64(1, 0), C64(0, 0)};
  c.unitary(m, {3});
  c.add_noise(NoiseChannel::bit_flip(0.01).value(), 2);
  c.add_noise_2q(identity2(), 3, 0);
  c.reset(1);
  c.add_gate(Gate::make(GateKind::Rz, {0.5}), {2});
  EXPECT_EQ(body_text(c.instructions),
            "[ApplyUnitary { matrix: [Complex { re: 0.0, im: 0.0 }, Complex { re: 1.0, im: 0.0 }, "
            "Complex { re: 1.0, im: 0.0 }, Complex { re: 0.0, im: 0.0 }], targets: [3] }, "
            "ApplyNoise { channel: BitFlip { p: 0.01 }, target: 2 }, "
            "ApplyNoise2 { channel: " + identity2().text() + ", q0: 3, q1: 0 }, "
            "Reset { qubit: 1 }, ApplyGate { gate: Rz(0.5), targets: [2] }]");
  EXPECT_EQ(c.n_cbits, 0u);
  EXPECT_EQ(c.global_phase, 0.5);
}

// ------------------------------------------------------- classical-bit count

TEST(CircuitCbits, MeasureAndMeasureAll) {
  // measure raises n_cbits to cbit + 1 and never lowers it: cbit 9 gives 10, and a later cbit 3
  // leaves 10.
  Circuit c = circuit(1);
  c.measure(0, 9);
  EXPECT_EQ(c.n_cbits, 10u);
  c.measure(0, 3);
  EXPECT_EQ(c.n_cbits, 10u);

  // measure_all raises n_cbits to n_qubits (5) only when it is smaller: 2 becomes 5, while 8 and 5
  // stay. Each call appends a single MeasureAll.
  for (auto [before, after] : std::vector<std::pair<uint64_t, uint64_t>>{{2, 5}, {8, 8}, {5, 5}}) {
    Circuit m = circuit(5);
    m.n_cbits = before;
    m.measure_all();
    EXPECT_EQ(m.n_cbits, after);
    EXPECT_EQ(body_text(m.instructions), "[MeasureAll]");
  }
}

// The result of the control-flow builders is the largest of the old count,
// the largest condition bit + 1, the largest body bit + 1 and, when a body
// holds a MeasureAll, n_qubits.
TEST(CircuitCbits, ControlFlowBuilders) {
  struct Case {
    std::string name;
    uint64_t n_qubits, n_cbits;
    std::function<void(Circuit&)> call;
    uint64_t expected;
  };
  // Copied into the lambdas that need an ApplyGate inside a body.
  const Instruction x = gate(GateKind::X, {0});
  // Worked rows: if_else_measure takes max(cond 4 + 1, measure 6 + 1) = 7; while_body finds a
  // MeasureAll in a nested else branch and yields n_qubits = 6; switch_cases takes the inner
  // WhileLoop condition 11 + 1 = 12; empty conditions and bodies leave 0.
  const std::vector<Case> cases = {
      {"if_else_measure", 2, 0,
       [](Circuit& c) { c.add_if_else({4, 1}, 0, {Measure{0, 6}}, std::nullopt); }, 7},
      {"if_else_cond_only", 2, 0, [](Circuit& c) { c.add_if_else({4, 1}, 0, {}, std::nullopt); }, 5},
      {"if_else_nested_measure_all", 2, 0,
       [](Circuit& c) { c.add_if_else({0}, 1, {ForLoop{2, {MeasureAll{}}}}, std::nullopt); }, 2},
      {"if_else_else_branch", 2, 0,
       [](Circuit& c) { c.add_if_else({0}, 1, {Reset{0}}, Body{Measure{1, 9}}); }, 10},
      {"measure_all_below_count", 3, 8,
       [](Circuit& c) { c.add_if_else({0}, 1, {MeasureAll{}}, std::nullopt); }, 8},
      {"for_if_eq", 2, 0, [x](Circuit& c) { c.add_for_loop(3, {if_eq({12}, 1, x)}); }, 13},
      {"for_never_lowers", 2, 20, [](Circuit& c) { c.add_for_loop(3, {Measure{0, 1}}); }, 20},
      {"for_empty", 2, 0, [](Circuit& c) { c.add_for_loop(0, {}); }, 0},
      {"while_empty_condition", 2, 0, [](Circuit& c) { c.add_while_loop({}, 0, {}, 10); }, 0},
      {"while_body", 6, 1,
       [](Circuit& c) { c.add_while_loop({2}, 1, {IfElse{{}, 0, {}, Body{MeasureAll{}}}}, 10); }, 6},
      {"switch_64", 2, 0, [](Circuit& c) { c.add_switch(iota(64), {}); }, 64},
      {"switch_cases", 4, 0,
       [x](Circuit& c) {
         c.add_switch({1}, {{0, {x}}, {1, {WhileLoop{{3, 11}, 0, {}, 1}}}, {std::nullopt, {Measure{0, 5}}}});
       },
       12},
      {"switch_default_measure_all", 4, 0,
       [](Circuit& c) { c.add_switch({1}, {{0, {}}, {std::nullopt, {Switch{{}, {{0, {MeasureAll{}}}}}}}}); },
       4},
  };
  for (const auto& tc : cases) {
    Circuit c = circuit(tc.n_qubits);
    c.n_cbits = tc.n_cbits;
    tc.call(c);
    // Each control-flow builder appends exactly one instruction, however deep its body.
    EXPECT_EQ(c.instructions.size(), 1u) << tc.name;
    EXPECT_EQ(c.n_cbits, tc.expected) << tc.name;
  }
}

// Conditions, values, bodies, iteration limits and case lists are stored as given, with a None
// case key rendering as the default case.
TEST(CircuitCbits, ControlFlowKeepsItsArguments) {
  Circuit c = circuit(2);
  c.add_if_else({0}, 1, {Reset{0}}, std::nullopt);
  c.add_while_loop({0}, 1, {Measure{0, 0}}, 100);
  c.add_for_loop(3, {gate(GateKind::H, {0})});
  c.add_switch({0, 1}, {{0, {gate(GateKind::X, {0})}}, {std::nullopt, {}}});
  EXPECT_EQ(body_text(c.instructions),
            "[IfElse { cbit_indices: [0], value: 1, then_body: [Reset { qubit: 0 }], else_body: None }, "
            "WhileLoop { cbit_indices: [0], value: 1, body: [Measure { qubit: 0, cbit: 0 }], max_iters: 100 }, "
            "ForLoop { iterations: 3, body: [ApplyGate { gate: H, targets: [0] }] }, "
            "Switch { cbit_indices: [0, 1], cases: [(Some(0), [ApplyGate { gate: X, targets: [0] }]), "
            "(None, [])] }]");
}

// c_if_last replaces the last instruction with an IfEq wrapping it, and wrapping an IfEq nests it.
// n_cbits follows the largest condition bit: {0} gives 1, then {70} gives 71.
TEST(CircuitCIfLast, WrapsAndNests) {
  Circuit c = circuit(1);
  c.x(0);
  c.c_if_last({0}, 1);
  ASSERT_EQ(c.instructions.size(), 1u);
  EXPECT_EQ(instruction_text(c.instructions[0]),
            "IfEq { cbit_indices: [0], value: 1, body: ApplyGate { gate: X, targets: [0] } }");
  EXPECT_EQ(c.n_cbits, 1u);

  c.c_if_last({70}, 0);
  ASSERT_EQ(c.instructions.size(), 1u);
  EXPECT_EQ(instruction_text(c.instructions[0]),
            "IfEq { cbit_indices: [70], value: 0, body: IfEq { cbit_indices: [0], value: 1, "
            "body: ApplyGate { gate: X, targets: [0] } } }");
  EXPECT_EQ(c.n_cbits, 71u);

  // Only the last instruction is replaced; a smaller condition never lowers.
  c.h(0);
  // Condition bits {3, 2} would need only 4 cbits, below the current 71, so the count stays.
  c.c_if_last({3, 2}, 2);
  ASSERT_EQ(c.instructions.size(), 2u);
  EXPECT_EQ(instruction_text(c.instructions[1]),
            "IfEq { cbit_indices: [3, 2], value: 2, body: ApplyGate { gate: H, targets: [0] } }");
  EXPECT_EQ(c.n_cbits, 71u);
}

// Exactly 64 condition bits fit the u64 packing, so an all-ones value is accepted and n_cbits
// becomes 64.
TEST(CircuitCIfLast, SixtyFourBitsAccepted) {
  Circuit c = circuit(1);
  c.x(0);
  c.c_if_last(iota(64), kU64Max);
  EXPECT_EQ(c.n_cbits, 64u);
  EXPECT_TRUE(c.instructions[0].is<IfEq>());
}

// ------------------------------------------------------------------- scans

TEST(CircuitScans, HasDynamic) {
  const Instruction h = gate(GateKind::H, {0});
  const Instruction cx = gate(GateKind::CNOT, {0, 1});
  const Instruction noise = ApplyNoise{NoiseChannel::depolarizing(0.1).value(), 0};
  const Instruction m = Measure{0, 0};
  const Instruction all = MeasureAll{};
  struct Case {
    std::string name;
    Body body;
    bool dynamic;
  };
  // Measurements only at the end (Measure or MeasureAll) and noise anywhere stay static. Any
  // measurement followed by another instruction is dynamic, even when that instruction is noise or
  // MeasureAll. Reset and every control-flow kind are dynamic even when empty.
  const std::vector<Case> cases = {
      {"empty", {}, false},
      {"static_end", {h, cx, m, m}, false},
      {"measure_then_gate", {m, h}, true},
      {"measure_then_measure_all", {m, all}, true},
      {"measure_all_alone", {all}, false},
      {"measure_all_then_measure", {all, m}, true},
      {"noise", {h, noise, h}, false},
      {"unitary_noise2_end", {ApplyUnitary{std::vector<C64>(4), {0}}, ApplyNoise2{identity2(), 0, 1}, all},
       false},
      {"measure_then_noise", {h, m, m, noise}, true},
      {"reset", {h, Reset{0}}, true},
      {"if_eq", {if_eq({0}, 1, h)}, true},
      {"if_else", {IfElse{{}, 0, {}, std::nullopt}}, true},
      {"while", {WhileLoop{{}, 0, {}, 0}}, true},
      {"for", {ForLoop{0, {}}}, true},
      {"switch", {Switch{{}, {}}}, true},
  };
  for (const auto& tc : cases) {
    Circuit c = circuit(2);
    c.instructions = tc.body;
    EXPECT_EQ(c.has_dynamic(), tc.dynamic) << tc.name;
  }
}

// The largest cbit comes from Measure cbits and condition indices, searched through every nested
// body. MeasureAll and qubit operands add nothing, and a body with none gives nullopt.
TEST(CircuitScans, MaxCbit) {
  const Instruction h = gate(GateKind::H, {0});
  struct Case {
    std::string name;
    Body body;
    std::optional<uint64_t> max;
  };
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"no_cbits", {h, MeasureAll{}, Reset{9}, ApplyNoise2{identity2(), 7, 8}}, std::nullopt},
      {"measure", {Measure{4, 2}, Measure{1, 1}}, 2},
      {"if_eq_body", {if_eq({1}, 0, if_eq({6, 3}, 0, h))}, 6},
      {"if_else_else", {IfElse{{1}, 0, {Measure{0, 2}}, Body{Measure{0, 8}}}}, 8},
      {"while_cond", {WhileLoop{{9, 4}, 0, {Measure{0, 2}}, 1}}, 9},
      {"for_body", {ForLoop{5, {Measure{0, 11}}}}, 11},
      {"switch_case", {Switch{{1}, {{0, {}}, {std::nullopt, {ForLoop{1, {Measure{0, 30}}}}}}}}, 30},
      {"empty_conditions", {IfElse{{}, 0, {}, std::nullopt}, Switch{{}, {}}}, std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(scan_body_max_cbit(tc.body), tc.max) << tc.name;
}

// The largest qubit comes from qubit operands only. A Measure contributes its qubit and not its
// cbit, condition bits such as 50 are ignored, and MeasureAll adds nothing.
TEST(CircuitScans, MaxQubit) {
  struct Case {
    std::string name;
    Body body;
    std::optional<uint64_t> max;
  };
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"measure_all", {MeasureAll{}, ForLoop{1, {}}}, std::nullopt},
      {"gate", {gate(GateKind::Toffoli, {3, 7, 1})}, 7},
      {"unitary", {ApplyUnitary{std::vector<C64>(16), {5, 2}}}, 5},
      {"noise", {ApplyNoise{NoiseChannel::bit_flip(0.5).value(), 4}}, 4},
      {"noise2", {ApplyNoise2{identity2(), 6, 2}}, 6},
      {"measure_not_cbit", {Measure{3, 99}}, 3},
      {"reset", {Reset{8}, Reset{2}}, 8},
      {"nested", {Reset{1}, if_eq({50}, 0, IfElse{{}, 0, {}, Body{Switch{{}, {{0, {Measure{12, 0}}}}}}})},
       12},
  };
  for (const auto& tc : cases) EXPECT_EQ(scan_body_max_qubit(tc.body), tc.max) << tc.name;
}

// MeasureAll counts for both predicates. Else branches, loop bodies and every switch case are
// searched, and an IfElse with no else branch adds nothing.
TEST(CircuitScans, BodyHasMeasure) {
  const Instruction h = gate(GateKind::H, {0});
  struct Case {
    std::string name;
    Instruction ins;
    bool measure_all, measure;
  };
  const std::vector<Case> cases = {
      {"gate", h, false, false},
      {"measure_all", MeasureAll{}, true, true},
      {"measure", Measure{0, 0}, false, true},
      {"reset", Reset{0}, false, false},
      {"if_eq", if_eq({0}, 1, Measure{0, 1}), false, true},
      {"if_else_else", IfElse{{}, 0, {h}, Body{h, MeasureAll{}}}, true, true},
      {"if_else_none", IfElse{{}, 0, {h}, std::nullopt}, false, false},
      {"while_for", WhileLoop{{}, 0, {ForLoop{1, {MeasureAll{}}}}, 1}, true, true},
      {"for_empty", ForLoop{1, {}}, false, false},
      {"switch_second_case", Switch{{}, {{0, {h}}, {std::nullopt, {Measure{1, 0}}}}}, false, true},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(body_has_measure_all(tc.ins), tc.measure_all) << tc.name;
    EXPECT_EQ(body_has_measure(tc.ins), tc.measure) << tc.name;
  }
}

// With true, noise, two-qubit noise, reset or any measurement, nested or not, gives true; with
// false, only Measure or MeasureAll does. Gates and control flow alone give false either way.
TEST(CircuitScans, TrajectoriesDraw) {
  const Instruction h = gate(GateKind::H, {0});
  const Instruction noise = ApplyNoise{NoiseChannel::bit_flip(0.5).value(), 0};
  struct Case {
    std::string name;
    Body body;
    bool pure_state, density;
  };
  const std::vector<Case> cases = {
      {"empty", {}, false, false},
      {"gates_in_loops", {h, ForLoop{3, {h, if_eq({0}, 1, h)}}, Switch{{0}, {{0, {h}}}}}, false, false},
      {"noise", {h, noise}, true, false},
      {"noise2", {ApplyNoise2{identity2(), 0, 1}}, true, false},
      {"reset", {Reset{1}, h}, true, false},
      {"measure", {Measure{0, 0}, h}, true, true},
      {"measure_all", {h, MeasureAll{}}, true, true},
      {"nested_measure", {WhileLoop{{0}, 1, {ForLoop{1, {IfElse{{}, 0, {h}, Body{Measure{1, 0}}}}}}, 4}}, true,
       true},
      {"nested_reset", {Switch{{}, {{std::nullopt, {Reset{0}}}}}}, true, false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(trajectories_draw(tc.body, true), tc.pure_state) << tc.name;
    EXPECT_EQ(trajectories_draw(tc.body, false), tc.density) << tc.name;
  }
}

}  // namespace
}  // namespace kivo_simulator
