/*
 * Tests the noise channels against exact expectations. It covers range refusals and their
 * messages, field retention, custom-list refusals, built-in Kraus operators against hand-written
 * ones, completeness, list sharing between copies, two-qubit validation and text forms. The
 * helpers times, kron and completeness_error are written independently of noise.cc, so results are
 * cross-checked rather than recomputed by the same code. built_ins supplies a grid of channels
 * that is reused by the Kraus and two-qubit tests.
 */
#include "core/noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace kivo_core {
namespace {

// NaN and infinity are used to exercise both the range checks and the finiteness checks.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const C64 kI1(0.0, 1.0);

// Plain doubles convert to C64 with a zero imaginary part, and kI1 is the imaginary unit.
const Kraus2 kI = {1.0, 0.0, 0.0, 1.0};
const Kraus2 kX = {0.0, 1.0, 1.0, 0.0};
const Kraus2 kY = {0.0, -kI1, kI1, 0.0};
const Kraus2 kZ = {1.0, 0.0, 0.0, -1.0};

Kraus2 times(double k, const Kraus2& m) { return {k * m[0], k * m[1], k * m[2], k * m[3]}; }

// Kronecker product a (x) b with b on the low bit of the 4x4 index.
Kraus4 kron(const Kraus2& a, const Kraus2& b) {
  // The high bit of r and c indexes a and the low bit indexes b. For example, r = 1, c = 3 gives
  // a[0·2+1]·b[1·2+1] = a_01·b_11.
  Kraus4 out;
  for (size_t r = 0; r < 4; ++r)
    for (size_t c = 0; c < 4; ++c) out[r * 4 + c] = a[(r >> 1) * 2 + (c >> 1)] * b[(r & 1) * 2 + (c & 1)];
  return out;
}

// Largest |(sum K^dagger K) - I| entry of a list of n x n operators.
template <size_t N>
double completeness_error(const std::vector<std::array<C64, N * N>>& ops) {
  // Uses std::conj and complex products, as opposed to the hand-expanded real arithmetic in
  // kraus_list_problem.
  double worst = 0;
  for (size_t r = 0; r < N; ++r) {
    for (size_t c = 0; c < N; ++c) {
      C64 s = 0;
      for (const auto& k : ops)
        for (size_t j = 0; j < N; ++j) s += std::conj(k[j * N + r]) * k[j * N + c];
      worst = std::max(worst, std::abs(s - C64(r == c ? 1.0 : 0.0)));
    }
  }
  return worst;
}

// -0.0 is accepted because it compares equal to 0.0. NaN fails both bounds and is printed as
// "NaN".
TEST(NoiseConstructors, RangeChecks) {
  using Make = std::function<kivo_common::Result<NoiseChannel>()>;
  struct Case {
    Make make;
    const char* error;  // nullptr when accepted
  };
  const Case cases[] = {
      {[] { return NoiseChannel::bit_flip(1.0); }, nullptr},
      {[] { return NoiseChannel::bit_flip(-0.0); }, nullptr},
      {[] { return NoiseChannel::bit_flip(0.0); }, nullptr},
      {[] { return NoiseChannel::bit_flip(1.5); }, "bit_flip: p must be in [0, 1], got 1.5"},
      {[] { return NoiseChannel::bit_flip(kNaN); }, "bit_flip: p must be in [0, 1], got NaN"},
      {[] { return NoiseChannel::phase_flip(-0.1); }, "phase_flip: p must be in [0, 1], got -0.1"},
      {[] { return NoiseChannel::depolarizing(kInf); },
       "depolarizing: p must be in [0, 1], got inf"},
      {[] { return NoiseChannel::depolarizing(0.75); }, nullptr},
      {[] { return NoiseChannel::amplitude_damping(1.0000001); },
       "amplitude_damping: gamma must be in [0, 1], got 1.0000001"},
      {[] { return NoiseChannel::phase_damping(2.0); },
       "PhaseDamping: gamma must be in [0, 1], got 2"},
      {[] { return NoiseChannel::generalized_amplitude_damping(-1.0, 7.0); },
       "GeneralizedAmplitudeDamping: gamma must be in [0, 1], got -1"},
      {[] { return NoiseChannel::generalized_amplitude_damping(0.5, -0.0000001); },
       "GeneralizedAmplitudeDamping: p must be in [0, 1], got -0.0000001"},
      {[] { return NoiseChannel::generalized_amplitude_damping(1.0, 0.0); }, nullptr},
  };
  // ASSERT_FALSE stops the test at the first refusal case that was unexpectedly accepted, before
  // error() is read.
  for (const Case& c : cases) {
    const auto r = c.make();
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.error;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(NoiseConstructors, KeepFields) {
  const auto g = NoiseChannel::generalized_amplitude_damping(0.5, 0.25).value();
  const auto* v = std::get_if<NoiseChannel::GeneralizedAmplitudeDamping>(&g.variant());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->gamma, 0.5);
  EXPECT_EQ(v->p, 0.25);
  const auto pd = NoiseChannel::phase_damping(0.3).value();
  ASSERT_TRUE(std::holds_alternative<NoiseChannel::PhaseDamping>(pd.variant()));
}

TEST(NoiseCustom, Refusals) {
  // Only the imaginary part is NaN, which is still refused because both parts are checked.
  const Kraus2 nan_entry = {1.0, 0.0, C64(0.0, kNaN), 1.0};
  const Kraus2 inf_entry = {C64(kInf, 0.0), 0.0, 0.0, 1.0};
  const Kraus2 big = {1.0, 0.01, 0.0, 1.5};  // S01 = 0.01 comes before S11 = 2.2501
  struct Case {
    std::vector<Kraus2> ops;
    const char* error;
  };
  // times(1+1e-9, kI) gives S_00 = (1+1e-9)² ≈ 1 + 2e-9, which exceeds the 1e-9 tolerance and is
  // printed as 2.000e-9.
  const Case cases[] = {
      {{}, "custom: Kraus 연산자가 1개 이상 필요합니다"},
      {{kI, nan_entry}, "custom: Kraus 연산자 1 에 비유한 원소 (NaN/Inf) 가 있습니다"},
      {{inf_entry, nan_entry}, "custom: Kraus 연산자 0 에 비유한 원소 (NaN/Inf) 가 있습니다"},
      // Finiteness is checked for every operator before the sum is formed.
      {{times(0.5, kX), nan_entry}, "custom: Kraus 연산자 1 에 비유한 원소 (NaN/Inf) 가 있습니다"},
      {{times(0.5, kX)},
       "custom: Kraus 연산자가 trace-preserving 이 아닙니다 (Σ K_i† K_i ≠ I, [0][0] 차이 7.500e-1)"},
      {{big},
       "custom: Kraus 연산자가 trace-preserving 이 아닙니다 (Σ K_i† K_i ≠ I, [0][1] 차이 1.000e-2)"},
      {{times(1.0 + 1e-9, kI)},
       "custom: Kraus 연산자가 trace-preserving 이 아닙니다 (Σ K_i† K_i ≠ I, [0][0] 차이 2.000e-9)"},
  };
  for (const Case& c : cases) {
    const auto r = NoiseChannel::custom(c.ops);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // A deviation of 1e-9 or less is accepted.
  EXPECT_TRUE(NoiseChannel::custom({times(1.0 + 4e-10, kI)}).ok());
}

// Built-in channels with their Kraus operators written out independently.
struct BuiltIn {
  NoiseChannel ch;
  std::vector<Kraus2> expected;
};

// Four p values, each giving five single-parameter channels plus generalized damping at three
// gammas, make 32 channels. The endpoints p = 0 and 1 produce zero operators, which stay in the
// lists.
std::vector<BuiltIn> built_ins() {
  std::vector<BuiltIn> out;
  for (double p : {0.0, 0.1, 0.5, 1.0}) {
    const double a = std::sqrt(1 - p), b = std::sqrt(p);
    out.push_back({NoiseChannel::bit_flip(p).value(), {times(a, kI), times(b, kX)}});
    out.push_back({NoiseChannel::phase_flip(p).value(), {times(a, kI), times(b, kZ)}});
    const double q = std::sqrt(p / 4);
    out.push_back({NoiseChannel::depolarizing(p).value(),
                   {times(std::sqrt(1 - 3 * p / 4), kI), times(q, kX), times(q, kY), times(q, kZ)}});
    out.push_back({NoiseChannel::amplitude_damping(p).value(),
                   {Kraus2{1.0, 0.0, 0.0, a}, Kraus2{0.0, b, 0.0, 0.0}}});
    out.push_back({NoiseChannel::phase_damping(p).value(),
                   {Kraus2{1.0, 0.0, 0.0, a}, Kraus2{0.0, 0.0, 0.0, b}}});
    for (double g : {0.0, 0.3, 1.0}) {
      const double sg = std::sqrt(g), sng = std::sqrt(1 - g);
      out.push_back({NoiseChannel::generalized_amplitude_damping(g, p).value(),
                     {Kraus2{b, 0.0, 0.0, b * sng}, Kraus2{0.0, b * sg, 0.0, 0.0},
                      Kraus2{a * sng, 0.0, 0.0, a}, Kraus2{0.0, 0.0, a * sg, 0.0}}});
    }
  }
  return out;
}

// Entries must match within 1e-15, and completeness within 1e-12. Feeding the operators back into
// custom checks that the validator accepts every built-in. The float path must equal a plain cast
// of the double values.
TEST(NoiseKraus, BuiltInOperators) {
  for (const BuiltIn& b : built_ins()) {
    const auto ops = b.ch.kraus_operators<double>();
    ASSERT_EQ(ops.size(), b.expected.size()) << b.ch.text();
    for (size_t k = 0; k < ops.size(); ++k)
      for (size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(std::abs(ops[k][i] - b.expected[k][i]), 0.0, 1e-15) << b.ch.text();
    EXPECT_LT(completeness_error<2>(ops), 1e-12) << b.ch.text();
    EXPECT_TRUE(NoiseChannel::custom(ops).ok()) << b.ch.text();

    const auto f = b.ch.kraus_operators<float>();
    ASSERT_EQ(f.size(), ops.size());
    for (size_t k = 0; k < ops.size(); ++k)
      for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(f[k][i].real(), static_cast<float>(ops[k][i].real()));
        EXPECT_EQ(f[k][i].imag(), static_cast<float>(ops[k][i].imag()));
      }
  }
}

// 0.6² + 0.8² = 1, so the list is valid and is returned entry for entry. The float check covers
// the rounding of 0.8i.
TEST(NoiseKraus, CustomReturnsStoredList) {
  const std::vector<Kraus2> ops = {times(0.6, kI), Kraus2{C64(0, 0.8), 0.0, 0.0, C64(0, -0.8)}};
  const auto ch = NoiseChannel::custom(ops).value();
  EXPECT_EQ(ch.kraus_operators<double>(), ops);
  const auto f = ch.kraus_operators<float>();
  EXPECT_EQ(f[1][0], C32(0.0f, 0.8f));
  EXPECT_EQ(f[0][0], C32(0.6f, 0.0f));
}

// The moved vector's buffer becomes the stored list, and copying a channel shares the pointer
// instead of duplicating the list.
TEST(NoiseCustom, ListIsSharedNotCopied) {
  std::vector<Kraus2> ops = {times(0.6, kI), times(0.8, kZ)};
  const Kraus2* buffer = ops.data();
  const NoiseChannel a = NoiseChannel::custom(std::move(ops)).value();
  const auto& list_a = std::get<NoiseChannel::Custom>(a.variant()).kraus_ops;
  EXPECT_EQ(list_a->data(), buffer);
  const NoiseChannel b = a;
  EXPECT_EQ(std::get<NoiseChannel::Custom>(b.variant()).kraus_ops.get(), list_a.get());

  std::vector<Kraus4> ops4 = {kron(kX, kZ)};
  const NoiseChannel2 c = NoiseChannel2::custom(std::move(ops4)).value();
  const NoiseChannel2 d = c;
  EXPECT_EQ(d.custom_value().kraus_ops.get(), c.custom_value().kraus_ops.get());
}

// For kron(0.5X, X), entry (0,0) of the sum is 0.25, a deviation of 0.75. For diag(1,1,1,2), entry
// (3,3) is 4, a deviation of 3.
TEST(NoiseCustom2, RefusalsAndAcceptance) {
  Kraus4 nan_op = kron(kI, kI);
  nan_op[15] = C64(1.0, kNaN);
  struct Case {
    std::vector<Kraus4> ops;
    const char* error;
  };
  const Case cases[] = {
      {{}, "custom2: Kraus 연산자가 1개 이상 필요합니다"},
      {{kron(kI, kI), nan_op}, "custom2: Kraus 연산자 1 에 비유한 원소 (NaN/Inf) 가 있습니다"},
      {{kron(times(0.5, kX), kX)},
       "custom2: Kraus 연산자가 trace-preserving 이 아닙니다 (Σ K_i† K_i ≠ I₄, [0][0] 차이 7.500e-1)"},
      // Only the (3,3) entry deviates.
      {{Kraus4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2}},
       "custom2: Kraus 연산자가 trace-preserving 이 아닙니다 (Σ K_i† K_i ≠ I₄, [3][3] 차이 3.000e0)"},
  };
  for (const Case& c : cases) {
    const auto r = NoiseChannel2::custom(c.ops);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // Products of one-qubit channels are valid two-qubit channels.
  for (const BuiltIn& a : built_ins()) {
    const auto ka = a.ch.kraus_operators<double>();
    const auto kb = NoiseChannel::depolarizing(0.3).value().kraus_operators<double>();
    std::vector<Kraus4> ops;
    for (const auto& x : ka)
      for (const auto& y : kb) ops.push_back(kron(x, y));
    EXPECT_LT(completeness_error<4>(ops), 1e-12);
    EXPECT_TRUE(NoiseChannel2::custom(ops).ok()) << a.ch.text();
  }
}

// text() uses debug_f64 forms, so 1.0 keeps its ".0" and -0.0 keeps its sign.
TEST(NoiseText, Records) {
  struct Case {
    NoiseChannel ch;
    const char* text;
  };
  const Case cases[] = {
      {NoiseChannel::bit_flip(0.1).value(), "BitFlip { p: 0.1 }"},
      {NoiseChannel::bit_flip(1.0).value(), "BitFlip { p: 1.0 }"},
      {NoiseChannel::phase_flip(0.1).value(), "PhaseFlip { p: 0.1 }"},
      {NoiseChannel::depolarizing(0.1).value(), "Depolarizing { p: 0.1 }"},
      {NoiseChannel::amplitude_damping(0.5).value(), "AmplitudeDamping { gamma: 0.5 }"},
      {NoiseChannel::phase_damping(0.5).value(), "PhaseDamping { gamma: 0.5 }"},
      {NoiseChannel::generalized_amplitude_damping(0.5, 0.25).value(),
       "GeneralizedAmplitudeDamping { gamma: 0.5, p: 0.25 }"},
      {NoiseChannel::bit_flip(-0.0).value(), "BitFlip { p: -0.0 }"},
      {NoiseChannel::custom({times(0.6, kI), Kraus2{0.0, C64(0.0, -0.8), C64(0.0, 0.8), 0.0}})
           .value(),
       "Custom { kraus_ops: [[[Complex { re: 0.6, im: 0.0 }, Complex { re: 0.0, im: 0.0 }], "
       "[Complex { re: 0.0, im: 0.0 }, Complex { re: 0.6, im: 0.0 }]], "
       "[[Complex { re: 0.0, im: 0.0 }, Complex { re: 0.0, im: -0.8 }], "
       "[Complex { re: 0.0, im: 0.8 }, Complex { re: 0.0, im: 0.0 }]]] }"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ch.text(), c.text);
  EXPECT_EQ(complex_text(C64(1.0, -0.5)), "Complex { re: 1.0, im: -0.5 }");
  EXPECT_EQ(complex_text(C64(1e-5, kNaN)), "Complex { re: 1e-5, im: NaN }");
}

// Rows 1 and 2 have their hot column at 2 and 1, so the expected rows appear in the order row(0),
// row(2), row(1), row(3).
TEST(NoiseText, TwoQubitCustom) {
  // SWAP: rows 0 and 3 unchanged, rows 1 and 2 exchanged.
  Kraus4 swap{};
  swap[0] = swap[1 * 4 + 2] = swap[2 * 4 + 1] = swap[15] = 1.0;
  const auto ch = NoiseChannel2::custom({swap}).value();
  const std::string one = "Complex { re: 1.0, im: 0.0 }";
  const std::string zero = "Complex { re: 0.0, im: 0.0 }";
  auto row = [&](int hot) {
    std::string s = "[";
    for (int c = 0; c < 4; ++c) s += (c ? ", " : "") + (c == hot ? one : zero);
    return s + "]";
  };
  const std::string expected = "Custom { kraus_ops: [[" + row(0) + ", " + row(2) + ", " + row(1) +
                               ", " + row(3) + "]] }";
  EXPECT_EQ(ch.text(), expected);
}

}  // namespace
}  // namespace kivo_core
