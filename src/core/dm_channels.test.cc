#include "core/dm_channels.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/noise.h"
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
class DmChannelsTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(DmChannelsTest, Precisions);

template <class F>
DensityMatrix<F> from_dense(const Dense& d) {
  uint64_t n = 0;
  while ((uint64_t{1} << n) < d.dim) ++n;
  DensityMatrix<F> m = DensityMatrix<F>::new_matrix(n);
  for (size_t i = 0; i < d.a.size(); ++i) m.data[i] = std::complex<F>(d.a[i]);
  return m;
}

// Σ K ρ K† with each operator embedded on `targets` of n qubits.
template <class K>
Dense kraus_reference(const Dense& rho, const std::vector<K>& ops, const std::vector<uint64_t>& targets,
                      uint64_t n) {
  // The embedded operators are sparse: products skip their zero entries.
  const uint64_t dim = rho.dim;
  Dense sum = testref::zeros(dim);
  for (const K& k : ops) {
    const Dense full = testref::embed(std::vector<CD>(k.begin(), k.end()), targets, n);
    Dense left = testref::zeros(dim);  // full · ρ
    for (uint64_t r = 0; r < dim; ++r)
      for (uint64_t j = 0; j < dim; ++j)
        if (full.at(r, j) != CD(0.0))
          for (uint64_t c = 0; c < dim; ++c) left.at(r, c) += full.at(r, j) * rho.at(j, c);
    for (uint64_t c = 0; c < dim; ++c)  // (full · ρ) · full†
      for (uint64_t j = 0; j < dim; ++j)
        if (full.at(c, j) != CD(0.0))
          for (uint64_t r = 0; r < dim; ++r) sum.at(r, c) += left.at(r, j) * std::conj(full.at(c, j));
  }
  return sum;
}

template <class F, size_t N>
std::vector<std::array<std::complex<F>, N>> narrow(const std::vector<std::array<CD, N>>& ops) {
  std::vector<std::array<std::complex<F>, N>> out(ops.size());
  for (size_t k = 0; k < ops.size(); ++k)
    for (size_t i = 0; i < N; ++i) out[k][i] = std::complex<F>(ops[k][i]);
  return out;
}

template <size_t N>
std::vector<std::array<CD, N>> random_ops(std::mt19937_64& rng, size_t count) {
  std::vector<std::array<CD, N>> ops(count);
  for (auto& k : ops) {
    const auto v = testref::random_vector<double>(rng, N);
    std::copy(v.begin(), v.end(), k.begin());
  }
  return ops;
}

std::vector<NoiseChannel> builtin_channels() {
  return {NoiseChannel::bit_flip(0.2).value(),       NoiseChannel::phase_flip(0.3).value(),
          NoiseChannel::depolarizing(0.4).value(),   NoiseChannel::amplitude_damping(0.35).value(),
          NoiseChannel::phase_damping(0.6).value(),  NoiseChannel::generalized_amplitude_damping(0.3, 0.8).value()};
}

// Every built-in channel and random operator lists (not trace preserving:
// the map is checked as a linear map) on each qubit of three.
TYPED_TEST(DmChannelsTest, OneQubitChannelsMatchTheKrausSum) {
  using F = TypeParam;
  std::mt19937_64 rng(3);
  const uint64_t n = 3;
  std::vector<std::vector<std::array<CD, 4>>> lists;
  for (const NoiseChannel& ch : builtin_channels()) lists.push_back(ch.kraus_operators<double>());
  lists.push_back(random_ops<4>(rng, 1));
  lists.push_back(random_ops<4>(rng, 3));
  for (const auto& ops64 : lists) {
    const auto ops = narrow<F, 4>(ops64);
    for (uint64_t q = 0; q < n; ++q) {
      DensityMatrix<F> m = random_matrix<F>(rng, n);
      const Dense rho = dense_of(m);
      apply_kraus_1q<F>(m, ops, q);
      std::vector<std::array<CD, 4>> used;
      for (const auto& k : ops) used.push_back({CD(k[0]), CD(k[1]), CD(k[2]), CD(k[3])});
      EXPECT_TRUE(testref::near(entries(m), kraus_reference(rho, used, {q}, n).a, tolerance<F>() * 20));
    }
  }
}

// Random two-qubit operator lists with the operand order both ways.
TYPED_TEST(DmChannelsTest, TwoQubitChannelsMatchTheKrausSum) {
  using F = TypeParam;
  std::mt19937_64 rng(4);
  const uint64_t n = 3;
  for (size_t count : {1u, 2u, 5u}) {
    const auto ops = narrow<F, 16>(random_ops<16>(rng, count));
    std::vector<std::array<CD, 16>> used(ops.size());
    for (size_t k = 0; k < ops.size(); ++k)
      for (size_t i = 0; i < 16; ++i) used[k][i] = CD(ops[k][i]);
    for (auto [q0, q1] : {std::pair<uint64_t, uint64_t>{0, 2}, {2, 0}, {1, 2}}) {
      DensityMatrix<F> m = random_matrix<F>(rng, n);
      const Dense rho = dense_of(m);
      apply_kraus_2q<F>(m, ops, q0, q1);
      EXPECT_TRUE(testref::near(entries(m), kraus_reference(rho, used, {q0, q1}, n).a, tolerance<F>() * 80))
          << q0 << "," << q1;
    }
  }
  // An operator that is not symmetric under exchange gives different
  // results for (q0, q1) and (q1, q0).
  std::mt19937_64 again(9);
  const auto ops = narrow<F, 16>(random_ops<16>(again, 1));
  DensityMatrix<F> a = random_matrix<F>(again, 2);
  DensityMatrix<F> b = a;
  apply_kraus_2q<F>(a, ops, 0, 1);
  apply_kraus_2q<F>(b, ops, 1, 0);
  EXPECT_NE(entries(a), entries(b));
}

// Large matrices run on the pool; serial and parallel give the same bits,
// which a run split into independent smaller matrices cannot show, so the
// result is compared with the reference to rounding at 7 qubits.
TYPED_TEST(DmChannelsTest, LargeMatricesAgreeWithTheReference) {
  using F = TypeParam;
  std::mt19937_64 rng(8);
  const uint64_t n = 7;
  const auto ops = narrow<F, 4>(NoiseChannel::depolarizing(0.3).value().kraus_operators<double>());
  DensityMatrix<F> m = random_matrix<F>(rng, n);
  const Dense rho = dense_of(m);
  apply_kraus_1q<F>(m, ops, 5);
  std::vector<std::array<CD, 4>> used;
  for (const auto& k : ops) used.push_back({CD(k[0]), CD(k[1]), CD(k[2]), CD(k[3])});
  EXPECT_TRUE(testref::near(entries(m), kraus_reference(rho, used, {5}, n).a, tolerance<F>() * 20));
}

TYPED_TEST(DmChannelsTest, ChannelEdgeCases) {
  using F = TypeParam;
  std::mt19937_64 rng(2);
  // The identity alone leaves the matrix unchanged.
  DensityMatrix<F> m = random_matrix<F>(rng, 2);
  const auto before = entries(m);
  const std::vector<Matrix2<F>> id = {Matrix2<F>{F(1), F(0), F(0), F(1)}};
  apply_kraus_1q<F>(m, id, 1);
  EXPECT_TRUE(testref::near(entries(m), testref::widen(before), tolerance<F>()));
  // Amplitude damping with gamma 1 takes |1><1| to |0><0|.
  DensityMatrix<F> one = DensityMatrix<F>::new_matrix(1);
  one.data[0] = F(0);
  one.data[3] = F(1);
  apply_kraus_1q<F>(one, NoiseChannel::amplitude_damping(1.0).value().kraus_operators<F>(), 0);
  EXPECT_TRUE(testref::near(entries(one), {1.0, 0.0, 0.0, 0.0}, tolerance<F>()));

  // Check order; the matrix is untouched by a refused call.
  const std::vector<Matrix2<F>> none;
  const std::vector<Matrix4<F>> none4;
  const std::vector<Matrix4<F>> some4(1);
  m = random_matrix<F>(rng, 2);
  const auto kept = entries(m);
  EXPECT_TRUE(testref::fails_with([&] { apply_kraus_1q<F>(m, none, 2); },
                                  "apply_kraus_1q: target 2 가 범위 벗어남 (n_qubits=2)"));
  EXPECT_TRUE(testref::fails_with([&] { apply_kraus_1q<F>(m, none, 1); }, "apply_kraus_1q: kraus 가 비었음"));
  EXPECT_TRUE(testref::fails_with([&] { apply_kraus_2q<F>(m, none4, 5, 5); }, "apply_kraus_2q: q0 == q1 (5)"));
  EXPECT_TRUE(testref::fails_with([&] { apply_kraus_2q<F>(m, some4, 0, 2); },
                                  "apply_kraus_2q: target 범위 벗어남 (n_qubits=2)"));
  EXPECT_TRUE(testref::fails_with([&] { apply_kraus_2q<F>(m, none4, 0, 1); }, "apply_kraus_2q: kraus 가 비었음"));
  EXPECT_TRUE(testref::fails_with([&] { reset_qubit(m, 2); }, "assertion failed: q < self.n_qubits"));
  EXPECT_TRUE(testref::fails_with([&] { measure_collapse_with_uniform(m, 3, 0.5); },
                                  "assertion failed: q < self.n_qubits"));
  EXPECT_EQ(entries(m), kept);
}

TYPED_TEST(DmChannelsTest, ResetIsTheResetChannel) {
  using F = TypeParam;
  // |+><+| -> |0><0|.
  DensityMatrix<F> plus = DensityMatrix<F>::new_matrix(1);
  for (auto& z : plus.data) z = F(0.5);
  reset_qubit(plus, 0);
  EXPECT_EQ(entries(plus), (std::vector<std::complex<F>>{F(1), F(0), F(0), F(0)}));
  // Against the Kraus sum with |0><0| and |0><1| on each qubit of a random
  // three-qubit matrix.
  std::mt19937_64 rng(6);
  const std::vector<std::array<CD, 4>> ops = {{1.0, 0.0, 0.0, 0.0}, {0.0, 1.0, 0.0, 0.0}};
  for (uint64_t q = 0; q < 3; ++q) {
    DensityMatrix<F> m = random_matrix<F>(rng, 3);
    const Dense rho = dense_of(m);
    reset_qubit(m, q);
    EXPECT_TRUE(testref::near(entries(m), kraus_reference(rho, ops, {q}, 3).a, tolerance<F>()));
  }
}

TYPED_TEST(DmChannelsTest, MeasureCollapseCases) {
  using F = TypeParam;
  auto diag = [](std::vector<double> d) {
    Dense x = testref::zeros(d.size());
    for (size_t i = 0; i < d.size(); ++i) x.at(i, i) = d[i];
    return from_dense<F>(x);
  };
  DensityMatrix<F> m = diag({0.3, 0.7});
  EXPECT_EQ(measure_collapse_with_uniform(m, 0, 0.2), 0);
  EXPECT_TRUE(testref::near(entries(m), {1.0, 0.0, 0.0, 0.0}, tolerance<F>()));
  m = diag({0.3, 0.7});
  EXPECT_EQ(measure_collapse_with_uniform(m, 0, 0.5), 1);
  EXPECT_TRUE(testref::near(entries(m), {0.0, 0.0, 0.0, 1.0}, tolerance<F>()));

  m = diag({0.2, 0.3, 0.1, 0.4});
  EXPECT_EQ(measure_collapse_with_uniform(m, 0, 0.5), 1);
  const auto d = diagonal_probabilities(m);
  EXPECT_EQ(d[0], 0.0);
  EXPECT_NEAR(d[1], 0.3 / 0.7, tolerance<F>());
  EXPECT_EQ(d[2], 0.0);
  EXPECT_NEAR(d[3], 0.4 / 0.7, tolerance<F>());

  // The zero matrix gives 1 and stays zero; a trace below p0 gives 0 for
  // every draw below 1.
  m = diag({0.0, 0.0});
  EXPECT_EQ(measure_collapse_with_uniform(m, 0, 0.0), 1);
  EXPECT_EQ(entries(m), (std::vector<std::complex<F>>(4)));
  for (double u : {0.0, 0.5, 0.999}) {
    m = diag({0.5, -0.2});
    EXPECT_EQ(measure_collapse_with_uniform(m, 0, u), 0);
  }

  // Outcome 1 holds nothing, but in single precision the trace rounds from
  // 1 − 2^-25 up to 1, leaving p1 = 2^-25 by difference: a draw near 1
  // still takes outcome 0 and keeps its whole block, rescaled to trace 1.
  const double lower = 0.5 - 0x1p-25;
  m = diag({0.5, lower, 0.0, 0.0});
  EXPECT_EQ(measure_collapse_with_uniform(m, 1, 1.0 - 0x1p-53), 0);
  const std::vector<double> want = {0.5 / (0.5 + lower), lower / (0.5 + lower), 0.0, 0.0};
  const std::vector<double> kept = diagonal_probabilities(m);
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(kept[i], want[i], tolerance<F>()) << i;

  // Off-diagonal entries across the branches vanish: a random 2-qubit matrix
  // measured on qubit 1 keeps only the block of the outcome.
  std::mt19937_64 rng(1);
  m = random_matrix<F>(rng, 2);
  for (uint64_t i = 0; i < 4; ++i) m.data[i * 4 + i] = F(0.25);
  const auto before = entries(m);
  ASSERT_EQ(measure_collapse_with_uniform(m, 1, 0.9), 1);
  for (uint64_t r = 0; r < 4; ++r)
    for (uint64_t c = 0; c < 4; ++c) {
      const CD want = (r & 2) && (c & 2) ? CD(before[r * 4 + c]) / 0.5 : CD(0.0);
      EXPECT_NEAR(std::abs(CD(m.data[r * 4 + c]) - want), 0.0, tolerance<F>());
    }
}

TYPED_TEST(DmChannelsTest, DiagonalProbabilities) {
  using F = TypeParam;
  DensityMatrix<F> m = DensityMatrix<F>::new_matrix(2);
  m.data[0] = F(-1e-17);
  m.data[5] = F(1.2);
  m.data[10] = std::complex<F>(std::numeric_limits<F>::quiet_NaN(), F(0));
  m.data[15] = F(0.25);
  const auto p = diagonal_probabilities(m);
  EXPECT_EQ(p, (std::vector<double>{0.0, static_cast<double>(F(1.2)), 0.0, 0.25}));
  EXPECT_TRUE(std::isnan(density_trace(m)));
}

TEST(KrausSuperoperator, IsTheSumOfKroneckerProducts) {
  // K = [[a, b], [c, d]]: entry (c + 2r, c' + 2r') = K[r][r']·conj(K[c][c']).
  const std::vector<CD> k = {{1, 2}, {3, 0}, {0, -1}, {0.5, 0.5}};
  const auto s = kraus_superoperator(k, 2);
  ASSERT_EQ(s.size(), 16u);
  for (size_t r = 0; r < 2; ++r)
    for (size_t c = 0; c < 2; ++c)
      for (size_t r2 = 0; r2 < 2; ++r2)
        for (size_t c2 = 0; c2 < 2; ++c2)
          EXPECT_EQ(s[(c + 2 * r) * 4 + c2 + 2 * r2], k[r * 2 + r2] * std::conj(k[c * 2 + c2]));
  EXPECT_TRUE(testref::fails_with([] { kraus_superoperator(std::vector<CD>(5), 2); },
                                  "kraus_superoperator: 연산자 원소 수 5 는 4 의 배수여야 함"));
}

}  // namespace
}  // namespace kivo_core
