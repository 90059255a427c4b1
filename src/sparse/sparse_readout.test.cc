/*
 * Tests the sparse readouts on states that hold exactly the listed entries. They cover the norm's
 * sign and the probabilities on empty and zero states, normalization, and collapse with peak_nnz.
 * They check dense export at and past the 20-qubit limit with its fatal text, and Pauli
 * expectations against the dense computation. They also test sampling: which calls make a draw, a
 * single underweight entry, and frequencies.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "common/error.h"
#include "core/pauli.h"
#include "sparse/sparse_state.h"

namespace kivo_sparse {
namespace {

const double kS = 1.0 / std::sqrt(2.0);

// A state holding exactly the given entries.
SparseState with(uint64_t n, std::vector<std::pair<Key, C64>> list) {
  // create starts with key 0 at amplitude 1, so the table is replaced to hold only the list.
  SparseState s = SparseState::create(n, 1 << 20).value();
  s.amps = AmpTable(list.size());
  for (const auto& [k, a] : list) s.amps.insert_new(k, a);
  return s;
}

// Returns the FatalError text, or "(none)" when nothing is thrown, so that a missing error fails
// the string comparison.
template <class Fn>
std::string fatal_text(Fn&& fn) {
  try {
    fn();
  } catch (const kivo_common::FatalError& e) {
    return e.what();
  }
  return "(none)";
}

TEST(SparseReadout, NormAndProbability) {
  // An empty table keeps the -0.0 starting value of the ordered sum.
  EXPECT_TRUE(std::signbit(with(2, {}).norm_squared()));
  EXPECT_EQ(with(2, {}).prob_one(0), 0.0);
  // Stored entries with zero weight give a total of 0, and prob_one reports 0 instead of dividing
  // by it.
  EXPECT_EQ(with(2, {{1, 0.0}, {2, 0.0}}).prob_one(0), 0.0);
  const SparseState five = with(3, {{5, 1.0}});
  EXPECT_EQ(five.prob_one(0), 1.0);
  EXPECT_EQ(five.prob_one(1), 0.0);
  EXPECT_EQ(five.prob_one(2), 1.0);
  // Key 3 has bit 1 set and weight |0.8i|² = 0.64, out of a total of 1.
  EXPECT_NEAR(with(2, {{0, 0.6}, {3, C64(0, 0.8)}}).prob_one(1), 0.64, 1e-15);
  // Normalisation leaves a zero state alone.
  SparseState z = with(1, {{0, 0.0}});
  z.normalize();
  EXPECT_EQ(z.amps.find(0)->real(), 0.0);
  SparseState h = with(1, {{0, 3.0}, {1, C64(0, 4.0)}});
  h.normalize();
  EXPECT_NEAR(h.norm_squared(), 1.0, 1e-15);
}

TEST(SparseReadout, Collapse) {
  SparseState s = with(1, {{0, kS}, {1, kS}});
  s.peak_nnz = 2;
  s.collapse_qubit(0, true);
  ASSERT_EQ(s.nnz(), 1u);
  EXPECT_NEAR(s.amps.find(1)->real(), 1.0, 1e-15);
  // Collapse shrinks the table but never lowers the recorded peak.
  EXPECT_EQ(s.peak_nnz, 2u);
  SparseState t = with(2, {{1, 1.0}});
  t.collapse_qubit(0, false);  // no support: empty, no error
  EXPECT_EQ(t.nnz(), 0u);
}

TEST(SparseReadout, DenseExport) {
  // Key 2^20 − 1 is the top index of a 20-qubit state, the largest size export allows.
  const auto d = with(20, {{(uint64_t{1} << 20) - 1, C64(0, 1)}, {3, 0.5}}).to_dense();
  EXPECT_EQ(d.amplitudes.size(), size_t{1} << 20);
  EXPECT_EQ(d.amplitudes[3], C64(0.5));
  EXPECT_EQ(d.amplitudes.back(), C64(0, 1));
  EXPECT_EQ(d.amplitudes[0], C64(0.0));
  EXPECT_EQ(fatal_text([] { with(21, {}).to_dense(); }),
            "to_dense(): sparse 상태의 N=21 이 20 을 초과 — dense statevector 비현실적");
}

TEST(SparseReadout, PauliExpectation) {
  const std::vector<uint8_t> y = {2}, x = {1}, z0 = {3, 0};
  // (|0⟩ + i|1⟩)/√2 is a +1 eigenstate of Y.
  EXPECT_NEAR(std::abs(with(1, {{0, kS}, {1, C64(0, kS)}}).expectation_pauli(y) - C64(1.0)), 0.0, 1e-15);
  EXPECT_EQ(with(1, {{0, 1.0}}).expectation_pauli(x), C64(0.0));
  // Z acts on qubit 0 and key 1 has that bit set, so the sign is −1.
  EXPECT_EQ(with(2, {{1, 1.0}}).expectation_pauli(z0), C64(-1.0));
  EXPECT_EQ(fatal_text([&] { with(2, {}).expectation_pauli(y); }), "expectation_pauli: paulis 길이 1 != n_qubits 2");
  const std::vector<uint8_t> bad = {4, 0};
  EXPECT_EQ(fatal_text([&] { with(2, {}).expectation_pauli(bad); }), "invalid Pauli code 4 (0=I,1=X,2=Y,3=Z)");
  // Random full states against the dense expectation, below and above the
  // parallel threshold.
  std::mt19937_64 rng(1);
  std::normal_distribution<double> nd;
  // Each key is kept with chance 3/4, so the states are partial and some partners k ^ x are
  // absent.
  for (uint64_t n : {5u, 14u}) {
    std::vector<std::pair<Key, C64>> list;
    for (uint64_t i = 0; i < (uint64_t{1} << n); ++i)
      if (rng() % 4 != 0) list.emplace_back(i, C64(nd(rng), nd(rng)));
    const SparseState s = with(n, list);
    const auto dense = s.to_dense();
    for (int t = 0; t < 6; ++t) {
      std::vector<uint8_t> codes(n);
      for (auto& c : codes) c = static_cast<uint8_t>(rng() % 4);
      const C64 want = kivo_core::expectation_pauli_term(dense, codes);
      EXPECT_NEAR(std::abs(s.expectation_pauli(codes) - want), 0.0, 1e-9 * (1 + std::abs(want)));
    }
    // The all-identity term reduces to the squared norm.
    EXPECT_NEAR(s.norm_squared(), kivo_core::expectation_pauli_term(dense, std::vector<uint8_t>(n)).real(),
                1e-9 * s.norm_squared());
  }
}

TEST(SparseReadout, Sampling) {
  kivo_common::RunRng rng = kivo_common::RunRng::from_seed(4);
  EXPECT_TRUE(with(2, {{1, 1.0}}).sample_keys(0, rng).empty());
  EXPECT_TRUE(with(2, {}).sample_keys(10, rng).empty());
  // Neither made a draw.
  kivo_common::RunRng fresh = kivo_common::RunRng::from_seed(4);
  // Equal next outputs show that neither early return consumed a draw.
  EXPECT_EQ(rng.next_u64(), fresh.next_u64());
  // A single entry takes every shot whatever its weight.
  EXPECT_EQ(with(2, {{2, 1e-200}}).sample_keys(7, rng), (KeyCounts{{2, 7}}));
  // Frequencies follow the weights (0.1, 0.2, 0.3, 0.4), zero weight never.
  const SparseState s = with(3, {{1, std::sqrt(0.1)}, {6, 0.0}, {2, std::sqrt(0.2)}, {4, C64(0, std::sqrt(0.3))},
                                 {7, std::sqrt(0.4)}});
  const uint64_t shots = 40000;
  double chi = 0.0;
  uint64_t sum = 0;
  for (const auto& [k, c] : s.sample_keys(shots, rng)) {
    // Key 6 has weight 0, so it must never be drawn.
    ASSERT_NE(k, Key{6});
    const double p = std::norm(*s.amps.find(k));
    // Chi-square over the four non-zero outcomes has 3 degrees of freedom: mean 3, variance 6. The
    // bound is the mean plus six standard deviations.
    chi += (c - p * shots) * (c - p * shots) / (p * shots);
    sum += c;
  }
  EXPECT_EQ(sum, shots);
  EXPECT_LT(chi, 3 + 6 * std::sqrt(6.0));
}

}  // namespace
}  // namespace kivo_sparse
