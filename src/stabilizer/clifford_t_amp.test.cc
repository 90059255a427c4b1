/*
 * Checks the Clifford+T engines against dense state vectors: fast and low-rank amplitudes on
 * random circuits, the sorted term order of NearCliffordAmp, hand-worked one-qubit cases, and
 * NearCliffordExpect and clifford_t_expectation against Pauli expectations summed over the dense
 * state. Each random test uses a fixed seed, so a failure repeats.
 */
#include "stabilizer/clifford_t_amp.h"

#include <gtest/gtest.h>

#include <random>

#include "stabilizer/clifford_t_expect.h"
#include "stabilizer/clifford_t_test_support.h"

namespace kivo_stabilizer::clifford_t {
namespace {

using testing::bits_of;
using testing::dense_state;
using testing::random_circuit;

TEST(CliffordTAmplitude, FastAndLowRankMatchDenseWithPhase) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 40; ++trial) {
    const size_t n = 1 + rng() % 5;
    // Up to 12 T gates for the fast method.
    const size_t t = rng() % 13;
    const auto ops = random_circuit(rng, n, 10 + rng() % 30, t);
    const auto psi = dense_state(n, ops);
    for (size_t i = 0; i < psi.size(); ++i) {
      const auto x = bits_of(i, n);
      ASSERT_NEAR(std::abs(clifford_t_amplitude_fast(n, ops, x) - psi[i]), 0.0, 1e-10)
          << "fast trial " << trial << " index " << i;
      // The low-rank sum doubles with each magic-state unit, so it runs only on circuits with at
      // most 8 T gates.
      if (t <= 8) {
        ASSERT_NEAR(std::abs(clifford_t_amplitude_lowrank(n, ops, x) - psi[i]), 0.0, 1e-10)
            << "low-rank trial " << trial << " index " << i;
      }
    }
  }
}

TEST(CliffordTAmplitude, SequentialSumAndSortedTerms) {
  std::mt19937_64 rng(12);
  const size_t n = 4;
  const auto ops = random_circuit(rng, n, 25, 6);
  const auto psi = dense_state(n, ops);
  const NearCliffordAmp amp = NearCliffordAmp::build(n, ops);
  for (size_t i = 0; i < psi.size(); ++i) {
    // The query is packed to n bits, as sum_sequential expects.
    const auto x = pack_bits(bits_of(i, n), n);
    EXPECT_NEAR(std::abs(amp.sum_sequential(x.data()) - psi[i]), 0.0, 1e-10);
  }
  // Sorted by x as a byte string (qubit 0 first), then z.
  auto key = [&](size_t t) {
    std::vector<uint8_t> k;
    // n = 4 fits in word 0, so that one word gives every bit of the key.
    for (size_t q = 0; q < n; ++q) k.push_back((amp.term_x(t)[0] >> q) & 1);
    for (size_t q = 0; q < n; ++q) k.push_back((amp.term_z(t)[0] >> q) & 1);
    return k;
  };
  // The keys must be strictly increasing, so no two stored terms share a key.
  for (size_t t = 1; t < amp.size(); ++t) EXPECT_LT(key(t - 1), key(t));

  const std::vector<CliffordTOp> one_t = {{CtKind::T, 0, 0}};
  const NearCliffordAmp single = NearCliffordAmp::build(1, one_t);
  // One T gate gives two terms, and the identity term (z = 0) is ordered before the Z term (z =
  // 1).
  ASSERT_EQ(single.size(), 2u);
  EXPECT_EQ(single.term_z(0)[0], 0u);
  EXPECT_EQ(single.term_z(1)[0], 1u);
}

TEST(CliffordTAmplitude, SmallCases) {
  const double r = std::sqrt(0.5);
  // e = e^{iπ/4}, the phase that T puts on |1>.
  const Complex e(std::cos(M_PI / 4), std::sin(M_PI / 4));
  const std::vector<CliffordTOp> ht = {{CtKind::H, 0, 0}, {CtKind::T, 0, 0}};
  const std::vector<CliffordTOp> htdg = {{CtKind::H, 0, 0}, {CtKind::Tdg, 0, 0}};
  const std::vector<CliffordTOp> htth = {{CtKind::H, 0, 0}, {CtKind::T, 0, 0}, {CtKind::T, 0, 0}, {CtKind::H, 0, 0}};
  const std::vector<uint8_t> zero{0}, one{1};
  for (auto f : {&clifford_t_amplitude_fast, &clifford_t_amplitude_lowrank}) {
    EXPECT_NEAR(std::abs(f(1, ht, zero) - Complex(r, 0)), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(f(1, ht, one) - e * r), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(f(1, htdg, one) - std::conj(e) * r), 0.0, 1e-15);
    // T·T = S, so H·S·H|0> = ((1 + i)|0> + (1 − i)|1>)/2.
    EXPECT_NEAR(std::abs(f(1, htth, zero) - Complex(0.5, 0.5)), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(f(1, htth, one) - Complex(0.5, -0.5)), 0.0, 1e-15);
  }
  // A string outside the support of every term gives exactly zero.
  const std::vector<CliffordTOp> t_only = {{CtKind::T, 0, 0}, {CtKind::T, 1, 0}};
  // T gates only multiply |00> by a phase, so every term misses the string 10 and the fast sum is
  // compared exactly.
  EXPECT_EQ(clifford_t_amplitude_fast(2, t_only, std::vector<uint8_t>{1, 0}), Complex(0.0, 0.0));
}

TEST(CliffordTExpectation, MatchesDensePauliExpectations) {
  std::mt19937_64 rng(13);
  for (int trial = 0; trial < 30; ++trial) {
    const size_t n = 1 + rng() % 5;
    const auto ops = random_circuit(rng, n, 10 + rng() % 30, rng() % 9);
    const auto psi = dense_state(n, ops);
    const NearCliffordExpect ex = NearCliffordExpect::build(n, ops);
    for (int obs = 0; obs < 8; ++obs) {
      std::vector<uint8_t> x(n), z(n);
      for (size_t q = 0; q < n; ++q) {
        x[q] = rng() & 1;
        z[q] = rng() & 1;
      }
      // <ψ|P|ψ> with P = Π_q (X^x Z^z, Y where both), applied to each basis index.
      Complex want(0, 0);
      // P sends basis state i to f·|j>, so <ψ|P|ψ> is the sum of conj(ψ[j])·f·ψ[i].
      for (size_t i = 0; i < psi.size(); ++i) {
        size_t j = i;
        Complex f(1, 0);
        for (size_t q = 0; q < n; ++q) {
          const bool b = (i >> q) & 1;
          // Z on a set bit gives −1, using the bit before X flips it.
          if (z[q] && b) f *= -1.0;
          if (x[q]) j ^= size_t{1} << q;
          if (x[q] && z[q]) f *= Complex(0, 1);  // Y = i·X·Z
        }
        want += std::conj(psi[j]) * f * psi[i];
      }
      const Complex got = ex.expectation(x, z);
      ASSERT_NEAR(std::abs(got - want), 0.0, 1e-10) << "trial " << trial << " obs " << obs;
      // The free function must match the built object to within rounding.
      EXPECT_NEAR(std::abs(clifford_t_expectation(n, ops, x, z) - got), 0.0, 1e-12);
    }
  }
}

TEST(CliffordTExpectation, SmallCases) {
  const std::vector<CliffordTOp> ht = {{CtKind::H, 0, 0}, {CtKind::T, 0, 0}};
  const std::vector<uint8_t> on{1}, off{0};
  // H then T gives (|0> + e^{iπ/4}|1>)/√2, so <X> = cos(π/4); with x = z = 1 (Y), <Y> = sin(π/4);
  // and <Z> is 0.
  EXPECT_NEAR(clifford_t_expectation(1, ht, on, off).real(), 0.7071067811865476, 1e-15);
  EXPECT_NEAR(clifford_t_expectation(1, ht, on, on).real(), 0.7071067811865476, 1e-15);
  EXPECT_NEAR(std::abs(clifford_t_expectation(1, ht, off, on)), 0.0, 1e-15);
  // With no ops the state stays |0>, so <Z> = 1 and <X> = 0, both exact.
  EXPECT_EQ(clifford_t_expectation(1, {}, off, on), Complex(1.0, 0.0));
  EXPECT_EQ(clifford_t_expectation(1, {}, on, off), Complex(0.0, 0.0));
  const std::vector<CliffordTOp> hs = {{CtKind::H, 0, 0}, {CtKind::S, 0, 0}};
  // H then S gives the +1 eigenstate of Y.
  EXPECT_NEAR(clifford_t_expectation(1, hs, on, on).real(), 1.0, 1e-15);
  const std::vector<CliffordTOp> ttdg = {{CtKind::H, 0, 0}, {CtKind::T, 0, 0}, {CtKind::Tdg, 0, 0}};
  // T then Tdg cancel, leaving |+>, for which <X> = 1.
  EXPECT_NEAR(std::abs(clifford_t_expectation(1, ttdg, on, off) - Complex(1.0, 0.0)), 0.0, 1e-15);
}

}  // namespace
}  // namespace kivo_stabilizer::clifford_t
