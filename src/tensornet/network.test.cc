#include "tensornet/network.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/error.h"
#include "tensornet/path.h"
#include "tensornet/planner.h"

namespace kivo_tensornet {
namespace {

using kivo_common::FatalError;

const double kS = 1 / std::sqrt(2.0);

GateOp hadamard(uint64_t q) { return GateOp::make({kS, kS, kS, -kS}, {q}); }
// CNOT with the first listed qubit (the control) as the most significant bit.
GateOp cnot(uint64_t c, uint64_t t) {
  return GateOp::make({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0}, {c, t});
}

C64 amplitude(uint64_t n, const std::vector<GateOp>& ops, std::vector<uint8_t> bits) {
  const CircuitNetwork net = build_amplitude_network(n, ops, bits);
  return contract_ssa(net.tensors, find_path(net, optimizer::Greedy{})).data[0];
}

TEST(Network, WorkedExampleLabelsAndOrder) {
  const std::vector<GateOp> ops = {hadamard(0), cnot(0, 1)};
  const CircuitNetwork net = build_amplitude_network(2, ops, std::vector<uint8_t>{1, 1});
  ASSERT_EQ(net.tensors.size(), 6u);
  const std::vector<IndexList> want = {{0}, {1}, {2, 0}, {3, 4, 2, 1}, {3}, {4}};
  EXPECT_EQ(index_lists(net), want);
  EXPECT_EQ(net.tensors[4].data[1], C64(1, 0));
  EXPECT_TRUE(net.open_indices.empty());
  const CircuitNetwork open = build_statevector_network(2, ops);
  EXPECT_EQ(open.tensors.size(), 4u);
  EXPECT_EQ(open.open_indices, (IndexList{3, 4}));
  // The Bell state: amplitudes of 00 and 11 are 1/sqrt 2, 01 and 10 zero.
  EXPECT_NEAR(amplitude(2, ops, {1, 1}).real(), kS, 1e-15);
  EXPECT_NEAR(std::abs(amplitude(2, ops, {1, 0})), 0, 1e-15);
  // Operating first on qubit 1 of three gets labels [3, 1].
  EXPECT_EQ(build_statevector_network(3, std::vector<GateOp>{hadamard(1)}).tensors[3].indices,
            (IndexList{3, 1}));
}

TEST(Network, EmptyCircuitAndCnotBitOrder) {
  EXPECT_EQ(amplitude(3, {}, {0, 0, 0}), C64(1, 0));
  EXPECT_EQ(amplitude(3, {}, {0, 5, 0}), C64(0, 0));
  EXPECT_EQ(build_statevector_network(3, {}).open_indices, (IndexList{0, 1, 2}));
  // X on qubit 0 (via H Z H is avoided: a plain X matrix), then CNOT 0 -> 1.
  const std::vector<GateOp> ops = {GateOp::make({0, 1, 1, 0}, {0}), cnot(0, 1)};
  EXPECT_EQ(amplitude(2, ops, {1, 1}), C64(1, 0));
  // Control listed second: qubit 1 is |0>, so nothing flips.
  EXPECT_EQ(amplitude(2, {GateOp::make({0, 1, 1, 0}, {0}), cnot(1, 0)}, {1, 0}), C64(1, 0));
}

TEST(Network, Faults) {
  try {
    GateOp::make(std::vector<C64>(3), {0});
    ADD_FAILURE();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "GateOp::new: 1-큐비트 게이트 행렬 길이 3 != 2^(2k) = 4");
  }
  EXPECT_THROW(build_amplitude_network(2, {}, std::vector<uint8_t>{0}), FatalError);
  EXPECT_THROW(build_statevector_network(2, std::vector<GateOp>{hadamard(2)}), FatalError);
}

}  // namespace
}  // namespace kivo_tensornet
