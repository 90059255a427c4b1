/*
 * Checks both Pauli expectation routines, for float and double, against dense reference matrices
 * built from 2x2 Pauli matrices. Coverage includes random small states and matrices, 13- and
 * 15-qubit states cross-checked with the one-qubit gate kernel, hand-worked named cases and the
 * order in which input errors are reported. Random inputs use fixed seeds, so any failure repeats.
 */
#include "core/pauli.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/operations.h"
#include "core/test_reference.h"

namespace kivo_core {
namespace {

using testref::CD;
using testref::Dense;

const CD kI(0.0, 1.0);

Dense pauli_matrix(uint8_t code) {
  Dense d = testref::zeros(2);
  switch (code) {
    case 0: d.a = {1.0, 0.0, 0.0, 1.0}; break;
    case 1: d.a = {0.0, 1.0, 1.0, 0.0}; break;
    // Entries are row-major, so d.a[1] = −i is row 0, column 1 of Y.
    case 2: d.a = {0.0, -kI, kI, 0.0}; break;
    default: d.a = {1.0, 0.0, 0.0, -1.0}; break;
  }
  return d;
}

// Kronecker product with qubit n-1 leftmost.
Dense pauli_operator(const std::vector<uint8_t>& codes) {
  Dense p = testref::identity(1);
  // Multiplying from the highest qubit down puts qubit 0 in the rightmost factor, matching index
  // bit 0 in the code under test.
  for (size_t q = codes.size(); q-- > 0;) p = testref::kron(p, pauli_matrix(codes[q]));
  return p;
}

std::vector<uint8_t> random_codes(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> codes(n);
  for (auto& c : codes) c = static_cast<uint8_t>(rng() % 4);
  return codes;
}

template <class F>
class PauliTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(PauliTest, Precisions);

// <ψ|P|ψ> from the dense operator, on unnormalised random states. Single
// precision amplitudes are widened and summed in double, so both precisions
// meet the same tight tolerance.
TYPED_TEST(PauliTest, StateMatchesDenseOperator) {
  using F = TypeParam;
  std::mt19937_64 rng(11);
  for (uint64_t n = 1; n <= 6; ++n) {
    for (int trial = 0; trial < 12; ++trial) {
      const StateVector<F> s = testref::random_state<F>(rng, n);
      const auto codes = random_codes(rng, n);
      const auto psi = testref::widen(testref::amps(s));
      const auto p_psi = testref::apply(pauli_operator(codes), psi);
      CD want = 0.0;
      // want is Σ conj(ψ_i)·(Pψ)_i, computed from the dense operator in double.
      for (size_t i = 0; i < psi.size(); ++i) want += std::conj(psi[i]) * p_psi[i];
      const CD got = expectation_pauli_term<F>(s, codes);
      EXPECT_NEAR(got.real(), want.real(), 1e-12) << "n=" << n << " trial=" << trial;
      EXPECT_NEAR(got.imag(), want.imag(), 1e-12) << "n=" << n << " trial=" << trial;
    }
  }
}

// Tr(ρP) of arbitrary (not Hermitian) matrices: the imaginary part is kept.
TYPED_TEST(PauliTest, DensityMatchesDenseOperator) {
  using F = TypeParam;
  std::mt19937_64 rng(12);
  for (uint64_t n = 1; n <= 4; ++n) {
    for (int trial = 0; trial < 8; ++trial) {
      const uint64_t dim = uint64_t{1} << n;
      const auto rho = testref::random_vector<F>(rng, dim * dim);
      const auto codes = random_codes(rng, n);
      const Dense p = pauli_operator(codes);
      CD want = 0.0;
      for (uint64_t r = 0; r < dim; ++r)
        for (uint64_t c = 0; c < dim; ++c) want += CD(rho[r * dim + c]) * p.at(c, r);
      const CD got = expectation_pauli_term_density<F>(rho, n, codes);
      EXPECT_NEAR(got.real(), want.real(), 1e-12);
      EXPECT_NEAR(got.imag(), want.imag(), 1e-12);
    }
  }
}

// Above the parallel threshold: compared with <ψ|Pψ> where Pψ is formed by
// applying the Pauli matrices qubit by qubit with the one-qubit kernel, and
// repeated calls give the same bits.
TEST(PauliParallel, LargeStatesMatchAppliedOperator) {
  std::mt19937_64 rng(13);
  // With 2^13 amplitudes the chunk rule gives chunk = 4096 and 2 chunks; with 2^15 it gives 8
  // chunks.
  for (uint64_t n : {13, 15}) {
    const StateVectorF32 s32 = testref::random_state<float>(rng, n);
    StateVectorF64 s = StateVectorF64::new_state(n);
    // The double state holds exactly the float amplitudes, so both precisions share one expected
    // value.
    std::copy(s32.amplitudes.begin(), s32.amplitudes.end(), s.amplitudes.begin());
    for (int trial = 0; trial < 4; ++trial) {
      const auto codes = random_codes(rng, n);
      StateVectorF64 p_psi = s;
      for (uint64_t q = 0; q < n; ++q) {
        const Dense m = pauli_matrix(codes[q]);
        apply_single_qubit_gate<double>(p_psi, {m.a[0], m.a[1], m.a[2], m.a[3]}, q);
      }
      // Accumulating in long double keeps the reference's own rounding well below the tolerance.
      std::complex<long double> want = 0.0L;
      for (size_t i = 0; i < s.amplitudes.size(); ++i) {
        want += std::complex<long double>(std::conj(s.amplitudes[i]) * p_psi.amplitudes[i]);
      }
      // Tolerance grows with length; for n = 13 it is 8192·1e-13, about 8.2e-10.
      const double scale = static_cast<double>(s.amplitudes.size());
      for (const CD got : {expectation_pauli_term<double>(s, codes), expectation_pauli_term<float>(s32, codes)}) {
        EXPECT_NEAR(got.real(), static_cast<double>(want.real()), 1e-13 * scale);
        EXPECT_NEAR(got.imag(), static_cast<double>(want.imag()), 1e-13 * scale);
      }
      const CD again = expectation_pauli_term<double>(s, codes);
      const CD first = expectation_pauli_term<double>(s, codes);
      // Comparing raw bytes requires identical bits, not just closeness, across repeated calls.
      EXPECT_EQ(std::memcmp(&again, &first, sizeof(CD)), 0);
    }
  }
}

TEST(PauliNamedCases, SmallStates) {
  const double r = std::sqrt(0.5);
  struct Case {
    std::string name;
    std::vector<CD> amps;
    std::vector<uint8_t> codes;
    CD want;
  };
  const std::vector<Case> cases = {
      {"identity, squared norm 4", {{2, 0}, {0, 0}}, {0}, 4.0},
      {"Z on |1>", {0.0, 1.0}, {3}, -1.0},
      {"X on |+>", {r, r}, {1}, 1.0},
      {"Y on (1, i)/sqrt2", {r, CD(0, r)}, {2}, 1.0},
      {"Y on (1, -i)/sqrt2", {r, CD(0, -r)}, {2}, -1.0},
      {"YY on |00>", {1.0, 0.0, 0.0, 0.0}, {2, 2}, 0.0},
      {"YY on Bell", {r, 0.0, 0.0, r}, {2, 2}, -1.0},
      {"Z on qubit 0 in |1>, X on qubit 1 in |+>", {0.0, r, 0.0, r}, {3, 1}, -1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateVectorF64 s = StateVectorF64::new_state(c.codes.size());
    std::copy(c.amps.begin(), c.amps.end(), s.amplitudes.begin());
    const CD got = expectation_pauli_term<double>(s, c.codes);
    EXPECT_NEAR(got.real(), c.want.real(), 1e-15);
    EXPECT_NEAR(got.imag(), c.want.imag(), 1e-15);
  }
  // Y on the density matrix of (1, i)/sqrt2.
  const std::vector<CD> rho = {0.5, CD(0, -0.5), CD(0, 0.5), 0.5};
  const CD got = expectation_pauli_term_density<double>(rho, 1, std::vector<uint8_t>{2});
  EXPECT_NEAR(got.real(), 1.0, 1e-15);
  EXPECT_NEAR(got.imag(), 0.0, 1e-15);
}

TEST(PauliErrors, LengthBeforeCode) {
  const StateVectorF64 s = StateVectorF64::new_state(3);
  // 64 entries is 4^3, so the density shape check would pass and only the code checks can fail.
  const std::vector<CD> rho(64);
  using B = std::vector<uint8_t>;
  EXPECT_TRUE(testref::fails_with([&] { expectation_pauli_term<double>(s, B{0, 4, 1}); },
                                  "invalid Pauli code 4 (0=I,1=X,2=Y,3=Z)"));
  // This list has both the wrong length and the bad code 9; the expected message is the length
  // one, because length is checked first.
  EXPECT_TRUE(testref::fails_with([&] { expectation_pauli_term<double>(s, B{0, 0, 0, 9}); },
                                  "expectation_pauli_term: paulis 길이 (4) 는 n_qubits (3) 와 같아야 함"));
  EXPECT_TRUE(testref::fails_with([&] { expectation_pauli_term_density<double>(rho, 3, B{255, 0, 0}); },
                                  "invalid Pauli code 255 (0=I,1=X,2=Y,3=Z)"));
  EXPECT_TRUE(testref::fails_with([&] { expectation_pauli_term_density<double>(rho, 3, B{7, 0}); },
                                  "expectation_pauli_term_density: paulis 길이 (2) 는 n_qubits (3) 와 같아야 함"));
}

}  // namespace
}  // namespace kivo_core
