// Norm, probabilities, collapse, dense readout and shot sampling.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "mps/mps.h"
#include "mps/mps_test_util.h"

namespace kivo_mps {
namespace {

using kivo_common::RunRng;
using testutil::CD;
using testutil::Dense;
using testutil::fatal_message;

template <class F>
Mps<F> bell(size_t n) {
  Mps<F> m = Mps<F>::with_threshold(n, 4, 0.0);
  m.apply_one_qubit(testutil::hadamard(), 0);
  m.apply_two_qubit_adjacent(testutil::cnot_low_control(), 0);
  m.right_canonicalize_inner(0.0);
  return m;
}

// A random 6-qubit state with bonds up to 8, and its dense copy.
template <class F>
std::pair<Mps<F>, Dense> random_state(uint64_t seed) {
  // Six layers of random one-qubit gates, then CNOTs on alternating bonds. A cap of 64 leaves the
  // state exact.
  std::mt19937_64 rng(seed);
  Mps<F> m = Mps<F>::with_threshold(6, 64, 0.0);
  Dense d(6);
  for (int layer = 0; layer < 6; ++layer) {
    for (size_t q = 0; q < 6; ++q) {
      const Gate2 g = testutil::random_gate2(rng);
      m.apply_one_qubit(g, q);
      d.apply1(g, q);
    }
    for (size_t j = layer % 2; j + 1 < 6; j += 2) {
      const Gate4 g = testutil::cnot_low_control();
      m.apply_two_qubit_adjacent(g, j);
      d.apply2(g, j, j + 1);
    }
  }
  return {std::move(m), std::move(d)};
}

TEST(Readout, FreshStateAndBasisStates) {
  Mps<double> m = Mps<double>::with_threshold(3, 4, 0.0);
  // A fresh |000⟩ has norm exactly 1 and weight 0 for every outcome 1.
  EXPECT_EQ(m.norm_squared(), 1.0);
  for (size_t q = 0; q < 3; ++q) EXPECT_EQ(m.single_qubit_probability(q), 0.0);
  std::vector<CD> e0(8);
  e0[0] = 1;
  EXPECT_EQ(m.statevector(), e0);
  // X on qubit 2 moves the amplitude to index 4: qubit q is bit q.
  m.apply_one_qubit(pauli_2x2(1), 2);
  std::vector<CD> e4(8);
  e4[4] = 1;
  EXPECT_EQ(m.statevector(), e4);
  EXPECT_EQ(m.single_qubit_probability(2), 1.0);
  EXPECT_EQ(fatal_message([&] { m.single_qubit_probability(3); }), "single_qubit_probability: target out of range");
  EXPECT_EQ(fatal_message([&] { m.collapse_qubit(3, true); }), "collapse_qubit: target out of range");
  EXPECT_EQ(fatal_message([] { Mps<float>::with_threshold(21, 2, 0.0).statevector(); }),
            "Mps::statevector() is debug-only and limited to n_qubits <= 20");
  // Physical value 2 reaches the unreachable branch of update_left_env.
  EXPECT_EQ(fatal_message([&] { update_left_env(LeftEnv<double>::one(), m.tensors[0], 2u); }),
            "internal error: entered unreachable code: physical must be 0 or 1");
}

TEST(Readout, BellCollapseAndZeroWeight) {
  Mps<double> m = bell<double>(2);
  EXPECT_NEAR(m.single_qubit_probability(0), 0.5, 1e-14);
  // Collapse returns probability 0.5 and renormalizes, leaving all weight on |11⟩ at index 3.
  EXPECT_NEAR(m.collapse_qubit(0, true), 0.5, 1e-14);
  EXPECT_NEAR(m.norm_squared(), 1.0, 1e-14);
  const auto v = m.statevector();
  EXPECT_NEAR(std::abs(v[3]), 1.0, 1e-14);
  // Collapsing qubit 1 onto 0 now has weight 0: nothing changes.
  m.right_canonicalize_inner(0.0);
  const auto before = m.tensors;
  // Qubit 1 is now 1 with certainty, so outcome 0 has weight 0. The tensors stay as they were, but
  // the centre is still cleared.
  EXPECT_EQ(m.collapse_qubit(1, false), 0.0);
  EXPECT_FALSE(m.center.has_value());
  for (size_t k = 0; k < 2; ++k) EXPECT_EQ(m.tensors[k].data, before[k].data);
}

TEST(Readout, NormalizeScalesSiteZeroOnly) {
  Mps<double> m = Mps<double>::with_threshold(2, 4, 0.0);
  m.apply_one_qubit({2, 0, 0, 2}, 0);
  EXPECT_EQ(m.norm_squared(), 4.0);
  m.center = 1;
  m.normalize();
  EXPECT_EQ(m.tensors[0].data, (std::vector<CD>{1, 0}));
  EXPECT_FALSE(m.center.has_value());
  Mps<double> z = Mps<double>::with_threshold(2, 4, 0.0);
  // A zero matrix makes the zero state, which normalize leaves alone, centre included.
  z.apply_one_qubit({0, 0, 0, 0}, 1);
  z.center = 0;
  z.normalize();
  EXPECT_EQ(z.center, std::optional<size_t>(0));
}

template <class F>
class ReadoutTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ReadoutTest, Precisions);

TYPED_TEST(ReadoutTest, MarginalsMatchDense) {
  using F = TypeParam;
  const double tol = std::is_same_v<F, float> ? 1e-5 : 1e-12;
  auto [m, d] = random_state<F>(4);
  EXPECT_LT(testutil::max_diff(m.statevector(), d.amp), 100 * tol);
  EXPECT_NEAR(m.norm_squared(), 1.0, 100 * tol);
  m.right_canonicalize_inner(0.0);
  for (size_t q = 0; q < 6; ++q) {
    double p1 = 0;
    for (size_t i = 0; i < d.amp.size(); ++i) {
      // Outcome 1 of qubit q sums |amp|² over indices with bit q set.
      if (i >> q & 1) p1 += std::norm(d.amp[i]);
    }
    EXPECT_NEAR(m.single_qubit_probability(q), p1, 100 * tol);
    const std::array<F, 2> w = m.outcome_weights(q);
    // Exact equality holds because both read the same environment and branch.
    EXPECT_EQ(w[1], m.single_qubit_probability(q));
    EXPECT_NEAR(w[0], 1.0 - p1, 100 * tol);
  }
  EXPECT_EQ(fatal_message([&] { m.outcome_weights(6); }), "outcome_weights: target out of range");
}

// After a collapse onto 1 the weight of 0 is exactly 0 however long the
// chain, while the norm, contracted over every site, differs from the
// weight of 1 by rounding that grows with the chain.
TYPED_TEST(ReadoutTest, OutcomeWeightsOfACollapsedQubit) {
  using F = TypeParam;
  Mps<F> m = Mps<F>::with_threshold(40, 4, 0.0);
  // All-H on 40 qubits, then qubit 0 is collapsed to 1 and its 0 slice zeroed. That branch
  // therefore contracts to exactly 0, while the norm picks up rounding from every site.
  for (size_t q = 0; q < 40; ++q) m.apply_one_qubit(testutil::hadamard(), q);
  m.right_canonicalize_inner(0.0);
  m.collapse_qubit(0, true);
  m.apply_one_qubit(testutil::hadamard(), 1);
  m.right_canonicalize_inner(0.0);
  const std::array<F, 2> w = m.outcome_weights(0);
  EXPECT_EQ(w[0], F(0));
  EXPECT_NEAR(w[1], m.norm_squared(), (std::is_same_v<F, float> ? 1e-4 : 1e-12));
}

// The sampler of the definition: matrix environments, one per shot.
std::vector<std::vector<bool>> reference_samples(const Mps<double>& m, uint64_t shots, RunRng& rng) {
  // For every shot and site, the reference forms both one-branch environments and weighs each by
  // its clamped trace. It draws one uniform and keeps the chosen branch divided by its weight.
  // Uniforms are drawn in shot order and then site order, as the sampler does.
  std::vector<std::vector<bool>> out;
  for (uint64_t s = 0; s < shots; ++s) {
    LeftEnv<double> e = LeftEnv<double>::one();
    std::vector<bool> bits;
    for (size_t k = 0; k < m.n_qubits; ++k) {
      LeftEnv<double> eb[2] = {update_left_env(e, m.tensors[k], 0u), update_left_env(e, m.tensors[k], 1u)};
      double w[2];
      for (int b = 0; b < 2; ++b) {
        double t = 0;
        for (size_t i = 0; i < eb[b].dim; ++i) t += eb[b].m[i * eb[b].dim + i].real();
        w[b] = t > 0 ? t : 0;
      }
      const double total = w[0] + w[1];
      const double u = rng.next_f64();
      // Example: w = {0.3, 0.1} gives threshold 0.3/0.4 = 0.75. A zero total falls back to a fair
      // u ≥ 0.5.
      const bool bit = total <= 0 ? u >= 0.5 : u >= w[0] / total;
      bits.push_back(bit);
      e = eb[bit];
      if (w[bit] > 0) {
        for (CD& z : e.m) z /= w[bit];
      }
    }
    out.push_back(bits);
  }
  return out;
}

TEST(Sample, SameBitsAsTheMatrixEnvironmentDefinition) {
  auto [m, d] = random_state<double>(8);
  m.right_canonicalize_inner(0.0);
  // Scaling site 0 changes no bit.
  for (CD& z : m.tensors[0].data) z *= 2.0;
  const uint64_t shots = 5000;  // more than one round of parallel batches
  RunRng a = RunRng::from_seed(31);
  const SampleMap got = m.sample(shots, a);
  RunRng b = RunRng::from_seed(31);
  SampleMap want;
  for (const auto& bits : reference_samples(m, shots, b)) ++want[bits];
  // The maps must match exactly, not just in distribution.
  EXPECT_EQ(got, want);
  EXPECT_EQ(a.next_u64(), b.next_u64());  // both drew shots · n uniforms
}

TEST(Sample, BasisStatesBellAndZeroState) {
  Mps<float> m = Mps<float>::with_threshold(3, 4, 0.0);
  RunRng rng = RunRng::from_seed(1);
  // Sampling |000⟩ still draws one uniform per site: 100 shots × 3 = 300.
  EXPECT_EQ(m.sample(100, rng), (SampleMap{{{false, false, false}, 100}}));
  RunRng fresh = RunRng::from_seed(1);
  for (int i = 0; i < 300; ++i) fresh.next_u64();
  EXPECT_EQ(rng.next_u64(), fresh.next_u64());
  for (size_t q = 0; q < 3; ++q) m.apply_one_qubit(pauli_2x2(1), q);
  EXPECT_EQ(m.sample(10, rng), (SampleMap{{{true, true, true}, 10}}));
  // Zero shots draw nothing and return an empty map.
  EXPECT_TRUE(m.sample(0, rng).empty());

  const Mps<double> b = bell<double>(2);
  RunRng r1 = RunRng::from_seed(9);
  const SampleMap s = b.sample(2000, r1);
  EXPECT_EQ(s.size(), 2u);
  // 2000 Bell shots land only on 00 and 11, each well above a third of the shots.
  EXPECT_GT(s.at({false, false}), 850u);
  EXPECT_GT(s.at({true, true}), 850u);

  Mps<double> z = Mps<double>::with_threshold(2, 4, 0.0);
  // In the zero state each site has total weight 0, so the bit is u ≥ 0.5 from two successive
  // draws.
  z.apply_one_qubit({0, 0, 0, 0}, 0);
  RunRng r2 = RunRng::from_seed(4);
  RunRng r3 = RunRng::from_seed(4);
  const SampleMap zs = z.sample(1, r2);
  const bool b0 = r3.next_f64() >= 0.5;
  const bool b1 = r3.next_f64() >= 0.5;
  EXPECT_EQ(zs, (SampleMap{{{b0, b1}, 1}}));
}

}  // namespace
}  // namespace kivo_mps
