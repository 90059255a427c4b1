/*
 * Tests dispatch_instruction and pack_condition on small states. Most tests run instructions
 * through a Shot, which holds a state, a classical-bit buffer and a generator seeded with 42. They
 * check the outcome through amplitudes, the Ry angle read back from one qubit, the buffer
 * contents, and how many draws the generator made. The nesting tests build deep stacks of control
 * flow with nest, and run one of them on a thread with a small stack.
 */
#include "simulator/sv_interpreter.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <optional>
#include <vector>

#include "common/error.h"

namespace kivo_simulator {
namespace {

using kivo_common::RunRng;
using kivo_core::GateKind;
using kivo_core::StateVector;

Instruction ry(uint64_t q, double theta) { return ApplyGate{Gate::make(GateKind::Ry, {theta}), {q}}; }
Instruction x(uint64_t q) { return ApplyGate{Gate::make(GateKind::X), {q}}; }
Instruction h(uint64_t q) { return ApplyGate{Gate::make(GateKind::H), {q}}; }

// On one qubit, Ry rotations add up: Ry(t)|0> = (cos t/2, sin t/2). The
// total angle applied so far is read back from the state.
double total_ry_angle(const StateVector<double>& s) {
  // atan2(sin t/2, cos t/2) gives t/2, so doubling it gives t. For example, two Ry(0.1) leave (cos
  // 0.1, sin 0.1), which reads back as 0.2. This holds only while both amplitudes are real and t
  // stays within (-2π, 2π].
  return 2 * std::atan2(s.amplitudes[1].real(), s.amplitudes[0].real());
}

struct Shot {
  StateVector<double> state;
  std::vector<uint8_t> cbits;
  // The seed 42 is the one the expect_draws calls below pass in.
  RunRng rng = RunRng::from_seed(42);

  Shot(uint64_t n_qubits, std::vector<uint8_t> bits)
      : state(StateVector<double>::new_state(n_qubits)), cbits(std::move(bits)) {}
  void run(const Instruction& ins) { dispatch_instruction<double>(ins, state, cbits, rng); }
};

// The generator has made exactly `k` 64-bit draws since it was seeded.
void expect_draws(RunRng& used, uint64_t seed, int k) {
  // The fresh generator skips k draws, and then its next draw is compared with the used one's next
  // draw. The two match when the used generator has made exactly k draws.
  RunRng fresh = RunRng::from_seed(seed);
  for (int i = 0; i < k; ++i) fresh.next_u64();
  EXPECT_EQ(used.next_u64(), fresh.next_u64());
}

TEST(PackCondition, FirstListedIndexIsLeastSignificant) {
  // The first listed index fills bit 0. For example, {0, 2} packs c0 = 0 into bit 0 and c2 = 1
  // into bit 1, giving 2. Indices past the buffer, such as 5 and 3, read as 0, so {5, 1} gives 2.
  const std::vector<uint8_t> bits = {0, 1, 1};  // c0 = 0, c1 = 1, c2 = 1
  struct Case {
    std::vector<uint64_t> indices;
    uint64_t want;
  };
  const Case cases[] = {
      {{}, 0}, {{2, 0}, 1}, {{0, 2}, 2}, {{1, 2}, 3}, {{2, 2, 2}, 7}, {{5, 1}, 2}, {{3}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(pack_condition(c.indices, bits), c.want);
  EXPECT_EQ(pack_condition(std::vector<uint64_t>{0, 1}, {}), 0u);  // n_cbits 0
  // 64 copies of index 1 (c1 = 1) set every bit of the result. A 65th index no longer fits in 64
  // bits and throws.
  const std::vector<uint64_t> all64(64, 1);
  EXPECT_EQ(pack_condition(all64, bits), ~uint64_t{0});
  EXPECT_THROW(pack_condition(std::vector<uint64_t>(65, 1), bits), kivo_common::FatalError);
}

TEST(Interpreter, IfEqOnTwoBitsRunsOnlyForItsValue) {
  // [2, 0] == 1 means classical bit 2 is 1 and bit 0 is 0.
  const Instruction ins = IfEq{{2, 0}, 1, Box<Instruction>(x(0))};
  struct Case {
    std::vector<uint8_t> bits;
    bool runs;
  };
  // Bit c1 is not part of the condition. {0, 1, 1} still packs c2 = 1 and c0 = 0 into 1, so its
  // body runs.
  const Case cases[] = {{{0, 0, 1}, true}, {{1, 0, 1}, false}, {{1, 0, 0}, false}, {{0, 1, 1}, true},
                        {{0, 0, 0}, false}};
  for (const auto& c : cases) {
    Shot shot(1, c.bits);
    shot.run(ins);
    EXPECT_EQ(shot.state.amplitudes[1].real(), c.runs ? 1.0 : 0.0);
  }
}

TEST(Interpreter, IfEqChainTestsEveryLink) {
  // The outer link tests c0 == 1 and the inner link tests c1 == 0, so x runs only for b0 = 1 and
  // b1 = 0.
  const Instruction chain = IfEq{{0}, 1, Box<Instruction>(IfEq{{1}, 0, Box<Instruction>(x(0))})};
  for (uint8_t b0 : {0, 1}) {
    for (uint8_t b1 : {0, 1}) {
      Shot shot(1, {b0, b1});
      shot.run(chain);
      EXPECT_EQ(shot.state.amplitudes[1].real(), (b0 == 1 && b1 == 0) ? 1.0 : 0.0);
    }
  }
}

TEST(Interpreter, IfElseTakesOneBranch) {
  const Instruction both = IfElse{{0}, 1, {ry(0, 0.5)}, Body{ry(0, 0.25)}};
  const Instruction then_only = IfElse{{0}, 1, {ry(0, 0.5)}, std::nullopt};
  struct Case {
    const Instruction* ins;
    uint8_t bit;
    double angle;
  };
  // then_only with bit 0 has no else branch, so no rotation runs and the angle stays 0.
  const Case cases[] = {{&both, 1, 0.5}, {&both, 0, 0.25}, {&then_only, 1, 0.5}, {&then_only, 0, 0.0}};
  for (const auto& c : cases) {
    Shot shot(1, {c.bit});
    shot.run(*c.ins);
    EXPECT_NEAR(total_ry_angle(shot.state), c.angle, 1e-12);
  }
}

TEST(Interpreter, WhileLoopStopsSilentlyAtItsCap) {
  for (uint64_t cap : {0, 1, 5}) {
    Shot shot(1, {0});
    // The body never writes c0, so c0 == 0 holds every round and only the cap stops the loop. Cap
    // 0 runs no round at all.
    shot.run(WhileLoop{{0}, 0, {ry(0, 0.1)}, cap});  // condition stays true
    EXPECT_NEAR(total_ry_angle(shot.state), 0.1 * static_cast<double>(cap), 1e-12);
  }
}

TEST(Interpreter, WhileLoopRePacksTheConditionEachRound) {
  // Round 1 flips the qubit and measures 1 into c0, which ends the loop.
  Shot shot(1, {0});
  shot.run(WhileLoop{{0}, 0, {x(0), Measure{0, 0}}, 10});
  EXPECT_EQ(shot.cbits[0], 1);
  EXPECT_EQ(shot.state.amplitudes[1].real(), 1.0);
  // Only one round ran: it had one measurement, which took one draw, and the qubit was flipped
  // once.
  expect_draws(shot.rng, 42, 1);
}

TEST(Interpreter, ForLoopRunsItsBodyIterationsTimes) {
  for (uint64_t n : {0, 1, 4}) {
    Shot shot(1, {});
    shot.run(ForLoop{n, {ry(0, 0.1), ry(0, 0.05)}});
    EXPECT_NEAR(total_ry_angle(shot.state), 0.15 * static_cast<double>(n), 1e-12);
  }
}

TEST(Interpreter, SwitchTakesFirstMatchElseTheLastDefault) {
  // (none -> A), (3 -> B), (3 -> B'), (none -> C)
  const Instruction sw =
      Switch{{0, 1}, {{std::nullopt, {ry(0, 0.1)}}, {3, {ry(0, 0.2)}}, {3, {ry(0, 0.4)}},
                      {std::nullopt, {ry(0, 0.8)}}}};
  struct Case {
    std::vector<uint8_t> bits;
    double angle;
  };
  // Bits {1, 1} pack to 3, which selects the first case holding 3 (0.2) rather than the later one
  // (0.4). Every other value falls to the last default (0.8), not the first one (0.1).
  const Case cases[] = {{{1, 1}, 0.2}, {{0, 0}, 0.8}, {{1, 0}, 0.8}, {{0, 1}, 0.8}};
  for (const auto& c : cases) {
    Shot shot(1, c.bits);
    shot.run(sw);
    EXPECT_NEAR(total_ry_angle(shot.state), c.angle, 1e-12);
  }
  Shot none(1, {1});
  // c0 = 1 packs to 1, and the only case is 0, so nothing runs.
  none.run(Switch{{0}, {{0, {ry(0, 0.3)}}}});  // no match, no default
  EXPECT_NEAR(total_ry_angle(none.state), 0.0, 1e-12);
}

TEST(Interpreter, MeasureWritesOnlyExistingClassicalBits) {
  Shot shot(2, {0});
  shot.run(x(1));
  shot.run(Measure{1, 0});
  EXPECT_EQ(shot.cbits[0], 1);
  // Into classical bit 1 of a one-bit buffer: the state collapses, the buffer stays.
  shot.run(h(0));
  shot.run(Measure{0, 1});
  EXPECT_EQ(shot.cbits, std::vector<uint8_t>{1});
  const double p2 = std::norm(shot.state.amplitudes[2]), p3 = std::norm(shot.state.amplitudes[3]);
  EXPECT_TRUE((std::abs(p2 - 1) < 1e-12 && p3 < 1e-12) || (std::abs(p3 - 1) < 1e-12 && p2 < 1e-12));
  // Both measurements drew, including the first one, whose outcome was certain.
  expect_draws(shot.rng, 42, 2);
}

TEST(Interpreter, MeasureAllMeasuresEveryQubitButWritesExistingBits) {
  Shot shot(3, {0, 0});
  shot.run(x(0));
  shot.run(x(2));
  shot.run(MeasureAll{});
  // Qubits 0 and 2 are set, so the state is at index 5 (binary 101). Qubit 2's outcome has no
  // classical bit to go to, so only c0 = 1 and c1 = 0 are written.
  EXPECT_EQ(shot.cbits, (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(shot.state.amplitudes[5].real(), 1.0);
  expect_draws(shot.rng, 42, 3);  // three qubits, three draws
}

TEST(Interpreter, ResetReturnsQubitToZero) {
  Shot shot(2, {});
  shot.run(x(0));
  shot.run(x(1));
  shot.run(Reset{1});
  // Only qubit 0 is still 1, which is index 1.
  EXPECT_EQ(shot.state.amplitudes[1].real(), 1.0);
  expect_draws(shot.rng, 42, 1);
}

TEST(Interpreter, NoiseDrawsOnceFromTheRunGenerator) {
  Shot shot(1, {});
  // With probability 1.0 the flip always happens. It still takes one draw.
  shot.run(ApplyNoise{NoiseChannel::bit_flip(1.0).value(), 0});
  EXPECT_EQ(std::norm(shot.state.amplitudes[1]), 1.0);
  expect_draws(shot.rng, 42, 1);
}

TEST(Interpreter, OutOfRangeQubitsAreFatal) {
  Shot shot(2, {0});
  EXPECT_THROW(shot.run(Measure{2, 0}), kivo_common::FatalError);
  EXPECT_THROW(shot.run(Reset{7}), kivo_common::FatalError);
  EXPECT_THROW(shot.run(x(2)), kivo_common::FatalError);
}

// A body holding `first` (moved, so building deep nests stays linear) and
// optionally a second instruction.
Body body_of(Instruction first, std::optional<Instruction> second = std::nullopt) {
  Body b;
  b.push_back(std::move(first));
  if (second) b.push_back(std::move(*second));
  return b;
}

// Wraps `inner` in `depth` levels that each run their body once, cycling
// through every control-flow kind.
Instruction nest(Instruction inner, size_t depth) {
  for (size_t level = 0; level < depth; ++level) {
    switch (level % 5) {
      // Each level's body runs exactly once. ForLoop runs 1 iteration, and IfElse and IfEq test an
      // empty index list, which packs to 0 and equals 0. The while loop tests c0 == 0, which holds
      // and is capped at 1 round. Switch packs an empty list to 0, misses case 7 and takes the
      // default.
      case 0: inner = ForLoop{1, body_of(std::move(inner))}; break;
      case 1: inner = IfElse{{}, 0, body_of(std::move(inner)), std::nullopt}; break;
      case 2: inner = WhileLoop{{0}, 0, body_of(std::move(inner), x(1)), 1}; break;
      case 3: {
        std::vector<SwitchCase> cases;
        cases.emplace_back(7, Body{});
        cases.emplace_back(std::nullopt, body_of(std::move(inner)));
        inner = Switch{{}, std::move(cases)};
        break;
      }
      default: inner = IfEq{{}, 0, Box<Instruction>(std::move(inner))}; break;
    }
  }
  return inner;
}

TEST(Interpreter, SixtyFourLevelsOfNesting) {
  Shot shot(2, {0});
  // Of levels 0..63, those with level % 5 == 2 are 2, 7, …, 62: 13 while levels. The 39 flips are
  // odd, so qubit 1 ends at 1 and the amplitudes sit at indices 2 and 3. Three Ry(0.1) give 0.3,
  // so the amplitudes are cos 0.15 and sin 0.15.
  shot.run(ForLoop{3, {nest(ry(0, 0.1), 64)}});
  // Ry ran once per round; each of the 13 while levels flipped qubit 1 once
  // per round, 39 flips in all.
  const double c = std::cos(0.15), s = std::sin(0.15);
  EXPECT_NEAR(shot.state.amplitudes[2].real(), c, 1e-12);
  EXPECT_NEAR(shot.state.amplitudes[3].real(), s, 1e-12);
}

struct DeepRun {
  const Instruction* ins;
  double angle = 0;
};

void* run_on_small_stack(void* arg) {
  auto* job = static_cast<DeepRun*>(arg);
  StateVector<double> s = StateVector<double>::new_state(2);
  std::vector<uint8_t> bits(1);
  RunRng rng = RunRng::from_seed(1);
  dispatch_instruction<double>(*job->ins, s, bits, rng);
  // Magnitudes summed over both values of qubit 1 give the qubit 0 angle whichever value qubit 1
  // ends with, and whatever its sign.
  job->angle = 2 * std::atan2(std::abs(s.amplitudes[1]) + std::abs(s.amplitudes[3]),
                              std::abs(s.amplitudes[0]) + std::abs(s.amplitudes[2]));
  return nullptr;
}

TEST(Interpreter, NestingDepthDoesNotUseTheNativeStack) {
  // Far deeper than the circuit builders allow, run on a 128 KiB stack.
  const Instruction deep = nest(ry(0, 0.3), 5000);
  DeepRun job{&deep};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
  pthread_t th;
  ASSERT_EQ(pthread_create(&th, &attr, run_on_small_stack, &job), 0);
  // Joining before reading job.angle makes the thread's write visible here.
  ASSERT_EQ(pthread_join(th, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_NEAR(job.angle, 0.3, 1e-12);
}

TEST(Interpreter, SinglePrecisionInstanceRunsTheSameProgram) {
  StateVector<float> s = StateVector<float>::new_state(2);
  std::vector<uint8_t> bits(2);
  RunRng rng = RunRng::from_seed(3);
  // Flips qubit 1. The ForLoop then turns qubit 0 by 0.4.
  dispatch_instruction<float>(x(1), s, bits, rng);
  dispatch_instruction<float>(ForLoop{2, {ry(0, 0.2)}}, s, bits, rng);
  // The buffer is still all zero here, so this IfEq is skipped.
  dispatch_instruction<float>(IfEq{{1}, 1, Box<Instruction>(x(0))}, s, bits, rng);
  // Qubit 1 is 1 with certainty, so c1 becomes 1.
  dispatch_instruction<float>(MeasureAll{}, s, bits, rng);
  EXPECT_EQ(bits[1], 1);
  // Now c1 == 1, so x(1) runs and returns qubit 1 to 0. This makes its probability exactly zero.
  dispatch_instruction<float>(IfEq{{1}, 1, Box<Instruction>(x(1))}, s, bits, rng);
  const float p_q1 = std::norm(s.amplitudes[2]) + std::norm(s.amplitudes[3]);
  EXPECT_EQ(p_q1, 0.0f);
}

}  // namespace
}  // namespace kivo_simulator
