// The diagonal kernel: bit for bit against a per-index product written
// here, up to rounding against the dense operator, serial against pool, and
// its argument errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/operations.h"
#include "core/test_reference.h"

namespace kivo_core {
namespace {

template <class F>
class DiagKernelTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
// Each TYPED_TEST below runs twice, once with TypeParam set to float and once with double.
TYPED_TEST_SUITE(DiagKernelTest, Precisions);

// Joins the targets in list order with commas for trace messages: {3,0,7} gives "3,0,7", and an
// empty list gives an empty string.
std::string label(const std::vector<uint64_t>& ts) {
  std::string s;
  for (uint64_t t : ts) {
    if (!s.empty()) s += ',';
    s += std::to_string(t);
  }
  return s;
}

// a(i) · diag(d(i)) in precision F, bit b of d(i) = bit targets[b] of i.
template <class F>
std::vector<std::complex<F>> rule(std::vector<std::complex<F>> v, const std::vector<std::complex<F>>& diag,
                                  const std::vector<uint64_t>& targets) {
  for (uint64_t i = 0; i < v.size(); ++i) {
    uint64_t d = 0;
    // List order matters: targets[b] feeds bit b of the diagonal index. With targets {2,0} and i =
    // 5 (binary 101), bit 0 of d is bit 2 of i and bit 1 of d is bit 0 of i, so d = 3.
    for (size_t b = 0; b < targets.size(); ++b) d |= ((i >> targets[b]) & 1) << b;
    const F ar = v[i].real(), ai = v[i].imag(), dr = diag[d].real(), di = diag[d].imag();
    // Spelled out as four products and two sums in F, so the expected bits come from plain IEEE
    // operations, which same_bits then checks exactly, special values included.
    v[i] = {ar * dr - ai * di, ar * di + ai * dr};
  }
  return v;
}

// Shuffles 0..n-1 and keeps the first k, giving k distinct in-range qubits in random order;
// callers keep k ≤ n.
std::vector<uint64_t> random_targets(std::mt19937_64& rng, uint64_t n, uint64_t k) {
  std::vector<uint64_t> q(n);
  std::iota(q.begin(), q.end(), 0);
  std::shuffle(q.begin(), q.end(), rng);
  q.resize(k);
  return q;
}

// k = 1..12 random targets on states from 1 to 13 qubits (below and above
// the block and register sizes, serial and pool by size).
TYPED_TEST(DiagKernelTest, RandomTargetsMatchTheRule) {
  using F = TypeParam;
  std::mt19937_64 rng(31);
  for (uint64_t n = 1; n <= 13; ++n) {
    // k stops at n because targets must be distinct qubits below n, and at 12 so the diagonal has
    // at most 4096 entries.
    for (uint64_t k = 1; k <= std::min<uint64_t>(n, 12); ++k) {
      for (int trial = 0; trial < 3; ++trial) {
        const auto ts = random_targets(rng, n, k);
        SCOPED_TRACE("n=" + std::to_string(n) + " targets=" + label(ts));
        const auto diag = testref::random_vector<F>(rng, uint64_t{1} << k);
        StateVector<F> s = testref::random_state<F>(rng, n);
        // The expected values come from a copy taken before the kernel changes s in place.
        const auto expected = rule(testref::amps(s), diag, ts);
        apply_diagonal_gate<F>(s, diag, ts);
        ASSERT_TRUE(testref::same_bits(testref::amps(s), expected));
      }
    }
  }
}

// Every target set on 5 qubits against the dense operator diag(...)
// embedded on the targets.
TYPED_TEST(DiagKernelTest, MatchesTheDenseOperator) {
  using F = TypeParam;
  std::mt19937_64 rng(32);
  const uint64_t n = 5;
  // bits walks the 31 nonempty subsets of 5 qubits; 0 is skipped because empty targets are an
  // error.
  for (uint64_t bits = 1; bits < (uint64_t{1} << n); ++bits) {
    std::vector<uint64_t> ts;
    for (uint64_t q = 0; q < n; ++q)
      if ((bits >> q) & 1) ts.push_back(q);
    // Shuffling breaks ascending order, so the kernel must follow list order when it builds the
    // diagonal index.
    std::shuffle(ts.begin(), ts.end(), rng);
    SCOPED_TRACE("targets=" + label(ts));
    const uint64_t d = uint64_t{1} << ts.size();
    const auto diag = testref::random_vector<F>(rng, d);
    std::vector<testref::CD> m(d * d);
    // m is the 2^k × 2^k row-major matrix, zero except on its diagonal; the comparison allows a
    // tolerance chosen by sizeof(F), where 4 means float.
    for (uint64_t j = 0; j < d; ++j) m[j * d + j] = testref::CD(diag[j]);
    StateVector<F> s = testref::random_state<F>(rng, n);
    const auto before = testref::amps(s);
    apply_diagonal_gate<F>(s, diag, ts);
    EXPECT_TRUE(testref::near(testref::amps(s), testref::apply(testref::embed(m, ts, n), before),
                              sizeof(F) == 4 ? 1e-6 : 1e-14));
  }
}

TYPED_TEST(DiagKernelTest, SpecialValuesFollowTheRule) {
  using F = TypeParam;
  std::mt19937_64 rng(33);
  auto sprinkle = [&](std::vector<std::complex<F>>& v) { testref::sprinkle_specials(v, rng, 3); };
  const uint64_t n = 10;
  for (const std::vector<uint64_t>& ts :
       {std::vector<uint64_t>{0}, {9}, {1, 0}, {8, 2, 5}, {3, 9, 1, 7, 0}, {4, 3}, {6, 9, 3}}) {
    SCOPED_TRACE("targets=" + label(ts));
    auto diag = testref::random_vector<F>(rng, uint64_t{1} << ts.size());
    sprinkle(diag);
    auto v = testref::random_vector<F>(rng, uint64_t{1} << n);
    sprinkle(v);
    // A fresh state is overwritten with v, so the amplitudes are exactly the sprinkled values.
    StateVector<F> s = StateVector<F>::new_state(n);
    std::copy(v.begin(), v.end(), s.amplitudes.begin());
    apply_diagonal_gate<F>(s, diag, ts);
    EXPECT_TRUE(testref::same_bits(testref::amps(s), rule(v, diag, ts)));
  }
}

TYPED_TEST(DiagKernelTest, PoolMatchesSerialBitForBit) {
  using F = TypeParam;
  using kivo_common::PoolLoop;
  using kivo_common::SerialLoop;
  std::mt19937_64 rng(34);
  for (uint64_t n : {14, 16}) {
    const StateVector<F> start = testref::random_state<F>(rng, n);
    const std::vector<std::vector<uint64_t>> target_lists = {
        {0}, {n - 1}, {1, 0}, {n - 1, 3, 0}, {7, 8, 9, 10, 11, 12}, {2, n - 2, 5, 1, 9, 0, 10, 4, 6, 3, 8, 11}};
    for (const auto& ts : target_lists) {
      SCOPED_TRACE("n=" + std::to_string(n) + " targets=" + label(ts));
      const auto diag = testref::random_vector<F>(rng, uint64_t{1} << ts.size());
      // Both copies start from the same amplitudes, and each policy is called directly, which
      // bypasses the size-based choice.
      StateVector<F> serial = start, pool = start;
      kernels::apply_diagonal_gate_with<F>(SerialLoop{}, serial, diag, ts);
      kernels::apply_diagonal_gate_with<F>(PoolLoop{}, pool, diag, ts);
      EXPECT_TRUE(testref::same_bits(testref::amps(serial), testref::amps(pool)));
      EXPECT_TRUE(testref::same_bits(testref::amps(pool), rule(testref::amps(start), diag, ts)));
    }
  }
}

TEST(DiagKernelErrors, MessagesAndStateUnchanged) {
  using C = std::complex<double>;
  using V = std::vector<uint64_t>;
  // Only the sizes matter, because every call below fails validation before any entry is read.
  const std::vector<C> d2(2), d3(3), d4(4), d8(8);
  struct Err {
    std::function<void(StateVectorF64&)> call;
    std::string message;
  };
  // The order of checks decides each message: empty targets first, then the diagonal size, then,
  // at each index, a range check before a duplicate check. So V{3,3} reports 3 out of range at
  // index 0, and V{1,9,1} reports 9 out of range at index 1 before it reaches the repeated 1.
  // V(64,0) gives k = 64, so the message shows 2^64 instead of shifting.
  const std::vector<Err> errs = {
      {[&](auto& s) { apply_diagonal_gate<double>(s, d2, V{}); }, "apply_diagonal_gate: targets 는 비어 있을 수 없음"},
      {[&](auto& s) { apply_diagonal_gate<double>(s, d3, V{0, 7}); },
       "apply_diagonal_gate: diag 는 2^k 개여야 함 (got 3, want 4)"},
      {[&](auto& s) { apply_diagonal_gate<double>(s, d4, V{0}); },
       "apply_diagonal_gate: diag 는 2^k 개여야 함 (got 4, want 2)"},
      {[&](auto& s) { apply_diagonal_gate<double>(s, d4, V(64, 0)); },
       "apply_diagonal_gate: diag 는 2^k 개여야 함 (got 4, want 2^64)"},
      {[&](auto& s) { apply_diagonal_gate<double>(s, d4, V{2, 2}); }, "apply_diagonal_gate: 중복 target 2"},
      {[&](auto& s) { apply_diagonal_gate<double>(s, d4, V{3, 3}); },
       "apply_diagonal_gate: target 3 가 범위 초과 (n_qubits=3)"},
      {[&](auto& s) { apply_diagonal_gate<double>(s, d8, V{1, 0, 1}); }, "apply_diagonal_gate: 중복 target 1"},
      {[&](auto& s) { apply_diagonal_gate<double>(s, d8, V{1, 9, 1}); },
       "apply_diagonal_gate: target 9 가 범위 초과 (n_qubits=3)"},
  };
  std::mt19937_64 rng(35);
  for (const auto& e : errs) {
    SCOPED_TRACE(e.message);
    // Each case gets a fresh random 3-qubit state, which is why the messages say n_qubits=3.
    StateVectorF64 s = testref::random_state<double>(rng, 3);
    const auto before = testref::amps(s);
    EXPECT_TRUE(testref::fails_with([&] { e.call(s); }, e.message));
    // Identical bits afterwards show that a failing call writes no amplitude.
    EXPECT_TRUE(testref::same_bits(testref::amps(s), before));
  }
}

}  // namespace
}  // namespace kivo_core
