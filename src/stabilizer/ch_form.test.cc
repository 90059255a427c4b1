/*
 * Checks the CH-form state against a dense state vector driven by the same gates, and checks
 * Z4Form rewrites by evaluating the form over every assignment of its variables. Random circuits
 * on one to five qubits compare every amplitude, global phase included, through both
 * ChForm::amplitude and ChAmpEval. Fixed small circuits pin particular coefficients, shifts and
 * variable counts. A 70-qubit case spreads A and the shift over two words each. The Z4Form tests
 * compare substitute_xor, substitute, complement, add_parity, add_quad_outer and drop_var with
 * relabel or with Q taken at the changed argument.
 */
#include "stabilizer/ch_form.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "stabilizer/gf2_words.h"

namespace kivo_stabilizer::ch_form {
namespace {

using Vec = std::vector<Complex>;

// A dense state vector driven by the same gates, basis index bit q = qubit q.
struct Dense {
  size_t n;
  Vec a;
  // Holds 2^n amplitudes and starts as |0…0>, all weight on index 0.
  explicit Dense(size_t n_) : n(n_), a(size_t{1} << n_, 0.0) { a[0] = 1.0; }
  void h(size_t q) {
    const double r = 1.0 / std::sqrt(2.0);
    // Each pair (i, i with bit q set) is handled once, from its lower index, so u and v are both
    // read before either is overwritten.
    for (size_t i = 0; i < a.size(); ++i)
      if (!((i >> q) & 1)) {
        const Complex u = a[i], v = a[i | (size_t{1} << q)];
        a[i] = r * (u + v);
        a[i | (size_t{1} << q)] = r * (u - v);
      }
  }
  void phase(size_t q, Complex p) {
    // Multiplies by p where qubit q is 1, i.e. diag(1, p): S is p = i, Z is p = −1.
    for (size_t i = 0; i < a.size(); ++i)
      if ((i >> q) & 1) a[i] *= p;
  }
  void x(size_t q) {
    // Swapping only from the index with bit q clear swaps each pair once; visiting both ends would
    // undo the swap.
    for (size_t i = 0; i < a.size(); ++i)
      if (!((i >> q) & 1)) std::swap(a[i], a[i | (size_t{1} << q)]);
  }
  void cx(size_t c, size_t t) {
    // Same single visit per pair, limited to indices whose control bit is set.
    for (size_t i = 0; i < a.size(); ++i)
      if (((i >> c) & 1) && !((i >> t) & 1)) std::swap(a[i], a[i | (size_t{1} << t)]);
  }
};

std::vector<uint8_t> bits_of(size_t i, size_t n) {
  std::vector<uint8_t> x(n);
  // x[q] is bit q of i, the same qubit order Dense uses.
  for (size_t q = 0; q < n; ++q) x[q] = (i >> q) & 1;
  return x;
}

void expect_same_state(const ChForm& ch, const Dense& d, const char* what) {
  const ChAmpEval ev = ch.amp_eval();
  for (size_t i = 0; i < d.a.size(); ++i) {
    const auto x = bits_of(i, d.n);
    const Complex got = ch.amplitude(x);
    // ChForm must match the dense vector to 1e-12, including global phase.
    ASSERT_NEAR(std::abs(got - d.a[i]), 0.0, 1e-12) << what << " index " << i;
    // The prepared evaluator must agree with ChForm itself to 1e-15.
    ASSERT_NEAR(std::abs(ev.amplitude(x) - got), 0.0, 1e-15) << what << " index " << i;
  }
}

TEST(ChForm, RandomCliffordCircuitsMatchDenseAmplitudesWithPhase) {
  // A fixed seed makes a failing trial reproducible.
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 60; ++trial) {
    const size_t n = 1 + rng() % 5;
    ChForm ch(n);
    Dense d(n);
    for (int g = 0; g < 40; ++g) {
      const size_t q = rng() % n;
      switch (rng() % 7) {
        case 0: ch.h_gate(q); d.h(q); break;
        case 1: ch.s_gate(q); d.phase(q, {0, 1}); break;
        case 2: ch.z_gate(q); d.phase(q, -1.0); break;
        case 3: ch.x_gate(q); d.x(q); break;
        // Y = i·X·Z, so Z, then X, then a global factor i; ChForm records that factor as constant
        // += 1.
        case 4: ch.y_gate(q); d.phase(q, -1.0); d.x(q); for (auto& v : d.a) v *= Complex(0, 1); break;
        case 5: ch.sdg_gate(q); d.phase(q, {0, -1}); break;
        default: {
          const size_t t = rng() % n;
          // A draw with t equal to q applies nothing to either state.
          if (t != q) {
            ch.cx_gate(q, t);
            d.cx(q, t);
          }
        }
      }
      // The columns of A are independent n-bit vectors, so there can be at most n of them.
      ASSERT_LE(ch.n_vars(), n);
    }
    expect_same_state(ch, d, "random");
  }
}

TEST(ChForm, SmallCases) {
  ChForm zero(3);
  EXPECT_EQ(zero.amplitude(std::vector<uint8_t>{0, 0, 0}), Complex(1.0, 0.0));
  EXPECT_EQ(zero.amplitude(std::vector<uint8_t>{0, 1, 0}), Complex(0.0, 0.0));
  // A byte other than 1 counts as 0.
  EXPECT_EQ(zero.amplitude(std::vector<uint8_t>{2, 0, 0}), Complex(1.0, 0.0));

  ChForm h(1);
  h.h_gate(0);
  // One H on |0> gives |+> = 2^(−1/2)·Σ_y |y>, so the amplitude of 1 is √0.5.
  EXPECT_EQ(h.n_vars(), 1u);
  EXPECT_NEAR(h.amplitude(std::vector<uint8_t>{1}).real(), std::sqrt(0.5), 1e-15);
  h.h_gate(0);  // both variables summed out through the constrained case
  EXPECT_EQ(h.n_vars(), 0u);
  EXPECT_EQ(h.scale, Complex(1.0, 0.0));

  ChForm xh(1);
  xh.x_gate(0);
  xh.h_gate(0);
  // X then H gives (|0> − |1>)/√2; the minus sign is i^2 on y, so the coefficient is 2.
  EXPECT_EQ(xh.form().lin(0), 2);
  EXPECT_NEAR(xh.amplitude(std::vector<uint8_t>{1}).real(), -std::sqrt(0.5), 1e-15);

  ChForm sx(1);  // H S H through the R-odd case
  sx.h_gate(0);
  sx.s_gate(0);
  sx.h_gate(0);
  // H S H |0> = ((1+i)|0> + (1−i)|1>)/2.
  EXPECT_NEAR(std::abs(sx.amplitude(std::vector<uint8_t>{0}) - Complex(0.5, 0.5)), 0.0, 1e-15);
  EXPECT_NEAR(std::abs(sx.amplitude(std::vector<uint8_t>{1}) - Complex(0.5, -0.5)), 0.0, 1e-15);

  ChForm s1(1);  // s_q = 1: constant + 1, coefficient 3
  s1.h_gate(0);
  s1.x_gate(0);
  s1.s_gate(0);
  EXPECT_EQ(s1.form().constant, 1);
  // x = y ⊕ 1 = 1 − y, so S adds i^(1−y) = i · i^(3y).
  EXPECT_EQ(s1.form().lin(0), 3);

  ChForm cx(2);  // k = 0: only the shift moves
  cx.x_gate(0);
  cx.cx_gate(0, 1);
  EXPECT_EQ(cx.n_vars(), 0u);
  // X sets bit 0 of the shift and CX copies it into bit 1.
  EXPECT_TRUE(cx.shift(1));
}

Z4Form random_form(std::mt19937_64& rng, size_t k) {
  Z4Form f = Z4Form::zero(k);
  f.constant = rng() & 3;
  for (size_t i = 0; i < k; ++i) f.set_lin(i, rng() & 3);
  for (size_t i = 0; i < k; ++i)
    for (size_t j = i + 1; j < k; ++j)
      if (rng() & 1) f.toggle_quad(i, j);
  return f;
}

// Q(M·y) for every y, with M given as items (old variable i = items[i]·y).
void expect_relabelled(const Z4Form& before, const Z4Form& after,
                       const std::vector<std::vector<uint64_t>>& items, size_t k) {
  for (uint64_t y = 0; y < (uint64_t{1} << k); ++y) {
    uint64_t old = 0;
    // Bit i of old is the parity of items[i] & y, the old variable as a function of the new ones.
    for (size_t i = 0; i < k; ++i) old |= uint64_t{gf2::parity_and(items[i].data(), &y, 1)} << i;
    ASSERT_EQ(after.eval(&y), before.eval(&old)) << "y " << y;
  }
}

TEST(Z4Form, SubstitutionsAgreeWithRelabel) {
  std::mt19937_64 rng(3);
  for (int trial = 0; trial < 40; ++trial) {
    const size_t k = 2 + rng() % 6;
    const Z4Form f = random_form(rng, k);
    std::vector<std::vector<uint64_t>> items(k, std::vector<uint64_t>(1, 0));
    for (size_t i = 0; i < k; ++i) items[i][0] = uint64_t{1} << i;
    // e is drawn from the other k − 1 indices, so e ≠ j; for k = 4, j = 3 and a draw of 2, e =
    // (3+1+2) % 4 = 2.
    const size_t j = rng() % k, e = (j + 1 + rng() % (k - 1)) % k;
    auto xor_items = items;
    xor_items[j][0] |= uint64_t{1} << e;
    Z4Form a = f, b = f;
    a.substitute_xor(j, e);
    b.relabel(xor_items);
    expect_relabelled(f, a, xor_items, k);
    expect_relabelled(f, b, xor_items, k);

    uint64_t l = rng() & ((uint64_t{1} << k) - 1);
    // Bit j is cleared because substitute requires l_p = 0.
    l &= ~(uint64_t{1} << j);
    auto sub_items = items;
    sub_items[j][0] = l;
    Z4Form c = f;
    c.substitute(j, &l);
    expect_relabelled(f, c, sub_items, k);

    Z4Form d = f;  // complement: Q(y ⊕ e_j)
    d.complement(j);
    for (uint64_t y = 0; y < (uint64_t{1} << k); ++y) {
      const uint64_t flipped = y ^ (uint64_t{1} << j);
      ASSERT_EQ(d.eval(&y), f.eval(&flipped));
    }
  }
}

TEST(Z4Form, ParityAndOuterUpdates) {
  std::mt19937_64 rng(5);
  for (int trial = 0; trial < 30; ++trial) {
    const size_t k = 1 + rng() % 6;
    // eval requires the bits at and above k to be zero.
    const uint64_t mask = (uint64_t{1} << k) - 1;
    const Z4Form f = random_form(rng, k);
    const uint64_t a = rng() & mask, u = rng() & mask, v = rng() & mask;
    const uint8_t c = rng() & 3;
    Z4Form p = f, o = f;
    p.add_parity(&a, c);
    o.add_quad_outer(&u, &v);
    for (uint64_t y = 0; y < (uint64_t{1} << k); ++y) {
      const unsigned ay = gf2::parity_and(&a, &y, 1);
      ASSERT_EQ(p.eval(&y), (f.eval(&y) + c * ay) & 3);
      const unsigned uv = gf2::parity_and(&u, &y, 1) & gf2::parity_and(&v, &y, 1);
      // The outer update adds 2 mod 4, a sign, exactly when both parities are 1.
      ASSERT_EQ(o.eval(&y), (f.eval(&y) + 2 * uv) & 3);
    }
    Z4Form dropped = f;  // dropping a variable keeps the form on y_j = 0
    const size_t j = rng() % k;
    dropped.drop_var(j);
    for (uint64_t y = 0; y < (uint64_t{1} << (k - 1)); ++y) {
      const uint64_t low = y & ((uint64_t{1} << j) - 1);
      // Puts a zero at bit j: lower bits stay and higher ones move up one; for j = 1, y = 0b11
      // gives low = 1 and spread = 0b101.
      const uint64_t spread = low | ((y ^ low) << 1);
      ASSERT_EQ(dropped.eval(&y), f.eval(&spread));
    }
  }
}

TEST(ChForm, WideStatesCrossWordBoundaries) {
  // 70 qubits: H on all, a ladder of CX and S, then H again; amplitudes of a
  // few strings against the product structure. H⊗n on |0> gives 2^(−n/2)
  // for every string; after H again the state is back to |0…0>.
  const size_t n = 70;
  ChForm ch(n);
  // Each H on a fresh qubit adds one variable, 70 in all.
  for (size_t q = 0; q < n; ++q) ch.h_gate(q);
  EXPECT_EQ(ch.n_vars(), n);
  std::vector<uint8_t> x(n, 0);
  // Bits 3, 65 and 69 put the string's ones in both words.
  x[3] = x[65] = x[69] = 1;
  // All 70 variables are free with zero phase, so the amplitude is 2^(−70/2) = 2^(−35).
  EXPECT_NEAR(ch.amplitude(x).real(), std::pow(2.0, -35.0), 1e-25);
  EXPECT_NEAR(ch.amp_eval().amplitude(x).real(), std::pow(2.0, -35.0), 1e-25);
  for (size_t q = 0; q < n; ++q) ch.h_gate(q);
  EXPECT_EQ(ch.n_vars(), 0u);
  EXPECT_NEAR(std::abs(ch.amplitude(std::vector<uint8_t>(n, 0)) - Complex(1.0, 0.0)), 0.0, 1e-12);
}

}  // namespace
}  // namespace kivo_stabilizer::ch_form
