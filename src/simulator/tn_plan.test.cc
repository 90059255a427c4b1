/*
 * Checks the sliced planning and amplitude calls on small random circuits. The whole sliced sum
 * and the worker shares, with a chosen plan or one handed in, all agree with the unsliced
 * run_amplitude to 1e-12. A budget below the network or below one configuration is refused with
 * the expected message. A two-qubit circuit's profile has the expected counts, and refusals come
 * in the order of the checks.
 */
#include "simulator/tn_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

namespace kivo_simulator {
namespace {

using kivo_core::Gate;
using kivo_core::GateKind;
using C64 = std::complex<double>;
namespace opt = kivo_tensornet::optimizer;

// A random circuit of one- and two-qubit gates.
Circuit random_circuit(uint64_t n, size_t count, uint64_t seed) {
  // A fixed seed makes every circuit reproducible.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> angle(-3, 3);
  Circuit c;
  c.n_qubits = n;
  const GateKind kinds[] = {GateKind::U, GateKind::CNOT, GateKind::Ry, GateKind::ISwap, GateKind::Rzz};
  for (size_t i = 0; i < count; ++i) {
    // Gate kinds cycle in a fixed order, so each circuit mixes one- and two-qubit gates.
    const GateKind kind = kinds[i % 5];
    const uint64_t a = rng() % n;
    uint64_t b = rng() % n;
    while (b == a) b = rng() % n;
    Gate g;
    g.kind = kind;
    for (size_t p = 0; p < kivo_core::gate_param_count(kind); ++p) g.params[p] = angle(rng);
    c.add_gate(g, kivo_core::gate_qubit_count(kind) == 1 ? std::vector<uint64_t>{a} : std::vector<uint64_t>{a, b});
  }
  return c;
}

TEST(TnPlan, SlicedAndWorkerAmplitudesMatchTheUnslicedOne) {
  Circuit c = random_circuit(7, 60, 4);
  // A nonzero phase exercises with_global_phase in every sliced path.
  c.global_phase = 0.4;
  const Bitstring bits = {1, 0, 1, 1, 0, 0, 1};
  const C64 want = run_amplitude(c, bits, opt::Greedy{}, 0).value();
  // A non-negligible amplitude keeps the 1e-12 comparisons meaningful.
  ASSERT_GT(std::abs(want), 1e-3);
  const PathOptimizer greedy = opt::Greedy{};
  const auto summary = plan_amplitude(c, greedy, 6, 4.0, 0);
  ASSERT_TRUE(summary.ok());
  // At least two slices, so the sum spans four or more configurations and the shares below are not
  // trivial.
  ASSERT_GE(summary.value().n_slices, 2u);
  auto sliced = run_amplitude_sliced(c, bits, greedy, 6, 4.0, 0);
  ASSERT_TRUE(sliced.ok());
  EXPECT_LT(std::abs(sliced.value() - want), 1e-12);
  C64 parts(0, 0);
  // Three worker shares add up to the whole amplitude.
  for (uint64_t w = 0; w < 3; ++w) parts += run_amplitude_worker(c, bits, greedy, 6, 4.0, 3, w, 0).value();
  EXPECT_LT(std::abs(parts - want), 1e-12);
  const auto plan = plan_amplitude_with_path(c, opt::Hyper{1, 3}, 6, 4.0, 0);
  ASSERT_TRUE(plan.ok());
  const SlicedPlan& p = plan.value().plan;
  EXPECT_EQ(p.sliced.size(), plan.value().profile.n_slices);
  ASSERT_GE(p.sliced.size(), 2u);
  C64 shares(0, 0);
  // Five workers sharing one plan computed by the caller.
  for (uint64_t w = 0; w < 5; ++w)
    shares += run_amplitude_worker_with_plan(c, bits, p.path, p.sliced, 5, w, 0).value();
  EXPECT_LT(std::abs(shares - want), 1e-12);
  // A budget below the network's own size is refused before anything else.
  const auto tiny = run_amplitude_worker_with_plan(c, bits, p.path, p.sliced, 1, 0, 64);
  ASSERT_FALSE(tiny.ok());
  EXPECT_EQ(tiny.error().rfind("tensornet: n_qubits 7 의 네트워크에 ", 0), 0u) << tiny.error();
}

TEST(TnPlan, ABudgetBelowOneConfigurationsPeakIsRefused) {
  const Circuit c = random_circuit(14, 200, 5);
  const Bitstring bits(14, 0);
  const auto plan = plan_amplitude_with_path(c, opt::Greedy{}, 40, 27.0, 0);
  ASSERT_TRUE(plan.ok());
  // The smallest budget the network itself passes.
  const std::string network = network_memory_refusal(14, 1).value();
  // Reads the smallest passing budget from the number that follows the marker in the refusal
  // message for a 1-byte budget.
  const uint64_t budget = std::stoull(network.substr(network.find("네트워크에 ") + std::string("네트워크에 ").size()));
  ASSERT_FALSE(network_memory_refusal(14, budget).has_value());
  // 16·2^width is the widest intermediate in bytes. Being over twice the budget means the network
  // passes while one configuration's contraction cannot.
  ASSERT_GT(std::ldexp(16.0, static_cast<int>(plan.value().profile.log2_width_per_worker)), 2.0 * budget);
  const auto tight = run_amplitude_worker_with_plan(c, bits, plan.value().plan.path, plan.value().plan.sliced, 1,
                                                    0, budget);
  ASSERT_FALSE(tight.ok());
  EXPECT_EQ(tight.error().rfind("tensornet: 축약에 약 ", 0), 0u) << tight.error();
}

TEST(TnPlan, ProfileOfASmallCircuit) {
  Circuit c;
  c.n_qubits = 2;
  c.h(0);
  c.add_gate(Gate::make(GateKind::CNOT), {0, 1});
  const auto r = plan_amplitude_with_path(c, opt::Greedy{}, 40, 27.0, 0);
  ASSERT_TRUE(r.ok());
  const PlanProfile& p = r.value().profile;
  EXPECT_EQ(p.n_qubits, 2u);
  EXPECT_EQ(p.gate_count, 2u);
  // Six tensors and five labels, so a full path has five steps, and every label joins a distinct
  // pair of tensors.
  EXPECT_EQ(p.tensor_count, 6u);
  EXPECT_EQ(p.index_count, 5u);
  EXPECT_EQ(p.initial_candidate_pairs, 5u);
  EXPECT_EQ(p.path_len, 5u);
  EXPECT_EQ(p.n_slices, 0u);
  EXPECT_EQ(p.n_configs, 1u);
  EXPECT_EQ(p.max_step_workspace_elems, p.max_step_m * p.max_step_k + p.max_step_k * p.max_step_n +
                                            p.max_step_m * p.max_step_n);
  EXPECT_EQ(p.direct_matmul_fallback_steps, 0u);
  EXPECT_TRUE(r.value().plan.sliced.empty());
  // total_s covers every phase timing plus the work between them.
  EXPECT_GE(p.total_s, p.gateops_s + p.network_s + p.path_s + p.slicing_s + p.estimate_s);
}

TEST(TnPlan, Refusals) {
  const Circuit c = random_circuit(3, 10, 1);
  const Bitstring bits(3, 0);
  auto w = run_amplitude_worker(c, bits, opt::Greedy{}, 4, 3.0, 0, 1, 0);
  ASSERT_FALSE(w.ok());
  // n_workers 0 counts as one worker, so only id 0 would pass.
  EXPECT_EQ(w.error(), "worker_id 1 >= n_workers 0");
  std::vector<Label> many(64);
  for (size_t i = 0; i < many.size(); ++i) many[i] = i;
  // 64 labels exceed the limit of 63, and this is reported before the empty path is checked.
  auto count = run_amplitude_worker_with_plan(c, bits, {}, many, 1, 0, 0);
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error(),
            "tensornet slicing: slice 개수 64 > 상한 63 — 2^|S| configuration 이 u64 를 넘어 열거 불가");
  // A one-step path on a sixteen-tensor network is refused by plan_refusal.
  auto shortp = run_amplitude_worker_with_plan(c, bits, {{0, 1}}, {}, 1, 0, 0);
  ASSERT_FALSE(shortp.ok());
  EXPECT_EQ(shortp.error().rfind("path 길이 1 != 텐서 수 16 - 1", 0), 0u) << shortp.error();
  auto len = run_amplitude_sliced(c, {0}, opt::Greedy{}, 4, 3.0, 0);
  ASSERT_FALSE(len.ok());
  EXPECT_EQ(len.error(), "tensornet amplitude: bitstring 길이 1 != n_qubits 3");
}

TEST(TnPlan, NetworksBeyondTheBudgetAreRefusedBeforePlanning) {
  const PathOptimizer hyper = opt::Hyper{1, 0};
  constexpr uint64_t kBudget = uint64_t{1} << 30;
  // Sizes from 2^40 up to the largest uint64_t must be refused without building or overflowing.
  for (const uint64_t n : {uint64_t{1} << 40, uint64_t{1} << 63, ~uint64_t{0}}) {
    Circuit c;
    c.n_qubits = n;
    const std::string prefix = "tensornet: n_qubits " + std::to_string(n) + " 의 네트워크에 ";
    const auto summary = plan_amplitude(c, hyper, 40, 27.0, kBudget);
    ASSERT_FALSE(summary.ok());
    EXPECT_EQ(summary.error().rfind(prefix, 0), 0u) << summary.error();
    const auto profile = plan_amplitude_profile(c, hyper, 40, 27.0, kBudget);
    ASSERT_FALSE(profile.ok());
    // All three planning calls share the same network check and message.
    EXPECT_EQ(profile.error(), summary.error());
    EXPECT_EQ(plan_amplitude_with_path(c, hyper, 40, 27.0, kBudget).error(), summary.error());
  }
  // The worker checks the bitstring and its id first, the network after.
  Circuit small = random_circuit(3, 6, 1);
  // A 1-byte budget would fail the network, but the worker id is checked first.
  EXPECT_EQ(run_amplitude_worker(small, Bitstring(3, 0), opt::Greedy{}, 4, 1.0, 2, 2, 1).error(),
            "worker_id 2 >= n_workers 2");
  const auto tight = run_amplitude_worker(small, Bitstring(3, 0), opt::Greedy{}, 4, 1.0, 2, 0, 1);
  ASSERT_FALSE(tight.ok());
  EXPECT_EQ(tight.error().rfind("tensornet: n_qubits 3 의 네트워크에 ", 0), 0u) << tight.error();
  // The same worker passes with a budget of 1 GiB.
  EXPECT_TRUE(run_amplitude_worker(small, Bitstring(3, 0), opt::Greedy{}, 4, 1.0, 2, 0, kBudget).ok());
}

}  // namespace
}  // namespace kivo_simulator
