/*
 * Checks matrix_4x4 for eleven two-qubit gate kinds against dense 4x4 matrices built here from
 * Pauli and Kronecker products and a matrix exponential. Each kind is tried at eight angles for
 * agreement within 1e-13 and for unitarity, and float results must equal the double results
 * rounded. Angles must enter as exact half-angle cosines and sines. Kinds outside the table must
 * report has_matrix_4x4 false and throw FatalError naming the kind.
 */
#include "core/two_qubit_matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/error.h"

namespace kivo_core {
namespace {

// Dense 4x4 algebra for the reference constructions: index = 2*b1 + b0,
// where b0 is the first target.
using M2 = std::array<C64, 4>;
using M4 = std::array<C64, 16>;

const C64 kI(0, 1);
const M2 kId2 = {1, 0, 0, 1};
const M2 kX = {0, 1, 1, 0};
const M2 kY = {0, -kI, kI, 0};
const M2 kZ = {1, 0, 0, -1};
const M2 kP0 = {1, 0, 0, 0};  // |0><0|
const M2 kP1 = {0, 0, 0, 1};  // |1><1|

// a acts on the first target (bit 0), b on the second (bit 1).
M4 kron(const M2& a, const M2& b) {
  M4 m{};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      m[r * 4 + c] = b[(r >> 1) * 2 + (c >> 1)] * a[(r & 1) * 2 + (c & 1)];
  return m;
}
M4 mul(const M4& a, const M4& b) {
  M4 m{};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      for (int k = 0; k < 4; ++k) m[r * 4 + c] += a[r * 4 + k] * b[k * 4 + c];
  return m;
}
M4 add(const M4& a, const M4& b, C64 fb = 1.0) {
  M4 m;
  for (int k = 0; k < 16; ++k) m[k] = a[k] + fb * b[k];
  return m;
}
M4 scale(C64 f, const M4& a) {
  M4 m;
  for (int k = 0; k < 16; ++k) m[k] = f * a[k];
  return m;
}
const M4 kId4 = kron(kId2, kId2);

// cos(t/2)·I − i·sin(t/2)·P for an involution P.
M4 pauli_rotation(double t, const M4& p) {
  // Because P·P = I, exp(−i·t/2·P) reduces to this sum; at t = π it gives −i·P.
  return add(scale(std::cos(t / 2), kId4), p, -kI * std::sin(t / 2));
}

// exp(a) by scaling, Taylor series and squaring.
M4 expm(const M4& a) {
  // Dividing by 1024 = 2^10 keeps the series short and accurate; the ten squarings below raise the
  // result to the 1024th power, which restores exp(a).
  const M4 small = scale(1.0 / 1024, a);
  M4 sum = kId4, term = kId4;
  for (int n = 1; n < 30; ++n) {
    // term becomes small^n / n!, built from the previous term, so no factorial is formed directly.
    term = scale(1.0 / n, mul(term, small));
    sum = add(sum, term);
  }
  for (int k = 0; k < 10; ++k) sum = mul(sum, sum);
  return sum;
}

M4 reference(GateKind k, double t) {
  const M4 xx = kron(kX, kX), yy = kron(kY, kY), zz = kron(kZ, kZ);
  switch (k) {
    case GateKind::CZ:  // (I + Z_a + Z_b − Z_a·Z_b) / 2
      return scale(0.5, add(add(add(kId4, kron(kZ, kId2)), kron(kId2, kZ)), zz, -1.0));
    case GateKind::SWAP:  // (I + XX + YY + ZZ) / 2
      return scale(0.5, add(add(add(kId4, xx), yy), zz));
    case GateKind::ISwap:  // (I + ZZ) / 2 + i·(XX + YY) / 2
      return add(scale(0.5, add(kId4, zz)), scale(0.5 * kI, add(xx, yy)));
    case GateKind::Rxx: return pauli_rotation(t, xx);
    case GateKind::Ryy: return pauli_rotation(t, yy);
    case GateKind::Rzz: return pauli_rotation(t, zz);
    case GateKind::Rzx: return pauli_rotation(t, kron(kZ, kX));
    case GateKind::Dcx: {
      const M4 cnot_ab = add(kron(kP0, kId2), kron(kP1, kX));  // control a, target b
      const M4 cnot_ba = add(kron(kId2, kP0), kron(kX, kP1));  // control b, target a
      return mul(cnot_ba, cnot_ab);                              // cnot_ab acts first
    }
    case GateKind::Ecr:
      return scale(1 / std::sqrt(2.0), add(kron(kX, kId2), kron(kY, kX), -1.0));
    // On the span of |01> and |10>, XX+YY acts as 2·X, so this is a half-angle X rotation there
    // and the identity on |00> and |11>; the entries tested below follow from this.
    case GateKind::XxPlusYy: return expm(scale(-kI * (t / 4), add(xx, yy)));
    case GateKind::XxMinusYy: return expm(scale(-kI * (t / 4), add(xx, yy, -1.0)));
    default: ADD_FAILURE() << "no reference"; return {};
  }
}

const std::vector<GateKind> kTableKinds = {
    GateKind::CZ,  GateKind::SWAP, GateKind::ISwap, GateKind::Rxx,      GateKind::Ryy,      GateKind::Rzz,
    GateKind::Dcx, GateKind::Ecr,  GateKind::Rzx,   GateKind::XxPlusYy, GateKind::XxMinusYy};
// Zero, π/2, π, negative angles and angles beyond ±2π (7.0, −12.5) are all included, so
// periodicity and sign handling are exercised, not just small values.
const std::vector<double> kAngles = {0.0, 0.3, -1.3, M_PI / 2, M_PI, 2.7, 7.0, -12.5};

Gate make(GateKind k, double t) {
  // Kinds with no parameter are built without an angle, so for them every t in kAngles yields the
  // same gate.
  return gate_param_count(k) == 0 ? Gate::make(k) : Gate::make(k, {t});
}

TEST(TwoQubitMatrix, MatchesIndependentConstruction) {
  for (GateKind k : kTableKinds) {
    for (double t : kAngles) {
      const auto got = matrix_4x4<double>(make(k, t));
      const M4 want = reference(k, t);
      for (int e = 0; e < 16; ++e) {
        // The reference goes through expm's long chain of products, so exact equality is not
        // required here.
        EXPECT_NEAR(got[e].real(), want[e].real(), 1e-13) << gate_kind_name(k) << " t=" << t << " e=" << e;
        EXPECT_NEAR(got[e].imag(), want[e].imag(), 1e-13) << gate_kind_name(k) << " t=" << t << " e=" << e;
      }
    }
  }
}

TEST(TwoQubitMatrix, AnglesEnterAsHalfAngleCosineAndSine) {
  const double t = 0.9;
  const double c = std::cos(t * 0.5), s = std::sin(t * 0.5);
  const auto rzz = matrix_4x4<double>(Gate::make(GateKind::Rzz, {t}));
  // ZZ is +1 on index 0 and −1 on index 5 (row 1, column 1), giving cos − i·sin and cos + i·sin;
  // EXPECT_EQ demands exactly these doubles, with no other arithmetic on t·0.5.
  EXPECT_EQ(rzz[0], C64(c, -s));
  EXPECT_EQ(rzz[5], C64(c, s));
  const auto xp = matrix_4x4<double>(Gate::make(GateKind::XxPlusYy, {t}));
  // For t = 0.9 this gives 1 on |00>, cos(0.45) on |01><01| and −i·sin(0.45) on |01><10|, as the
  // X-rotation form above predicts.
  EXPECT_EQ(xp[0], C64(1, 0));
  EXPECT_EQ(xp[5], C64(c, 0));
  EXPECT_EQ(xp[6], C64(0, -s));
  // At pi the cosine entries are the double cos(pi/2), not exactly 0.
  const auto rxx = matrix_4x4<double>(Gate::make(GateKind::Rxx, {M_PI}));
  EXPECT_EQ(rxx[0].real(), std::cos(M_PI / 2));
  // cos(π/2) in double is about 6.1e-17; this fails if the implementation snaps small values to
  // zero.
  EXPECT_NE(rxx[0].real(), 0.0);
}

TEST(TwoQubitMatrix, IsUnitary) {
  for (GateKind k : kTableKinds) {
    for (double t : kAngles) {
      const auto u = matrix_4x4<double>(make(k, t));
      for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
          C64 dot = 0;
          // Entry (r, c) of U·U†: the dot product of row r with the conjugate of row c, which must
          // be 1 on the diagonal and 0 elsewhere.
          for (int j = 0; j < 4; ++j) dot += u[r * 4 + j] * std::conj(u[c * 4 + j]);
          EXPECT_NEAR(std::abs(dot - C64(r == c ? 1 : 0)), 0.0, 1e-15) << gate_kind_name(k) << " t=" << t;
        }
      }
    }
  }
}

TEST(TwoQubitMatrix, SinglePrecisionIsRoundedDouble) {
  for (GateKind k : kTableKinds) {
    for (double t : kAngles) {
      const auto d = matrix_4x4<double>(make(k, t));
      const auto f = matrix_4x4<float>(make(k, t));
      for (int e = 0; e < 16; ++e) {
        // Exact equality means the float matrix matches the double matrix after a single rounding
        // per component.
        EXPECT_EQ(f[e].real(), static_cast<float>(d[e].real())) << gate_kind_name(k) << " t=" << t;
        EXPECT_EQ(f[e].imag(), static_cast<float>(d[e].imag())) << gate_kind_name(k) << " t=" << t;
      }
    }
  }
  const auto ecr = matrix_4x4<float>(Gate::make(GateKind::Ecr));
  // Row 0 of ECR is (0, 1, 0, i)/√2; 0.70710677f is 1/√2 rounded to float.
  EXPECT_EQ(ecr[1], C32(0.70710677f, 0.0f));
  EXPECT_EQ(ecr[3], C32(0.0f, 0.70710677f));
  EXPECT_EQ(matrix_4x4<double>(Gate::make(GateKind::Ecr))[1].real(), 0.7071067811865476);
}

TEST(TwoQubitMatrix, CoversExactlyTheTableKinds) {
  for (size_t i = 0; i < kGateKindCount; ++i) {
    const auto k = static_cast<GateKind>(i);
    // Every kind index up to kGateKindCount is visited, so a kind added to the table must also be
    // added to kTableKinds, and the reverse.
    const bool listed = std::find(kTableKinds.begin(), kTableKinds.end(), k) != kTableKinds.end();
    EXPECT_EQ(has_matrix_4x4(k), listed) << gate_kind_name(k);
    if (listed) continue;
    // The gate is built by setting only its kind, so it carries no parameters.
    Gate g;
    g.kind = k;
    try {
      (void)matrix_4x4<double>(g);
      ADD_FAILURE() << "no error for " << gate_kind_name(k);
    } catch (const kivo_common::FatalError& e) {
      const std::string msg = e.what();
      // rfind with position 0 tests that the message starts with this prefix.
      EXPECT_EQ(msg.rfind("internal error: ", 0), 0u) << msg;
      EXPECT_NE(msg.find(std::string(gate_kind_name(k))), std::string::npos) << msg;
    }
    EXPECT_THROW((void)matrix_4x4<float>(g), kivo_common::FatalError);
  }
}

}  // namespace
}  // namespace kivo_core
