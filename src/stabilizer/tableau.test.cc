/*
 * Checks Tableau against dense matrices from the test support. A fresh tableau's row q holds X_q
 * and row n+q holds Z_q, so after gates G the rows must equal U·X_q·U† and U·Z_q·U†, with U built
 * from the same gates. The tests cover the bit layout, apply versus prepend, inverse gates, Pauli
 * conjugation and rotations, rowsum and measurement. For measurement, the outcome, the collapse
 * and the generator words drawn are compared with the dense state vector.
 */
#include "stabilizer/tableau.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/error.h"
#include "stabilizer/stab_test_support.h"

namespace kivo_stabilizer {
namespace {

using kivo_common::FatalError;
using kivo_common::RunRng;
using pauli::PauliOp;
using testing::Dense;
using testing::distance;
using testing::op_matrix;
using testing::row_matrix;

constexpr double kTol = 1e-9;

// Every row of `t` is U·P·U† for the dense unitary U.
void expect_rows_match(const Tableau& t, const Dense& u) {
  const Dense ud = testing::adjoint(u);
  for (size_t q = 0; q < t.n; ++q) {
    // Rows of a fresh tableau give the unconjugated Paulis, and u conjugates them into the
    // expected matrices.
    Tableau id(t.n);
    ASSERT_LT(distance(row_matrix(t, q), u * row_matrix(id, q) * ud), kTol) << "destabilizer " << q;
    ASSERT_LT(distance(row_matrix(t, t.n + q), u * row_matrix(id, t.n + q) * ud), kTol)
        << "stabilizer " << q;
  }
}

TEST(Tableau, FreshLayout) {
  // With no qubits there is still one word per row and a single row, and it is all zero.
  const Tableau empty(0);
  EXPECT_EQ(empty.words_per_row, 1u);
  EXPECT_EQ(empty.x, std::vector<uint64_t>{0});
  EXPECT_EQ(empty.z, std::vector<uint64_t>{0});
  EXPECT_EQ(empty.r, std::vector<uint8_t>{0});

  const Tableau t(70);
  // 70 qubits need two 64-bit words per row. The 141 rows are 70 destabilizers, 70 stabilizers and
  // one extra row.
  EXPECT_EQ(t.words_per_row, 2u);
  EXPECT_EQ(t.x.size(), 141u * 2);
  // Qubit 69 is bit 69 − 64 = 5 of word 1.
  EXPECT_EQ(t.x[69 * 2 + 1], uint64_t{1} << 5);
  EXPECT_EQ(t.z[(70 + 69) * 2 + 1], uint64_t{1} << 5);
  EXPECT_EQ(t.z[(70 + 3) * 2], uint64_t{1} << 3);
  size_t set = 0;
  for (uint64_t w : t.x) set += std::popcount(w);
  for (uint64_t w : t.z) set += std::popcount(w);
  // 2 · 70 = 140 is exactly one bit per destabilizer and stabilizer row, so the extra row and
  // every off-diagonal bit are zero.
  EXPECT_EQ(set, 140u);
}

TEST(Tableau, EveryKindConjugatesLikeItsMatrix) {
  for (size_t k = 0; k < kCliffordKindCount; ++k) {
    const auto kind = static_cast<CliffordKind>(k);
    const CliffordOp op{kind, 2, is_two_qubit(kind) ? size_t{0} : 0};
    Tableau t(3);
    t.apply(op);
    expect_rows_match(t, op_matrix(3, op));
  }
}

TEST(Tableau, RandomCircuitsApplyAndPrepend) {
  std::mt19937_64 rng(11);
  for (size_t n : {1, 2, 3, 4}) {
    for (int trial = 0; trial < 6; ++trial) {
      Tableau t(n);
      Dense u = Dense::identity(size_t{1} << n);
      for (int step = 0; step < 30; ++step) {
        const CliffordOp op = testing::random_op(rng, n);
        // apply composes on the output side (U becomes G·U) and prepend on the input side (U
        // becomes U·G). A random bit mixes both sides in each circuit.
        if (rng() & 1) {
          t.apply(op);
          u = op_matrix(n, op) * u;
        } else {
          t.prepend(op);
          u = u * op_matrix(n, op);
        }
      }
      expect_rows_match(t, u);
    }
  }
}

TEST(Tableau, InversesAndPrependOnFreshTableau) {
  std::mt19937_64 rng(3);
  Tableau t(4);
  for (const CliffordOp& op : testing::random_ops(rng, 4, 40)) t.apply(op);
  // Each sequence runs on a copy of this scrambled tableau, so it must cancel on a non-identity
  // state.
  const Tableau before = t;
  auto undone = [&](std::initializer_list<CliffordOp> ops) {
    Tableau c = before;
    for (const CliffordOp& op : ops) c.apply(op);
    return c == before;
  };
  EXPECT_TRUE(undone({{CliffordKind::S, 1}, {CliffordKind::Sdg, 1}}));
  EXPECT_TRUE(undone({{CliffordKind::Sx, 2}, {CliffordKind::Sxdg, 2}}));
  const CliffordOp iswap{CliffordKind::Iswap, 3, 0};
  // Iswap restores the tableau after four applications but not after two.
  EXPECT_TRUE(undone({iswap, iswap, iswap, iswap}));
  EXPECT_FALSE(undone({iswap, iswap}));

  // On a fresh tableau U is the identity, so G·U equals U·G and apply must match prepend for every
  // kind.
  for (size_t k = 0; k < kCliffordKindCount; ++k) {
    const auto kind = static_cast<CliffordKind>(k);
    const CliffordOp op{kind, 1, is_two_qubit(kind) ? size_t{3} : 0};
    Tableau a(4), b(4);
    a.apply(op);
    b.prepend(op);
    EXPECT_EQ(a, b) << clifford_op_text(op);
  }
}

TEST(Tableau, ConjugatePauliAndRotations) {
  std::mt19937_64 rng(5);
  const size_t n = 3;
  Tableau t(n);
  Dense u = Dense::identity(8);
  for (const CliffordOp& op : testing::random_ops(rng, n, 25)) {
    t.apply(op);
    u = op_matrix(n, op) * u;
  }
  for (int trial = 0; trial < 20; ++trial) {
    PauliOp p = PauliOp::identity(n);
    for (size_t q = 0; q < n; ++q) p.x[q] = rng() & 1, p.z[q] = rng() & 1;
    p.phase = static_cast<uint8_t>(rng() % 4);
    // The phase is passed as p.phase + 4 and must still give p's image, so phases are taken modulo
    // 4; likewise 6 below yields 2.
    const PauliOp image = t.conjugate_pauli(p.x, p.z, static_cast<uint8_t>(p.phase + 4));
    EXPECT_LT(distance(testing::pauli_matrix(image), u * testing::pauli_matrix(p) * testing::adjoint(u)), kTol);
  }
  const PauliOp id = t.conjugate_pauli(std::vector<uint8_t>(n, 0), std::vector<uint8_t>(n, 0), 6);
  EXPECT_EQ(id, [] { PauliOp q = PauliOp::identity(3); q.phase = 2; return q; }());

  // U := exp(−i·k·π/4·P)·U, checked densely for every k.
  for (int64_t k : {-5, -1, 0, 1, 2, 3, 4, 7}) {
    std::vector<uint8_t> x = {1, 0, 1}, z = {1, 1, 0};  // Y ⊗ Z ⊗ X, letters as qubits 0..2
    PauliOp herm = PauliOp::identity(n);
    herm.x = x, herm.z = z, herm.phase = 1;  // one Y
    const Dense pm = testing::pauli_matrix(herm);
    const double angle = static_cast<double>(k) * 3.141592653589793 / 4;
    Dense r = Dense::identity(8);
    for (size_t i = 0; i < r.a.size(); ++i) {
      // Since P² = I, cos θ·I − i·sin θ·P equals exp(−iθP) with θ = kπ/4.
      r.a[i] = std::cos(angle) * r.a[i] - testing::Cx(0, 1) * std::sin(angle) * pm.a[i];
    }
    Tableau c = t;
    c.apply_pauli_rotation_half(x, z, k);
    expect_rows_match(c, r * u);
    if (k % 4 == 0) {
      EXPECT_EQ(c, t);
    }
  }
  // k = 2 with P = Z_0 on a fresh tableau flips only destabilizer row 0.
  Tableau fresh(n), flipped(n);
  // Conjugation by Z_0 negates X_0 and fixes every Z_q and every X on other qubits, so only the
  // sign of destabilizer row 0 flips.
  flipped.apply_pauli_rotation_half(std::vector<uint8_t>{0, 0, 0}, std::vector<uint8_t>{1, 0, 0}, 2);
  fresh.r[0] = 1;
  EXPECT_EQ(flipped, fresh);

  EXPECT_THROW(t.conjugate_pauli(std::vector<uint8_t>(2), std::vector<uint8_t>(2), 0), FatalError);
  try {
    t.apply_pauli_rotation_half(std::vector<uint8_t>(3), std::vector<uint8_t>(4), 1);
    ADD_FAILURE();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "z 길이는 큐비트 수와 같아야 합니다");
  }
}

TEST(Tableau, RowsumMultipliesCommutingRows) {
  std::mt19937_64 rng(9);
  const size_t n = 4;
  Tableau t(n);
  for (const CliffordOp& op : testing::random_ops(rng, n, 40)) t.apply(op);
  // Stabilizers commute with each other and with destabilizers of other
  // qubits; the product row is then Hermitian.
  const std::pair<size_t, size_t> pairs[] = {{5, 6}, {7, 4}, {0, 5}, {3, 4}, {8, 6}};
  // With n = 4, rows 4..7 are stabilizers. (0, 5) and (3, 4) pair a destabilizer with another
  // qubit's stabilizer, and h = 8 = 2n is the extra row.
  for (auto [h, i] : pairs) {
    Tableau c = t;
    c.rowsum(h, i);
    // rowsum(h, i) must leave row h equal to row i times row h, in that order.
    EXPECT_LT(distance(row_matrix(c, h), row_matrix(t, i) * row_matrix(t, h)), kTol) << h << " " << i;
  }
}

// Measuring qubit after qubit agrees with the dense state: a random outcome
// has probability 1/2 and takes one draw, a determined one has probability
// 1 and takes none, and the stabilizers fix the collapsed state.
TEST(Tableau, MeasurementFollowsTheDenseState) {
  std::mt19937_64 rng(21);
  for (int trial = 0; trial < 12; ++trial) {
    const size_t n = 1 + trial % 4;
    Tableau t(n);
    std::vector<testing::Cx> psi(size_t{1} << n, 0.0);
    psi[0] = 1;
    Dense u = Dense::identity(psi.size());
    for (const CliffordOp& op : testing::random_ops(rng, n, 8 * n)) {
      t.apply(op);
      u = op_matrix(n, op) * u;
    }
    // psi = U|0…0⟩; bit q of a basis index is qubit q.
    for (size_t i = 0; i < psi.size(); ++i) psi[i] = u.at(i, 0);
    RunRng gen = RunRng::from_seed(trial), shadow = RunRng::from_seed(trial);
    for (size_t q = 0; q < n; ++q) {
      double p1 = 0;
      for (size_t i = 0; i < psi.size(); ++i) p1 += ((i >> q) & 1) ? std::norm(psi[i]) : 0;
      const uint8_t m = t.measure(q, gen);
      // For a stabilizer state p1 is 0, 1/2 or 1, and 1/2 marks the random case.
      const bool random = std::abs(p1 - 0.5) < 1e-9;
      if (random) {
        EXPECT_EQ(m, shadow.next_u32() >> 31);
      } else {
        EXPECT_NEAR(p1, m ? 1.0 : 0.0, 1e-9);
      }
      // Copying both generators compares their positions without moving them; a mismatch means
      // measure drew a different number of words than shadow.
      RunRng probe = gen, expected = shadow;
      EXPECT_EQ(probe.next_u64(), expected.next_u64());  // same stream position
      double norm = 0;
      for (size_t i = 0; i < psi.size(); ++i) {
        if (((i >> q) & 1) != m) psi[i] = 0;
        norm += std::norm(psi[i]);
      }
      for (auto& v : psi) v /= std::sqrt(norm);
      // Each stabilizer row must fix the collapsed state: S·psi = psi.
      for (size_t k = t.n; k < 2 * t.n; ++k) {
        const Dense s = row_matrix(t, k);
        for (size_t i = 0; i < psi.size(); ++i) {
          testing::Cx v = 0;
          for (size_t j = 0; j < psi.size(); ++j) v += s.at(i, j) * psi[j];
          ASSERT_LT(std::abs(v - psi[i]), 1e-9) << "trial " << trial << " qubit " << q;
        }
      }
    }
  }
}

TEST(Tableau, MeasurementDraws) {
  RunRng gen = RunRng::from_seed(4), ref = RunRng::from_seed(4);
  Tableau t(3);
  EXPECT_EQ(t.measure(1, gen), 0);
  t.apply({CliffordKind::H, 2, 0});
  const uint32_t word = ref.next_u32();
  // After H, qubit 2 is random: its outcome is the top bit of the first word, and remeasuring
  // repeats it without a draw.
  EXPECT_EQ(t.measure(2, gen), word >> 31);
  EXPECT_EQ(t.measure(2, gen), word >> 31);
  EXPECT_EQ(t.measure(0, gen), 0);
  EXPECT_EQ(gen.next_u32(), ref.next_u32());  // exactly one word was drawn
}

TEST(Tableau, IndexFaults) {
  Tableau t(3);
  RunRng gen = RunRng::from_seed(0);
  EXPECT_THROW(t.apply({CliffordKind::H, 3, 0}), FatalError);
  EXPECT_THROW(t.apply({CliffordKind::Cnot, 0, 3}), FatalError);
  EXPECT_THROW(t.prepend({CliffordKind::Cz, 5, 0}), FatalError);
  EXPECT_THROW(t.measure(3, gen), FatalError);
  // Rows run from 0 to 6 (2·3 + 1), so row 7 is past the end.
  EXPECT_THROW(t.rowsum(7, 0), FatalError);
  EXPECT_THROW(t.row_as_pauli(7), FatalError);
  EXPECT_THROW(PauliOp::x_on(3, 3), FatalError);
  EXPECT_THROW(Tableau(0).measure(0, gen), FatalError);
}

}  // namespace
}  // namespace kivo_stabilizer
