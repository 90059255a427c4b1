#include "simulator/sv_chunks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "core/statevector.h"
#include "simulator/sv_adapters.h"

namespace kivo_simulator {
namespace {

using kivo_core::GateKind;
using kivo_core::StateVector;

Instruction g(GateKind k, std::vector<uint64_t> t, std::initializer_list<double> ps = {}) {
  return ApplyGate{Gate::make(k, ps), std::move(t)};
}

// Gates of every shape: dense and diagonal, one to three qubits, and now
// and then a six-qubit unitary (too wide to fuse: a barrier).
std::vector<Instruction> random_list(uint64_t n, size_t count, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> angle(-3, 3);
  const GateKind kinds[] = {GateKind::H,  GateKind::U,   GateKind::Rz,  GateKind::T,       GateKind::CNOT,
                            GateKind::CZ, GateKind::CP,  GateKind::Rzz, GateKind::Toffoli, GateKind::SWAP,
                            GateKind::Sx, GateKind::CRz, GateKind::Rxx};
  std::vector<Instruction> list;
  std::vector<uint64_t> all(n);
  for (uint64_t q = 0; q < n; ++q) all[q] = q;
  while (list.size() < count) {
    std::shuffle(all.begin(), all.end(), rng);
    if (rng() % 40 == 0) {
      const size_t d = 64;
      std::vector<C64> m(d * d);
      for (size_t r = 0; r < d; ++r) m[r * d + (r + 5) % d] = std::polar(1.0, angle(rng));
      list.push_back(ApplyUnitary{std::move(m), {all.begin(), all.begin() + 6}});
      continue;
    }
    Gate gate;
    gate.kind = kinds[rng() % std::size(kinds)];
    for (size_t i = 0; i < gate.n_params(); ++i) gate.params[i] = angle(rng);
    list.push_back(ApplyGate{gate, {all.begin(), all.begin() + static_cast<long>(gate.n_qubits())}});
  }
  return list;
}

StateVector<double> apply_in_order(const std::vector<Instruction>& list, const std::vector<size_t>& order,
                                   uint64_t n) {
  StateVector<double> s = StateVector<double>::new_state(n);
  for (size_t i = 0; i < s.amplitudes.size(); ++i) s.amplitudes[i] = std::polar(1.0 / 16, 0.37 * double(i));
  for (size_t i : order) {
    const Instruction& ins = list[i];
    if (auto* a = ins.get_if<ApplyGate>()) apply_gate_typed<double>(s, a->gate, a->targets);
    if (auto* u = ins.get_if<ApplyUnitary>()) apply_unitary_typed<double>(s, u->matrix, u->targets);
  }
  return s;
}

// Every instruction is in exactly one step; barriers keep their place; a
// run's chunk qubits are chunk_qubits many, hold the low qubits and every
// qubit of its non-diagonal gates; and applying the instructions in the
// order of the steps gives the state of the original order.
TEST(ChunkPlan, EveryInstructionOnceInAnEquivalentOrder) {
  std::mt19937_64 rng(41);
  const uint64_t n = 9;
  const BlockFusionOptions fusion;
  for (const uint64_t low : {0u, 1u}) {
    for (int trial = 0; trial < 6; ++trial) {
      SCOPED_TRACE("low " + std::to_string(low) + " trial " + std::to_string(trial));
      const std::vector<Instruction> list = random_list(n, 160, rng);
      const ChunkPlanOptions opt{6, low, 4096};
      const std::vector<ChunkStep> steps = plan_chunks(list, n, opt, fusion);
      std::vector<size_t> order;
      size_t barriers = 0;
      for (const ChunkStep& step : steps) {
        if (step.chunk_qubits.empty()) {
          ASSERT_EQ(step.members.size(), 1u);
          // Everything before a barrier is already applied, nothing after.
          EXPECT_EQ(order.size(), step.members[0]);
          EXPECT_FALSE(classify_for_fusion(list[step.members[0]], n, fusion).fusible);
          ++barriers;
        } else {
          ASSERT_EQ(step.chunk_qubits.size(), opt.chunk_qubits);
          EXPECT_TRUE(std::is_sorted(step.chunk_qubits.begin(), step.chunk_qubits.end()));
          for (uint64_t q = 0; q < low; ++q) EXPECT_EQ(step.chunk_qubits[q], q);
          EXPECT_TRUE(std::is_sorted(step.members.begin(), step.members.end()));
          for (size_t i : step.members) {
            const FusibleGate f = classify_for_fusion(list[i], n, fusion);
            ASSERT_TRUE(f.fusible);
            if (f.diagonal) continue;
            for (uint64_t q : f.qubits)
              EXPECT_TRUE(std::binary_search(step.chunk_qubits.begin(), step.chunk_qubits.end(), q)) << i;
          }
        }
        order.insert(order.end(), step.members.begin(), step.members.end());
      }
      EXPECT_GT(barriers, 0u);
      std::vector<size_t> sorted = order;
      std::sort(sorted.begin(), sorted.end());
      std::vector<size_t> want(list.size());
      for (size_t i = 0; i < want.size(); ++i) want[i] = i;
      ASSERT_EQ(sorted, want);
      const StateVector<double> got = apply_in_order(list, order, n);
      const StateVector<double> ref = apply_in_order(list, want, n);
      double dist = 0;
      for (size_t i = 0; i < ref.amplitudes.size(); ++i)
        dist = std::max(dist, std::abs(got.amplitudes[i] - ref.amplitudes[i]));
      EXPECT_LT(dist, 1e-12);
    }
  }
}

// The joining rules on a small case (3 chunk qubits, no fixed low ones,
// blocks of at most 2 qubits).
TEST(ChunkPlan, DiagonalGatesJoinFreelyAndOneQubitGatesWait) {
  const std::vector<Instruction> list = {
      g(GateKind::H, {0}),        // 0: opens the run on {0}
      g(GateKind::CNOT, {0, 1}),  // 1: joins, {0, 1}
      g(GateKind::Rz, {5}, {1}),  // 2: diagonal, joins with qubit 5 outside the chunk
      g(GateKind::H, {6}),        // 3: waits on 6, joins with the room left at the end
      g(GateKind::CNOT, {2, 3}),  // 4: does not fit: left out, blocks 2 and 3
      g(GateKind::CZ, {1, 2}),    // 5: diagonal on blocked 2: left out, holds back non-diagonal gates on 1, 2
      g(GateKind::X, {1}),        // 6: held back by 5
  };
  BlockFusionOptions fusion;
  fusion.max_dense_qubits = 2;
  const std::vector<ChunkStep> steps = plan_chunks(list, 8, {3, 0, 4096}, fusion);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].chunk_qubits, (std::vector<uint64_t>{0, 1, 6}));
  EXPECT_EQ(steps[0].members, (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(steps[1].chunk_qubits, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(steps[1].members, (std::vector<size_t>{4, 5, 6}));
}

TEST(ChunkPlan, RefusesOptionsThatLeaveNoRoom) {
  const std::vector<Instruction> list = {g(GateKind::H, {0})};
  const BlockFusionOptions fusion;  // blocks of up to 5 qubits
  EXPECT_THROW(plan_chunks(list, 8, {8, 0, 16}, fusion), kivo_common::FatalError);  // chunk = register
  EXPECT_THROW(plan_chunks(list, 8, {6, 2, 16}, fusion), kivo_common::FatalError);  // 2 + 5 > 6
  EXPECT_THROW(plan_chunks(list, 8, {6, 1, 0}, fusion), kivo_common::FatalError);   // no lookahead
  EXPECT_EQ(plan_chunks(list, 8, {6, 1, 16}, fusion).size(), 1u);
}

}  // namespace
}  // namespace kivo_simulator
