/*
 * Chooses a contraction path for a network. find_path turns the network into index lists and a
 * dimension map. find_path_for then dispatches on the PathOptimizer alternative, and most results
 * go through subtree_reconfigure, whose strength depends on network size. Hyper builds five
 * candidates in parallel, reconfigures each one and keeps the lowest path score; that winner is
 * then reconfigured once more like any other result. Parallel tasks write only to their own slot
 * of a vector sized beforehand, and the choice among the slots is made afterwards in index order.
 */
#include "tensornet/planner.h"

#include <algorithm>
#include <cmath>

#include "common/error.h"
#include "common/pool.h"
#include "tensornet/annealing.h"
#include "tensornet/greedy.h"
#include "tensornet/optimal.h"
#include "tensornet/ordered_best.h"
#include "tensornet/partition.h"
#include "tensornet/reconfigure.h"
#include "tensornet/sparse_greedy.h"

namespace kivo_tensornet {

namespace {

// Networks above this many tensors get the lighter post-pass.
constexpr size_t kLargeNetwork = 400;

struct PostPass {
  uint64_t k, repeats;
};

// Up to 400 tensors the post-pass uses k 10 and 8 rounds, and from 401 on k 8 and 4 rounds: 400
// tensors give {10, 8}, 401 give {8, 4}.
PostPass post_pass_for(size_t n) { return n <= kLargeNetwork ? PostPass{10, 8} : PostPass{8, 4}; }

double score_of(const std::vector<IndexList>& inputs, const DimMap& dims, const SsaPath& p) {
  return path_score(estimate_cost(inputs, dims, p));
}

// Runs fn(i) for i in [0, count) on the pool.
template <class F>
void for_each_parallel(size_t count, F&& fn) {
  // Grain 1 lets each index run as a separate task; the counts here are small, five candidates at
  // most, and each call is long.
  kivo_common::parallel_for(0, count, 1, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) fn(i);
  });
}

SsaPath hyper_path(const std::vector<IndexList>& inputs, const DimMap& dims, uint64_t count,
                   uint64_t seed) {
  std::vector<SsaPath> cands = candidate_paths(inputs, dims, count, seed);
  const PostPass pp = post_pass_for(inputs.size());
  std::vector<double> scores(cands.size());
  // Each task reads and writes only cands[i] and scores[i], so the tasks share no mutable state.
  for_each_parallel(cands.size(), [&](size_t i) {
    cands[i] = subtree_reconfigure(inputs, dims, std::move(cands[i]), pp.k, pp.repeats);
    scores[i] = score_of(inputs, dims, cands[i]);
  });
  // The strict < keeps the earliest candidate on ties. A NaN score can't be ordered, so it aborts
  // instead of silently losing every comparison.
  size_t best = 0;
  for (size_t i = 0; i < cands.size(); ++i) {
    if (std::isnan(scores[i])) kivo_common::fatal("hyper: path score 를 비교할 수 없습니다 (NaN)");
    if (scores[i] < scores[best]) best = i;
  }
  return std::move(cands[best]);
}

}  // namespace

DimMap dims_of(const CircuitNetwork& network) {
  DimMap dims;
  for (const Tensor& t : network.tensors)
    for (size_t i = 0; i < t.indices.size(); ++i) dims.set(t.indices[i], t.dims[i]);
  return dims;
}

std::vector<IndexList> index_lists(const CircuitNetwork& network) {
  std::vector<IndexList> lists;
  lists.reserve(network.tensors.size());
  for (const Tensor& t : network.tensors) lists.push_back(t.indices);
  return lists;
}

SsaPath best_partition_path(const std::vector<IndexList>& inputs, const DimMap& dims,
                            uint64_t trials, uint64_t seed) {
  struct Scored {
    SsaPath path;
    double score = 0;
  };
  auto run = [&](uint64_t t) {
    Scored s;
    s.path = partition_path_seeded(inputs, dims, seed + t);
    s.score = score_of(inputs, dims, s.path);
    return s;
  };
  auto better = [](const Scored& x, const Scored& best) { return x.score < best.score; };
  // Run 0 is the first best; trials 0 and 1 both give that single run.
  const uint64_t runs = std::max<uint64_t>(trials, 1);
  // best_in_order gets the remaining runs - 1 trials, with seeds offset by t + 1, so the seeds run
  // seed .. seed + runs - 1. For example, trials 3 gives seed, seed + 1 and seed + 2.
  return best_in_order(runs - 1, run(0), [&](uint64_t t) { return run(t + 1); }, better).path;
}

std::vector<SsaPath> candidate_paths(const std::vector<IndexList>& inputs, const DimMap& dims,
                                     uint64_t count, uint64_t seed) {
  // A count of 0 is treated as 1, so Hyper{0, s} and Hyper{1, s} produce the same candidates.
  const uint64_t c = std::max<uint64_t>(count, 1);
  std::vector<SsaPath> out(5);
  // Each case writes only its own element of out. The offsets 101 and 202 give the annealing run
  // and the second partition batch starting seeds that differ from the others.
  for_each_parallel(5, [&](size_t i) {
    switch (i) {
      case 0: out[0] = greedy_path_jitter(inputs, dims, nullptr, 0.15); break;
      case 1: out[1] = random_greedy_path(inputs, dims, 8 * c, seed); break;
      case 2: out[2] = simulated_annealing_path(inputs, dims, 40 * c, 2, seed + 101); break;
      case 3: out[3] = best_partition_path(inputs, dims, 12 * c, seed); break;
      default: out[4] = best_partition_path(inputs, dims, 12 * c, seed + 202); break;
    }
  });
  return out;
}

SsaPath find_path_for(const std::vector<IndexList>& inputs, const DimMap& dims,
                      const PathOptimizer& opt) {
  namespace o = optimizer;
  const size_t n = inputs.size();
  const PostPass pp = post_pass_for(n);
  // Networks of fewer than 4 tensors skip the post-pass. The visitor below may also clear this
  // flag, which is read only after std::visit returns.
  bool post_pass = n >= 4;
  SsaPath path = std::visit(
      [&](const auto& sel) -> SsaPath {
        using T = std::decay_t<decltype(sel)>;
        if constexpr (std::is_same_v<T, o::Greedy>) {
          return greedy_path_jitter(inputs, dims, nullptr, 0.15);
        } else if constexpr (std::is_same_v<T, o::SparseGreedy>) {
          // SparseGreedy and SparseFlopsGreedy skip the post-pass above 400 tensors.
          // SparseGreedyRefined runs the same search but keeps the post-pass, with the lighter
          // settings.
          if (n > kLargeNetwork) post_pass = false;
          return sparse_greedy_path_impl(inputs, dims, false);
        } else if constexpr (std::is_same_v<T, o::SparseGreedyRefined>) {
          return sparse_greedy_path_impl(inputs, dims, false);
        } else if constexpr (std::is_same_v<T, o::SparseFlopsGreedy>) {
          if (n > kLargeNetwork) post_pass = false;
          return sparse_greedy_path_impl(inputs, dims, true);
        } else if constexpr (std::is_same_v<T, o::RandomGreedy>) {
          return random_greedy_path(inputs, dims, sel.trials, sel.seed);
        } else if constexpr (std::is_same_v<T, o::SimulatedAnnealing>) {
          return simulated_annealing_path(inputs, dims, sel.iters, sel.restarts, sel.seed);
        } else if constexpr (std::is_same_v<T, o::Partition>) {
          return best_partition_path(inputs, dims, sel.trials, sel.seed);
        } else if constexpr (std::is_same_v<T, o::Hyper>) {
          return hyper_path(inputs, dims, sel.count, sel.seed);
        } else {
          // Optimal, the only remaining alternative, is returned without the post-pass.
          post_pass = false;
          return optimal_path(inputs, dims);
        }
      },
      opt);
  // For Hyper, the chosen candidate has already been reconfigured once and goes through another
  // pass with the same settings.
  if (post_pass) path = subtree_reconfigure(inputs, dims, std::move(path), pp.k, pp.repeats);
  return path;
}

SsaPath find_path(const CircuitNetwork& network, const PathOptimizer& optimizer) {
  return find_path_for(index_lists(network), dims_of(network), optimizer);
}

}  // namespace kivo_tensornet
