/*
 * Typed tests, run once for float and once for double, check the trajectory steps against
 * normalised reference products written out over all indices (apply1, apply2). The fixed-u
 * variants place draws exactly on branch boundaries. Copies of RunRng compared with same_position
 * show how many values a call consumed. Cases cover refusals before any draw, Pauli band edges,
 * Kraus branch choice with zero, NaN and rounding-only weights, and two-qubit bit order. A
 * chi-square check confirms that sampled branch frequencies follow the weights.
 */
#include "core/noise_trajectory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"

namespace kivo_core {
namespace {

using kivo_common::RunRng;
using Amps = std::vector<C64>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The largest double below 1, the top of the range 0 <= u < 1.
constexpr double kBelowOne = 1.0 - 0x1.0p-53;
const C64 kI1(0.0, 1.0);

// Row-major 2×2 matrices, with element index row·2 + column, as apply1 reads them.
const Kraus2 kIdentity = {1.0, 0.0, 0.0, 1.0};
const Kraus2 kX = {0.0, 1.0, 1.0, 0.0};
const Kraus2 kY = {0.0, -kI1, kI1, 0.0};
const Kraus2 kZ = {1.0, 0.0, 0.0, -1.0};

Kraus2 scaled(double k, const Kraus2& m) { return {k * m[0], k * m[1], k * m[2], k * m[3]}; }

// Unwraps a channel constructor's Result when building test channels.
NoiseChannel ok(kivo_common::Result<NoiseChannel> r) { return std::move(r).value(); }
NoiseChannel2 ok(kivo_common::Result<NoiseChannel2> r) { return std::move(r).value(); }

template <class F>
StateVector<F> state_of(const Amps& amps) {
  StateVector<F> s;
  while ((size_t{1} << s.n_qubits) < amps.size()) ++s.n_qubits;
  s.amplitudes.resize(amps.size());
  for (size_t i = 0; i < amps.size(); ++i) {
    s.amplitudes[i] = {static_cast<F>(amps[i].real()), static_cast<F>(amps[i].imag())};
  }
  return s;
}

template <class F>
Amps amps_of(const StateVector<F>& s) {
  return Amps(s.amplitudes.begin(), s.amplitudes.end());
}

// Gaussian real and imaginary parts scaled to unit norm give a generic state, fixed by the seed.
Amps random_amps(uint64_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  Amps a(size_t{1} << n);
  double sum = 0;
  for (auto& z : a) {
    z = {normal(gen), normal(gen)};
    sum += std::norm(z);
  }
  for (auto& z : a) z /= std::sqrt(sum);
  return a;
}

// Reference one-qubit application, written out over all indices.
Amps apply1(const Kraus2& m, const Amps& a, uint64_t t) {
  Amps out(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    // bit picks the row of m, and i0, i1 are the two indices that share i's other bits. For t = 1
    // and i = 6, bit = 1, i0 = 4 and i1 = 6, so out[6] = m[2]·a[4] + m[3]·a[6].
    const size_t bit = (i >> t) & 1;
    const size_t i0 = i & ~(size_t{1} << t), i1 = i | (size_t{1} << t);
    out[i] = m[bit * 2] * a[i0] + m[bit * 2 + 1] * a[i1];
  }
  return out;
}

// Reference two-qubit application, q0 = bit 0 of the operator index.
Amps apply2(const Kraus4& m, const Amps& a, uint64_t q0, uint64_t q1) {
  Amps out(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    // The operator row takes q0 as bit 0 and q1 as bit 1. j then runs over the four indices that
    // share i's other bits, with col placed the same way.
    const size_t row = ((i >> q0) & 1) | (((i >> q1) & 1) << 1);
    for (size_t col = 0; col < 4; ++col) {
      size_t j = i & ~((size_t{1} << q0) | (size_t{1} << q1));
      j |= (col & 1) << q0;
      j |= ((col >> 1) & 1) << q1;
      out[i] += m[row * 4 + col] * a[j];
    }
  }
  return out;
}

Amps normalized(Amps a) {
  double s = 0;
  for (const auto& z : a) s += std::norm(z);
  for (auto& z : a) z /= std::sqrt(s);
  return a;
}

// Takes both generators by value and compares their next four outputs, so the callers' generators
// do not move. Equal outputs mean both were at the same position.
bool same_position(RunRng a, RunRng b) {
  for (int i = 0; i < 4; ++i) {
    if (a.next_u64() != b.next_u64()) return false;
  }
  return true;
}

template <class F>
double tolerance() {
  return std::is_same_v<F, float> ? 2e-6 : 1e-13;
}

template <class F>
void expect_near(const StateVector<F>& s, const Amps& want) {
  ASSERT_EQ(s.amplitudes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(s.amplitudes[i].real(), want[i].real(), tolerance<F>()) << "index " << i;
    EXPECT_NEAR(s.amplitudes[i].imag(), want[i].imag(), tolerance<F>()) << "index " << i;
  }
}

template <class F>
class NoiseTrajectoryTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(NoiseTrajectoryTest, Precisions);

// Each call must throw FatalError, leave the state as it was and leave the generator at its start,
// which shows the checks come before the draw.
TYPED_TEST(NoiseTrajectoryTest, RefusalsComeBeforeAnyDraw) {
  using F = TypeParam;
  const std::vector<Matrix2<F>> no_ops;
  const std::vector<Matrix2<F>> one_op = {Matrix2<F>{F(1), F(0), F(0), F(1)}};
  // Entries 0, 6, 9 and 15 swap the two qubits. The channel is used with the equal pair (1, 1) and
  // with qubit 2 of a two-qubit state.
  const NoiseChannel2 swap = ok(NoiseChannel2::custom({Kraus4{1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1}}));
  struct Case {
    std::function<void(StateVector<F>&, RunRng&)> call;
    const char* message;  // nullptr: the kernel's own text
  };
  const Case cases[] = {
      {[](auto& s, auto& r) { apply_to(ok(NoiseChannel::bit_flip(0.5)), s, 2, r); },
       "NoiseChannel::apply_to: target 2 가 범위 벗어남 (n_qubits=2)"},
      {[](auto& s, auto& r) { apply_to(ok(NoiseChannel::amplitude_damping(0.5)), s, 7, r); },
       "NoiseChannel::apply_to: target 7 가 범위 벗어남 (n_qubits=2)"},
      {[&](auto& s, auto& r) { apply_kraus_single_qubit<F>(s, one_op, 2, r); },
       "apply_kraus_single_qubit: target 2 가 범위 벗어남 (n_qubits=2)"},
      {[&](auto& s, auto& r) { apply_kraus_single_qubit<F>(s, no_ops, 0, r); },
       "apply_kraus_single_qubit: kraus_ops 가 비었음"},
      {[&](auto& s, auto& r) { apply_to(swap, s, 1, 1, r); }, nullptr},
      {[&](auto& s, auto& r) { apply_to(swap, s, 0, 2, r); }, nullptr},
  };
  for (const Case& c : cases) {
    StateVector<F> s = state_of<F>(random_amps(2, 3));
    const StateVector<F> before = s;
    RunRng rng = RunRng::from_seed(1);
    const RunRng start = rng;
    try {
      c.call(s, rng);
      ADD_FAILURE() << "no error";
    } catch (const kivo_common::FatalError& e) {
      if (c.message != nullptr) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
    // Compared exactly, because a refused call must change nothing.
    EXPECT_EQ(s.amplitudes, before.amplitudes);
    EXPECT_TRUE(same_position(rng, start));
  }
}

TYPED_TEST(NoiseTrajectoryTest, PauliChannelsFollowTheDraw) {
  using F = TypeParam;
  // Not normalised on purpose: Pauli branches do not renormalise.
  const Amps start = {0.3, C64(0.2, 0.5), -0.7, C64(0.1, -0.4)};
  const uint64_t target = 1;
  struct Case {
    NoiseChannel channel;
    double u;
    const Kraus2* pauli;  // nullptr: unchanged
  };
  // Depolarizing with p = 1 has m = q = 0.25, so X starts at 0.25, Y at 0.5 and Z at 0.75. The
  // cases sit just below and exactly on each edge.
  const Case cases[] = {
      {ok(NoiseChannel::bit_flip(0.0)), 0.0, nullptr},
      {ok(NoiseChannel::bit_flip(1.0)), 0.0, &kX},
      {ok(NoiseChannel::bit_flip(1.0)), kBelowOne, &kX},
      {ok(NoiseChannel::bit_flip(0.25)), 0.25, nullptr},  // p > u fails on equality
      {ok(NoiseChannel::bit_flip(0.25)), 0.2, &kX},
      {ok(NoiseChannel::phase_flip(1.0)), 0.5, &kZ},
      {ok(NoiseChannel::phase_flip(0.0)), 0.0, nullptr},
      {ok(NoiseChannel::depolarizing(1.0)), 0.0, nullptr},
      {ok(NoiseChannel::depolarizing(1.0)), 0.2499, nullptr},
      {ok(NoiseChannel::depolarizing(1.0)), 0.25, &kX},
      {ok(NoiseChannel::depolarizing(1.0)), 0.4999, &kX},
      {ok(NoiseChannel::depolarizing(1.0)), 0.5, &kY},
      {ok(NoiseChannel::depolarizing(1.0)), 0.7499, &kY},
      {ok(NoiseChannel::depolarizing(1.0)), 0.75, &kZ},
      {ok(NoiseChannel::depolarizing(1.0)), kBelowOne, &kZ},
      {ok(NoiseChannel::depolarizing(0.0)), kBelowOne, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel.text() + " u=" + std::to_string(c.u));
    StateVector<F> s = state_of<F>(start);
    apply_to_with_uniform(c.channel, s, target, c.u);
    // The expected state is the raw Pauli product, not normalised.
    expect_near(s, c.pauli == nullptr ? start : apply1(*c.pauli, start, target));
  }
}

TYPED_TEST(NoiseTrajectoryTest, KrausBranchChoice) {
  using F = TypeParam;
  constexpr bool single = std::is_same_v<F, float>;
  const Kraus2 proj1 = {0.0, 0.0, 0.0, 1.0};
  const Kraus2 nan_op = {kNaN, 0.0, 0.0, 0.0};
  struct Case {
    std::vector<Kraus2> ops;
    Amps start;
    double u;
    size_t branch;
  };
  // In the rounding cases, K0 = |0><0| weighs |a0|². Start (1e-5, 1) gives 1e-10, and u = 0 gives
  // r = 0, which lands on branch 0 because its cumulative weight 1e-10 exceeds 0. In float that
  // weight is not drawable, so the pick moves to branch 1.
  const Case cases[] = {
      // weights 0.25, 0.25: r = 0.5·u; r equal to a cumulative weight moves on
      {{scaled(0.5, kIdentity), scaled(0.5, kX)}, {1, 0}, 0.5, 1},
      {{scaled(0.5, kIdentity), scaled(0.5, kX)}, {1, 0}, 0.5 - 0x1.0p-53, 0},
      {{scaled(0.5, kIdentity), scaled(0.5, kX)}, {1, 0}, kBelowOne, 1},
      // a zero weight is never chosen, a NaN weight counts as zero
      {{proj1, kX}, {1, 0}, 0.0, 1},
      {{nan_op, kX}, {1, 0}, 0.0, 1},
      // amplitude damping with gamma = 1: |1> always takes K1, |0> always K0
      {{{1, 0, 0, 0}, {0, 1, 0, 0}}, {0, 1}, 0.0, 1},
      {{{1, 0, 0, 0}, {0, 1, 0, 0}}, {0, 1}, kBelowOne, 1},
      {{{1, 0, 0, 0}, {0, 1, 0, 0}}, {1, 0}, kBelowOne, 0},
      // a branch of weight 1e-10 is rounding next to 1 in single precision
      // only: landed on by u = 0 or u near 1, it is passed over there
      {{{1, 0, 0, 0}, proj1}, {1e-5, 1}, 0.0, single ? 1u : 0u},
      {{{1, 0, 0, 0}, proj1}, {1, 1e-5}, kBelowOne, single ? 0u : 1u},
      {{{1, 0, 0, 0}, proj1}, {1, 1e-9}, kBelowOne, 0},  // 1e-18: rounding in both
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "u=" << c.u << " branch " << c.branch);
    std::vector<Matrix2<F>> ops;
    for (const Kraus2& k : c.ops) {
      // Each entry is narrowed to F, so the float tests weigh float-rounded operators.
      ops.push_back({std::complex<F>(k[0]), std::complex<F>(k[1]), std::complex<F>(k[2]),
                     std::complex<F>(k[3])});
    }
    StateVector<F> s = state_of<F>(c.start);
    apply_kraus_single_qubit_with_uniform<F>(s, ops, 0, c.u);
    // The reference applies the double operator and normalises, as the step does after the chosen
    // branch.
    expect_near(s, normalized(apply1(c.ops[c.branch], c.start, 0)));
  }

  // Every weight zero: the last operator is applied and normalize leaves the
  // zero state as it is.
  const std::vector<Matrix2<F>> zero_ops = {Matrix2<F>{}, Matrix2<F>{}};
  StateVector<F> s = state_of<F>({0.6, 0.8});
  apply_kraus_single_qubit_with_uniform<F>(s, zero_ops, 0, 0.3);
  expect_near(s, {0, 0});
}

TYPED_TEST(NoiseTrajectoryTest, AmplitudeDampingFullStrength) {
  using F = TypeParam;
  const NoiseChannel ad = ok(NoiseChannel::amplitude_damping(1.0));
  for (const double u : {0.0, 0.5, kBelowOne}) {
    // Index 2 has qubit 1 set, and damping with γ = 1 sends it to index 0 for every u. Index 1 has
    // qubit 1 clear and stays.
    StateVector<F> one = state_of<F>({0, 0, 1, 0});
    apply_to_with_uniform(ad, one, 1, u);
    expect_near(one, {1, 0, 0, 0});
    StateVector<F> zero = state_of<F>({0, 1, 0, 0});
    apply_to_with_uniform(ad, zero, 1, u);
    expect_near(zero, {0, 1, 0, 0});
  }
}

TYPED_TEST(NoiseTrajectoryTest, KrausBranchIsNormalised) {
  using F = TypeParam;
  const Amps start = random_amps(3, 9);
  const NoiseChannel gad = ok(NoiseChannel::generalized_amplitude_damping(0.3, 0.6));
  // u = 0 picks the first operator with a positive weight: K0 here.
  StateVector<F> s = state_of<F>(start);
  apply_to_with_uniform(gad, s, 2, 0.0);
  // K0 for γ = 0.3 and p = 0.6: √p on |0>, and √p·√(1−γ) = √0.6·√0.7 on |1>.
  const Kraus2 k0 = {std::sqrt(0.6), 0.0, 0.0, std::sqrt(0.6) * std::sqrt(0.7)};
  expect_near(s, normalized(apply1(k0, start, 2)));
}

TYPED_TEST(NoiseTrajectoryTest, EveryCallDrawsExactlyOnce) {
  using F = TypeParam;
  const double r = std::numbers::sqrt2 / 2;
  const Kraus2 h = {r, r, r, -r};
  const std::vector<NoiseChannel> channels = {
      ok(NoiseChannel::bit_flip(0.0)),        ok(NoiseChannel::bit_flip(0.4)),
      ok(NoiseChannel::phase_flip(0.4)),      ok(NoiseChannel::depolarizing(0.7)),
      ok(NoiseChannel::amplitude_damping(0.3)), ok(NoiseChannel::phase_damping(0.5)),
      ok(NoiseChannel::generalized_amplitude_damping(0.2, 0.7)),
      ok(NoiseChannel::custom({scaled(std::sqrt(0.5), h), scaled(std::sqrt(0.5), kY)})),
  };
  const Amps start = random_amps(3, 4);
  // For each seed and channel, the generator version and the fixed-u version fed twin's first draw
  // must give identical amplitudes and leave both generators level. This holds also for
  // bit_flip(0), which changes nothing.
  for (uint64_t seed = 0; seed < 6; ++seed) {
    for (const NoiseChannel& ch : channels) {
      SCOPED_TRACE(ch.text());
      RunRng rng = RunRng::from_seed(seed);
      RunRng twin = rng;
      StateVector<F> a = state_of<F>(start), b = state_of<F>(start);
      apply_to(ch, a, seed % 3, rng);
      apply_to_with_uniform(ch, b, seed % 3, twin.next_f64());
      EXPECT_EQ(a.amplitudes, b.amplitudes);
      EXPECT_TRUE(same_position(rng, twin));
    }
    // The raw operator entry point is checked the same way, using amplitude damping's own
    // operators on qubit 1.
    const std::vector<Matrix2<F>> ops = ok(NoiseChannel::amplitude_damping(0.5)).kraus_operators<F>();
    RunRng rng = RunRng::from_seed(seed);
    RunRng twin = rng;
    StateVector<F> a = state_of<F>(start), b = state_of<F>(start);
    apply_kraus_single_qubit<F>(a, ops, 1, rng);
    apply_kraus_single_qubit_with_uniform<F>(b, ops, 1, twin.next_f64());
    EXPECT_EQ(a.amplitudes, b.amplitudes);
    EXPECT_TRUE(same_position(rng, twin));
  }
}

TYPED_TEST(NoiseTrajectoryTest, TwoQubitUnitaryChannel) {
  using F = TypeParam;
  const C64 h(0.5, 0.0), ih(0.0, 0.5);
  // The rows are orthonormal, so the single operator weighs 1 and is always chosen; the call still
  // consumes one draw, which twin's single advance shows.
  const Kraus4 u = {h, h, h, h, h, -h, h, -h, h, h, -h, -h, ih, -ih, -ih, ih};
  const NoiseChannel2 channel = ok(NoiseChannel2::custom({u}));
  const Amps start = random_amps(3, 17);
  for (uint64_t seed = 0; seed < 3; ++seed) {
    RunRng rng = RunRng::from_seed(seed);
    RunRng twin = rng;
    twin.next_f64();
    StateVector<F> s = state_of<F>(start);
    // Here q0 = 2 is the higher qubit, so a wrong bit order would show up against apply2.
    apply_to(channel, s, 2, 0, rng);
    EXPECT_TRUE(same_position(rng, twin));

    // The kernel followed by normalize, bit for bit ...
    StateVector<F> direct = state_of<F>(start);
    Matrix4<F> uf;
    for (size_t e = 0; e < 16; ++e) uf[e] = std::complex<F>(u[e]);
    apply_two_qubit_gate(direct, uf, 2, 0);
    direct.normalize();
    EXPECT_EQ(s.amplitudes, direct.amplitudes);
    // ... which is U on (q0 = 2, q1 = 0).
    expect_near(s, normalized(apply2(u, start, 2, 0)));
  }
}

TYPED_TEST(NoiseTrajectoryTest, TwoQubitBranchChoice) {
  using F = TypeParam;
  Kraus4 half_swap{}, half_identity{};
  // Entries 0, 6, 9 and 15 are (row 0, col 0), (1, 2), (2, 1) and (3, 3), so half_swap is half of
  // a swap and half_identity is half of the identity. Each scales the norm by 0.5, giving weights
  // of 0.25.
  half_swap[0] = half_swap[6] = half_swap[9] = half_swap[15] = 0.5;
  half_identity[0] = half_identity[5] = half_identity[10] = half_identity[15] = 0.5;
  const NoiseChannel2 channel =
      ok(NoiseChannel2::custom({half_identity, half_swap, half_identity, half_swap}));
  // |q0 = 1, q1 = 0> on qubits (0, 2) of three: every weight is exactly 0.25,
  // cumulative 0.25, 0.5, 0.75, 1.
  const Amps start = {0, 1, 0, 0, 0, 0, 0, 0};
  const Amps swapped = {0, 0, 0, 0, 1, 0, 0, 0};
  struct Case {
    double u;
    const Amps* want;
  };
  // u = 0.25 gives r = 0.25, and the first cumulative weight above it is 0.5, so branch 1, a swap.
  // u = 0.5 picks branch 2, the identity, and u = 0.75 picks branch 3, a swap. Swapping moves
  // operator index 1 to index 2, which is state index 4.
  const Case cases[] = {{0.0, &start},     {0.2, &start},   {0.25, &swapped},
                        {0.4999, &swapped}, {0.5, &start},   {0.75, &swapped},
                        {kBelowOne, &swapped}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.u);
    StateVector<F> s = state_of<F>(start);
    apply_to_with_uniform(channel, s, 0, 2, c.u);
    expect_near(s, *c.want);
  }

  // Projectors onto operator index 1 (q0 = 1, q1 = 0) and its complement:
  // the weights are 1 and 0 only when q0 is taken as the low bit.
  Kraus4 p1{}, rest{};
  // p1 keeps only operator index 1; rest keeps indices 0, 2 and 3. Both u = 0 and u just below 1
  // fall inside p1's cumulative weight of 1, so p1 is applied and start is unchanged.
  p1[5] = 1.0;
  rest[0] = rest[10] = rest[15] = 1.0;
  const NoiseChannel2 projective = ok(NoiseChannel2::custom({p1, rest}));
  for (const double u : {0.0, kBelowOne}) {
    StateVector<F> s = state_of<F>(start);
    apply_to_with_uniform(projective, s, 0, 2, u);
    expect_near(s, start);
  }

  // A branch holding only rounding (weight 1e-18, first in the list) is
  // never taken, also by u = 0, which lands on it.
  const NoiseChannel2 rest_first = ok(NoiseChannel2::custom({rest, p1}));
  // Index 4 has q1 = 1, which is operator index 2, so rest weighs it at 1e-18 against 1 for p1.
  StateVector<F> s = state_of<F>({0, 1, 0, 0, 1e-9, 0, 0, 0});
  apply_to_with_uniform(rest_first, s, 0, 2, 0.0);
  expect_near(s, start);
}

TYPED_TEST(NoiseTrajectoryTest, BranchFrequenciesFollowWeights) {
  using F = TypeParam;
  const double gamma = 0.4, p = 0.3;
  const NoiseChannel gad = ok(NoiseChannel::generalized_amplitude_damping(gamma, p));
  const Amps start = {0.6, C64(0.0, 0.8)};
  const double p0 = 0.36, p1 = 0.64;  // |amplitude|² of the start state
  // Each entry is ‖K_b ψ‖² for the operators below. With γ = 0.4 and p = 0.3 they are 0.2232,
  // 0.0768, 0.5992 and 0.1008, which sum to 1.
  const double expected[4] = {p * (p0 + (1 - gamma) * p1), p * gamma * p1,
                              (1 - p) * ((1 - gamma) * p0 + p1), (1 - p) * gamma * p0};
  // Normalised outcome of each branch.
  std::vector<Amps> outcomes;
  const Kraus2 ops[4] = {{std::sqrt(p), 0, 0, std::sqrt(p) * std::sqrt(1 - gamma)},
                         {0, std::sqrt(p) * std::sqrt(gamma), 0, 0},
                         {std::sqrt(1 - p) * std::sqrt(1 - gamma), 0, 0, std::sqrt(1 - p)},
                         {0, 0, std::sqrt(1 - p) * std::sqrt(gamma), 0}};
  // The four normalised outcomes all differ, so each trial matches exactly one of them within
  // 1e-5.
  for (const Kraus2& k : ops) outcomes.push_back(normalized(apply1(k, start, 0)));

  const int trials = 20000;
  int counts[4] = {0, 0, 0, 0};
  RunRng rng = RunRng::from_seed(77);
  // One generator serves every trial, so each trial consumes the next draw.
  for (int t = 0; t < trials; ++t) {
    StateVector<F> s = state_of<F>(start);
    apply_to(gad, s, 0, rng);
    // which stays −1 when no outcome matches, and that fails the trial.
    int which = -1;
    for (int b = 0; b < 4; ++b) {
      if (std::abs(C64(s.amplitudes[0]) - outcomes[b][0]) < 1e-5 &&
          std::abs(C64(s.amplitudes[1]) - outcomes[b][1]) < 1e-5) {
        which = b;
      }
    }
    ASSERT_GE(which, 0) << "result matches no branch";
    ++counts[which];
  }
  // Pearson statistic Σ (count − expected)² / expected over the four branches. It has three
  // degrees of freedom because the probabilities sum to 1.
  double chi2 = 0;
  for (int b = 0; b < 4; ++b) {
    const double e = trials * expected[b];
    chi2 += (counts[b] - e) * (counts[b] - e) / e;
  }
  // Upper 1e-6 quantile of chi-square with 3 degrees of freedom.
  EXPECT_LT(chi2, 30.66);
}

}  // namespace
}  // namespace kivo_core
