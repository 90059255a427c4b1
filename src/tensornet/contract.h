// Pairwise contraction: a and b are contracted over the labels they share.
//
// Two matrix layouts are possible: layout 1 multiplies a as [free_a, shared]
// (m x k) by b as [shared, free_b] (k x n) and gives the axes free_a then
// free_b; layout 2 multiplies b as [free_b, shared] by a as [shared, free_a]
// and gives free_b then free_a. Layout 2 is taken only when it copies fewer
// elements (an operand whose permutation is the identity is read in place);
// ties take layout 1. Without shared labels the step is an outer product.
#pragma once

#include <cstdint>
#include <vector>

#include "tensornet/matmul.h"
#include "tensornet/tensor.h"

namespace kivo_tensornet {

// The shapes and permutations of one contraction.
struct PairPlan {
  bool swap = false;             // layout 2: b is the left matrix
  std::vector<size_t> perm_left;   // permutation of the left matrix's tensor
  std::vector<size_t> perm_right;  // permutation of the right matrix's tensor
  uint64_t m = 1, k = 1, n = 1;    // left rows, inner size, right columns
  std::vector<Label> indices;      // result labels
  std::vector<uint64_t> dims;      // result dims
};

// Plans the contraction of a and b. A shared label with different sizes on
// the two sides throws FatalError "contract_pair: 공유 인덱스 {} 차원 불일치
// (a={}, b={})".
PairPlan plan_pair(const Tensor& a, const Tensor& b);

template <MatmulProvider P>
Tensor contract_pair_with(const Tensor& a, const Tensor& b, const P& provider) {
  PairPlan plan = plan_pair(a, b);
  const Tensor& left = plan.swap ? b : a;
  const Tensor& right = plan.swap ? a : b;
  Buffer left_scratch, right_scratch;
  const auto lm = permuted_data(left, plan.perm_left, left_scratch);
  const auto rm = permuted_data(right, plan.perm_right, right_scratch);
  Buffer c = provider.matmul(plan.m, plan.k, plan.n, lm, rm);
  left_scratch = Buffer();
  right_scratch = Buffer();
  return Tensor::make(std::move(plan.indices), std::move(plan.dims), std::move(c));
}

// contract_pair_with and a CpuMatmul.
Tensor contract_pair(const Tensor& a, const Tensor& b);

}  // namespace kivo_tensornet
