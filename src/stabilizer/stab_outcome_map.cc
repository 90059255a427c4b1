#include "stabilizer/stab_outcome_map.h"

#include <bit>
#include <utility>

#include "common/error.h"

namespace kivo_stabilizer {

namespace {

// Row h := row p · row h on the packed rows of the generator matrices, with
// phases in the i^e·X^x·Z^z form: e_h += e_p + 2·|z_p ∧ x_h|. The X bits of
// both rows are zero below word `from`.
void multiply_into(BitMatrix& x, BitMatrix& z, std::vector<uint8_t>& e, size_t p, size_t h,
                   size_t from) {
  uint64_t* xh = x.row(h);
  uint64_t* zh = z.row(h);
  const uint64_t* xp = x.row(p);
  const uint64_t* zp = z.row(p);
  const size_t words = x.words_per_row();
  uint64_t cross = 0;
  for (size_t w = from; w < words; ++w) {
    cross ^= zp[w] & xh[w];
    xh[w] ^= xp[w];
  }
  for (size_t w = 0; w < words; ++w) zh[w] ^= zp[w];
  e[h] = static_cast<uint8_t>((e[h] + e[p] + 2u * static_cast<unsigned>(std::popcount(cross) & 1)) & 3u);
}

}  // namespace

OutcomeMap OutcomeMap::from_generators(GeneratorRows g) {
  const size_t n = g.x.rows();
  OutcomeMap map;
  map.n_ = n;
  map.key_words_ = n == 0 ? 1 : (n + 63) / 64;
  const size_t words = g.x.words_per_row();

  std::vector<uint8_t> e(n);
  for (size_t i = 0; i < n; ++i) {
    unsigned y = 0;
    for (size_t w = 0; w < words; ++w) y += static_cast<unsigned>(std::popcount(g.x.row(i)[w] & g.z.row(i)[w]));
    e[i] = static_cast<uint8_t>((y + 2u * g.sign[i]) & 3u);
  }

  // Forward elimination over the X bits; the rows left over have no X bits.
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  size_t rank = 0;
  for (size_t c = 0; c < n && rank < n; ++c) {
    const size_t cw = c >> 6;
    const uint64_t cm = uint64_t{1} << (c & 63);
    size_t p = rank;
    while (p < n && (g.x.row(order[p])[cw] & cm) == 0) ++p;
    if (p == n) continue;
    std::swap(order[p], order[rank]);
    const size_t pivot = order[rank];
    for (size_t k = rank + 1; k < n; ++k) {
      if (g.x.row(order[k])[cw] & cm) multiply_into(g.x, g.z, e, pivot, order[k], cw);
    }
    ++rank;
  }

  // The pure-Z stabilizers, then reduced so that each pivot (its highest
  // qubit) appears in no other row.
  const size_t d = n - rank;
  BitMatrix zs(d, n);
  std::vector<uint8_t> sign(d);
  for (size_t i = 0; i < d; ++i) {
    const size_t row = order[rank + i];
    for (size_t w = 0; w < words; ++w) zs.row(i)[w] = g.z.row(row)[w];
    if (e[row] & 1) kivo_common::unreachable("OutcomeMap: pure-Z stabilizer with phase ±i");
    sign[i] = static_cast<uint8_t>(e[row] >> 1);
  }
  std::vector<size_t> pivot_of_col(n, d);  // d: no pivot (a random measurement)
  std::vector<uint8_t> used(d, 0);
  for (size_t c = n; c-- > 0;) {
    size_t p = 0;
    while (p < d && (used[p] || !zs.get(p, c))) ++p;
    if (p == d) continue;
    used[p] = 1;
    pivot_of_col[c] = p;
    for (size_t k = 0; k < d; ++k) {
      if (k == p || !zs.get(k, c)) continue;
      for (size_t w = 0; w < words; ++w) zs.row(k)[w] ^= zs.row(p)[w];
      sign[k] ^= sign[p];
    }
  }

  for (size_t q = 0; q < n; ++q) {
    const size_t p = pivot_of_col[q];
    if (p == d) {
      map.random_.push_back(q);
      continue;
    }
    zs.flip(p, q);
    Determined det{q, sign[p], map.terms_.size(), 0};
    for (size_t w = 0; w < words; ++w) {
      if (zs.row(p)[w] != 0) map.terms_.push_back(Term{w, zs.row(p)[w]});
    }
    det.term_count = map.terms_.size() - det.first_term;
    map.determined_.push_back(det);
  }
  return map;
}

void OutcomeMap::outcomes(const uint32_t* draws, uint64_t* key) const {
  for (size_t w = 0; w < key_words_; ++w) key[w] = 0;
  for (size_t j = 0; j < random_.size(); ++j) {
    const size_t q = random_[j];
    key[q >> 6] |= uint64_t{draws[j] >> 31} << (q & 63);
  }
  for (const Determined& det : determined_) {
    uint64_t acc = 0;
    for (size_t t = det.first_term; t < det.first_term + det.term_count; ++t) {
      acc ^= terms_[t].bits & key[terms_[t].word];
    }
    const uint64_t bit = det.sign ^ static_cast<uint64_t>(std::popcount(acc) & 1);
    key[det.qubit >> 6] |= bit << (det.qubit & 63);
  }
}

void OutcomeMap::outcomes_with_frame(const uint32_t* draws, const uint64_t* fx, uint64_t* key) const {
  for (size_t w = 0; w < key_words_; ++w) key[w] = 0;
  for (size_t j = 0; j < random_.size(); ++j) {
    const size_t q = random_[j];
    key[q >> 6] |= uint64_t{draws[j] >> 31} << (q & 63);
  }
  for (const Determined& det : determined_) {
    uint64_t acc = 0;
    for (size_t t = det.first_term; t < det.first_term + det.term_count; ++t) {
      const size_t w = terms_[t].word;
      acc ^= terms_[t].bits & (key[w] ^ fx[w]);
    }
    const uint64_t flip = (fx[det.qubit >> 6] >> (det.qubit & 63)) & 1;
    const uint64_t bit = det.sign ^ flip ^ static_cast<uint64_t>(std::popcount(acc) & 1);
    key[det.qubit >> 6] |= bit << (det.qubit & 63);
  }
}

}  // namespace kivo_stabilizer
