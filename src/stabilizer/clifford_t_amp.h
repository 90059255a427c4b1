// Exact amplitudes <x|U|0…0> of Clifford+T circuits without a state vector.
//
// Fast method: the T gates are split into a·I + b·Z and the Z factors moved
// behind the Clifford part C, so the amplitude is a sum over the distinct
// Pauli terms of one CH-form amplitude of C|0…0> each, at a shifted string.
// Every term keeps its transformed vector T·x_t (T the elimination of the
// CH-form's matrix), the quadratic-form offset of its shift and its sign
// parity, so one term costs a few word operations: for a query string x
// with w0 = T·(x ⊕ s) and y0 its variable bits,
//   Q(y0 ⊕ d_t) = Q(y0) + (Q(d_t) − Q(0)) + 2·parity(y0 · m_t),
// m_t = (odd linear coefficients ∧ d_t) ⊕ (pair matrix · d_t).
//
// Low-rank method: every T becomes a CX onto an ancilla prepared in a magic
// state, the magic states are expanded two at a time into two stabilizer
// states each, and the branches are summed.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "stabilizer/ch_form.h"
#include "stabilizer/clifford_t_ops.h"

namespace kivo_stabilizer::clifford_t {

// Applies a Clifford basic operation (or its inverse) to a CH-form state.
void apply_basic(ch_form::ChForm& ch, const BasicOp& op);
void apply_basic_inverse(ch_form::ChForm& ch, const BasicOp& op);

class NearCliffordAmp {
 public:
  // The CH-form of the Clifford part, its evaluator and the terms of the
  // expansion; with `sorted` the terms are ordered by x as a byte string
  // (qubit 0 first), then by z.
  static NearCliffordAmp build(size_t n, std::span<const CliffordTOp> ops, bool sorted = true);

  size_t n() const { return n_; }
  size_t words() const { return qw_; }
  const ch_form::ChForm& chform() const { return chform_; }
  const ch_form::ChAmpEval& eval() const { return eval_; }
  size_t size() const { return coef_.size(); }
  const uint64_t* term_x(size_t t) const { return xs_.data() + t * qw_; }
  const uint64_t* term_z(size_t t) const { return zs_.data() + t * qw_; }
  Complex coef(size_t t) const { return coef_[t]; }

  // Σ_t coef_t · (−1)^(z_t·y) · <y|C|0…0> with y = x ⊕ x_t, for x packed
  // in n bits: in stored order on the calling thread, or in fixed pieces on
  // the pool whose partial sums are added pairwise (the same value on any
  // number of threads).
  Complex sum_sequential(const uint64_t* x) const;
  Complex sum_parallel(const uint64_t* x) const;

  // A query string x packed in n bits, prepared once for any number of
  // terms: w0 = T·(x ⊕ s), whose bits at and above k name the coset of the
  // Clifford part's support that x lies in (x gets a nonzero contribution
  // from term t only when they equal those of term_tx(t)), its variable
  // bits y0 and Q(y0).
  struct Query {
    std::vector<uint64_t> w0;
    std::vector<uint64_t> y0;
    uint8_t q0 = 0;
  };
  Query prepare(const uint64_t* x) const;
  // The sum of sum_sequential over the listed terms only, in the listed
  // order, for a query prepared from x. A term contributes exactly zero
  // unless x ⊕ x_t lies in the support of C|0…0>, so listing every term of
  // x's coset (in stored order) gives the value of sum_sequential up to the
  // sign of a zero.
  Complex sum_listed(const Query& q, const uint64_t* x, std::span<const uint64_t> terms) const;
  const uint64_t* term_tx(size_t t) const { return txs_.data() + t * qw_; }

  // A bound of the rounding error of a sum over `listed` terms: every
  // coefficient is a sum of products of one branch factor per T gate, whose
  // magnitudes add up to at most the product of |a| + |b| over the T gates,
  // and every term adds the rounding of one product and one addition. A
  // magnitude at or below it may be an exact zero of the state.
  double rounding_bound(size_t listed) const;

 private:
  Complex term(const Query& q, const uint64_t* x, size_t t) const;

  size_t n_ = 0, qw_ = 1, kw_ = 1;
  ch_form::ChForm chform_{0};
  ch_form::ChAmpEval eval_;
  std::vector<uint64_t> xs_, zs_, txs_;  // per term: n bits each
  std::vector<uint64_t> var_mask_;       // bits 0..k−1
  std::vector<uint64_t> masks_;          // per term: k bits (kw_ words)
  std::vector<uint8_t> qd_;              // Q(d_t) − Q(0) mod 4
  std::vector<uint8_t> zx_;              // parity(z_t · x_t)
  std::vector<Complex> coef_;
  size_t t_count_ = 0;
  double extent_ = 1.0;  // Π over the T gates of |a| + |b|
};

// <x|U|0…0> without the global phase, for x of n bytes (an element equal to
// 1 is a one). Neither checks the T-count.
Complex clifford_t_amplitude_fast(size_t n, std::span<const CliffordTOp> ops, std::span<const uint8_t> x);
Complex clifford_t_amplitude_lowrank(size_t n, std::span<const CliffordTOp> ops, std::span<const uint8_t> x);

// x packed into n bits (an element equal to 1 is a one).
std::vector<uint64_t> pack_bits(std::span<const uint8_t> x, size_t n);

}  // namespace kivo_stabilizer::clifford_t
