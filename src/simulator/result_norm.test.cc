/*
 * Tests the lost-norm helpers: the floor and readable_norm at and just below each precision's
 * smallest normal, the exact refusal texts and the thrown error, and the range unit_scale_exponent
 * reaches. They also cover probabilities of states whose squares underflow and the bit-exactness
 * of scaled_state.
 */
#include "simulator/result_norm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "common/error.h"

namespace kivo_simulator {
namespace {

// The floor is the smallest normal number of each precision; NaN, ±inf,
// 0 and negative numbers are never read.
TEST(ResultNorm, OneFloorPerPrecision) {
  const double fmin = std::numeric_limits<float>::min(), dmin = std::numeric_limits<double>::min();
  EXPECT_EQ(norm_floor<float>(), fmin);
  EXPECT_EQ(norm_floor<double>(), dmin);
  EXPECT_TRUE(readable_norm<float>(fmin));
  // The next double below the float floor is already unreadable in float, however close it is.
  EXPECT_FALSE(readable_norm<float>(std::nextafter(fmin, 0.0)));
  EXPECT_TRUE(readable_norm<double>(dmin));
  EXPECT_FALSE(readable_norm<double>(dmin / 2));
  for (double bad : {0.0, -0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(readable_norm<float>(bad)) << bad;
    EXPECT_FALSE(readable_norm<double>(bad)) << bad;
  }
}

TEST(ResultNorm, RefusalTexts) {
  // Negative zero compares equal to 0.0 and prints as 0. A float MPS refusal also suggests
  // switching to f64.
  EXPECT_EQ(norm_refusal_text<float>("expectation()", "MPS", -0.0),
            "expectation(): MPS 상태의 norm² 가 양의 유한값이 아니라 (norm²=0) 정규화할 수 없습니다. bond 차원 "
            "truncation 으로 norm 이 사라졌거나 NaN 각도 같은 비정상 입력입니다. max_bond_dim 을 늘리거나 "
            "precision='f64' 로 다시 실행하세요");
  // 1e-310 is positive but subnormal, so it gets the below-floor text with double's floor and
  // advice without the precision switch.
  EXPECT_EQ(norm_refusal_text<double>("measure: 측정 불가", "MPS", 1e-310),
            "measure: 측정 불가: MPS 상태의 norm² (1e-310) 가 f64 로 정확히 정규화할 수 있는 하한 "
            "2.2250738585072014e-308 보다 작습니다. bond 차원 truncation 으로 norm 이 거의 모두 사라졌습니다. "
            "max_bond_dim 을 늘려 다시 실행하세요");
  EXPECT_NE(norm_refusal_text<double>("probabilities()", "sparse", std::nan("")).find("(norm²=NaN)"),
            std::string::npos);
  try {
    // 1e-39 is below float's floor of about 1.18e-38, so this throws, and the thrown message is
    // exactly the refusal text.
    require_readable_norm<float>(1e-39, "reset: 측정 불가", "MPS");
    ADD_FAILURE() << "no refusal";
  } catch (const kivo_common::UserError& e) {
    EXPECT_EQ(std::string(e.what()), norm_refusal_text<float>("reset: 측정 불가", "MPS", 1e-39));
  }
  EXPECT_NO_THROW(require_readable_norm<float>(1e-37, "", "MPS"));
}

TEST(ResultNorm, ScaleExponentBringsTheNormNearOne) {
  for (double n : {0.5, 0.75, 1.0, 3.9}) EXPECT_EQ(unit_scale_exponent(n), 0) << n;
  for (double bad : {0.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(unit_scale_exponent(bad), 0);
  }
  // Example: 5.0 has ilogb 2 and k = −1, giving 1.25. 2.3e-308 sits just above double's floor.
  for (double n : {0.3, 1e-37, 1.2e-38, 3e-300, 2.3e-308, 5.0, 1e30}) {
    const double scaled = std::ldexp(n, 2 * unit_scale_exponent(n));
    EXPECT_GE(scaled, 0.5) << n;
    EXPECT_LT(scaled, 4.0) << n;
  }
}

// Amplitudes whose squares underflow in their own precision (single) or
// fall among the subnormal doubles still give the probabilities of the
// normalised state once rescaled.
TEST(ResultNorm, RescaledProbabilitiesKeepTheirPrecision) {
  // Each square, 9e-60 and 1.6e-59, underflows in float. Their double sum 2.5e-59 gives k = 97,
  // which scales the amplitudes to about 0.475 and 0.634.
  const std::vector<std::complex<float>> f = {{3e-30f, 0.0f}, {0.0f, 4e-30f}};
  const std::span<const std::complex<float>> fs(f);
  const double fn = double(3e-30f) * double(3e-30f) + double(4e-30f) * double(4e-30f);
  const std::vector<float> p = normalised_probabilities(fs, unit_scale_exponent(fn));
  EXPECT_NEAR(p[0], 9.0f / 25.0f, 1e-6f);
  EXPECT_NEAR(p[1], 16.0f / 25.0f, 1e-6f);
  // The squares 9e-320 and 1.6e-319 fall below double's smallest normal.
  const std::vector<std::complex<double>> d = {{3e-160, 0.0}, {0.0, 4e-160}};
  const std::span<const std::complex<double>> ds(d);
  EXPECT_NEAR(dense_norm_squared(ds) / 25e-320, 1.0, 1e-3);  // subnormal: a few digits only
  // 2.5e-319 lies in [2^−1059, 2^−1058), so k = 529 and the scaled sum is near 0.77. Scaling back
  // by 2^−2k recovers the sum.
  const int k = unit_scale_exponent(2.5e-319);
  EXPECT_NEAR(std::ldexp(dense_norm_squared(ds, k), -2 * k) / 25e-320, 1.0, 1e-15);
  const std::vector<double> q = normalised_probabilities(ds, k);
  EXPECT_NEAR(q[0], 0.36, 1e-15);
  EXPECT_NEAR(q[1], 0.64, 1e-15);
  // A state that kept its norm is read as it is.
  const std::vector<std::complex<double>> v = {{0.5, 0.5}, {0.5, 0.0}};
  // 0.75 already lies in [1/2, 4), so k = 0 is what unit_scale_exponent would give, and r[1] is
  // 0.25/0.75.
  const std::vector<double> r = normalised_probabilities(std::span<const std::complex<double>>(v), 0);
  EXPECT_DOUBLE_EQ(r[1], 0.25 / 0.75);
}

TEST(ResultNorm, ScaledStateIsExact) {
  kivo_core::StateVector<float> s;
  s.n_qubits = 1;
  // denorm_min times 2^60 becomes a normal float, and scaling back by 2^−60 restores each part bit
  // for bit.
  s.amplitudes = {{1e-20f, -3e-21f}, {std::numeric_limits<float>::denorm_min(), 0.0f}};
  const kivo_core::StateVector<float> t = scaled_state(s, 60);
  ASSERT_EQ(t.n_qubits, 1u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(std::ldexp(t.amplitudes[i].real(), -60), s.amplitudes[i].real());
    EXPECT_EQ(std::ldexp(t.amplitudes[i].imag(), -60), s.amplitudes[i].imag());
  }
}

}  // namespace
}  // namespace kivo_simulator
