/*
 * Tests is_unitary_2x2 on unitary inputs, on which entry of M·M† it reports as worst, at the
 * tolerance boundary, on non-finite and overflowing entries, and on its error text. Each expected
 * row, column and error follows from tracing M·M† by hand for the entries shown.
 */
#include "transpiler/validate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kivo_transpiler::validate {
namespace {

using M = std::array<C64, 4>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Entry size of the Hadamard matrix in the second accepted case.
const double kR = 1.0 / std::sqrt(2.0);

TEST(IsUnitary, AcceptsUnitaries) {
  const double t = 0.7;
  const M cases[] = {
      {1.0, 0.0, 0.0, 1.0},
      {kR, kR, kR, -kR},
      {0.0, C64(0, -1), C64(0, 1), 0.0},
      // e^{0.3i} Ry(t) with a relative phase on the second column
      {std::polar(1.0, 0.3) * std::cos(t / 2), -std::polar(1.0, 1.3) * std::sin(t / 2),
       std::polar(1.0, 0.3) * std::sin(t / 2), std::polar(1.0, 1.3) * std::cos(t / 2)},
  };
  for (const M& m : cases) EXPECT_FALSE(is_unitary_2x2(m, 1e-10).has_value());
}

TEST(IsUnitary, ReportsWorstEntry) {
  struct Case {
    M m;
    C64 got;
    C64 expected;
    size_t row, col;
    double error;
  };
  // For {1, 0.1i, 0, 1}: P00 = 1.01, P01 = 0.1i·1 = 0.1i, and P10 = -0.1i ties with it, so (0,1)
  // wins. For {1, 0.3, 0.3, 1}: P01 = 0.3 + 0.3 = 0.6. For {1.1, 0, 0, 3}: P00 = 1.21 fails first
  // by 0.21, then P11 = 9 replaces it with 8.
  const Case cases[] = {
      // (0,0) and (1,1) tie; the earlier entry wins.
      {{2.0, 0.0, 0.0, 2.0}, 4.0, 1.0, 0, 0, 3.0},
      // (0,0) deviates by 0.01, (0,1) by 0.1.
      {{1.0, C64(0, 0.1), 0.0, 1.0}, C64(0, 0.1), 0.0, 0, 1, 0.1},
      // (0,1) and (1,0) tie at 0.6; (0,0) deviates by 0.09 only.
      {{1.0, 0.3, 0.3, 1.0}, 0.6, 0.0, 0, 1, 0.6},
      // The last entry is the worst.
      {{1.0, 0.0, 0.0, 2.0}, 4.0, 1.0, 1, 1, 3.0},
      // A later, larger deviation replaces an earlier failing entry.
      {{1.1, 0.0, 0.0, 3.0}, 9.0, 1.0, 1, 1, 8.0},
  };
  for (const Case& c : cases) {
    const auto e = is_unitary_2x2(c.m, 1e-10);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->row, c.row);
    EXPECT_EQ(e->col, c.col);
    EXPECT_NEAR(e->got.real(), c.got.real(), 1e-15);
    EXPECT_NEAR(e->got.imag(), c.got.imag(), 1e-15);
    EXPECT_EQ(e->expected, c.expected);
    EXPECT_NEAR(e->error, c.error, 1e-14);
    EXPECT_EQ(e->tol, 1e-10);
  }
}

TEST(IsUnitary, DeviationAtToleranceIsAccepted) {
  // P00 = 1.25 deviates by exactly 0.25; P01 = 0.5i.
  const M m = {1.0, C64(0, 0.5), 0.0, 1.0};
  // The largest deviation, 0.5 at (0,1) and (1,0), equals tol and passes because the comparison is
  // strict.
  const auto e = is_unitary_2x2(m, 0.5);
  EXPECT_FALSE(e.has_value());
  // At tol 0.3, the 0.25 at (0,0) still passes, so (0,1) is the first entry to fail.
  const auto f = is_unitary_2x2(m, 0.3);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->row, 0u);
  EXPECT_EQ(f->col, 1u);
}

TEST(IsUnitary, NonFiniteEntries) {
  struct Case {
    M m;
    size_t row, col;
    C64 got;
  };
  const Case cases[] = {
      {{1.0, C64(kInf, 0.0), 0.0, 1.0}, 0, 1, C64(kInf, 0.0)},
      {{1.0, 0.0, 0.0, C64(1.0, -kInf)}, 1, 1, C64(1.0, -kInf)},
      // The first non-finite entry in memory order is reported.
      {{1.0, 0.0, C64(kInf, 0.0), C64(kNaN, 0.0)}, 1, 0, C64(kInf, 0.0)},
  };
  for (const Case& c : cases) {
    // Every non-finite case reports expected 0 and a NaN error, whatever the entry's position.
    const auto e = is_unitary_2x2(c.m, 1e-10);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->row, c.row);
    EXPECT_EQ(e->col, c.col);
    EXPECT_EQ(e->got, c.got);
    EXPECT_EQ(e->expected, C64(0.0, 0.0));
    EXPECT_TRUE(std::isnan(e->error));
  }
  // A NaN at index 0 is reported at row 0.
  const auto nan = is_unitary_2x2({C64(kNaN, 0.0), 0.0, 0.0, 1.0}, 1e-10);
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(nan->got.real()));
  EXPECT_EQ(nan->row, 0u);
}

TEST(IsUnitary, OverflowingProductFails) {
  // Finite entries whose squares overflow: the deviation is infinite.
  const auto e = is_unitary_2x2({1e200, 0.0, 0.0, 1.0}, 1e-10);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->row, 0u);
  EXPECT_EQ(e->col, 0u);
  EXPECT_TRUE(std::isinf(e->error));
}

TEST(IsUnitary, Texts) {
  EXPECT_EQ(is_unitary_2x2({2.0, 0.0, 0.0, 2.0}, 1e-10)->text(),
            "matrix is not unitary: (M·M†)[0,0] = 4+0i (expected 1+0i, |error|=3.000e0, "
            "tol=1.000e-10)");
  // P01 = 1·0 + (-0.5i)·1 = -0.5i, and the format puts + before the imaginary part, giving +-0.5i.
  EXPECT_EQ(is_unitary_2x2({1.0, C64(0, -0.5), 0.0, 1.0}, 1e-10)->text(),
            "matrix is not unitary: (M·M†)[0,1] = 0+-0.5i (expected 0+0i, |error|=5.000e-1, "
            "tol=1.000e-10)");
  // The NaN error of a non-finite entry prints as NaN.
  EXPECT_EQ(is_unitary_2x2({1.0, C64(kInf, 0.0), 0.0, 1.0}, 1e-10)->text(),
            "matrix is not unitary: (M·M†)[0,1] = inf+0i (expected 0+0i, |error|=NaN, "
            "tol=1.000e-10)");
}

}  // namespace
}  // namespace kivo_transpiler::validate
