// Greedy path optimisers.
//
// The greedy run contracts, at every step, the pair of live tensors whose
// result is smallest: among the pairs that share a label (every pair of live
// tensors once none do), enumerated by first id then second id, the one with
// the smallest score size · 10^6 + max(log10 flops, 0), ties to the earliest.
// With a generator and a positive jitter each candidate's score is
// multiplied by (1 + u), u uniform in [-jitter, jitter), one draw per
// candidate in enumeration order. Pair scores are cached while both tensors
// live, so a run costs one pass over the candidate pairs per step.
//
// The random greedy search keeps the best (narrowest, then cheapest) of the
// plain greedy path and `trials` jittered runs seeded seed + 1, seed + 2, ...
// The trials run in parallel and are compared in trial order, so the result
// is the one of a serial search.
#pragma once

#include <cstdint>
#include <vector>

#include "tensornet/compact.h"
#include "tensornet/draws.h"
#include "tensornet/path.h"

namespace kivo_tensornet {

// The initial candidate pairs of a network and their scores, shared by many
// greedy runs over the same network.
class GreedyContext {
 public:
  GreedyContext(const std::vector<IndexList>& inputs, const DimMap& dims);

  // One greedy run; `rng` may be null (no jitter).
  SsaPath run(RunRng* rng, double jitter) const;

  const CompactNet& net() const { return net_; }

 private:
  // A candidate pair (a < b) and its unjittered score.
  struct Pair {
    uint32_t a, b;
    double score;
  };
  CompactNet net_;
  std::vector<Pair> pairs_;  // the input pairs sharing a label, by (a, b)
};

// Score of a candidate pair: size · 10^6 + max(log10 flops, 0), a negative,
// infinite or NaN logarithm counting as 0.
double greedy_score(const SymCost& c);

SsaPath greedy_path_jitter(const std::vector<IndexList>& inputs, const DimMap& dims, RunRng* rng,
                           double jitter);

SsaPath random_greedy_path(const std::vector<IndexList>& inputs, const DimMap& dims, uint64_t trials,
                           uint64_t seed);

}  // namespace kivo_tensornet
