// Graph-partitioning optimiser: the contraction tree is built top-down by
// splitting the tensors into two halves that cut little label weight (the
// weight of a label is log2 of its dimension), until a part holds at most 12
// tensors, which the exact search orders. Splits come from a multilevel
// bisection: heavy-edge matching coarsens the graph to at most 30 vertices,
// a randomised breadth-first walk splits it in half, and Fiduccia–Mattheyses
// passes under a 40/60 balance refine the split on every level. One seeded
// generator serves the whole call, consumed depth first.
//
// Every walk here (the parts, the coarsening levels) uses explicit stacks,
// so no network shape can exhaust the call stack.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "tensornet/draws.h"
#include "tensornet/path.h"

namespace kivo_tensornet {

// Adjacency lists of (neighbour, weight), sorted by neighbour.
using Adjacency = std::vector<std::vector<std::pair<uint32_t, double>>>;

SsaPath partition_path_seeded(const std::vector<IndexList>& inputs, const DimMap& dims, uint64_t seed);

// Side assignment of a graph (false = the side grown by the breadth-first
// walk). Exposed for tests.
std::vector<char> bisect_local(const Adjacency& adj, const std::vector<double>& weights, RunRng& rng);
std::vector<char> bfs_initial_split(const Adjacency& adj, const std::vector<double>& weights, RunRng& rng);
void fm_refine(const Adjacency& adj, const std::vector<double>& weights, std::vector<char>& side);

}  // namespace kivo_tensornet
