/*
 * plan_pair maps a contraction onto one matrix product. It splits both tensors into shared and
 * free axes, checks that shared dimensions agree, and picks the layout that copies fewer elements.
 * contract_pair runs that plan with CpuMatmul.
 */
#include "tensornet/contract.h"

#include <algorithm>
#include <string>

#include "common/error.h"
#include "common/fmt.h"

namespace kivo_tensornet {

namespace {

// First position of `label` in `indices`, or indices.size().
size_t position(const std::vector<Label>& indices, Label label) {
  return static_cast<size_t>(std::find(indices.begin(), indices.end(), label) - indices.begin());
}

// Products saturate at all ones on overflow; an empty list or a zero dimension gives 1, so an
// outer product has k = 1.
uint64_t product_at(const std::vector<uint64_t>& dims, const std::vector<size_t>& at) {
  uint64_t p = 1;
  for (size_t i : at) {
    if (__builtin_mul_overflow(p, dims[i], &p)) p = ~uint64_t{0};
  }
  return p == 0 ? 1 : p;
}

std::vector<size_t> concat(const std::vector<size_t>& x, const std::vector<size_t>& y) {
  std::vector<size_t> r(x);
  r.insert(r.end(), y.begin(), y.end());
  return r;
}

}  // namespace

PairPlan plan_pair(const Tensor& a, const Tensor& b) {
  std::vector<size_t> shared_a, shared_b, free_a, free_b;
  std::vector<char> b_shared(b.indices.size(), 0);
  for (size_t i = 0; i < a.indices.size(); ++i) {
    // shared_b follows the order of a's shared labels, so both matrices list the k dimension in
    // the same order.
    const size_t j = position(b.indices, a.indices[i]);
    if (j < b.indices.size()) {
      shared_a.push_back(i);
      shared_b.push_back(j);
      b_shared[j] = 1;
    } else {
      free_a.push_back(i);
    }
  }
  for (size_t j = 0; j < b.indices.size(); ++j)
    if (!b_shared[j]) free_b.push_back(j);
  // This check comes before any sizes are used, so a mismatch throws and no plan is returned.
  for (size_t s = 0; s < shared_a.size(); ++s) {
    const uint64_t da = a.dims[shared_a[s]], db = b.dims[shared_b[s]];
    if (da != db) {
      kivo_common::fatal(kivo_common::fill(
          "contract_pair: 공유 인덱스 {} 차원 불일치 (a={}, b={})",
          {std::to_string(a.indices[shared_a[s]]), std::to_string(da), std::to_string(db)}));
    }
  }
  PairPlan plan;
  const uint64_t m = product_at(a.dims, free_a);
  const uint64_t k = product_at(a.dims, shared_a);
  const uint64_t n = product_at(b.dims, free_b);
  // Layout 1: a as [free_a, shared], b as [shared, free_b].
  std::vector<size_t> a1 = concat(free_a, shared_a), b1 = concat(shared_b, free_b);
  // Layout 2: b as [free_b, shared], a as [shared, free_a].
  std::vector<size_t> b2 = concat(free_b, shared_b), a2 = concat(shared_a, free_a);
  // For a = {i,j} and b = {j,k}, a1 and b1 are identity permutations while a2 and b2 both reverse,
  // so layout 1 is chosen.
  const uint64_t cost1 = permute_copy_cost(a.size(), a1) + permute_copy_cost(b.size(), b1);
  const uint64_t cost2 = permute_copy_cost(b.size(), b2) + permute_copy_cost(a.size(), a2);
  // Ties keep layout 1.
  plan.swap = cost2 < cost1;
  const auto add_axes = [&](const Tensor& t, const std::vector<size_t>& at) {
    for (size_t i : at) {
      plan.indices.push_back(t.indices[i]);
      plan.dims.push_back(t.dims[i]);
    }
  };
  if (!plan.swap) {
    plan.perm_left = std::move(a1);
    plan.perm_right = std::move(b1);
    plan.m = m, plan.k = k, plan.n = n;
    add_axes(a, free_a);
    add_axes(b, free_b);
  } else {
    plan.perm_left = std::move(b2);
    plan.perm_right = std::move(a2);
    // With b on the left, the row and column counts exchange; the inner size k stays the same.
    plan.m = n, plan.k = k, plan.n = m;
    add_axes(b, free_b);
    add_axes(a, free_a);
  }
  return plan;
}

Tensor contract_pair(const Tensor& a, const Tensor& b) { return contract_pair_with(a, b, CpuMatmul{}); }

}  // namespace kivo_tensornet
