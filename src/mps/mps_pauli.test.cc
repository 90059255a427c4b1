/*
 * Checks the Pauli routines against a dense statevector that gets the same gates as the MPS.
 * Random five-qubit states are built from brickwork layers of random two-qubit gates. Expectations
 * are tested at float and double precision, and rotations on strings chosen to reach every path,
 * including the bond cap and final centre of the wide path. Error messages are compared verbatim
 * through fatal_message. Spectra and the Rényi-2 entropy are checked on product, Bell and zero
 * blocks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "mps/mps.h"
#include "mps/mps_test_util.h"

namespace kivo_mps {
namespace {

using testutil::CD;
using testutil::Dense;
using testutil::fatal_message;

// P|ψ⟩ on the dense reference.
Dense apply_pauli(Dense d, const std::vector<uint8_t>& codes) {
  // Code index q acts on dense qubit q, matching MPS site q.
  for (size_t q = 0; q < codes.size(); ++q) {
    if (codes[q] != 0) d.apply1(pauli_2x2(codes[q]), q);
  }
  return d;
}

// b is conjugated, so inner(P|ψ⟩, |ψ⟩) is ⟨ψ|P|ψ⟩.
CD inner(const Dense& a, const Dense& b) {  // ⟨b|a⟩
  CD s = 0;
  for (size_t i = 0; i < a.amp.size(); ++i) s += std::conj(b.amp[i]) * a.amp[i];
  return s;
}

template <class F>
std::pair<Mps<F>, Dense> random_state(size_t n, uint64_t seed, size_t cap = 64) {
  std::mt19937_64 rng(seed);
  Mps<F> m = Mps<F>::with_threshold(n, cap, 0.0);
  Dense d(n);
  for (int layer = 0; layer < 4; ++layer) {
    for (size_t j = layer % 2; j + 1 < n; j += 2) {
      const Gate4 g = testutil::random_gate4(rng);
      m.apply_two_qubit_adjacent(g, j);
      d.apply2(g, j, j + 1);
    }
  }
  return {std::move(m), std::move(d)};
}

template <class F>
class PauliTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(PauliTest, Precisions);

TYPED_TEST(PauliTest, ExpectationMatchesDense) {
  using F = TypeParam;
  const double tol = std::is_same_v<F, float> ? 1e-5 : 1e-12;
  auto [m, d] = random_state<F>(5, 3);
  std::mt19937_64 rng(1);
  for (int t = 0; t < 20; ++t) {
    std::vector<uint8_t> codes(5);
    for (auto& c : codes) c = static_cast<uint8_t>(rng() % 4);
    // The state is not normalized, so both sides carry the same norm.
    const CD want = inner(apply_pauli(d, codes), d);
    const CD got = m.expectation_pauli(codes);
    EXPECT_NEAR(got.real(), want.real(), 10 * tol);
    EXPECT_NEAR(got.imag(), want.imag(), 10 * tol);
  }
  const std::vector<uint8_t> none(5, 0);
  // The all-identity string reduces to the squared norm.
  EXPECT_NEAR(m.expectation_pauli(none).real(), m.norm_squared(), 10 * tol);
  // Code 4 at site 1 trips the per-site check rather than the length check.
  EXPECT_EQ(fatal_message([&] { m.expectation_pauli(std::vector<uint8_t>{0, 4, 0, 0, 0}); }),
            "invalid Pauli code 4 (0=I,1=X,2=Y,3=Z)");
  EXPECT_EQ(fatal_message([&] { m.expectation_pauli(std::vector<uint8_t>{0, 0}); }),
            "assertion `left == right` failed: expectation_pauli: paulis len must equal n_qubits\n  left: 2\n right: 5");
}

TEST(Pauli, ExpectationOnSimpleStates) {
  Mps<double> m = Mps<double>::with_threshold(2, 4, 0.0);
  // On |00⟩, Z on site 0 gives 1, while X and Y give 0.
  EXPECT_EQ(m.expectation_pauli(std::vector<uint8_t>{3, 0}), CD(1));
  EXPECT_EQ(m.expectation_pauli(std::vector<uint8_t>{0, 1}), CD(0));
  EXPECT_EQ(m.expectation_pauli(std::vector<uint8_t>{2, 0}), CD(0));
  m.apply_one_qubit({2, 0, 0, 2}, 1);  // squared norm 4
  EXPECT_EQ(m.expectation_pauli(std::vector<uint8_t>{3, 0}), CD(4));
}

// exp(−iθ/2·P) on the dense reference.
Dense rotate(const Dense& d, const std::vector<uint8_t>& codes, double theta) {
  // exp(−iθ/2·P)|ψ⟩ = c·|ψ⟩ − i·s·P|ψ⟩.
  const Dense p = apply_pauli(d, codes);
  Dense out = d;
  const double c = std::cos(theta / 2);
  const double s = std::sin(theta / 2);
  for (size_t i = 0; i < out.amp.size(); ++i) out.amp[i] = c * d.amp[i] + CD(0, -s) * p.amp[i];
  return out;
}

TEST(Pauli, RotationPathsMatchDense) {
  // The strings hit the phase, single-site and adjacent paths, and the wide path for a separated
  // pair, a full string and qubits 1 and 4.
  const std::vector<std::vector<uint8_t>> strings = {
      {0, 0, 0, 0, 0}, {0, 2, 0, 0, 0}, {0, 1, 3, 0, 0}, {3, 0, 1, 0, 0}, {1, 2, 3, 1, 2}, {0, 3, 0, 0, 2}};
  for (const auto& codes : strings) {
    // Each string starts from the same fresh state because the rotation mutates m.
    auto [m, d] = random_state<double>(5, 6);
    const double theta = 0.7;
    const size_t bonds_before = m.observed_max_bond_dim();
    m.apply_pauli_rotation(codes, theta);
    EXPECT_LT(testutil::max_diff(m.statevector(), rotate(d, codes, theta).amp), 1e-11);
    std::vector<size_t> support;
    for (size_t q = 0; q < codes.size(); ++q) {
      if (codes[q] != 0) support.push_back(q);
    }
    if (support.empty()) {
      EXPECT_EQ(m.observed_max_bond_dim(), bonds_before);
    }
    const bool wide = support.size() > 2 || (support.size() == 2 && support[1] != support[0] + 1);
    if (wide) {
      // The wide path leaves the centre at the last site, 4 for five qubits.
      EXPECT_EQ(m.center, std::optional<size_t>(4));
    }
  }
  Mps<double> one = Mps<double>::with_threshold(1, 2, 0.0);
  // θ = π with X turns |0⟩ into −i|1⟩.
  one.apply_pauli_rotation(std::vector<uint8_t>{1}, std::numbers::pi);
  const auto v = one.statevector();
  EXPECT_NEAR(std::abs(v[0]), 0.0, 1e-15);
  EXPECT_NEAR(std::abs(v[1] - CD(0, -1)), 0.0, 1e-15);
}

TEST(Pauli, RotationChecksAndCap) {
  Mps<double> m = Mps<double>::with_threshold(3, 2, 0.0);
  EXPECT_EQ(fatal_message([&] { m.apply_pauli_rotation(std::vector<uint8_t>{0, 4, 0}, 1.0); }),
            "apply_pauli_rotation: pauli codes must be in 0..=3");
  EXPECT_EQ(fatal_message([&] { m.apply_pauli_rotation(std::vector<uint8_t>{0}, 1.0); }),
            "assertion `left == right` failed: apply_pauli_rotation: paulis len must equal n_qubits\n  left: 1\n right: 3");
  // ZZ on qubits 0 and 2 of |000>: a phase, by the wide path, within the cap.
  m.apply_pauli_rotation(std::vector<uint8_t>{3, 0, 3}, 0.4);
  // ZZ has eigenvalue +1 on |000⟩, so the amplitude becomes e^(−i·0.2) = polar(1, −0.2).
  EXPECT_LE(m.observed_max_bond_dim(), 2u);
  EXPECT_EQ(m.center, std::optional<size_t>(2));
  EXPECT_NEAR(std::abs(m.statevector()[0] - std::polar(1.0, -0.2)), 0.0, 1e-14);
}

TEST(Pauli, SpectraAndRenyi) {
  Mps<double> m = Mps<double>::with_threshold(2, 4, 0.0);
  const auto blk = m.contract_two_site_block(0);
  Gate4 id{};
  for (size_t i = 0; i < 4; ++i) id[i * 5] = 1;
  // The block of |00⟩ has left = right = 1; identity keeps it a product state with spectrum {1,
  // 0}.
  EXPECT_EQ(m.spectrum_after_gate(blk.data, 1, 1, id), (std::vector<double>{1, 0}));
  // CNOT·(H ⊗ I) makes a Bell pair from |00>.
  Gate4 bell{};
  // Column 0 (input |00⟩) gets h at rows 0 and 3, giving (|00⟩ + |11⟩)/√2 under index 2·bit1 +
  // bit0.
  const double h = 1 / std::sqrt(2.0);
  bell[0 * 4 + 0] = bell[0 * 4 + 1] = h;
  bell[3 * 4 + 0] = h;
  bell[3 * 4 + 1] = -h;
  bell[2 * 4 + 2] = bell[2 * 4 + 3] = h;
  bell[1 * 4 + 2] = h;
  bell[1 * 4 + 3] = -h;
  const auto s = m.spectrum_after_gate(blk.data, 1, 1, bell);
  EXPECT_NEAR(s[0], h, 1e-15);
  EXPECT_NEAR(s[1], h, 1e-15);
  // A zero block returns zeros without dividing by a zero norm.
  EXPECT_EQ(m.spectrum_after_gate(std::vector<CD>(4), 1, 1, id), (std::vector<double>{0, 0}));

  EXPECT_EQ(renyi2_from_spectrum({}), 0.0);
  EXPECT_EQ(renyi2_from_spectrum(std::vector<double>{0, 0}), 0.0);
  EXPECT_EQ(renyi2_from_spectrum(std::vector<double>{1}), 0.0);
  EXPECT_NEAR(renyi2_from_spectrum(std::vector<double>{h, h}), std::log(2.0), 1e-15);
}

}  // namespace
}  // namespace kivo_mps
