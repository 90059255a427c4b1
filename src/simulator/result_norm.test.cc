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
      require_mps_measurable(bad, "measure: ");
      ADD_FAILURE() << "no refusal for " << bad;
    } catch (const kivo_common::UserError& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("measure: 측정 불가: 상태의 전체 확률이 양의 유한값이 아닙니다", 0), 0u) << text;
      EXPECT_NE(text.find("truncation"), std::string::npos) << text;
    }
  }
  EXPECT_TRUE(usable_norm(std::numeric_limits<double>::denorm_min()));
  EXPECT_NO_THROW(require_mps_measurable(1e-300, ""));
  EXPECT_EQ(lost_norm_text("expectation()", "MPS", 0.0).rfind(
                "expectation(): MPS 상태의 norm² 가 양의 유한값이 아니라 (norm²=0) 정규화할 수 없습니다. ", 0),
            0u);
  EXPECT_NE(lost_norm_text("probabilities()", "sparse", std::nan("")).find("(norm²=NaN)"), std::string::npos);
}

}  // namespace
}  // namespace kivo_simulator
