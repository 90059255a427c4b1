// Sparse greedy optimiser: the greedy choice made scalable. Only pairs that
// share a label are scored; they wait in a min-heap ordered by
// (k1, k2, a, b) and stale entries are dropped when they surface. After each
// contraction only the new tensor is scored against its neighbours.
//
// Keys of a pair: size key = result size; flops key = max(log2 flops, 0) ·
// 10^6 truncated to an unsigned 64-bit integer (saturating, NaN as 0).
// Size-first ranking uses (size, flops), flops-first (flops, size). Once no
// live tensors share a label, the two smallest live tensors (ties by id) are
// joined, so the optimiser is deterministic.
#pragma once

#include <vector>

#include "tensornet/path.h"

namespace kivo_tensornet {

SsaPath sparse_greedy_path_impl(const std::vector<IndexList>& inputs, const DimMap& dims,
                                bool flops_first);

}  // namespace kivo_tensornet
