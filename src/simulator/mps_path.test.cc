#include "simulator/mps_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/error.h"
#include "common/rng.h"
#include "simulator/engine.h"
#include "simulator/mps_interpreter.h"

namespace kivo_simulator {
namespace {

using kivo_core::GateKind;

Instruction g(GateKind k, std::vector<uint64_t> t, std::initializer_list<double> ps = {}) {
  return ApplyGate{Gate::make(k, ps), std::move(t)};
}

Circuit circuit_of(uint64_t n_qubits, uint64_t n_cbits, std::vector<Instruction> list) {
  Circuit c;
  c.n_qubits = n_qubits;
  c.n_cbits = n_cbits;
  c.instructions = std::move(list);
  return c;
}

ExecutionEngine mps_engine(bool f64 = true, uint64_t cap = 64, double threshold = 0.0, uint64_t seed = 7) {
  return ExecutionEngine::create(seed, f64, BackendKind::CpuMps)
      .with_mps_bond_dim(cap)
      .with_mps_trunc_threshold(threshold);
}

// GHZ on n qubits, then a final MeasureAll.
Circuit ghz(uint64_t n) {
  Circuit c = circuit_of(n, n, {g(GateKind::H, {0})});
  for (uint64_t q = 0; q + 1 < n; ++q) c.instructions.push_back(g(GateKind::CNOT, {q, q + 1}));
  c.instructions.push_back(MeasureAll{});
  return c;
}

uint64_t total(const CountMap& m) {
  uint64_t t = 0;
  for (const auto& [k, v] : m) t += v;
  return t;
}

TEST(MpsStatic, SmallCircuitKeepsStateAndMps) {
  const SimulationResult r = run_checked(mps_engine(), ghz(4), 1000).value();
  const auto& m = std::get<MpsF64>(r);
  ASSERT_TRUE(m.mps);
  ASSERT_TRUE(m.statevector);
  EXPECT_NEAR(std::abs(m.statevector->amplitudes[15]), std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(m.final_norm_sq, 1.0, 1e-12);
  EXPECT_EQ(m.max_bond_dim, 64u);
  EXPECT_EQ(m.observed_max_bond_dim, 2u);
  EXPECT_EQ(total(m.counts), 1000u);
  for (const auto& [k, v] : m.counts) EXPECT_TRUE(k == "0000" || k == "1111") << k;
}

TEST(MpsStatic, LargeCircuitSamplesTheMps) {
  // 21 qubits: no dense vector. A threshold above 1/√2 keeps one value of
  // every Schmidt pair (1/√2, 1/√2), and the sum records the rest.
  for (double threshold : {0.0, 0.75}) {
    const SimulationResult r = run_checked(mps_engine(false, 8, threshold), ghz(21), 500).value();
    const auto& m = std::get<MpsF32>(r);
    EXPECT_FALSE(m.statevector);
    ASSERT_TRUE(m.mps);
    EXPECT_EQ(total(m.counts), 500u);
    if (threshold == 0.0) {
      EXPECT_NEAR(m.final_norm_sq, 1.0, 1e-5);
      EXPECT_EQ(m.truncation_error_sum, 0.0);
      EXPECT_EQ(m.counts.size(), 2u);
      for (const auto& [k, v] : m.counts) EXPECT_TRUE(k == std::string(21, '0') || k == std::string(21, '1'));
    } else {
      EXPECT_GT(m.truncation_error_sum, 0.0);
      EXPECT_EQ(m.observed_max_bond_dim, 1u);
    }
  }
  const SimulationResult none = run_checked(mps_engine(), ghz(21), 0).value();
  EXPECT_TRUE(std::get<MpsF64>(none).counts.empty());
  EXPECT_FALSE(std::get<MpsF64>(none).statevector);
}

TEST(MpsStatic, TrailingMeasuresGiveClassicalBitKeys) {
  // X on qubit 0, measured into classical bit 2 of 3.
  const Circuit c = circuit_of(3, 3, {g(GateKind::X, {0}), Measure{0, 2}});
  const auto r = std::get<MpsF64>(run_checked(mps_engine(), c, 10).value());
  EXPECT_EQ(r.counts, (CountMap{{"100", 10}}));
  kivo_mps::SampleMap samples{{{true, false, true}, 3}, {{true, true, true}, 2}};
  const measurement::MeasurePair pairs[] = {{1, 0}, {2, 1}, {0, 1}, {0, 5}};
  EXPECT_EQ(encode_mps_counts_with_cbits(samples, pairs, 2), (CountMap{{"10", 3}, {"11", 2}}));
  EXPECT_EQ(encode_mps_counts_measure_all(samples, 3), (CountMap{{"101", 3}, {"111", 2}}));
}

TEST(MpsTrajectory, KeysAndStatistics) {
  // [Reset 0, Measure 0 -> 4, MeasureAll] on 3 qubits with 5 classical bits.
  Circuit c = circuit_of(3, 5, {g(GateKind::X, {1}), Reset{0}, Measure{0, 4}, MeasureAll{}});
  const auto r = std::get<MpsF64>(run_checked(mps_engine(), c, 20).value());
  EXPECT_FALSE(r.mps);
  EXPECT_EQ(r.counts, (CountMap{{"010", 20}}));
  c.instructions.pop_back();
  const auto r5 = std::get<MpsF64>(run_checked(mps_engine(), c, 20).value());
  EXPECT_EQ(r5.counts, (CountMap{{"00000", 20}}));
  ASSERT_TRUE(r5.statevector);
  EXPECT_NEAR(std::abs(r5.statevector->amplitudes[2]), 1.0, 1e-12);  // reset left qubit 0 in |0>
}

TEST(MpsTrajectory, NoiseDrawsAndReset) {
  const NoiseChannel flip = NoiseChannel::bit_flip(1.0).value();
  const NoiseChannel dep0 = NoiseChannel::depolarizing(0.0).value();
  // Depolarizing with p = 0 never applies a Pauli but draws once per shot;
  // BitFlip with p = 1 always flips. A Reset of |1> leaves |0>.
  const Circuit c = circuit_of(2, 2, {ApplyNoise{dep0, 0}, ApplyNoise{flip, 1}, g(GateKind::X, {0}), Reset{0},
                                      Measure{0, 0}, Measure{1, 1}});
  const auto r = std::get<MpsF32>(run_checked(mps_engine(false), c, 50).value());
  EXPECT_EQ(r.counts, (CountMap{{"10", 50}}));
  EXPECT_NEAR(r.final_norm_sq, 1.0, 1e-6);
}

TEST(MpsTrajectory, SeededRunsRepeatAndUnitaryIsRefusedWhenReached) {
  const NoiseChannel amp = NoiseChannel::amplitude_damping(0.4).value();
  Circuit c = circuit_of(3, 3, {g(GateKind::H, {0}), g(GateKind::CNOT, {0, 2}), ApplyNoise{amp, 2}, MeasureAll{}});
  const auto a = std::get<MpsF64>(run_checked(mps_engine(), c, 200).value());
  const auto b = std::get<MpsF64>(run_checked(mps_engine(), c, 200).value());
  EXPECT_EQ(a.counts, b.counts);
  EXPECT_EQ(total(a.counts), 200u);

  // An ApplyUnitary behind a condition that never holds is never reached.
  const Instruction u = ApplyUnitary{{1, 0, 0, 1}, {0}};
  Circuit guarded = circuit_of(1, 1, {Measure{0, 0}, IfEq{{0}, 1, Box<Instruction>(u)}});
  EXPECT_TRUE(run_checked(mps_engine(), guarded, 5).ok());
  const Circuit reached = circuit_of(1, 1, {u});
  EXPECT_THROW(run_checked(mps_engine(), reached, 5), kivo_common::UserError);
}

// Pairs of (H 0, CX 0 1) under a bond cap of 1: each pair halves the squared
// norm, so 200 of them leave a single-precision MPS with none at all.
Body norm_losing_pairs(uint64_t pairs) {
  Body body;
  for (uint64_t i = 0; i < pairs; ++i) {
    body.push_back(g(GateKind::H, {0}));
    body.push_back(g(GateKind::CNOT, {0, 1}));
  }
  return body;
}

// The UserError text of running `c`, or "" when the run succeeds.
std::string refusal_of(const ExecutionEngine& engine, const Circuit& c, uint64_t shots) {
  try {
    const auto r = run_checked(engine, c, shots);
    EXPECT_TRUE(r.ok());
    return "";
  } catch (const kivo_common::UserError& e) {
    return e.what();
  }
}

TEST(MpsLostNorm, EveryDrawIsRefused) {
  const ExecutionEngine f32 = mps_engine(false, 1);
  for (uint64_t n : {4u, 21u}) {
    Circuit lost = circuit_of(n, n, norm_losing_pairs(200));
    // Nothing to draw from: zero shots still give the (empty) state.
    const auto kept = std::get<MpsF32>(run_checked(f32, lost, 0).value());
    EXPECT_EQ(kept.final_norm_sq, 0.0) << n;
    EXPECT_EQ(kept.statevector.has_value(), n <= kMpsDenseMaxQubits);
    const struct {
      Body tail;
      const char* prefix;
    } cases[] = {
        {{MeasureAll{}}, "측정 불가: "},                                 // static sampling
        {{Measure{1, 0}}, "측정 불가: "},                                // static, trailing Measure
        {{Measure{0, 0}, g(GateKind::X, {1})}, "measure: 측정 불가: "},  // trajectories
        {{Reset{1}, MeasureAll{}}, "reset: 측정 불가: "},
        {{ApplyNoise{NoiseChannel::bit_flip(0.5).value(), 2}, MeasureAll{}}, "measure: 측정 불가: "},
    };
    for (const auto& tc : cases) {
      Circuit c = lost;
      c.instructions.insert(c.instructions.end(), tc.tail.begin(), tc.tail.end());
      const std::string text = refusal_of(f32, c, 1000);
      EXPECT_EQ(text.rfind(tc.prefix, 0), 0u) << n << ": " << text;
      EXPECT_NE(text.find("truncation"), std::string::npos) << text;
    }
  }
  // In double precision the same 200 pairs leave 2^-200 of norm: still a
  // state to draw from.
  Circuit ok = circuit_of(21, 21, norm_losing_pairs(200));
  ok.instructions.push_back(MeasureAll{});
  const auto r = std::get<MpsF64>(run_checked(mps_engine(true, 1), ok, 300).value());
  EXPECT_NEAR(r.final_norm_sq / std::ldexp(1.0, -200), 1.0, 1e-9);
  EXPECT_EQ(total(r.counts), 300u);
}

// Shots of a dense copy that has lost norm are drawn from it rescaled by a
// power of two, which changes no draw: a copy whose squares stay in the
// normal range of single precision (norm² 2^-40) gives exactly the shots
// of sampling it as it is, classical-bit keys included.
TEST(MpsStatic, RescaledDenseCopyDrawsItsOwnShots) {
  Body body;
  for (uint64_t q = 2; q < 8; ++q) body.push_back(g(GateKind::Ry, {q}, {0.3 + 0.2 * double(q)}));
  for (const Instruction& ins : norm_losing_pairs(40)) body.push_back(ins);
  const ExecutionEngine f32 = mps_engine(false, 1, 0.0, 11);
  for (const Body& tail : {Body{MeasureAll{}}, Body{Measure{5, 0}, Measure{3, 2}}}) {
    Circuit c = circuit_of(8, 8, body);
    c.instructions.insert(c.instructions.end(), tail.begin(), tail.end());
    const auto r = std::get<MpsF32>(run_checked(f32, c, 3000).value());
    EXPECT_NEAR(r.final_norm_sq / std::ldexp(1.0, -40), 1.0, 1e-4);
    ASSERT_TRUE(r.statevector);
    kivo_common::RunRng rng = kivo_common::RunRng::create(11);
    const std::vector<measurement::MeasurePair> pairs = {{5, 0}, {3, 2}};
    const CountMap own =
        tail.size() == 1 ? measurement::sample<float>(*r.statevector, 3000, rng)
                         : measurement::sample_with_cbit_map<float>(*r.statevector, 3000, pairs, 8, rng);
    EXPECT_EQ(r.counts, own);
    EXPECT_GT(r.counts.size(), 1u);
  }
}

TEST(MpsTrajectory, ResultsMarkRandomTrajectories) {
  const NoiseChannel flip = NoiseChannel::bit_flip(0.5).value();
  const struct {
    Body body;
    bool random;
  } cases[] = {
      {{g(GateKind::H, {0}), MeasureAll{}}, false},            // static
      {{ForLoop{3, {g(GateKind::H, {0})}}}, false},  // trajectories without a choice
      // In trajectories a final MeasureAll collapses the state it leaves.
      {{ForLoop{3, {g(GateKind::H, {0})}}, MeasureAll{}}, true},
      {{ApplyNoise{flip, 0}}, true},
      {{Reset{0}}, true},
      {{g(GateKind::H, {0}), Measure{0, 0}, g(GateKind::X, {1})}, true},
  };
  for (const auto& tc : cases) {
    for (uint64_t n : {2u, 21u}) {
      const Circuit c = circuit_of(n, n, tc.body);
      EXPECT_EQ(result_is_random_trajectory(run_checked(mps_engine(), c, 4).value()), tc.random)
          << n << " " << body_text(tc.body);
      EXPECT_EQ(result_is_random_trajectory(run_checked(mps_engine(false), c, 0).value()), tc.random) << n;
    }
  }
}

}  // namespace
}  // namespace kivo_simulator
