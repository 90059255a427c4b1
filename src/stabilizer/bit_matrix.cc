/*
 * Builds zero GF(2) matrices and transposes them tile by tile. transposed copies each 64-row by
 * 64-column tile into a word array, padding missing rows with zeros, and flips it with
 * transpose64. It then writes the tile's first words as words of the output rows.
 */
#include "stabilizer/bit_matrix.h"

#include <string>

#include "common/checked.h"
#include "common/error.h"

namespace kivo_stabilizer {

BitMatrix::BitMatrix(size_t rows, size_t cols) : rows_(rows), cols_(cols), words_((cols + 63) / 64) {
  // A rows × words product that overflows is fatal rather than becoming a wrapped allocation size.
  const auto total = kivo_common::checked_mul(rows, words_);
  if (!total) {
    kivo_common::fatal("BitMatrix: capacity overflow (" + std::to_string(rows) + " x " +
                       std::to_string(cols) + ")");
  }
  data_.assign(*total, 0);
}

void transpose64(uint64_t a[64]) {
  // Swap the off-diagonal j × j sub-blocks for j = 32, 16, ..., 1.
  uint64_t mask = 0x00000000FFFFFFFFull;
  // mask starts as the low 32 bits; after j halves, mask ^= mask << j gives the next alternating
  // pattern, e.g. 0x0000FFFF0000FFFF for j = 16.
  for (unsigned j = 32; j != 0; j >>= 1, mask ^= mask << j) {
    // k runs over the indices with bit j clear, pairing word k with word k | j.
    for (unsigned k = 0; k < 64; k = ((k | j) + 1) & ~j) {
      const uint64_t t = ((a[k] >> j) ^ a[k | j]) & mask;
      a[k] ^= t << j;
      a[k | j] ^= t;
    }
  }
}

BitMatrix BitMatrix::transposed() const {
  BitMatrix t(cols_, rows_);
  uint64_t block[64];
  for (size_t rb = 0; rb < rows_; rb += 64) {
    const size_t rcount = rows_ - rb < 64 ? rows_ - rb : 64;
    for (size_t cw = 0; cw < words_; ++cw) {
      // Rows past rows_ read as zero, so the bits beyond the last column of every output row stay
      // zero.
      for (size_t i = 0; i < 64; ++i) block[i] = i < rcount ? row(rb + i)[cw] : 0;
      transpose64(block);
      const size_t cb = cw * 64;
      const size_t ccount = cols_ - cb < 64 ? cols_ - cb : 64;
      // In the last column word only ccount output rows exist.
      for (size_t j = 0; j < ccount; ++j) t.row(cb + j)[rb >> 6] = block[j];
    }
  }
  return t;
}

}  // namespace kivo_stabilizer
