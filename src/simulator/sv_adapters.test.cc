/*
 * Tests apply_gate_typed and apply_unitary_typed, in float and double, against a dense reference
 * built separately. Each gate kind's local matrix is assembled from Pauli matrices, phases,
 * control blocks, permutations and a matrix exponential. It is then embedded on randomly chosen
 * target qubits of a random, unnormalized state and compared amplitude by amplitude. The reference
 * always starts from the state widened out of its own precision, so the float error counts only
 * the adapter's arithmetic. Further tests check that surplus targets are ignored, that short
 * target lists and wrongly sized matrices throw before any amplitude changes, and the exact text
 * of the size error.
 */
#include "simulator/sv_adapters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "common/error.h"

namespace kivo_simulator {
namespace {

using kivo_core::C64;
using kivo_core::Gate;
using kivo_core::GateKind;
using kivo_core::StateVector;
using Mat = std::vector<C64>;  // square, row-major, row = output

const C64 kI(0, 1);
constexpr double kPi = std::numbers::pi;

// ---- Dense reference, built from the gate definitions ----

size_t dim_of(const Mat& m) {
  // Smallest d with d*d >= size: for 16 entries d steps 1, 2, 3, 4 and stops at 4; a non-square
  // size rounds up.
  size_t d = 1;
  while (d * d < m.size()) ++d;
  return d;
}

// Both operands must have the dimension taken from a; products accumulate into the
// zero-initialized result.
Mat mul(const Mat& a, const Mat& b) {
  const size_t d = dim_of(a);
  Mat m(d * d);
  for (size_t r = 0; r < d; ++r)
    for (size_t k = 0; k < d; ++k)
      for (size_t c = 0; c < d; ++c) m[r * d + c] += a[r * d + k] * b[k * d + c];
  return m;
}

// b is scaled by fb before adding, so add(a, b, -1.0) gives a - b; the size comes from a.
Mat add(const Mat& a, const Mat& b, C64 fb = 1) {
  Mat m(a.size());
  for (size_t i = 0; i < a.size(); ++i) m[i] = a[i] + fb * b[i];
  return m;
}

Mat scale(const Mat& a, C64 f) {
  Mat m = a;
  for (auto& z : m) z *= f;
  return m;
}

Mat eye(size_t d) {
  Mat m(d * d);
  for (size_t i = 0; i < d; ++i) m[i * d + i] = 1;
  return m;
}

// A on local bit 0 and B on local bit 1: entry (r, c) = A[r0, c0] * B[r1, c1].
Mat kron_lo_hi(const Mat& a, const Mat& b) {
  // Bit 0 of the local row and column indexes A, bit 1 indexes B: for r = 2, c = 3 the entry is
  // A[0*2+1] * B[1*2+1].
  Mat m(16);
  for (size_t r = 0; r < 4; ++r)
    for (size_t c = 0; c < 4; ++c) m[r * 4 + c] = a[(r & 1) * 2 + (c & 1)] * b[(r >> 1) * 2 + (c >> 1)];
  return m;
}

// exp(-i t A) for a Hermitian A, by a scaled Taylor series and squaring.
Mat expm_minus_i(const Mat& a, double t) {
  const size_t d = dim_of(a);
  int squarings = 0;
  // s starts at |t| * d * 2 and is halved until it is at most 0.25; the series then runs on t /
  // 2^squarings. For t = pi/2 and d = 2, s = 6.28 halves five times to 0.196, so the series uses
  // t/32.
  double s = std::abs(t) * static_cast<double>(d) * 2.0;
  while (s > 0.25) {
    s *= 0.5;
    ++squarings;
  }
  const Mat x = scale(a, -kI * (t / std::ldexp(1.0, squarings)));
  Mat sum = eye(d), term = eye(d);
  // Twenty-nine Taylor terms of the scaled exponent, each term built from the previous one times x
  // / k.
  for (int k = 1; k < 30; ++k) {
    term = scale(mul(term, x), 1.0 / k);
    sum = add(sum, term);
  }
  // Squaring the result squarings times undoes the scaling, since exp(X / 2^k) raised to 2^k is
  // exp(X).
  for (int i = 0; i < squarings; ++i) sum = mul(sum, sum);
  return sum;
}

const Mat PX = {0, 1, 1, 0};
const Mat PY = {0, -kI, kI, 0};
const Mat PZ = {1, 0, 0, -1};
const Mat I2 = eye(2);

Mat diag2(C64 a, C64 b) { return {a, 0, 0, b}; }
Mat phase(double x) { return diag2(1, std::exp(kI * x)); }
// exp(-i theta/2 P), the rotation by theta about Pauli axis P.
Mat rot(const Mat& p, double theta) { return expm_minus_i(p, theta / 2); }
Mat u3(double th, double ph, double la) {
  // U(theta, phi, lambda) = e^(i(phi+lambda)/2) Rz(phi) Ry(theta) Rz(lambda)
  return scale(mul(rot(PZ, ph), mul(rot(PY, th), rot(PZ, la))), std::exp(kI * ((ph + la) / 2)));
}

// |0><0| (x) I + |1><1| (x) U with the control on local bit 0.
Mat controlled(const Mat& u) {
  // Entries whose row and column differ in the control bit stay zero. With control 0 the block is
  // the identity on bit 1; with control 1 it is u, indexed by bit 1. For example r = 3, c = 1
  // gives u[1*2+0].
  Mat m(16);
  for (size_t r = 0; r < 4; ++r)
    for (size_t c = 0; c < 4; ++c) {
      if ((r & 1) != (c & 1)) continue;
      m[r * 4 + c] = (r & 1) ? u[(r >> 1) * 2 + (c >> 1)] : C64((r >> 1) == (c >> 1) ? 1 : 0);
    }
  return m;
}

// Permutation matrix of a map on local basis states.
template <class Fn>
Mat permutation(size_t d, Fn f) {
  Mat m(d * d);
  // Column c holds a single 1, in row f(c), so basis state c maps to f(c); f has to be a bijection
  // on 0..d-1 for the result to be a permutation.
  for (size_t c = 0; c < d; ++c) m[f(c) * d + c] = 1;
  return m;
}

// The local matrix of a gate in its operand order (operand j = local bit j).
Mat reference_matrix(const Gate& g) {
  // All four parameter slots are read up front; each case uses only those its kind takes.
  const double a = g.params[0], b = g.params[1], c = g.params[2], e = g.params[3];
  const C64 r = 1.0 / std::sqrt(2.0);
  switch (g.kind) {
    case GateKind::H: return scale(add(PX, PZ), r);
    case GateKind::X: return PX;
    case GateKind::Y: return PY;
    case GateKind::Z: return PZ;
    case GateKind::S: return diag2(1, kI);
    case GateKind::Sdg: return diag2(1, -kI);
    case GateKind::T: return phase(kPi / 4);
    case GateKind::Tdg: return phase(-kPi / 4);
    // Sx is e^(i pi/4) times Rx(pi/2), and Sxdg is its conjugate.
    case GateKind::Sx: return scale(rot(PX, kPi / 2), std::exp(kI * (kPi / 4)));
    case GateKind::Sxdg: return scale(rot(PX, -kPi / 2), std::exp(-kI * (kPi / 4)));
    case GateKind::Rx: return rot(PX, a);
    case GateKind::Ry: return rot(PY, a);
    case GateKind::Rz: return rot(PZ, a);
    case GateKind::P: return phase(a);
    case GateKind::U2: return u3(kPi / 2, a, b);
    case GateKind::U: return u3(a, b, c);
    case GateKind::Id: return I2;
    case GateKind::CNOT: return controlled(PX);
    case GateKind::CZ: return controlled(PZ);
    case GateKind::CY: return controlled(PY);
    case GateKind::CH: return controlled(scale(add(PX, PZ), r));
    case GateKind::CRx: return controlled(rot(PX, a));
    case GateKind::CRy: return controlled(rot(PY, a));
    case GateKind::CRz: return controlled(rot(PZ, a));
    case GateKind::CP: return controlled(phase(a));
    case GateKind::CU3: return controlled(u3(a, b, c));
    case GateKind::CU: return controlled(scale(u3(a, b, c), std::exp(kI * e)));
    // Exchanges local bits 0 and 1: 1 maps to 2, 2 maps to 1, and 0 and 3 stay.
    case GateKind::SWAP: return permutation(4, [](size_t x) { return ((x & 1) << 1) | (x >> 1); });
    case GateKind::ISwap: {
      Mat m = permutation(4, [](size_t x) { return ((x & 1) << 1) | (x >> 1); });
      // The two swapped basis states pick up a factor of i in place of the permutation's 1.
      m[1 * 4 + 2] = kI;
      m[2 * 4 + 1] = kI;
      return m;
    }
    // exp(-i a/2 P(x)P) for the two-qubit Pauli product.
    case GateKind::Rxx: return expm_minus_i(kron_lo_hi(PX, PX), a / 2);
    case GateKind::Ryy: return expm_minus_i(kron_lo_hi(PY, PY), a / 2);
    case GateKind::Rzz: return expm_minus_i(kron_lo_hi(PZ, PZ), a / 2);
    case GateKind::Rzx: return expm_minus_i(kron_lo_hi(PZ, PX), a / 2);
    case GateKind::Dcx: {
      // cx01 flips bit 1 when bit 0 is set, and cx10 flips bit 0 when bit 1 is set. The product
      // applies cx01 first, then cx10.
      const Mat cx01 = permutation(4, [](size_t x) { return (x & 1) ? x ^ 2 : x; });
      const Mat cx10 = permutation(4, [](size_t x) { return (x & 2) ? x ^ 1 : x; });
      return mul(cx10, cx01);
    }
    case GateKind::Ecr:
      // (X on bit 0 minus Y on bit 0 times X on bit 1) divided by sqrt(2).
      return scale(add(kron_lo_hi(PX, I2), kron_lo_hi(PY, PX), -1.0), r);
    case GateKind::XxPlusYy:
      // The exponent is a/4 on the sum of XX and YY. The next case uses the same exponent on their
      // difference.
      return expm_minus_i(add(kron_lo_hi(PX, PX), kron_lo_hi(PY, PY)), a / 4);
    case GateKind::XxMinusYy:
      return expm_minus_i(add(kron_lo_hi(PX, PX), kron_lo_hi(PY, PY), -1.0), a / 4);
    // Flips bit 2 when bits 0 and 1 are both set, so 3 and 7 trade places.
    case GateKind::Toffoli: return permutation(8, [](size_t x) { return (x & 3) == 3 ? x ^ 4 : x; });
    case GateKind::Fredkin:
      return permutation(8, [](size_t x) {
        // When control bit 0 is set, bits 1 and 2 trade places: x = 3 (bits 0 and 1) maps to 1 | 4
        // = 5.
        if (!(x & 1)) return x;
        return (x & 1) | ((x & 2) << 1) | ((x & 4) >> 1);
      });
  }
  // Reached only for a kind value outside the listed cases; it gives an empty matrix.
  return {};
}

// Applies a local matrix on `targets` (target j = local bit j) to a full state.
std::vector<C64> embed_apply(const Mat& m, const std::vector<uint64_t>& targets,
                             const std::vector<C64>& in) {
  const size_t d = dim_of(m);
  std::vector<C64> out(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // row gathers target j's bit into local bit j, and rest is i with every target bit cleared.
    // With targets {2, 0} and i = 5 (binary 101), row = 3 and rest = 0.
    size_t row = 0, rest = i;
    for (size_t j = 0; j < targets.size(); ++j) {
      row |= ((i >> targets[j]) & 1) << j;
      rest &= ~(size_t{1} << targets[j]);
    }
    C64 acc = 0;
    for (size_t col = 0; col < d; ++col) {
      size_t src = rest;
      // Each local column index has its bits scattered back onto the target positions, over the
      // untouched rest.
      for (size_t j = 0; j < targets.size(); ++j) src |= ((col >> j) & 1) << targets[j];
      acc += m[row * d + col] * in[src];
    }
    out[i] = acc;
  }
  return out;
}

// Entries are complex Gaussian and not normalized. Checking linear maps needs no normalization.
std::vector<C64> random_state(size_t n_amps, std::mt19937_64& rng) {
  std::normal_distribution<double> nd;
  std::vector<C64> v(n_amps);
  for (auto& z : v) z = {nd(rng), nd(rng)};
  return v;
}

// Shuffling all n qubits before truncating gives k distinct qubits in random order; k must not
// exceed n.
std::vector<uint64_t> random_targets(size_t k, uint64_t n, std::mt19937_64& rng) {
  std::vector<uint64_t> all(n);
  for (uint64_t q = 0; q < n; ++q) all[q] = q;
  std::shuffle(all.begin(), all.end(), rng);
  all.resize(k);
  return all;
}

template <class F>
StateVector<F> to_state(const std::vector<C64>& v, uint64_t n) {
  // v must have at most 2^n entries; each one is rounded to precision F.
  StateVector<F> s = StateVector<F>::new_state(n);
  for (size_t i = 0; i < v.size(); ++i) s.amplitudes[i] = std::complex<F>(v[i]);
  return s;
}

// The state's amplitudes widened to double (the exact starting point of a
// single-precision run).
template <class F>
std::vector<C64> widen(const StateVector<F>& s) {
  return std::vector<C64>(s.amplitudes.begin(), s.amplitudes.end());
}

template <class F>
double max_err(const StateVector<F>& s, const std::vector<C64>& want) {
  double e = 0;
  // Largest absolute amplitude difference; only the first want.size() amplitudes are compared.
  for (size_t i = 0; i < want.size(); ++i) e = std::max(e, std::abs(C64(s.amplitudes[i]) - want[i]));
  return e;
}

template <class F>
class AdapterTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(AdapterTest, Precisions);

template <class F>
constexpr double tolerance() {
  // Float gets a far looser bound because the state and matrices carry single-precision rounding.
  return std::is_same_v<F, float> ? 2e-5 : 1e-12;
}

TYPED_TEST(AdapterTest, EveryGateMatchesDenseReference) {
  using F = TypeParam;
  constexpr uint64_t n = 4;
  std::mt19937_64 rng(1234);
  std::uniform_real_distribution<double> angle(-2 * kPi, 2 * kPi);
  // Every index below kGateKindCount is cast to a GateKind, with three trials each on 4 qubits.
  // Parameters are drawn in (-2 pi, 2 pi) and targets at random.
  for (size_t kind = 0; kind < kivo_core::kGateKindCount; ++kind) {
    for (int trial = 0; trial < 3; ++trial) {
      Gate g;
      g.kind = static_cast<GateKind>(kind);
      for (size_t p = 0; p < g.n_params(); ++p) g.params[p] = angle(rng);
      const auto targets = random_targets(g.n_qubits(), n, rng);
      StateVector<F> s = to_state<F>(random_state(size_t{1} << n, rng), n);
      // The reference is computed first because apply_gate_typed overwrites s.
      const auto want = embed_apply(reference_matrix(g), targets, widen(s));
      apply_gate_typed<F>(s, g, targets);
      EXPECT_LT(max_err(s, want), tolerance<F>()) << kivo_core::gate_text(g);
    }
  }
}

TYPED_TEST(AdapterTest, ExtraTargetsAreIgnored) {
  using F = TypeParam;
  std::mt19937_64 rng(5);
  StateVector<F> s = to_state<F>(random_state(8, rng), 3);
  // CNOT takes two operands, so of the targets {2, 0, 1} only {2, 0} count: control qubit 2,
  // target qubit 0.
  const auto want = embed_apply(reference_matrix(Gate::make(GateKind::CNOT)), {2, 0}, widen(s));
  const std::vector<uint64_t> targets = {2, 0, 1};
  apply_gate_typed<F>(s, Gate::make(GateKind::CNOT), targets);
  EXPECT_LT(max_err(s, want), tolerance<F>());
}

TYPED_TEST(AdapterTest, CuWithQuarterTurnPhaseIsCu3TimesIOnControlledBlock) {
  using F = TypeParam;
  std::mt19937_64 rng(9);
  const double th = 0.7, ph = -1.1, la = 2.3;
  StateVector<F> a = to_state<F>(random_state(8, rng), 3);
  StateVector<F> b = a;
  const std::vector<uint64_t> targets = {2, 1};
  // CU's fourth parameter pi/2 multiplies the controlled block by e^(i pi/2) = i. With targets {2,
  // 1} the control is qubit 2, so want scales the amplitudes with bit 4 of the index set.
  apply_gate_typed<F>(a, Gate::make(GateKind::CU, {th, ph, la, kPi / 2}), targets);
  apply_gate_typed<F>(b, Gate::make(GateKind::CU3, {th, ph, la}), targets);
  std::vector<C64> want = widen(b);
  for (size_t i = 0; i < want.size(); ++i) {
    if (i & 4) want[i] *= kI;  // control qubit 2 is 1
  }
  EXPECT_LT(max_err(a, want), tolerance<F>());
}

TYPED_TEST(AdapterTest, TooFewTargetsFailBeforeTheStateChanges) {
  using F = TypeParam;
  std::mt19937_64 rng(3);
  struct Case {
    GateKind kind;
    std::vector<uint64_t> targets;
  };
  // Each case gives fewer targets than its kind's qubit count; the gates carry default parameters.
  const Case cases[] = {{GateKind::CNOT, {0}}, {GateKind::H, {}},        {GateKind::SWAP, {1}},
                        {GateKind::Toffoli, {0, 1}}, {GateKind::Fredkin, {2, 0}}, {GateKind::CU, {}}};
  for (const auto& c : cases) {
    StateVector<F> s = to_state<F>(random_state(8, rng), 3);
    const auto before = s.amplitudes;
    Gate g;
    g.kind = c.kind;
    EXPECT_THROW(apply_gate_typed<F>(s, g, c.targets), kivo_common::FatalError)
        << kivo_core::gate_kind_name(c.kind);
    // Exact comparison, so any amplitude written before the throw fails the test.
    EXPECT_EQ(s.amplitudes, before);
  }
}

TYPED_TEST(AdapterTest, UnitaryMatchesDenseReferenceForOneToFiveTargets) {
  using F = TypeParam;
  constexpr uint64_t n = 6;
  std::mt19937_64 rng(77);
  // For k targets the matrix is 2^k by 2^k, filled with Gaussian entries scaled by 1/sqrt(d).
  for (size_t k = 1; k <= 5; ++k) {
    const auto targets = random_targets(k, n, rng);
    const size_t d = size_t{1} << k;
    // Any matrix will do: the adapter does not require unitarity.
    Mat m = random_state(d * d, rng);
    for (auto& z : m) z /= std::sqrt(static_cast<double>(d));
    if constexpr (std::is_same_v<F, float>) {
      for (auto& z : m) z = C64(std::complex<float>(z));  // the adapter rounds entries first
    }
    StateVector<F> s = to_state<F>(random_state(size_t{1} << n, rng), n);
    const auto want = embed_apply(m, targets, widen(s));
    apply_unitary_typed<F>(s, m, targets);
    // The tolerance is ten times wider because each output sums up to 32 products.
    EXPECT_LT(max_err(s, want), 10 * tolerance<F>()) << "k=" << k;
  }
}

TYPED_TEST(AdapterTest, UnitaryOfWrongSizeIsRefusedUnchanged) {
  using F = TypeParam;
  std::mt19937_64 rng(8);
  struct Case {
    size_t entries;
    std::vector<uint64_t> targets;
  };
  const std::vector<uint64_t> many(32, 0);
  const Case cases[] = {
      {16, {0}},        // more entries than 2x2: never partly used
      {3, {1}},         // fewer than four
      {15, {0, 1}},     // fewer than sixteen
      {17, {0, 1}},     // more than sixteen
      {63, {0, 1, 2}},  // one short of 4^3
      {1, {}},          // no target
      {1, many},        // 4^32 does not fit a 64-bit count
  };
  for (const auto& c : cases) {
    StateVector<F> s = to_state<F>(random_state(8, rng), 3);
    const auto before = s.amplitudes;
    // Every entry is 1; only the entry count matters to these cases.
    const Mat m(c.entries, C64(1, 0));
    EXPECT_THROW(apply_unitary_typed<F>(s, m, c.targets), kivo_common::FatalError)
        << c.entries << " entries, " << c.targets.size() << " targets";
    EXPECT_EQ(s.amplitudes, before);
  }
}

TEST(AdapterMessages, WrongSizeNamesGotAndWant) {
  // Two qubits; sixteen entries with one target, where four are expected.
  StateVector<double> s = StateVector<double>::new_state(2);
  const Mat m(16, C64(1, 0));
  const std::vector<uint64_t> t = {0};
  try {
    apply_unitary_typed<double>(s, m, t);
    FAIL() << "no error";
  } catch (const kivo_common::FatalError& e) {
    // The message reports the entry count given (16) and the count for one target (4).
    EXPECT_STREQ(e.what(), "apply_unitary_typed: matrix 는 2^k × 2^k 여야 함 (got 16, want 4)");
  }
}

}  // namespace
}  // namespace kivo_simulator
