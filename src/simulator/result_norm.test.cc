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

TEST(ResultNorm, SquaredNormWidensSinglePrecisionFirst) {
  // 1e-30² underflows in single precision but not once widened.
  const std::vector<std::complex<float>> tiny = {{1e-30f, 0.0f}, {0.0f, -1e-30f}};
  const double n = dense_norm_squared(std::span<const std::complex<float>>(tiny));
  EXPECT_NEAR(n / (2.0 * double(1e-30f) * double(1e-30f)), 1.0, 1e-12);
  EXPECT_TRUE(usable_norm(n));
  const std::vector<std::complex<double>> v = {{0.6, 0.0}, {0.0, 0.0}, {0.0, 0.3}};
  EXPECT_DOUBLE_EQ(dense_norm_squared(std::span<const std::complex<double>>(v)), 0.36 + 0.09);
}

TEST(ResultNorm, NormalisedProbabilitiesSumToOne) {
  const std::vector<std::complex<float>> tiny = {{3e-30f, 0.0f}, {0.0f, 4e-30f}};
  const std::span<const std::complex<float>> a(tiny);
  const std::vector<float> p = normalised_probabilities(a, dense_norm_squared(a));
  EXPECT_NEAR(p[0], 9.0f / 25.0f, 1e-6f);
  EXPECT_NEAR(p[1], 16.0f / 25.0f, 1e-6f);
  const std::vector<std::complex<double>> v = {{0.5, 0.5}, {0.5, 0.0}};
  const std::vector<double> q = normalised_probabilities(std::span<const std::complex<double>>(v), 0.75);
  EXPECT_DOUBLE_EQ(q[0] + q[1], 1.0);
  EXPECT_DOUBLE_EQ(q[1], 0.25 / 0.75);
}

TEST(ResultNorm, StatesWithoutNormAreRefused) {
  for (double bad : {0.0, -0.0, -1e-300, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(usable_norm(bad)) << bad;
    try {
      require_mps_measurable<double>(bad, held_norm_floor<double>(), "measure: ");
      ADD_FAILURE() << "no refusal for " << bad;
    } catch (const kivo_common::UserError& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("measure: 측정 불가: 상태의 전체 확률이 양의 유한값이 아닙니다", 0), 0u) << text;
      EXPECT_NE(text.find("truncation"), std::string::npos) << text;
    }
  }
  EXPECT_TRUE(usable_norm(std::numeric_limits<double>::denorm_min()));
  EXPECT_NO_THROW(require_mps_measurable<double>(1e-300, held_norm_floor<double>(), ""));
  EXPECT_EQ(lost_norm_text("expectation()", "MPS", 0.0).rfind(
                "expectation(): MPS 상태의 norm² 가 양의 유한값이 아니라 (norm²=0) 정규화할 수 없습니다. ", 0),
            0u);
  EXPECT_NE(lost_norm_text("probabilities()", "sparse", std::nan("")).find("(norm²=NaN)"), std::string::npos);
}

// Below the smallest normal number of the precision the arithmetic runs
// in, a nearly lost norm is refused with a text naming the floor; a norm
// that is not positive keeps its own text.
TEST(ResultNorm, NormsBelowTheNormalRangeAreRefused) {
  const double fmin = std::numeric_limits<float>::min(), dmin = std::numeric_limits<double>::min();
  EXPECT_EQ(held_norm_floor<float>(), fmin);
  EXPECT_EQ(held_norm_floor<double>(), dmin);
  EXPECT_EQ(dense_sampling_floor<float>(20), std::ldexp(fmin, 20));
  EXPECT_EQ(dense_readout_floor<float>(3), 8.0 * fmin * fmin);
  EXPECT_EQ(dense_readout_floor<double>(3), 8.0 * dmin);
  EXPECT_NO_THROW(require_mps_measurable<float>(fmin, held_norm_floor<float>(), ""));
  try {
    require_mps_measurable<float>(fmin / 2, held_norm_floor<float>(), "reset: ");
    ADD_FAILURE() << "no refusal";
  } catch (const kivo_common::UserError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("reset: 측정 불가: 상태의 전체 확률 5.877471754111438e-39 이 f32 로 정확히 샘플링할 수 있는 하한 "
                         "1.1754943508222875e-38 보다 작습니다",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("truncation"), std::string::npos) << text;
  }
  EXPECT_EQ(norm_refusal_text("expectation()", "MPS", 1e-310, dmin, "f64")
                .rfind("expectation(): MPS 상태의 norm² (1e-310) 가 f64 로 정확히 정규화할 수 있는 하한 ", 0),
            0u);
  EXPECT_EQ(norm_refusal_text("probabilities()", "sparse", 0.0, dmin, "f64"),
            lost_norm_text("probabilities()", "sparse", 0.0));
  EXPECT_FALSE(usable_norm(dmin / 2, dmin));
  EXPECT_TRUE(usable_norm(dmin, dmin));
}

}  // namespace
}  // namespace kivo_simulator
