/*
 * Tests for the instruction types: the text form of each variant, how copies behave, and how
 * nesting depth is counted. Small helpers build instructions, which convert implicitly through
 * Instruction's forwarding constructor. Text tests compare instruction_text and body_text against
 * literal strings. Copy tests change or destroy one side and check the other side, except for
 * Custom noise channels, where the copy and the original must hold the same Kraus list. Depth
 * tests cover mixed control flow and a 1000-level chain.
 */
#include "simulator/instruction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace kivo_simulator {
namespace {

using kivo_core::GateKind;
using kivo_core::Kraus2;
using kivo_core::Kraus4;

// Builds an ApplyGate through Gate::make. ps stays empty for gates that take no parameter, and one
// or two values are passed for Rz or U2.
Instruction gate(GateKind k, std::vector<uint64_t> targets, std::initializer_list<double> ps = {}) {
  return ApplyGate{Gate::make(k, ps), std::move(targets)};
}

// The body is moved into a Box, so the IfEq owns a heap copy and copying the IfEq copies that body
// too.
Instruction if_eq(std::vector<uint64_t> bits, uint64_t value, Instruction body) {
  return IfEq{std::move(bits), value, Box<Instruction>(std::move(body))};
}

NoiseChannel custom1() {
  const double r = std::sqrt(0.5);
  Kraus2 a = {C64(r, 0), C64(0, 0), C64(0, 0), C64(r, 0)};
  Kraus2 b = {C64(0, 0), C64(r, 0), C64(r, 0), C64(0, 0)};
  return NoiseChannel::custom({a, b}).value();
}

// A single 4x4 identity operator. Its row-major diagonal sits at i*4+i, that is entries 0, 5, 10
// and 15.
NoiseChannel2 identity2() {
  Kraus4 id{};
  for (int i = 0; i < 4; ++i) id[i * 4 + i] = C64(1, 0);
  return NoiseChannel2::custom({id}).value();
}

// Returns the address of a Custom channel's shared Kraus list, so tests can compare identity
// across copies. Callers pass only ApplyNoise or ApplyNoise2 instructions that hold Custom
// channels.
const void* kraus_list(const Instruction& ins) {
  if (auto* n = ins.get_if<ApplyNoise>())
    return std::get<NoiseChannel::Custom>(n->channel.variant()).kraus_ops.get();
  return ins.get_if<ApplyNoise2>()->channel.custom_value().kraus_ops.get();
}

// name labels a failing case in the test output, since all cases run inside one test.
struct TextCase {
  std::string name;
  Instruction ins;
  std::string text;
};

// Edge cases include an empty cbit list, an empty Switch, and else_body None versus Some([]). They
// also include nested IfEq bodies printed inline and uint64 maximum values printed as full
// decimals.
TEST(InstructionText, EveryVariant) {
  const std::string x0 = "ApplyGate { gate: X, targets: [0] }";
  std::vector<TextCase> cases = {
      {"gate", gate(GateKind::CNOT, {0, 1}), "ApplyGate { gate: CNOT, targets: [0, 1] }"},
      {"gate_param", gate(GateKind::Rz, {2}, {0.5}), "ApplyGate { gate: Rz(0.5), targets: [2] }"},
      {"unitary",
       ApplyUnitary{{C64(0, 0), C64(1, 0), C64(1, 0), C64(0, 0)}, {3}},
       "ApplyUnitary { matrix: [Complex { re: 0.0, im: 0.0 }, Complex { re: 1.0, im: 0.0 }, "
       "Complex { re: 1.0, im: 0.0 }, Complex { re: 0.0, im: 0.0 }], targets: [3] }"},
      {"noise", ApplyNoise{NoiseChannel::bit_flip(0.01).value(), 0},
       "ApplyNoise { channel: BitFlip { p: 0.01 }, target: 0 }"},
      {"noise_one", ApplyNoise{NoiseChannel::bit_flip(1.0).value(), 4},
       "ApplyNoise { channel: BitFlip { p: 1.0 }, target: 4 }"},
      {"measure", Measure{0, 2}, "Measure { qubit: 0, cbit: 2 }"},
      {"measure_all", MeasureAll{}, "MeasureAll"},
      {"reset", Reset{1}, "Reset { qubit: 1 }"},
      {"if_eq", if_eq({0, 1}, 3, gate(GateKind::X, {2})),
       "IfEq { cbit_indices: [0, 1], value: 3, body: ApplyGate { gate: X, targets: [2] } }"},
      {"if_eq_nested", if_eq({5}, 0, if_eq({}, 1, gate(GateKind::X, {0}))),
       "IfEq { cbit_indices: [5], value: 0, body: IfEq { cbit_indices: [], value: 1, body: " + x0 +
           " } }"},
      {"if_else_none", IfElse{{0}, 1, {Reset{0}}, std::nullopt},
       "IfElse { cbit_indices: [0], value: 1, then_body: [Reset { qubit: 0 }], else_body: None }"},
      {"if_else_some", IfElse{{0}, 1, {}, Body{Reset{0}, MeasureAll{}}},
       "IfElse { cbit_indices: [0], value: 1, then_body: [], "
       "else_body: Some([Reset { qubit: 0 }, MeasureAll]) }"},
      {"if_else_empty_else", IfElse{{}, 0, {}, Body{}},
       "IfElse { cbit_indices: [], value: 0, then_body: [], else_body: Some([]) }"},
      {"while", WhileLoop{{0}, 1, {Measure{0, 0}}, 100},
       "WhileLoop { cbit_indices: [0], value: 1, body: [Measure { qubit: 0, cbit: 0 }], "
       "max_iters: 100 }"},
      {"for", ForLoop{3, {gate(GateKind::H, {0})}},
       "ForLoop { iterations: 3, body: [ApplyGate { gate: H, targets: [0] }] }"},
      {"switch", Switch{{0, 1}, {{0, {gate(GateKind::X, {0})}}, {std::nullopt, {}}}},
       "Switch { cbit_indices: [0, 1], cases: [(Some(0), [" + x0 + "]), (None, [])] }"},
      {"switch_empty", Switch{{}, {}}, "Switch { cbit_indices: [], cases: [] }"},
      {"u64_max", IfElse{{63}, std::numeric_limits<uint64_t>::max(), {}, std::nullopt},
       "IfElse { cbit_indices: [63], value: 18446744073709551615, then_body: [], else_body: None }"},
      {"u64_max_fields",
       WhileLoop{{}, 0, {}, std::numeric_limits<uint64_t>::max()},
       "WhileLoop { cbit_indices: [], value: 0, body: [], max_iters: 18446744073709551615 }"},
  };
  for (const auto& c : cases) EXPECT_EQ(instruction_text(c.ins), c.text) << c.name;
}

// Real numbers keep the sign of -0.0 and print whole values with ".0". 1e-5 and 2.5e20 print in
// exponent form while 0.0001 stays decimal. NaN prints as "NaN" and negative infinity as "-inf".
TEST(InstructionText, RealNumberForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(instruction_text(gate(GateKind::Rz, {0}, {-0.0})),
            "ApplyGate { gate: Rz(-0.0), targets: [0] }");
  EXPECT_EQ(instruction_text(gate(GateKind::U2, {1}, {2.0, 1e-5})),
            "ApplyGate { gate: U2(2.0, 1e-5), targets: [1] }");
  EXPECT_EQ(instruction_text(ApplyUnitary{{C64(1e-5, nan), C64(-0.0, 1.0), C64(2.5e20, -1.5),
                                           C64(0.0001, -INFINITY)},
                                          {7}}),
            "ApplyUnitary { matrix: [Complex { re: 1e-5, im: NaN }, Complex { re: -0.0, im: 1.0 }, "
            "Complex { re: 2.5e20, im: -1.5 }, Complex { re: 0.0001, im: -inf }], targets: [7] }");
  EXPECT_EQ(instruction_text(ApplyNoise{NoiseChannel::generalized_amplitude_damping(0.5, 0.25).value(), 2}),
            "ApplyNoise { channel: GeneralizedAmplitudeDamping { gamma: 0.5, p: 0.25 }, target: 2 }");
}

// The operator text is written out here independently: rows of complex
// records, operators in a list.
TEST(InstructionText, CustomChannelsWriteOutTheirOperators) {
  // Text of one complex record, so the expected operator strings below are built without calling
  // the printer.
  auto cx = [](const std::string& re, const std::string& im) {
    return "Complex { re: " + re + ", im: " + im + " }";
  };
  std::string rows;
  // Builds the four rows of the 4x4 identity: "1.0" where r == c, with rows separated by ", ". The
  // whole list is then one operator inside kraus_ops.
  for (int r = 0; r < 4; ++r) {
    rows += r ? ", [" : "[";
    for (int c = 0; c < 4; ++c) rows += (c ? ", " : "") + cx(r == c ? "1.0" : "0.0", "0.0");
    rows += "]";
  }
  EXPECT_EQ(instruction_text(ApplyNoise2{identity2(), 0, 1}),
            "ApplyNoise2 { channel: Custom { kraus_ops: [[" + rows + "]] }, q0: 0, q1: 1 }");

  const std::string r = "0.7071067811865476";  // sqrt(0.5) in shortest form
  const std::string z = cx("0.0", "0.0");
  // a and b are the two custom1 operators written as 2x2 rows: sqrt(0.5) on the diagonal for a,
  // and off the diagonal for b.
  const std::string a = "[[" + cx(r, "0.0") + ", " + z + "], [" + z + ", " + cx(r, "0.0") + "]]";
  const std::string b = "[[" + z + ", " + cx(r, "0.0") + "], [" + cx(r, "0.0") + ", " + z + "]]";
  EXPECT_EQ(instruction_text(ApplyNoise{custom1(), 3}),
            "ApplyNoise { channel: Custom { kraus_ops: [" + a + ", " + b + "] }, target: 3 }");
}

TEST(InstructionText, BodyText) {
  EXPECT_EQ(body_text({}), "[]");
  EXPECT_EQ(body_text({MeasureAll{}, Reset{2}}), "[MeasureAll, Reset { qubit: 2 }]");
}

// Each original is copied to the heap and copied again, then the heap holder is destroyed. The
// text is captured first so the copy's text can be checked after the destruction.
TEST(InstructionCopy, CustomChannelsShareTheirKrausList) {
  std::vector<Instruction> originals = {ApplyNoise{custom1(), 0}, ApplyNoise2{identity2(), 1, 0}};
  for (auto& original : originals) {
    auto held = std::make_unique<Instruction>(original);
    const std::string text = instruction_text(*held);
    Instruction copy = *held;
    EXPECT_EQ(kraus_list(copy), kraus_list(*held));
    held.reset();
    // Still alive through `copy` (and `original`): same list, same text.
    EXPECT_EQ(kraus_list(copy), kraus_list(original));
    EXPECT_EQ(instruction_text(copy), text);
  }
  // The copy alone keeps the list alive once every other holder is gone.
  auto first = std::make_unique<Instruction>(ApplyNoise{custom1(), 0});
  // copy is the second holder. The weak_ptr watches the list without keeping it alive, so expiry
  // and use_count show how many instructions still hold it.
  Instruction copy = *first;
  std::weak_ptr<const std::vector<Kraus2>> watch =
      std::get<NoiseChannel::Custom>(copy.get_if<ApplyNoise>()->channel.variant()).kraus_ops;
  // After this reset only copy holds the list, so use_count is 1 and size is 2 (the two custom1
  // operators).
  first.reset();
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(watch.lock()->size(), 2u);
  EXPECT_EQ(watch.use_count(), 1);
}

// Changes to the copy (a grown then_body, an else_body set to Some([])) must leave the original's
// text unchanged.
TEST(InstructionCopy, BodiesAreDeepCopies) {
  Instruction if_else = IfElse{{0}, 1, {Reset{0}}, std::nullopt};
  Instruction if_else_copy = if_else;
  EXPECT_FALSE(if_else_copy.get_if<IfElse>()->else_body.has_value());
  if_else_copy.get_if<IfElse>()->then_body.push_back(MeasureAll{});
  if_else_copy.get_if<IfElse>()->else_body = Body{};
  EXPECT_EQ(instruction_text(if_else),
            "IfElse { cbit_indices: [0], value: 1, then_body: [Reset { qubit: 0 }], else_body: None }");

  Instruction nested = if_eq({0}, 1, if_eq({1}, 0, gate(GateKind::X, {2})));
  const std::string nested_text = instruction_text(nested);
  Instruction nested_copy = nested;
  EXPECT_EQ(instruction_text(nested_copy), nested_text);
  // Reaches two Box levels into the copy and changes the innermost gate and the inner cbit list.
  // The original's text must not move.
  IfEq& inner = *nested_copy.get_if<IfEq>()->body->get_if<IfEq>();
  inner.body->get_if<ApplyGate>()->targets[0] = 9;
  inner.cbit_indices.push_back(4);
  EXPECT_EQ(instruction_text(nested), nested_text);
  // The outer Boxes of original and copy point to different Instructions.
  EXPECT_NE(&*nested.get_if<IfEq>()->body, &*nested_copy.get_if<IfEq>()->body);

  Instruction sw = Switch{{0}, {{1, {Reset{0}}}, {std::nullopt, {}}}};
  const std::string sw_text = instruction_text(sw);
  Instruction sw_copy = sw;
  // Replaces a body instruction and turns the None case label into 7, both only in the copy.
  sw_copy.get_if<Switch>()->cases[0].second[0] = MeasureAll{};
  sw_copy.get_if<Switch>()->cases[1].first = 7;
  EXPECT_EQ(instruction_text(sw), sw_text);
  EXPECT_NE(instruction_text(sw_copy), sw_text);
}

// Depth is 0 for plain instructions and 1 plus the deepest body instruction for control flow. An
// empty body still gives 1.
TEST(NestingDepth, CountsControlFlowLevels) {
  const Instruction x = gate(GateKind::X, {0});
  struct Case {
    Instruction ins;
    size_t depth;
  };
  // The last case is ForLoop 4 > WhileLoop 3 > Switch 2 > IfEq 1 > gate 0, and the earlier x in
  // the ForLoop body adds nothing.
  std::vector<Case> cases = {
      {x, 0},
      {MeasureAll{}, 0},
      {if_eq({0}, 1, x), 1},
      {if_eq({0}, 1, if_eq({1}, 1, x)), 2},
      {IfElse{{}, 0, {}, std::nullopt}, 1},
      {ForLoop{1, {}}, 1},
      {IfElse{{}, 0, {x}, Body{ForLoop{2, {x}}}}, 2},
      {ForLoop{1, {x, WhileLoop{{}, 0, {Switch{{}, {{std::nullopt, {}}, {0, {if_eq({0}, 0, x)}}}}}, 1}}},
       4},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(nesting_depth(cases[i].ins), cases[i].depth) << i;

  EXPECT_EQ(body_nesting_depth({}), 0u);
  // A body's depth is the deepest of its instructions: x is 0, the empty ForLoop is 1 and the
  // double IfEq is 2, so the result is 2.
  EXPECT_EQ(body_nesting_depth({x, ForLoop{1, {}}, if_eq({0}, 1, if_eq({0}, 1, x))}), 2u);
}

// nesting_depth reports 1000 here, far beyond kMaxNestingDepth (64); it does not cap the count.
TEST(NestingDepth, DeepChains) {
  Instruction chain = gate(GateKind::X, {0});
  // Each pass moves the current chain into the body of a new one-iteration ForLoop before
  // assigning it back, adding one level.
  for (int i = 0; i < 1000; ++i) chain = Instruction(ForLoop{1, {std::move(chain)}});
  EXPECT_EQ(nesting_depth(chain), 1000u);
}

}  // namespace
}  // namespace kivo_simulator
