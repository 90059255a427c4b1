/*
 * Checks transposed on shapes with partial 64-bit blocks, a single bit, an exact block, a tall
 * matrix and zero rows. Every bit must land in its mirrored position, and transposing twice must
 * give back the original, padding included.
 */
#include "stabilizer/bit_matrix.h"

#include <gtest/gtest.h>

#include <random>

namespace kivo_stabilizer {
namespace {

TEST(BitMatrix, TransposeOfPartialBlocks) {
  std::mt19937_64 rng(6);
  for (auto [rows, cols] : {std::pair<size_t, size_t>{70, 130}, {1, 1}, {64, 64}, {129, 3}, {0, 5}}) {
    BitMatrix m(rows, cols);
    for (size_t i = 0; i < rows; ++i)
      for (size_t j = 0; j < cols; ++j) m.set(i, j, rng() & 1);
    const BitMatrix t = m.transposed();
    ASSERT_EQ(t.rows(), cols);
    ASSERT_EQ(t.cols(), rows);
    for (size_t i = 0; i < rows; ++i)
      for (size_t j = 0; j < cols; ++j) ASSERT_EQ(t.get(j, i), m.get(i, j)) << i << "," << j;
    EXPECT_EQ(t.transposed(), m);
  }
}

}  // namespace
}  // namespace kivo_stabilizer
