/*
 * Checks each gate kernel on random states against two references from testref: a dense n-qubit
 * operator, compared within a per-precision tolerance, and a rule scan that must match bit for
 * bit. Every target, ordered pair and control placement up to six qubits is covered, for both
 * float and double. The suite also covers IEEE special values, pool and serial agreement on states
 * large enough for the pool, exact basis-state moves, a non-unitary matrix, and the error
 * messages. The error tests also check that a rejected call leaves every amplitude unchanged.
 */
#include "core/operations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/test_reference.h"

namespace kivo_core {
namespace {

using testref::CD;
using testref::Dense;

// Empty fixture; TYPED_TEST_SUITE below runs every TYPED_TEST once with F = float and once with F
// = double.
template <class F>
class OperationsTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(OperationsTest, Precisions);

template <class F>
double tolerance() {
  // Used only for the comparison with the dense operator, whose product rounds differently from
  // the kernel; the rule-scan comparisons are exact and take no tolerance.
  return sizeof(F) == 4 ? 2e-5 : 1e-12;
}

// std::copy writes all of v into the array, so every caller here passes exactly N entries: 4 for
// one target, 16 for two.
template <class F, size_t N>
std::array<std::complex<F>, N> to_array(const std::vector<std::complex<F>>& v) {
  std::array<std::complex<F>, N> a;
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

// One kernel call on a random state, checked against the dense operator
// (up to rounding) and against the whole-index rule scan (bit for bit).
template <class F>
struct Case {
  // The size decides which kernel is called: one entry for the 2x2 kernels, two for the two-qubit
  // kernel, three or more for the k-qubit kernel.
  std::vector<uint64_t> targets;   // matrix bit order
  // Read only when there is one target; the two-target and k-qubit branches ignore controls, so
  // such cases must leave it empty.
  std::vector<uint64_t> controls;  // empty for plain gates
};

// Builds a random 2^k x 2^k matrix for k = targets.size() and a random n-qubit state, applies the
// matching public kernel, then compares with both references started from the same saved
// amplitudes.
template <class F>
void check_against_references(std::mt19937_64& rng, uint64_t n, const Case<F>& c) {
  const uint64_t d = uint64_t{1} << c.targets.size();
  const auto m = testref::random_vector<F>(rng, d * d);
  StateVector<F> s = testref::random_state<F>(rng, n);
  const auto before = testref::amps(s);

  // Tells rule_apply to sum each output from complex zero, as the k-qubit kernel does; the smaller
  // kernels use the other summation form.
  const bool multi = c.targets.size() > 2;
  if (multi) {
    apply_multi_qubit_gate<F>(s, m, c.targets);
  } else if (c.targets.size() == 2) {
    apply_two_qubit_gate(s, to_array<F, 16>(m), c.targets[0], c.targets[1]);
  } else if (c.controls.empty()) {
    apply_single_qubit_gate(s, to_array<F, 4>(m), c.targets[0]);
  } else if (c.controls.size() == 1) {
    apply_controlled_gate(s, to_array<F, 4>(m), c.controls[0], c.targets[0]);
  } else {
    apply_doubly_controlled_gate(s, to_array<F, 4>(m), c.controls[0], c.controls[1], c.targets[0]);
  }

  // The matrix is placed on the listed targets in the full 2^n space, then restricted to indices
  // whose control bits are all 1; indices outside that set keep their amplitudes.
  const Dense op = testref::controlled(testref::embed(testref::widen(m), c.targets, n), c.controls, n);
  EXPECT_TRUE(testref::near(testref::amps(s), testref::apply(op, before), tolerance<F>()));
  auto rule = before;
  // rule_apply changes rule in place, so afterwards it holds the expected state.
  testref::rule_apply(rule, m, c.targets, c.controls, multi);
  EXPECT_TRUE(testref::same_bits(testref::amps(s), rule));
}

TYPED_TEST(OperationsTest, SingleQubitEveryTarget) {
  using F = TypeParam;
  // Each test uses its own fixed seed, so a failing case repeats with the same matrix and state.
  std::mt19937_64 rng(1);
  for (uint64_t n = 1; n <= 6; ++n) {
    for (uint64_t t = 0; t < n; ++t) {
      SCOPED_TRACE("n=" + std::to_string(n) + " t=" + std::to_string(t));
      check_against_references<F>(rng, n, {{t}, {}});
    }
  }
}

// Both orders of each pair are run, because the first listed qubit is matrix bit 0 and swapping
// the pair changes the result for a general matrix; for n = 6 that is 30 pairs.
TYPED_TEST(OperationsTest, TwoQubitEveryOrderedPair) {
  using F = TypeParam;
  std::mt19937_64 rng(2);
  for (uint64_t n = 2; n <= 6; ++n) {
    for (uint64_t q0 = 0; q0 < n; ++q0) {
      for (uint64_t q1 = 0; q1 < n; ++q1) {
        // Equal qubits would make the kernel throw; they are tested in OperationsErrors.
        if (q0 == q1) continue;
        SCOPED_TRACE("n=" + std::to_string(n) + " q0=" + std::to_string(q0) + " q1=" + std::to_string(q1));
        check_against_references<F>(rng, n, {{q0, q1}, {}});
      }
    }
  }
}

TYPED_TEST(OperationsTest, ControlledEveryPlacement) {
  using F = TypeParam;
  std::mt19937_64 rng(3);
  for (uint64_t n = 2; n <= 6; ++n) {
    for (uint64_t c = 0; c < n; ++c) {
      for (uint64_t t = 0; t < n; ++t) {
        if (c == t) continue;
        SCOPED_TRACE("n=" + std::to_string(n) + " c=" + std::to_string(c) + " t=" + std::to_string(t));
        // Case layout: the target list comes first and the control list second, so {t} is the
        // target and {c} the control.
        check_against_references<F>(rng, n, {{t}, {c}});
      }
    }
  }
}

TYPED_TEST(OperationsTest, DoublyControlledEveryPlacement) {
  using F = TypeParam;
  std::mt19937_64 rng(4);
  for (uint64_t n = 3; n <= 6; ++n) {
    for (uint64_t c1 = 0; c1 < n; ++c1) {
      for (uint64_t c2 = 0; c2 < n; ++c2) {
        for (uint64_t t = 0; t < n; ++t) {
          // Only placements with three distinct qubits reach the kernel; for n = 3 that leaves the
          // 6 orderings of qubits 0, 1 and 2.
          if (c1 == c2 || c1 == t || c2 == t) continue;
          SCOPED_TRACE("n=" + std::to_string(n) + " c1=" + std::to_string(c1) + " c2=" + std::to_string(c2) +
                       " t=" + std::to_string(t));
          check_against_references<F>(rng, n, {{t}, {c1, c2}});
        }
      }
    }
  }
}

TYPED_TEST(OperationsTest, MultiQubitTargetsInAnyOrder) {
  using F = TypeParam;
  std::mt19937_64 rng(5);
  for (uint64_t n = 3; n <= 6; ++n) {
    // k runs from 3 up to min(n, 4): n = 3 gives only k = 3, and n >= 4 gives k = 3 and 4.
    for (uint64_t k = 3; k <= std::min<uint64_t>(n, 4); ++k) {
      for (int trial = 0; trial < 6; ++trial) {
        std::vector<uint64_t> qubits(n);
        std::iota(qubits.begin(), qubits.end(), 0);
        // Shuffling then truncating yields k distinct qubits in a random order, so the targets
        // usually arrive out of ascending order.
        std::shuffle(qubits.begin(), qubits.end(), rng);
        qubits.resize(k);
        SCOPED_TRACE("n=" + std::to_string(n) + " k=" + std::to_string(k) + " trial=" + std::to_string(trial));
        check_against_references<F>(rng, n, {qubits, {}});
      }
    }
  }
}

// k = 1 and 2 through the k-qubit kernel follow the same dense operator; the
// k-qubit rule sums from complex zero.
TYPED_TEST(OperationsTest, MultiQubitSmallK) {
  using F = TypeParam;
  std::mt19937_64 rng(6);
  const std::vector<std::vector<uint64_t>> target_lists = {{0}, {2}, {4}, {0, 2}, {2, 0}, {1, 4}, {4, 3}};
  for (const auto& targets : target_lists) {
    SCOPED_TRACE("targets " + std::to_string(targets[0]) + (targets.size() > 1 ? "," + std::to_string(targets[1]) : ""));
    // One target gives a 2x2 matrix (4 entries) and two targets a 4x4 matrix (16 entries).
    const uint64_t d = uint64_t{1} << targets.size();
    const auto m = testref::random_vector<F>(rng, d * d);
    StateVector<F> s = testref::random_state<F>(rng, 5);
    const auto before = testref::amps(s);
    apply_multi_qubit_gate<F>(s, m, targets);
    const Dense op = testref::embed(testref::widen(m), targets, 5);
    EXPECT_TRUE(testref::near(testref::amps(s), testref::apply(op, before), tolerance<F>()));
    auto rule = before;
    // The multi flag is true even for k = 1 and 2, because this call went through the k-qubit
    // kernel.
    testref::rule_apply(rule, m, targets, {}, true);
    EXPECT_TRUE(testref::same_bits(testref::amps(s), rule));
  }
}

TYPED_TEST(OperationsTest, ControlledSwapEveryPlacement) {
  using F = TypeParam;
  std::mt19937_64 rng(7);
  for (uint64_t n = 3; n <= 6; ++n) {
    for (uint64_t c = 0; c < n; ++c) {
      for (uint64_t t1 = 0; t1 < n; ++t1) {
        for (uint64_t t2 = 0; t2 < n; ++t2) {
          // Skips placements that the kernel would reject as duplicates.
          if (c == t1 || c == t2 || t1 == t2) continue;
          StateVector<F> s = testref::random_state<F>(rng, n);
          auto expected = testref::amps(s);
          // Independent form: every index with the control set and the two
          // target bits different takes the amplitude of its bit-exchanged
          // partner.
          const auto orig = expected;
          for (uint64_t i = 0; i < orig.size(); ++i) {
            const uint64_t b1 = (i >> t1) & 1, b2 = (i >> t2) & 1;
            // Worked case: c = 0, t1 = 1, t2 = 2 and i = 3 (binary 011). The control bit is set
            // and b1 = 1 differs from b2 = 0, so expected[3] = orig[3 ^ 6] = orig[5], the same
            // move as the CSWAP row in PoolMatchesSerial's basis counterpart below.
            if (((i >> c) & 1) && b1 != b2) expected[i] = orig[i ^ ((uint64_t{1} << t1) | (uint64_t{1} << t2))];
          }
          apply_controlled_swap(s, c, t1, t2);
          // A swap only moves values, so an exact bit comparison applies without any tolerance.
          EXPECT_TRUE(testref::same_bits(testref::amps(s), expected));
        }
      }
    }
  }
}

// Non-finite values and signed zeros in the state and the matrix: the
// vector paths perform the same IEEE operations as the scalar rule.
TYPED_TEST(OperationsTest, SpecialValuesFollowTheRule) {
  using F = TypeParam;
  std::mt19937_64 rng(8);
  auto sprinkle = [&](std::vector<std::complex<F>>& v) { testref::sprinkle_specials(v, rng, 3); };
  const uint64_t n = 5;
  // One case per kernel kind and qubit layout: plain one-qubit, both orders of two qubits, single
  // and double controls, and two three-target k-qubit gates.
  const std::vector<Case<F>> cases = {{{0}, {}},    {{1}, {}},     {{3}, {}},       {{0, 1}, {}},
                                      {{1, 0}, {}}, {{4, 2}, {}},  {{0, 3}, {}},    {{1}, {0}},
                                      {{3}, {1}},   {{0}, {4}},    {{2}, {0, 1}},   {{0}, {3, 4}},
                                      {{0, 1, 3}, {}}, {{2, 3, 4}, {}}};
  for (const auto& c : cases) {
    const uint64_t d = uint64_t{1} << c.targets.size();
    auto m = testref::random_vector<F>(rng, d * d);
    sprinkle(m);
    auto v = testref::random_vector<F>(rng, uint64_t{1} << n);
    sprinkle(v);
    // The state's amplitudes are overwritten with v, so the kernel and the rule start from
    // identical values, specials included.
    StateVector<F> s = StateVector<F>::new_state(n);
    std::copy(v.begin(), v.end(), s.amplitudes.begin());
    const bool multi = c.targets.size() > 2;
    if (multi)
      apply_multi_qubit_gate<F>(s, m, c.targets);
    else if (c.targets.size() == 2)
      apply_two_qubit_gate(s, to_array<F, 16>(m), c.targets[0], c.targets[1]);
    else if (c.controls.empty())
      apply_single_qubit_gate(s, to_array<F, 4>(m), c.targets[0]);
    else if (c.controls.size() == 1)
      apply_controlled_gate(s, to_array<F, 4>(m), c.controls[0], c.targets[0]);
    else
      apply_doubly_controlled_gate(s, to_array<F, 4>(m), c.controls[0], c.controls[1], c.targets[0]);
    // v is updated in place by the rule, then compared bit for bit with the kernel's output.
    testref::rule_apply(v, m, c.targets, c.controls, multi);
    EXPECT_TRUE(testref::same_bits(testref::amps(s), v));
  }
}

// From 8192 amplitudes on the kernels run on the pool; the serial policy, the
// pool policy and the rule scan agree bit for bit.
TYPED_TEST(OperationsTest, PoolMatchesSerialBitForBit) {
  using F = TypeParam;
  using kivo_common::PoolLoop;
  using kivo_common::SerialLoop;
  std::mt19937_64 rng(9);
  // With n = 13 the state has 8192 amplitudes; 14 and 16 are larger.
  for (uint64_t n : {13, 14, 16}) {
    // h is the highest qubit index, so runs touch both ends of the index range.
    const uint64_t h = n - 1;
    const StateVector<F> start = testref::random_state<F>(rng, n);
    const auto m2 = testref::random_vector<F>(rng, 4);
    const auto m4 = testref::random_vector<F>(rng, 16);
    // Holds 64 x 64 entries; each k-qubit run with k <= 6 takes its leading 4^k entries, for
    // example 64 entries for the three targets {0, h, 6}.
    const auto m6 = testref::random_vector<F>(rng, 64 * 64);
    const auto m7 = testref::random_vector<F>(rng, 128 * 128);
    struct Run {
      std::string name;
      std::vector<uint64_t> targets, controls;
      std::function<void(StateVector<F>&, bool pool)> call;
      bool multi = false;
    };
    std::vector<Run> runs;
    for (uint64_t t : {uint64_t{0}, uint64_t{1}, uint64_t{2}, n / 2, h}) {
      // Captures t by value because the lambda outlives the loop; the matrices are captured by
      // reference and stay alive for the whole test body.
      runs.push_back({"1q t=" + std::to_string(t), {t}, {}, [&, t](StateVector<F>& s, bool pool) {
                        pool ? kernels::apply_single_qubit_gate_with(PoolLoop{}, s, to_array<F, 4>(m2), t)
                             : kernels::apply_single_qubit_gate_with(SerialLoop{}, s, to_array<F, 4>(m2), t);
                      }});
    }
    const std::vector<std::pair<uint64_t, uint64_t>> pairs = {{0, 1}, {1, 0}, {0, h}, {h, 2}, {2, 5}, {h, h - 1}};
    for (auto [a, b] : pairs) {
      const std::string tag = std::to_string(a) + "," + std::to_string(b);
      runs.push_back({"2q " + tag, {a, b}, {}, [&, a, b](StateVector<F>& s, bool pool) {
                        pool ? kernels::apply_two_qubit_gate_with(PoolLoop{}, s, to_array<F, 16>(m4), a, b)
                             : kernels::apply_two_qubit_gate_with(SerialLoop{}, s, to_array<F, 16>(m4), a, b);
                      }});
      // a is the control and b the target here, matching targets {b} and controls {a}, so the rule
      // scan sees the same roles.
      runs.push_back({"cu " + tag, {b}, {a}, [&, a, b](StateVector<F>& s, bool pool) {
                        pool ? kernels::apply_controlled_gate_with(PoolLoop{}, s, to_array<F, 4>(m2), a, b)
                             : kernels::apply_controlled_gate_with(SerialLoop{}, s, to_array<F, 4>(m2), a, b);
                      }});
    }
    const std::vector<std::array<uint64_t, 3>> triples = {{0, 1, 2}, {h, 0, 3}, {2, h, 1}, {5, 6, 0}, {1, 0, h}};
    for (auto [a, b, c] : triples) {
      const std::string tag = std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c);
      runs.push_back({"ccu " + tag, {c}, {a, b}, [&, a, b, c](StateVector<F>& s, bool pool) {
                        pool ? kernels::apply_doubly_controlled_gate_with(PoolLoop{}, s, to_array<F, 4>(m2), a, b, c)
                             : kernels::apply_doubly_controlled_gate_with(SerialLoop{}, s, to_array<F, 4>(m2), a, b, c);
                      }});
    }
    // Two six-target lists in scrambled order and one three-target list; the scrambled lists place
    // matrix bit 0 on a qubit other than the lowest.
    const std::vector<std::vector<uint64_t>> multis = {{5, 0, 3, 1, 2, 4}, {h, 3, 7, 2, 9, 8}, {0, h, 6}};
    for (const auto& ts : multis) {
      runs.push_back({"kq k=" + std::to_string(ts.size()), ts, {}, [&, ts](StateVector<F>& s, bool pool) {
                        const uint64_t d = uint64_t{1} << ts.size();
                        const auto m = std::span<const std::complex<F>>(m6).first(d * d);
                        pool ? kernels::apply_multi_qubit_gate_with<F>(PoolLoop{}, s, m, ts)
                             : kernels::apply_multi_qubit_gate_with<F>(SerialLoop{}, s, m, ts);
                      },
                      true});
    }
    // k = 7 runs only for n = 13, through the size-dispatching public kernel; that call ignores
    // the pool flag, so its serial and pool runs are the same call.
    if (n == 13) {
      const std::vector<uint64_t> ts = {3, 0, 12, 5, 1, 8, 2};
      runs.push_back({"kq k=7", ts, {}, [&, ts](StateVector<F>& s, bool) { apply_multi_qubit_gate<F>(s, m7, ts); }, true});
    }
    for (const auto& r : runs) {
      SCOPED_TRACE("n=" + std::to_string(n) + " " + r.name);
      // Copying start gives every run identical input amplitudes.
      StateVector<F> serial = start, pool = start, by_size = start;
      r.call(serial, false);
      r.call(pool, true);
      EXPECT_TRUE(testref::same_bits(testref::amps(serial), testref::amps(pool)));
      auto rule = testref::amps(start);
      const uint64_t d = uint64_t{1} << r.targets.size();
      // Rebuilds the matrix the run used from the target count alone. For k-qubit runs d = 128
      // means k = 7 and uses m7, otherwise the run used the first d*d entries of m6; for the other
      // runs, d = 2 (one target) uses m2 and d = 4 uses m4.
      const std::vector<std::complex<F>> m =
          r.multi ? (d == 128 ? m7 : std::vector<std::complex<F>>(m6.begin(), m6.begin() + d * d))
                  : (d == 2 ? m2 : m4);
      // The pool result is compared with the rule; with the check above, all three forms agree bit
      // for bit.
      testref::rule_apply(rule, m, r.targets, r.controls, r.multi);
      EXPECT_TRUE(testref::same_bits(testref::amps(pool), rule));
    }
    // The controlled swap moves amplitudes: pool and serial agree.
    for (auto [a, b, c] : triples) {
      StateVector<F> serial = start, pool = start;
      // There is no rule scan here; the serial, pool and size-based calls must agree exactly.
      kernels::apply_controlled_swap_with(SerialLoop{}, serial, a, b, c);
      kernels::apply_controlled_swap_with(PoolLoop{}, pool, a, b, c);
      EXPECT_TRUE(testref::same_bits(testref::amps(serial), testref::amps(pool)));
      StateVector<F> by_size = start;
      apply_controlled_swap(by_size, a, b, c);
      EXPECT_TRUE(testref::same_bits(testref::amps(by_size), testref::amps(pool)));
    }
  }
}

// Basis-state moves named in the design, on 3 qubits.
TEST(OperationsBasis, PermutationsOfBasisStates) {
  using C = std::complex<double>;
  // The Pauli X matrix in the m00, m01, m10, m11 order of Matrix2.
  const Matrix2<double> x = {C(0), C(1), C(1), C(0)};
  // CNOT with its control on matrix bit 0: |01> <-> |11> in matrix indices.
  Matrix4<double> cnot{};
  // Matrix indices 0 and 2, with bit 0 clear, map to themselves; the two off-diagonal entries
  // exchange indices 1 and 3. For q0 = 2, q1 = 0, state index 4 has qubit 2 set, so the matrix
  // index is 1 and becomes 3, which sets qubit 0: state 5.
  for (int r : {0, 2}) cnot[r * 4 + r] = 1.0;
  cnot[3 * 4 + 1] = 1.0;
  cnot[1 * 4 + 3] = 1.0;
  std::vector<std::complex<double>> toffoli(64);
  // Identity except that rows 3 and 7 read columns 7 and 3, so basis index 7 moves to 3 and index
  // 3 moves to 7.
  for (int i = 0; i < 8; ++i) toffoli[i * 8 + (i == 3 ? 7 : i == 7 ? 3 : i)] = 1.0;
  struct Move {
    std::string name;
    uint64_t from, to;
    std::function<void(StateVectorF64&)> op;
  };
  const std::vector<Move> moves = {
      {"X q0", 0, 1, [&](auto& s) { apply_single_qubit_gate(s, x, 0); }},
      {"X q2", 0, 4, [&](auto& s) { apply_single_qubit_gate(s, x, 2); }},
      {"CNOT q0=2 q1=0", 4, 5, [&](auto& s) { apply_two_qubit_gate(s, cnot, 2, 0); }},
      {"CNOT q0=0 q1=2", 4, 4, [&](auto& s) { apply_two_qubit_gate(s, cnot, 0, 2); }},
      {"CX c0 t1 on 1", 1, 3, [&](auto& s) { apply_controlled_gate(s, x, 0, 1); }},
      {"CX c0 t1 on 2", 2, 2, [&](auto& s) { apply_controlled_gate(s, x, 0, 1); }},
      {"CCX on 3", 3, 7, [&](auto& s) { apply_doubly_controlled_gate(s, x, 0, 1, 2); }},
      {"CCX on 5", 5, 5, [&](auto& s) { apply_doubly_controlled_gate(s, x, 0, 1, 2); }},
      {"CSWAP on 5", 5, 3, [&](auto& s) { apply_controlled_swap(s, 0, 1, 2); }},
      {"CSWAP on 6", 6, 6, [&](auto& s) { apply_controlled_swap(s, 0, 1, 2); }},
      {"Toffoli kq on 7", 7, 3,
       [&](auto& s) { apply_multi_qubit_gate<double>(s, toffoli, std::vector<uint64_t>{0, 1, 2}); }},
  };
  for (const auto& mv : moves) {
    SCOPED_TRACE(mv.name);
    StateVectorF64 s = StateVectorF64::new_state(3);
    // Index 0 is cleared so that only mv.from is nonzero, whatever new_state put there.
    s.amplitudes[0] = 0.0;
    // 0.25 and -0.5 are exact binary values, and products with the 0/1 matrix entries are exact,
    // so EXPECT_EQ can compare without tolerance.
    s.amplitudes[mv.from] = C(0.25, -0.5);
    mv.op(s);
    // Every other index must end exactly zero; a signed zero still compares equal to C(0.0).
    for (uint64_t i = 0; i < 8; ++i) EXPECT_EQ(s.amplitudes[i], i == mv.to ? C(0.25, -0.5) : C(0.0)) << i;
  }
}

TEST(OperationsBasis, NonUnitaryMatrixChangesTheNorm) {
  using C = std::complex<double>;
  StateVectorF64 s = StateVectorF64::new_state(1);
  s.amplitudes = {C(0.6), C(0.8)};
  // Worked case: out0 = 1·0.6 + 0·0.8 = 0.6, and out1 = 0·0.6 + 0.5·0.8 = 0.4, an exact halving.
  // The norm drops from 1 to 0.36 + 0.16 = 0.52, and the kernel does not renormalize.
  apply_single_qubit_gate<double>(s, {C(1), C(0), C(0), C(0.5)}, 0);
  EXPECT_EQ(s.amplitudes[0], C(0.6));
  EXPECT_EQ(s.amplitudes[1], C(0.4));
}

// Each call runs on a fresh random 3-qubit state. The test checks the exact message and that every
// amplitude is bit-identical afterwards, so a check may not run after a write.
TEST(OperationsErrors, MessagesAndStateUnchanged) {
  using C = std::complex<double>;
  const Matrix2<double> m2 = {C(0), C(1), C(1), C(0)};
  const Matrix4<double> m4{};
  const std::vector<C> m15(15), m16(16), m64(64);
  using V = std::vector<uint64_t>;
  struct Err {
    std::function<void(StateVectorF64&)> call;
    std::string message;
  };
  // The entries fix which check reports first. An equality check comes before the range check (7,
  // 7). For k-qubit gates the size check comes first: m15 with {0, 9} reports size, not range, and
  // V(32, 0) reports size with the wanted count written as 4^32. Then each target is checked in
  // list order, range before duplicates: {5, 5} and {1, 5, 1} both report 5.
  const std::vector<Err> errs = {
      {[&](auto& s) { apply_single_qubit_gate(s, m2, 3); },
       "apply_single_qubit_gate: target 3 out of range (n_qubits=3)"},
      {[&](auto& s) { apply_two_qubit_gate(s, m4, 7, 7); }, "apply_two_qubit_gate: qubit0 == qubit1 (7)"},
      {[&](auto& s) { apply_two_qubit_gate(s, m4, 0, 3); },
       "apply_two_qubit_gate: 큐비트 인덱스 범위 초과 (qubit0=0, qubit1=3, n_qubits=3)"},
      {[&](auto& s) { apply_controlled_gate(s, m2, 4, 4); }, "apply_controlled_gate: control == target (4)"},
      {[&](auto& s) { apply_controlled_gate(s, m2, 5, 1); },
       "apply_controlled_gate: 큐비트 인덱스 범위 초과 (control=5, target=1, n_qubits=3)"},
      {[&](auto& s) { apply_doubly_controlled_gate(s, m2, 1, 9, 9); },
       "apply_doubly_controlled_gate: 큐비트 중복 (control1=1, control2=9, target=9)"},
      {[&](auto& s) { apply_doubly_controlled_gate(s, m2, 0, 1, 3); },
       "apply_doubly_controlled_gate: 큐비트 인덱스 범위 초과 (n_qubits=3)"},
      {[&](auto& s) { apply_controlled_swap(s, 2, 0, 2); },
       "apply_controlled_swap: 큐비트 중복 (control=2, target1=0, target2=2)"},
      {[&](auto& s) { apply_controlled_swap(s, 0, 1, 8); },
       "apply_controlled_swap: 큐비트 인덱스 범위 초과 (n_qubits=3)"},
      {[&](auto& s) { apply_multi_qubit_gate<double>(s, m16, V{}); },
       "apply_multi_qubit_gate: targets 는 비어 있을 수 없음"},
      {[&](auto& s) { apply_multi_qubit_gate<double>(s, m15, V{0, 9}); },
       "apply_multi_qubit_gate: matrix 는 2^k × 2^k 여야 함 (got 15, want 16)"},
      {[&](auto& s) { apply_multi_qubit_gate<double>(s, m16, V{1, 1}); }, "apply_multi_qubit_gate: 중복 target 1"},
      {[&](auto& s) { apply_multi_qubit_gate<double>(s, m16, V{5, 5}); },
       "apply_multi_qubit_gate: target 5 가 범위 초과 (n_qubits=3)"},
      {[&](auto& s) { apply_multi_qubit_gate<double>(s, m64, V{1, 5, 1}); },
       "apply_multi_qubit_gate: target 5 가 범위 초과 (n_qubits=3)"},
      {[&](auto& s) { apply_multi_qubit_gate<double>(s, m16, V(32, 0)); },
       "apply_multi_qubit_gate: matrix 는 2^k × 2^k 여야 함 (got 16, want 4^32)"},
  };
  std::mt19937_64 rng(10);
  for (const auto& e : errs) {
    SCOPED_TRACE(e.message);
    StateVectorF64 s = testref::random_state<double>(rng, 3);
    const auto before = testref::amps(s);
    // fails_with runs the call and compares the thrown message with the expected text.
    EXPECT_TRUE(testref::fails_with([&] { e.call(s); }, e.message));
    EXPECT_TRUE(testref::same_bits(testref::amps(s), before));
  }
}

}  // namespace
}  // namespace kivo_core
