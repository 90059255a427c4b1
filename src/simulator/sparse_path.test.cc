#include "simulator/sparse_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/error.h"
#include "simulator/test_circuits.h"

namespace kivo_simulator {
namespace {

using testcirc::circuit_of;
using testcirc::expect_draws;
using testcirc::g;
using testcirc::total;

using kivo_common::RunRng;
using kivo_core::GateKind;
using kivo_sparse::SparseState;

ExecutionEngine engine(uint64_t max_entries = 16777216, double eps = 0.0, uint64_t seed = 1) {
  return ExecutionEngine::create(seed, true, BackendKind::CpuSparse)
      .with_sparse_max_entries(max_entries)
      .with_sparse_epsilon(eps);
}

SparseF64 sparse(kivo_common::Result<SimulationResult, std::string> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return std::get<SparseF64>(std::move(r).value());
}

// Refused on its target count before its matrix is looked at.
const Instruction kWideUnitary = ApplyUnitary{{}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};

TEST(SparsePath, Limits) {
  const auto r = run_sparse_dispatch(engine(), circuit_of(129, 0, {kWideUnitary}), 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "sparse 백엔드는 N ≤ 128 만 지원합니다 (입력 N=129) — u128 basis-state 키 범위 초과");
  const std::string wide = "sparse 백엔드: 잘못된 게이트 — sparse 백엔드의 임의 unitary 는 k ≤ 10 큐비트만 지원 (요청 k=11)";
  EXPECT_EQ(run_sparse_dispatch(engine(), circuit_of(12, 0, {kWideUnitary}), 1).error(), wide);
  EXPECT_EQ(run_sparse_dispatch(engine(), circuit_of(12, 1, {Reset{0}, kWideUnitary}), 1).error(), wide);
  const auto many = run_sparse_dispatch(
      engine(4), circuit_of(3, 0, {g(GateKind::H, {0}), g(GateKind::H, {1}), g(GateKind::H, {2})}), 1);
  EXPECT_EQ(many.error(), kivo_sparse::SparseError(kivo_sparse::SparseError::EntryLimit{8, 4}).display());
}

TEST(SparsePath, WideStaticCircuits) {
  std::vector<Instruction> xs;
  for (uint64_t q = 0; q < 100; q += 3) xs.push_back(g(GateKind::X, {q}));
  xs.push_back(MeasureAll{});
  const auto r = sparse(run_sparse_dispatch(engine(), circuit_of(100, 100, xs), 5));
  EXPECT_EQ(r.nnz, 1u);
  EXPECT_FALSE(r.dense);
  ASSERT_TRUE(r.state);
  ASSERT_EQ(r.counts.size(), 1u);
  const std::string& key = r.counts.begin()->first;
  ASSERT_EQ(key.size(), 100u);
  for (uint64_t q = 0; q < 100; ++q) EXPECT_EQ(key[99 - q], q % 3 == 0 ? '1' : '0');

  std::vector<Instruction> ghz = {g(GateKind::H, {0})};
  for (uint64_t q = 0; q + 1 < 64; ++q) ghz.push_back(g(GateKind::CNOT, {q, q + 1}));
  ghz.push_back(MeasureAll{});
  const auto r64 = sparse(run_sparse_dispatch(engine(), circuit_of(64, 64, ghz), 400));
  EXPECT_EQ(r64.nnz, 2u);
  EXPECT_EQ(r64.peak_nnz, 2u);
  ASSERT_EQ(r64.counts.size(), 2u);
  EXPECT_EQ(r64.counts.count(std::string(64, '0')) + r64.counts.count(std::string(64, '1')), 2u);
  // The same seed repeats the counts.
  EXPECT_EQ(sparse(run_sparse_dispatch(engine(), circuit_of(64, 64, ghz), 400)).counts, r64.counts);
}

TEST(SparsePath, DenseAmplitudesUpToTwentyQubits) {
  const Instruction x = g(GateKind::X, {19});
  Circuit c20 = circuit_of(20, 0, {x});
  c20.global_phase = M_PI / 2;
  const auto r20 = sparse(run_sparse_dispatch(engine(), c20, 0));
  ASSERT_TRUE(r20.dense);
  EXPECT_NEAR(std::abs(r20.dense->amplitudes[size_t{1} << 19] - C64(0.0, 1.0)), 0.0, 1e-15);
  // The phase touches only the dense amplitudes.
  EXPECT_EQ(*r20.state->amps.find(kivo_sparse::Key{1} << 19), C64(1.0));
  EXPECT_FALSE(sparse(run_sparse_dispatch(engine(), circuit_of(21, 0, {x}), 0)).dense);
}

TEST(SparsePath, PruningKeepsTheNormAsItIs) {
  const auto r = sparse(run_sparse_dispatch(engine(16, 0.1), circuit_of(1, 0, {g(GateKind::Ry, {0}, {0.01})}), 0));
  EXPECT_EQ(r.nnz, 1u);
  EXPECT_DOUBLE_EQ(r.dense->amplitudes[0].real(), std::cos(0.005));
  // A threshold that removes everything is an error, not an empty result.
  const auto gone = run_sparse_dispatch(engine(16, 2.0), circuit_of(1, 1, {g(GateKind::H, {0}), MeasureAll{}}), 10);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().rfind("sparse 백엔드: 가지치기 (sparse_epsilon=2) 로 모든 진폭이 제거되어", 0), 0u);
}

TEST(SparsePath, StaticKeys) {
  // Trailing Measures: classical-bit keys, later pairs win, a classical bit
  // beyond the buffer is skipped.
  const auto r = sparse(run_sparse_dispatch(
      engine(), circuit_of(3, 3, {g(GateKind::X, {0}), Measure{0, 2}, Measure{1, 0}, Measure{0, 7}, Measure{2, 2}}),
      6));
  EXPECT_EQ(r.counts, (CountMap{{"000", 6}}));
  const auto h = sparse(run_sparse_dispatch(engine(), circuit_of(2, 2, {g(GateKind::H, {1}), Measure{1, 0}}), 500));
  EXPECT_EQ(h.counts.size(), 2u);
  EXPECT_EQ(h.counts.at("00") + h.counts.at("01"), 500u);
  // Zero shots: nothing counted.
  EXPECT_TRUE(sparse(run_sparse_dispatch(engine(), circuit_of(2, 2, {g(GateKind::H, {1}), Measure{1, 0}}), 0))
                  .counts.empty());
}

TEST(SparsePath, Trajectories) {
  // Noise with 0 shots: one run, no counts, no state, statistics of that run.
  const auto noise = NoiseChannel::depolarizing(0.5).value();
  const auto z = sparse(run_sparse_dispatch(
      engine(), circuit_of(2, 0, {g(GateKind::H, {0}), ApplyNoise{noise, 0}, g(GateKind::H, {1})}), 0));
  EXPECT_TRUE(z.counts.empty());
  EXPECT_FALSE(z.state);
  EXPECT_GE(z.nnz, 2u);
  EXPECT_GE(z.peak_nnz, z.nnz);
  // Top-level MeasureAll on 3 qubits with 5 classical bits: 3-character
  // keys from bytes 2, 1, 0 (byte 4 holds the earlier Measure).
  const auto m = sparse(run_sparse_dispatch(
      engine(), circuit_of(3, 5, {g(GateKind::X, {1}), Measure{1, 4}, Reset{0}, MeasureAll{}}), 7));
  EXPECT_EQ(m.counts, (CountMap{{"010", 7}}));
  // Without MeasureAll: classical-bit keys.
  const auto c = sparse(run_sparse_dispatch(engine(), circuit_of(3, 5, {g(GateKind::X, {1}), Measure{1, 4}, Reset{0}}), 3));
  EXPECT_EQ(c.counts, (CountMap{{"10000", 3}}));
}

TEST(SparsePath, InterpreterDraws) {
  std::vector<uint8_t> cbits(1);
  // Reset of |1>: one draw, then X; same number of stored amplitudes.
  SparseState s = SparseState::create(2, 16).value();
  RunRng rng = RunRng::from_seed(9);
  ASSERT_FALSE(dispatch_instruction_sparse(s, g(GateKind::X, {1}), rng, cbits, 0.0));
  ASSERT_FALSE(dispatch_instruction_sparse(s, Reset{1}, rng, cbits, 0.0));
  expect_draws(rng, 9, 1);
  ASSERT_EQ(s.nnz(), 1u);
  EXPECT_NE(s.amps.find(0), nullptr);
  // Depolarizing with p = 0 draws once per application and keeps the state.
  SparseState t = SparseState::create(1, 16).value();
  RunRng r2 = RunRng::from_seed(9);
  ASSERT_FALSE(dispatch_instruction_sparse(t, g(GateKind::H, {0}), r2, cbits, 0.0));
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(dispatch_instruction_sparse(t, ApplyNoise{NoiseChannel::depolarizing(0.0).value(), 0}, r2, cbits, 0.0));
  expect_draws(r2, 9, 3);
  EXPECT_NEAR(t.amps.find(1)->real(), 1 / std::sqrt(2.0), 1e-15);
  // An error inside a body ends the walk with its text.
  Body body = {kWideUnitary};
  SparseState u = SparseState::create(12, 16).value();
  const auto e = dispatch_instruction_sparse(u, ForLoop{2, body}, r2, cbits, 0.0);
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("k=11"), std::string::npos);
}

TEST(SparsePath, UnmeasurableStatesAreRefused) {
  // A NaN angle leaves NaN amplitudes stored: no made-up counts from them.
  const Instruction nan_rx = g(GateKind::Rx, {0}, {std::nan("")});
  const struct {
    Circuit circuit;
    const char* prefix;
  } cases[] = {
      {circuit_of(2, 2, {nan_rx, MeasureAll{}}), "측정 불가"},
      {circuit_of(2, 2, {nan_rx, Measure{1, 0}}), "측정 불가"},
      {circuit_of(2, 2, {nan_rx, Measure{0, 0}, g(GateKind::X, {1})}), "measure: 측정 불가"},
      {circuit_of(2, 2, {nan_rx, Reset{0}}), "reset: 측정 불가"},
  };
  for (const auto& c : cases) {
    try {
      run_sparse_dispatch(engine(), c.circuit, 4);
      ADD_FAILURE() << "no error for " << c.prefix;
    } catch (const kivo_common::UserError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
    }
  }
  // Zero shots draw nothing, so nothing is refused.
  EXPECT_TRUE(run_sparse_dispatch(engine(), cases[0].circuit, 0).ok());
}

TEST(SparsePath, EmptiedStates) {
  const Instruction zero = ApplyUnitary{std::vector<C64>(4), {0}};
  const Instruction half = ApplyUnitary{{0.5, 0.0, 0.0, 0.5}, {0}};
  // Nothing measured: the empty state is the result, as on the dense path.
  for (uint64_t shots : {0u, 5u}) {
    const auto r = sparse(run_sparse_dispatch(engine(), circuit_of(2, 0, {g(GateKind::H, {1}), zero}), shots));
    EXPECT_EQ(r.nnz, 0u);
    EXPECT_EQ(r.peak_nnz, 2u);
    ASSERT_TRUE(r.dense);
    for (const C64& a : r.dense->amplitudes) EXPECT_EQ(a, C64(0.0));
    EXPECT_TRUE(r.counts.empty());
  }
  // Measured: the refusal says which step emptied the state and how.
  const struct {
    Circuit circuit;
    double eps;
    const char* prefix;
    const char* says;
  } cases[] = {
      {circuit_of(1, 1, {zero, MeasureAll{}}), 0.0, "sparse 백엔드: apply_unitary [0] 가 모든 진폭을 0 으로",
       "0 행렬"},
      {circuit_of(1, 1, {zero, g(GateKind::H, {0}), Measure{0, 0}}), 0.0, "sparse 백엔드: apply_unitary [0]",
       "비유니터리"},
      {circuit_of(1, 1, {Reset{0}, zero, Measure{0, 0}}), 0.0, "measure: sparse 백엔드: apply_unitary [0]",
       "0 으로"},
      {circuit_of(1, 1, {Reset{0}, zero, Reset{0}}), 0.0, "reset: sparse 백엔드: apply_unitary [0]", "0 으로"},
      // A gate is unitary: only the pruning can have emptied the state.
      {circuit_of(1, 1, {g(GateKind::H, {0}), MeasureAll{}}), 2.0, "sparse 백엔드: 가지치기 (sparse_epsilon=2)",
       "sparse_epsilon 을 줄이세요"},
      {circuit_of(1, 1, {Reset{0}, g(GateKind::H, {0}), Measure{0, 0}}), 2.0,
       "measure: sparse 백엔드: 가지치기 (sparse_epsilon=2)", "줄이세요"},
      // A matrix with pruning on may have done it either way.
      {circuit_of(1, 1, {half, MeasureAll{}}), 0.6, "sparse 백엔드: apply_unitary [0] 뒤에 남은 진폭이 없습니다",
       "가지치기 (sparse_epsilon=0.6)"},
  };
  for (const auto& tc : cases) {
    const auto r = run_sparse_dispatch(engine(16, tc.eps), tc.circuit, 3);
    ASSERT_FALSE(r.ok()) << tc.prefix;
    EXPECT_EQ(r.error().rfind(tc.prefix, 0), 0u) << r.error();
    EXPECT_NE(r.error().find(tc.says), std::string::npos) << r.error();
    if (tc.eps == 0.0) {
      EXPECT_EQ(r.error().find("sparse_epsilon"), std::string::npos) << r.error();
    }
  }
}

TEST(SparsePath, ResultsMarkRandomTrajectories) {
  const Instruction h = g(GateKind::H, {0});
  const struct {
    Circuit circuit;
    bool random;
  } cases[] = {
      {circuit_of(2, 2, {h, MeasureAll{}}), false},
      {circuit_of(2, 2, {ForLoop{2, {h}}}), false},
      {circuit_of(2, 2, {ApplyNoise{NoiseChannel::bit_flip(0.5).value(), 0}}), true},
      {circuit_of(2, 2, {Reset{1}}), true},
      {circuit_of(2, 2, {h, Measure{0, 0}, h}), true},
  };
  for (const auto& tc : cases) EXPECT_EQ(sparse(run_sparse_dispatch(engine(), tc.circuit, 3)).random_trajectory, tc.random);
}

TEST(SparsePath, GateMatrices) {
  // Toffoli: the 8x8 identity with rows 3 and 7 exchanged; Fredkin 3 and 5.
  const auto [tt, tm] = gate_to_sparse_matrix(Gate::make(GateKind::Toffoli), std::vector<uint64_t>{4, 2, 0, 9});
  EXPECT_EQ(tt, (std::vector<uint64_t>{4, 2, 0}));
  EXPECT_EQ(tm[3 * 8 + 7], C64(1.0));
  EXPECT_EQ(tm[3 * 8 + 3], C64(0.0));
  const auto [ft, fm] = gate_to_sparse_matrix(Gate::make(GateKind::Fredkin), std::vector<uint64_t>{0, 1, 2});
  EXPECT_EQ(fm[5 * 8 + 3], C64(1.0));
  EXPECT_THROW(gate_to_sparse_matrix(Gate::make(GateKind::CNOT), std::vector<uint64_t>{0}), kivo_common::FatalError);
}

}  // namespace
}  // namespace kivo_simulator
