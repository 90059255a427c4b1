#include "simulator/fusion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "core/test_reference.h"
#include "core/two_qubit_matrix.h"

namespace kivo_simulator {
namespace {

using kivo_core::GateKind;
using Mat = std::vector<C64>;  // square, row-major

// The imaginary unit, used to build the expected Rzx matrix.
const C64 kI(0, 1);

Instruction gate(GateKind k, std::vector<uint64_t> targets, std::initializer_list<double> ps = {}) {
  return ApplyGate{Gate::make(k, ps), std::move(targets)};
}
Instruction unitary(Mat m, std::vector<uint64_t> targets) {
  return ApplyUnitary{std::move(m), std::move(targets)};
}
// Uses the same matrix_2x2 as the pass, so cases with a single one-qubit matrix can be compared
// with zero tolerance.
Mat m2(GateKind k, std::initializer_list<double> ps = {}) {
  const auto a = kivo_core::matrix_2x2<double>(Gate::make(k, ps));
  return Mat(a.begin(), a.end());
}
// A custom two-qubit channel whose only Kraus operator is the 4x4 identity; value() assumes custom
// accepted it.
NoiseChannel2 identity_noise2() {
  kivo_core::Kraus4 id{};
  for (int i = 0; i < 4; ++i) id[i * 4 + i] = 1;
  return NoiseChannel2::custom({id}).value();
}
std::vector<std::string> texts(const std::vector<Instruction>& list) {
  std::vector<std::string> out;
  for (const auto& ins : list) out.push_back(instruction_text(ins));
  return out;
}

// ---- Dense reference algebra (independent of the pass) ----

size_t dim(const Mat& m) { return static_cast<size_t>(std::lround(std::sqrt(double(m.size())))); }

// Both operands are taken as d×d, with d read from a alone.
Mat matmul(const Mat& a, const Mat& b) {
  const size_t d = dim(a);
  Mat m(d * d);
  for (size_t r = 0; r < d; ++r)
    for (size_t k = 0; k < d; ++k)
      for (size_t c = 0; c < d; ++c) m[r * d + c] += a[r * d + k] * b[k * d + c];
  return m;
}
Mat identity(size_t d) {
  Mat m(d * d);
  for (size_t i = 0; i < d; ++i) m[i * d + i] = 1;
  return m;
}
// Sizes are expected equal, but the loop stops at the shorter one so a mismatch cannot read past
// either vector.
double max_diff(const Mat& a, const Mat& b) {
  EXPECT_EQ(a.size(), b.size());
  double e = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) e = std::max(e, std::abs(a[i] - b[i]));
  return e;
}
// The k-qubit matrix u acting on `targets` (bit j of u's index = targets[j])
// as an operator on n qubits.
Mat embed(const Mat& u, const std::vector<uint64_t>& targets, uint64_t n) {
  // Entry (r,c) is non-zero only when r and c agree outside the target bits; it is then read from
  // u at the targets' local indices. E.g. u on {1} with n=2: r=3, c=1 agree on bit 0 and give
  // u[1*2+0].
  const size_t d = size_t{1} << n, k = dim(u);
  uint64_t mask = 0;
  for (uint64_t t : targets) mask |= uint64_t{1} << t;
  auto local = [&](size_t x) {
    size_t l = 0;
    for (size_t j = 0; j < targets.size(); ++j) l |= ((x >> targets[j]) & 1) << j;
    return l;
  };
  Mat m(d * d);
  for (size_t r = 0; r < d; ++r)
    for (size_t c = 0; c < d; ++c)
      if ((r & ~mask) == (c & ~mask)) m[r * d + c] = u[local(r) * k + local(c)];
  return m;
}
// Kronecker product with `lo` on index bit 0 and `hi` on bit 1.
Mat kron(const Mat& lo, const Mat& hi) {
  Mat m(16);
  // hi is read at the high bits of r and c and lo at the low bits, matching the pass's first
  // target = bit 0 layout.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m[r * 4 + c] = hi[(r >> 1) * 2 + (c >> 1)] * lo[(r & 1) * 2 + (c & 1)];
  return m;
}
// Block-diagonal controlled matrix: u on the target (bit 1) when the
// control (bit 0) is 1.
Mat controlled(const Mat& u) {
  // Rows and columns with the control bit set are indices 1 and 3, so u[a][b] goes to (2a+1, 2b+1)
  // and the rest stays identity.
  Mat m = identity(4);
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b) m[(2 * a + 1) * 4 + 2 * b + 1] = u[a * 2 + b];
  return m;
}
Mat scaled(Mat m, C64 f) {
  for (auto& x : m) x *= f;
  return m;
}

// Matrix of an ApplyGate, from the one-qubit matrices and the 4x4 table.
Mat gate_matrix(const Gate& g) {
  // Controlled kinds take their control as the first target (bit 0). CU is CU3 times the phase
  // e^{i·p[3]} on the controlled block.
  const auto& p = g.params;
  switch (g.kind) {
    case GateKind::CNOT: return controlled(m2(GateKind::X));
    case GateKind::CY: return controlled(m2(GateKind::Y));
    case GateKind::CH: return controlled(m2(GateKind::H));
    case GateKind::CRx: return controlled(m2(GateKind::Rx, {p[0]}));
    case GateKind::CRy: return controlled(m2(GateKind::Ry, {p[0]}));
    case GateKind::CRz: return controlled(m2(GateKind::Rz, {p[0]}));
    case GateKind::CP: return controlled(m2(GateKind::P, {p[0]}));
    case GateKind::CU3: return controlled(m2(GateKind::U, {p[0], p[1], p[2]}));
    case GateKind::CU: return controlled(scaled(m2(GateKind::U, {p[0], p[1], p[2]}), std::polar(1.0, p[3])));
    case GateKind::Toffoli: {
      // Swaps basis states 3 (0b011) and 7 (0b111): controls on bits 0 and 1, target bit 2.
      Mat m = identity(8);
      m[3 * 8 + 3] = m[7 * 8 + 7] = 0;
      m[3 * 8 + 7] = m[7 * 8 + 3] = 1;
      return m;
    }
    case GateKind::Fredkin: {  // swaps bits 1 and 2 when bit 0 is 1
      Mat m = identity(8);
      m[3 * 8 + 3] = m[5 * 8 + 5] = 0;
      m[3 * 8 + 5] = m[5 * 8 + 3] = 1;
      return m;
    }
    default:
      // Fusible kinds fall through to matrix_4x4, the same table the pass uses; independence comes
      // from embedding and multiplying here.
      if (kivo_core::is_one_qubit(g.kind)) {
        const auto a = kivo_core::matrix_2x2<double>(g);
        return Mat(a.begin(), a.end());
      }
      const auto a = kivo_core::matrix_4x4<double>(g);
      return Mat(a.begin(), a.end());
  }
}

const Mat kX = {0, 1, 1, 0};
const Mat kZ = {1, 0, 0, -1};
const Mat kCZ = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1};

void expect_unitary(const Instruction& ins, const std::vector<uint64_t>& targets, const Mat& want,
                    double tol) {
  // ASSERT_NE in a void helper only returns from the helper, so the caller goes on to its next
  // check.
  const auto* u = ins.get_if<ApplyUnitary>();
  ASSERT_NE(u, nullptr) << instruction_text(ins);
  EXPECT_EQ(u->targets, targets);
  EXPECT_LE(max_diff(u->matrix, want), tol) << instruction_text(ins);
}

// ---- Cases with a known answer ----

TEST(FuseGates, EmptyListStaysEmpty) { EXPECT_TRUE(fuse_gates({}, 3).empty()); }

// The H inside IfEq and the X pair inside ForLoop are bodies, so no one-qubit operation stands at
// top level and nothing changes.
TEST(FuseGates, ListWithoutOneQubitOperationsIsCopiedInOrder) {
  const std::vector<Instruction> in = {
      gate(GateKind::CNOT, {0, 1}),
      gate(GateKind::CP, {2, 0}, {0.3}),
      gate(GateKind::Toffoli, {0, 1, 2}),
      unitary(identity(4), {2, 1}),
      ApplyNoise{NoiseChannel::bit_flip(0.1).value(), 1},
      ApplyNoise2{identity_noise2(), 0, 2},
      Measure{2, 0},
      Reset{0},
      IfEq{{0}, 1, Box<Instruction>(gate(GateKind::H, {0}))},
      ForLoop{2, {gate(GateKind::X, {1}), gate(GateKind::X, {1})}},
      MeasureAll{},
  };
  const auto out = fuse_gates(in, 3);
  EXPECT_EQ(texts(out), texts(in));
  // The copied ApplyNoise2 shares the very Kraus data of the input, not a new copy.
  EXPECT_EQ(out[5].get_if<ApplyNoise2>()->channel.custom_value().kraus_ops.get(),
            in[5].get_if<ApplyNoise2>()->channel.custom_value().kraus_ops.get());
}

TEST(FuseGates, LoneOneQubitOperationBecomesItsMatrix) {
  // The pass takes the first four entries, {1, 0.5-0.25i, 0, 0}; it does not check that they form
  // a unitary.
  Mat long_matrix = identity(4);  // a one-target unitary uses its first four entries
  long_matrix[1] = C64(0.5, -0.25);
  struct Case { Instruction ins; Mat want; };
  const std::vector<Case> cases = {
      {gate(GateKind::H, {1}), m2(GateKind::H)},
      {gate(GateKind::Id, {1}), identity(2)},
      {gate(GateKind::U, {1}, {0.3, -1.2, 2.5}), m2(GateKind::U, {0.3, -1.2, 2.5})},
      {unitary(long_matrix, {1}), Mat(long_matrix.begin(), long_matrix.begin() + 4)},
  };
  for (const auto& c : cases) {
    const auto out = fuse_gates({c.ins}, 2);
    ASSERT_EQ(out.size(), 1u) << instruction_text(c.ins);
    // A single matrix is copied without arithmetic, so the comparison is exact; even Id produces a
    // unitary instruction.
    expect_unitary(out[0], {1}, c.want, 0.0);
  }
}

TEST(FuseGates, RunOnOneQubitIsOneProductLatestOnTheLeft) {
  const auto hh = fuse_gates({gate(GateKind::H, {0}), gate(GateKind::H, {0})}, 1);
  ASSERT_EQ(hh.size(), 1u);  // the identity product is kept, not dropped
  expect_unitary(hh[0], {0}, identity(2), 1e-15);

  const Mat v = m2(GateKind::U, {0.4, 1.1, -0.6});
  const auto out = fuse_gates({gate(GateKind::Rx, {1}, {0.3}), unitary(v, {1}),
                               gate(GateKind::Ry, {1}, {0.7}), gate(GateKind::T, {1})},
                              2);
  ASSERT_EQ(out.size(), 1u);
  // Expected order is T·Ry·v·Rx, the first operation on the right.
  const Mat want = matmul(m2(GateKind::T), matmul(m2(GateKind::Ry, {0.7}), matmul(v, m2(GateKind::Rx, {0.3}))));
  expect_unitary(out[0], {1}, want, 1e-15);
}

TEST(FuseGates, PendingMatricesFoldIntoFusibleGate) {
  const auto a = fuse_gates({gate(GateKind::H, {1}), gate(GateKind::CZ, {0, 1})}, 2);
  ASSERT_EQ(a.size(), 1u);
  // kron puts identity on qubit 0 (bit 0) and H on qubit 1 (bit 1), where H was pending.
  expect_unitary(a[0], {0, 1}, matmul(kCZ, kron(identity(2), m2(GateKind::H))), 1e-15);

  // Targets in reverse order: qubit 1 is index bit 0 of the fused matrix.
  const double t = 0.5;
  const auto b = fuse_gates({gate(GateKind::S, {0}), gate(GateKind::Sx, {1}), gate(GateKind::Ry, {0}, {0.2}),
                             gate(GateKind::Rzx, {1, 0}, {t})},
                            2);
  ASSERT_EQ(b.size(), 1u);
  // rzx = cos(t/2)·I − i·sin(t/2)·(Z on bit 0 ⊗ X on bit 1), with bit 0 being qubit 1, the first
  // target.
  Mat rzx = scaled(identity(4), std::cos(t / 2));
  const Mat zx = kron(kZ, kX);
  for (int e = 0; e < 16; ++e) rzx[e] -= kI * std::sin(t / 2) * zx[e];
  // Qubit 0 saw S then Ry, so its pending product is Ry·S; it sits on bit 1 in the kron below, and
  // Sx (qubit 1) on bit 0.
  const Mat p_q0 = matmul(m2(GateKind::Ry, {0.2}), m2(GateKind::S));
  expect_unitary(b[0], {1, 0}, matmul(rzx, kron(m2(GateKind::Sx), p_q0)), 1e-15);
}

TEST(FuseGates, NonFusibleTwoQubitGateFlushesFirstThenSecondTarget) {
  const auto a = fuse_gates({gate(GateKind::X, {0}), gate(GateKind::CNOT, {0, 1})}, 2);
  ASSERT_EQ(a.size(), 2u);
  expect_unitary(a[0], {0}, kX, 0.0);
  EXPECT_EQ(instruction_text(a[1]), instruction_text(gate(GateKind::CNOT, {0, 1})));

  // CRz on {1,0} flushes qubit 1 then qubit 0, following target order.
  const auto b = fuse_gates({gate(GateKind::X, {1}), gate(GateKind::H, {0}), gate(GateKind::CRz, {1, 0}, {0.3})}, 2);
  ASSERT_EQ(b.size(), 3u);
  expect_unitary(b[0], {1}, kX, 0.0);
  expect_unitary(b[1], {0}, m2(GateKind::H), 0.0);
  EXPECT_EQ(instruction_text(b[2]), instruction_text(gate(GateKind::CRz, {1, 0}, {0.3})));
}

TEST(FuseGates, PendingOnOtherQubitSurvivesFusedGate) {
  const auto out = fuse_gates({gate(GateKind::H, {2}), gate(GateKind::CZ, {0, 1})}, 3);
  ASSERT_EQ(out.size(), 2u);
  // Folding with two identity matrices multiplies only by 1 and 0, so CZ comes out exactly; H on
  // qubit 2 stays pending until the final flush_all.
  expect_unitary(out[0], {0, 1}, kCZ, 0.0);
  expect_unitary(out[1], {2}, m2(GateKind::H), 0.0);
}

// Pending H, Rx, T, Sx on qubits 0..3, then one instruction: the qubits it
// lists (in range) are flushed in listed order before its copy, the others
// at the end in ascending order.
TEST(FuseGates, LocalInstructionFlushesItsQubitsInListedOrder) {
  const std::vector<Mat> pending = {m2(GateKind::H), m2(GateKind::Rx, {0.1}), m2(GateKind::T), m2(GateKind::Sx)};
  struct Case { Instruction ins; std::vector<uint64_t> flushed; };
  // Qubit 7 and qubit 9 lie beyond the 4 qubits and are skipped without error; ApplyNoise2 flushes
  // q0 before q1.
  const std::vector<Case> cases = {
      {Measure{1, 0}, {1}},
      {Measure{7, 0}, {}},  // beyond the qubit count: nothing to flush, no error
      {Reset{2}, {2}},
      {ApplyNoise{NoiseChannel::bit_flip(0.2).value(), 3}, {3}},
      {ApplyNoise2{identity_noise2(), 2, 0}, {2, 0}},
      {gate(GateKind::Toffoli, {2, 0, 1}), {2, 0, 1}},
      {gate(GateKind::Fredkin, {3, 1, 9}), {3, 1}},
      {gate(GateKind::CNOT, {3, 0}), {3, 0}},
      {unitary(identity(4), {1, 3}), {1, 3}},
      {unitary(identity(8), {2, 1, 0}), {2, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(instruction_text(c.ins));
    const std::vector<Instruction> in = {gate(GateKind::H, {0}), gate(GateKind::Rx, {1}, {0.1}),
                                         gate(GateKind::T, {2}), gate(GateKind::Sx, {3}), c.ins};
    const auto out = fuse_gates(in, 4);
    // Four flushed pending matrices plus the instruction itself, whatever the split between before
    // and after.
    ASSERT_EQ(out.size(), 5u);
    size_t i = 0;
    for (uint64_t q : c.flushed) expect_unitary(out[i++], {q}, pending[q], 0.0);
    EXPECT_EQ(instruction_text(out[i++]), instruction_text(c.ins));
    // Qubits the instruction did not list are emitted by the final flush_all in ascending order.
    for (uint64_t q = 0; q < 4; ++q) {
      if (std::find(c.flushed.begin(), c.flushed.end(), q) == c.flushed.end()) {
        expect_unitary(out[i++], {q}, pending[q], 0.0);
      }
    }
  }
}

TEST(FuseGates, MeasureAllAndControlFlowFlushEveryQubitAscending) {
  const Body body = {gate(GateKind::H, {0}), gate(GateKind::H, {0})};
  const std::vector<Instruction> barriers = {
      MeasureAll{},
      IfEq{{0}, 1, Box<Instruction>(gate(GateKind::H, {0}))},
      IfElse{{0, 1}, 2, body, Body{gate(GateKind::X, {1})}},
      WhileLoop{{0}, 1, body, 5},
      ForLoop{3, body},
      Switch{{0}, {SwitchCase{1, body}, SwitchCase{std::nullopt, {}}}},
  };
  for (const auto& barrier : barriers) {
    SCOPED_TRACE(instruction_text(barrier));
    // S on 0 and H on 2 are flushed in ascending qubit order (0 then 2) even though H came first;
    // the X after the barrier starts a new run and is emitted at the end.
    const auto out = fuse_gates({gate(GateKind::H, {2}), gate(GateKind::S, {0}), barrier, gate(GateKind::X, {2})}, 3);
    ASSERT_EQ(out.size(), 4u);
    expect_unitary(out[0], {0}, m2(GateKind::S), 0.0);
    expect_unitary(out[1], {2}, m2(GateKind::H), 0.0);
    EXPECT_EQ(instruction_text(out[2]), instruction_text(barrier));  // bodies unfused
    expect_unitary(out[3], {2}, kX, 0.0);
  }
}

TEST(FuseGates, MalformedOperationsAreInternalErrors) {
  // In order: one-qubit gate out of range, one-target unitary out of range, three matrix entries,
  // fusible gate out of range, non-fusible gate whose flush of qubit 2 throws, multi-qubit kind
  // given one target.
  const std::vector<std::vector<Instruction>> cases = {
      {gate(GateKind::H, {2})},
      {unitary(identity(2), {5})},
      {unitary({1, 0, 0}, {0})},
      {gate(GateKind::CZ, {0, 2})},
      {gate(GateKind::H, {0}), gate(GateKind::CNOT, {2, 0})},
      {gate(GateKind::CNOT, {0})},
  };
  for (const auto& list : cases) {
    EXPECT_THROW(fuse_gates(list, 2), kivo_common::FatalError) << instruction_text(list.back());
  }
}

// ---- Randomised equivalence ----

using kivo_core::testref::random_unitary;

// Anything other than the listed kinds (MeasureAll and control flow) counts as touching every
// qubit.
bool touches(const Instruction& ins, uint64_t q) {
  auto has = [q](const std::vector<uint64_t>& t) { return std::find(t.begin(), t.end(), q) != t.end(); };
  if (const auto* g = ins.get_if<ApplyGate>()) return has(g->targets);
  if (const auto* u = ins.get_if<ApplyUnitary>()) return has(u->targets);
  if (const auto* n = ins.get_if<ApplyNoise>()) return n->target == q;
  if (const auto* n = ins.get_if<ApplyNoise2>()) return n->q0 == q || n->q1 == q;
  if (const auto* m = ins.get_if<Measure>()) return m->qubit == q;
  if (const auto* r = ins.get_if<Reset>()) return r->qubit == q;
  return true;
}
bool is_operation(const Instruction& ins) { return ins.is<ApplyGate>() || ins.is<ApplyUnitary>(); }

// A random circuit of gates, unitaries and non-unitary instructions. Each
// non-unitary instruction stands, in the reference product, for a random
// unitary on the qubits it touches (all qubits for MeasureAll and control
// flow): any pending matrix that a fused list moved across it would then
// change the product.
struct RandomCircuit {
  // stand_ins holds one matrix per non-operation instruction, in list order, as product consumes
  // them.
  std::vector<Instruction> list;
  std::vector<Mat> stand_ins;
};

RandomCircuit random_circuit(uint64_t n, size_t len, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> angle(-4, 4);
  // pick(k) is uniform over 0..k-1.
  auto pick = [&](size_t k) { return std::uniform_int_distribution<size_t>(0, k - 1)(rng); };
  // k distinct qubits in random order.
  auto qubits = [&](size_t k) {
    std::vector<uint64_t> all(n);
    for (uint64_t q = 0; q < n; ++q) all[q] = q;
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(k);
    return all;
  };
  auto random_gate = [&](GateKind k, std::vector<uint64_t> t) {
    Gate g;
    g.kind = k;
    // Each parameter the kind takes gets a random angle in [-4, 4).
    for (size_t i = 0; i < kivo_core::gate_param_count(k); ++i) g.params[i] = angle(rng);
    return Instruction(ApplyGate{g, std::move(t)});
  };
  const std::vector<GateKind> fusible = {GateKind::CZ,  GateKind::SWAP, GateKind::ISwap, GateKind::Rxx,
                                         GateKind::Ryy, GateKind::Rzz,  GateKind::Dcx,   GateKind::Ecr,
                                         GateKind::Rzx, GateKind::XxPlusYy, GateKind::XxMinusYy};
  const std::vector<GateKind> controlled = {GateKind::CNOT, GateKind::CY,  GateKind::CH,
                                            GateKind::CRx,  GateKind::CRy, GateKind::CRz,
                                            GateKind::CP,   GateKind::CU3, GateKind::CU};
  const Body body = {gate(GateKind::H, {0}), gate(GateKind::H, {0})};
  RandomCircuit rc;
  // When n is too small for a multi-qubit branch, the roll falls through to a later branch, so
  // small circuits get more non-unitary instructions.
  while (rc.list.size() < len) {
    const size_t roll = pick(100);
    if (roll < 35) {
      // GateKind values 0..16 are used as one-target gates.
      rc.list.push_back(random_gate(static_cast<GateKind>(pick(17)), qubits(1)));
    } else if (roll < 45) {
      rc.list.push_back(unitary(random_unitary(2, rng), qubits(1)));
    } else if (roll < 65 && n >= 2) {
      rc.list.push_back(random_gate(fusible[pick(fusible.size())], qubits(2)));
    } else if (roll < 72 && n >= 2) {
      rc.list.push_back(random_gate(controlled[pick(controlled.size())], qubits(2)));
    } else if (roll < 75 && n >= 3) {
      rc.list.push_back(random_gate(pick(2) ? GateKind::Toffoli : GateKind::Fredkin, qubits(3)));
    } else if (roll < 79 && n >= 2) {
      // k ranges over 2..n.
      const size_t k = 2 + pick(n - 1);
      rc.list.push_back(unitary(random_unitary(size_t{1} << k, rng), qubits(k)));
    } else if (roll < 91) {
      const uint64_t q = qubits(1)[0];
      std::vector<uint64_t> touched = {q};
      switch (pick(5)) {
        case 0: rc.list.push_back(Measure{q, 0}); break;
        case 1: rc.list.push_back(Reset{q}); break;
        case 2: rc.list.push_back(ApplyNoise{NoiseChannel::depolarizing(0.1).value(), q}); break;
        case 3: rc.list.push_back(Measure{n + q, 1}); touched.clear(); break;
        default:
          // continue restarts the while loop; nothing has been pushed yet, so list and stand_ins
          // stay in step.
          if (n < 2) continue;
          touched = qubits(2);
          rc.list.push_back(ApplyNoise2{identity_noise2(), touched[0], touched[1]});
      }
      rc.stand_ins.push_back(embed(random_unitary(size_t{1} << touched.size(), rng), touched, n));
    } else {
      switch (pick(6)) {
        case 0: rc.list.push_back(MeasureAll{}); break;
        case 1: rc.list.push_back(IfEq{{0}, 1, Box<Instruction>(gate(GateKind::X, {0}))}); break;
        case 2: rc.list.push_back(IfElse{{0}, 0, body, std::nullopt}); break;
        case 3: rc.list.push_back(WhileLoop{{1}, 1, body, 3}); break;
        case 4: rc.list.push_back(ForLoop{2, body}); break;
        default: rc.list.push_back(Switch{{0, 1}, {SwitchCase{2, body}}});
      }
      rc.stand_ins.push_back(random_unitary(size_t{1} << n, rng));
    }
  }
  return rc;
}

Mat product(const std::vector<Instruction>& list, const std::vector<Mat>& stand_ins, uint64_t n) {
  // Each operator multiplies on the left, so later instructions act after earlier ones.
  Mat total = identity(size_t{1} << n);
  size_t next = 0;
  for (const auto& ins : list) {
    Mat op;
    if (const auto* g = ins.get_if<ApplyGate>()) {
      op = embed(gate_matrix(g->gate), g->targets, n);
    } else if (const auto* u = ins.get_if<ApplyUnitary>()) {
      op = embed(u->matrix, u->targets, n);
    } else {
      op = stand_ins.at(next++);
    }
    total = matmul(op, total);
  }
  EXPECT_EQ(next, stand_ins.size());
  return total;
}

TEST(FuseGates, RandomCircuitsKeepTheirOperatorAndInstructionOrder) {
  // A fixed seed keeps every trial reproducible; n cycles through 1..4 and lengths range from 0 to
  // 30.
  std::mt19937_64 rng(20240611);
  for (int trial = 0; trial < 600; ++trial) {
    const uint64_t n = 1 + trial % 4;
    const size_t len = std::uniform_int_distribution<size_t>(0, 30)(rng);
    const RandomCircuit rc = random_circuit(n, len, rng);
    SCOPED_TRACE("trial " + std::to_string(trial));
    const auto before = texts(rc.list);
    const auto out = fuse_gates(rc.list, n);
    // The input list must be left unchanged by the pass.
    EXPECT_EQ(texts(rc.list), before);

    EXPECT_LE(max_diff(product(out, rc.stand_ins, n), product(rc.list, rc.stand_ins, n)), 1e-12);

    // Non-unitary instructions come through unchanged and in order.
    std::vector<std::string> kept_in, kept_out;
    for (const auto& ins : rc.list)
      if (!is_operation(ins)) kept_in.push_back(instruction_text(ins));
    for (const auto& ins : out)
      if (!is_operation(ins)) kept_out.push_back(instruction_text(ins));
    EXPECT_EQ(kept_out, kept_in);

    // No one-qubit or fusible gate survives; each fusible gate is one
    // two-target unitary; two one-qubit unitaries on a qubit are always
    // separated by an instruction that touches it.
    size_t fusible_in = 0, two_target_in = 0, two_target_out = 0;
    for (const auto& ins : rc.list) {
      // Only fusible gates have a 4x4 matrix, so fusible_in counts the gates that must become
      // two-target unitaries.
      if (const auto* g = ins.get_if<ApplyGate>()) fusible_in += kivo_core::has_matrix_4x4(g->gate.kind);
      if (const auto* u = ins.get_if<ApplyUnitary>()) two_target_in += u->targets.size() == 2;
    }
    for (const auto& ins : out) {
      if (const auto* g = ins.get_if<ApplyGate>()) {
        EXPECT_GE(g->targets.size(), 2u);
        EXPECT_FALSE(kivo_core::has_matrix_4x4(g->gate.kind));
      }
      if (const auto* u = ins.get_if<ApplyUnitary>()) two_target_out += u->targets.size() == 2;
    }
    // Each two-target unitary in the output comes from a fused gate or from a two-target unitary
    // copied through.
    EXPECT_EQ(two_target_out, fusible_in + two_target_in);
    for (uint64_t q = 0; q < n; ++q) {
      bool open = false;
      // open is set by a one-target unitary on q and cleared by anything touching q; a second
      // one-target unitary while open would be a run left unfused.
      for (const auto& ins : out) {
        const auto* u = ins.get_if<ApplyUnitary>();
        if (u != nullptr && u->targets.size() == 1 && u->targets[0] == q) {
          EXPECT_FALSE(open) << "unfused run on qubit " << q;
          open = true;
        } else if (touches(ins, q)) {
          open = false;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kivo_simulator
