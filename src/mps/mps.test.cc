/*
 * Checks the public surface of Mps in both precisions against exact expected values and exact
 * fatal messages, which are captured through fatal_message. It covers the fresh state, the order
 * of construction checks, the site accessors, the rule that decides when apply_one_qubit keeps the
 * centre, the 2x2 helpers, and copy semantics. For copies, tensors are duplicated while one
 * provider is shared.
 */
#include "mps/mps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mps/mps_test_util.h"

namespace kivo_mps {
namespace {

using testutil::CD;
using testutil::fatal_message;

TEST(MpsConstruction, FreshStateAndChecksInOrder) {
  const Mps<double> m = Mps<double>::with_threshold(1, 1, 0.0);
  ASSERT_EQ(m.tensors.size(), 1u);
  EXPECT_EQ(m.tensors[0].data, (std::vector<CD>{1, 0}));
  EXPECT_EQ(m.tensor_dims(0), (std::pair<size_t, size_t>{1, 1}));
  EXPECT_FALSE(m.center.has_value());
  EXPECT_EQ(m.observed_max_bond_dim(), 1u);
  EXPECT_EQ(m.truncation_error_sum, 0.0);
  EXPECT_EQ(m.svd_provider->debug_text(), "CpuSvdProvider");

  // A threshold of −0.0 passes the check and is stored as given, with its sign bit kept.
  EXPECT_TRUE(std::signbit(Mps<float>::with_threshold(2, 2, -0.0).trunc_threshold));
  struct Row {
    size_t n, cap;
    double t;
    const char* message;
  };
  // Each row also breaks every later check; for example, row one has n = 0, cap = 0 and t = −1. So
  // the message alone shows which check runs first.
  const Row rows[] = {
      {0, 0, -1.0, "Mps requires n_qubits >= 1"},
      {2, 0, -1.0, "Mps requires max_bond_dim >= 1"},
      {2, 1, std::numeric_limits<double>::quiet_NaN(), "Mps trunc_threshold must be finite and >= 0.0 (got NaN)"},
      {2, 1, INFINITY, "Mps trunc_threshold must be finite and >= 0.0 (got inf)"},
      {2, 1, -0.5, "Mps trunc_threshold must be finite and >= 0.0 (got -0.5)"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(fatal_message([&] { Mps<double>::with_threshold(r.n, r.cap, r.t); }), r.message);
  }
}

TEST(MpsSites, AccessorsAndSetTensor) {
  Mps<double> m = Mps<double>::with_threshold(3, 8, 0.0);
  m.center = 1;
  // The range check fails before the centre is cleared, so the manual centre 1 survives.
  EXPECT_EQ(fatal_message([&] { m.set_tensor(3, 1, 1, {1, 0}); }), "set_tensor: site out of range");
  EXPECT_EQ(m.center, std::optional<size_t>(1));
  // Here two entries are given where 1·2·2 = 4 are needed. The centre is cleared before the length
  // check runs, so it is gone even though the call fails.
  EXPECT_EQ(fatal_message([&] { m.set_tensor(0, 1, 2, {1, 0}); }),
            "Tensor3 data length must equal left * 2 * right");
  EXPECT_FALSE(m.center.has_value());
  EXPECT_EQ(fatal_message([&] { m.tensor_dims(3); }), "tensor_dims: site out of range");
  EXPECT_EQ(fatal_message([&] { m.tensor_data_slice(3); }), "tensor_data_slice: site out of range");
  // Bonds 2, 4, 2 ... : the largest bond is 4.
  Mps<double> w = Mps<double>::with_threshold(4, 8, 0.0);
  // The chain bonds are 1, 2, 4, 2, 1, and each tensor length is left·2·right.
  w.set_tensor(0, 1, 2, std::vector<CD>(4));
  w.set_tensor(1, 2, 4, std::vector<CD>(16));
  w.set_tensor(2, 4, 2, std::vector<CD>(16));
  w.set_tensor(3, 2, 1, std::vector<CD>(4));
  EXPECT_EQ(w.observed_max_bond_dim(), 4u);
  EXPECT_EQ(w.tensor_data_slice(1).size(), 16u);
}

TEST(MpsOneQubit, CentreRuleAndRange) {
  Mps<double> m = Mps<double>::with_threshold(2, 4, 0.0);
  m.apply_one_qubit(testutil::hadamard(), 0);
  m.center = 0;
  const CD phase = std::polar(1.0, 0.3);
  // A phase times X is still unitary, so the centre set by hand on the line above is kept.
  m.apply_one_qubit(scale2(pauli_2x2(1), phase), 0);
  EXPECT_EQ(m.center, std::optional<size_t>(0));
  // The projector onto 0 is not unitary, so the centre is emptied and the p = 1 entry of site 0
  // becomes zero.
  m.apply_one_qubit({1, 0, 0, 0}, 0);
  EXPECT_FALSE(m.center.has_value());
  EXPECT_EQ(m.tensors[0].data[1], CD(0));
  EXPECT_EQ(fatal_message([&] { m.apply_one_qubit(pauli_2x2(0), 2); }), "qubit 2 out of range for 2 qubits");
}

TEST(Helpers, UnitarityPauliAndScale) {
  // The squared column norm drifts by about 8e-10, which is under the 1e-9 tolerance. With 6e-10
  // it drifts by about 1.2e-9, which fails.
  EXPECT_TRUE(is_unitary_2x2({1, 0, 0, 1 + 4e-10}));
  EXPECT_FALSE(is_unitary_2x2({1, 0, 0, 1 + 6e-10}));
  // The two columns have inner product exactly 1e-9, and the strict comparison rejects it.
  EXPECT_FALSE(is_unitary_2x2({1, 0, 1e-9, 1}));
  EXPECT_FALSE(is_unitary_2x2({std::nan(""), 0, 0, 1}));
  EXPECT_EQ(pauli_2x2(2), (Gate2{0, CD(0, -1), CD(0, 1), 0}));
  EXPECT_EQ(fatal_message([] { pauli_2x2(4); }), "pauli_2x2: code must be 0..=3, got 4");
  EXPECT_EQ(scale2(pauli_2x2(3), CD(0, 2)), (Gate2{CD(0, 2), 0, 0, CD(0, -2)}));
}

TEST(MpsCopy, CopiesTensorsAndSharesTheProvider) {
  Mps<float> m = Mps<float>::with_threshold(3, 4, 0.0);
  Mps<float> c = m;
  c.apply_one_qubit(pauli_2x2(1), 1);
  EXPECT_EQ(m.tensors[1].data[0], std::complex<float>(1));
  EXPECT_EQ(c.tensors[1].data[1], std::complex<float>(1));
  EXPECT_EQ(c.svd_provider, m.svd_provider);
  // A count of 2 means the copy holds the same provider object as the original rather than a
  // clone.
  EXPECT_EQ(m.svd_provider.use_count(), 2);
}

}  // namespace
}  // namespace kivo_mps
