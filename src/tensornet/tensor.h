// Dense complex tensors with integer axis labels, and the pairwise
// contraction every numerical step of the tensor-network engine is made of.
//
// A Tensor holds its axis labels, the size of each axis and its elements in
// row-major order (the last axis varies fastest). Two tensors are contracted
// over the labels they share by reordering both into matrices and
// multiplying them through a matrix-multiply provider (matmul.h); callers
// find result axes by label, never by position.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tensornet/buffer.h"

namespace kivo_tensornet {

using C64 = std::complex<double>;
using Label = uint64_t;

struct Tensor {
  std::vector<Label> indices;  // label of each axis, in axis order
  std::vector<uint64_t> dims;  // size of each axis
  Buffer data;                 // max(1, product of dims) elements, row-major

  // Takes the three lists. Throws FatalError when the lengths of indices
  // and dims differ or data does not hold max(1, product of dims) elements.
  static Tensor make(std::vector<Label> indices, std::vector<uint64_t> dims, Buffer data);
  static Tensor make(std::vector<Label> indices, std::vector<uint64_t> dims,
                     std::span<const C64> data);

  // Row-major strides of a dims list (empty for an empty list).
  static std::vector<uint64_t> strides(std::span<const uint64_t> dims);

  size_t size() const { return data.size(); }

  // A new tensor whose axis j is this tensor's axis perm[j].
  Tensor permute(std::span<const size_t> perm) const;
};

// Element count of a dims list: max(1, product), the product saturating.
uint64_t element_count(std::span<const uint64_t> dims);

// True when perm[j] == j for every j (the empty permutation included).
bool is_identity(std::span<const size_t> perm);

// 0 for the identity, else the element count.
uint64_t permute_copy_cost(uint64_t elements, std::span<const size_t> perm);

// The data of `t` reordered as by Tensor::permute: a view of t's own data
// for the identity, else a view of `scratch`, which is filled.
std::span<const C64> permuted_data(const Tensor& t, std::span<const size_t> perm, Buffer& scratch);

}  // namespace kivo_tensornet
