// Dense matrices over GF(2), rows packed 64 columns to a word (column j at
// bit j mod 64 of word j / 64, least significant bit first). Bits beyond the
// last column of a row stay zero. The stabilizer engines use it for packed
// Pauli rows and their transposes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivo_stabilizer {

class BitMatrix {
 public:
  BitMatrix() = default;
  // rows × cols zero matrix. A size whose word count overflows is a fatal
  // internal error; a request that cannot be met throws std::bad_alloc.
  BitMatrix(size_t rows, size_t cols);

  size_t rows() const { return rows_; }
  size_t cols() const { return cols_; }
  size_t words_per_row() const { return words_; }

  uint64_t* row(size_t i) { return data_.data() + i * words_; }
  const uint64_t* row(size_t i) const { return data_.data() + i * words_; }
  bool get(size_t i, size_t j) const { return (row(i)[j >> 6] >> (j & 63)) & 1; }
  void set(size_t i, size_t j, bool v) {
    const uint64_t m = uint64_t{1} << (j & 63);
    row(i)[j >> 6] = v ? row(i)[j >> 6] | m : row(i)[j >> 6] & ~m;
  }
  void flip(size_t i, size_t j) { row(i)[j >> 6] ^= uint64_t{1} << (j & 63); }

  // The cols × rows transpose, built from 64 × 64 blocks.
  BitMatrix transposed() const;

  bool operator==(const BitMatrix&) const = default;

 private:
  size_t rows_ = 0;
  size_t cols_ = 0;
  size_t words_ = 0;
  std::vector<uint64_t> data_;
};

// Transposes the 64 × 64 bit block a[0..63] in place: bit j of word i moves
// to bit i of word j.
void transpose64(uint64_t a[64]);

// Word loops over packed rows, four words per vector operation. Vectors
// are passed by reference only, so none crosses a call by value (its ABI
// would depend on the instruction set).
namespace bits {

typedef uint64_t Quad __attribute__((vector_size(32)));

inline void load(Quad& v, const uint64_t* p) { __builtin_memcpy(&v, p, sizeof v); }
inline void store(uint64_t* p, const Quad& v) { __builtin_memcpy(p, &v, sizeof v); }
inline uint64_t fold(const Quad& v) { return v[0] ^ v[1] ^ v[2] ^ v[3]; }

}  // namespace bits

// dst ^= src over `words` words.
inline void xor_words(uint64_t* dst, const uint64_t* src, size_t words) {
  size_t w = 0;
  for (; w + 4 <= words; w += 4) {
    bits::Quad d, s;
    bits::load(d, dst + w);
    bits::load(s, src + w);
    d ^= s;
    bits::store(dst + w, d);
  }
  for (; w < words; ++w) dst[w] ^= src[w];
}

// The parity of |mask ∧ dst| with dst as it was, then dst ^= src; over
// `words` words.
inline unsigned and_parity_then_xor(uint64_t* dst, const uint64_t* src, const uint64_t* mask,
                                    size_t words) {
  bits::Quad acc{};
  size_t w = 0;
  for (; w + 4 <= words; w += 4) {
    bits::Quad d, s, m;
    bits::load(d, dst + w);
    bits::load(s, src + w);
    bits::load(m, mask + w);
    acc ^= m & d;
    d ^= s;
    bits::store(dst + w, d);
  }
  uint64_t tail = bits::fold(acc);
  for (; w < words; ++w) {
    tail ^= mask[w] & dst[w];
    dst[w] ^= src[w];
  }
  return static_cast<unsigned>(__builtin_parityll(tail));
}

}  // namespace kivo_stabilizer
