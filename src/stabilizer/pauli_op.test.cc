/*
 * Checks PauliOp products and adjoints against dense matrices from the test support helpers. It
 * checks conjugation by each Clifford kind against G·P·G†, checks that length mismatches throw
 * FatalError, and pins CliffordKind numbers and op texts. Fixed seeds make the random trials
 * repeat exactly.
 */
#include "stabilizer/pauli_op.h"

#include <gtest/gtest.h>

#include <random>

#include "common/error.h"
#include "stabilizer/stab_test_support.h"

namespace kivo_stabilizer {
namespace {

using pauli::PauliOp;
using testing::distance;
using testing::pauli_matrix;

PauliOp make(std::vector<uint8_t> x, std::vector<uint8_t> z, uint8_t phase) {
  PauliOp p;
  p.x = std::move(x);
  p.z = std::move(z);
  p.phase = phase;
  return p;
}

PauliOp random_pauli(std::mt19937_64& rng, size_t n) {
  PauliOp p = PauliOp::identity(n);
  for (size_t q = 0; q < n; ++q) p.x[q] = rng() & 1, p.z[q] = rng() & 1;
  p.phase = static_cast<uint8_t>(rng() % 4);
  return p;
}

TEST(PauliOp, Products) {
  PauliOp xz = PauliOp::x_on(1, 0);
  xz.mul(PauliOp::z_on(1, 0));
  // X then Z is already in stored order, so the phase stays 0.
  EXPECT_EQ(xz, make({1}, {1}, 0));
  PauliOp zx = PauliOp::z_on(1, 0);
  zx.mul(PauliOp::x_on(1, 0));
  // Z then X must be reordered, giving phase 2, that is −XZ.
  EXPECT_EQ(zx, make({1}, {1}, 2));

  std::mt19937_64 rng(1);
  for (int trial = 0; trial < 30; ++trial) {
    const PauliOp a = random_pauli(rng, 3), b = random_pauli(rng, 3);
    PauliOp c = a;
    c.mul(b);
    ASSERT_LT(distance(pauli_matrix(c), pauli_matrix(a) * pauli_matrix(b)), 1e-12);
    ASSERT_LT(distance(pauli_matrix(a.dagger()), testing::adjoint(pauli_matrix(a))), 1e-12);
  }
  // self has length 3 and other only 2, which is the fatal short case.
  EXPECT_THROW(PauliOp::identity(3).mul(PauliOp::identity(2)), kivo_common::FatalError);
}

TEST(PauliOp, DaggerOfY) {
  // i·XZ is Y itself, which is Hermitian, so the phase stays 1.
  EXPECT_EQ(make({1}, {1}, 1).dagger().phase, 1);
  // XZ is −i·Y, and its adjoint i·Y is −XZ, hence phase 2.
  EXPECT_EQ(make({1}, {1}, 0).dagger().phase, 2);
  // Two Y qubits give even parity, so the new phase is (0 − 3) & 3 = 1.
  EXPECT_EQ(make({1, 1}, {1, 1}, 3).dagger().phase, 1);
}

TEST(PauliOp, ConjugationByEveryKind) {
  std::mt19937_64 rng(2);
  for (size_t k = 0; k < kCliffordKindCount; ++k) {
    const auto kind = static_cast<CliffordKind>(k);
    // Two-qubit kinds act on qubits 1 and 2, and single-qubit kinds on qubit 1.
    const CliffordOp op{kind, 1, is_two_qubit(kind) ? size_t{2} : 0};
    const auto g = testing::op_matrix(3, op);
    for (int trial = 0; trial < 8; ++trial) {
      PauliOp p = random_pauli(rng, 3);
      const auto want = g * pauli_matrix(p) * testing::adjoint(g);
      conj_gate_forward(p, op);
      ASSERT_LT(distance(pauli_matrix(p), want), 1e-9) << clifford_op_text(op);
    }
  }
  PauliOp short_one = PauliOp::identity(2);
  // The Cnot target 2 lies past a string of length 2.
  EXPECT_THROW(conj_gate_forward(short_one, {CliffordKind::Cnot, 0, 2}), kivo_common::FatalError);
}

TEST(CliffordOp, NumbersAndTexts) {
  EXPECT_EQ(static_cast<int>(CliffordKind::Sxdg), 7);
  EXPECT_EQ(static_cast<int>(CliffordKind::Dcx), 13);
  EXPECT_FALSE(is_two_qubit(CliffordKind::Sxdg));
  EXPECT_TRUE(is_two_qubit(CliffordKind::Cnot));
  EXPECT_EQ(clifford_op_text({CliffordKind::H, 3, 9}), "H(3)");
  EXPECT_EQ(clifford_op_text({CliffordKind::Cnot, 0, 1}), "Cnot(0, 1)");
  EXPECT_EQ(clifford_op_text({CliffordKind::Iswap, 12, 4}), "Iswap(12, 4)");
}

}  // namespace
}  // namespace kivo_stabilizer
