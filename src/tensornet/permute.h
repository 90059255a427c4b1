// The axis permutation kernel behind Tensor::permute and permuted_data.
//
// Axes of size 1 are dropped and runs of axes that stay adjacent are fused
// first, so most permutations of circuit tensors (many axes of size 2)
// become a copy of contiguous rows or a blocked two-dimensional transpose
// repeated over the remaining axes. Large permutations run on the pool; the
// output is a pure gather, so the result never depends on the thread count.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kivo_tensornet {

// Writes the elements of `in` (row-major over `dims`) into `out` so that
// output axis j is input axis perm[j]. `out` holds as many elements as `in`
// (max(1, product of dims)). perm must be a permutation of 0 .. rank-1;
// anything else throws FatalError.
void permute_into(std::span<const std::complex<double>> in, std::span<const uint64_t> dims,
                  std::span<const size_t> perm, std::complex<double>* out);

}  // namespace kivo_tensornet
