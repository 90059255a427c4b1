/*
 * Table-driven checks of the overflow-checked sum, product and powers of two and four, and of the
 * saturating 128-bit product, at the exact edges where a result first stops fitting.
 */
#include "common/checked.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

using namespace kivo_common;
using Opt = std::optional<uint64_t>;
constexpr uint64_t kMax = ~uint64_t{0};

TEST(Checked, AddAndMulAtBoundaries) {
  // nullopt in sum or product marks the case where the result does not fit in 64 bits.
  struct Case { uint64_t a, b; Opt sum, product; };
  // kMax/3 is 0x5555…5555, so multiplying it by 3 gives exactly kMax, while kMax/3+1 overflows;
  // 2^63 + 2^63 is 2^64 and overflows too.
  const Case cases[] = {
      {0, 0, 0, 0},
      {kMax, 0, kMax, 0},
      {kMax, 1, std::nullopt, kMax},
      {kMax - 1, 1, kMax, kMax - 1},
      {uint64_t{1} << 63, uint64_t{1} << 63, std::nullopt, std::nullopt},
      {uint64_t{1} << 32, uint64_t{1} << 31, (uint64_t{1} << 32) + (uint64_t{1} << 31),
       uint64_t{1} << 63},
      {uint64_t{1} << 32, uint64_t{1} << 32, uint64_t{1} << 33, std::nullopt},
      {0xFFFFFFFFull, 0x100000001ull, 0x200000000ull, kMax},  // (2^32-1)(2^32+1)
      {kMax / 3, 3, kMax / 3 + 3, kMax},
      {kMax / 3 + 1, 3, kMax / 3 + 4, std::nullopt},
  };
  // Every case is also run with its operands swapped.
  for (const Case& c : cases) {
    EXPECT_EQ(checked_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(checked_add(c.b, c.a), c.sum) << c.b << " + " << c.a;
    EXPECT_EQ(checked_mul(c.a, c.b), c.product) << c.a << " * " << c.b;
    EXPECT_EQ(checked_mul(c.b, c.a), c.product) << c.b << " * " << c.a;
  }
}

TEST(Checked, PowersAtBoundaries) {
  struct Case { uint64_t k; Opt pow2, pow4; };
  // 4^31 = 2^62 still fits, but 4^32 would be 2^64; 2^63 is the largest power of two that fits.
  const Case cases[] = {
      {0, 1, 1},
      {1, 2, 4},
      {31, uint64_t{2147483648}, uint64_t{4611686018427387904}},
      {32, uint64_t{4294967296}, std::nullopt},
      {63, uint64_t{9223372036854775808u}, std::nullopt},
      {64, std::nullopt, std::nullopt},
      {kMax, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checked_pow2(c.k), c.pow2) << "2^" << c.k;
    EXPECT_EQ(checked_pow4(c.k), c.pow4) << "4^" << c.k;
  }
}

TEST(Checked, SaturatingProductsOfByteCounts) {
  const Bytes128 top = ~Bytes128{0};
  const Bytes128 two64 = Bytes128{1} << 64;
  // (2^64−1)² is below 2^128, so it is returned unsaturated.
  EXPECT_TRUE(saturating_mul(Bytes128{kMax}, Bytes128{kMax}) == Bytes128{kMax} * kMax);  // fits
  EXPECT_TRUE(saturating_mul(two64, two64) == top);
  EXPECT_TRUE(saturating_mul(Bytes128{kMax}, Bytes128{kMax}, 2) == top);
  // 2^126·2 = 2^127 fits, while the same product times 4 reaches 2^128 and saturates.
  EXPECT_TRUE(saturating_mul(Bytes128{1} << 63, Bytes128{1} << 63, 2) == Bytes128{1} << 127);
  EXPECT_TRUE(saturating_mul(Bytes128{1} << 63, Bytes128{1} << 63, 4) == top);
  // Saturation happens only on overflow, so the top value times 0 is 0.
  EXPECT_TRUE(saturating_mul(top, Bytes128{0}) == Bytes128{0});
  EXPECT_TRUE(saturating_mul(Bytes128{3}, Bytes128{5}, 7, 11) == Bytes128{1155});
}

}  // namespace
