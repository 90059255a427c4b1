// XOR of a subset of fixed GF(2) vectors, chosen by the bits of an index,
// through one lookup table per byte of the index: value(s) = XOR over the
// set bits i of s of vector i. Used to enumerate the terms of the Clifford+T
// expansion, whose data are all linear in the term's index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stabilizer/gf2_words.h"

namespace kivo_stabilizer::gf2 {

class XorTable {
 public:
  XorTable() = default;
  // `count` vectors of `words` words, vector i at vecs + i·words.
  XorTable(size_t count, size_t words, const uint64_t* vecs)
      : words_(words), chunks_((count + 7) / 8), table_(chunks_ * 256 * words, 0) {
    for (size_t c = 0; c < chunks_; ++c) {
      uint64_t* t = table_.data() + c * 256 * words;
      for (size_t b = 1; b < 256; ++b) {
        const size_t low = static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(b)));
        const size_t i = c * 8 + low;
        // entry b = entry (b without its lowest bit) XOR vector i
        const uint64_t* prev = t + (b & (b - 1)) * words;
        for (size_t w = 0; w < words; ++w) t[b * words + w] = prev[w] ^ (i < count ? vecs[i * words + w] : 0);
      }
    }
  }

  size_t words() const { return words_; }

  void eval(uint64_t s, uint64_t* out) const {
    for (size_t w = 0; w < words_; ++w) out[w] = 0;
    for (size_t c = 0; c < chunks_ && s != 0; ++c, s >>= 8) {
      const uint64_t* e = table_.data() + (c * 256 + (s & 255)) * words_;
      for (size_t w = 0; w < words_; ++w) out[w] ^= e[w];
    }
  }

  // The value of a one-word table.
  uint64_t eval1(uint64_t s) const {
    uint64_t v = 0;
    for (size_t c = 0; c < chunks_ && s != 0; ++c, s >>= 8) v ^= table_[c * 256 + (s & 255)];
    return v;
  }

 private:
  size_t words_ = 0;
  size_t chunks_ = 0;
  std::vector<uint64_t> table_;
};

}  // namespace kivo_stabilizer::gf2
