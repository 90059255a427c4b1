/*
 * Checks the exact order search against a brute-force search for the smallest width, on small
 * random closed networks and on a ring. It also covers its edge cases, its tie-breaking and its
 * 21-tensor limit. Subtree reconfiguration is tested against a jittered greedy start. The
 * partitioning optimiser is tested for exactness on small networks, for repeatability per seed,
 * and through its bisection helpers on a path graph, an edgeless graph and a large graph that must
 * be coarsened.
 */
#include "tensornet/optimal.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>

#include "common/error.h"
#include "tensornet/greedy.h"
#include "tensornet/partition.h"
#include "tensornet/planner.h"
#include "tensornet/reconfigure.h"
#include "tensornet/test_networks.h"

namespace kivo_tensornet {
namespace {

using kivo_common::FatalError;
using testing::closed_lists;
using testing::expect_complete;
using testing::Lists;

// Smallest log2 width over every contraction order, by exhaustive search.
double brute_force_width(const std::vector<IndexList>& inputs, const DimMap& dims) {
  double best = std::numeric_limits<double>::infinity();
  // Slots follow SSA numbering: a consumed tensor's slot is emptied and each result is appended,
  // as the path replay in path.cc does.
  std::vector<std::optional<IndexList>> slots(inputs.begin(), inputs.end());
  // Backtracking over every unordered pair of live tensors, carrying the largest log2 step size so
  // far; the work grows factorially, so callers keep networks small.
  std::function<void(double)> search = [&](double width) {
    std::vector<size_t> live;
    for (size_t i = 0; i < slots.size(); ++i)
      if (slots[i]) live.push_back(i);
    // Fewer than two live tensors means the order is complete; a network with no steps gives width
    // 0.
    if (live.size() < 2) {
      best = std::min(best, width);
      return;
    }
    for (size_t i = 0; i < live.size(); ++i)
      for (size_t j = i + 1; j < live.size(); ++j) {
        // Copies, so that both operands can be put back after the branch returns.
        IndexList a = *slots[live[i]], b = *slots[live[j]];
        const SymStep r = sym_contract(a, b, dims);
        slots[live[i]].reset();
        slots[live[j]].reset();
        slots.push_back(r.result);
        // log2 of the same integer sizes that estimate_cost takes the maximum of, and log2 is
        // monotone, so the two widths can be compared with exact equality.
        search(std::max(width, std::log2(static_cast<double>(r.size))));
        slots.pop_back();
        slots[live[i]] = std::move(a);
        slots[live[j]] = std::move(b);
      }
  };
  search(0);
  return best;
}

TEST(Optimal, FindsTheNarrowestOrder) {
  for (uint64_t seed = 0; seed < 10; ++seed) {
    const Lists l = closed_lists(2 + seed % 2, 1 + seed % 3, 300 + seed, 0.8);
    // Skips networks above six tensors so that the exhaustive search stays fast.
    if (l.inputs.size() > 6) continue;
    const SsaPath p = optimal_path(l.inputs, l.dims);
    expect_complete(p, l.inputs.size());
    EXPECT_EQ(estimate_cost(l.inputs, l.dims, p).log2_width, brute_force_width(l.inputs, l.dims));
  }
  // A 6-tensor ring with one wide bond.
  DimMap dims;
  dims.set(1, 8);
  // Label 1 has dimension 8 and every other label has the default 2 that DimMap::get returns for
  // unset labels.
  const std::vector<IndexList> ring = {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 1}};
  EXPECT_EQ(estimate_cost(ring, dims, optimal_path(ring, dims)).log2_width,
            brute_force_width(ring, dims));
}

TEST(Optimal, EdgesTiesAndLimit) {
  const DimMap dims;
  EXPECT_TRUE(optimal_path({}, dims).empty());
  EXPECT_TRUE(optimal_path({{1}}, dims).empty());
  // Two tensors leave exactly one step, and it joins inputs 0 and 1.
  EXPECT_EQ(optimal_path({{1}, {2}}, dims), (SsaPath{{0, 1}}));
  // {a, b} then c and a then {b, c} tie in width and cost: the split
  // enumerated first (left = {a, b}) is kept.
  EXPECT_EQ(optimal_path({{1}, {1, 2}, {2}}, dims), (SsaPath{{0, 1}, {3, 2}}));
  // 21 tensors is one more than kOptimalMaxItems; neighbouring tensors share one label, forming a
  // chain.
  std::vector<IndexList> many(21);
  for (Label i = 0; i < 21; ++i) many[i] = {i, i + 1};
  try {
    optimal_path(many, dims);
    // Reached only if no FatalError was thrown.
    ADD_FAILURE();
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()),
              "optimal contraction: 텐서 21 개 > 상한 20 — Held-Karp DP 는 O(3^k) 시간 / 2^k 메모리라 "
              "작은 서브네트워크 전용. 큰 회로는 Greedy / SparseGreedy / Hyper optimizer 를 사용하세요.");
  }
}

TEST(Reconfigure, ImprovesOrKeepsPaths) {
  for (uint64_t seed = 0; seed < 6; ++seed) {
    const Lists l = closed_lists(6, 50, 500 + seed);
    RunRng rng = RunRng::from_seed(seed);
    const SsaPath start = greedy_path_jitter(l.inputs, l.dims, &rng, 0.9);
    const SsaPath p = subtree_reconfigure(l.inputs, l.dims, start, 10, 8);
    expect_complete(p, l.inputs.size());
    const PathCost a = estimate_cost(l.inputs, l.dims, start), b = estimate_cost(l.inputs, l.dims, p);
    // The 1e-9 margins treat widths this close as equal; in that case flops must not grow.
    EXPECT_TRUE(b.log2_width < a.log2_width - 1e-9 ||
                (b.log2_width < a.log2_width + 1e-9 && b.log10_flops <= a.log10_flops))
        << seed;
    // k = 2 rebuilds the same tree: nothing changes.
    EXPECT_EQ(subtree_reconfigure(l.inputs, l.dims, start, 2, 8), start);
  }
  const DimMap dims;
  const SsaPath bad = {{0, 1}, {2, 3}, {4, 5}};
  // A label on three tensors, a short path, two tensors: unchanged.
  EXPECT_EQ(subtree_reconfigure({{1}, {1}, {1, 2}, {2}}, dims, bad, 10, 8), bad);
  EXPECT_EQ(subtree_reconfigure({{1}, {1, 2}, {2, 3}, {3}}, dims, {{0, 1}}, 10, 8), (SsaPath{{0, 1}}));
  EXPECT_EQ(subtree_reconfigure({{1}, {1}}, dims, {{1, 0}}, 10, 8), (SsaPath{{1, 0}}));
}

TEST(Partition, SmallNetworksAreSolvedExactly) {
  const Lists l = closed_lists(3, 5, 9);  // 11 tensors
  ASSERT_LE(l.inputs.size(), 12u);
  for (uint64_t seed : {0ull, 1ull, 77ull})
    EXPECT_EQ(partition_path_seeded(l.inputs, l.dims, seed), optimal_path(l.inputs, l.dims));
  EXPECT_TRUE(partition_path_seeded({{1}}, l.dims, 0).empty());
}

TEST(Partition, LargeNetworksAreCompleteAndSeeded) {
  for (uint64_t seed = 0; seed < 4; ++seed) {
    const Lists l = closed_lists(8, 120 + 40 * seed, 600 + seed, seed == 3 ? 0.0 : 0.5);
    const SsaPath p = partition_path_seeded(l.inputs, l.dims, seed);
    expect_complete(p, l.inputs.size());
    // The seed's RunRng is the only source of randomness, so two calls must agree.
    EXPECT_EQ(p, partition_path_seeded(l.inputs, l.dims, seed));
  }
}

TEST(Partition, InitialSplitAndRefinement) {
  // 13 vertices on a path graph: 7 on the first side, refinement keeps
  // between 5.2 and 7.8 of the weight there.
  Adjacency line(13);
  for (uint32_t v = 0; v + 1 < 13; ++v) {
    line[v].emplace_back(v + 1, 1.0);
    line[v + 1].emplace_back(v, 1.0);
  }
  // Adjacency lists must be sorted by neighbour.
  for (auto& l : line) std::sort(l.begin(), l.end());
  const std::vector<double> ones(13, 1.0);
  RunRng rng = RunRng::from_seed(4);
  std::vector<char> side = bfs_initial_split(line, ones, rng);
  // Unit weights give half = 6.5; vertices are added while the sum is below that, so the seventh
  // vertex (sum 6 < 6.5) is the last one added.
  EXPECT_EQ(std::count(side.begin(), side.end(), 0), 7);
  fm_refine(line, ones, side);
  const auto first = std::count(side.begin(), side.end(), 0);
  // fm_refine keeps side-0 weight within [0.4·13, 0.6·13] = [5.2, 7.8], so only 6 or 7 are
  // possible.
  EXPECT_TRUE(first == 6 || first == 7) << first;
  // On a line the best balanced split cuts one edge.
  int cut = 0;
  for (uint32_t v = 0; v + 1 < 13; ++v) cut += side[v] != side[v + 1];
  EXPECT_EQ(cut, 1);
  // No edges: the walk visits the start only, then the rest ascending.
  const Adjacency empty(6);
  RunRng r2 = RunRng::from_seed(1);
  side = bfs_initial_split(empty, std::vector<double>(6, 1.0), r2);
  // half = 3; after three vertices the sum 3 is no longer below 3, so exactly three are on side 0.
  EXPECT_EQ(std::count(side.begin(), side.end(), 0), 3);
  // A large graph goes through coarsening and still splits in balance.
  const Lists l = closed_lists(10, 200, 8);
  Adjacency g(l.inputs.size());
  // Two tensors are joined by a weight-1 edge when they share any label.
  for (uint32_t a = 0; a < l.inputs.size(); ++a)
    for (uint32_t b = 0; b < l.inputs.size(); ++b)
      if (a != b && std::find_first_of(l.inputs[a].begin(), l.inputs[a].end(), l.inputs[b].begin(),
                                       l.inputs[b].end()) != l.inputs[a].end())
        g[a].emplace_back(b, 1.0);
  RunRng r3 = RunRng::from_seed(2);
  side = bisect_local(g, std::vector<double>(g.size(), 1.0), r3);
  const double share = static_cast<double>(std::count(side.begin(), side.end(), 0)) / g.size();
  EXPECT_GE(share, 0.4);
  EXPECT_LE(share, 0.6);
}

}  // namespace
}  // namespace kivo_tensornet
