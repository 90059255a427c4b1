/*
 * Tests CpuSvdProvider against matrices with known singular values, built by matrix_with_values.
 * The cases check rank, buffer sizes, dropped weight and values against the truncation rule in
 * both precisions. They also cover exact equality with the threshold, float rounding of the
 * threshold, one-row, one-column and zero matrices, the fatal message for non-finite entries, and
 * bit-identical results when the output and workspace are reused.
 */
#include "mps/svd_provider.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "mps/mps_test_util.h"

namespace kivo_mps {
namespace {

using testutil::CD;

template <class F>
class ThinSvdTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ThinSvdTest, Precisions);

// The truncation rule on a 4 x 6 matrix with values 4, 3, 2, 1.
TYPED_TEST(ThinSvdTest, ThresholdAndCapTable) {
  using F = TypeParam;
  std::mt19937_64 rng(7);
  // With values 4, 3, 2, 1, the dropped weight for a kept count k is the sum of the squares after
  // it: k = 3 gives 1, k = 2 gives 5, k = 1 gives 14.
  const auto a = testutil::cast<F>(testutil::matrix_with_values(4, 6, {4, 3, 2, 1}, rng));
  const CpuSvdProvider<F> p;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    double threshold;
    size_t max_rank;
    size_t rank;
    double error;
  };
  // Cap 0 acts as 1 (error 14). Threshold 5 exceeds every value yet keeps one. Thresholds -1 and
  // NaN cut nothing, so the cap decides. Threshold 1.5 with cap 2 keeps min(2, 4, 3) = 2.
  const Row rows[] = {
      {0.0, 4, 4, 0.0},      {0.0, 9, 4, 0.0},      {0.0, 2, 2, 5.0},  {0.0, 0, 1, 14.0},
      {5.0, 4, 1, 14.0},     {1.5, 4, 3, 1.0},      {2.5, 4, 2, 5.0},  {-1.0, 4, 4, 0.0},
      {nan, 3, 3, 1.0},      {1.5, 2, 2, 5.0},
  };
  const double tol = std::is_same_v<F, float> ? 2e-4 : 1e-10;
  for (const Row& r : rows) {
    const MpsSvdProviderOutput<F> out = p.thin_svd(a, 4, 6, r.threshold, r.max_rank);
    SCOPED_TRACE(testing::Message() << "threshold " << r.threshold << " cap " << r.max_rank);
    ASSERT_EQ(out.rank, r.rank);
    ASSERT_EQ(out.s.size(), r.rank);
    EXPECT_EQ(out.u.size(), 4 * r.rank);
    EXPECT_EQ(out.vt.size(), r.rank * 6);
    EXPECT_NEAR(out.truncation_error, r.error, 50 * tol);
    for (size_t j = 0; j < r.rank; ++j) EXPECT_NEAR(out.s[j], 4.0 - j, 10 * tol);
  }
  // Full rank reproduces the matrix.
  const auto full = p.thin_svd(a, 4, 6, 0.0, 4);
  // Sums u·s·vt over the four kept values; at full rank this must give back the input.
  std::vector<std::complex<F>> rec(24);
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = 0; j < 6; ++j)
      for (size_t l = 0; l < 4; ++l) rec[i * 6 + j] += full.u[i * 4 + l] * full.s[l] * full.vt[l * 6 + j];
  EXPECT_LT(testutil::max_diff(rec, a), 20 * tol);
}

TEST(ThinSvd, ValueEqualToThresholdSurvives) {
  // diag(2, 1) exactly: the value 1 equals the threshold and is kept.
  const std::vector<CD> a = {2, 0, 0, 1};
  const auto out = CpuSvdProvider<double>().thin_svd(a, 2, 2, 1.0, 2);
  EXPECT_EQ(out.rank, 2u);
  EXPECT_EQ(out.truncation_error, 0.0);
}

TEST(ThinSvd, FloatThresholdOutsideSinglePrecision) {
  // The second value, 1e-30, is positive in float, so any threshold that rounds to 0 keeps it.
  const std::vector<std::complex<float>> a = {2, 0, 0, 1e-30f};
  const CpuSvdProvider<float> p;
  // 1e-50 rounds to 0 in single precision: nothing is cut.
  EXPECT_EQ(p.thin_svd(a, 2, 2, 1e-50, 2).rank, 2u);
  // 1e39 rounds to infinity: only the largest value survives.
  const auto big = p.thin_svd(a, 2, 2, 1e39, 2);
  EXPECT_EQ(big.rank, 1u);
  EXPECT_FLOAT_EQ(big.s[0], 2.0f);
}

TEST(ThinSvd, ThinShapesAndZeroMatrix) {
  const CpuSvdProvider<double> p;
  const std::vector<CD> row = {1, CD(0, 2), 3};
  // The same three entries read as 1 x 3 and as 3 x 1 have one singular value, the norm sqrt(1 + 4
  // + 9) = sqrt(14).
  for (auto [r, c] : {std::pair<size_t, size_t>{1, 3}, {3, 1}}) {
    const auto out = p.thin_svd(row, r, c, 0.0, 5);
    EXPECT_EQ(out.rank, 1u);
    EXPECT_EQ(out.truncation_error, 0.0);
    EXPECT_NEAR(out.s[0], std::sqrt(14.0), 1e-12);
  }
  const std::vector<CD> zero(12);
  // Zero matrix: threshold 0 would keep min(3, 4) = 3, but cap 2 gives 2. Threshold 0.5 cuts every
  // value, and the count is raised to 1. The dropped values are zero, so the error is 0.
  const auto z0 = p.thin_svd(zero, 3, 4, 0.0, 2);
  EXPECT_EQ(z0.rank, 2u);
  const auto z1 = p.thin_svd(zero, 3, 4, 0.5, 9);
  EXPECT_EQ(z1.rank, 1u);
  for (const auto* o : {&z0, &z1}) {
    EXPECT_EQ(o->truncation_error, 0.0);
    for (double s : o->s) EXPECT_EQ(s, 0.0);
  }
}

TEST(ThinSvd, NonFiniteInputIsFatal) {
  const CpuSvdProvider<double> p;
  for (CD bad : {CD(std::nan(""), 0), CD(0, INFINITY), CD(-INFINITY, 1)}) {
    std::vector<CD> a(32, CD(1, 0));
    // One bad entry among 32 is enough, and the message reports the 4×8 shape.
    a[13] = bad;
    EXPECT_EQ(testutil::fatal_message([&] { p.thin_svd(a, 4, 8, 0.0, 4); }),
              "reliable_svd: 입력 행렬(4×8)에 비유한값(NaN/inf) — 호출자가 손상된 텐서를 전달했습니다");
  }
  EXPECT_EQ(p.debug_text(), "CpuSvdProvider");
}

TEST(ThinSvd, ReusedWorkspaceGivesTheSameResult) {
  std::mt19937_64 rng(3);
  const CpuSvdProvider<double> p;
  MpsSvdProviderOutput<double> out;
  SvdWorkspace<double> ws;
  // The same out and ws are reused across shapes of different sizes, so longer stale buffers from
  // an earlier call must not change the result; exact equality is required.
  for (auto [r, c] : {std::pair<size_t, size_t>{8, 8}, {2, 16}, {16, 2}, {5, 7}}) {
    const auto a = testutil::random_matrix(r, c, rng);
    p.thin_svd_into(a, r, c, 0.0, 64, out, ws);
    const auto fresh = p.thin_svd(a, r, c, 0.0, 64);
    EXPECT_EQ(out.s, fresh.s);
    EXPECT_EQ(out.u, fresh.u);
    EXPECT_EQ(out.vt, fresh.vt);
  }
}

}  // namespace
}  // namespace kivo_mps
