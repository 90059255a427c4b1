// The random draws of the randomised path optimisers, all taken from one
// run generator (ChaCha12, common/rng.h). Each draw consumes exactly the
// words stated, so a seeded optimiser repeats its path bit for bit.
#pragma once

#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/rng.h"

namespace kivo_tensornet {

using kivo_common::RunRng;

// Uniform double in [lo, hi): the top 52 bits of one 64-bit draw as the
// mantissa of a number in [1, 2), minus 1, times (hi - lo), plus lo; drawn
// again when the result is not below hi.
inline double uniform_range(RunRng& rng, double lo, double hi) {
  const double scale = hi - lo;
  for (;;) {
    const uint64_t bits = (rng.next_u64() >> 12) | 0x3FF0000000000000ull;
    const double x = (std::bit_cast<double>(bits) - 1.0) * scale + lo;
    if (x < hi) return x;
  }
}

// Uniform index in [0, m), m >= 1: widening multiply of one 64-bit draw by
// m with rejection (accept when the low half is at most (m << clz(m)) - 1).
uint64_t uniform_index(RunRng& rng, uint64_t m);

// The same in 32-bit arithmetic from one 32-bit draw, 1 <= m < 2^32.
uint32_t uniform_index32(RunRng& rng, uint32_t m);

// Shuffles from the back: for i = size down to 2, swaps element i-1 with a
// uniform index below i (32-bit draws while i < 2^32).
template <class T>
void shuffle(RunRng& rng, std::vector<T>& v) {
  for (uint64_t i = v.size(); i >= 2; --i) {
    const uint64_t j = i < (uint64_t{1} << 32) ? uniform_index32(rng, static_cast<uint32_t>(i))
                                               : uniform_index(rng, i);
    std::swap(v[i - 1], v[j]);
  }
}

}  // namespace kivo_tensornet
