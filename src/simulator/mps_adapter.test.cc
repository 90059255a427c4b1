/*
 * Tests the MPS adapter in float and double by comparing every gate kind against the state-vector
 * adapter on random product states and random target orders. CountingProvider is swapped in as the
 * decomposition provider so a test can count two-site updates. From that count the tests check
 * chain lengths, matrix orientation, truncation on each chain update, and fatal errors on bad
 * qubit pairs or too few targets.
 */
#include "simulator/mps_adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>

#include "common/error.h"
#include "common/fmt.h"
#include "simulator/sv_adapters.h"

namespace kivo_simulator {
namespace {

using kivo_core::C64;
using kivo_core::Gate;
using kivo_core::GateKind;
using kivo_core::StateVector;
using kivo_mps::Mps;

// Counts the decompositions made through it.
class CountingProvider final : public kivo_mps::MpsSvdProvider<double> {
 public:
  std::string debug_text() const override { return "CountingProvider"; }
  void thin_svd_into(std::span<const std::complex<double>> a, size_t rows, size_t cols, double threshold,
                     size_t max_rank, kivo_mps::MpsSvdProviderOutput<double>& out,
                     kivo_mps::SvdWorkspace<double>& ws) const override {
    // The counter is atomic and mutable because it is updated inside a const override. The work is
    // delegated unchanged to the CPU provider.
    ++calls;
    inner.thin_svd_into(a, rows, cols, threshold, max_rank, out, ws);
  }
  mutable std::atomic<int> calls{0};
  kivo_mps::CpuSvdProvider<double> inner;
};

template <class F>
double max_diff(const std::vector<std::complex<F>>& a, const StateVector<F>& b) {
  double d = 0;
  // The largest elementwise magnitude of the difference, widened to double.
  for (size_t i = 0; i < a.size(); ++i) d = std::max(d, static_cast<double>(std::abs(a[i] - b.amplitudes[i])));
  return d;
}

template <class F>
class MpsAdapterTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(MpsAdapterTest, Precisions);

// Every gate kind on random (reversed, non-adjacent) targets of 5 qubits
// after a random product state, against the state-vector adapter.
TYPED_TEST(MpsAdapterTest, EveryKindMatchesTheStateVectorAdapter) {
  using F = TypeParam;
  const double tol = std::is_same_v<F, float> ? 2e-5 : 1e-12;
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> angle(-3, 3);
  for (size_t k = 0; k < kivo_core::kGateKindCount; ++k) {
    const auto kind = static_cast<GateKind>(k);
    for (int trial = 0; trial < 3; ++trial) {
      // A bond cap of 64 is above the largest bond a 5-qubit state can need (4). The threshold is
      // 0.
      Mps<F> mps = Mps<F>::with_threshold(5, 64, 0.0);
      StateVector<F> sv = StateVector<F>::new_state(5);
      // A random U on each qubit gives a product state with general amplitudes, so later gates act
      // on nontrivial values.
      for (uint64_t q = 0; q < 5; ++q) {
        const Gate u = Gate::make(GateKind::U, {angle(rng), angle(rng), angle(rng)});
        apply_gate_to_mps(mps, u, std::vector<uint64_t>{q});
        apply_gate_typed<F>(sv, u, std::vector<uint64_t>{q});
      }
      std::vector<uint64_t> qs = {0, 1, 2, 3, 4};
      // Shuffling and then keeping the first k gives distinct targets that are often reversed or
      // not adjacent.
      std::shuffle(qs.begin(), qs.end(), rng);
      qs.resize(kivo_core::gate_qubit_count(kind));
      Gate g;
      g.kind = kind;
      for (size_t i = 0; i < kivo_core::gate_param_count(kind); ++i) g.params[i] = angle(rng);
      apply_gate_to_mps(mps, g, qs);
      apply_gate_typed<F>(sv, g, qs);
      EXPECT_LT(max_diff(mps.statevector(), sv), tol) << kivo_core::gate_text(g) << " on " << kivo_common::list_u64(qs);
    }
  }
}

TEST(MpsAdapter, OrientationAndChainLengths) {
  auto provider = std::make_shared<CountingProvider>();
  auto updates = [&](const Gate& g, std::vector<uint64_t> targets, size_t n) {
    Mps<double> m = Mps<double>::with_threshold(n, 64, 0.0);
    m.svd_provider = provider;
    provider->calls = 0;
    apply_gate_to_mps(m, g, targets);
    return provider->calls.load();
  };
  // A CNOT on adjacent qubits is 1 update. A CZ on 0 and 3 is 2·3 − 1 = 5. H needs no
  // decomposition. For the Toffoli, CX(1, 2) and CX(0, 1) are adjacent and are applied twice each,
  // giving 4, and the two CX(0, 2) at distance 2 cost 3 each.
  EXPECT_EQ(updates(Gate{GateKind::CNOT, {}}, {2, 1}, 3), 1);
  EXPECT_EQ(updates(Gate{GateKind::CZ, {}}, {0, 3}, 4), 5);
  EXPECT_EQ(updates(Gate{GateKind::H, {}}, {3}, 4), 0);
  EXPECT_EQ(updates(Gate{GateKind::Toffoli, {}}, {0, 1, 2}, 3), 6 + 2 * 2);  // two CX at distance 2
  // The control of a reversed CNOT sits on the high bit.
  const Gate4 m = pair_matrix(Gate{GateKind::CNOT, {}}, 2, 1);
  // With the control on the high bit, |10⟩ maps to |11⟩ and back, while |01⟩ is left alone.
  EXPECT_EQ(m[2 * 4 + 3], C64(1));
  EXPECT_EQ(m[3 * 4 + 2], C64(1));
  EXPECT_EQ(m[1 * 4 + 1], C64(1));
}

TEST(MpsAdapter, TwoQubitOperatorOnReversedPair) {
  std::mt19937_64 rng(4);
  Gate4 g;
  std::normal_distribution<double> nd;
  for (auto& z : g) z = C64(nd(rng), nd(rng));
  Mps<double> a = Mps<double>::with_threshold(3, 64, 0.0);
  Mps<double> b = a;
  for (uint64_t q = 0; q < 3; ++q) {
    // The real 2x2 matrix {0.6, 0.8, 0.8, −0.6} gives a product state with no zero amplitudes.
    a.apply_one_qubit({0.6, 0.8, 0.8, -0.6}, q);
    b.apply_one_qubit({0.6, 0.8, 0.8, -0.6}, q);
  }
  // a uses qubit 2 as index bit 0, and b uses the swap conjugate with qubit 0 as bit 0. Both
  // describe the same operator, so the states must agree.
  apply_two_qubit_to_mps(a, g, 2, 0);
  apply_two_qubit_to_mps(b, swap_conjugate(g), 0, 2);
  const auto va = a.statevector();
  const auto vb = b.statevector();
  for (size_t i = 0; i < va.size(); ++i) EXPECT_NEAR(std::abs(va[i] - vb[i]), 0.0, 1e-12);
}

TEST(MpsAdapter, EveryChainUpdateTruncates) {
  // Cap 1: H on 0, then CNOT 0 -> 2. The swaps act on product states and
  // drop nothing; the gate update drops half the weight.
  Mps<double> m = Mps<double>::with_threshold(3, 1, 0.0);
  apply_gate_to_mps(m, Gate{GateKind::H, {}}, std::vector<uint64_t>{0});
  apply_gate_to_mps(m, Gate{GateKind::CNOT, {}}, std::vector<uint64_t>{0, 2});
  // The swap at site 1 brings qubit 2 next to qubit 0 while the state is still a product state.
  // The CNOT then needs rank 2 across a bond capped at 1, so one of two halves is dropped.
  EXPECT_NEAR(m.truncation_error_sum, 0.5, 1e-14);
  EXPECT_NEAR(m.norm_squared(), 0.5, 1e-14);
}

TEST(MpsAdapter, ChainFaultsAreInternalErrors) {
  Mps<double> m = Mps<double>::with_threshold(4, 8, 0.0);
  const Gate4 g = cx_pair_matrix(0, 1);
  // The pairs lo == hi, lo > hi and hi == n_qubits are each rejected. A bond dimension still at 1
  // afterwards shows no update ran.
  EXPECT_THROW(apply_two_qubit_via_swap_chain(m, g, 2, 2), kivo_common::FatalError);
  EXPECT_THROW(apply_two_qubit_via_swap_chain(m, g, 3, 1), kivo_common::FatalError);
  EXPECT_THROW(apply_two_qubit_via_swap_chain(m, g, 1, 4), kivo_common::FatalError);
  EXPECT_THROW(apply_gate_to_mps(m, Gate{GateKind::CZ, {}}, std::vector<uint64_t>{1}), kivo_common::FatalError);
  EXPECT_EQ(m.observed_max_bond_dim(), 1u);
}

}  // namespace
}  // namespace kivo_simulator
