/*
 * Checks the representative word lists of the CAMPS matrix helpers, first the exact words and then
 * their pairwise distinctness up to a global phase. Every Clifford kind's 4x4 matrix is compared
 * in both qubit orders against the dense matrix the stabilizer test support builds for the same
 * op. Hand-traced entries pin the bit convention, and the fatal messages of out-of-kind and
 * out-of-range ops are pinned as well.
 */
#include "camps/camps_matrices.h"

#include <gtest/gtest.h>

#include <string>

#include "mps/mps_test_util.h"
#include "stabilizer/stab_test_support.h"

namespace kivo_camps::matrices {
namespace {

using kivo_mps::testutil::fatal_message;
using kivo_stabilizer::CliffordKind;
using kivo_stabilizer::CliffordOp;

// H and S print as letters and any other kind as '?'. An empty word prints as "-", so it stays
// visible in lists.
std::string letters(const Word& w) {
  std::string s;
  for (const CliffordOp& g : w) s += g.kind == CliffordKind::H ? 'H' : g.kind == CliffordKind::S ? 'S' : '?';
  return s.empty() ? "-" : s;
}

// The largest entrywise difference, compared below against 1e-12.
double distance(const Mat4& a, const kivo_stabilizer::testing::Dense& b) {
  double d = 0;
  for (size_t i = 0; i < 16; ++i) d = std::max(d, std::abs(a[i] - b.a[i]));
  return d;
}

TEST(CampsMatrices, RepresentativeWords) {
  std::vector<std::string> fast;
  for (const Word& w : fast_1q_reps()) fast.push_back(letters(w));
  EXPECT_EQ(fast, (std::vector<std::string>{"-", "H", "S", "HS", "SH", "HSH"}));

  const std::vector<Word> full = full_1q_reps();
  std::vector<std::string> words;
  for (const Word& w : full) words.push_back(letters(w));
  // Within each length, words follow the breadth-first order of full_1q_reps, H before S. Words
  // equal up to phase to an earlier one are absent.
  const std::vector<std::string> expected = {
      "-",   "H",   "S",    "HS",    "SH",    "SS",    "HSH",    "HSS",
      "SHS", "SSH", "SSS",  "HSHS",  "HSSH",  "HSSS",  "SHSS",   "SSHS",
      "HSHSS", "HSSHS", "SHSSH", "SHSSS", "SSHSS", "HSHSSH", "HSHSSS", "HSSHSS"};
  EXPECT_EQ(words, expected);
  // No two agree up to a global phase: |tr(A†B)| = 2 only for equal classes.
  for (size_t i = 0; i < full.size(); ++i) {
    for (size_t k = i + 1; k < full.size(); ++k) {
      const Mat2 a = word_2x2(full[i]), b = word_2x2(full[k]);
      C64 tr = 0;
      // Σ conj(a_e)·b_e is tr(A†B) for row-major 2x2 matrices.
      for (size_t e = 0; e < 4; ++e) tr += std::conj(a[e]) * b[e];
      EXPECT_LT(std::abs(tr), 2 - 1e-6) << words[i] << " " << words[k];
    }
  }
}

// Every op matrix equals the dense matrix of the same op on two qubits
// (qubit q = index bit q), all kinds and both qubit orders.
TEST(CampsMatrices, OpMatricesMatchDenseOps) {
  for (size_t k = 0; k < kivo_stabilizer::kCliffordKindCount; ++k) {
    const auto kind = static_cast<CliffordKind>(k);
    for (size_t a = 0; a < 2; ++a) {
      // For a one-qubit kind only q0 = a matters. Two-qubit kinds are tried with both qubit
      // orders.
      const CliffordOp op{kind, a, 1 - a};
      const Mat4 m = op_4x4_local(op);
      EXPECT_LT(distance(m, kivo_stabilizer::testing::op_matrix(2, op)), 1e-12)
          << kivo_stabilizer::clifford_op_text(op);
    }
  }
}

TEST(CampsMatrices, EdgeEntries) {
  const double s = 0.7071067811865476;
  // H on local qubit 1 (the high bit): input 0 goes to outputs 0 and 2 with 1/√2 each, and never
  // to 1.
  const Mat4 h1 = op_4x4_local({CliffordKind::H, 1, 0});
  EXPECT_EQ(h1[0 * 4 + 0], C64(s, 0));
  EXPECT_EQ(h1[2 * 4 + 0], C64(s, 0));
  EXPECT_EQ(h1[1 * 4 + 0], C64(0, 0));
  // Control on the low bit: input 1 becomes output 3. With the control on the high bit, input 2
  // becomes 3.
  EXPECT_EQ(two_qubit_4x4({CliffordKind::Cnot, 0, 1})[3 * 4 + 1], C64(1, 0));
  EXPECT_EQ(two_qubit_4x4({CliffordKind::Cnot, 1, 0})[3 * 4 + 2], C64(1, 0));
  // Trace of input 1: Cnot(0, 1) gives 3, then Cnot(1, 0) gives 2. Likewise, 2 goes to 3 and 3
  // goes to 1.
  const Mat4 dcx = two_qubit_4x4({CliffordKind::Dcx, 0, 1});
  EXPECT_EQ(dcx[2 * 4 + 1], C64(1, 0));
  EXPECT_EQ(dcx[3 * 4 + 2], C64(1, 0));
  EXPECT_EQ(dcx[1 * 4 + 3], C64(1, 0));
  const Mat4 cy = two_qubit_4x4({CliffordKind::Cy, 0, 1});
  // Target bit 0 gives i and target bit 1 gives −i, from Y|0⟩ = i|1⟩ and Y|1⟩ = −i|0⟩.
  EXPECT_EQ(cy[3 * 4 + 1], C64(0, 1));
  EXPECT_EQ(cy[1 * 4 + 3], C64(0, -1));
}

TEST(CampsMatrices, Faults) {
  EXPECT_EQ(fatal_message([] { single_qubit_2x2({CliffordKind::Cnot, 0, 1}); }),
            "single_qubit_2x2: Cnot(0, 1) is not a single-qubit op");
  EXPECT_EQ(fatal_message([] { two_qubit_4x4({CliffordKind::H, 0, 0}); }),
            "two_qubit_4x4: H(0) is not a supported two-qubit op");
  // Only a non-empty message is required for a local qubit above 1; its exact text is not pinned.
  EXPECT_NE(fatal_message([] { two_qubit_4x4({CliffordKind::Cz, 0, 2}); }), "");
}

}  // namespace
}  // namespace kivo_camps::matrices
