/*
 * Checks gate_matrix against an independent reference for every gate kind with random angles. The
 * reference is the state-vector adapter, applied one column at a time. The test also pins down
 * exactly which kinds is_diagonal_matrix reports as diagonal.
 */
#include "simulator/gate_matrix.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "simulator/sv_adapters.h"

namespace kivo_simulator {
namespace {

using kivo_core::GateKind;
using kivo_core::StateVector;

// Column c of the gate's operator on qubits 0..k-1 in operand order: the
// state-vector adapter applied to basis state c.
std::vector<C64> adapter_matrix(const Gate& g) {
  const size_t k = g.n_qubits();
  const size_t d = size_t{1} << k;
  std::vector<uint64_t> targets(k);
  for (size_t i = 0; i < k; ++i) targets[i] = i;
  std::vector<C64> m(d * d);
  for (size_t c = 0; c < d; ++c) {
    StateVector<double> s = StateVector<double>::new_state(k);
    // new_state starts in |0…0>, so amplitude 0 is cleared before basis state c is set.
    s.amplitudes[0] = 0.0;
    s.amplitudes[c] = 1.0;
    apply_gate_typed<double>(s, g, targets);
    for (size_t r = 0; r < d; ++r) m[r * d + c] = s.amplitudes[r];
  }
  return m;
}

TEST(GateMatrix, EveryKindMatchesTheStateVectorAdapter) {
  // Kinds whose off-diagonal entries are exactly zero at every angle. Angles are drawn from 0.1 to
  // 3.0, so rotations such as Rx never collapse to the identity and pass as diagonal.
  const std::set<GateKind> diagonal = {GateKind::Z,  GateKind::S,  GateKind::Sdg, GateKind::T,
                                       GateKind::Tdg, GateKind::Rz, GateKind::P,  GateKind::Id,
                                       GateKind::CZ, GateKind::CP, GateKind::CRz, GateKind::Rzz};
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> angle(0.1, 3.0);
  for (size_t kind = 0; kind < kivo_core::kGateKindCount; ++kind) {
    for (int trial = 0; trial < 3; ++trial) {
      Gate g;
      g.kind = static_cast<GateKind>(kind);
      for (size_t p = 0; p < g.n_params(); ++p) g.params[p] = angle(rng);
      SCOPED_TRACE(kivo_core::gate_text(g));
      const std::vector<C64> got = gate_matrix(g);
      const std::vector<C64> want = adapter_matrix(g);
      ASSERT_EQ(got.size(), want.size());
      // A bound of 1e-15 requires the two computations to agree to round-off.
      for (size_t i = 0; i < got.size(); ++i) EXPECT_LT(std::abs(got[i] - want[i]), 1e-15) << i;
      const size_t d = size_t{1} << g.n_qubits();
      EXPECT_EQ(is_diagonal_matrix(got.data(), d), diagonal.count(g.kind) == 1);
    }
  }
}

TEST(GateMatrix, ZeroAnglesAndSignedZerosCountAsDiagonal) {
  // At angle zero, Rx and CRy reduce to identities, which count as diagonal. Signed zeros equal
  // zero, but 1e-300 in an imaginary part does not.
  EXPECT_TRUE(is_diagonal_matrix(gate_matrix(Gate::make(GateKind::Rx, {0.0})).data(), 2));
  EXPECT_TRUE(is_diagonal_matrix(gate_matrix(Gate::make(GateKind::CRy, {0.0})).data(), 4));
  const std::vector<C64> m = {1.0, C64(-0.0, 0.0), C64(0.0, -0.0), 2.0};
  EXPECT_TRUE(is_diagonal_matrix(m.data(), 2));
  const std::vector<C64> n = {1.0, C64(0.0, 1e-300), 0.0, 1.0};
  EXPECT_FALSE(is_diagonal_matrix(n.data(), 2));
}

}  // namespace
}  // namespace kivo_simulator
