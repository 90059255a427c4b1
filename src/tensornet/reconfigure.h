// Subtree reconfiguration: improves a complete path by re-solving exactly,
// for every subtree, the order in which its top k' sub-results (the largest
// subtrees opened first) are combined. Repeats while a pass makes the path
// narrower by more than 1e-9 (log2), or as wide within 1e-9 and cheaper by
// more than 1e-9 (log10 flops). Paths of networks in which a label joins
// three or more tensors, and incomplete paths, are returned unchanged.
#pragma once

#include <cstdint>
#include <vector>

#include "tensornet/path.h"

namespace kivo_tensornet {

SsaPath subtree_reconfigure(const std::vector<IndexList>& inputs, const DimMap& dims, SsaPath path,
                            uint64_t k, uint64_t repeats);

}  // namespace kivo_tensornet
