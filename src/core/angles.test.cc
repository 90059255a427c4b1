#include "core/angles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace kivo_core {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// e^{ix} from the long-double sine and cosine (another implementation, with
// its own exact argument reduction).
std::complex<long double> expi(double x) {
  return {std::cos(static_cast<long double>(x)), std::sin(static_cast<long double>(x))};
}

double dist(C64 a, std::complex<long double> b) {
  return static_cast<double>(std::abs(std::complex<long double>(a.real(), a.imag()) - b));
}

// How far e^{i(a+b)} computed here may be from the exact value: plain sums
// of angles below 2^15 may round by up to kAngleRounding; beyond, a sum is
// either exact or not used.
double tolerance(double a, double b) {
  return std::max(std::abs(a), std::abs(b)) < 0x1p15 ? kAngleRounding + 1e-15 : 1e-15;
}

// Large and ordinary angles, both signs.
std::vector<double> angles() {
  std::vector<double> out = {0.0, -0.0, 0.3, -2.5, kPi, 7.0, 1000.25, 16384.5, 3e4, 1e6 * kPi,
                             0x1p52 + 1, 1e22, 2.5e150, 1e300, 1.797e308, kMax};
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> exponent(0, 308);
  for (int i = 0; i < 24; ++i) out.push_back(std::pow(10.0, exponent(rng)));
  const size_t n = out.size();
  for (size_t i = 0; i < n; ++i) out.push_back(-out[i]);
  return out;
}

TEST(Angles, WrappedAnglesKeepTheirExponential) {
  for (double x : angles()) {
    const double w2 = wrap_angle_2pi(x);
    EXPECT_LE(std::abs(w2), kPi) << x;
    EXPECT_LT(dist(C64(std::cos(w2), std::sin(w2)), expi(x)), 1e-15) << x;
    // Modulo 4π: the half angle keeps its exponential.
    const double w4 = wrap_angle_4pi(x);
    EXPECT_LE(std::abs(w4), 2 * kPi) << x;
    EXPECT_LT(dist(C64(std::cos(w4 / 2), std::sin(w4 / 2)), expi(x / 2)), 1e-15) << x;
  }
  // No remainder of a NaN or an infinity, as with std::fmod.
  for (double x : {kInf, -kInf, kNaN}) {
    EXPECT_TRUE(std::isnan(wrap_angle_2pi(x))) << x;
    EXPECT_TRUE(std::isnan(wrap_angle_4pi(x))) << x;
  }
}

TEST(Angles, ExactSums) {
  // Sums exact to rounding come back as the plain sum, bit for bit.
  const struct {
    double a, b;
  } exact[] = {{0.1, 0.2}, {-3.0, 2.75}, {1000.3, 5000.7}, {1e300, -1e300}, {1e300, 1e300},
               {0x1p40, 0.5}, {-kMax, kMax}, {-0.0, -0.0}};
  for (const auto& c : exact) {
    const auto s = exact_angle_sum(c.a, c.b);
    ASSERT_TRUE(s.has_value()) << c.a << " + " << c.b;
    EXPECT_EQ(std::signbit(*s), std::signbit(c.a + c.b));
    EXPECT_EQ(*s, c.a + c.b);
  }
  // Sums that overflow or lose more than rounding, and non-finite terms.
  const struct {
    double a, b;
  } inexact[] = {{kMax, kMax}, {-1.797e308, -1.797e308}, {1e300, 1.0}, {1e16, 1.0},
                 {0x1p60, 0.3}, {kInf, 1.0}, {kNaN, 0.0}, {kInf, -kInf}};
  for (const auto& c : inexact) EXPECT_FALSE(exact_angle_sum(c.a, c.b).has_value()) << c.a << " + " << c.b;
}

TEST(Angles, ExponentialOfASum) {
  const std::vector<double> xs = angles();
  for (double a : xs) {
    for (double b : xs) {
      const C64 ea(std::cos(a), std::sin(a)), eb(std::cos(b), std::sin(b));
      const C64 e = exp_i_sum(a, b, ea, eb);
      EXPECT_LT(dist(e, expi(a) * expi(b)), tolerance(a, b)) << a << " + " << b;
      // Ordinary angles: the very bits of the sum's cosine and sine.
      if (std::abs(a) < 1e3 && std::abs(b) < 1e3) {
        EXPECT_EQ(e, C64(std::cos(a + b), std::sin(a + b))) << a << " + " << b;
      }
    }
  }
  const C64 nan_e = exp_i_sum(kInf, 1.0, C64(std::cos(kInf), std::sin(kInf)), C64(1, 0));
  EXPECT_TRUE(std::isnan(nan_e.real()) && std::isnan(nan_e.imag()));
}

TEST(Angles, PhasesAddModuloTwoPi) {
  const std::vector<double> xs = angles();
  for (double a : xs) {
    for (double b : xs) {
      const double s = add_phase(a, b);
      ASSERT_TRUE(std::isfinite(s)) << a << " + " << b;
      EXPECT_LT(dist(C64(std::cos(s), std::sin(s)), expi(a) * expi(b)), tolerance(a, b)) << a << " + " << b;
      if (std::abs(a) < 1e3 && std::abs(b) < 1e3) {
        EXPECT_EQ(s, a + b);
      }
    }
  }
  // A small phase added to a huge one is kept.
  const double s = add_phase(1e308, kPi / 4);
  EXPECT_LT(dist(C64(std::cos(s), std::sin(s)), expi(1e308) * expi(kPi / 4)), 1e-15);
  // Non-finite terms add as plain numbers.
  EXPECT_EQ(add_phase(kInf, 1e308), kInf);
  EXPECT_EQ(add_phase(-1e308, -kInf), -kInf);
  EXPECT_TRUE(std::isnan(add_phase(kInf, -kInf)));
  EXPECT_TRUE(std::isnan(add_phase(kNaN, 0.0)));
}

}  // namespace
}  // namespace kivo_core
