#include "stabilizer/mh_sampler.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <map>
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
  const auto none = s.run_chains(0, 5, 1, 4, 1);
  EXPECT_EQ(counts_of(none), (std::vector<size_t>{0, 0, 0, 0}));
  EXPECT_FALSE(r_hat(none, 2, 1).has_value());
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
