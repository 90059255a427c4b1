#include "tensornet/path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "common/error.h"

namespace kivo_tensornet {
namespace {

using kivo_common::FatalError;

DimMap dims_from(std::initializer_list<std::pair<Label, uint64_t>> entries) {
  DimMap d;
  for (auto [l, v] : entries) d.set(l, v);
  return d;
}

TEST(Path, SymContract) {
  const DimMap dims = dims_from({{1, 3}, {2, 4}, {3, 5}, {1u << 30, 7}});
  // Union order: a's labels, then b's new ones; result: labels held once.
  SymStep r = sym_contract({1, 2}, {2, 3}, dims);
  EXPECT_EQ(r.result, (IndexList{1, 3}));
  EXPECT_EQ(r.flops, 3.0 * 4 * 5);
  EXPECT_EQ(r.size, 15u);
  // No common label: outer product, flops = size = all dims.
  r = sym_contract({1}, {3}, dims);
  EXPECT_EQ(r.flops, 15.0);
  EXPECT_EQ(r.size, 15u);
  // Identical sets: scalar.
  r = sym_contract({1, 2}, {2, 1}, dims);
  EXPECT_TRUE(r.result.empty());
  EXPECT_EQ(r.size, 1u);
  // Missing labels count as 2; large labels use the map too.
  r = sym_contract({9}, {1u << 30}, dims);
  EXPECT_EQ(r.flops, 14.0);
  // Saturation of the size at 2^64 - 1.
  DimMap big;
  for (Label l = 0; l < 70; ++l) big.set(l, 2);
  IndexList a, b;
  for (Label l = 0; l < 35; ++l) a.push_back(l);
  for (Label l = 35; l < 70; ++l) b.push_back(l);
  r = sym_contract(a, b, big);
  EXPECT_EQ(r.size, ~uint64_t{0});
  EXPECT_EQ(estimate_cost({a, b}, big, {{0, 1}}).log2_width, 64.0);
  EXPECT_EQ(dims.size(), 4u);
}

TEST(Path, EstimateCostMatchesHandCount) {
  // Matrix chain A(1,2) B(2,3) C(3,4) with dims 2, 10, 3, 7 on labels 1..4.
  const DimMap dims = dims_from({{1, 2}, {2, 10}, {3, 3}, {4, 7}});
  const std::vector<IndexList> in = {{1, 2}, {2, 3}, {3, 4}};
  // (A·B)·C: 2·10·3 + 2·3·7 = 102 flops; widest result 2·7 = 14 vs 2·3 = 6.
  PathCost c = estimate_cost(in, dims, {{0, 1}, {3, 2}});
  EXPECT_DOUBLE_EQ(c.log10_flops, std::log10(102.0));
  EXPECT_DOUBLE_EQ(c.log2_width, std::log2(14.0));
  // A·(B·C): 10·3·7 + 2·10·7 = 350.
  c = estimate_cost(in, dims, {{1, 2}, {0, 3}});
  EXPECT_DOUBLE_EQ(c.log10_flops, std::log10(350.0));
  const PathCost empty = estimate_cost(in, dims, {});
  EXPECT_EQ(empty.log10_flops, 0.0);
  EXPECT_EQ(empty.log2_width, 0.0);
  EXPECT_EQ(estimate_cost({}, dims, {}).log2_width, 0.0);
  // Every step a scalar: width 0.
  EXPECT_EQ(estimate_cost({{1}, {1}}, dims, {{0, 1}}).log2_width, 0.0);
  try {
    estimate_cost(in, dims, {{0, 1}, {0, 2}});
    ADD_FAILURE();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "ssa: tensor already consumed");
  }
  EXPECT_THROW(estimate_cost(in, dims, {{0, 7}}), FatalError);
  // Peak memory of (A·B)·C: inputs 20 + 30 + 21, plus the step's copies
  // and result: 71 + 20 + 30 + 6 = 127, then 57 + 6 + 21 + 14 = 98.
  EXPECT_DOUBLE_EQ(peak_elements(in, dims, {{0, 1}, {3, 2}}), 127.0);
}

Tensor vec(Label l, C64 x, C64 y) { return Tensor::make({l}, {2}, std::vector<C64>{x, y}); }

TEST(Path, ContractSsaExecutesAndChecks) {
  // <x|y> style chain: v0(1) M(1,2) v2(2).
  const Tensor m = Tensor::make({1, 2}, {2, 2}, std::vector<C64>{1, 2, 3, 4});
  const std::vector<Tensor> ts = {vec(1, 1, 0), m, vec(2, 0, 1)};
  EXPECT_EQ(contract_ssa(ts, {{0, 1}, {3, 2}}).data[0], C64(2, 0));
  EXPECT_EQ(contract_ssa(ts, {{1, 2}, {0, 3}}).data[0], C64(2, 0));
  // One tensor, no path: a copy. Fewer steps than n - 1: the last product.
  EXPECT_EQ(contract_ssa({m}, {}).data, m.data);
  const Tensor partial = contract_ssa(ts, {{0, 1}});
  EXPECT_EQ(partial.indices, (IndexList{2}));
  EXPECT_EQ(contract_ssa(ts, {}).data, ts[0].data);  // slot 0
  try {
    contract_ssa(ts, {{0, 1}, {1, 2}});
    ADD_FAILURE();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "ssa exec: consumed");
  }
  EXPECT_THROW(contract_ssa(ts, {{0, 5}}), FatalError);
  EXPECT_THROW(contract_ssa({}, {}), FatalError);
}

}  // namespace
}  // namespace kivo_tensornet
