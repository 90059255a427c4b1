#include "stabilizer/stab_outcome_map.h"

#include <algorithm>
#include <bit>
#include <map>
#include <utility>

#include "common/error.h"
#include "common/interrupt.h"
#include "common/pool.h"
#include "stabilizer/gf2_words.h"

namespace kivo_stabilizer {

namespace {

// Row h := row p · row h on the packed rows of the generator matrices, with
// phases in the i^e·X^x·Z^z form: e_h += e_p + 2·|z_p ∧ x_h|. The X bits of
// both rows are zero below word `from`.
void multiply_into(BitMatrix& x, BitMatrix& z, std::vector<uint8_t>& e, size_t p, size_t h,
                   size_t from) {
  const size_t words = x.words_per_row();
  const unsigned cross =
      and_parity_then_xor(x.row(h) + from, x.row(p) + from, z.row(p) + from, words - from);
  xor_words(z.row(h), z.row(p), words);
  e[h] = static_cast<uint8_t>((e[h] + e[p] + 2u * cross) & 3u);
}

// Row products of one pivot on many rows are spread over the pool from
// this many words of work on.
constexpr size_t kParallelWords = size_t{1} << 15;

}  // namespace

OutcomeMap OutcomeMap::from_generators(GeneratorRows g) {
  const size_t n = g.x.rows();
  OutcomeMap map;
  map.n_ = n;
  map.key_words_ = gf2::words_for(n);
  const size_t words = g.x.words_per_row();

  std::vector<uint8_t> e(n);
  for (size_t i = 0; i < n; ++i) {
    unsigned y = 0;
    for (size_t w = 0; w < words; ++w) y += static_cast<unsigned>(std::popcount(g.x.row(i)[w] & g.z.row(i)[w]));
    e[i] = static_cast<uint8_t>((y + 2u * g.sign[i]) & 3u);
  }

  // Forward elimination over the X bits; the rows left over have no X bits.
  // Rows stay in place; order[k] is the row at position k, positions below
  // `rank` hold the pivots. col[k] caches word `cw` of the X bits of the row
  // at position k >= rank, so the scans for pivots and targets run over one
  // contiguous list per block of 64 columns.
  std::vector<size_t> order(n), targets;
  std::vector<uint64_t> col(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  size_t rank = 0;
  for (size_t cw = 0; cw < words && rank < n; ++cw) {
    for (size_t k = rank; k < n; ++k) col[k] = g.x.row(order[k])[cw];
    for (size_t bit = 0; bit < 64 && 64 * cw + bit < n && rank < n; ++bit) {
      kivo_common::interruption_point();
      const uint64_t cm = uint64_t{1} << bit;
      size_t p = rank;
      while (p < n && (col[p] & cm) == 0) ++p;
      if (p == n) continue;
      std::swap(order[p], order[rank]);
      std::swap(col[p], col[rank]);
      const size_t pivot = order[rank];
      targets.clear();
      for (size_t k = rank + 1; k < n; ++k) {
        if (col[k] & cm) {
          targets.push_back(order[k]);
          col[k] ^= col[rank];
        }
      }
      // The rows are independent of each other: any split gives the same bits.
      const size_t work = 2 * words - cw;
      kivo_common::parallel_for(0, targets.size(), std::max<size_t>(1, kParallelWords / work),
                                [&](size_t lo, size_t hi) {
                                  for (size_t t = lo; t < hi; ++t) {
                                    multiply_into(g.x, g.z, e, pivot, targets[t], cw);
                                  }
                                });
      ++rank;
    }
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
  // Echelon form with each row's highest qubit as its pivot: columns from
  // the top down, the first free row holding the column becomes its pivot
  // and the column is cleared from the other free rows (word `cw` of the
  // free rows cached in col, as above).
  std::vector<size_t> pivot_of_col(n, d);  // d: no pivot (a random measurement)
  std::vector<size_t> free_rows(d);
  for (size_t i = 0; i < d; ++i) free_rows[i] = i;
  for (size_t cw = words; cw-- > 0 && !free_rows.empty();) {
    col.resize(free_rows.size());
    for (size_t k = 0; k < free_rows.size(); ++k) col[k] = zs.row(free_rows[k])[cw];
    for (size_t bit = 64; bit-- > 0 && !free_rows.empty();) {
      if (64 * cw + bit >= n) continue;
      kivo_common::interruption_point();
      const uint64_t cm = uint64_t{1} << bit;
      size_t k = 0;
      while (k < free_rows.size() && (col[k] & cm) == 0) ++k;
      if (k == free_rows.size()) continue;
      const size_t p = free_rows[k];
      const uint64_t pcol = col[k];
      pivot_of_col[64 * cw + bit] = p;
      free_rows[k] = free_rows.back();  // the order of the free rows does not
      col[k] = col.back();              // matter: the reduced form is unique
      free_rows.pop_back();
      col.pop_back();
      for (size_t t = 0; t < free_rows.size(); ++t) {
        if (col[t] & cm) {
          xor_words(zs.row(free_rows[t]), zs.row(p), words);
          sign[free_rows[t]] ^= sign[p];
          col[t] ^= pcol;
        }
      }
    }
  }
  // Back substitution, lowest pivot first: a row's lower pivots are cleared
  // with rows that are already reduced, which hold no other pivot, so each
  // pivot bit costs one row XOR.
  BitMatrix pivots(1, n);
  for (size_t c = 0; c < n; ++c) {
    const size_t p = pivot_of_col[c];
    if (p == d) continue;
    for (size_t w = 0; w <= (c >> 6); ++w) {
      uint64_t hits = zs.row(p)[w] & pivots.row(0)[w];
      while (hits != 0) {
        const size_t lower = 64 * w + static_cast<size_t>(std::countr_zero(hits));
        hits &= hits - 1;
        xor_words(zs.row(p), zs.row(pivot_of_col[lower]), words);
        sign[p] ^= sign[pivot_of_col[lower]];
      }
    }
    pivots.set(0, c, true);
  }

  // Determined qubits sharing one mask of random qubits share one parity.
  map.signs_.assign(map.key_words_, 0);
  map.determined_.assign(map.key_words_, 0);
  std::map<std::vector<std::pair<size_t, uint64_t>>, std::vector<size_t>> by_mask;
  for (size_t q = 0; q < n; ++q) {
    const size_t p = pivot_of_col[q];
    if (p == d) {
      map.random_.push_back(q);
      continue;
    }
    zs.flip(p, q);
    map.determined_[q >> 6] |= uint64_t{1} << (q & 63);
    map.signs_[q >> 6] |= uint64_t{sign[p]} << (q & 63);
    std::vector<std::pair<size_t, uint64_t>> mask;
    for (size_t w = 0; w < words; ++w) {
      if (zs.row(p)[w] != 0) mask.emplace_back(w, zs.row(p)[w]);
    }
    if (!mask.empty()) by_mask[std::move(mask)].push_back(q);
  }
  for (const auto& [mask, qubits] : by_mask) {
    Group group{map.terms_.size(), mask.size(), 0, 0};
    for (const auto& [w, b] : mask) map.terms_.push_back(Term{w, b});
    group.flip_first = map.terms_.size();
    for (size_t q : qubits) {
      const uint64_t bit = uint64_t{1} << (q & 63);
      if (map.terms_.size() > group.flip_first && map.terms_.back().word == (q >> 6)) {
        map.terms_.back().bits |= bit;
      } else {
        map.terms_.push_back(Term{q >> 6, bit});
      }
    }
    group.flip_count = map.terms_.size() - group.flip_first;
    map.groups_.push_back(group);
  }
  return map;
}

template <bool kFrame>
void OutcomeMap::fill(const uint32_t* draws, const uint64_t* fx, uint64_t* key) const {
  for (size_t w = 0; w < key_words_; ++w) key[w] = kFrame ? signs_[w] ^ (fx[w] & determined_[w]) : signs_[w];
  for (size_t j = 0; j < random_.size(); ++j) {
    const size_t q = random_[j];
    key[q >> 6] |= uint64_t{draws[j] >> 31} << (q & 63);
  }
  for (const Group& g : groups_) {
    uint64_t acc = 0;
    for (size_t t = g.mask_first; t < g.mask_first + g.mask_count; ++t) {
      const size_t w = terms_[t].word;
      acc ^= terms_[t].bits & (kFrame ? key[w] ^ fx[w] : key[w]);
    }
    if (std::popcount(acc) & 1) {
      for (size_t t = g.flip_first; t < g.flip_first + g.flip_count; ++t) {
        key[terms_[t].word] ^= terms_[t].bits;
      }
    }
  }
}

void OutcomeMap::outcomes(const uint32_t* draws, uint64_t* key) const {
  fill<false>(draws, nullptr, key);
}

void OutcomeMap::outcomes_with_frame(const uint32_t* draws, const uint64_t* fx, uint64_t* key) const {
  fill<true>(draws, fx, key);
}

}  // namespace kivo_stabilizer
