#include "stabilizer/stab_sampler.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/interrupt.h"
#include "stabilizer/stab_direct.h"
#include "stabilizer/stab_test_support.h"

namespace kivo_stabilizer {
namespace {

using Ops = std::vector<CliffordOp>;

void expect_same(const OutcomeCounts& a, const OutcomeCounts& b, const std::string& what) {
  EXPECT_EQ(a.n_qubits, b.n_qubits) << what;
  EXPECT_EQ(a.keys, b.keys) << what;
  EXPECT_EQ(a.counts, b.counts) << what;
}

// Circuits whose measurements mix random and determined outcomes: a random
// part on a few qubits, then cnots fanning out and single-qubit flips.
Ops mixed_circuit(std::mt19937_64& rng, size_t n, size_t depth) {
  Ops ops = testing::random_ops(rng, std::min<size_t>(n, 3), depth);
  for (size_t q = 3; q < n; ++q) {
    const size_t c = rng() % q;
    ops.push_back({CliffordKind::Cnot, c, q});
    if (rng() % 3 == 0) ops.push_back({CliffordKind::X, q, 0});
    if (rng() % 4 == 0) ops.push_back({CliffordKind::S, q, 0});
  }
  return ops;
}

// The fast samplers give the shot-by-shot tableau results draw for draw:
// the same outcomes with the same counts in the same order.
TEST(StabSampler, MatchesTheDirectTableauSampler) {
  std::mt19937_64 rng(17);
  for (size_t n : {1, 2, 3, 5, 8, 21, 66, 130}) {
    const size_t shots = n > 60 ? 40 : 300;
    std::vector<Ops> circuits = {
        {},
        testing::random_ops(rng, n, n / 2 + 1),
        testing::random_ops(rng, n, 6 * n),
        mixed_circuit(rng, n, 12),
    };
    for (size_t c = 0; c < circuits.size(); ++c) {
      const Ops& ops = circuits[c];
      const uint64_t seed = rng();
      const std::string what = "n=" + std::to_string(n) + " circuit " + std::to_string(c);
      expect_same(sample_counts(n, ops, shots, seed), sample_counts_direct(n, ops, shots, seed), what);
      for (double p : {0.02, 0.3, 1.0}) {
        if (n > 60 && p != 0.3) continue;
        expect_same(sample_counts_depolarizing(n, ops, shots, seed, p),
                    sample_counts_depolarizing_direct(n, ops, shots, seed, p),
                    what + " p=" + std::to_string(p));
      }
    }
  }
}

TEST(StabSampler, NoiseStrengthEdges) {
  std::mt19937_64 rng(4);
  const Ops ops = testing::random_ops(rng, 6, 30);
  const OutcomeCounts clean = sample_counts(6, ops, 200, 9);
  for (double p : {0.0, -0.0, -0.5}) expect_same(sample_counts_depolarizing(6, ops, 200, 9, p), clean, "p<=0");
  // NaN takes the draws but never applies a Pauli; strengths beyond 1
  // (reachable from C++ only) and the smallest positive one follow the
  // same comparisons as the direct sampler.
  for (double p : {std::numeric_limits<double>::quiet_NaN(), 2.0, 5e-324}) {
    expect_same(sample_counts_depolarizing(6, ops, 200, 9, p),
                sample_counts_depolarizing_direct(6, ops, 200, 9, p), "p=" + std::to_string(p));
  }
}

TEST(StabSampler, ResultsDoNotDependOnThreads) {
  std::mt19937_64 rng(8);
  const Ops ops = testing::random_ops(rng, 40, 200);
  const OutcomeCounts wide = sample_counts(40, ops, 5000, 123);
  const OutcomeCounts wide_noisy = sample_counts_depolarizing(40, ops, 600, 123, 0.1);
  tbb::task_arena one(1);
  one.execute([&] {
    expect_same(sample_counts(40, ops, 5000, 123), wide, "noiseless");
    expect_same(sample_counts_depolarizing(40, ops, 600, 123, 0.1), wide_noisy, "noisy");
  });
  EXPECT_EQ(wide.total(), 5000u);
  EXPECT_GT(wide.size(), 1000u);  // a random state on 40 qubits: nearly all distinct
}

// Outcome frequencies follow |<b|U|0>|² of the dense state.
TEST(StabSampler, FrequenciesFollowTheDenseState) {
  std::mt19937_64 rng(30);
  const size_t n = 4, shots = 40000;
  for (int trial = 0; trial < 3; ++trial) {
    const Ops ops = testing::random_ops(rng, n, 12);
    testing::Dense u = testing::Dense::identity(16);
    for (const CliffordOp& op : ops) u = testing::op_matrix(n, op) * u;
    const OutcomeCounts counts = sample_counts(n, ops, shots, trial);
    std::vector<double> freq(16, 0.0);
    for (size_t e = 0; e < counts.size(); ++e) freq[counts.key(e)[0]] = double(counts.counts[e]) / shots;
    for (size_t b = 0; b < 16; ++b) {
      const double p = std::norm(u.at(b, 0));
      if (p < 1e-12) {
        EXPECT_EQ(freq[b], 0.0);
      } else {
        EXPECT_NEAR(freq[b], p, 5 * std::sqrt(p * (1 - p) / shots) + 1e-12) << b;
      }
    }
  }
}

TEST(StabSampler, EdgeShapes) {
  EXPECT_EQ(sample_counts(3, Ops{{CliffordKind::H, 0, 0}}, 0, 1).size(), 0u);
  EXPECT_EQ(sample_counts_depolarizing(3, Ops{}, 0, std::nullopt, 0.5).size(), 0u);
  for (double p : {0.0, 0.5}) {
    const OutcomeCounts none = sample_counts_depolarizing(0, Ops{}, 77, 3, p);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none.key_text(0), "");
    EXPECT_EQ(none.counts[0], 77u);
  }
  // Qubit q is character n−1−q of a key.
  const OutcomeCounts wide = sample_counts(130, Ops{{CliffordKind::X, 129, 0}, {CliffordKind::X, 64, 0}}, 5, std::nullopt);
  ASSERT_EQ(wide.size(), 1u);
  std::string want(130, '0');
  want[0] = want[130 - 1 - 64] = '1';
  EXPECT_EQ(wide.key_text(0), want);
  // Many shots of a one-qubit circuit cross several chunk waves.
  const OutcomeCounts many = sample_counts(1, Ops{{CliffordKind::H, 0, 0}}, 300000, 5);
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many.total(), 300000u);
  EXPECT_NEAR(double(many.counts[0]) / 300000, 0.5, 0.006);
  EXPECT_THROW(sample_counts(2, Ops{{CliffordKind::Cz, 0, 2}}, 1, 1), kivo_common::FatalError);
}

TEST(StabSampler, SeedsRepeatAndDiffer) {
  const Ops ops = {{CliffordKind::H, 0, 0}, {CliffordKind::H, 1, 0}, {CliffordKind::Cnot, 1, 2}};
  expect_same(sample_counts(3, ops, 1000, 42), sample_counts(3, ops, 1000, 42), "repeat");
  EXPECT_NE(sample_counts(3, ops, 1000, 42).counts, sample_counts(3, ops, 1000, 43).counts);
  const auto keys = sample_counts(3, ops, 1000, std::nullopt).as_map();
  EXPECT_EQ(keys.size(), 4u);
  for (const auto& [key, count] : keys) EXPECT_EQ(key[0], key[1]) << key;  // qubit 2 copies qubit 1
}

TEST(StabSampler, HugeShotCountsStopWhenInterrupted) {
  const Ops ghz = {{CliffordKind::H, 0, 0}, {CliffordKind::Cnot, 0, 1}, {CliffordKind::Cnot, 1, 2}};
  for (double p : {0.0, 0.01}) {
    uint64_t polls = 0;
    auto stop = [](void* n) { return ++*static_cast<uint64_t*>(n) >= 2; };
    {
      kivo_common::InterruptScope scope(stop, &polls, std::chrono::nanoseconds(0));
      EXPECT_THROW(sample_counts_depolarizing(3, ghz, uint64_t{1} << 40, 5, p), kivo_common::Interrupted);
    }
    EXPECT_EQ(polls, 2u);
    // The pool and the sampler work normally afterwards.
    const OutcomeCounts after = sample_counts_depolarizing(3, ghz, 1000, 5, 0.0);
    EXPECT_EQ(after.total(), 1000u);
    for (const auto& [key, count] : after.as_map()) EXPECT_TRUE(key == "000" || key == "111") << key;
  }
}

TEST(OutcomeTable, CountsInOrderOfFirstAppearance) {
  // Keys 0..999 four times each (first seen in `a`), then keys 1000..1999
  // once each, seen only in `b`.
  OutcomeTable a(2), b(2);
  for (uint64_t i = 0; i < 5000; ++i) {
    const uint64_t key[2] = {i % 1000 + (i >= 4000 ? 1000 : 0), 7};
    (i < 2500 ? a : b).add(key);
  }
  a.merge(b);
  const OutcomeCounts c = std::move(a).take(70);
  ASSERT_EQ(c.size(), 2000u);
  for (size_t e = 0; e < c.size(); ++e) {
    ASSERT_EQ(c.key(e)[0], e);
    ASSERT_EQ(c.key(e)[1], 7u);
    ASSERT_EQ(c.counts[e], e < 1000 ? 4u : 1u);
  }
}

}  // namespace
}  // namespace kivo_stabilizer
