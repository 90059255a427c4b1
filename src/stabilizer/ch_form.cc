/*
 * Holds a stabilizer state as a scale, an n-bit shift, k linearly independent GF(2) columns over
 * the qubits, and a Z4-valued quadratic form over k variables. The amplitude of x is
 * scale·2^(−k/2)·i^q(y) when the columns combined by y give x ⊕ shift, and 0 when no y does.
 * Diagonal gates add to the form through the column-matrix row of their qubit, while X and CX
 * change the shift and the columns. H adds a variable, after which reduce_after_h sums variables
 * out until the columns are independent again. amplitude solves for y by elimination on every
 * call; amp_eval does that elimination once for repeated queries.
 */
#include "stabilizer/ch_form.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "common/error.h"
#include "stabilizer/gf2_words.h"

namespace kivo_stabilizer::ch_form {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kHalfSqrt2 = 0.7071067811865476;
constexpr double kQuarterTurn = 1.5707963267948966;

// scale · 2^(−k/2) · (cos(q·π/2) + i·sin(q·π/2)).
Complex term_value(Complex scale, size_t k, uint8_t q) {
  // Example: k = 3 and q = 2 give about 0.354 times −1 times scale.
  const double f = std::pow(2.0, -static_cast<double>(k) / 2.0);
  const double angle = static_cast<double>(q) * kQuarterTurn;
  return cmul(Complex(scale.real() * f, scale.imag() * f), Complex(std::cos(angle), std::sin(angle)));
}

// Packs x (an element equal to 1 is a one) XOR the shift into n bits.
std::vector<uint64_t> packed_target(std::span<const uint8_t> x, const uint64_t* shift, size_t n,
                                    size_t words) {
  // x is read only up to n; a shorter x is fatal.
  if (x.size() < n) {
    kivo_common::fatal("ChForm::amplitude: 문자열 길이 " + std::to_string(x.size()) +
                       " 이 큐비트 수 " + std::to_string(n) + " 보다 짧습니다");
  }
  // Starting from the shift makes the result x ⊕ shift, the vector the columns must produce.
  std::vector<uint64_t> z(shift, shift + words);
  for (size_t i = 0; i < n; ++i)
    if (x[i] == 1) gf2::flip(z.data(), i);
  return z;
}

}  // namespace

// ---- Z4Form ----

Z4Form::Z4Form(size_t k, size_t capacity)
    : k_(k),
      stride_(gf2::words_for(std::max(k, capacity))),
      lin0_(stride_, 0),
      lin1_(stride_, 0),
      quad_(k * stride_, 0) {}

// Each linear coefficient is a value mod 4 split over two bit planes: lin0_ holds its low bit and
// lin1_ its high bit.
uint8_t Z4Form::lin(size_t i) const {
  return static_cast<uint8_t>(gf2::get(lin0_.data(), i) | (gf2::get(lin1_.data(), i) << 1));
}

void Z4Form::set_lin(size_t i, uint8_t c) {
  gf2::put(lin0_.data(), i, c & 1);
  gf2::put(lin1_.data(), i, (c >> 1) & 1);
}

// Example: a coefficient of 3 plus 2 wraps to 1.
void Z4Form::add_lin(size_t i, uint8_t c) { set_lin(i, static_cast<uint8_t>((lin(i) + c) & 3)); }

bool Z4Form::quad(size_t i, size_t j) const { return gf2::get(quad_row(i), j); }

// Pair bits are kept symmetric by flipping both (i, j) and (j, i); for i == j the two flips
// cancel.
void Z4Form::toggle_quad(size_t i, size_t j) {
  gf2::flip(row(i), j);
  gf2::flip(row(j), i);
}

// This is a two-bit add per word for every variable in mask. Adding 1 flips the low plane and
// carries the old low bit into the high plane, and adding 2 flips the high plane, so c = 3 does
// both.
void Z4Form::add_lin_mask(const uint64_t* mask, uint8_t c) {
  for (size_t w = 0; w < stride_; ++w) {
    if (c & 1) {
      const uint64_t carry = lin0_[w] & mask[w];
      lin0_[w] ^= mask[w];
      lin1_[w] ^= carry;
    }
    if (c & 2) lin1_[w] ^= mask[w];
  }
}

// The value mod 4 is constant + lin·y + 2·(sum over set pairs of y_i·y_j).
uint8_t Z4Form::eval(const uint64_t* y) const {
  size_t c = constant + gf2::popcount_and(lin0_.data(), y, stride_) +
             2 * gf2::popcount_and(lin1_.data(), y, stride_);
  size_t pairs = 0;  // every pair counted from both of its ends
  gf2::for_each_bit(y, stride_, [&](size_t i) { pairs += gf2::popcount_and(quad_row(i), y, stride_); });
  // Only the parity of the pair count matters because it is doubled; e.g. pairs = 6, i.e. three
  // pairs, adds 2.
  c += 2 * ((pairs >> 1) & 1);
  return static_cast<uint8_t>(c & 3);
}

// Only the first k bytes are read, so y must hold at least k of them, and only the value 1 sets a
// variable.
uint8_t Z4Form::eval_bytes(std::span<const uint8_t> y) const {
  std::vector<uint64_t> packed(stride_, 0);
  for (size_t i = 0; i < k_; ++i)
    if (y[i] == 1) gf2::set(packed.data(), i);
  return eval(packed.data());
}

// Adds c times the parity of a·y. Mod 4 that parity equals Σ a_i·y_i − 2·Σ y_i·y_j over the pairs
// inside a. So every variable in a gets c, and for odd c every pair inside a has its bit flipped;
// for even c the pair term is 0 mod 4.
void Z4Form::add_parity(const uint64_t* a, uint8_t c) {
  c &= 3;
  add_lin_mask(a, c);
  if ((c & 1) == 0) return;
  gf2::for_each_bit(a, stride_, [&](size_t i) {
    gf2::xor_into(row(i), a, stride_);
    // xor_into flips the diagonal bit of row i; clearing it keeps the form free of self-pairs.
    gf2::clear(row(i), i);
  });
}

// Adds 2·(u·y)(v·y) mod 4. Since y_i² = y_i, each variable in both u and v gets 2, and each cross
// pair (i in u, j in v) is flipped; a pair reached from both sides flips twice and is unchanged.
void Z4Form::add_quad_outer(const uint64_t* u, const uint64_t* v) {
  for (size_t w = 0; w < stride_; ++w) lin1_[w] ^= u[w] & v[w];
  for (size_t i = 0; i < k_; ++i) {
    if (gf2::get(u, i)) gf2::xor_into(row(i), v, stride_);
    if (gf2::get(v, i)) gf2::xor_into(row(i), u, stride_);
  }
}

// Rewrites the form under the change of variables old y_i = items[i]·y (a parity): each linear
// term becomes an add_parity and each set pair an add_quad_outer. Items shorter than the stride
// are zero-padded and longer ones cut, and items.at throws if fewer than k are given.
void Z4Form::relabel(const std::vector<std::vector<uint64_t>>& items) {
  std::vector<std::vector<uint64_t>> it(k_, std::vector<uint64_t>(stride_, 0));
  for (size_t i = 0; i < k_; ++i)
    std::copy_n(items.at(i).begin(), std::min(items[i].size(), stride_), it[i].begin());
  // Building into a fresh form with the same stride keeps old and new coefficients from mixing.
  Z4Form out(k_, stride_ * 64);
  out.constant = constant;
  for (size_t i = 0; i < k_; ++i)
    if (lin(i) != 0) out.add_parity(it[i].data(), lin(i));
  for (size_t i = 0; i < k_; ++i)
    for (size_t j = i + 1; j < k_; ++j)
      if (quad(i, j)) out.add_quad_outer(it[i].data(), it[j].data());
  *this = std::move(out);
}

// Replaces y_j by y_j ⊕ y_e. lj·(y_j ⊕ y_e) = lj·y_j + lj·y_e − 2·lj·y_j·y_e, so y_e gains lj and,
// for odd lj, the (j, e) pair flips. The term 2·y_j·y_e becomes 2·y_e plus itself. Every other
// partner w of y_j gains the pair (e, w).
void Z4Form::substitute_xor(size_t j, size_t e) {
  const uint8_t lj = lin(j);
  add_lin(e, static_cast<uint8_t>(lj + 2 * quad(j, e)));
  if (lj & 1) toggle_quad(j, e);
  std::vector<uint64_t> rj(quad_row(j), quad_row(j) + stride_);
  // The (j, e) pair was handled above and must not be spread again.
  gf2::clear(rj.data(), e);
  gf2::xor_into(row(e), rj.data(), stride_);
  gf2::for_each_bit(rj.data(), stride_, [&](size_t w) { gf2::flip(row(w), e); });
}

// Replaces y_p by the parity l·y, where l has no bit at p. y_p's linear term becomes lp·(l·y)
// through add_parity and all of its pairs are cleared. Each former partner w turns into
// 2·y_w·(l·y): w gains 2 if l contains w, and a pair (w, i) for every other i in l. Afterwards
// variable p has no terms left.
void Z4Form::substitute(size_t p, const uint64_t* l) {
  const uint8_t lp = lin(p);
  std::vector<uint64_t> rp(quad_row(p), quad_row(p) + stride_);
  set_lin(p, 0);
  gf2::for_each_bit(rp.data(), stride_, [&](size_t w) { toggle_quad(p, w); });
  add_parity(l, lp);
  // 2·y_w·(l·y) for every former partner w of y_p.
  gf2::for_each_bit(rp.data(), stride_, [&](size_t w) {
    if (gf2::get(l, w)) add_lin(w, 2);
    gf2::xor_into(row(w), l, stride_);
    // If l contains w, this flip and the xor_into above both hit row w at w and cancel, keeping
    // the diagonal zero.
    gf2::for_each_bit(l, stride_, [&](size_t i) { gf2::flip(row(i), w); });
  });
}

// Replaces y_p by 1 − y_p. The constant gains lp and y_p's coefficient is negated; each pair
// 2·y_p·y_w becomes 2·y_w + 2·y_p·y_w, so every partner gains 2. Example: lp = 1 moves 1 into the
// constant and leaves 3 on y_p.
void Z4Form::complement(size_t p) {
  const uint8_t lp = lin(p);
  constant = static_cast<uint8_t>((constant + lp) & 3);
  set_lin(p, static_cast<uint8_t>((4 - lp) & 3));
  add_lin_mask(quad_row(p), 2);
}

// Adds variable k with no terms. When k + 1 would pass stride·64 bits, every pair row and both
// linear planes are widened by one word and the rows are copied to the new stride.
void Z4Form::push_var() {
  if (k_ + 1 > stride_ * 64) {
    const size_t wider = stride_ + 1;
    std::vector<uint64_t> q(k_ * wider, 0);
    for (size_t i = 0; i < k_; ++i) std::copy_n(quad_row(i), stride_, q.begin() + i * wider);
    quad_ = std::move(q);
    lin0_.resize(wider, 0);
    lin1_.resize(wider, 0);
    stride_ = wider;
  }
  quad_.resize((k_ + 1) * stride_, 0);
  ++k_;
}

// Removes variable j from the linear planes and every pair row and deletes its row, so the
// variables above j move down by one. A caller removing two variables therefore takes the larger
// index first.
void Z4Form::drop_var(size_t j) {
  if (j >= k_) kivo_common::fatal("Z4Form::drop_var: 변수 " + std::to_string(j) + " 이 범위 밖입니다");
  gf2::erase(lin0_.data(), stride_, j);
  gf2::erase(lin1_.data(), stride_, j);
  for (size_t i = 0; i < k_; ++i) gf2::erase(row(i), stride_, j);
  quad_.erase(quad_.begin() + static_cast<std::ptrdiff_t>(j * stride_),
              quad_.begin() + static_cast<std::ptrdiff_t>((j + 1) * stride_));
  --k_;
}

// ---- ChAmpEval ----

void ChAmpEval::transform(const uint64_t* z, uint64_t* w) const {
  // w_i is the parity of transform row i with z; all qw_ words are cleared first, so bits at n and
  // above stay zero.
  std::fill_n(w, qw_, 0);
  for (size_t i = 0; i < n_; ++i)
    if (gf2::parity_and(transform_.data() + i * qw_, z, qw_)) gf2::set(w, i);
}

// The elimination left rows k to n − 1 of the column matrix zero, so any bit of w there means x ⊕
// shift lies outside the span of the columns.
bool ChAmpEval::in_support(const uint64_t* w) const {
  uint64_t acc = 0;
  for (size_t i = 0; i < qw_; ++i) acc |= w[i] & high_mask_[i];
  return acc == 0;
}

// Gives what ChForm::amplitude gave when amp_eval was taken, with the elimination replaced by one
// matrix–vector product whose low k bits are y.
Complex ChAmpEval::amplitude(std::span<const uint8_t> x) const {
  const std::vector<uint64_t> z = packed_target(x, shift_.data(), n_, qw_);
  std::vector<uint64_t> w(qw_);
  transform(z.data(), w.data());
  if (!in_support(w.data())) return {0.0, 0.0};
  return values_[form_.eval(w.data())];
}

// ---- ChForm ----

ChForm::ChForm(size_t n)
    : n_(n), qw_(gf2::words_for(n)), shift_(qw_, 0), form_(Z4Form::zero(0, n + 1)) {}

// Qubit indices at or above n are fatal. y_gate and sdg_gate reach this check through z_gate and
// s_gate.
void ChForm::check_qubit(const char* where, size_t q) const {
  if (q >= n_) {
    kivo_common::fatal(std::string(where) + ": qubit " + std::to_string(q) + " 이 큐비트 수 " +
                       std::to_string(n_) + " 의 범위 밖입니다");
  }
}

bool ChForm::entry(size_t q, size_t j) const { return gf2::get(column(j), q); }
bool ChForm::shift(size_t q) const { return gf2::get(shift_.data(), q); }

// Row q of the column matrix as a bit per variable, sized to the form's stride so it can feed
// add_parity.
std::vector<uint64_t> ChForm::row(size_t q) const {
  std::vector<uint64_t> r(form_.stride(), 0);
  for (size_t j = 0; j < k_; ++j)
    if (gf2::get(column(j), q)) gf2::set(r.data(), j);
  return r;
}

// S multiplies by i^x_q, where x_q = (row q·y) ⊕ shift_q. With shift 0 that adds 1 times the
// parity. With shift 1 it is i^(1 − parity), so the constant gains 1 and the parity gets 3.
void ChForm::s_gate(size_t q) {
  check_qubit("ChForm::s_gate", q);
  const std::vector<uint64_t> a = row(q);
  uint8_t c = 1;
  if (shift(q)) {
    form_.constant = static_cast<uint8_t>((form_.constant + 1) & 3);
    c = 3;
  }
  form_.add_parity(a.data(), c);
}

// Z's sign is i^(2·x_q), and 2·(p ⊕ b) ≡ 2p + 2b mod 4, so the shift bit adds 2 to the constant.
void ChForm::z_gate(size_t q) {
  check_qubit("ChForm::z_gate", q);
  const std::vector<uint64_t> a = row(q);
  form_.add_parity(a.data(), 2);
  if (shift(q)) form_.constant = static_cast<uint8_t>((form_.constant + 2) & 3);
}

// CX sets x_t ^= x_c on every basis state: each column and the shift with bit c set get bit t
// flipped, and the form is untouched.
void ChForm::cx_gate(size_t c, size_t t) {
  check_qubit("ChForm::cx_gate", c);
  check_qubit("ChForm::cx_gate", t);
  for (size_t j = 0; j < k_; ++j) {
    uint64_t* col = cols_.data() + j * qw_;
    if (gf2::get(col, c)) gf2::flip(col, t);
  }
  if (shift(c)) gf2::flip(shift_.data(), t);
}

// X flips bit q of every represented x through the shift alone.
void ChForm::x_gate(size_t q) {
  check_qubit("ChForm::x_gate", q);
  gf2::flip(shift_.data(), q);
}

// Y equals i·X·Z, applied right to left: Z through the form, X through the shift, then i as 1
// added to the constant.
void ChForm::y_gate(size_t q) {
  z_gate(q);
  gf2::flip(shift_.data(), q);
  form_.constant = static_cast<uint8_t>((form_.constant + 1) & 3);
}

// Three S gates give S^3 = S†.
void ChForm::sdg_gate(size_t q) {
  s_gate(q);
  s_gate(q);
  s_gate(q);
}

// Drops variable j from the form and its column together, so both stay indexed alike.
void ChForm::remove_var(size_t j) {
  form_.drop_var(j);
  cols_.erase(cols_.begin() + static_cast<std::ptrdiff_t>(j * qw_),
              cols_.begin() + static_cast<std::ptrdiff_t>((j + 1) * qw_));
  --k_;
}

bool ChForm::first_dependent(size_t& f, std::vector<uint64_t>& kernel) const {
  // Columns are reduced in order against the earlier independent ones; a
  // reduced basis vector has a zero at the pivot of every earlier one, so a
  // single pass in insertion order reduces a vector completely. The first
  // column that reduces to zero and its combination are what a reduced
  // echelon form of A would give: the kernel vector with a 1 at the first
  // free column and 0 at every later one.
  const size_t kw = form_.stride();
  std::vector<uint64_t> vecs, combs;
  std::vector<size_t> pivots;
  vecs.reserve(k_ * qw_);
  combs.reserve(k_ * kw);
  std::vector<uint64_t> v(qw_), comb(kw);
  for (size_t j = 0; j < k_; ++j) {
    std::copy_n(column(j), qw_, v.begin());
    std::fill(comb.begin(), comb.end(), 0);
    gf2::set(comb.data(), j);
    for (size_t b = 0; b < pivots.size(); ++b) {
      if (!gf2::get(v.data(), pivots[b])) continue;
      gf2::xor_into(v.data(), vecs.data() + b * qw_, qw_);
      gf2::xor_into(comb.data(), combs.data() + b * kw, kw);
    }
    if (!gf2::any(v.data(), qw_)) {
      f = j;
      kernel = comb;
      return true;
    }
    // The lowest set bit becomes this vector's pivot, which later columns are cleared at.
    pivots.push_back(gf2::lowest(v.data(), qw_));
    vecs.insert(vecs.end(), v.begin(), v.end());
    combs.insert(combs.end(), comb.begin(), comb.end());
  }
  return false;
}

// Repeats until the columns are independent. Each round takes the first dependent column e and
// turns it to zero by adding the other kernel columns into it, changing variables with
// substitute_xor so that A·y is unchanged. y_e then appears only in the form, where it is summed
// out.
void ChForm::reduce_after_h() {
  std::vector<uint64_t> kernel;
  while (k_ > 0) {
    size_t f = 0;
    if (!first_dependent(f, kernel)) return;
    // The kernel vector's entries all lie at or below f, so the variable to
    // sum out is f itself.
    const size_t e = f;
    gf2::for_each_bit(kernel.data(), kernel.size(), [&](size_t j) {
      if (j == e) return;
      form_.substitute_xor(j, e);
      gf2::xor_into(cols_.data() + e * qw_, column(j), qw_);
    });
    const uint8_t big_r = form_.lin(e);
    std::vector<uint64_t> c(form_.quad_row(e), form_.quad_row(e) + form_.stride());
    // With R = lin(e), odd R and c its pairs, the sum over y_e is 1 + i^R·(−1)^(c·y). For R = 1
    // that is √2·e^(iπ/4)·i^(3·c·y); for R = 3 it is √2·e^(−iπ/4)·i^(c·y). The √2 comes from k
    // dropping by one.
    if (big_r & 1) {
      scale = cmul(scale, big_r == 1 ? Complex(kHalfSqrt2, kHalfSqrt2) : Complex(kHalfSqrt2, -kHalfSqrt2));
      form_.add_parity(c.data(), big_r == 1 ? 3 : 1);
      remove_var(e);
    } else if (!gf2::any(c.data(), c.size())) {
      scale = big_r == 0 ? Complex(scale.real() * kSqrt2, scale.imag() * kSqrt2) : Complex(0.0, 0.0);
      remove_var(e);
    } else {
      // The sum over y_e imposes c·y = R/2: y_p = r ⊕ c'·y.
      const bool r = big_r == 2;
      // p is the lowest variable in c. Substituting y_p = r ⊕ c'·y adds column p into each column
      // in c' and, for r = 1, into the shift. Removing two variables lowers k by 2, which supplies
      // the sum's factor 2, so scale is unchanged.
      const size_t p = gf2::lowest(c.data(), c.size());
      std::vector<uint64_t> cp = c;
      gf2::clear(cp.data(), p);
      gf2::for_each_bit(cp.data(), cp.size(),
                        [&](size_t w) { gf2::xor_into(cols_.data() + w * qw_, column(p), qw_); });
      if (r) {
        gf2::xor_into(shift_.data(), column(p), qw_);
        form_.complement(p);
      }
      form_.substitute(p, cp.data());
      // The larger index goes first so the smaller one still names the same variable.
      remove_var(std::max(e, p));
      remove_var(std::min(e, p));
    }
  }
}

// H sums over the old x_q with sign (−1)^(x_q·x_q'), and the new variable y_v becomes x_q'. The
// phase 2·y_v·(row q·y ⊕ shift_q) enters as pairs (v, j) for j in row q, plus 2 on y_v when the
// shift bit was set. The 1/√2 comes from k growing by one.
void ChForm::h_gate(size_t q) {
  check_qubit("ChForm::h_gate", q);
  const std::vector<uint64_t> a = row(q);
  const bool b = shift(q);
  form_.push_var();
  cols_.resize((k_ + 1) * qw_, 0);
  ++k_;
  const size_t v = k_ - 1;
  gf2::for_each_bit(a.data(), a.size(), [&](size_t j) { form_.toggle_quad(v, j); });
  if (b) form_.add_lin(v, 2);
  // Bit q of x now comes from y_v alone, so it is cleared in every other column and in the shift.
  for (size_t j = 0; j < k_; ++j) gf2::clear(cols_.data() + j * qw_, q);
  gf2::set(cols_.data() + v * qw_, q);
  gf2::clear(shift_.data(), q);
  // The new column may depend on the earlier ones; reduction restores independence before any
  // amplitude is read.
  reduce_after_h();
}

Complex ChForm::amplitude(std::span<const uint8_t> x) const {
  const std::vector<uint64_t> z = packed_target(x, shift_.data(), n_, qw_);
  // With no variables the state is the single basis state equal to the shift.
  if (k_ == 0) return gf2::any(z.data(), qw_) ? Complex(0.0, 0.0) : term_value(scale, 0, form_.constant);
  // Rows of A followed by z, reduced over the k variable columns.
  const size_t rw = gf2::words_for(k_ + 1);
  std::vector<uint64_t> rows(n_ * rw, 0);
  for (size_t j = 0; j < k_; ++j)
    gf2::for_each_bit(column(j), qw_, [&](size_t q) { gf2::set(rows.data() + q * rw, j); });
  gf2::for_each_bit(z.data(), qw_, [&](size_t q) { gf2::set(rows.data() + q * rw, k_); });
  size_t pr = 0;
  for (size_t j = 0; j < k_ && pr < n_; ++j) {
    size_t r = pr;
    while (r < n_ && !gf2::get(rows.data() + r * rw, j)) ++r;
    if (r == n_) continue;
    if (r != pr) std::swap_ranges(rows.begin() + r * rw, rows.begin() + (r + 1) * rw, rows.begin() + pr * rw);
    for (size_t o = 0; o < n_; ++o)
      if (o != pr && gf2::get(rows.data() + o * rw, j)) gf2::xor_into(rows.data() + o * rw, rows.data() + pr * rw, rw);
    ++pr;
  }
  // A set right-hand side in a zero row means x ⊕ shift is not a combination of the columns.
  for (size_t o = pr; o < n_; ++o)
    if (gf2::get(rows.data() + o * rw, k_)) return {0.0, 0.0};
  // Every column has its pivot, in order, so pivot row j holds y_j.
  std::vector<uint64_t> y(form_.stride(), 0);
  for (size_t j = 0; j < pr; ++j)
    if (gf2::get(rows.data() + j * rw, k_)) gf2::set(y.data(), j);
  return term_value(scale, k_, form_.eval(y.data()));
}

// Performs amplitude's elimination once on the column-matrix rows alone, recording the same swaps
// and row additions in t, which starts as the identity. Applying t to x ⊕ shift later gives y in
// the first k bits and zeros below them when x is in the support.
ChAmpEval ChForm::amp_eval() const {
  ChAmpEval ev;
  ev.n_ = n_;
  ev.k_ = k_;
  ev.qw_ = qw_;
  ev.shift_ = shift_;
  ev.form_ = form_;
  ev.scale_ = scale;
  // values_[q] holds scale·2^(−k/2)·i^q for each of the four form values, so a lookup needs no pow
  // or trig.
  for (uint8_t q = 0; q < 4; ++q) ev.values_[q] = term_value(scale, k_, q);
  const size_t kw = gf2::words_for(k_);
  std::vector<uint64_t> rows(n_ * kw, 0);
  for (size_t j = 0; j < k_; ++j)
    gf2::for_each_bit(column(j), qw_, [&](size_t q) { gf2::set(rows.data() + q * kw, j); });
  std::vector<uint64_t>& t = ev.transform_;
  t.assign(n_ * qw_, 0);
  for (size_t i = 0; i < n_; ++i) gf2::set(t.data() + i * qw_, i);
  size_t pr = 0;
  for (size_t j = 0; j < k_ && pr < n_; ++j) {
    size_t r = pr;
    while (r < n_ && !gf2::get(rows.data() + r * kw, j)) ++r;
    if (r == n_) continue;
    if (r != pr) {
      std::swap_ranges(rows.begin() + r * kw, rows.begin() + (r + 1) * kw, rows.begin() + pr * kw);
      std::swap_ranges(t.begin() + r * qw_, t.begin() + (r + 1) * qw_, t.begin() + pr * qw_);
    }
    for (size_t o = 0; o < n_; ++o) {
      if (o == pr || !gf2::get(rows.data() + o * kw, j)) continue;
      gf2::xor_into(rows.data() + o * kw, rows.data() + pr * kw, kw);
      gf2::xor_into(t.data() + o * qw_, t.data() + pr * qw_, qw_);
    }
    ++pr;
  }
  ev.high_mask_.assign(qw_, 0);
  // Bits k to n − 1 are the rows the elimination leaves zero.
  for (size_t i = k_; i < n_; ++i) gf2::set(ev.high_mask_.data(), i);
  return ev;
}

}  // namespace kivo_stabilizer::ch_form
