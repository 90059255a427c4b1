#include "mps/svd_routes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "mps/mps_test_util.h"

namespace kivo_mps {
namespace {

using testutil::CD;

// u · diag(s) · vt as a row-major rows x cols matrix.
template <class F>
std::vector<std::complex<F>> reconstruct(const SvdTriple<F>& t, size_t rows, size_t cols) {
  std::vector<std::complex<F>> r(rows * cols);
  for (size_t i = 0; i < rows; ++i)
    for (size_t j = 0; j < cols; ++j)
      for (size_t l = 0; l < t.s.size(); ++l)
        r[i * cols + j] += t.u[i * t.u_cols + l] * t.s[l] * t.vt[l * cols + j];
  return r;
}

// The identity triple of a 2x2 diagonal matrix with values s.
struct Diag2 {
  std::vector<CD> a;
  std::vector<CD> u = {1, 0, 0, 1};
  std::vector<double> s;
  std::vector<CD> vt = {1, 0, 0, 1};
  explicit Diag2(double s0, double s1) : a{s0, 0, 0, s1}, s{s0, s1} {}
  bool holds() const {
    return svd_contract_holds<double>({a.data(), 2, 2}, {u.data(), 2, 2}, s, {vt.data(), 2, 2});
  }
};

TEST(SvdContract, EdgeCases) {
  const double t = svd_acceptance_tolerance<double>();
  EXPECT_EQ(t, std::ldexp(1.0, -26));
  EXPECT_NEAR(svd_acceptance_tolerance<float>(), 3.4526698300124393e-4, 1e-19);
  const double tol = 2 * t;  // (1 + s_max)·t with s_max = 1

  Diag2 ok(1, 0.5);
  EXPECT_TRUE(ok.holds());
  // U with fewer columns than values.
  EXPECT_FALSE(svd_contract_holds<double>({ok.a.data(), 2, 2}, {ok.u.data(), 2, 1}, ok.s,
                                          {ok.vt.data(), 2, 2}));
  // The zero matrix with zero values and zero vectors.
  const std::vector<CD> z(4);
  const std::vector<double> zs = {0, 0};
  EXPECT_TRUE(svd_contract_holds<double>({z.data(), 2, 2}, {z.data(), 2, 2}, zs, {z.data(), 2, 2}));

  // The value walk, with matrices built to reconstruct exactly.
  EXPECT_FALSE(Diag2(1, 2).holds());
  EXPECT_TRUE(Diag2(1, 1 + 0.5 * tol).holds());
  EXPECT_TRUE(Diag2(1, -0.5 * tol).holds());
  EXPECT_FALSE(Diag2(1, -2 * tol).holds());
  Diag2 nan(1, 0);
  nan.s[1] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(nan.holds());
  Diag2 inf(1, 0);
  inf.s[1] = INFINITY;
  EXPECT_FALSE(inf.holds());

  // Vectors of values at or below s_max·t are not tested.
  Diag2 tiny(1, 0);
  tiny.u = {1, 7, 0, 3};
  tiny.vt = {1, 0, 5, 5};
  EXPECT_TRUE(tiny.holds());
  // A bad reconstruction fails.
  Diag2 bad(1, 0.5);
  bad.a[1] = 1e-6;
  EXPECT_FALSE(bad.holds());
}

TEST(HermitianIsIdentity, Cases) {
  const double t = svd_acceptance_tolerance<double>();
  EXPECT_TRUE(hermitian_is_identity<double>({nullptr, 0, 0}));
  std::vector<CD> g = {1, CD(0, 2 * t), CD(0, -2 * t), 1};
  EXPECT_FALSE(hermitian_is_identity<double>({g.data(), 2, 2}));
  g[1] = g[2] = CD(0.5 * t, 0);
  EXPECT_TRUE(hermitian_is_identity<double>({g.data(), 2, 2}));
}

template <class F>
class RoutesTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(RoutesTest, Precisions);

// Both fallback routes reproduce rank-deficient, tall and wide matrices and
// return the right values; the Gram route's double triples pass the test
// (in single precision its zero values come back as rounding noise).
TYPED_TEST(RoutesTest, FallbacksOnRankDeficientAndWideMatrices) {
  using F = TypeParam;
  const double tol = std::is_same_v<F, float> ? 2e-4 : 1e-9;
  std::mt19937_64 rng(11);
  struct Shape {
    size_t rows, cols;
    std::vector<double> values;
  };
  const Shape shapes[] = {{6, 3, {3, 1, 0}}, {3, 6, {2, 2, 0}}, {4, 4, {1, 0.5, 0, 0}}, {2, 7, {5, 1}}};
  for (const Shape& sh : shapes) {
    const auto a = testutil::cast<F>(testutil::matrix_with_values(sh.rows, sh.cols, sh.values, rng));
    const MatrixView<F> view{a.data(), sh.rows, sh.cols};
    for (int route = 2; route <= 3; ++route) {
      SCOPED_TRACE(testing::Message() << sh.rows << "x" << sh.cols << " route " << route);
      const SvdTriple<F> t = route == 2 ? gram_svd<F>(view) : jacobi_svd<F>(view);
      const size_t m = std::min(sh.rows, sh.cols);
      ASSERT_EQ(t.s.size(), m);
      EXPECT_EQ(t.u_cols, m);
      EXPECT_EQ(t.vt_rows, m);
      EXPECT_LT(testutil::max_diff(reconstruct(t, sh.rows, sh.cols), a), 10 * tol);
      // σ = √λ: a zero value comes back as the root of a rounding error.
      const double value_tol = route == 2 ? std::sqrt(tol) : 10 * tol;
      for (size_t j = 0; j < m; ++j) EXPECT_NEAR(t.s[j], sh.values[j], value_tol);
      if (route == 2 && std::is_same_v<F, double>) {
        EXPECT_TRUE(svd_contract_holds<F>(view, {t.u.data(), sh.rows, m}, t.s, {t.vt.data(), m, sh.cols}));
      }
    }
  }
}

TEST(GramSvd, ZeroValuesGetZeroVectors) {
  // Rank 1, tall: the second column of U is zero; wide: the second row of V†.
  const std::vector<CD> tall = {1, 2, 2, 4, 3, 6};  // 3 x 2
  const SvdTriple<double> t = gram_svd<double>({tall.data(), 3, 2});
  EXPECT_EQ(t.s[1], 0.0);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(t.u[i * 2 + 1], CD(0));
  const std::vector<CD> wide = {1, 2, 3, 2, 4, 6};  // 2 x 3
  const SvdTriple<double> w = gram_svd<double>({wide.data(), 2, 3});
  EXPECT_EQ(w.s[1], 0.0);
  for (size_t j = 0; j < 3; ++j) EXPECT_EQ(w.vt[3 + j], CD(0));
}

TEST(JacobiSvd, OrthogonalColumnsAndEqualNorms) {
  // Orthogonal columns with norms 1, 3, 2: one sweep, no rotation.
  const std::vector<CD> a = {1, 0, 0, 0, 3, 0, 0, 0, CD(0, 2)};
  const SvdTriple<double> t = jacobi_svd<double>({a.data(), 3, 3});
  EXPECT_EQ(t.s, (std::vector<double>{3, 2, 1}));
  // U: columns 1, 2, 0 normalised; V†: the matching permutation rows.
  const std::vector<CD> u = {0, 0, 1, 1, 0, 0, 0, CD(0, 1), 0};
  const std::vector<CD> vt = {0, 1, 0, 0, 0, 1, 1, 0, 0};
  EXPECT_EQ(t.u, u);
  EXPECT_EQ(t.vt, vt);

  // Two columns of equal norm that are not orthogonal, and a zero column.
  const std::vector<CD> b = {1, 1, 0, 1, 0, 1};  // 2 x 3: A† has two columns of norm √2
  const SvdTriple<double> j = jacobi_svd<double>({b.data(), 2, 3});
  EXPECT_EQ(j.u_cols, 2u);
  EXPECT_LT(testutil::max_diff(reconstruct(j, 2, 3), b), 1e-12);
  const std::vector<CD> c = {1, 0, 1, 0, 1, 0};  // 3 x 2 with a zero column
  const SvdTriple<double> k = jacobi_svd<double>({c.data(), 3, 2});
  EXPECT_NEAR(k.s[0], std::sqrt(3.0), 1e-15);
  EXPECT_EQ(k.s[1], 0.0);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(k.u[i * 2 + 1], CD(0));
}

TEST(DescendingOrder, TotalOrderAndStability) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> v = {1, nan, 3, 1, -nan, -0.0, 0.0};
  EXPECT_EQ(descending_order<double>(v), (std::vector<size_t>{1, 2, 0, 3, 6, 5, 4}));
}

}  // namespace
}  // namespace kivo_mps
