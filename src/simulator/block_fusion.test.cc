/*
 * Tests fuse_blocks by building the full 2^n × 2^n operator of the original instruction list and
 * of the fused op list, then requiring them to agree entrywise within 1e-12. circuit_operator is
 * the reference: it runs each basis state through the state-vector adapters. fused_operator
 * multiplies the ops in order, using embed for Dense and Diagonal ops and circuit_operator for
 * Pass ops. random_circuit supplies inputs, with an optional bias toward diagonal gates, and
 * expect_well_formed checks each op's width, targets and entry count. The remaining tests pin down
 * groupings, qubit restrictions, trailing measurements and refused options.
 */
#include "simulator/block_fusion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "core/test_reference.h"
#include "simulator/sv_adapters.h"

namespace kivo_simulator {
namespace {

using kivo_core::GateKind;
using kivo_core::StateVector;
using Mat = std::vector<C64>;  // 2^n x 2^n, row-major
using Kind = FusedOp::Kind;

// The parameter list defaults to empty for kinds without angles; the gate keeps the targets in the
// order given.
Instruction gate(GateKind k, std::vector<uint64_t> t, std::initializer_list<double> ps = {}) {
  return ApplyGate{Gate::make(k, ps), std::move(t)};
}

// ---- Reference operators, independent of the pass ----

// The operator of a gate list, column by column: every basis state is run
// through the state-vector adapters.
Mat circuit_operator(const std::vector<Instruction>& list, uint64_t n) {
  // Column c of the result is the image of basis state c, so the loop runs d = 2^n full
  // simulations.
  const size_t d = size_t{1} << n;
  Mat u(d * d);
  for (size_t c = 0; c < d; ++c) {
    StateVector<double> s = StateVector<double>::new_state(n);
    // Amplitude 0 is cleared before amplitude c is set, so the case c = 0 still ends with a 1
    // there.
    s.amplitudes[0] = 0.0;
    s.amplitudes[c] = 1.0;
    for (const Instruction& ins : list) {
      // Only gates and unitaries change the state; Measure and MeasureAll are skipped, so they
      // contribute the identity.
      if (const auto* g = ins.get_if<ApplyGate>()) apply_gate_typed<double>(s, g->gate, g->targets);
      if (const auto* a = ins.get_if<ApplyUnitary>()) apply_unitary_typed<double>(s, a->matrix, a->targets);
    }
    // Stored row-major: entry (r, c) is at r * d + c.
    for (size_t r = 0; r < d; ++r) u[r * d + c] = s.amplitudes[r];
  }
  return u;
}

// Bits of `i` at `targets`, packed with targets[0] lowest.
size_t local_index(size_t i, const std::vector<uint64_t>& targets) {
  size_t l = 0;
  // Example: targets {2, 0} and i = 0b101 give bit 2 → local bit 0 = 1 and bit 0 → local bit 1 =
  // 1, so l = 3.
  for (size_t b = 0; b < targets.size(); ++b) l |= ((i >> targets[b]) & 1) << b;
  return l;
}

// The full operator of one Dense or Diagonal op.
Mat embed(const FusedOp& op, uint64_t n) {
  const size_t d = size_t{1} << n;
  size_t mask = 0;
  for (uint64_t t : op.targets) mask |= size_t{1} << t;
  const size_t k = size_t{1} << op.targets.size();
  Mat e(d * d);
  for (size_t r = 0; r < d; ++r) {
    for (size_t c = 0; c < d; ++c) {
      // The op acts as the identity on qubits outside its targets, so entries linking states that
      // differ there stay zero.
      if ((r & ~mask) != (c & ~mask)) continue;
      const size_t lr = local_index(r, op.targets), lc = local_index(c, op.targets);
      // Dense entries form a 2^k × 2^k row-major local matrix. Diagonal entries hold one value per
      // local index and fill only the diagonal. Example: n = 2, targets {1}, r = 2, c = 0 gives lr
      // = 1, lc = 0, so the entry is entries[1 * 2 + 0].
      if (op.kind == Kind::Dense) e[r * d + c] = op.entries[lr * k + lc];
      else if (lr == lc) e[r * d + c] = op.entries[lr];
    }
  }
  return e;
}

// Plain O(d^3) product a · b of two d × d row-major matrices.
Mat matmul(const Mat& a, const Mat& b, size_t d) {
  Mat m(d * d);
  for (size_t r = 0; r < d; ++r)
    for (size_t k = 0; k < d; ++k)
      for (size_t c = 0; c < d; ++c) m[r * d + c] += a[r * d + k] * b[k * d + c];
  return m;
}

// Pass ops contribute their own gate's operator (measurements none).
Mat fused_operator(const std::vector<FusedOp>& ops, uint64_t n) {
  const size_t d = size_t{1} << n;
  Mat u(d * d);
  // Starts from the identity, so an empty op list yields the identity.
  for (size_t i = 0; i < d; ++i) u[i * d + i] = 1.0;
  for (const FusedOp& op : ops) {
    // A Pass op is simulated through its own instruction; for a measurement that gives the
    // identity.
    const Mat e = op.kind == Kind::Pass ? circuit_operator({*op.instruction}, n) : embed(op, n);
    // Each later op is multiplied on the left, since it acts after the ones before it: U = e_last
    // · … · e_first.
    u = matmul(e, u, d);
  }
  return u;
}

// Largest modulus of an entrywise difference; both matrices must have the same size.
double max_diff(const Mat& a, const Mat& b) {
  double m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

// ---- Random circuits ----

std::vector<uint64_t> distinct_qubits(size_t k, uint64_t n, std::mt19937_64& rng) {
  // Shuffles 0..n-1 and keeps the first k, so the qubits are distinct; callers keep k ≤ n.
  std::vector<uint64_t> all(n);
  for (uint64_t q = 0; q < n; ++q) all[q] = q;
  std::shuffle(all.begin(), all.end(), rng);
  all.resize(k);
  return all;
}

// Every gate kind and a few unitaries; with `diagonal_bias` about half the
// gates come from the diagonal kinds (and diagonal unitaries), so that
// diagonal groups form.
std::vector<Instruction> random_circuit(uint64_t n, size_t count, bool diagonal_bias, std::mt19937_64& rng) {
  static const GateKind kDiagonal[] = {GateKind::Z,  GateKind::S,  GateKind::Sdg, GateKind::T,
                                       GateKind::Tdg, GateKind::Rz, GateKind::P,  GateKind::Id,
                                       GateKind::CZ, GateKind::CP, GateKind::CRz, GateKind::Rzz};
  std::uniform_real_distribution<double> angle(-3.2, 3.2);
  // Values at or above kGateKindCount, three of them, stand for random unitaries on 1, 2 or 3
  // qubits.
  std::uniform_int_distribution<int> pick(0, static_cast<int>(kivo_core::kGateKindCount) + 2);
  std::uniform_int_distribution<size_t> pick_diag(0, std::size(kDiagonal) - 1);
  std::uniform_int_distribution<int> coin(0, 1);
  std::vector<Instruction> list;
  while (list.size() < count) {
    const int p = pick(rng);
    if (p >= static_cast<int>(kivo_core::kGateKindCount)) {
      // Example: p = kGateKindCount + 2 gives k = 3, reduced to n when n is smaller.
      const size_t k = std::min<size_t>(static_cast<size_t>(p) - kivo_core::kGateKindCount + 1, n);
      Mat m = kivo_core::testref::random_unitary(size_t{1} << k, rng);
      // With the bias, half the unitaries are replaced by a diagonal of unit-modulus phases with
      // random angles.
      if (diagonal_bias && coin(rng)) {
        const size_t d = size_t{1} << k;
        for (size_t r = 0; r < d; ++r)
          for (size_t c = 0; c < d; ++c) m[r * d + c] = r == c ? std::polar(1.0, angle(rng)) : C64(0, 0);
      }
      list.push_back(ApplyUnitary{std::move(m), distinct_qubits(k, n, rng)});
      continue;
    }
    Gate g;
    // With the bias, a coin picks a diagonal kind instead of p, so about half the gates are
    // diagonal.
    g.kind = diagonal_bias && coin(rng) ? kDiagonal[pick_diag(rng)] : static_cast<GateKind>(p);
    // A gate wider than the circuit is dropped and redrawn, so the loop still ends with exactly
    // count instructions.
    if (g.n_qubits() > n) continue;
    // Angles are drawn from [-3.2, 3.2); kinds without parameters skip this loop.
    for (size_t i = 0; i < g.n_params(); ++i) g.params[i] = angle(rng);
    list.push_back(ApplyGate{g, distinct_qubits(g.n_qubits(), n, rng)});
  }
  return list;
}

BlockFusionOptions options(size_t dense, size_t diagonal, size_t lookahead = 512) {
  BlockFusionOptions o;
  o.max_dense_qubits = dense;
  o.max_diagonal_qubits = diagonal;
  o.lookahead = lookahead;
  // One cost entry per width from 0 to dense, so dense_cost covers max_dense_qubits (see the
  // refused-options test).
  o.dense_cost.resize(dense + 1, 4.0);
  return o;
}

// Shape of every op: widths within the limits, distinct in-range targets,
// 4^k or 2^k entries.
void expect_well_formed(const std::vector<FusedOp>& ops, uint64_t n, const BlockFusionOptions& o) {
  for (const FusedOp& op : ops) {
    if (op.kind == Kind::Pass) continue;
    const size_t k = op.targets.size();
    ASSERT_GE(k, 1u);
    ASSERT_LE(k, op.kind == Kind::Dense ? o.max_dense_qubits : o.max_diagonal_qubits);
    // Dense needs 4^k entries (1 << 2k); Diagonal needs 2^k.
    ASSERT_EQ(op.entries.size(), op.kind == Kind::Dense ? size_t{1} << (2 * k) : size_t{1} << k);
    for (size_t a = 0; a < k; ++a) {
      ASSERT_LT(op.targets[a], n);
      for (size_t b = 0; b < a; ++b) ASSERT_NE(op.targets[a], op.targets[b]);
    }
  }
}

TEST(BlockFusion, FusedProductEqualsCircuitProduct) {
  struct Setting {
    BlockFusionOptions opt;
    std::string name;
  };
  // flat: a zero weight for one-qubit gates and equal costs for widths 1..4, so block choice is
  // not steered by cost.
  BlockFusionOptions flat = options(4, 6);
  flat.one_qubit_weight = 0.0;
  flat.dense_cost = {0, 1, 1, 1, 1};
  const Setting settings[] = {
      {BlockFusionOptions{}, "defaults"},
      {options(4, 10), "dense 4"},
      {options(2, 3), "dense 2, diagonal 3"},
      {options(3, 1), "diagonal 1"},
      {options(1, 4), "dense 1"},
      {options(5, 2, 3), "lookahead 3"},
      {options(3, 6, 0), "lookahead 0"},
      {flat, "flat costs"},
  };
  // One generator for all settings, so each setting and trial sees a different circuit.
  std::mt19937_64 rng(2024);
  for (const Setting& s : settings) {
    for (int trial = 0; trial < 6; ++trial) {
      // Trials 0..5 give n = 3, 4, 5, 6, 3, 4; odd trials use the diagonal bias.
      const uint64_t n = 3 + static_cast<uint64_t>(trial % 4);  // 3..6 qubits
      const bool diagonal_bias = trial % 2 == 1;
      const std::vector<Instruction> list = random_circuit(n, 60, diagonal_bias, rng);
      const std::vector<FusedOp> ops = fuse_blocks(list, n, s.opt);
      SCOPED_TRACE(s.name + ", trial " + std::to_string(trial));
      expect_well_formed(ops, n, s.opt);
      EXPECT_LT(max_diff(fused_operator(ops, n), circuit_operator(list, n)), 1e-12);
    }
  }
}

TEST(BlockFusion, SevenQubitCircuitWithDefaults) {
  std::mt19937_64 rng(7);
  const std::vector<Instruction> list = random_circuit(7, 150, true, rng);
  const std::vector<FusedOp> ops = fuse_blocks(list, 7);
  expect_well_formed(ops, 7, BlockFusionOptions{});
  // With 150 instructions, defaults must fuse them into at most 37 ops.
  EXPECT_LT(ops.size(), list.size() / 4);
  EXPECT_LT(max_diff(fused_operator(ops, 7), circuit_operator(list, 7)), 1e-12);
}

// Hand-derived groupings: which gates may move past which.
TEST(BlockFusion, GroupingTable) {
  struct Case {
    std::string name;
    std::vector<Instruction> list;
    BlockFusionOptions opt;
    std::vector<Kind> kinds;
  };
  // 64 × 64 is the operator size for the six targets of the first unitary.
  Mat wide(64 * 64);
  // Entry (0, 1) is off the diagonal, so the matrix cannot be emitted as Diagonal.
  wide[1] = 1.0;  // not diagonal
  const Case cases[] = {
      // The second CX(0,1) moves in front of the disjoint CX(2,3).
      {"disjoint gates are passed",
       {gate(GateKind::CNOT, {0, 1}), gate(GateKind::CH, {2, 3}), gate(GateKind::CH, {0, 1}),
        gate(GateKind::CNOT, {2, 3})},
       options(2, 2),
       {Kind::Dense, Kind::Dense}},
      // CX(1,2) shares qubit 1, so the second CX(0,1) must stay after it.
      {"a skipped gate blocks its qubits",
       {gate(GateKind::CNOT, {0, 1}), gate(GateKind::CNOT, {1, 2}), gate(GateKind::CNOT, {0, 1})},
       options(2, 2),
       {Kind::Dense, Kind::Dense, Kind::Dense}},
      // Diagonal gates commute: both CZ(0,1) meet across CP(1,2).
      {"diagonal gates commute",
       {gate(GateKind::CZ, {0, 1}), gate(GateKind::CP, {1, 2}, {0.3}), gate(GateKind::CZ, {0, 1})},
       options(1, 2),
       {Kind::Diagonal, Kind::Diagonal}},
      // H(1) does not commute with them.
      {"a non-diagonal gate separates diagonal ones",
       {gate(GateKind::CZ, {0, 1}), gate(GateKind::H, {1}), gate(GateKind::CZ, {0, 1})},
       options(1, 2),
       {Kind::Diagonal, Kind::Dense, Kind::Diagonal}},
      // A dense product that comes out exactly diagonal is emitted as such.
      {"X X is diagonal",
       {gate(GateKind::X, {0}), gate(GateKind::X, {0})},
       options(1, 1),
       {Kind::Diagonal}},
      // A Measure is a barrier; the gates on either side stay apart.
      {"measure is a barrier",
       {gate(GateKind::H, {0}), Measure{0, 0}, gate(GateKind::H, {0}), MeasureAll{}},
       BlockFusionOptions{},
       {Kind::Dense, Kind::Pass, Kind::Dense, Kind::Pass}},
      // Unfusible: too wide, wrong entry count, qubit out of range,
      // repeated qubit.
      {"unfusible gates pass through",
       {ApplyUnitary{wide, {0, 1, 2, 3, 4, 5}}, ApplyUnitary{Mat(3), {0}},
        gate(GateKind::H, {9}), gate(GateKind::CZ, {1, 1})},
       BlockFusionOptions{},
       {Kind::Pass, Kind::Pass, Kind::Pass, Kind::Pass}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case runs on 6 qubits, so H on qubit 9 is out of range.
    const std::vector<FusedOp> ops = fuse_blocks(c.list, 6, c.opt);
    std::vector<Kind> kinds;
    for (const FusedOp& op : ops) kinds.push_back(op.kind);
    EXPECT_EQ(kinds, c.kinds);
  }
}

// Gates on qubits 0..3 with diagonal gates on all six qubits mixed in;
// Dense blocks may act on 0..3 only. Diagonal gates on 4 and 5 end in
// Diagonal blocks, whatever the weight a diagonal gate has in dense blocks.
TEST(BlockFusion, DenseBlocksStayOnTheDenseQubits) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> angle(-3, 3);
  for (const double diagonal_weight : {1.0, 0.1}) {
    for (int trial = 0; trial < 4; ++trial) {
      std::vector<Instruction> list;
      // After each random gate on qubits 0..3 comes a CP or Rzz on two of the six qubits, and half
      // the time a T on the first of them.
      for (Instruction& ins : random_circuit(4, 50, trial % 2 == 1, rng)) {
        list.push_back(std::move(ins));
        const auto q = distinct_qubits(2, 6, rng);
        list.push_back(gate(rng() % 2 ? GateKind::CP : GateKind::Rzz, q, {angle(rng)}));
        if (rng() % 2) list.push_back(gate(GateKind::T, {q[0]}));
      }
      BlockFusionOptions opt;
      // Bits 0..3 set: only qubits 0..3 may carry Dense blocks.
      opt.dense_qubits = 0b1111;
      opt.diagonal_weight = diagonal_weight;
      const std::vector<FusedOp> ops = fuse_blocks(list, 6, opt);
      SCOPED_TRACE("diagonal weight " + std::to_string(diagonal_weight) + ", trial " + std::to_string(trial));
      expect_well_formed(ops, 6, opt);
      for (const FusedOp& op : ops) {
        // Every instruction here is fusible, so no op may fall back to Pass.
        EXPECT_NE(op.kind, Kind::Pass);
        if (op.kind == Kind::Dense) {
          for (uint64_t t : op.targets) EXPECT_LT(t, 4u);
        }
      }
      EXPECT_LT(max_diff(fused_operator(ops, 6), circuit_operator(list, 6)), 1e-12);
    }
  }
}

TEST(BlockFusion, DiagonalGatesOnEightQubitsBecomeOneOp) {
  std::mt19937_64 rng(3);
  std::vector<Instruction> list;
  std::uniform_real_distribution<double> angle(-3, 3);
  for (int i = 0; i < 40; ++i) {
    const auto q = distinct_qubits(2, 8, rng);
    // Every gate is diagonal (Rzz, CP, T), so with defaults the whole list is expected to merge
    // into a single Diagonal op.
    list.push_back(gate(i % 3 == 0 ? GateKind::Rzz : GateKind::CP, q, {angle(rng)}));
    list.push_back(gate(GateKind::T, {q[0]}));
  }
  const std::vector<FusedOp> ops = fuse_blocks(list, 8);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].kind, Kind::Diagonal);
  EXPECT_EQ(ops[0].targets.size(), 8u);
  EXPECT_LT(max_diff(fused_operator(ops, 8), circuit_operator(list, 8)), 1e-12);
}

TEST(BlockFusion, TrailingMeasuresStayInOrderAtTheEnd) {
  std::mt19937_64 rng(5);
  std::vector<Instruction> list = random_circuit(5, 40, false, rng);
  const size_t gates = list.size();
  // Measures qubits 3, 0, 4 into cbits 1, 4, 0, in that order.
  for (uint64_t q : {3, 0, 4}) list.push_back(Measure{q, 4 - q});
  const std::vector<FusedOp> ops = fuse_blocks(list, 5);
  ASSERT_GE(ops.size(), 3u);
  for (size_t i = 0; i < ops.size(); ++i) {
    // The last three ops, and only those, must be Pass.
    const bool tail = i + 3 >= ops.size();
    EXPECT_EQ(ops[i].kind == Kind::Pass, tail) << i;
    if (tail) {
      // A Pass op points at the original list element. Example: with 10 ops, op 7 maps to
      // list[gates], op 9 to list[gates + 2].
      EXPECT_EQ(ops[i].instruction, &list[gates + (i + 3 - ops.size())]) << i;
    }
  }
  EXPECT_LT(max_diff(fused_operator(ops, 5), circuit_operator(list, 5)), 1e-12);
}

TEST(BlockFusion, OptionsOutOfRangeAreRefused) {
  const std::vector<Instruction> list = {gate(GateKind::H, {0})};
  // Each entry differs from the defaults in one field.
  BlockFusionOptions bad[4];
  bad[0].max_dense_qubits = 0;
  bad[1].max_dense_qubits = 11;
  bad[2].max_diagonal_qubits = 0;
  bad[3].max_dense_qubits = 6;  // dense_cost has entries up to 5 only
  for (const auto& o : bad) EXPECT_THROW(fuse_blocks(list, 1, o), kivo_common::FatalError);
}

TEST(BlockFusion, ApplyingAPassOpThatIsNotAGateIsRefused) {
  const std::vector<Instruction> list = {Measure{0, 0}};
  const std::vector<FusedOp> ops = fuse_blocks(list, 1);
  StateVector<double> s = StateVector<double>::new_state(1);
  ASSERT_EQ(ops.size(), 1u);
  // The only op wraps a Measure, which apply_fused_op must not treat as a gate.
  EXPECT_THROW(apply_fused_op<double>(s, ops[0]), kivo_common::FatalError);
}

}  // namespace
}  // namespace kivo_simulator
