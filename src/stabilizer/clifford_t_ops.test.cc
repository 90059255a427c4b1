/*
 * Unit checks for the Clifford+T term machinery: bit-vector word counts, the flatten table, small
 * expansions with coefficients known in closed form, amplitudes against a dense state vector for
 * T-heavy two-qubit circuits, and solve_f2 with generator extraction.
 */
#include "stabilizer/clifford_t_ops.h"

#include <gtest/gtest.h>

#include <random>

#include "stabilizer/clifford_t_amp.h"
#include "stabilizer/clifford_t_test_support.h"
#include "stabilizer/gf2_words.h"

namespace kivo_stabilizer::clifford_t {
namespace {

// The Clifford callback does nothing, since only the recorded Paulis and their coefficients are
// checked.
TermSet terms_of(size_t n, const std::vector<CliffordTOp>& ops) {
  const auto basic = flatten(ops);
  return expand_terms(decompose(n, basic, [](const BasicOp&) {}));
}

// (x, z) of term s of a one-qubit set.
std::pair<uint64_t, uint64_t> key1(const TermSet& ts, uint64_t s) {
  // With one qubit each key is one x word and one z word, so basis row i is at indices 2i and
  // 2i+1.
  uint64_t x = 0, z = 0;
  for (size_t i = 0; i < ts.rank; ++i)
    if ((s >> i) & 1) {
      x ^= ts.basis[i * 2];
      z ^= ts.basis[i * 2 + 1];
    }
  return {x, z};
}

TEST(CliffordTOps, WordCountsOfBitVectors) {
  // ceil(bits / 64), at least one word, without overflow at the top of the range.
  const std::pair<size_t, size_t> cases[] = {{0, 1}, {1, 1}, {64, 1}, {65, 2}, {128, 2},
                                             {~size_t{0}, (~size_t{0} >> 6) + 1},
                                             {~size_t{0} - 63, (~size_t{0} >> 6)}};
  for (const auto& [bits, words] : cases) EXPECT_EQ(gf2::words_for(bits), words) << bits;
}

TEST(CliffordTOps, FlattenTable) {
  // Sxdg is a one-qubit kind, so its q1 of 0 is ignored, as the expected ops on qubit 4 show.
  const std::vector<CliffordTOp> ops = {{CtKind::Cz, 0, 1}, {CtKind::Cy, 2, 3}, {CtKind::Sxdg, 4, 0}};
  const std::vector<BasicOp> want = {
      {BasicKind::H, 1, 0}, {BasicKind::CX, 0, 1}, {BasicKind::H, 1, 0},   {BasicKind::Sdg, 3, 0},
      {BasicKind::CX, 2, 3}, {BasicKind::S, 3, 0}, {BasicKind::H, 4, 0},   {BasicKind::Sdg, 4, 0},
      {BasicKind::H, 4, 0}};
  EXPECT_EQ(flatten(ops), want);
}

TEST(CliffordTOps, ExpansionEdgeCases) {
  const TermSet none = terms_of(2, {{CtKind::H, 0, 0}});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none.coef[0], Complex(1.0, 0.0));

  // Term 1 must be Z on the qubit (x = 0, z = 1) with T's Z coefficient.
  const TermSet one = terms_of(1, {{CtKind::T, 0, 0}});  // (0,0) with a, (0,e_q) with b
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(key1(one, 1), std::make_pair(uint64_t{0}, uint64_t{1}));
  EXPECT_EQ(one.coef[0], t_identity_coef(false));
  EXPECT_EQ(one.coef[1], t_z_coef(false));

  const TermSet th = terms_of(1, {{CtKind::T, 0, 0}, {CtKind::H, 0, 0}});  // Z becomes X
  EXPECT_EQ(key1(th, 1), std::make_pair(uint64_t{1}, uint64_t{0}));

  const TermSet tt = terms_of(1, {{CtKind::T, 0, 0}, {CtKind::T, 0, 0}});  // T·T = S
  ASSERT_EQ(tt.size(), 2u);
  EXPECT_NEAR(std::abs(tt.coef[0] - Complex(0.5, 0.5)), 0.0, 1e-15);
  EXPECT_NEAR(std::abs(tt.coef[1] - Complex(0.5, -0.5)), 0.0, 1e-15);

  // The Z coefficient cancels to rounding, but the Z slot stays because the rank is still 1.
  const TermSet ttdg = terms_of(1, {{CtKind::T, 0, 0}, {CtKind::Tdg, 0, 0}});  // the zero term stays
  ASSERT_EQ(ttdg.size(), 2u);
  EXPECT_NEAR(std::abs(ttdg.coef[0] - Complex(1.0, 0.0)), 0.0, 1e-15);
  EXPECT_NEAR(std::abs(ttdg.coef[1]), 0.0, 1e-15);
}

TEST(CliffordTOps, MergedExpansionMatchesDense) {
  // Many T gates on few qubits between diagonal Cliffords merge heavily, so
  // the expansion multiplies them in one at a time.
  std::mt19937_64 rng(21);
  for (int trial = 0; trial < 6; ++trial) {
    // Two qubits cap the rank at 4, so once t reaches 10 the merged condition holds (4·10·16 = 640
    // < 1024).
    const size_t n = 2;
    std::vector<CliffordTOp> ops = {{CtKind::H, 0, 0}, {CtKind::H, 1, 0}};
    for (int i = 0; i < 24; ++i) {
      const size_t q = rng() % n;
      const unsigned pick = rng() % 6;
      // Pick 0 gives T, picks 1 and 2 give Tdg, and pick 5 adds H only when i is a multiple of 8.
      if (pick < 3) ops.push_back({pick == 0 ? CtKind::T : CtKind::Tdg, q, 0});
      else if (pick == 3) ops.push_back({CtKind::Cz, 0, 1});
      else if (pick == 4) ops.push_back({CtKind::S, q, 0});
      else if (i % 8 == 0) ops.push_back({CtKind::H, q, 0});
    }
    ASSERT_GE(t_count(ops), 8u);
    // Every amplitude of the fast path must match the dense simulation to 1e-10.
    const auto psi = testing::dense_state(n, ops);
    for (size_t i = 0; i < psi.size(); ++i)
      ASSERT_NEAR(std::abs(clifford_t_amplitude_fast(n, ops, testing::bits_of(i, n)) - psi[i]), 0.0, 1e-10);
  }
}

TEST(CliffordTOps, SolveF2AndGenerators) {
  // The two rows are equal, so rhs {0,1} is inconsistent and rhs {1,1} leaves one free column.
  const std::vector<std::vector<uint8_t>> rows = {{1, 1}, {1, 1}};
  EXPECT_FALSE(solve_f2(rows, std::vector<uint8_t>{0, 1}, 2).has_value());
  const auto sol = solve_f2(rows, std::vector<uint8_t>{1, 1}, 2);
  ASSERT_TRUE(sol.has_value());
  EXPECT_EQ(sol->c, (std::vector<uint8_t>{1, 0}));
  ASSERT_EQ(sol->kernel.size(), 1u);
  EXPECT_EQ(sol->kernel[0], (std::vector<uint8_t>{1, 1}));

  Tableau tab(2);  // H, S on qubit 0 then X on 1: generators Y_0 and −Z_1
  tab.apply({CliffordKind::H, 0, 0});
  tab.apply({CliffordKind::S, 0, 0});
  tab.apply({CliffordKind::X, 1, 0});
  const Generators g = extract_generators(tab);
  EXPECT_EQ(g.xs[0], (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(g.zs[0], (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(g.sign[0], 1);  // Y = i·X·Z
  EXPECT_EQ(g.zs[1], (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(g.sign[1], 2);
}

}  // namespace
}  // namespace kivo_stabilizer::clifford_t
