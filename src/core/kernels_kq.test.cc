// The k-qubit dense kernel for k = 3..6 on every target set, in every
// placement relative to the vector lanes: bit for bit against the scalar
// whole-index rule, and up to rounding against the dense operator. The
// vector engine on each register width the CPU has, for k = 1..6, against
// the rule with special values.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/kq_kernel.h"
#include "core/operations.h"
#include "core/test_reference.h"

namespace kivo_core {
namespace {

template <class F>
class KqKernelTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(KqKernelTest, Precisions);

template <class F>
double tolerance() {
  return sizeof(F) == 4 ? 5e-5 : 1e-12;
}

// Every k-element subset of {0..n-1}, ascending.
std::vector<std::vector<uint64_t>> subsets(uint64_t n, uint64_t k) {
  std::vector<std::vector<uint64_t>> out;
  for (uint64_t bits = 0; bits < (uint64_t{1} << n); ++bits) {
    if (static_cast<uint64_t>(std::popcount(bits)) != k) continue;
    std::vector<uint64_t> s;
    for (uint64_t q = 0; q < n; ++q)
      if ((bits >> q) & 1) s.push_back(q);
    out.push_back(s);
  }
  return out;
}

std::string label(const std::vector<uint64_t>& ts) {
  std::string s;
  for (uint64_t t : ts) {
    if (!s.empty()) s += ',';
    s += std::to_string(t);
  }
  return s;
}

// Every target set of k = 3..6 qubits on k to 8 qubits (so the groups fill
// a register, part of one, or several), each in a shuffled list order.
TYPED_TEST(KqKernelTest, EveryTargetSetMatchesTheRule) {
  using F = TypeParam;
  std::mt19937_64 rng(21);
  for (uint64_t k = 3; k <= 6; ++k) {
    for (uint64_t n = k; n <= 8; ++n) {
      const uint64_t d = uint64_t{1} << k;
      for (auto ts : subsets(n, k)) {
        std::shuffle(ts.begin(), ts.end(), rng);
        SCOPED_TRACE("n=" + std::to_string(n) + " targets=" + label(ts));
        const auto m = testref::random_vector<F>(rng, d * d);
        StateVector<F> s = testref::random_state<F>(rng, n);
        auto rule = testref::amps(s);
        apply_multi_qubit_gate<F>(s, m, ts);
        testref::rule_apply(rule, m, ts, {}, true);
        ASSERT_TRUE(testref::same_bits(testref::amps(s), rule));
      }
    }
  }
}

// The dense operator on 6 qubits, with targets inside and outside the
// vector lanes, including k = 6 (every qubit a target).
TYPED_TEST(KqKernelTest, MatchesTheDenseOperator) {
  using F = TypeParam;
  std::mt19937_64 rng(22);
  const uint64_t n = 6;
  const std::vector<std::vector<uint64_t>> target_lists = {
      {0, 1, 2}, {2, 0, 5}, {1, 4, 3}, {5, 3, 2}, {3, 1, 0, 4}, {2, 3, 4, 5}, {5, 0, 2, 1},
      {0, 1, 2, 3, 4}, {4, 2, 5, 3, 1}, {1, 5, 0, 4, 3}, {3, 0, 5, 1, 4, 2}};
  for (const auto& ts : target_lists) {
    SCOPED_TRACE("targets=" + label(ts));
    const uint64_t d = uint64_t{1} << ts.size();
    const auto m = testref::random_vector<F>(rng, d * d);
    StateVector<F> s = testref::random_state<F>(rng, n);
    const auto before = testref::amps(s);
    apply_multi_qubit_gate<F>(s, m, ts);
    const testref::Dense op = testref::embed(testref::widen(m), ts, n);
    EXPECT_TRUE(testref::near(testref::amps(s), testref::apply(op, before), tolerance<F>() * d));
  }
}

// Non-finite values and signed zeros in the matrix and the state go
// through the same IEEE operations as the rule.
TYPED_TEST(KqKernelTest, SpecialValuesFollowTheRule) {
  using F = TypeParam;
  std::mt19937_64 rng(23);
  auto sprinkle = [&](std::vector<std::complex<F>>& v) { testref::sprinkle_specials(v, rng, 4); };
  const uint64_t n = 7;
  for (const std::vector<uint64_t>& ts : {std::vector<uint64_t>{0, 1, 4}, {6, 2, 3, 5}, {1, 3, 0, 6, 2}}) {
    SCOPED_TRACE("targets=" + label(ts));
    const uint64_t d = uint64_t{1} << ts.size();
    auto m = testref::random_vector<F>(rng, d * d);
    sprinkle(m);
    auto v = testref::random_vector<F>(rng, uint64_t{1} << n);
    sprinkle(v);
    StateVector<F> s = StateVector<F>::new_state(n);
    std::copy(v.begin(), v.end(), s.amplitudes.begin());
    apply_multi_qubit_gate<F>(s, m, ts);
    testref::rule_apply(v, m, ts, {}, true);
    EXPECT_TRUE(testref::same_bits(testref::amps(s), v));
  }
}

// On the pool the groups are split into chunks; the serial policy, the pool
// policy, the size-based choice and the rule agree bit for bit.
TYPED_TEST(KqKernelTest, PoolMatchesSerialBitForBit) {
  using F = TypeParam;
  using kivo_common::PoolLoop;
  using kivo_common::SerialLoop;
  std::mt19937_64 rng(24);
  for (uint64_t n : {14, 16}) {
    const uint64_t h = n - 1;
    const StateVector<F> start = testref::random_state<F>(rng, n);
    const std::vector<std::vector<uint64_t>> target_lists = {
        {0, 1, 2}, {h, 1, 7}, {3, 4, 5}, {1, 0, h, 6}, {2, h - 1, 9, h}, {0, 2, 4, 6, 8}, {h, 1, h - 2, 0, 5},
        {11, 3, 12, 2, 4}};
    for (const auto& ts : target_lists) {
      SCOPED_TRACE("n=" + std::to_string(n) + " targets=" + label(ts));
      const uint64_t d = uint64_t{1} << ts.size();
      const auto m = testref::random_vector<F>(rng, d * d);
      StateVector<F> serial = start, pool = start, by_size = start;
      kernels::apply_multi_qubit_gate_with<F>(SerialLoop{}, serial, m, ts);
      kernels::apply_multi_qubit_gate_with<F>(PoolLoop{}, pool, m, ts);
      apply_multi_qubit_gate<F>(by_size, m, ts);
      EXPECT_TRUE(testref::same_bits(testref::amps(serial), testref::amps(pool)));
      EXPECT_TRUE(testref::same_bits(testref::amps(by_size), testref::amps(pool)));
      auto rule = testref::amps(start);
      testref::rule_apply(rule, m, ts, {}, true);
      EXPECT_TRUE(testref::same_bits(testref::amps(pool), rule));
    }
  }
}

#if KIVO_HAVE_AVX2
// The vector engine on 256-bit and (where the CPU has them) 512-bit
// registers, called directly so that both widths run whatever the dispatch
// picks: k = 1..6 with targets inside and outside the lanes, matrices and
// states with non-finite values and signed zeros, bit for bit against the
// k-qubit rule.
TYPED_TEST(KqKernelTest, EveryRegisterWidthMatchesTheRule) {
  using F = TypeParam;
  std::mt19937_64 rng(25);
  const uint64_t n = 9;
  auto check = [&]<class W>(const std::vector<uint64_t>& ts, const char* width) {
    std::string trace(width);
    trace.append(" targets=").append(label(ts));
    SCOPED_TRACE(trace);
    const uint64_t d = uint64_t{1} << ts.size();
    auto m = testref::random_vector<F>(rng, d * d);
    auto v = testref::random_vector<F>(rng, uint64_t{1} << n);
    testref::sprinkle_specials(m, rng, 4);
    testref::sprinkle_specials(v, rng, 6);
    std::vector<std::complex<F>> got = v;
    detail::KqLayout g;
    for (uint64_t j = 0; j < d; ++j) {
      g.off[j] = 0;
      for (size_t b = 0; b < ts.size(); ++b)
        if ((j >> b) & 1) g.off[j] += uint64_t{1} << ts[b];
    }
    std::vector<uint64_t> sorted = ts;
    std::sort(sorted.begin(), sorted.end());
    detail::run_kq<W>(kivo_common::SerialLoop{}, got.data(), got.size(), std::span<const std::complex<F>>(m),
                      sorted.data(), static_cast<int>(ts.size()), g);
    testref::rule_apply(v, m, ts, {}, true);
    EXPECT_TRUE(testref::same_bits(got, v));
  };
  const std::vector<std::vector<uint64_t>> target_lists = {
      {0}, {2}, {5}, {8}, {1, 0}, {3, 7}, {8, 2}, {4, 5}, {0, 1, 2}, {6, 3, 8}, {2, 7, 4},
      {3, 4, 5, 6}, {8, 0, 5, 1}, {4, 2, 7, 3, 5}, {8, 7, 6, 5, 4}, {0, 1, 2, 3, 4, 5}, {3, 8, 4, 6, 5, 7}};
  for (const auto& ts : target_lists) {
    check.template operator()<simd::Vec<F>>(ts, "256-bit");
#if KIVO_HAVE_AVX512
    check.template operator()<simd::Vec512<F>>(ts, "512-bit");
#endif
  }
}
#endif  // KIVO_HAVE_AVX2

}  // namespace
}  // namespace kivo_core
