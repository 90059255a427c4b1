// Small helpers for GF(2) vectors packed 64 entries to a word (entry i at
// bit i mod 64 of word i / 64, least significant bit first), shared by the
// Clifford+T engines. Bits beyond a vector's length stay zero.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace kivo_stabilizer::gf2 {

// Words of a vector of `bits` entries; at least one, so that an empty vector
// still has a valid word to read.
inline size_t words_for(size_t bits) { return bits == 0 ? 1 : bits / 64 + (bits % 64 != 0); }

inline bool get(const uint64_t* v, size_t i) { return (v[i >> 6] >> (i & 63)) & 1; }
inline void set(uint64_t* v, size_t i) { v[i >> 6] |= uint64_t{1} << (i & 63); }
inline void clear(uint64_t* v, size_t i) { v[i >> 6] &= ~(uint64_t{1} << (i & 63)); }
inline void flip(uint64_t* v, size_t i) { v[i >> 6] ^= uint64_t{1} << (i & 63); }
inline void put(uint64_t* v, size_t i, bool b) {
  const uint64_t m = uint64_t{1} << (i & 63);
  v[i >> 6] = b ? v[i >> 6] | m : v[i >> 6] & ~m;
}

inline void xor_into(uint64_t* dst, const uint64_t* src, size_t words) {
  for (size_t w = 0; w < words; ++w) dst[w] ^= src[w];
}

inline bool any(const uint64_t* v, size_t words) {
  uint64_t acc = 0;
  for (size_t w = 0; w < words; ++w) acc |= v[w];
  return acc != 0;
}

// Parity of the number of set bits of a & b.
inline unsigned parity_and(const uint64_t* a, const uint64_t* b, size_t words) {
  uint64_t acc = 0;
  for (size_t w = 0; w < words; ++w) acc ^= a[w] & b[w];
  return static_cast<unsigned>(std::popcount(acc) & 1);
}

inline size_t popcount_and(const uint64_t* a, const uint64_t* b, size_t words) {
  size_t c = 0;
  for (size_t w = 0; w < words; ++w) c += static_cast<size_t>(std::popcount(a[w] & b[w]));
  return c;
}

// Index of the lowest set bit, or `npos` when there is none.
inline constexpr size_t npos = static_cast<size_t>(-1);
inline size_t lowest(const uint64_t* v, size_t words) {
  for (size_t w = 0; w < words; ++w)
    if (v[w] != 0) return w * 64 + static_cast<size_t>(std::countr_zero(v[w]));
  return npos;
}

// Removes entry i: the entries above it move down by one place and the top
// bit of the last word becomes zero.
inline void erase(uint64_t* v, size_t words, size_t i) {
  const size_t iw = i >> 6;
  const unsigned b = static_cast<unsigned>(i & 63);
  const uint64_t low = (uint64_t{1} << b) - 1;
  v[iw] = (v[iw] & low) | ((v[iw] >> 1) & ~low);
  for (size_t w = iw; w + 1 < words; ++w) {
    v[w] |= v[w + 1] << 63;
    v[w + 1] >>= 1;
  }
}

// Calls f(i) for every set bit i in increasing order.
template <class F>
inline void for_each_bit(const uint64_t* v, size_t words, F&& f) {
  for (size_t w = 0; w < words; ++w) {
    uint64_t m = v[w];
    while (m != 0) {
      f(w * 64 + static_cast<size_t>(std::countr_zero(m)));
      m &= m - 1;
    }
  }
}

}  // namespace kivo_stabilizer::gf2
