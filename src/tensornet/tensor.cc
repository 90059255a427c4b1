/*
 * Builds and validates dense tensors and reorders their axes. make checks that labels, dims and
 * data agree in length, and strides gives row-major steps. permute and permuted_data both reorder
 * elements through permute_into but skip the copy for the identity permutation, which
 * permute_copy_cost reports as free.
 */
#include "tensornet/tensor.h"

#include <string>

#include "common/error.h"
#include "common/fmt.h"
#include "tensornet/permute.h"

namespace kivo_tensornet {

using kivo_common::fatal;
using kivo_common::fill;

// The saturating product keeps a huge shape from wrapping to a small count. A shape containing a
// zero axis counts as one element, so a {2, 0} tensor must hold exactly one element.
uint64_t element_count(std::span<const uint64_t> dims) {
  uint64_t p = 1;
  for (uint64_t d : dims) {
    if (__builtin_mul_overflow(p, d, &p)) p = ~uint64_t{0};
  }
  return p == 0 ? 1 : p;
}

Tensor Tensor::make(std::vector<Label> indices, std::vector<uint64_t> dims, Buffer data) {
  if (indices.size() != dims.size()) {
    fatal(fill("Tensor::new: indices/dims 길이 불일치 ({} vs {})",
               {std::to_string(indices.size()), std::to_string(dims.size())}));
  }
  // Uses the same rule as element_count, so rank-0 tensors need exactly one element.
  const uint64_t expected = element_count(dims);
  if (data.size() != expected) {
    fatal(fill("Tensor::new: data 길이 {} != prod(dims) {}",
               {std::to_string(data.size()), std::to_string(expected)}));
  }
  return Tensor{std::move(indices), std::move(dims), std::move(data)};
}

Tensor Tensor::make(std::vector<Label> indices, std::vector<uint64_t> dims,
                    std::span<const C64> data) {
  return make(std::move(indices), std::move(dims), Buffer(data.begin(), data.end()));
}

// Walks from the last axis so that it gets stride 1. For {2, 3, 4}, acc goes 1, 4, 12, giving
// strides {12, 4, 1}.
std::vector<uint64_t> Tensor::strides(std::span<const uint64_t> dims) {
  std::vector<uint64_t> s(dims.size());
  uint64_t acc = 1;
  for (size_t i = dims.size(); i-- > 0;) {
    s[i] = acc;
    acc *= dims[i];
  }
  return s;
}

bool is_identity(std::span<const size_t> perm) {
  for (size_t j = 0; j < perm.size(); ++j)
    if (perm[j] != j) return false;
  return true;
}

uint64_t permute_copy_cost(uint64_t elements, std::span<const size_t> perm) {
  return is_identity(perm) ? 0 : elements;
}

std::span<const C64> permuted_data(const Tensor& t, std::span<const size_t> perm, Buffer& scratch) {
  // Only a full-length identity returns a view of t's own storage, and that span stays valid only
  // while t.data does. Every other case fills scratch and points into it.
  if (is_identity(perm) && perm.size() == t.dims.size()) return {t.data.data(), t.data.size()};
  scratch.resize(t.data.size());
  permute_into(t.data, t.dims, perm, scratch.data());
  return {scratch.data(), scratch.size()};
}

Tensor Tensor::permute(std::span<const size_t> perm) const {
  if (perm.size() != dims.size()) fatal("permute: perm 길이가 rank 와 다릅니다");
  std::vector<Label> new_indices(perm.size());
  std::vector<uint64_t> new_dims(perm.size());
  for (size_t j = 0; j < perm.size(); ++j) {
    // Each entry must name an existing axis before it is used as an index into indices and dims.
    if (perm[j] >= dims.size()) fatal("permute: perm 이 0..rank-1 의 순열이 아닙니다");
    new_indices[j] = indices[perm[j]];
    new_dims[j] = dims[perm[j]];
  }
  // For the identity, the data buffer is carried over unchanged without going through
  // permute_into.
  if (is_identity(perm)) return Tensor{std::move(new_indices), std::move(new_dims), data};
  Buffer out(data.size());
  permute_into(data, dims, perm, out.data());
  return Tensor{std::move(new_indices), std::move(new_dims), std::move(out)};
}

}  // namespace kivo_tensornet
