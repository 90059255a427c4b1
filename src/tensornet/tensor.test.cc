/*
 * Tests tensors, pairwise contraction and matrix multiplication against slow reference
 * computations built from strides and an odometer walk over positions. at and for_each_position
 * give element access by coordinate. reference_element sums products over the shared labels and
 * finds every axis by label, so contract_pair is checked without relying on its axis order. All
 * random data comes from fixed-seed generators, so any failure repeats exactly.
 */
#include "tensornet/tensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "common/error.h"
#include "tensornet/contract.h"
#include "tensornet/matmul.h"

namespace kivo_tensornet {
namespace {

using kivo_common::FatalError;

// The real and imaginary parts are drawn independently from a standard normal distribution.
Buffer random_data(std::mt19937_64& rng, size_t n) {
  std::normal_distribution<double> g;
  Buffer d(n);
  for (auto& z : d) z = C64(g(rng), g(rng));
  return d;
}

Tensor random_tensor(std::mt19937_64& rng, std::vector<Label> labels, std::vector<uint64_t> dims) {
  const uint64_t n = element_count(dims);
  return Tensor::make(std::move(labels), std::move(dims), random_data(rng, n));
}

// Element at axis positions `pos` of t.
C64 at(const Tensor& t, const std::vector<uint64_t>& pos) {
  // The offset is the dot product of the position with the row-major strides; for dims {2, 3},
  // position {1, 2} sits at 1*3 + 2*1 = 5.
  const auto s = Tensor::strides(t.dims);
  uint64_t off = 0;
  for (size_t i = 0; i < pos.size(); ++i) off += pos[i] * s[i];
  return t.data[off];
}

// Calls f(pos) for every position of dims, last axis fastest.
template <class F>
void for_each_position(const std::vector<uint64_t>& dims, F&& f) {
  // Works like an odometer: the last axis increments first and carries to the left on overflow.
  // Because element_count gives 1 for an empty list, empty dims produce one call with an empty
  // position. This covers a scalar result and a contraction with no shared labels.
  std::vector<uint64_t> pos(dims.size(), 0);
  const uint64_t n = element_count(dims);
  for (uint64_t e = 0; e < n; ++e) {
    f(pos);
    for (size_t i = dims.size(); i-- > 0;) {
      if (++pos[i] < dims[i]) break;
      pos[i] = 0;
    }
  }
}

// Reference contraction by label: sums over shared labels, axes found by label.
C64 reference_element(const Tensor& a, const Tensor& b, const Tensor& r,
                      const std::vector<uint64_t>& rpos) {
  // Shared labels are a's labels that also occur in b, kept in a's order with a's sizes.
  std::vector<Label> shared;
  std::vector<uint64_t> sdims;
  for (size_t i = 0; i < a.indices.size(); ++i) {
    if (std::find(b.indices.begin(), b.indices.end(), a.indices[i]) != b.indices.end()) {
      shared.push_back(a.indices[i]);
      sdims.push_back(a.dims[i]);
    }
  }
  // Result labels are looked up before shared ones; a label found in neither is recorded as a test
  // failure and read as 0.
  auto value_of = [&](Label l, const std::vector<uint64_t>& spos) -> uint64_t {
    for (size_t i = 0; i < r.indices.size(); ++i)
      if (r.indices[i] == l) return rpos[i];
    for (size_t i = 0; i < shared.size(); ++i)
      if (shared[i] == l) return spos[i];
    ADD_FAILURE() << "label " << l << " missing";
    return 0;
  };
  C64 sum = 0;
  // One term per joint position of the shared axes; each operand's coordinates are assembled label
  // by label.
  for_each_position(sdims, [&](const std::vector<uint64_t>& spos) {
    std::vector<uint64_t> pa, pb;
    for (Label l : a.indices) pa.push_back(value_of(l, spos));
    for (Label l : b.indices) pb.push_back(value_of(l, spos));
    sum += at(a, pa) * at(b, pb);
  });
  return sum;
}

void expect_contraction_matches(const Tensor& a, const Tensor& b) {
  // Every result element is compared. The tolerance is relative, 1e-9 * (1 + |want|), so large
  // sums are not held to absolute precision.
  const Tensor r = contract_pair(a, b);
  for_each_position(r.dims, [&](const std::vector<uint64_t>& pos) {
    const C64 want = reference_element(a, b, r, pos);
    const C64 got = at(r, pos);
    EXPECT_NEAR(got.real(), want.real(), 1e-9 * (1 + std::abs(want)));
    EXPECT_NEAR(got.imag(), want.imag(), 1e-9 * (1 + std::abs(want)));
  });
}

TEST(Tensor, MakeChecksLengths) {
  // A rank-0 tensor holds exactly one element.
  const Tensor scalar = Tensor::make({}, {}, Buffer(1, C64(2, 3)));
  EXPECT_EQ(scalar.size(), 1u);
  struct Case { std::vector<Label> idx; std::vector<uint64_t> dims; size_t len; const char* msg; };
  // Each case must throw with exactly this message. The last case shows that a zero-sized axis
  // still requires one element, because element_count returns 1 for a zero product.
  const Case cases[] = {
      {{}, {}, 2, "Tensor::new: data 길이 2 != prod(dims) 1"},
      {{0, 1}, {2}, 2, "Tensor::new: indices/dims 길이 불일치 (2 vs 1)"},
      {{0, 1}, {2, 3}, 5, "Tensor::new: data 길이 5 != prod(dims) 6"},
      {{0, 1}, {2, 0}, 0, "Tensor::new: data 길이 0 != prod(dims) 1"},
  };
  for (const Case& c : cases) {
    try {
      Tensor::make(c.idx, c.dims, Buffer(c.len, C64(0, 0)));
      // Reached only when make returns instead of throwing.
      ADD_FAILURE() << c.msg;
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), c.msg);
    }
  }
  // The counterpart of the last case: one element for dims {2, 0} is accepted.
  EXPECT_EQ(Tensor::make({0, 1}, {2, 0}, Buffer(1, C64(0, 0))).size(), 1u);
}

TEST(Tensor, StridesAndCopyCost) {
  EXPECT_EQ(Tensor::strides(std::vector<uint64_t>{2, 3, 4}), (std::vector<uint64_t>{12, 4, 1}));
  EXPECT_TRUE(Tensor::strides(std::vector<uint64_t>{}).empty());
  // Empty and identity permutations cost nothing; any other permutation costs the full element
  // count.
  EXPECT_EQ(permute_copy_cost(10, std::vector<size_t>{}), 0u);
  EXPECT_EQ(permute_copy_cost(10, std::vector<size_t>{0, 1}), 0u);
  EXPECT_EQ(permute_copy_cost(10, std::vector<size_t>{1, 0}), 10u);
}

TEST(Tensor, PermuteMatchesReference) {
  std::mt19937_64 rng(5);
  const Tensor t23 = random_tensor(rng, {7, 9}, {2, 3});
  const std::vector<size_t> swap = {1, 0};
  // Swapping the axes of a 2x3 tensor swaps its labels and dims and moves element (i, j) to (j,
  // i).
  const Tensor tt = t23.permute(swap);
  EXPECT_EQ(tt.indices, (std::vector<Label>{9, 7}));
  EXPECT_EQ(tt.dims, (std::vector<uint64_t>{3, 2}));
  for (uint64_t i = 0; i < 2; ++i)
    for (uint64_t j = 0; j < 3; ++j) EXPECT_EQ(at(tt, {j, i}), at(t23, {i, j}));
  const std::vector<size_t> id = {0, 1};
  // The identity permutation must leave the data unchanged.
  EXPECT_EQ(t23.permute(id).data, t23.data);

  // Random shapes: size-1 axes, fusable runs, long transposed axes, and
  // shapes big enough for the pool.
  const std::vector<std::vector<uint64_t>> shapes = {
      {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, {1, 3, 1, 5, 2}, {70, 3, 40},
      {90, 70}, {2, 300, 3}, {4, 4, 4, 4, 4, 4}, {5}};
  for (const auto& dims : shapes) {
    std::vector<Label> labels(dims.size());
    std::iota(labels.begin(), labels.end(), 0);
    const Tensor t = random_tensor(rng, labels, dims);
    // Shuffling can produce the identity, which exercises the view branch of permuted_data as well
    // as the copying branch.
    for (int trial = 0; trial < 4; ++trial) {
      std::vector<size_t> perm(dims.size());
      std::iota(perm.begin(), perm.end(), 0);
      std::shuffle(perm.begin(), perm.end(), rng);
      const Tensor p = t.permute(perm);
      Buffer scratch;
      const auto view = permuted_data(t, perm, scratch);
      // The view from permuted_data must match the data that permute produces.
      ASSERT_TRUE(std::equal(view.begin(), view.end(), p.data.begin()));
      const auto ps = Tensor::strides(p.dims);
      for_each_position(dims, [&](const std::vector<uint64_t>& pos) {
        uint64_t off = 0;
        // Axis j of p is axis perm[j] of t, so t's element at pos lands at offset sum over j of
        // pos[perm[j]] * ps[j] in p.
        for (size_t j = 0; j < perm.size(); ++j) off += pos[perm[j]] * ps[j];
        ASSERT_EQ(p.data[off], at(t, pos));
      });
    }
  }
}

TEST(Tensor, PermuteRefusesNonPermutations) {
  const Tensor t = Tensor::make({0, 1}, {2, 2}, Buffer(4, C64(0, 0)));
  // A repeated axis, an out-of-range axis and a list shorter than the rank must each be refused.
  for (const std::vector<size_t>& bad : {std::vector<size_t>{0, 0}, std::vector<size_t>{0, 2},
                                         std::vector<size_t>{0}}) {
    EXPECT_THROW(t.permute(bad), FatalError);
  }
}

TEST(Contract, MatchesReferenceOnRandomPairs) {
  std::mt19937_64 rng(11);
  struct Case { std::vector<Label> la; std::vector<uint64_t> da; std::vector<Label> lb; std::vector<uint64_t> db; };
  const Case cases[] = {
      {{1, 2}, {2, 3}, {3, 4}, {4, 5}},                  // outer product
      {{1, 2, 3}, {2, 3, 4}, {3, 2, 5}, {4, 3, 2}},      // two shared, crossed order
      {{1, 2}, {3, 4}, {1, 2}, {3, 4}},                  // scalar result
      {{5, 1, 6, 2}, {3, 2, 2, 4}, {2, 7, 1}, {4, 9, 2}}, // mixed
      {{1, 2, 3}, {16, 4, 8}, {3, 4}, {8, 20}},          // BLAS sizes
      {{1, 2, 3}, {20, 8, 12}, {9, 2}, {12, 8}},         // BLAS, b is the left matrix
      {{1}, {150}, {1, 2}, {150, 100}},                  // vector times matrix
  };
  for (const Case& c : cases) {
    const Tensor a = random_tensor(rng, c.la, c.da);
    const Tensor b = random_tensor(rng, c.lb, c.db);
    expect_contraction_matches(a, b);
    // Each pair is also contracted in reverse order, because the result's label order depends on
    // which operand comes first (the outer product below puts a's labels first).
    expect_contraction_matches(b, a);
  }
}

TEST(Contract, LayoutChoiceAndResultOrder) {
  std::mt19937_64 rng(3);
  // Outer product: a's labels first.
  Tensor r = contract_pair(random_tensor(rng, {1}, {2}), random_tensor(rng, {2}, {3}));
  EXPECT_EQ(r.indices, (std::vector<Label>{1, 2}));
  // Shared labels already last in a and first in b: layout 1, nothing copied.
  EXPECT_FALSE(plan_pair(random_tensor(rng, {1, 9}, {3, 2}), random_tensor(rng, {9, 4}, {2, 5})).swap);
  // Layout 1 would copy both, layout 2 copies only the small b.
  const Tensor big = random_tensor(rng, {9, 1, 2}, {2, 8, 8});
  const Tensor small = random_tensor(rng, {3, 9}, {2, 2});
  const PairPlan plan = plan_pair(big, small);
  EXPECT_TRUE(plan.swap);
  // The result starts with small's free label 3, followed by big's free labels 1 and 2.
  EXPECT_EQ(plan.indices, (std::vector<Label>{3, 1, 2}));
  EXPECT_EQ(contract_pair(big, small).indices, (std::vector<Label>{3, 1, 2}));
  try {
    // Label 4 has size 2 in a and 3 in b; planning refuses the pair and names the label and both
    // sizes.
    plan_pair(random_tensor(rng, {4}, {2}), random_tensor(rng, {4}, {3}));
    ADD_FAILURE();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "contract_pair: 공유 인덱스 4 차원 불일치 (a=2, b=3)");
  }
}

TEST(Matmul, MethodsAgreeWithNaiveProduct) {
  std::mt19937_64 rng(17);
  struct Shape { uint64_t m, k, n; };
  // Direct, narrow inner dimension (rows, then columns), BLAS in one piece,
  // in row blocks, in column blocks and with the inner dimension cut.
  for (const Shape s : {Shape{4, 4, 4}, Shape{800, 4, 2}, Shape{3, 8, 900}, Shape{1, 64, 1},
                        Shape{33, 17, 65}, Shape{3, 500, 7}, Shape{2000, 16, 140}, Shape{140, 16, 2000},
                        Shape{16, 65536, 16}}) {
    // a is an m x k matrix and b a k x n matrix, both stored row-major.
    const Buffer a = random_data(rng, s.m * s.k), b = random_data(rng, s.k * s.n);
    const Buffer c = CpuMatmul{}.matmul(s.m, s.k, s.n, a, b);
    // The direct loop is checked on the shapes it is used for.
    const bool small = s.m * s.k * s.n <= 65536;
    const Buffer d = small ? direct_complex_matmul(s.m, s.k, s.n, a, b) : Buffer();
    ASSERT_EQ(c.size(), s.m * s.n);
    for (uint64_t i = 0; i < s.m; ++i) {
      for (uint64_t j = 0; j < s.n; ++j) {
        C64 want = 0;
        // A naive sum over the inner dimension serves as the reference.
        for (uint64_t l = 0; l < s.k; ++l) want += a[i * s.k + l] * b[l * s.n + j];
        // The tolerance scales with sqrt(k), because rounding errors in a k-term sum of random
        // values grow roughly with its square root.
        ASSERT_NEAR(std::abs(c[i * s.n + j] - want), 0, 1e-10 * std::sqrt(double(s.k)));
        if (small) {
          ASSERT_NEAR(std::abs(d[i * s.n + j] - want), 0, 1e-10 * std::sqrt(double(s.k)));
        }
      }
    }
  }
}

TEST(Matmul, ZerosAreSkippedButNaNPropagates) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Row 0 of a is zero against an infinite b: skipped, so 0; row 1 holds a
  // NaN, which spreads over its output row.
  const Buffer a = {C64(0, 0), C64(0, 0), C64(nan, 0), C64(1, 0)};
  const Buffer b = {C64(inf, 0), C64(1, 0), C64(1, 0), C64(1, 0)};
  const Buffer c = CpuMatmul{}.matmul(2, 2, 2, a, b);
  EXPECT_EQ(c[0], C64(0, 0));
  EXPECT_EQ(c[1], C64(0, 0));
  EXPECT_TRUE(std::isnan(c[2].real()) && std::isnan(c[3].real()));
  // A 3-element a does not match the 2x2 shape and must throw.
  EXPECT_THROW(CpuMatmul{}.matmul(2, 2, 2, Buffer(3), b), FatalError);
}

}  // namespace
}  // namespace kivo_tensornet
