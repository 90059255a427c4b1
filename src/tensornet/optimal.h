// Exact contraction order of up to 20 items by dynamic programming over all
// subsets (3^k time, 2^k memory): the tree of smallest width (largest log2
// step result) and, among those, the smallest log10 flops. Used directly,
// for the small parts of the partitioning optimiser, and inside the subtree
// reconfiguration.
#pragma once

#include <cstdint>
#include <vector>

#include "tensornet/path.h"

namespace kivo_tensornet {

inline constexpr size_t kOptimalMaxItems = 20;

// Appends the k - 1 steps of the exact order of `lists` (whose tensors carry
// the path ids `ids`) to `path`, numbering new tensors from `next_id`
// (advanced), and returns the id of the final product. k > 20 throws
// FatalError with the exact search's limit message; k = 0 is a fault too.
uint64_t optimal_emit(const std::vector<const IndexList*>& lists, const DimMap& dims,
                      const std::vector<uint64_t>& ids, uint64_t& next_id, SsaPath& path);

// The exact path over all inputs (empty for n <= 1).
SsaPath optimal_path(const std::vector<IndexList>& inputs, const DimMap& dims);

}  // namespace kivo_tensornet
