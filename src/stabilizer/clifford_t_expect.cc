/*
 * Computes Pauli expectation values <ψ|P|ψ> of a Clifford+T state from its T-term expansion and a
 * stabilizer tableau of the Clifford part. build applies the Clifford operations to the tableau
 * while decompose splits off the T gates. It keeps the destabilizer and stabilizer rows, the
 * generators' sign bits and the pairwise sign matrix, and stores per term its x and z, its
 * symplectic products and its phase data, built through XOR tables. expectation reduces the sum to
 * the pairs of terms whose stabilizer products cancel those of P, found by a GF(2) solve, and adds
 * conj(c_i)·c_j times a quarter-turn phase for each pair.
 */
#include "stabilizer/clifford_t_expect.h"

#include <cmath>

#include "common/error.h"
#include "common/interrupt.h"
#include "common/pool.h"
#include "stabilizer/ch_form.h"
#include "stabilizer/clifford_t_amp.h"
#include "stabilizer/clifford_t_sum.h"
#include "stabilizer/gf2_table.h"
#include "stabilizer/gf2_words.h"

namespace kivo_stabilizer::clifford_t {

using ch_form::cmul;

namespace {

constexpr double kQuarterTurn = 1.5707963267948966;

CliffordOp to_clifford(const BasicOp& op) {
  static constexpr CliffordKind kKinds[] = {CliffordKind::H, CliffordKind::S, CliffordKind::Sdg,
                                            CliffordKind::X, CliffordKind::Y, CliffordKind::Z,
                                            CliffordKind::Cnot};
  // Indexed by enum value, so the first seven BasicKind enumerators must stay in the order H, S,
  // Sdg, X, Y, Z, CX.
  return CliffordOp{kKinds[static_cast<size_t>(op.kind)], op.a, op.b};
}

}  // namespace

void NearCliffordExpect::products(const uint64_t* x, const uint64_t* z, uint64_t* d, uint64_t* s) const {
  std::fill_n(d, qw_, 0);
  std::fill_n(s, qw_, 0);
  for (size_t g = 0; g < n_; ++g) {
    const size_t o = g * qw_;
    // Bit g of d is the symplectic product of (x, z) with destabilizer g, and bit g of s is the
    // same with stabilizer g; each is 1 exactly when the two anticommute.
    if (gf2::parity_and(x, destab_z_.data() + o, qw_) ^ gf2::parity_and(z, destab_x_.data() + o, qw_)) gf2::set(d, g);
    if (gf2::parity_and(x, stab_z_.data() + o, qw_) ^ gf2::parity_and(z, stab_x_.data() + o, qw_)) gf2::set(s, g);
  }
}

uint8_t NearCliffordExpect::generator_phase(const uint64_t* c) const {
  // The low sign bit counts one quarter turn and the high bit two, summed over the generators that
  // c picks.
  size_t phase = gf2::popcount_and(c, sign_low_.data(), qw_) + 2 * gf2::popcount_and(c, sign_high_.data(), qw_);
  size_t pairs = 0;  // each pair counted from both ends
  gf2::for_each_bit(c, qw_, [&](size_t g) { pairs += gf2::popcount_and(pair_sym_.data() + g * qw_, c, qw_); });
  // pair_sym_ is symmetric, so each set pair h < g is counted twice, and halving gives the count
  // whose parity adds 2. Example: c picks generators 0 and 1 with β(0, 1) = 1, so pairs = 2, which
  // adds 2.
  phase += 2 * ((pairs >> 1) & 1);
  return static_cast<uint8_t>(phase & 3);
}

NearCliffordExpect NearCliffordExpect::build(size_t n, std::span<const CliffordTOp> ops) {
  NearCliffordExpect e;
  e.n_ = n;
  const size_t qw = gf2::words_for(n);
  e.qw_ = qw;
  Tableau tab(n);
  const std::vector<BasicOp> basic = flatten(ops);
  const TDecomposition d = decompose(n, basic, [&](const BasicOp& op) { tab.apply(to_clifford(op)); });

  const Generators gens = extract_generators(tab);
  // Tableau rows 0..n−1 are read as destabilizers and rows n..2n−1 as stabilizers, each copied to
  // qw words.
  auto rows = [&](size_t first, bool want_x) {
    std::vector<uint64_t> out(n * qw);
    for (size_t g = 0; g < n; ++g)
      std::copy_n(want_x ? tab.x_row(first + g) : tab.z_row(first + g), qw, out.begin() + g * qw);
    return out;
  };
  e.destab_x_ = rows(0, true);
  e.destab_z_ = rows(0, false);
  e.stab_x_ = rows(n, true);
  e.stab_z_ = rows(n, false);
  e.sign_low_.assign(qw, 0);
  e.sign_high_.assign(qw, 0);
  e.pair_sym_.assign(n * qw, 0);
  for (size_t g = 0; g < n; ++g) {
    if (gens.sign[g] & 1) gf2::set(e.sign_low_.data(), g);
    if (gens.sign[g] & 2) gf2::set(e.sign_high_.data(), g);
  }
  // β(h, g) = parity(zs[h] · xs[g]) for h < g: the sign of moving the Z
  // factors of the earlier generator past the X factors of the later one.
  for (size_t h = 0; h < n; ++h)
    for (size_t g = h + 1; g < n; ++g)
      if (gf2::parity_and(e.stab_z_.data() + h * qw, e.stab_x_.data() + g * qw, qw)) {
        gf2::set(e.pair_sym_.data() + h * qw, g);
        gf2::set(e.pair_sym_.data() + g * qw, h);
      }

  // Bytes kept per term: xs_, zs_, ds_ and ms_ of qw words each, the sd_ byte, and one
  // coefficient.
  const size_t term_bytes = 4 * qw * sizeof(uint64_t) + 1 + sizeof(Complex);
  const TermSet ts = expand_terms(d, term_bytes);
  const size_t r = ts.rank, count = ts.size(), key_w = ts.key_words();
  e.rank_ = r;
  std::vector<uint64_t> d_basis(r * qw), m_basis(r * qw, 0);
  e.stab_basis_.assign(r * qw, 0);
  for (size_t i = 0; i < r; ++i) {
    const uint64_t* key = ts.basis.data() + i * key_w;
    uint64_t* dv = d_basis.data() + i * qw;
    // The key's first qw words are x and the next qw are z; its stabilizer products go straight
    // into stab_basis_ for the solve in expectation.
    e.products(key, key + qw, dv, e.stab_basis_.data() + i * qw);
    uint64_t* m = m_basis.data() + i * qw;
    // Same linear mask as the amplitude engine: sign_low_ ∧ d ⊕ the pair_sym_ rows at the ones of
    // d. This linearity lets ds_ and ms_ of any term come from XOR tables.
    for (size_t w = 0; w < qw; ++w) m[w] = e.sign_low_[w] & dv[w];
    gf2::for_each_bit(dv, qw, [&](size_t g) { gf2::xor_into(m, e.pair_sym_.data() + g * qw, qw); });
  }
  const gf2::XorTable key_tab(r, key_w, ts.basis.data());
  const gf2::XorTable d_tab(r, qw, d_basis.data());
  const gf2::XorTable m_tab(r, qw, m_basis.data());
  e.xs_.resize(count * qw);
  e.zs_.resize(count * qw);
  e.ds_.resize(count * qw);
  e.ms_.resize(count * qw);
  e.sd_.resize(count);
  // Terms stay in expansion order; expectation treats a term's index as its coordinate vector over
  // the basis rows.
  e.coef_ = ts.coef;
  kivo_common::parallel_for(0, count, 4096, [&](size_t lo, size_t hi) {
    kivo_common::interruption_point();
    std::vector<uint64_t> key(key_w);
    for (size_t s = lo; s < hi; ++s) {
      key_tab.eval(s, key.data());
      std::copy_n(key.data(), qw, e.xs_.data() + s * qw);
      std::copy_n(key.data() + qw, qw, e.zs_.data() + s * qw);
      d_tab.eval(s, e.ds_.data() + s * qw);
      m_tab.eval(s, e.ms_.data() + s * qw);
      // The generator phase is not linear in d, so it is evaluated per term.
      e.sd_[s] = e.generator_phase(e.ds_.data() + s * qw);
    }
  });
  return e;
}

Complex NearCliffordExpect::expectation(std::span<const uint8_t> x, std::span<const uint8_t> z) const {
  // A shorter x or z ends the program; extra entries are ignored by pack_bits.
  if (x.size() < n_ || z.size() < n_) kivo_common::fatal("clifford_t_expectation: x, z 길이는 큐비트 수 이상이어야 합니다");
  const size_t qw = qw_;
  const std::vector<uint64_t> ox = pack_bits(x, n_), oz = pack_bits(z, n_);
  // Each position with both x and z set is a Y = i·X·Z, which adds one quarter turn.
  const unsigned o_phase = static_cast<unsigned>(gf2::popcount_and(ox.data(), oz.data(), qw) & 3);
  std::vector<uint64_t> od(qw), os(qw);
  products(ox.data(), oz.data(), od.data(), os.data());

  // Partner slots of slot i: i ⊕ δ ⊕ span(kernel), where the stabilizer
  // products of the pair cancel those of O.
  std::vector<std::vector<uint8_t>> rows(n_, std::vector<uint8_t>(rank_, 0));
  std::vector<uint8_t> rhs(n_, 0);
  // Row g, column i holds bit g of basis row i's stabilizer products; the right-hand side is P's
  // bit g.
  for (size_t g = 0; g < n_; ++g) {
    rhs[g] = gf2::get(os.data(), g);
    for (size_t i = 0; i < rank_; ++i) rows[g][i] = gf2::get(stab_basis_.data() + i * qw, g);
  }
  const std::optional<F2Solution> sol = solve_f2(rows, rhs, rank_);
  // No pair cancels P's stabilizer products, so the expectation is exactly zero.
  if (!sol) return {0.0, 0.0};
  uint64_t delta = 0;
  // The particular solution δ and each kernel vector are packed as index masks over the rank_
  // basis rows.
  for (size_t i = 0; i < rank_; ++i) delta |= uint64_t{sol->c[i]} << i;
  std::vector<uint64_t> kernel;
  for (const auto& kv : sol->kernel) {
    uint64_t v = 0;
    for (size_t i = 0; i < rank_; ++i) v |= uint64_t{kv[i]} << i;
    kernel.push_back(v);
  }
  const gf2::XorTable kernel_tab(kernel.size(), 1, kernel.data());
  // Each i has 2^(kernel size) partners; for example, a one-vector kernel gives 2.
  const uint64_t partners = uint64_t{1} << kernel.size();
  Complex iphase[4];
  for (int q = 0; q < 4; ++q) iphase[q] = Complex(std::cos(q * kQuarterTurn), std::sin(q * kQuarterTurn));

  // Keeps about 4096 inner steps per piece, and at least one term per piece.
  const size_t piece = static_cast<size_t>(std::max<uint64_t>(1, 4096 / partners));
  return piecewise_sum(coef_.size(), piece, [&](Complex acc, size_t i) {
    const uint64_t* xi = xs_.data() + i * qw;
    const uint64_t* zi = zs_.data() + i * qw;
    // a = d_i ⊕ d_O and the parts of the pair phase fixed by i.
    uint64_t a[8], zo[8];
    std::vector<uint64_t> a_big, zo_big;
    uint64_t* ap = a;
    uint64_t* zop = zo;
    // Up to 8 words (512 qubits) fit in the stack buffers; more fall back to vectors.
    if (qw > 8) {
      a_big.resize(qw);
      zo_big.resize(qw);
      ap = a_big.data();
      zop = zo_big.data();
    }
    for (size_t w = 0; w < qw; ++w) {
      ap[w] = ds_[i * qw + w] ^ od[w];
      zop[w] = zi[w] ^ oz[w];
    }
    // Adding 4 before subtracting the generator phase (at most 3) keeps the unsigned sum from
    // wrapping below zero; only its value mod 4 is used.
    const unsigned base = 2 * gf2::parity_and(xi, zi, qw) + o_phase + 2 * gf2::parity_and(zi, ox.data(), qw) +
                          4 - generator_phase(ap);
    const Complex ci = std::conj(coef_[i]);
    Complex row(0.0, 0.0);
    for (uint64_t k = 0; k < partners; ++k) {
      // Partner j runs over i ⊕ δ ⊕ span(kernel).
      const size_t j = static_cast<size_t>(i ^ delta ^ kernel_tab.eval1(k));
      const unsigned ph = base + 2 * gf2::parity_and(zop, xs_.data() + j * qw, qw) + 4 - sd_[j] +
                          2 * gf2::parity_and(ap, ms_.data() + j * qw, qw);
      // Adds conj(c_i)·c_j times i^ph.
      row = add(row, cmul(cmul(ci, coef_[j]), iphase[ph & 3]));
    }
    return add(acc, row);
  });
}

Complex clifford_t_expectation(size_t n, std::span<const CliffordTOp> ops, std::span<const uint8_t> x,
                               std::span<const uint8_t> z) {
  return NearCliffordExpect::build(n, ops).expectation(x, z);
}

}  // namespace kivo_stabilizer::clifford_t
