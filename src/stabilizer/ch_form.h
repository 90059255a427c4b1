// The CH-form state: a stabilizer state written as a phase polynomial over
// free binary variables,
//
//   |ψ> = scale · 2^(−k/2) · Σ_{y ∈ {0,1}^k} i^Q(y) · |A·y ⊕ s>,
//
// with A an n × k matrix over GF(2) (row q: which variables qubit q depends
// on), s the shift and Q a quadratic form with values in Z4. Gates update A,
// s, Q and scale in place; after every public gate the columns of A are
// linearly independent, so each basis string has at most one preimage and
// every nonzero amplitude has magnitude |scale| · 2^(−k/2).
//
// GF(2) data are packed 64 entries to a word: A column by column (n bits a
// column), s as n bits, Q as two bit planes of its linear coefficients and k
// packed rows of its symmetric pair matrix. A Z4Form is fixed by the function
// it computes (constant, linear coefficients mod 4, pairs mod 2), so every
// rewrite below gives the same form however it is carried out.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kivo_stabilizer::ch_form {

using Complex = std::complex<double>;

// (a·b) with the plain formula (no special handling of infinities), as every
// engine of the Clifford+T family multiplies.
inline Complex cmul(Complex a, Complex b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// Q(y) = constant + Σ lin[i]·y_i + 2·Σ_{i<j} quad[i][j]·y_i·y_j  (mod 4).
class Z4Form {
 public:
  Z4Form() : Z4Form(0, 0) {}
  // The zero form over k variables, with room for `capacity` variables
  // before the rows are laid out again.
  static Z4Form zero(size_t k, size_t capacity = 0) { return Z4Form(k, capacity); }

  size_t size() const { return k_; }
  size_t stride() const { return stride_; }  // words of a packed k-bit vector
  uint8_t constant = 0;

  uint8_t lin(size_t i) const;
  void set_lin(size_t i, uint8_t c);
  void add_lin(size_t i, uint8_t c);
  bool quad(size_t i, size_t j) const;
  void toggle_quad(size_t i, size_t j);  // both entries (i, j) and (j, i); i ≠ j
  const uint64_t* quad_row(size_t i) const { return quad_.data() + i * stride_; }
  const uint64_t* lin_low() const { return lin0_.data(); }   // bit i: lin[i] & 1
  const uint64_t* lin_high() const { return lin1_.data(); }  // bit i: lin[i] >> 1

  // Q(y) for a packed y of k bits (bits at and above k must be zero).
  uint8_t eval(const uint64_t* y) const;
  // Q(y) for a byte vector (an element equal to 1 is a one); y.size() >= k.
  uint8_t eval_bytes(std::span<const uint8_t> y) const;
  // Every term gains i^(c·(a·y mod 2)).
  void add_parity(const uint64_t* a, uint8_t c);
  // Every term gains (−1)^((u·y)(v·y)).
  void add_quad_outer(const uint64_t* u, const uint64_t* v);
  // The same form in new variables y', old y_i = items[i] · y' (k packed
  // vectors of k bits).
  void relabel(const std::vector<std::vector<uint64_t>>& items);
  // Old y_j = y'_j ⊕ y'_e (j ≠ e), the other variables unchanged.
  void substitute_xor(size_t j, size_t e);
  // Old y_p = l · y' with l_p = 0: afterwards nothing depends on y'_p.
  void substitute(size_t p, const uint64_t* l);
  // y_p → 1 − y_p.
  void complement(size_t p);
  // Appends a variable with no terms.
  void push_var();
  // Removes variable j (its coefficient, row and column).
  void drop_var(size_t j);

 private:
  Z4Form(size_t k, size_t capacity);
  uint64_t* row(size_t i) { return quad_.data() + i * stride_; }
  void add_lin_mask(const uint64_t* mask, uint8_t c);

  size_t k_ = 0;
  size_t stride_ = 1;
  std::vector<uint64_t> lin0_, lin1_;  // bit planes of lin, stride_ words each
  std::vector<uint64_t> quad_;         // k rows of stride_ words
};

class ChForm;

// A CH-form state prepared for many amplitude queries: `transform` (n rows of
// n bits) brings A to [I_k; 0], so for z = x ⊕ s the vector w = T·z holds the
// variables y in its first k bits and is zero above them exactly when x lies
// in the state's support.
class ChAmpEval {
 public:
  size_t n_qubits() const { return n_; }
  size_t n_vars() const { return k_; }
  size_t words() const { return qw_; }  // words of an n-bit vector
  const Z4Form& form() const { return form_; }
  const uint64_t* shift() const { return shift_.data(); }

  // <x|ψ> for a byte string (an element equal to 1 is a one; x.size() >= n).
  Complex amplitude(std::span<const uint8_t> x) const;
  // w = T·z for packed n-bit vectors.
  void transform(const uint64_t* z, uint64_t* w) const;
  // True when no bit at or above k is set in w.
  bool in_support(const uint64_t* w) const;
  // Bits k..n−1 of an n-bit vector.
  const uint64_t* high_mask() const { return high_mask_.data(); }
  // The nonzero amplitude scale · 2^(−k/2) · i^q.
  Complex value(uint8_t q) const { return values_[q & 3]; }

 private:
  friend class ChForm;
  size_t n_ = 0, k_ = 0, qw_ = 1;
  std::vector<uint64_t> transform_;  // n rows of qw_ words
  std::vector<uint64_t> shift_;
  std::vector<uint64_t> high_mask_;  // bits k..n−1
  Z4Form form_;
  Complex scale_{1.0, 0.0};
  std::array<Complex, 4> values_{};
};

class ChForm {
 public:
  // |0…0> on n qubits: k = 0, s = 0, constant 0, scale 1.
  explicit ChForm(size_t n);

  size_t n_qubits() const { return n_; }
  size_t n_vars() const { return k_; }
  size_t words() const { return qw_; }
  Complex scale{1.0, 0.0};
  const Z4Form& form() const { return form_; }
  Z4Form& form() { return form_; }
  // Column j of A as n packed bits.
  const uint64_t* column(size_t j) const { return cols_.data() + j * qw_; }
  bool entry(size_t q, size_t j) const;
  bool shift(size_t q) const;
  const uint64_t* shift_bits() const { return shift_.data(); }
  // Row q of A as k packed bits.
  std::vector<uint64_t> row(size_t q) const;

  void h_gate(size_t q);
  void s_gate(size_t q);
  void z_gate(size_t q);
  void cx_gate(size_t c, size_t t);
  void x_gate(size_t q);    // flips s_q
  void y_gate(size_t q);    // z_gate, flip s_q, constant += 1
  void sdg_gate(size_t q);  // s_gate three times

  // <x|ψ>; an element of x equal to 1 is a one, any other value a zero;
  // x.size() >= n.
  Complex amplitude(std::span<const uint8_t> x) const;
  ChAmpEval amp_eval() const;

  // Removes variable j from the form only (callers remove column j of A).
  void drop_var(size_t j) { form_.drop_var(j); }

 private:
  void check_qubit(const char* where, size_t q) const;
  // Removes variable j from the form and A.
  void remove_var(size_t j);
  // The first column of A that is a sum of earlier ones, with the set of
  // columns summing to zero (including itself); false when all are
  // independent.
  bool first_dependent(size_t& f, std::vector<uint64_t>& kernel) const;
  // Rows of A (k bits each, `stride` words) followed by, when wanted, extra
  // columns, for eliminations.
  void reduce_after_h();

  size_t n_ = 0, k_ = 0, qw_ = 1;
  std::vector<uint64_t> cols_;   // k columns of qw_ words
  std::vector<uint64_t> shift_;  // qw_ words
  Z4Form form_;
};

}  // namespace kivo_stabilizer::ch_form
