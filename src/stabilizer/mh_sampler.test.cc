#include "stabilizer/mh_sampler.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <random>

#include "common/interrupt.h"
#include "stabilizer/clifford_t_test_support.h"
#include "stabilizer/gf2_words.h"

namespace kivo_stabilizer::clifford_t {
namespace {

std::vector<size_t> counts_of(const std::vector<MhChain>& chains) {
  std::vector<size_t> c;
  for (const auto& ch : chains) c.push_back(ch.count);
  return c;
}

TEST(MhSampler, ChainSizesAndEmptyCases) {
  const std::vector<CliffordTOp> ops = {{CtKind::H, 0, 0}, {CtKind::T, 0, 0}, {CtKind::Cnot, 0, 1}};
  const MhSampler s = MhSampler::build(2, ops);
  EXPECT_EQ(counts_of(s.run_chains(10, 5, 1, 4, 1)), (std::vector<size_t>{3, 3, 2, 2}));
  // Only the chains with work are run and held, however many are asked for.
  EXPECT_TRUE(s.run_chains(0, 5, 1, 4, 1).empty());
  EXPECT_TRUE(s.run_chains(0, 5, 1, UINT64_MAX, 1).empty());
  EXPECT_EQ(counts_of(s.run_chains(3, 5, 1, UINT64_MAX, 1)), (std::vector<size_t>{1, 1, 1}));
  const auto none = clifford_t_sample_diagnostic(2, ops, 0, 5, 1, UINT64_MAX, 1);
  EXPECT_EQ(none.count, 0u);
  EXPECT_FALSE(none.r_hat.has_value());
  // More chains than shots: some chains hold nothing, so there is no R-hat.
  const auto sparse = clifford_t_sample_diagnostic(2, ops, 6, 5, 1, 10, 1);
  EXPECT_EQ(sparse.count, 6u);
  EXPECT_FALSE(sparse.r_hat.has_value());
  const auto single = s.run_chains(7, 5, 1, 0, 1);  // chains 0 runs one chain
  EXPECT_EQ(counts_of(single), (std::vector<size_t>{7}));
  EXPECT_FALSE(r_hat(single, 2, 1).has_value());
  // With n = 0 every sample is the empty string and R-hat is 1.
  const MhSampler empty = MhSampler::build(0, {});
  EXPECT_EQ(r_hat(empty.run_chains(8, 2, 1, 2, 3), 0, 1), 1.0);
}

TEST(MhSampler, BasisStateGivesThatStringAndUnitRHat) {
  const std::vector<CliffordTOp> ops = {{CtKind::X, 0, 0}, {CtKind::Cnot, 0, 2}};
  const auto d = clifford_t_sample_diagnostic(3, ops, 20, 3, 2, 2, 9);
  ASSERT_EQ(d.count, 20u);
  for (size_t s = 0; s < d.count; ++s) EXPECT_EQ(d.samples[s], 0b101u);
  EXPECT_EQ(d.r_hat, 1.0);
}

TEST(MhSampler, SeededRunsRepeatOnAnyNumberOfThreads) {
  std::mt19937_64 rng(31);
  const auto ops = testing::random_circuit(rng, 5, 30, 5);
  const MhSampler s = MhSampler::build(5, ops);
  const auto wide = s.run_chains(200, 50, 2, 4, 77);
  std::vector<MhChain> narrow;
  tbb::task_arena one(1);
  one.execute([&] { narrow = s.run_chains(200, 50, 2, 4, 77); });
  ASSERT_EQ(wide.size(), narrow.size());
  for (size_t i = 0; i < wide.size(); ++i) EXPECT_EQ(wide[i].samples, narrow[i].samples);
  EXPECT_EQ(r_hat(wide, 5, 1), r_hat(narrow, 5, 1));
  // thin 0 behaves like thin 1.
  const auto t0 = s.run_chains(40, 10, 0, 2, 5), t1 = s.run_chains(40, 10, 1, 2, 5);
  for (size_t i = 0; i < t0.size(); ++i) EXPECT_EQ(t0[i].samples, t1[i].samples);
  // The same with the whole pool held to one thread.
  std::vector<MhChain> serial;
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    serial = s.run_chains(200, 50, 2, 4, 77);
  }
  for (size_t i = 0; i < wide.size(); ++i) EXPECT_EQ(wide[i].samples, serial[i].samples);
}

TEST(MhSampler, LongChainsStopWhenInterrupted) {
  const std::vector<CliffordTOp> ops = {{CtKind::H, 0, 0}, {CtKind::T, 0, 0}, {CtKind::Cnot, 0, 1}};
  const MhSampler s = MhSampler::build(2, ops);
  uint64_t polls = 0;
  auto stop = [](void* n) { return ++*static_cast<uint64_t*>(n) >= 2; };
  {
    kivo_common::InterruptScope scope(stop, &polls, std::chrono::nanoseconds(0));
    EXPECT_THROW(s.run_chains(100, uint64_t{1} << 50, 1, 4, 1), kivo_common::Interrupted);
  }
  EXPECT_EQ(polls, 2u);
  EXPECT_EQ(counts_of(s.run_chains(10, 5, 1, 4, 1)), (std::vector<size_t>{3, 3, 2, 2}));
}

// Sample j of a chain is the string after step burn_in + j·thin: every
// thin-th string of a chain with thin 1. A chain stops at its last sample,
// so a huge thin costs nothing when each chain holds one sample (an
// interrupt after many steps fails the test instead of letting it run on).
TEST(MhSampler, ThinningPicksEveryThinthStringAndStopsAtTheLast) {
  std::mt19937_64 rng(19);
  const auto ops = testing::random_circuit(rng, 4, 25, 5);
  const MhSampler s = MhSampler::build(4, ops);
  for (const uint64_t thin : {uint64_t{2}, uint64_t{3}, uint64_t{7}}) {
    for (const uint64_t burn_in : {uint64_t{0}, uint64_t{4}}) {
      const uint64_t count = 9;
      const auto every = s.run_chains(1 + (count - 1) * thin, burn_in, 1, 1, 21);
      const auto thinned = s.run_chains(count, burn_in, thin, 1, 21);
      ASSERT_EQ(thinned[0].count, count);
      for (uint64_t j = 0; j < count; ++j)
        EXPECT_EQ(thinned[0].samples[j], every[0].samples[j * thin]) << "thin=" << thin << " j=" << j;
    }
  }
  uint64_t polls = 0;
  auto stop = [](void* n) { return ++*static_cast<uint64_t*>(n) >= 2000; };
  kivo_common::InterruptScope scope(stop, &polls, std::chrono::nanoseconds(0));
  const auto one = s.run_chains(4, 10, 1, 4, 8);
  const auto huge = s.run_chains(4, 10, uint64_t{1} << 62, 4, 8);
  ASSERT_EQ(huge.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(huge[i].samples, one[i].samples);
}

TEST(MhSampler, SamplesFollowTheBornDistribution) {
  std::mt19937_64 rng(41);
  for (int trial = 0; trial < 3; ++trial) {
    const size_t n = 4;
    const auto ops = testing::random_circuit(rng, n, 30, 4);
    const auto psi = testing::dense_state(n, ops);
    const auto d = clifford_t_sample_diagnostic(n, ops, 40000, 200, 2, 8, 100 + trial);
    std::map<uint64_t, double> freq;
    for (size_t s = 0; s < d.count; ++s) freq[d.samples[s]] += 1.0 / static_cast<double>(d.count);
    double tv = 0;
    for (size_t i = 0; i < psi.size(); ++i) tv += std::abs(std::norm(psi[i]) - freq[i]);
    EXPECT_LT(tv / 2, 0.05) << "trial " << trial;
    ASSERT_TRUE(d.r_hat.has_value());
    EXPECT_LT(*d.r_hat, 1.1);
  }
}

}  // namespace
}  // namespace kivo_stabilizer::clifford_t

namespace kivo_stabilizer::clifford_t {
namespace {

using testing::Cx;
using testing::dense_state;

// The seven-T Toffoli on (a, b) → t.
void toffoli(std::vector<CliffordTOp>& ops, size_t a, size_t b, size_t t) {
  const std::vector<CliffordTOp> seq = {
      {CtKind::H, t, 0},   {CtKind::Cnot, b, t}, {CtKind::Tdg, t, 0}, {CtKind::Cnot, a, t},
      {CtKind::T, t, 0},   {CtKind::Cnot, b, t}, {CtKind::Tdg, t, 0}, {CtKind::Cnot, a, t},
      {CtKind::T, b, 0},   {CtKind::T, t, 0},    {CtKind::H, t, 0},   {CtKind::Cnot, a, b},
      {CtKind::T, a, 0},   {CtKind::Tdg, b, 0},  {CtKind::Cnot, a, b}};
  ops.insert(ops.end(), seq.begin(), seq.end());
}

struct Named {
  const char* name;
  size_t n;
  std::vector<CliffordTOp> ops;
};

// Flat distributions, where every proposal is accepted, and supports that
// unit flips do not connect.
std::vector<Named> hard_cases() {
  std::vector<Named> cases;
  for (size_t n = 1; n <= 3; ++n) {
    Named c{"flat", n, {}};
    for (size_t q = 0; q < n; ++q) c.ops.push_back({CtKind::H, q, 0});
    cases.push_back(c);
  }
  Named tof{"toffoli on |++0>", 3, {{CtKind::H, 0, 0}, {CtKind::H, 1, 0}}};
  toffoli(tof.ops, 0, 1, 2);
  cases.push_back(tof);
  // GHZ-like: the support {0…0, 1…1} has no two strings one flip apart.
  Named ghz{"ghz with T", 4, {{CtKind::H, 0, 0}, {CtKind::T, 0, 0}}};
  for (size_t q = 1; q < 4; ++q) ghz.ops.push_back({CtKind::Cnot, 0, q});
  ghz.ops.push_back({CtKind::H, 0, 0});
  cases.push_back(ghz);
  Named two{"two toffolis", 5, {{CtKind::H, 0, 0}, {CtKind::H, 1, 0}, {CtKind::H, 3, 0}}};
  toffoli(two.ops, 0, 1, 2);
  toffoli(two.ops, 2, 3, 4);
  two.ops.push_back({CtKind::Cnot, 4, 0});
  cases.push_back(two);
  return cases;
}

double total_variation(const SampleDiagnostic& d, const std::vector<Cx>& psi, size_t& support) {
  std::map<uint64_t, double> freq;
  for (size_t s = 0; s < d.count; ++s) freq[d.samples[s]] += 1.0 / static_cast<double>(d.count);
  double tv = 0;
  support = 0;
  for (size_t i = 0; i < psi.size(); ++i) {
    support += std::norm(psi[i]) > 1e-12;
    tv += std::abs(std::norm(psi[i]) - freq[i]);
  }
  return tv / 2;
}

// With the entry point's defaults (1024 shots, burn-in 1000, thin 2, four
// chains) and with many more shots, the counts agree with the exact
// distribution to within a few times the sampling noise sqrt(support/shots).
TEST(MhSampler, DistributionsMatchExactOnFlatAndDisconnectedSupports) {
  for (const Named& c : hard_cases()) {
    const auto psi = dense_state(c.n, c.ops);
    for (const uint64_t shots : {uint64_t{1024}, uint64_t{20000}}) {
      for (uint64_t seed = 1; seed <= 3; ++seed) {
        const auto d = clifford_t_sample_diagnostic(c.n, c.ops, shots, 1000, 2, 4, seed);
        ASSERT_EQ(d.count, shots);
        size_t support = 0;
        const double tv = total_variation(d, psi, support);
        const double bound = 2.0 * std::sqrt(static_cast<double>(support) / static_cast<double>(shots));
        EXPECT_LT(tv, bound) << c.name << " n=" << c.n << " shots=" << shots << " seed=" << seed;
        ASSERT_TRUE(d.r_hat.has_value());
        EXPECT_LT(*d.r_hat, 1.1) << c.name;
      }
    }
  }
}

// Every string with a nonzero amplitude lies in a coset of some term, and
// the coset-restricted sum is the exact amplitude magnitude.
TEST(MhSampler, CosetSumsAreExactAndCoverTheSupport) {
  std::mt19937_64 rng(57);
  std::vector<Named> cases = hard_cases();
  for (int i = 0; i < 12; ++i) {
    const size_t n = 2 + rng() % 5;
    cases.push_back({"random", n, testing::random_circuit(rng, n, 10 + rng() % 30, rng() % 9)});
  }
  for (const Named& c : cases) {
    const MhSampler s = MhSampler::build(c.n, c.ops);
    const auto psi = dense_state(c.n, c.ops);
    double sum = 0;
    for (size_t j = 0; j < s.coset_count(); ++j) {
      EXPECT_GT(s.coset_weight(j), 0.0);
      sum += s.coset_weight(j);
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
    for (size_t i = 0; i < psi.size(); ++i) {
      const uint64_t x = i;
      size_t coset = 0;
      const double a = s.magnitude(&x, coset);
      EXPECT_NEAR(a, std::abs(psi[i]), 1e-9) << c.name << " x=" << i;
      if (std::abs(psi[i]) > 1e-9) {
        EXPECT_LT(coset, s.coset_count()) << c.name << " x=" << i;
      }
      if (coset == gf2::npos) {
        EXPECT_EQ(a, 0.0);
      }
    }
  }
}

// Each chain starts from its own draw, not a shared string: the first
// samples of many one-step chains on a flat distribution cover it.
TEST(MhSampler, ChainsStartApart) {
  const std::vector<CliffordTOp> ops = {{CtKind::H, 0, 0}, {CtKind::H, 1, 0}, {CtKind::H, 2, 0}};
  const MhSampler s = MhSampler::build(3, ops);
  const auto chains = s.run_chains(64, 0, 1, 64, 5);
  ASSERT_EQ(chains.size(), 64u);
  std::set<uint64_t> first;
  std::set<int> parity;
  for (const MhChain& ch : chains) {
    ASSERT_EQ(ch.count, 1u);
    first.insert(ch.samples[0]);
    parity.insert(std::popcount(ch.samples[0]) & 1);
  }
  EXPECT_GE(first.size(), 6u);
  EXPECT_EQ(parity.size(), 2u);
}

// Circuits whose states have exact zeros that the terms' rounding leaves
// as magnitudes near 1e-17 (a T and its inverse around a basis change, the
// Toffoli's non-outputs), and random ones.
std::vector<Named> cases_with_exact_zeros() {
  std::vector<Named> cases = hard_cases();
  Named undo{"h t tdg h on three qubits", 3, {}};
  for (size_t q = 0; q < 3; ++q) undo.ops.push_back({CtKind::H, q, 0});
  for (size_t q = 0; q < 3; ++q) {
    undo.ops.push_back({CtKind::T, q, 0});
    undo.ops.push_back({CtKind::Tdg, q, 0});
  }
  for (size_t q = 0; q < 3; ++q) undo.ops.push_back({CtKind::H, q, 0});
  cases.push_back(undo);
  Named eight{"h t^8 h", 1, {{CtKind::H, 0, 0}}};
  for (int i = 0; i < 8; ++i) eight.ops.push_back({CtKind::T, 0, 0});
  eight.ops.push_back({CtKind::H, 0, 0});
  cases.push_back(eight);
  std::mt19937_64 rng(83);
  for (int i = 0; i < 16; ++i) {
    const size_t n = 2 + rng() % 5;
    cases.push_back({"random", n, testing::random_circuit(rng, n, 10 + rng() % 40, rng() % 10)});
  }
  return cases;
}

// The rounding bound of a coset separates the exact zeros of the state
// from its support, and no chain starts on a zero: one-step chains (no
// burn-in) record only strings of the support.
TEST(MhSampler, ChainsStartOnTheSupportNotOnRoundedZeros) {
  for (const Named& c : cases_with_exact_zeros()) {
    const MhSampler s = MhSampler::build(c.n, c.ops);
    const auto psi = dense_state(c.n, c.ops);
    for (size_t i = 0; i < psi.size(); ++i) {
      const uint64_t x = i;
      size_t coset = 0;
      const double a = s.magnitude(&x, coset);
      if (coset == gf2::npos) continue;
      if (std::norm(psi[i]) < 1e-24) {
        EXPECT_LE(a, s.coset_noise(coset)) << c.name << " x=" << i;
      } else if (std::norm(psi[i]) > 1e-12) {
        EXPECT_GT(a, 1e6 * s.coset_noise(coset)) << c.name << " x=" << i;
      }
    }
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      const auto chains = s.run_chains(256, 0, 1, 256, seed);
      for (const MhChain& ch : chains) {
        ASSERT_EQ(ch.count, 1u);
        EXPECT_GT(std::norm(psi[ch.samples[0]]), 1e-12) << c.name << " seed=" << seed;
      }
    }
  }
}

MhChain constant_chain(uint64_t value, size_t count) {
  MhChain c;
  c.samples.assign(count, value);
  c.count = count;
  return c;
}

TEST(MhSampler, RHatOfConstructedChains) {
  // Chains that each sit on one string: agreeing is converged, disagreeing
  // never mixed.
  EXPECT_EQ(r_hat({constant_chain(0b101, 50), constant_chain(0b101, 40)}, 3, 1), 1.0);
  EXPECT_EQ(r_hat({constant_chain(0b101, 50), constant_chain(0b100, 40)}, 3, 1),
            std::numeric_limits<double>::infinity());
  // Chains alternating in phase between two strings: every chain has mean
  // 1/2, so B = 0 and R_q = sqrt((L − 1)/L) < 1; the result is never below 1.
  MhChain alt;
  for (size_t s = 0; s < 10; ++s) alt.samples.push_back(s & 1);
  alt.count = 10;
  EXPECT_EQ(r_hat({alt, alt, alt}, 1, 1), 1.0);
  // Two chains stuck in different halves of a two-string support (chain 0
  // mostly 0, chain 1 mostly 1), against the formula written out.
  MhChain lo = constant_chain(0, 20), hi = constant_chain(1, 20);
  lo.samples[3] = 1;
  hi.samples[7] = 0;
  const double l = 20, mean0 = 1.0 / l, mean1 = 1.0 - 1.0 / l;
  const double var = (mean0 * (1 - mean0) * l) / (l - 1);  // both chains alike
  const double grand = 0.5, between = (mean0 - grand) * (mean0 - grand) + (mean1 - grand) * (mean1 - grand);
  const double want = std::sqrt(((l - 1) / l * var + l * between / l) / var);
  const auto got = r_hat({lo, hi}, 1, 1);
  ASSERT_TRUE(got.has_value());
  EXPECT_NEAR(*got, want, 1e-12);
  EXPECT_GT(*got, 2.0);
}

}  // namespace
}  // namespace kivo_stabilizer::clifford_t
