/*
 * Each restart runs its own annealing chain over jittered greedy paths from one shared read-only
 * GreedyContext. Candidates are scored by path_score of estimate_cost. best_in_order picks among
 * the chain results, starting from the plain greedy path.
 */
#include "tensornet/annealing.h"

#include <algorithm>
#include <cmath>

#include "common/interrupt.h"
#include "tensornet/greedy.h"
#include "tensornet/ordered_best.h"

namespace kivo_tensornet {

namespace {

struct Scored {
  SsaPath path;
  double score = 0;
};

// One restart's chain; returns the first path that reached the chain's
// lowest score (the one a shared best would have kept from this chain).
Scored anneal_chain(const GreedyContext& ctx, const std::vector<IndexList>& inputs,
                    const DimMap& dims, uint64_t iters, uint64_t seed) {
  RunRng rng = RunRng::from_seed(seed);
  Scored current;
  current.path = ctx.run(&rng, 0.3);
  current.score = path_score(estimate_cost(inputs, dims, current.path));
  Scored best;
  bool have_best = false;
  const double total = static_cast<double>(iters);
  for (uint64_t i = 0; i < iters; ++i) {
    kivo_common::interruption_point();
    // T falls from 1 toward 0.001; for example, with I = 100 and i = 50, T = 0.001^0.5 ≈ 0.032.
    const double temp = std::pow(0.001, static_cast<double>(i) / total);
    // Jitter runs from 0.5 at T = 1 down to about 0.05.
    SsaPath candidate = ctx.run(&rng, 0.45 * temp + 0.05);
    const double score = path_score(estimate_cost(inputs, dims, candidate));
    const double d = score - current.score;
    bool accept = d < 0;
    // A uniform draw is taken only for candidates that are not strictly better.
    if (!accept) accept = std::exp(-d / (50.0 * temp + 1e-9)) > rng.next_f64();
    if (accept) {
      current.path = std::move(candidate);
      current.score = score;
    }
    // The strict comparison keeps the first path that reached the lowest score.
    if (!have_best || current.score < best.score) {
      best = current;
      have_best = true;
    }
  }
  return best;
}

}  // namespace

SsaPath simulated_annealing_path(const std::vector<IndexList>& inputs, const DimMap& dims,
                                 uint64_t iters, uint64_t restarts, uint64_t seed) {
  const GreedyContext ctx(inputs, dims);
  Scored first;
  // Without a generator run applies no jitter, so this is the plain greedy path.
  first.path = ctx.run(nullptr, 0.15);
  first.score = path_score(estimate_cost(inputs, dims, first.path));
  // Zero iterations or restarts are raised to 1.
  const uint64_t n_iters = std::max<uint64_t>(iters, 1);
  auto chain = [&](uint64_t t) { return anneal_chain(ctx, inputs, dims, n_iters, seed + t * 0x9E3779B9ull); };
  auto better = [](const Scored& x, const Scored& best) { return x.score < best.score; };
  return best_in_order(std::max<uint64_t>(restarts, 1), std::move(first), chain, better).path;
}

}  // namespace kivo_tensornet
