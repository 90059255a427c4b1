// Simulated annealing over greedy paths. Each move is a fresh jittered
// greedy run whose jitter shrinks with the temperature T = 0.001^(i/I);
// a worse candidate (score difference d > 0) is accepted when
// exp(-d / (50 T + 1e-9)) exceeds a uniform draw. Restart t has its own
// generator seeded seed + t · 0x9E3779B9 and its own chain; the restarts
// run in parallel and their best paths are compared in restart order, which
// gives the result of running them one after another with one shared best.
// The result is never worse (by path score) than the plain greedy path.
#pragma once

#include <cstdint>
#include <vector>

#include "tensornet/path.h"

namespace kivo_tensornet {

SsaPath simulated_annealing_path(const std::vector<IndexList>& inputs, const DimMap& dims,
                                 uint64_t iters, uint64_t restarts, uint64_t seed);

}  // namespace kivo_tensornet
