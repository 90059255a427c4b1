// The path planner: the one entry through which the engine obtains a
// contraction path for a network. find_path runs the optimiser a
// PathOptimizer selects and improves most results with the subtree
// reconfiguration. The same selector (seed included) on the same network
// gives the same path in every call and every process.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "tensornet/network.h"
#include "tensornet/path.h"

namespace kivo_tensornet {

namespace optimizer {
struct Greedy {};
struct SparseGreedy {};
struct SparseGreedyRefined {};
struct SparseFlopsGreedy {};
struct RandomGreedy { uint64_t trials = 0; uint64_t seed = 0; };
struct SimulatedAnnealing { uint64_t iters = 0; uint64_t restarts = 0; uint64_t seed = 0; };
struct Partition { uint64_t trials = 0; uint64_t seed = 0; };
struct Hyper { uint64_t count = 0; uint64_t seed = 0; };
struct Optimal {};
}  // namespace optimizer

// The selector; the variant index is the selector's tag.
using PathOptimizer =
    std::variant<optimizer::Greedy, optimizer::SparseGreedy, optimizer::SparseGreedyRefined,
                 optimizer::SparseFlopsGreedy, optimizer::RandomGreedy,
                 optimizer::SimulatedAnnealing, optimizer::Partition, optimizer::Hyper,
                 optimizer::Optimal>;

// Label -> dimension over all tensors in order (a later tensor wins).
DimMap dims_of(const CircuitNetwork& network);

// The index list of every tensor, in network order.
std::vector<IndexList> index_lists(const CircuitNetwork& network);

SsaPath find_path(const CircuitNetwork& network, const PathOptimizer& optimizer);

// find_path on bare index lists and their dimension map.
SsaPath find_path_for(const std::vector<IndexList>& inputs, const DimMap& dims,
                      const PathOptimizer& optimizer);

// The five candidates of Hyper, without reconfiguration: plain greedy,
// random greedy (8c trials), annealing (40c iters, 2 restarts, seed + 101),
// partitioning (12c trials) with seed and with seed + 202; c = max(count, 1).
std::vector<SsaPath> candidate_paths(const std::vector<IndexList>& inputs, const DimMap& dims,
                                     uint64_t count, uint64_t seed);

// The best (by path score, ties to the earlier) of partition runs seeded
// seed, seed + 1, ..., seed + trials - 1 (one run for trials 0 and 1).
SsaPath best_partition_path(const std::vector<IndexList>& inputs, const DimMap& dims,
                            uint64_t trials, uint64_t seed);

}  // namespace kivo_tensornet
