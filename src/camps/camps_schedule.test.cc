/*
 * Tests the schedule helpers. Preprocess is checked for merging, wrapping, dropping and tagging
 * rotations, and wrap_angle for keeping the true remainder of huge angles. The tests also cover
 * the length faults of push_rotation, that each Clifford kind's dagger list undoes it, and that
 * absorbing a grid rotation gives D·R†, compared against dense 8x8 matrices for random D.
 */
#include "camps/camps_schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>

#include "mps/mps_test_util.h"
#include "stabilizer/stab_test_support.h"

namespace kivo_camps {
namespace {

using kivo_mps::testutil::fatal_message;
using kivo_stabilizer::CliffordKind;
using Tag = ScheduleItem::Tag;
namespace st = kivo_stabilizer::testing;

constexpr double kPi = 3.141592653589793;

// A one-hot bit vector of length n; n = 3, q = 1 gives {0, 1, 0}. q must be below n.
std::vector<uint8_t> bits(size_t n, size_t q) {
  std::vector<uint8_t> v(n, 0);
  v[q] = 1;
  return v;
}

// A Z rotation on qubit q of n.
void push_z(Schedule& s, size_t q, double angle) { s.push_rotation(std::vector<uint8_t>(s.n_qubits, 0), bits(s.n_qubits, q), angle); }

// 0.3 and −0.3 about the same Z merge to 0, which falls below 1e-12 and is dropped, while
// n_rotations_raw still counts both calls. In `apart` an H on another qubit sits between the
// rotations, and that alone keeps them from merging.
TEST(CampsSchedule, PreprocessMergesWrapsAndDrops) {
  Schedule cancel(2);
  push_z(cancel, 1, 0.3);
  push_z(cancel, 1, -0.3);
  cancel.preprocess();
  EXPECT_TRUE(cancel.items.empty());
  EXPECT_EQ(cancel.n_rotations_raw, 2u);

  Schedule apart(2);
  push_z(apart, 0, 0.3);
  apart.push_clifford({CliffordKind::H, 1, 0});
  push_z(apart, 0, 0.4);
  apart.preprocess();
  ASSERT_EQ(apart.items.size(), 3u);
  EXPECT_EQ(apart.items[0].rot.angle, 0.3);
  EXPECT_EQ(apart.items[2].rot.angle, 0.4);

  // angle in, stored angle (nothing: dropped), tag
  struct Case {
    double in;
    double out;
    Tag tag;
  };
  // −π becomes π because the range is (−π, π]. 3π wraps to π as well. π/2 + 1e-11 is off the grid
  // by more than 1e-12, so it stays a plain Rotation.
  const Case cases[] = {{2 * kPi + 0.1, 0.1, Tag::Rotation}, {-kPi, kPi, Tag::CliffordRotation},
                        {3 * kPi, kPi, Tag::CliffordRotation}, {kPi / 2, kPi / 2, Tag::CliffordRotation},
                        {kPi / 4, kPi / 4, Tag::Rotation},     {kPi / 2 + 1e-11, kPi / 2 + 1e-11, Tag::Rotation}};
  for (const Case& c : cases) {
    Schedule s(1);
    push_z(s, 0, c.in);
    s.preprocess();
    ASSERT_EQ(s.items.size(), 1u) << c.in;
    EXPECT_NEAR(s.items[0].rot.angle, c.out, 1e-12) << c.in;
    EXPECT_EQ(s.items[0].tag, c.tag) << c.in;
    EXPECT_EQ(s.n_clifford_absorbed, c.tag == Tag::CliffordRotation ? 1u : 0u);
  }

  Schedule tiny(1);
  push_z(tiny, 0, 1e-13);
  tiny.preprocess();
  EXPECT_TRUE(tiny.items.empty());

  // Two π/4 rotations merge to π/2, which lands on the grid. The merged item is absorbed, while
  // the raw count stays 2.
  Schedule tt(1);
  push_z(tt, 0, kPi / 4);
  push_z(tt, 0, kPi / 4);
  tt.preprocess();
  ASSERT_EQ(tt.items.size(), 1u);
  EXPECT_EQ(tt.items[0].tag, Tag::CliffordRotation);
  EXPECT_EQ(tt.n_clifford_absorbed, 1u);
  EXPECT_EQ(tt.n_rotations_raw, 2u);
}

// A large angle keeps its remainder modulo 2π, as the long-double sine and
// cosine give it; a whole number of rounded 2π is no multiple of 2π.
TEST(CampsSchedule, LargeAnglesWrapToTheirTrueRemainder) {
  // The inputs include a rounded 2π times 2^80, values near the double maximum, and −2^53 − 2.
  // Results are compared as unit complex numbers in long double, so π and −π count as the same
  // remainder.
  for (double a : {6.283185307179586 * 0x1p80, -1e300, 1.797e308, 1e22, 3e4, -0x1p53 - 2}) {
    const double w = wrap_angle(a);
    EXPECT_GT(w, -kPi) << a;
    EXPECT_LE(w, kPi) << a;
    const long double x = a;
    EXPECT_LT(std::abs(std::complex<long double>(std::cos(w), std::sin(w)) -
                       std::complex<long double>(std::cos(x), std::sin(x))),
              1e-15L)
        << a;
  }
}

TEST(CampsSchedule, LengthFaults) {
  Schedule s(2);
  EXPECT_EQ(fatal_message([&] { s.push_rotation({0}, {0, 0}, 1.0); }), "x length must equal n_qubits");
  EXPECT_EQ(fatal_message([&] { s.push_rotation({0, 0}, {0}, 1.0); }), "z length must equal n_qubits");
  // A rejected push_rotation leaves the raw count untouched.
  EXPECT_EQ(s.n_rotations_raw, 0u);
}

// Prepending an op and then its dagger list restores the identity, for
// every kind; Dcx's list is [Cnot(a, b), Cnot(b, a)].
TEST(CampsSchedule, DaggerOpsUndoEveryKind) {
  const std::vector<CliffordOp> dcx = dagger_ops({CliffordKind::Dcx, 0, 1});
  EXPECT_EQ(dcx, (std::vector<CliffordOp>{{CliffordKind::Cnot, 0, 1}, {CliffordKind::Cnot, 1, 0}}));
  // Uses q0 = 2 and q1 = 0 on 3 qubits, so two-qubit kinds act on distinct, non-neighbouring
  // qubits.
  for (size_t k = 0; k < kivo_stabilizer::kCliffordKindCount; ++k) {
    const CliffordOp op{static_cast<CliffordKind>(k), 2, 0};
    Tableau t(3);
    t.prepend(op);
    for (const CliffordOp& g : dagger_ops(op)) t.prepend(g);
    EXPECT_EQ(t, Tableau(3)) << kivo_stabilizer::clifford_op_text(op);
  }
}

// absorb on D gives D·R† for R = exp(−i·k·π/4·P): checked on the rows
// against dense matrices, for random D, Paulis and grid angles.
TEST(CampsSchedule, AbsorbMatchesDenseRotation) {
  Tableau fresh(1);
  // exp(−i·π/4·Z) is S up to a phase, so D = I·R† should equal the tableau of Sdg.
  absorb_clifford_rotation_into(fresh, std::vector<uint8_t>{0}, std::vector<uint8_t>{1}, kPi / 2);
  Tableau s_dagger(1);
  s_dagger.prepend({CliffordKind::Sdg, 0, 0});
  EXPECT_EQ(fresh, s_dagger);

  std::mt19937_64 rng(11);
  const size_t n = 3;
  for (int trial = 0; trial < 40; ++trial) {
    Tableau t(n);
    st::Dense u = st::Dense::identity(8);
    for (const CliffordOp& op : st::random_ops(rng, n, 6)) {
      t.apply(op);
      u = st::op_matrix(n, op) * u;
    }
    kivo_stabilizer::pauli::PauliOp p = kivo_stabilizer::pauli::PauliOp::identity(n);
    for (size_t q = 0; q < n; ++q) {
      p.x[q] = rng() & 1;
      p.z[q] = rng() & 1;
    }
    // Sets the phase to the number of Y positions mod 4, the same Hermitian phase that
    // hermitian_phase in camps_state.cc gives.
    p.phase = static_cast<uint8_t>(p.both_count() & 3);
    // k runs over −4..4, so the angles run from −2π to 2π in steps of π/2, including 0.
    const int k = static_cast<int>(rng() % 9) - 4;
    const double angle = k * kPi / 2;
    absorb_clifford_rotation_into(t, p.x, p.z, angle);
    // R† = cos(θ/2) + i sin(θ/2) P
    const st::Dense pm = st::pauli_matrix(p);
    st::Dense r_dag(8);
    for (size_t i = 0; i < 64; ++i) {
      // i % 9 == 0 selects the diagonal of the row-major 8x8 matrix (entries 0, 9, …, 63), where
      // the cos(θ/2) identity part goes.
      r_dag.a[i] = st::Cx(0, std::sin(angle / 2)) * pm.a[i] + (i % 9 == 0 ? std::cos(angle / 2) : 0.0);
    }
    u = u * r_dag;
    const st::Dense ud = st::adjoint(u);
    Tableau id(n);
    for (size_t row = 0; row < 2 * n; ++row) {
      // Each row of t must match the identity's row matrix conjugated by u, to within 1e-9.
      ASSERT_LT(st::distance(st::row_matrix(t, row), u * st::row_matrix(id, row) * ud), 1e-9)
          << "trial " << trial << " row " << row << " k " << k;
    }
  }
}

}  // namespace
}  // namespace kivo_camps
