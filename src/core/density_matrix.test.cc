#include "core/density_matrix.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/gates.h"
#include "core/test_density.h"
#include "core/test_reference.h"

namespace kivo_core {
namespace {

using testref::CD;
using testref::Dense;
using testdm::adjoint;
using testdm::dense_of;
using testdm::entries;
using testdm::random_matrix;
using testdm::tolerance;

template <class F>
class DensityMatrixTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(DensityMatrixTest, Precisions);

template <class F>
std::vector<CD> widen(const std::vector<std::complex<F>>& v) {
  return {v.begin(), v.end()};
}

template <class F>
std::vector<std::complex<F>> conj_all(std::vector<std::complex<F>> v) {
  for (auto& z : v) z = std::conj(z);
  return v;
}

// One kernel: a 2^k matrix on `targets` where `controls` are 1, or a
// controlled swap.
struct KernelCase {
  std::vector<uint64_t> targets;
  std::vector<uint64_t> controls;
  bool swap = false;
};

template <class F>
void apply_case(DensityMatrix<F>& m, const KernelCase& c, const std::vector<std::complex<F>>& u) {
  if (c.swap) {
    apply_controlled_swap(m, c.controls[0], c.targets[0], c.targets[1]);
  } else if (c.targets.size() == 2) {
    Matrix4<F> u4;
    std::copy(u.begin(), u.end(), u4.begin());
    apply_unitary_2q(m, u4, c.targets[0], c.targets[1]);
  } else {
    Matrix2<F> u2;
    std::copy(u.begin(), u.end(), u2.begin());
    if (c.controls.empty()) apply_unitary_1q(m, u2, c.targets[0]);
    if (c.controls.size() == 1) apply_controlled_1q(m, u2, c.controls[0], c.targets[0]);
    if (c.controls.size() == 2) apply_doubly_controlled_1q(m, u2, c.controls[0], c.controls[1], c.targets[0]);
  }
}

template <class F>
std::vector<std::complex<F>> swap_matrix() {
  std::vector<std::complex<F>> s(16);
  s[0] = s[6] = s[9] = s[15] = F(1);
  return s;
}

const std::vector<KernelCase> kCases = {
    {{1}, {}}, {{0}, {}}, {{2}, {}},
    {{0, 2}, {}}, {{2, 0}, {}}, {{1, 2}, {}},
    {{2}, {0}}, {{0}, {2}},
    {{1}, {2, 0}}, {{0}, {1, 2}},
    {{1, 2}, {0}, true}, {{2, 0}, {1}, true},
};

// Each kernel against U ρ U† with the full operator; random (not unitary,
// not Hermitian) matrices, so every entry of the map is exercised.
TYPED_TEST(DensityMatrixTest, KernelsConjugateByTheFullOperator) {
  using F = TypeParam;
  std::mt19937_64 rng(11);
  const uint64_t n = 3;
  for (const KernelCase& c : kCases) {
    const uint64_t d = uint64_t{1} << c.targets.size();
    const auto u = c.swap ? swap_matrix<F>() : testref::random_vector<F>(rng, d * d);
    DensityMatrix<F> m = random_matrix<F>(rng, n);
    const Dense rho = dense_of(m);
    apply_case(m, c, u);
    Dense full = testref::embed(widen(u), c.targets, n);
    if (!c.controls.empty()) full = testref::controlled(testref::embed(widen(u), c.targets, n), c.controls, n);
    const Dense want = testref::matmul(testref::matmul(full, rho), adjoint(full));
    EXPECT_TRUE(testref::near(entries(m), want.a,
                              tolerance<F>() * 20))
        << "targets " << c.targets[0] << " controls " << c.controls.size();
  }
}

// Bit for bit the row pass (U on the row qubits) followed by the column pass
// (conj(U) on the column qubits), each entry the plain sum of products in
// increasing local index; at 7 qubits the kernels run on the pool.
TYPED_TEST(DensityMatrixTest, KernelsAreTheRowPassThenTheColumnPass) {
  using F = TypeParam;
  std::mt19937_64 rng(5);
  for (uint64_t n : {3u, 7u}) {
    for (KernelCase c : kCases) {
      for (auto& t : c.targets) t = t * (n - 1) / 2;  // spread over the register
      for (auto& t : c.controls) t = t * (n - 1) / 2;
      const uint64_t d = uint64_t{1} << c.targets.size();
      auto u = c.swap ? swap_matrix<F>() : testref::random_vector<F>(rng, d * d);
      DensityMatrix<F> m = random_matrix<F>(rng, n);
      std::vector<std::complex<F>> v(m.data.begin(), m.data.end());
      apply_case(m, c, u);
      auto shifted = [n](std::vector<uint64_t> qs) {
        for (auto& q : qs) q += n;
        return qs;
      };
      std::vector<uint64_t> ts = c.targets, cs = c.controls;
      if (c.swap) {  // the swap as a 2x2 permutation matrix where ctrl is 1
        ts = {c.targets[0], c.targets[1]};
      }
      testref::rule_apply(v, u, shifted(ts), shifted(cs), false);
      testref::rule_apply(v, conj_all(u), ts, cs, false);
      EXPECT_TRUE(testref::same_bits(entries(m), v))
          << "n " << n << " targets " << c.targets[0];
    }
  }
}

TYPED_TEST(DensityMatrixTest, NewMatrixIsTheZeroProjector) {
  using F = TypeParam;
  const auto m = DensityMatrix<F>::new_matrix(1);
  EXPECT_EQ(m.dim, 2u);
  EXPECT_EQ(m.n_qubits, 1u);
  EXPECT_EQ(entries(m),
            (std::vector<std::complex<F>>{F(1), F(0), F(0), F(0)}));
  EXPECT_TRUE(testref::fails_with([] { DensityMatrix<F>::new_matrix(0); }, "qubit 수는 1 이상이어야 합니다"));
  EXPECT_TRUE(testref::fails_with([] { DensityMatrix<F>::new_matrix(32); },
                                  "qubit 수 32 는 density matrix 로 표현 불가 (usize 한계)"));
  // 4^31 entries cannot be addressed in bytes; refused before allocating.
  EXPECT_TRUE(testref::fails_with([] { DensityMatrix<F>::new_matrix(31); }, "capacity overflow"));
}

TYPED_TEST(DensityMatrixTest, SmallCases) {
  using F = TypeParam;
  const Matrix2<F> x = matrix_2x2<F>(Gate{GateKind::X, {}});
  const Matrix2<F> h = matrix_2x2<F>(Gate{GateKind::H, {}});
  auto m = DensityMatrix<F>::new_matrix(1);
  apply_unitary_1q(m, x, 0);
  EXPECT_EQ(m.data[3], std::complex<F>(1)) ;
  EXPECT_EQ(m.data[0], std::complex<F>(0));
  m = DensityMatrix<F>::new_matrix(1);
  apply_unitary_1q(m, h, 0);
  for (const auto& z : m.data) EXPECT_NEAR(std::abs(CD(z) - CD(0.5)), 0.0, 1e-6);

  // |01><01| (qubit 0 set): CNOT with control = local bit 0 on (0, 1) gives
  // |11><11|; on (1, 0) the control (qubit 1) is 0 and nothing changes.
  Matrix4<F> cnot{};
  cnot[0] = cnot[4 * 1 + 3] = cnot[4 * 2 + 2] = cnot[4 * 3 + 1] = F(1);
  auto one = [] {
    auto r = DensityMatrix<F>::new_matrix(2);
    r.data[0] = F(0);
    r.data[1 * 4 + 1] = F(1);
    return r;
  };
  m = one();
  apply_unitary_2q(m, cnot, 0, 1);
  EXPECT_EQ(m.data[3 * 4 + 3], std::complex<F>(1));
  EXPECT_EQ(m.data[1 * 4 + 1], std::complex<F>(0));
  m = one();
  apply_unitary_2q(m, cnot, 1, 0);
  EXPECT_EQ(m.data[1 * 4 + 1], std::complex<F>(1));

  // Controlled X: control qubit 1 in |0> changes nothing; in |1> it flips.
  m = one();
  apply_controlled_1q(m, x, 1, 0);
  EXPECT_EQ(m.data[1 * 4 + 1], std::complex<F>(1));
  m = one();
  apply_controlled_1q(m, x, 0, 1);
  EXPECT_EQ(m.data[3 * 4 + 3], std::complex<F>(1));

  // Controlled swap with control 0 set exchanges qubits 1 (|0>) and 2 (|1>)
  // in kets and bras: |101><101| -> |011><011|.
  m = DensityMatrix<F>::new_matrix(3);
  m.data[0] = F(0);
  m.data[5 * 8 + 5] = F(1);
  apply_controlled_swap(m, 0, 1, 2);
  EXPECT_EQ(m.data[3 * 8 + 3], std::complex<F>(1));
  EXPECT_EQ(m.data[5 * 8 + 5], std::complex<F>(0));
  apply_controlled_swap(m, 2, 0, 1);  // control qubit 2 is 0 now
  EXPECT_EQ(m.data[3 * 8 + 3], std::complex<F>(1));
}

TYPED_TEST(DensityMatrixTest, ArgumentChecksComeFirst) {
  using F = TypeParam;
  auto m = DensityMatrix<F>::new_matrix(2);
  const auto before = entries(m);
  const Matrix2<F> u{};
  const Matrix4<F> u4{};
  EXPECT_TRUE(testref::fails_with([&] { apply_unitary_1q(m, u, 2); },
                                  "apply_unitary_1q: target 2 가 범위 벗어남 (n_qubits=2)"));
  const std::string two = "assertion failed: q0 < self.n_qubits && q1 < self.n_qubits && q0 != q1";
  EXPECT_TRUE(testref::fails_with([&] { apply_unitary_2q(m, u4, 1, 1); }, two));
  EXPECT_TRUE(testref::fails_with([&] { apply_unitary_2q(m, u4, 0, 2); }, two));
  const std::string ctrl = "assertion failed: ctrl != tgt && ctrl < self.n_qubits && tgt < self.n_qubits";
  EXPECT_TRUE(testref::fails_with([&] { apply_controlled_1q(m, u, 0, 0); }, ctrl));
  EXPECT_TRUE(testref::fails_with([&] { apply_controlled_1q(m, u, 5, 0); }, ctrl));
  // A repeated qubit is reported before an index out of range.
  EXPECT_TRUE(testref::fails_with([&] { apply_doubly_controlled_1q(m, u, 7, 7, 0); },
                                  "assertion failed: c1 != c2 && c1 != tgt && c2 != tgt"));
  EXPECT_TRUE(testref::fails_with(
      [&] { apply_doubly_controlled_1q(m, u, 0, 1, 2); },
      "assertion failed: c1 < self.n_qubits && c2 < self.n_qubits && tgt < self.n_qubits"));
  EXPECT_TRUE(testref::fails_with([&] { apply_controlled_swap(m, 9, 1, 9); },
                                  "assertion failed: ctrl != t1 && ctrl != t2 && t1 != t2"));
  EXPECT_TRUE(testref::fails_with(
      [&] { apply_controlled_swap(m, 0, 1, 2); },
      "assertion failed: ctrl < self.n_qubits && t1 < self.n_qubits && t2 < self.n_qubits"));
  EXPECT_EQ(entries(m), before);
}

}  // namespace
}  // namespace kivo_core
