#include "common/drawable.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace kivo_common {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kEps32 = std::numeric_limits<float>::epsilon();
constexpr double kEps64 = std::numeric_limits<double>::epsilon();

TEST(Drawable, BoundIsTheRoundingOfTheTotal) {
  EXPECT_EQ(rounding_bound<float>(4.0), 4.0 * kEps32);
  EXPECT_EQ(rounding_bound<double>(4.0), 4.0 * kEps64);
  EXPECT_FALSE(drawable<float>(0.0, 1.0));
  EXPECT_FALSE(drawable<float>(kEps32, 1.0));  // at the bound: rounding
  EXPECT_TRUE(drawable<float>(2 * kEps32, 1.0));
  EXPECT_TRUE(drawable<double>(kEps32, 1.0));  // the same weight holds its own in double
  EXPECT_FALSE(drawable<double>(kNaN, 1.0));
  EXPECT_FALSE(drawable<double>(1.0, kNaN));
}

struct Case {
  std::vector<double> weights;
  size_t chosen;
  size_t want32;
  size_t want64;
};

TEST(Drawable, DrawMovesOffOutcomesThatHoldOnlyRounding) {
  const Case cases[] = {
      {{0.0, 1.0}, 0, 1, 1},            // weight 0, either precision
      {{1.0, 0.0}, 1, 0, 0},
      {{1.0, 1.0}, 1, 1, 1},            // drawable: unchanged
      {{1.0, 1e-9}, 1, 0, 1},           // rounding in single precision only
      {{1e-9, 1.0}, 0, 1, 0},
      {{1.0, 1e-17}, 1, 0, 0},          // rounding in both
      {{1.0, 1e-15}, 1, 0, 1},
      {{0.5, 0.0, 0.5}, 1, 2, 2},       // the nearest after
      {{0.5, 0.5, 1e-12}, 2, 1, 2},     // before when nothing after is drawable
      {{0.2, 1e-10, 0.0, 0.8}, 1, 3, 1},
      {{0.0, 0.0}, 1, 1, 1},            // nothing drawable: the draw stands
      {{kNaN, 1.0}, 0, 0, 0},           // NaN weights: the draw stands
      {{1.0, 0.0}, 2, 2, 2},            // out of range
      {{}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "weights " << testing::PrintToString(c.weights) << " chosen " << c.chosen);
    EXPECT_EQ(drawable_outcome<float>(c.weights, c.chosen), c.want32);
    EXPECT_EQ(drawable_outcome<double>(c.weights, c.chosen), c.want64);
    if (c.weights.size() == 2 && c.chosen < 2) {
      EXPECT_EQ(drawable_bit<float>(c.weights[0], c.weights[1], static_cast<uint8_t>(c.chosen)), c.want32);
      EXPECT_EQ(drawable_bit<double>(c.weights[0], c.weights[1], static_cast<uint8_t>(c.chosen)), c.want64);
    }
  }
}

// A uniform near 1 compared with weights that do not add up to the total
// (a weight of outcome 1 formed apart from the norm, as a chain of rounded
// sums leaves it) lands on outcome 0, which holds nothing: the rule takes
// outcome 1 for every such draw.
TEST(Drawable, UniformNearOneAgainstAnInconsistentTotal) {
  const double w0 = 0.0;
  const double w1 = 1.0 - 3 * kEps32;  // the weight of 1 a few roundings short of the norm
  const double norm = 1.0;
  for (double u : {1.0 - 0x1p-53, 1.0 - kEps32, 1.0 - 2.5 * kEps32}) {
    const uint8_t drawn = w1 / norm > u ? 1 : 0;
    EXPECT_EQ(drawn, 0) << u;
    EXPECT_EQ(drawable_bit<float>(w0, w1, drawn), 1) << u;
  }
}

}  // namespace
}  // namespace kivo_common
