// Two-site updates and canonical forms, against a dense reference.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "mps/mps.h"
#include "mps/mps_test_util.h"

namespace kivo_mps {
namespace {

using testutil::CD;
using testutil::Dense;
using testutil::fatal_message;

// Sum over p, b of A[l][p][b]·conj(A[l'][p][b]) (right) or over a, p of
// conj(A[a][p][l])·A[a][p][l'] (left) is the identity within tol.
template <class F>
bool orthonormal(const Tensor3<F>& t, bool right, double tol) {
  const size_t d = right ? t.left : t.right;
  for (size_t x = 0; x < d; ++x) {
    for (size_t y = 0; y < d; ++y) {
      std::complex<double> acc = 0;
      if (right) {
        for (size_t c = 0; c < 2 * t.right; ++c)
          acc += std::complex<double>(t.data[x * 2 * t.right + c]) * std::conj(std::complex<double>(t.data[y * 2 * t.right + c]));
      } else {
        for (size_t r = 0; r < 2 * t.left; ++r)
          acc += std::conj(std::complex<double>(t.data[r * t.right + x])) * std::complex<double>(t.data[r * t.right + y]);
      }
      if (std::abs(acc - (x == y ? 1.0 : 0.0)) > tol) return false;
    }
  }
  return true;
}

template <class F>
void expect_centre_holds(const Mps<F>& m, double tol) {
  ASSERT_TRUE(m.center.has_value());
  for (size_t k = 0; k < m.n_qubits; ++k) {
    if (k != *m.center) {
      EXPECT_TRUE(orthonormal(m.tensors[k], k > *m.center, tol)) << "site " << k;
    }
  }
}

template <class F>
class UpdateTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(UpdateTest, Precisions);

// Random one- and two-site gates on 7 qubits, in the exact and in the
// truncating regime (a cap that never binds), against the dense reference;
// canonical forms keep the state.
TYPED_TEST(UpdateTest, RandomCircuitMatchesDense) {
  using F = TypeParam;
  const double tol = std::is_same_v<F, float> ? 1e-4 : 1e-10;
  for (size_t cap : {size_t{64}, size_t{8}}) {
    SCOPED_TRACE(testing::Message() << "cap " << cap);
    std::mt19937_64 rng(5 + cap);
    Mps<F> m = Mps<F>::with_threshold(7, cap, 0.0);
    Dense d(7);
    for (int step = 0; step < 60; ++step) {
      const size_t j = rng() % 6;
      if (rng() % 3 == 0) {
        const Gate2 g = testutil::random_gate2(rng);
        m.apply_one_qubit(g, j);
        d.apply1(g, j);
      } else {
        const Gate4 g = testutil::random_gate4(rng);
        m.apply_two_qubit_adjacent(g, j);
        d.apply2(g, j, j + 1);
        EXPECT_EQ(m.center.has_value(), cap == 8);
      }
    }
    EXPECT_LT(testutil::max_diff(m.statevector(), d.amp), tol);
    EXPECT_NEAR(m.truncation_error_sum, 0.0, tol);
    EXPECT_LE(m.observed_max_bond_dim(), 8u);
    for (size_t c : {size_t{3}, size_t{0}, size_t{6}, size_t{2}}) {
      m.canonicalize_center(c);
      expect_centre_holds(m, 10 * tol);
    }
    m.right_canonicalize_inner(0.0);
    expect_centre_holds(m, 10 * tol);
    EXPECT_LT(testutil::max_diff(m.statevector(), d.amp), tol);
  }
}

TEST(TwoSite, CaseChoiceAndRange) {
  Mps<double> m = Mps<double>::with_threshold(2, 4, 0.0);
  m.apply_two_qubit_adjacent(testutil::cnot_low_control(), 0);
  EXPECT_FALSE(m.center.has_value());  // 4 >= 2^(1+1): exact case
  Mps<double> t = Mps<double>::with_threshold(2, 3, -0.0);
  t.apply_two_qubit_adjacent(testutil::cnot_low_control(), 0);
  EXPECT_EQ(t.center, std::optional<size_t>(1));  // cap 3: truncating case
  Mps<double> big = Mps<double>::with_threshold(126, ~size_t{0}, 0.0);
  big.apply_two_qubit_adjacent(testutil::cnot_low_control(), 5);
  EXPECT_EQ(big.center, std::optional<size_t>(6));
  EXPECT_EQ(fatal_message([&] { m.apply_two_qubit_adjacent(testutil::cnot_low_control(), 1); }),
            "apply_two_qubit_adjacent: q0=1 q1=2 out of range for 2 qubits (Stage 1 supports only adjacent sites)");
  EXPECT_EQ(fatal_message([&] { m.contract_two_site_block(1); }),
            "contract_two_site_block: q0=1 q1=2 out of range for 2 qubits");
}

TEST(TwoSite, BellPairWithAndWithoutCap) {
  for (size_t cap : {size_t{2}, size_t{1}}) {
    Mps<double> m = Mps<double>::with_threshold(2, cap, 0.0);
    m.apply_one_qubit(testutil::hadamard(), 0);
    m.apply_two_qubit_adjacent(testutil::cnot_low_control(), 0);
    EXPECT_EQ(m.tensor_dims(0).second, cap);
    if (cap == 2) {
      EXPECT_EQ(m.truncation_error_sum, 0.0);
      EXPECT_NEAR(m.norm_squared(), 1.0, 1e-14);
    } else {
      EXPECT_NEAR(m.truncation_error_sum, 0.5, 1e-14);
      EXPECT_NEAR(m.norm_squared(), 0.5, 1e-14);
    }
  }
}

TEST(TwoSite, IdentityKeepsZeroValueOrDropsIt) {
  Gate4 id{};
  for (size_t i = 0; i < 4; ++i) id[i * 5] = 1;
  Mps<double> m = Mps<double>::with_threshold(3, 2, 0.0);
  m.apply_two_qubit_adjacent(id, 0);
  EXPECT_EQ(m.tensor_dims(0).second, 2u);
  EXPECT_EQ(m.truncation_error_sum, 0.0);
  Mps<double> t = Mps<double>::with_threshold(3, 2, 0.5);
  t.apply_two_qubit_adjacent(id, 0);
  EXPECT_EQ(t.tensor_dims(0).second, 1u);
}

TEST(TwoSite, GateAppliedToBlockAndLayout) {
  // A 2-site block with L = 1, R = 1 from |10> (site 0 = 1): the gate's
  // index 1 is (p, p') = (1, 0).
  Mps<double> m = Mps<double>::with_threshold(2, 4, 0.0);
  m.apply_one_qubit(pauli_2x2(1), 0);
  const auto blk = m.contract_two_site_block(0);
  EXPECT_EQ(blk.data, (std::vector<CD>{0, 0, 1, 0}));  // (p, p') = (1, 0) at 2p + p'
  const auto gated = apply_gate_to_block<double>(blk.data, 1, 1, testutil::cnot_low_control());
  EXPECT_EQ(gated, (std::vector<CD>{0, 0, 0, 1}));
}

TEST(Canonical, EdgeCases) {
  Mps<double> one = Mps<double>::with_threshold(1, 4, 0.0);
  one.canonicalize_center(0);
  EXPECT_EQ(one.center, std::optional<size_t>(0));
  one.center.reset();
  one.right_canonicalize_inner(0.5);
  EXPECT_EQ(one.center, std::optional<size_t>(0));
  EXPECT_EQ(one.truncation_error_sum, 0.0);

  Mps<double> m = Mps<double>::with_threshold(4, 4, 0.0);
  m.canonicalize_center(2);
  EXPECT_EQ(m.center, std::optional<size_t>(2));
  EXPECT_EQ(m.observed_max_bond_dim(), 1u);
  EXPECT_EQ(m.truncation_error_sum, 0.0);
  EXPECT_EQ(fatal_message([&] { m.canonicalize_center(4); }), "canonicalize_center: c out of range");
  EXPECT_EQ(fatal_message([&] { m.left_normalize_site(3); }), "left_normalize_site: j+1 out of range");
  EXPECT_EQ(fatal_message([&] { m.right_normalize_site(4); }), "right_normalize_site: j out of range");

  // Zero singular values are kept at threshold 0: a rank-1 site of bond 2
  // keeps bond 2; a 2 x 4 site shrinks its right bond to 2.
  Mps<double> r = Mps<double>::with_threshold(2, 4, 0.0);
  r.set_tensor(0, 1, 2, {1, 0, 0, 0});
  r.set_tensor(1, 2, 1, {1, 0, 0, 0});
  EXPECT_EQ(r.left_normalize_site(0).size(), 2u);
  EXPECT_EQ(r.tensor_dims(0).second, 2u);
  Mps<double> w = Mps<double>::with_threshold(2, 4, 0.0);
  w.set_tensor(0, 1, 4, {1, 0, 0, 0, 0, 1, 0, 0});
  w.set_tensor(1, 4, 1, {1, 0, 0, 1, 0, 0, 0, 0});
  w.left_normalize_site(0);
  EXPECT_EQ(w.tensor_dims(0).second, 2u);
  EXPECT_NEAR(w.norm_squared(), 2.0, 1e-14);
}

TEST(Canonical, ThresholdSweepKeepsOneValueAndCountsTheRest) {
  std::mt19937_64 rng(2);
  Mps<double> m = Mps<double>::with_threshold(4, 16, 0.0);
  for (int i = 0; i < 3; ++i) {
    for (size_t j = 0; j < 3; ++j) m.apply_two_qubit_adjacent(testutil::random_gate4(rng), j);
  }
  const double before = m.norm_squared();
  m.right_canonicalize_inner(0.0);
  EXPECT_NEAR(m.norm_squared(), before, 1e-12);
  EXPECT_EQ(m.truncation_error_sum, 0.0);
  m.right_canonicalize_inner(10.0);
  EXPECT_EQ(m.observed_max_bond_dim(), 1u);
  EXPECT_GT(m.truncation_error_sum, 0.0);

  // A right-canonical Bell pair: site 1 has the singular values 1, 1; a
  // threshold above both keeps one and adds 1 (the weight is not
  // normalised by the state's norm).
  Mps<double> b = Mps<double>::with_threshold(2, 4, 0.0);
  b.apply_one_qubit(testutil::hadamard(), 0);
  b.apply_two_qubit_adjacent(testutil::cnot_low_control(), 0);
  b.right_canonicalize_inner(0.0);
  b.right_canonicalize_inner(10.0);
  EXPECT_NEAR(b.truncation_error_sum, 1.0, 1e-14);
  EXPECT_NEAR(b.norm_squared(), 0.5, 1e-14);
  EXPECT_EQ(b.center, std::optional<size_t>(0));
}

// The weight dropped at one cut equals the tail of the Schmidt spectrum of
// the dense state across that cut.
TEST(Truncation, OneCutMatchesTheSchmidtTail) {
  std::mt19937_64 rng(9);
  Dense d(4);
  Mps<double> exact = Mps<double>::with_threshold(4, 64, 0.0);
  for (int layer = 0; layer < 4; ++layer) {
    for (size_t j = layer % 2; j < 3; j += 2) {
      const Gate4 g = testutil::random_gate4(rng);
      exact.apply_two_qubit_adjacent(g, j);
      d.apply2(g, j, j + 1);
    }
  }
  // Schmidt values across the middle cut: singular values of the 4 x 4
  // matrix M[low 2 bits][high 2 bits].
  std::vector<CD> mat(16);
  for (size_t i = 0; i < 16; ++i) mat[(i & 3) * 4 + (i >> 2)] = d.amp[i];
  const auto sv = CpuSvdProvider<double>().thin_svd(mat, 4, 4, 0.0, 4);
  // Move the centre next to the cut and apply the identity with cap 2.
  exact.max_bond_dim = 2;
  Gate4 id{};
  for (size_t i = 0; i < 4; ++i) id[i * 5] = 1;
  exact.apply_two_qubit_adjacent(id, 1);
  EXPECT_NEAR(exact.truncation_error_sum, sv.s[2] * sv.s[2] + sv.s[3] * sv.s[3], 1e-12);
  EXPECT_NEAR(exact.norm_squared(), sv.s[0] * sv.s[0] + sv.s[1] * sv.s[1], 1e-12);
}

}  // namespace
}  // namespace kivo_mps
