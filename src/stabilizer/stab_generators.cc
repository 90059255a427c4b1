/*
 * Keeps the stabilizer generators column-wise per qubit. Each gate rewrites the packed X and Z
 * columns of its qubits, plus one packed sign word set covering all generators, with word-wide
 * operations. rows() transposes the columns back into one row per generator. apply validates an
 * op, then expands it through for_each_step into calls to h, s, sdg, cnot and pauli.
 */
#include "stabilizer/stab_generators.h"

#include <string>
#include <utility>

#include "common/checked.h"
#include "common/error.h"

namespace kivo_stabilizer {

StabilizerGenerators::StabilizerGenerators(size_t n) : n_(n), words_((n + 63) / 64) {
  // The store holds 2n columns of words_ words; for n = 100 that is 200 columns of 2 words, 400
  // words in all. An overflowing size is fatal.
  const auto cols = kivo_common::checked_mul(n, 2);
  const auto total = cols ? kivo_common::checked_mul(*cols, words_) : std::nullopt;
  if (!total) kivo_common::fatal("StabilizerGenerators: capacity overflow (n=" + std::to_string(n) + ")");
  store_.assign(*total, 0);
  sign_.assign(words_, 0);
  xcol_.resize(n);
  zcol_.resize(n);
  for (size_t q = 0; q < n; ++q) {
    xcol_[q] = q;
    zcol_[q] = n + q;
    // Z column of qubit q starts at index n+q; setting bit q there makes generator q equal to Z_q.
    zc(q)[q >> 6] |= uint64_t{1} << (q & 63);  // generator q is Z_q
  }
}

void StabilizerGenerators::h(size_t q) {
  const uint64_t* x = xc(q);
  const uint64_t* z = zc(q);
  // H maps Y to −Y, so only generators with both bits on q flip sign. The columns are swapped by
  // index, not by copying words.
  for (size_t w = 0; w < words_; ++w) sign_[w] ^= x[w] & z[w];
  std::swap(xcol_[q], zcol_[q]);
}

void StabilizerGenerators::s(size_t q) {
  const uint64_t* x = xc(q);
  uint64_t* z = zc(q);
  for (size_t w = 0; w < words_; ++w) {
    // S maps Y to −X; the sign uses the old z bit, so it must precede the z update.
    sign_[w] ^= x[w] & z[w];
    z[w] ^= x[w];
  }
}

void StabilizerGenerators::sdg(size_t q) {
  const uint64_t* x = xc(q);
  uint64_t* z = zc(q);
  for (size_t w = 0; w < words_; ++w) {
    // Sdg maps X to −Y, so the sign flips where x is set and z is clear, tested before z changes.
    sign_[w] ^= x[w] & ~z[w];
    z[w] ^= x[w];
  }
}

void StabilizerGenerators::cnot(size_t c, size_t t) {
  const uint64_t* x1 = xc(c);
  uint64_t* z1 = zc(c);
  uint64_t* x2 = xc(t);
  const uint64_t* z2 = zc(t);
  for (size_t w = 0; w < words_; ++w) {
    // The sign term reads all four old bits, so it is computed before x of the target and z of the
    // control are updated.
    sign_[w] ^= x1[w] & z2[w] & ~(x2[w] ^ z1[w]);
    x2[w] ^= x1[w];
    z1[w] ^= z2[w];
  }
}

void StabilizerGenerators::pauli(CliffordKind kind, size_t q) {
  const uint64_t* x = xc(q);
  const uint64_t* z = zc(q);
  // X flips signs where z is set, Z where x is set, Y where exactly one is set, because those are
  // the anticommuting cases.
  const uint64_t mx = kind == CliffordKind::X ? 0 : ~uint64_t{0};
  const uint64_t mz = kind == CliffordKind::Z ? 0 : ~uint64_t{0};
  for (size_t w = 0; w < words_; ++w) sign_[w] ^= (x[w] & mx) ^ (z[w] & mz);
}

void StabilizerGenerators::apply(const CliffordOp& op) {
  if (max_qubit(op) >= n_ || (op.two_qubit() && op.q0 == op.q1)) {
    kivo_common::fatal("StabilizerGenerators::apply: " + clifford_op_text(op) + " 가 n=" +
                       std::to_string(n_) + " 에 맞지 않음");
  }
  for_each_step(op, *this);
}

GeneratorRows StabilizerGenerators::rows() const {
  // Column q of the generators is row q of an n × n matrix; its transpose
  // has the generators as rows.
  BitMatrix xcols(n_, n_), zcols(n_, n_);
  for (size_t q = 0; q < n_; ++q) {
    // Columns are reached through xcol_ and zcol_ because h swaps these indices.
    const uint64_t* x = store_.data() + xcol_[q] * words_;
    const uint64_t* z = store_.data() + zcol_[q] * words_;
    for (size_t w = 0; w < words_; ++w) {
      xcols.row(q)[w] = x[w];
      zcols.row(q)[w] = z[w];
    }
  }
  GeneratorRows out{xcols.transposed(), zcols.transposed(), std::vector<uint8_t>(n_, 0)};
  // Generator i's sign sits at bit i mod 64 of word i / 64.
  for (size_t i = 0; i < n_; ++i) out.sign[i] = static_cast<uint8_t>((sign_[i >> 6] >> (i & 63)) & 1);
  return out;
}

}  // namespace kivo_stabilizer
