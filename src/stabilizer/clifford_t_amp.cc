/*
 * Computes amplitudes <x|U|0…0> of Clifford+T circuits by two routes. build flattens the ops and
 * lets decompose split off the T gates while the Clifford operations go into a CH-form. It then
 * expands the Pauli terms and stores, for each term, the data that term() needs, built through XOR
 * tables over the r basis rows. prepare must run once per query string before term, sum_listed or
 * the sums can use it. clifford_t_amplitude_lowrank instead turns each T into a CX onto a fresh
 * ancilla and sums CH-form amplitudes over every choice of the two preparations of each
 * magic-state unit.
 */
#include "stabilizer/clifford_t_amp.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "common/error.h"
#include "common/interrupt.h"
#include "common/pool.h"
#include "stabilizer/clifford_t_sum.h"
#include "stabilizer/gf2_table.h"
#include "stabilizer/gf2_words.h"

namespace kivo_stabilizer::clifford_t {

using ch_form::ChForm;
using ch_form::cmul;

namespace {

// -1, 0 or 1 as a compares with b as byte strings of `words` packed words,
// entry 0 first.
int compare_bits(const uint64_t* a, const uint64_t* b, size_t words) {
  for (size_t w = 0; w < words; ++w) {
    const uint64_t d = a[w] ^ b[w];
    // d & (~d + 1) keeps only the lowest set bit of the difference, which marks the lowest-index
    // entry where the strings differ; the result is 1 when a holds the one there. Example: a =
    // 0b10 and b = 0b01 give d = 0b11 with lowest bit 1, and a has 0 there, so the result is −1: a
    // reads 0,1 and b reads 1,0.
    if (d != 0) return (a[w] & d & (~d + 1)) ? 1 : -1;
  }
  return 0;
}

}  // namespace

// Entries past x.size() stay zero, and any element other than exactly 1 counts as a zero bit.
std::vector<uint64_t> pack_bits(std::span<const uint8_t> x, size_t n) {
  std::vector<uint64_t> v(gf2::words_for(n), 0);
  for (size_t i = 0; i < n && i < x.size(); ++i)
    if (x[i] == 1) gf2::set(v.data(), i);
  return v;
}

void apply_basic(ChForm& ch, const BasicOp& op) {
  switch (op.kind) {
    case BasicKind::H: ch.h_gate(op.a); break;
    case BasicKind::S: ch.s_gate(op.a); break;
    case BasicKind::Sdg: ch.sdg_gate(op.a); break;
    case BasicKind::X: ch.x_gate(op.a); break;
    case BasicKind::Y: ch.y_gate(op.a); break;
    case BasicKind::Z: ch.z_gate(op.a); break;
    case BasicKind::CX: ch.cx_gate(op.a, op.b); break;
    case BasicKind::T:
    // T and Tdg are not Clifford operations and end the program here, so callers must split them
    // off or rewrite them first.
    case BasicKind::Tdg: kivo_common::fatal("apply_basic: T 연산은 CH-form 에 직접 적용할 수 없습니다");
  }
}

// Among the handled kinds, only S and Sdg differ from their own inverses. H, X, Y, Z and CX are
// self-inverse and go to apply_basic unchanged, so T still ends in the fatal error.
void apply_basic_inverse(ChForm& ch, const BasicOp& op) {
  switch (op.kind) {
    case BasicKind::S: ch.sdg_gate(op.a); break;
    case BasicKind::Sdg: ch.s_gate(op.a); break;
    default: apply_basic(ch, op);
  }
}

NearCliffordAmp NearCliffordAmp::build(size_t n, std::span<const CliffordTOp> ops, bool sorted) {
  NearCliffordAmp a;
  a.n_ = n;
  a.qw_ = gf2::words_for(n);
  a.chform_ = ChForm(n);
  const std::vector<BasicOp> basic = flatten(ops);
  // The callback applies each Clifford operation to chform_ as decompose walks the circuit; d
  // keeps the T-gate data.
  const TDecomposition d = decompose(n, basic, [&](const BasicOp& op) { apply_basic(a.chform_, op); });
  a.t_count_ = d.paulis.size();
  // extent_ becomes the product over the T gates of |coef_i| + |coef_z|, the magnitude bound that
  // rounding_bound scales by.
  for (size_t j = 0; j < d.coef_i.size(); ++j) a.extent_ *= std::abs(d.coef_i[j]) + std::abs(d.coef_z[j]);
  a.eval_ = a.chform_.amp_eval();
  const ch_form::Z4Form& form = a.eval_.form();
  const size_t k = a.eval_.n_vars(), qw = a.qw_, kw = form.stride();
  a.kw_ = kw;
  // Bytes kept per term: the three qw-word vectors xs_, zs_ and txs_, the kw-word mask, the qd_
  // and zx_ bytes, and one coefficient.
  const size_t term_bytes = (3 * qw + kw) * sizeof(uint64_t) + 2 + sizeof(Complex);
  const TermSet ts = expand_terms(d, term_bytes);
  const size_t r = ts.rank, count = ts.size(), key_w = ts.key_words();

  // Per basis vector: its transformed x part and its offset mask; every
  // term's are XORs of these.
  std::vector<uint64_t> tx_basis(r * qw), mask_basis(r * kw, 0), low(kw);
  std::vector<uint64_t> var_mask(kw, 0);
  for (size_t i = 0; i < k; ++i) gf2::set(var_mask.data(), i);
  a.var_mask_ = var_mask;
  // Takes the variable bits y of a transformed qw-word vector into kw words: words past qw read as
  // zero, and bits at or above k are cleared.
  auto low_bits = [&](const uint64_t* w, uint64_t* out) {
    for (size_t i = 0; i < kw; ++i) out[i] = (i < qw ? w[i] : 0) & var_mask[i];
  };
  for (size_t i = 0; i < r; ++i) {
    a.eval_.transform(ts.basis.data() + i * key_w, tx_basis.data() + i * qw);
    low_bits(tx_basis.data() + i * qw, low.data());
    uint64_t* m = mask_basis.data() + i * kw;
    // m = (lin_low ∧ d) ⊕ the XOR of the quadratic rows at the ones of d. Both m and the
    // transformed vector are linear in the key, which is what lets tx_tab and mask_tab rebuild any
    // term from the basis rows.
    for (size_t w = 0; w < kw; ++w) m[w] = form.lin_low()[w] & low[w];
    gf2::for_each_bit(low.data(), kw, [&](size_t j) { gf2::xor_into(m, form.quad_row(j), kw); });
  }
  const gf2::XorTable key_tab(r, key_w, ts.basis.data());
  const gf2::XorTable tx_tab(r, qw, tx_basis.data());
  const gf2::XorTable mask_tab(r, kw, mask_basis.data());

  std::vector<uint64_t> order(count);
  std::iota(order.begin(), order.end(), uint64_t{0});
  // Sorting permutes only `order`. The keys are filled in parallel first, with the x half before
  // the z half, so compare_bits orders terms by x, then by z. Without sorting, each position
  // equals its expansion index.
  if (sorted && count > 1) {
    std::vector<uint64_t> keys(count * key_w);
    kivo_common::parallel_for(0, count, 4096, [&](size_t lo, size_t hi) {
      kivo_common::interruption_point();
      for (size_t s = lo; s < hi; ++s) key_tab.eval(s, keys.data() + s * key_w);
    });
    kivo_common::parallel_sort(order.begin(), order.end(), [&](uint64_t l, uint64_t r2) {
      return compare_bits(keys.data() + l * key_w, keys.data() + r2 * key_w, key_w) < 0;
    });
  }
  a.xs_.resize(count * qw);
  a.zs_.resize(count * qw);
  a.txs_.resize(count * qw);
  a.masks_.resize(count * kw);
  a.qd_.resize(count);
  a.zx_.resize(count);
  a.coef_.resize(count);
  // Position pos in the stored arrays holds expansion term s = order[pos], so the accessors and
  // term() see sorted order.
  kivo_common::parallel_for(0, count, 4096, [&](size_t lo, size_t hi) {
    kivo_common::interruption_point();
    std::vector<uint64_t> key(key_w), d_bits(kw);
    for (size_t pos = lo; pos < hi; ++pos) {
      const uint64_t s = order[pos];
      key_tab.eval(s, key.data());
      std::copy_n(key.data(), qw, a.xs_.data() + pos * qw);
      std::copy_n(key.data() + qw, qw, a.zs_.data() + pos * qw);
      tx_tab.eval(s, a.txs_.data() + pos * qw);
      mask_tab.eval(s, a.masks_.data() + pos * kw);
      low_bits(a.txs_.data() + pos * qw, d_bits.data());
      // Q(d_t) is not linear in d, so it is evaluated per term. Adding 4 before masking keeps the
      // difference nonnegative: Q(d) = 1 and Q(0) = 3 give (1 + 4 − 3) & 3 = 2.
      a.qd_[pos] = static_cast<uint8_t>((form.eval(d_bits.data()) + 4 - form.constant) & 3);
      // zx lets term() get parity(z_t·(x ⊕ x_t)) as parity(z_t·x) ⊕ zx.
      a.zx_[pos] = static_cast<uint8_t>(gf2::parity_and(key.data(), key.data() + qw, qw));
      a.coef_[pos] = ts.coef[s];
    }
  });
  return a;
}

NearCliffordAmp::Query NearCliffordAmp::prepare(const uint64_t* x) const {
  Query q;
  // z = shift ⊕ x, which is then transformed to give w0; q0 = Q(y0) is shared by every term of
  // this query.
  std::vector<uint64_t> z(eval_.shift(), eval_.shift() + qw_);
  gf2::xor_into(z.data(), x, qw_);
  q.w0.resize(qw_);
  eval_.transform(z.data(), q.w0.data());
  q.y0.assign(kw_, 0);
  for (size_t i = 0; i < kw_; ++i) q.y0[i] = (i < qw_ ? q.w0[i] : 0) & var_mask_[i];
  q.q0 = eval_.form().eval(q.y0.data());
  return q;
}

Complex NearCliffordAmp::term(const Query& q, const uint64_t* x, size_t t) const {
  const uint64_t* tx = txs_.data() + t * qw_;
  const uint64_t* high = eval_.high_mask();
  uint64_t out = 0;
  // Any differing bit above the variables means x ⊕ x_t lies off the support of C|0…0>, so the
  // term is an exact zero.
  for (size_t w = 0; w < qw_; ++w) out |= (q.w0[w] ^ tx[w]) & high[w];
  if (out != 0) return {0.0, 0.0};
  // Q(y0 ⊕ d_t) by the header identity, reduced mod 4 below. Example: q0 = 3, qd = 2 and parity 1
  // give 7, which is phase index 3.
  const unsigned qv = q.q0 + qd_[t] + 2 * gf2::parity_and(q.y0.data(), masks_.data() + t * kw_, kw_);
  // sign = parity(z_t·x) ⊕ parity(z_t·x_t) = parity(z_t·y), with y = x ⊕ x_t.
  const unsigned sign = gf2::parity_and(zs_.data() + t * qw_, x, qw_) ^ zx_[t];
  const Complex v = cmul(coef_[t], eval_.value(static_cast<uint8_t>(qv & 3)));
  return sign ? -v : v;
}

Complex NearCliffordAmp::sum_sequential(const uint64_t* x) const {
  const Query q = prepare(x);
  Complex acc(0.0, 0.0);
  // Adds in stored order on this thread, so sorting can change the rounding but not the exact
  // value.
  for (size_t t = 0; t < coef_.size(); ++t) acc = add(acc, term(q, x, t));
  return acc;
}

Complex NearCliffordAmp::sum_listed(const Query& q, const uint64_t* x, std::span<const uint64_t> terms) const {
  Complex acc(0.0, 0.0);
  for (const uint64_t t : terms) acc = add(acc, term(q, x, static_cast<size_t>(t)));
  return acc;
}

double NearCliffordAmp::rounding_bound(size_t listed) const {
  // A coefficient collects at most max(128, 4t) branches of t factors each
  // (the expansion merges keys with more); a factor of 4 to spare.
  constexpr double kEps = std::numeric_limits<double>::epsilon();
  // Example: 3 T gates and 10 listed terms give a bound of 4ε·|value(0)|·extent·(140 + 10).
  const double branches = 4.0 * static_cast<double>(t_count_) + 128.0;
  return 4.0 * kEps * std::abs(eval_.value(0)) * extent_ * (branches + static_cast<double>(listed));
}

Complex NearCliffordAmp::sum_parallel(const uint64_t* x) const {
  const Query q = prepare(x);
  // Runs in pieces of 4096 terms; the shared query is prepared once, before the pool starts.
  return piecewise_sum(coef_.size(), 4096, [&](Complex acc, size_t t) { return add(acc, term(q, x, t)); });
}

Complex clifford_t_amplitude_fast(size_t n, std::span<const CliffordTOp> ops, std::span<const uint8_t> x) {
  // A single full sum does not depend on term order, so the sort is skipped.
  const NearCliffordAmp amp = NearCliffordAmp::build(n, ops, /*sorted=*/false);
  const std::vector<uint64_t> bits = pack_bits(x, n);
  return amp.sum_parallel(bits.data());
}

namespace {

// One factor of the magic-state expansion: two preparations of its one or
// two ancillas (local operations on qubits[0], qubits[1]) and their weights.
struct Unit {
  std::vector<size_t> qubits;
  std::vector<BasicOp> ops0, ops1;  // a, b are indices into qubits
  // Weights of the ops0 and ops1 branches, multiplied into each branch's weight.
  Complex coef0, coef1;
};

constexpr double kHalfSqrt2 = 0.7071067811865476;

// Pairs consecutive ancillas of the same kind, T ancillas first, then Tdg ancillas. An odd ancilla
// left over gets a one-ancilla unit whose two preparations are no ops and a single X, weighted
// 1/√2 and w.
std::vector<Unit> magic_units(const std::vector<size_t>& t_anc, const std::vector<size_t>& tdg_anc) {
  std::vector<Unit> units;
  const BasicOp ha{BasicKind::H, 0, 0}, sa{BasicKind::S, 0, 0}, xa{BasicKind::X, 0, 0}, cx{BasicKind::CX, 0, 1};
  const std::vector<BasicOp> pair1 = {ha, cx, ha, cx, ha};
  auto group = [&](const std::vector<size_t>& anc, bool dagger) {
    // w = (1 ± i)/2, the ops1 weight of every unit of this kind.
    const Complex w(0.5, dagger ? -0.5 : 0.5);
    for (size_t i = 0; i < anc.size(); i += 2) {
      Unit u;
      if (i + 1 < anc.size()) {
        u.qubits = {anc[i], anc[i + 1]};
        u.ops0 = dagger ? std::vector<BasicOp>{ha, sa, ha, cx} : std::vector<BasicOp>{ha, sa, cx};
        u.coef0 = dagger ? Complex(0.5, -0.5) : Complex(kHalfSqrt2, 0.0);
        u.ops1 = pair1;
      } else {
        u.qubits = {anc[i]};
        u.coef0 = Complex(kHalfSqrt2, 0.0);
        u.ops1 = {xa};
      }
      u.coef1 = w;
      units.push_back(std::move(u));
    }
  };
  group(t_anc, false);
  group(tdg_anc, true);
  return units;
}

}  // namespace

Complex clifford_t_amplitude_lowrank(size_t n, std::span<const CliffordTOp> ops, std::span<const uint8_t> x) {
  const std::vector<BasicOp> basic = flatten(ops);
  std::vector<BasicOp> lowered;
  lowered.reserve(basic.size());
  std::vector<size_t> t_anc, tdg_anc;
  size_t m = 0;
  for (const BasicOp& op : basic) {
    if (op.kind == BasicKind::T || op.kind == BasicKind::Tdg) {
      // Ancillas are numbered n, n+1, … in the order the T and Tdg gates appear, so m ends as
      // their count.
      const size_t anc = n + m++;
      lowered.push_back(BasicOp{BasicKind::CX, op.a, anc});
      (op.kind == BasicKind::T ? t_anc : tdg_anc).push_back(anc);
    } else {
      lowered.push_back(op);
    }
  }
  // Without T gates the circuit is Clifford, and one CH-form amplitude is exact.
  if (m == 0) {
    ChForm ch(n);
    for (const BasicOp& op : lowered) apply_basic(ch, op);
    return ch.amplitude(x);
  }
  const std::vector<Unit> units = magic_units(t_anc, tdg_anc);
  // With at most 62 units, the 1 << units.size() below stays within uint64_t.
  if (units.size() > 62) kivo_common::fatal("clifford_t_amplitude_lowrank: 분기 수가 너무 많습니다");

  // U'†|x, 0…0>.
  ChForm base(n + m);
  // Builds |x, 0…0> from the zero state, then applies the lowered circuit's inverse in reverse
  // order; entries of x past n are ignored.
  for (size_t q = 0; q < std::min(n, x.size()); ++q)
    if (x[q] == 1) base.x_gate(q);
  for (auto it = lowered.rbegin(); it != lowered.rend(); ++it) apply_basic_inverse(base, *it);

  const std::vector<uint8_t> zeros(n + m, 0);
  const uint64_t branches = uint64_t{1} << units.size();
  // Bit f of beta picks ops1 or ops0 for unit f; for example, 3 units give 8 branches, summed in
  // pieces of 8.
  const Complex total = piecewise_sum(branches, 8, [&](Complex acc, size_t beta) {
    ChForm ch = base;
    Complex weight(1.0, 0.0);
    for (size_t f = 0; f < units.size(); ++f) {
      const Unit& u = units[f];
      const bool one = (beta >> f) & 1;
      const std::vector<BasicOp>& prep = one ? u.ops1 : u.ops0;
      // The preparation is undone in reverse order with each op inverted. Each op's local indices
      // are mapped to the unit's qubits, and b is mapped only for CX.
      for (auto it = prep.rbegin(); it != prep.rend(); ++it) {
        BasicOp op = *it;
        op.a = u.qubits[op.a];
        if (op.kind == BasicKind::CX) op.b = u.qubits[op.b];
        apply_basic_inverse(ch, op);
      }
      weight = cmul(weight, one ? u.coef1 : u.coef0);
    }
    // ch holds P_β†·U'†|x, 0…0>, so the conjugated amplitude at all zeros is <x, 0…0|U'·P_β|0…0>.
    return add(acc, cmul(weight, std::conj(ch.amplitude(zeros))));
  });
  // Scales the sum by 2^(m/2): m = 2 multiplies by 2, and m = 3 by about 2.83.
  const double f = std::pow(2.0, static_cast<double>(m) / 2.0);
  return {total.real() * f, total.imag() * f};
}

}  // namespace kivo_stabilizer::clifford_t
