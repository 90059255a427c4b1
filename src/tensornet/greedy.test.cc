/*
 * Checks the greedy, sparse greedy and annealing path searches against plain reference versions
 * written out here. The references rebuild every step from scratch over a vector of optional
 * slots: contracting two slots appends the result and empties both operands, so slot positions are
 * exactly the SSA ids of the path. The tests compare paths exactly, check that jittered runs
 * consume generator draws in the same order, and check that seeded searches repeat and are never
 * worse than the plain greedy path.
 */
#include "tensornet/greedy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "tensornet/annealing.h"
#include "tensornet/ordered_best.h"
#include "tensornet/sparse_greedy.h"
#include "tensornet/test_networks.h"

namespace kivo_tensornet {
namespace {

using testing::closed_lists;
using testing::expect_complete;
using testing::Lists;

// Returns true at the first common label by comparing every pair of entries; an empty list shares
// nothing.
bool share(const IndexList& a, const IndexList& b) {
  for (Label x : a)
    for (Label y : b)
      if (x == y) return true;
  return false;
}

using Slots = std::vector<std::optional<IndexList>>;

// Ids of the slots still holding a tensor, in ascending order, so the pairs built from them come
// out by first id then second id, as in the greedy enumeration.
std::vector<uint64_t> live_ids(const Slots& slots) {
  std::vector<uint64_t> live;
  for (uint64_t i = 0; i < slots.size(); ++i)
    if (slots[i]) live.push_back(i);
  return live;
}

// Contracts the pair into a new slot.
void contract_slots(Slots& slots, const Step& pick, const DimMap& dims) {
  // The result takes the next SSA id, which is slots.size() before the push; the operands are
  // emptied only afterwards because sym_contract reads them.
  slots.push_back(sym_contract(*slots[pick.first], *slots[pick.second], dims).result);
  slots[pick.first].reset();
  slots[pick.second].reset();
}

// The greedy run written out plainly: every step re-scores every candidate.
SsaPath naive_greedy(const std::vector<IndexList>& inputs, const DimMap& dims, RunRng* rng, double jitter) {
  Slots slots(inputs.begin(), inputs.end());
  SsaPath path;
  for (;;) {
    const std::vector<uint64_t> live = live_ids(slots);
    if (live.size() < 2) return path;
    std::vector<Step> cands;
    for (size_t i = 0; i < live.size(); ++i)
      for (size_t j = i + 1; j < live.size(); ++j)
        if (share(*slots[live[i]], *slots[live[j]])) cands.emplace_back(live[i], live[j]);
    // Only when no live pair shares a label does every live pair become a candidate; for {1}, {2}
    // the single candidate is (0, 1).
    if (cands.empty())
      for (size_t i = 0; i < live.size(); ++i)
        for (size_t j = i + 1; j < live.size(); ++j) cands.emplace_back(live[i], live[j]);
    double best = std::numeric_limits<double>::infinity();
    Step pick{};
    for (const Step& c : cands) {
      const SymStep r = sym_contract(*slots[c.first], *slots[c.second], dims);
      double l = std::log10(r.flops);
      // The negated test also catches NaN and the negative infinity that log10 gives for zero
      // flops, so both count as 0.
      if (!(l > 0)) l = 0;
      double s = static_cast<double>(r.size) * 1e6 + l;
      // One draw per candidate in enumeration order, so the generator advances exactly as in the
      // cached run.
      if (rng != nullptr && jitter > 0) s *= 1 + uniform_range(*rng, -jitter, jitter);
      // Strict less-than keeps the earliest candidate on ties.
      if (s < best) best = s, pick = c;
    }
    contract_slots(slots, pick, dims);
    path.push_back(pick);
  }
}

// The sparse greedy choice written out plainly: the smallest key over all
// live pairs sharing a label, else the two smallest tensors.
SsaPath naive_sparse(const std::vector<IndexList>& inputs, const DimMap& dims, bool flops_first) {
  Slots slots(inputs.begin(), inputs.end());
  SsaPath path;
  for (;;) {
    const std::vector<uint64_t> live = live_ids(slots);
    if (live.size() < 2) return path;
    std::optional<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> best;
    for (size_t i = 0; i < live.size(); ++i)
      for (size_t j = i + 1; j < live.size(); ++j) {
        if (!share(*slots[live[i]], *slots[live[j]])) continue;
        const SymStep r = sym_contract(*slots[live[i]], *slots[live[j]], dims);
        // Log2 flops scaled by 10^6 and truncated to an integer, negatives clamped to 0, so nearly
        // equal flops can tie and fall through to the next key.
        const uint64_t fk = static_cast<uint64_t>(std::max(std::log2(r.flops), 0.0) * 1e6);
        // Tuples compare in order: flops then size, or size then flops, then the two ids, so the
        // earliest pair wins a full tie.
        const auto key = flops_first ? std::tuple(fk, r.size, live[i], live[j])
                                     : std::tuple(r.size, fk, live[i], live[j]);
        if (!best || key < *best) best = key;
      }
    Step pick;
    if (best) {
      pick = {std::get<2>(*best), std::get<3>(*best)};
    } else {
      std::vector<std::pair<uint64_t, uint64_t>> by_size;
      // Contracting with an empty list gives the tensor's own size; sorting (size, id) pairs puts
      // the smaller tensor first and the lower id first on equal size.
      for (uint64_t id : live) by_size.emplace_back(sym_contract(*slots[id], {}, dims).size, id);
      std::sort(by_size.begin(), by_size.end());
      pick = {by_size[0].second, by_size[1].second};
    }
    contract_slots(slots, pick, dims);
    path.push_back(pick);
  }
}

TEST(Greedy, MatchesThePlainRescoringRun) {
  for (uint64_t seed = 0; seed < 12; ++seed) {
    // A few qubits without two-qubit gates leave disconnected parts.
    const Lists l = closed_lists(2 + seed % 5, 3 * seed + 1, seed, seed % 4 == 0 ? 0.0 : 0.5);
    // Without a generator the jitter value has no effect, so both runs are the plain greedy path.
    EXPECT_EQ(greedy_path_jitter(l.inputs, l.dims, nullptr, 0.15),
              naive_greedy(l.inputs, l.dims, nullptr, 0.15));
    RunRng r1 = RunRng::from_seed(seed), r2 = RunRng::from_seed(seed);
    const SsaPath jittered = greedy_path_jitter(l.inputs, l.dims, &r1, 0.3);
    expect_complete(jittered, l.inputs.size());
    EXPECT_EQ(jittered, naive_greedy(l.inputs, l.dims, &r2, 0.3));
    // One draw per candidate: both generators stand at the same place.
    EXPECT_EQ(r1.next_u64(), r2.next_u64());
  }
}

TEST(Greedy, SmallNetworksAndTies) {
  const DimMap dims;
  EXPECT_TRUE(greedy_path_jitter({}, dims, nullptr, 0.15).empty());
  EXPECT_TRUE(greedy_path_jitter({{1}}, dims, nullptr, 0.15).empty());
  // Nothing is shared, so the fallback pairs every live tensor and the only pair is (0, 1).
  EXPECT_EQ(greedy_path_jitter({{1}, {2}}, dims, nullptr, 0.15), (SsaPath{{0, 1}}));
  // Three equal candidates: the lowest ids win, smaller id first.
  EXPECT_EQ(greedy_path_jitter({{1, 2}, {2, 3}, {3, 1}}, dims, nullptr, 0.15),
            (SsaPath{{0, 1}, {2, 3}}));
  // Two disconnected pairs: each pair first, then the outer product.
  EXPECT_EQ(greedy_path_jitter({{1}, {2}, {1}, {2}}, dims, nullptr, 0.15),
            (SsaPath{{0, 2}, {1, 3}, {4, 5}}));
}

TEST(Greedy, RandomGreedyIsSeededAndNoWorse) {
  const Lists l = closed_lists(6, 60, 42);
  const SsaPath plain = greedy_path_jitter(l.inputs, l.dims, nullptr, 0.15);
  // Zero trials returns the plain greedy path whatever the seed.
  EXPECT_EQ(random_greedy_path(l.inputs, l.dims, 0, 99), plain);
  const SsaPath a = random_greedy_path(l.inputs, l.dims, 16, 7);
  EXPECT_EQ(a, random_greedy_path(l.inputs, l.dims, 16, 7));
  expect_complete(a, l.inputs.size());
  const PathCost ca = estimate_cost(l.inputs, l.dims, a), cp = estimate_cost(l.inputs, l.dims, plain);
  EXPECT_TRUE(ca.log2_width < cp.log2_width ||
              (ca.log2_width == cp.log2_width && ca.log10_flops <= cp.log10_flops));
  // Trials run in blocks on the pool; the winner is the one of the serial
  // search, also across block ends.
  const Lists small = closed_lists(5, 20, 5);
  // One full block plus five trials, so the winning trial may lie past a block end.
  const uint64_t trials = kOrderedBlock + 5;
  SsaPath best = greedy_path_jitter(small.inputs, small.dims, nullptr, 0.15);
  PathCost bc = estimate_cost(small.inputs, small.dims, best);
  for (uint64_t t = 1; t <= trials; ++t) {
    // Trial t is seeded seed + t, here 3 + t, matching random_greedy_path with seed 3 below.
    RunRng rng = RunRng::from_seed(3 + t);
    const SsaPath p = greedy_path_jitter(small.inputs, small.dims, &rng, 0.15);
    const PathCost c = estimate_cost(small.inputs, small.dims, p);
    // Strict comparisons: a later trial of equal width and equal flops does not replace an earlier
    // one.
    if (c.log2_width < bc.log2_width || (c.log2_width == bc.log2_width && c.log10_flops < bc.log10_flops)) {
      best = p;
      bc = c;
    }
  }
  EXPECT_EQ(random_greedy_path(small.inputs, small.dims, trials, 3), best);
}

TEST(SparseGreedy, MatchesThePlainMinimumSearch) {
  for (uint64_t seed = 0; seed < 12; ++seed) {
    const Lists l = closed_lists(2 + seed % 6, 4 * seed + 2, 100 + seed, seed % 3 == 0 ? 0.0 : 0.6);
    for (bool flops_first : {false, true}) {
      const SsaPath p = sparse_greedy_path_impl(l.inputs, l.dims, flops_first);
      expect_complete(p, l.inputs.size());
      EXPECT_EQ(p, naive_sparse(l.inputs, l.dims, flops_first)) << seed << " " << flops_first;
    }
  }
  const DimMap dims;
  EXPECT_TRUE(sparse_greedy_path_impl({{1}}, dims, false).empty());
  EXPECT_EQ(sparse_greedy_path_impl({{1, 2}, {2}}, dims, false), (SsaPath{{0, 1}}));
  // Nothing shared: the smaller tensor first.
  EXPECT_EQ(sparse_greedy_path_impl({{1, 2}, {3}}, dims, false), (SsaPath{{1, 0}}));
}

TEST(Annealing, SeededNeverWorseThanGreedy) {
  const Lists l = closed_lists(5, 40, 3);
  const double greedy = path_score(estimate_cost(l.inputs, l.dims, greedy_path_jitter(l.inputs, l.dims, nullptr, 0.15)));
  const SsaPath a = simulated_annealing_path(l.inputs, l.dims, 30, 3, 11);
  expect_complete(a, l.inputs.size());
  EXPECT_EQ(a, simulated_annealing_path(l.inputs, l.dims, 30, 3, 11));
  EXPECT_LE(path_score(estimate_cost(l.inputs, l.dims, a)), greedy);
  EXPECT_EQ(simulated_annealing_path(l.inputs, l.dims, 0, 0, 5),
            simulated_annealing_path(l.inputs, l.dims, 1, 1, 5));
  // Seeds near 2^64 wrap.
  expect_complete(simulated_annealing_path(l.inputs, l.dims, 3, 3, ~uint64_t{0}), l.inputs.size());
  EXPECT_EQ(simulated_annealing_path({{1}, {1}}, DimMap{}, 5, 2, 1), (SsaPath{{0, 1}}));
}

}  // namespace
}  // namespace kivo_tensornet
