/*
 * Tests decompose_unitary_zyz by rebuilding e^{i alpha} Rz(phi) Ry(theta) Rz(lambda) from
 * independent matrix formulas and comparing the result entry by entry with the input. The inputs
 * are Haar-random unitaries, known gates with exact expected angles, diagonal and anti-diagonal
 * matrices where lambda must be 0, and small angles on both sides of the rounding threshold.
 * append_unitary is checked to emit Rz, Ry, Rz whose product in circuit order, times the phase,
 * gives U back, and to throw for a qubit outside the circuit. All helpers work on row-major 2x2
 * arrays.
 */
#include "transpiler/decompose.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "common/error.h"
#include "core/gates.h"

namespace kivo_transpiler::decompose {
namespace {

using M = std::array<C64, 4>;
constexpr double kPi = std::numbers::pi;
const double kR = 1.0 / std::sqrt(2.0);
const C64 kI1(0.0, 1.0);

// Row-major 2x2 product a·b.
M mul(const M& a, const M& b) {
  return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3],
          a[2] * b[0] + a[3] * b[2], a[2] * b[1] + a[3] * b[3]};
}

// e^{i alpha} Rz(phi) Ry(theta) Rz(lambda), written from the rotation
// definitions.
M rebuild(const Zyz& z) {
  auto rz = [](double a) { return M{std::exp(-kI1 * (a / 2)), 0.0, 0.0, std::exp(kI1 * (a / 2))}; };
  const M ry = {std::cos(z.theta / 2), -std::sin(z.theta / 2), std::sin(z.theta / 2),
                std::cos(z.theta / 2)};
  // Rz(lambda) acts first, so it is the rightmost factor; reversing the order would rebuild a
  // different matrix.
  M m = mul(rz(z.phi), mul(ry, rz(z.lambda)));
  for (C64& x : m) x *= std::exp(kI1 * z.alpha);
  return m;
}

double max_diff(const M& a, const M& b) {
  double d = 0;
  // Largest modulus of an entrywise difference, so a difference in global phase also counts.
  for (size_t i = 0; i < 4; ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

// Haar-random 2x2 unitary: Gram-Schmidt on the columns of a complex Gaussian
// matrix, with the phases of R's diagonal moved into Q.
M haar(std::mt19937_64& rng) {
  std::normal_distribution<double> n(0.0, 1.0);
  C64 a0(n(rng), n(rng)), a1(n(rng), n(rng)), b0(n(rng), n(rng)), b1(n(rng), n(rng));
  const double na = std::sqrt(std::norm(a0) + std::norm(a1));
  a0 /= na;
  a1 /= na;
  // Subtracting b's projection onto the unit column a makes the second column orthogonal to the
  // first.
  const C64 proj = std::conj(a0) * b0 + std::conj(a1) * b1;
  b0 -= proj * a0;
  b1 -= proj * a1;
  const double nb = std::sqrt(std::norm(b0) + std::norm(b1));
  b0 /= nb;
  b1 /= nb;
  return {a0, b0, a1, b1};  // columns (a0, a1) and (b0, b1)
}

TEST(Zyz, RebuildsHaarRandomUnitaries) {
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 200; ++i) {
    const M u = haar(rng);
    const Zyz z = decompose_unitary_zyz(u);
    EXPECT_LT(max_diff(rebuild(z), u), 1e-12) << "sample " << i;
    // theta = 2·atan2(s, c) with s, c ≥ 0, so it lies in [0, pi].
    EXPECT_GE(z.theta, 0.0);
    EXPECT_LE(z.theta, kPi);
  }
}

TEST(Zyz, KnownDecompositions) {
  struct Case {
    const char* name;
    M u;
    Zyz want;
  };
  // Expected angles follow the branches. For X, det = -1 gives alpha = pi/2 and V = -iX, whose
  // diagonal is zero; the anti-diagonal branch then gives phi = 2·arg(-i) = -pi, theta = pi and
  // lambda = 0.
  const Case cases[] = {
      {"I", {1.0, 0.0, 0.0, 1.0}, {0, 0, 0, 0}},
      {"X", {0.0, 1.0, 1.0, 0.0}, {kPi / 2, -kPi, kPi, 0}},
      {"Z", {1.0, 0.0, 0.0, -1.0}, {kPi / 2, kPi, 0, 0}},
      {"H", {kR, kR, kR, -kR}, {kPi / 2, 0, kPi / 2, kPi}},
      {"S", {1.0, 0.0, 0.0, kI1}, {kPi / 4, kPi / 2, 0, 0}},
      {"Y", {0.0, -kI1, kI1, 0.0}, {kPi / 2, 0, kPi, 0}},
  };
  for (const Case& c : cases) {
    const Zyz z = decompose_unitary_zyz(c.u);
    EXPECT_NEAR(z.alpha, c.want.alpha, 1e-12) << c.name;
    EXPECT_NEAR(z.phi, c.want.phi, 1e-12) << c.name;
    EXPECT_NEAR(z.theta, c.want.theta, 1e-12) << c.name;
    EXPECT_NEAR(z.lambda, c.want.lambda, 1e-12) << c.name;
    EXPECT_LT(max_diff(rebuild(z), c.u), 1e-12) << c.name;
  }
}

TEST(Zyz, DegenerateInputs) {
  struct Case {
    M u;
    double theta;
  };
  // tiny = 1e-13 is far above kRoundingMagnitude, so the last two cases take the general branch.
  // Lambda is still exactly 0 there, because v[2] and v[3] are positive reals and their args are
  // both 0.
  const double tiny = 1e-13;
  const Case cases[] = {
      {{std::polar(1.0, 0.4), 0.0, 0.0, std::polar(1.0, -2.9)}, 0.0},
      {{std::polar(1.0, 3.0), 0.0, 0.0, std::polar(1.0, 3.1)}, 0.0},
      {{0.0, std::polar(1.0, 1.7), std::polar(1.0, -0.6), 0.0}, kPi},
      {{0.0, std::polar(1.0, -3.0), std::polar(1.0, 2.5), 0.0}, kPi},
      // Nearly diagonal and nearly anti-diagonal rotations.
      {{std::cos(tiny), -std::sin(tiny), std::sin(tiny), std::cos(tiny)}, 2 * tiny},
      {{std::sin(tiny), -std::cos(tiny), std::cos(tiny), std::sin(tiny)}, kPi - 2 * tiny},
  };
  for (const Case& c : cases) {
    const Zyz z = decompose_unitary_zyz(c.u);
    EXPECT_EQ(z.lambda, 0.0);
    EXPECT_NEAR(z.theta, c.theta, 1e-15);
    EXPECT_LT(max_diff(rebuild(z), c.u), 1e-12);
  }
}

// Small angles on both sides of every magnitude the decomposition might
// branch at, down to the rounding of a unit entry and below.
const double kSmallAngles[] = {0.0,   1e-300, 1e-17, 2e-16, 5e-16, 1e-15,
                               1e-14, 5e-13,  1e-12 * (1 - 1e-6), 1e-12, 1e-12 * (1 + 1e-6),
                               2e-12, 1e-11,  1e-8};

// e^{i g} diag(e^{i a}, e^{i b}) Ry(t) diag(e^{i c}, e^{i d}): every 2x2
// unitary, written without the decomposition's formulas.
M phased_ry(double g, double a, double b, double t, double c, double d) {
  // Built by multiplying the factor matrices rather than from the decomposition's formulas, so an
  // error in those formulas shows up as a mismatch.
  const M left = {std::exp(kI1 * a), 0.0, 0.0, std::exp(kI1 * b)};
  const M right = {std::exp(kI1 * c), 0.0, 0.0, std::exp(kI1 * d)};
  const M ry = {std::cos(t / 2), -std::sin(t / 2), std::sin(t / 2), std::cos(t / 2)};
  M m = mul(left, mul(ry, right));
  for (C64& x : m) x *= std::exp(kI1 * g);
  return m;
}

TEST(Zyz, NearlyDiagonalAndNearlyAntiDiagonalRebuildToRounding) {
  std::mt19937_64 rng(12);
  std::uniform_real_distribution<double> ph(-kPi, kPi);
  for (const double small : kSmallAngles) {
    for (const double sign : {1.0, -1.0}) {
      // Near 0 (nearly diagonal) and near pi and -pi (nearly anti-diagonal).
      for (const double t : {sign * small, kPi + sign * small, -kPi + sign * small}) {
        for (int rep = 0; rep < 4; ++rep) {
          // rep 0 is the bare Ry(t); the other three add random phases on both sides.
          const M u = rep == 0 ? phased_ry(0, 0, 0, t, 0, 0)
                               : phased_ry(ph(rng), ph(rng), ph(rng), t, ph(rng), ph(rng));
          const Zyz z = decompose_unitary_zyz(u);
          const double d = max_diff(rebuild(z), u);
          // 2e-15 is about ten times the spacing of doubles at 1. Zeroing a small entry of size
          // 1e-12 instead of keeping its phase would exceed this.
          EXPECT_LT(d, 2e-15) << "t=" << t << " rep " << rep;
          EXPECT_GE(z.theta, 0.0);
          EXPECT_LE(z.theta, kPi);
        }
      }
    }
  }
  // Rx(t) for t = 2e-12 has off-diagonal magnitudes of exactly 1e-12.
  for (const double t : {2e-12, -2e-12, kPi - 2e-12}) {
    // Rx has imaginary off-diagonal entries, so its phases differ from those of the real Ry cases
    // above.
    const M rx = {std::cos(t / 2), -kI1 * std::sin(t / 2), -kI1 * std::sin(t / 2), std::cos(t / 2)};
    EXPECT_LT(max_diff(rebuild(decompose_unitary_zyz(rx)), rx), 2e-15) << t;
  }
}

TEST(AppendUnitary, AppendsThreeRotationsAndPhase) {
  using kivo_core::GateKind;
  kivo_simulator::Circuit circ;
  circ.n_qubits = 3;
  circ.global_phase = 0.25;
  // The identity decomposes to all-zero angles, yet three rotations of angle 0 are still emitted
  // and the phase 0.25 is kept.
  append_unitary(circ, {1.0, 0.0, 0.0, 1.0}, 2);
  ASSERT_EQ(circ.instructions.size(), 3u);
  const GateKind kinds[] = {GateKind::Rz, GateKind::Ry, GateKind::Rz};
  for (size_t i = 0; i < 3; ++i) {
    const auto* g = circ.instructions[i].get_if<kivo_simulator::ApplyGate>();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->gate.kind, kinds[i]);
    EXPECT_EQ(g->gate.params[0], 0.0);
    EXPECT_EQ(g->targets, std::vector<uint64_t>{2});
  }
  EXPECT_EQ(circ.global_phase, 0.25);

  // The appended gates, multiplied in circuit order with the phase, give U.
  std::mt19937_64 rng(7);
  const M u = haar(rng);
  kivo_simulator::Circuit c2;
  c2.n_qubits = 1;
  append_unitary(c2, u, 0);
  ASSERT_EQ(c2.instructions.size(), 3u);
  M acc = {1.0, 0.0, 0.0, 1.0};
  for (const auto& ins : c2.instructions) {
    const auto* g = ins.get_if<kivo_simulator::ApplyGate>();
    ASSERT_NE(g, nullptr);
    // Each later gate multiplies on the left, since it acts after the gates already applied.
    acc = mul(kivo_core::matrix_2x2<double>(g->gate), acc);
  }
  for (C64& x : acc) x *= std::exp(kI1 * c2.global_phase);
  EXPECT_LT(max_diff(acc, u), 1e-12);
  const Zyz z = decompose_unitary_zyz(u);
  EXPECT_EQ(c2.global_phase, z.alpha);

  // Qubit 1 lies outside c2's single qubit, so append_unitary throws FatalError.
  EXPECT_THROW(append_unitary(c2, u, 1), kivo_common::FatalError);
}

}  // namespace
}  // namespace kivo_transpiler::decompose
