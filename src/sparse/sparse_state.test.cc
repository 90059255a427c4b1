#include "sparse/sparse_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "core/operations.h"
#include "sparse/sparse_table.h"

namespace kivo_sparse {
namespace {

const double kS = 1.0 / std::sqrt(2.0);
const std::vector<C64> kH = {kS, kS, kS, -kS};
const std::vector<C64> kX = {0.0, 1.0, 1.0, 0.0};

SparseState fresh(uint64_t n, uint64_t max_entries = 1 << 20) {
  return SparseState::create(n, max_entries).value();
}

std::vector<std::pair<Key, C64>> entries(const SparseState& s) {
  std::vector<std::pair<Key, C64>> out;
  s.amps.for_each([&](Key k, const C64& a) { out.emplace_back(k, a); });
  return out;
}

std::string error_text(const std::optional<SparseError>& e) { return e ? e->display() : "(none)"; }

std::string invalid(const std::string& m) { return "sparse 백엔드: 잘못된 게이트 — " + m; }

std::string entry_limit(uint64_t nnz, uint64_t max) {
  return SparseError(SparseError::EntryLimit{nnz, max}).display();
}

TEST(SparseState, CreateAndQubitLimit) {
  auto r = SparseState::create(129, 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "sparse 백엔드는 N ≤ 128 만 지원합니다 (입력 N=129) — u128 basis-state 키 범위 초과");
  SparseState s = fresh(128);
  EXPECT_EQ(s.nnz(), 1u);
  EXPECT_EQ(s.peak_nnz, 1u);
  EXPECT_FALSE(s.apply_matrix(std::vector<uint64_t>{127}, kX, 0.0));
  EXPECT_EQ(entries(s), (std::vector<std::pair<Key, C64>>{{Key{1} << 127, 1.0}}));
  EXPECT_FALSE(s.apply_matrix(std::vector<uint64_t>{100}, kX, 0.0));
  EXPECT_EQ(entries(s)[0].first, (Key{1} << 127) | (Key{1} << 100));
  EXPECT_TRUE(SparseState::create(0, 1).ok());
}

TEST(SparseState, ArgumentChecksInOrder) {
  SparseState s = fresh(3);
  const std::vector<uint64_t> none;
  EXPECT_EQ(error_text(s.apply_matrix(none, std::vector<C64>(3), 0.0)), invalid("qubits 가 비었음"));
  const std::vector<uint64_t> wide(31, 0);
  EXPECT_EQ(error_text(s.apply_matrix(wide, kX, 0.0)), invalid("행렬이 작용하는 큐비트 수 k=31 가 상한 30 를 초과"));
  EXPECT_EQ(error_text(s.apply_matrix(std::vector<uint64_t>{0, 1}, std::vector<C64>(15), 0.0)),
            invalid("행렬 크기 15 != 2^k × 2^k = 16"));
  EXPECT_EQ(error_text(s.apply_matrix(std::vector<uint64_t>{5, 5}, std::vector<C64>(16), 0.0)),
            invalid("큐비트 인덱스 5 가 범위 밖 (n=3)"));
  EXPECT_EQ(error_text(s.apply_matrix(std::vector<uint64_t>{1, 1}, std::vector<C64>(16), 0.0)),
            invalid("큐비트 인덱스 중복: 1"));
  EXPECT_EQ(entries(s), (std::vector<std::pair<Key, C64>>{{0, 1.0}}));
}

TEST(SparseState, HadamardsAndPermutations) {
  SparseState s = fresh(4);
  ASSERT_FALSE(s.apply_matrix(std::vector<uint64_t>{0}, kH, 0.0));
  EXPECT_EQ(s.nnz(), 2u);
  // The two contributions to index 1 cancel exactly and are pruned at eps 0.
  ASSERT_FALSE(s.apply_matrix(std::vector<uint64_t>{0}, kH, 0.0));
  ASSERT_EQ(s.nnz(), 1u);
  EXPECT_EQ(entries(s)[0].first, Key{0});
  EXPECT_NEAR(entries(s)[0].second.real(), 1.0, 1e-15);
  EXPECT_EQ(s.peak_nnz, 2u);
  ASSERT_FALSE(s.apply_matrix(std::vector<uint64_t>{3}, kX, 0.0));
  EXPECT_EQ(entries(s)[0].first, Key{8});
  // A permutation never prunes: a tiny amplitude survives X at eps 1e-10.
  const std::vector<C64> tiny = {1.0, 0.0, 0.0, 1e-20};
  SparseState t = fresh(1);
  ASSERT_FALSE(t.apply_matrix(std::vector<uint64_t>{0}, kH, 0.0));
  ASSERT_FALSE(t.apply_matrix(std::vector<uint64_t>{0}, tiny, 0.0));
  ASSERT_FALSE(t.apply_matrix(std::vector<uint64_t>{0}, kX, 1e-10));
  EXPECT_EQ(t.nnz(), 2u);
}

TEST(SparseState, EntryLimits) {
  // The transient limit of 4 lets the scatter finish; the final limit
  // refuses 4 > 2 and the state is left empty.
  SparseState s = fresh(2, 2);
  ASSERT_FALSE(s.apply_matrix(std::vector<uint64_t>{0}, kH, 0.0));
  EXPECT_EQ(error_text(s.apply_matrix(std::vector<uint64_t>{1}, kH, 0.0)), entry_limit(4, 2));
  EXPECT_EQ(s.nnz(), 0u);
  EXPECT_EQ(s.peak_nnz, 2u);
  // With a limit of 1 a dense 4x4 fails during the scatter at the third
  // entry; H fails at the final limit.
  std::vector<C64> dense(16, C64(0.5, 0.0));
  SparseState a = fresh(2, 1);
  EXPECT_EQ(error_text(a.apply_matrix(std::vector<uint64_t>{0, 1}, dense, 0.0)), entry_limit(3, 1));
  SparseState b = fresh(2, 1);
  EXPECT_EQ(error_text(b.apply_matrix(std::vector<uint64_t>{1}, kH, 0.0)), entry_limit(2, 1));
  // Rx(π) has cos(π/2) != 0 on its diagonal: general path, limit applies.
  const double c = std::cos(M_PI / 2), sn = std::sin(M_PI / 2);
  const std::vector<C64> rx = {c, C64(0, -sn), C64(0, -sn), c};
  SparseState r = fresh(1, 1);
  EXPECT_EQ(error_text(r.apply_matrix(std::vector<uint64_t>{0}, rx, 0.0)), entry_limit(2, 1));
  // A diagonal matrix never hits the limit, even above it.
  SparseState d = fresh(3, 8);
  for (uint64_t q = 0; q < 3; ++q) ASSERT_FALSE(d.apply_matrix(std::vector<uint64_t>{q}, kH, 0.0));
  d.max_entries = 1;
  const std::vector<C64> rz = {C64(std::cos(0.3), -std::sin(0.3)), 0.0, 0.0, C64(std::cos(0.3), std::sin(0.3))};
  EXPECT_FALSE(d.apply_matrix(std::vector<uint64_t>{1}, rz, 0.0));
  EXPECT_EQ(d.nnz(), 8u);
}

TEST(SparseState, TablesLargerThanTheMachineAreRefused) {
  // Room for 2^56 amplitudes: 2^57 slots of a key, an amplitude and a
  // control byte, far beyond any machine. Refused, and the table is unchanged.
  AmpTable t;
  t.get_or_insert(Key{5}) = C64(0.5, 0.0);
  try {
    t.reserve(size_t{1} << 56);
    FAIL() << "reserved";
  } catch (const kivo_common::AllocationFailure& e) {
    const std::string bytes = std::to_string((size_t{1} << 57) * (sizeof(AmpTable::Slot) + 1));
    EXPECT_EQ(std::string(e.what()), "sparse 진폭 테이블 에 필요한 " + bytes + " bytes 메모리를 할당할 수 없습니다");
  }
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(*t.find(Key{5}), C64(0.5, 0.0));
}

TEST(SparseState, Pruning) {
  auto with = [](double amp0, double eps) {
    SparseState s = fresh(1);
    const std::vector<C64> m = {amp0, 0.0, 1.0, 0.0};  // general path: {0: amp0, 1: 1}
    EXPECT_FALSE(s.apply_matrix(std::vector<uint64_t>{0}, m, eps));
    return s.nnz();
  };
  EXPECT_EQ(with(1e-3, 1e-3), 1u);  // |a|² <= eps² removes
  EXPECT_EQ(with(1.0001e-3, 1e-3), 2u);
  // A NaN off the diagonal makes the matrix general (the diagonal path
  // could not grow the state), and the NaN amplitude it produces is never
  // pruned, so two entries exceed the limit of one.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  SparseState s = fresh(1, 1);
  ASSERT_FALSE(s.apply_matrix(std::vector<uint64_t>{0}, kX, 0.0));
  EXPECT_EQ(error_text(s.apply_matrix(std::vector<uint64_t>{0}, std::vector<C64>{1.0, nan, 0.0, 1.0}, 0.5)),
            entry_limit(2, 1));
}

// Random matrices on random states against the dense k-qubit kernel.
TEST(SparseState, MatchesTheDenseKernel) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> nd;
  const uint64_t n = 6;
  SparseState s = fresh(n);
  kivo_core::StateVector<double> dense = kivo_core::StateVector<double>::new_state(n);
  for (int step = 0; step < 40; ++step) {
    const uint64_t k = 1 + rng() % 3;
    std::vector<uint64_t> targets(n);
    for (uint64_t q = 0; q < n; ++q) targets[q] = q;
    std::shuffle(targets.begin(), targets.end(), rng);
    targets.resize(k);
    std::vector<C64> m(uint64_t{1} << (2 * k));
    const int shape = step % 3;  // dense, diagonal, monomial
    for (uint64_t r = 0; r < (uint64_t{1} << k); ++r)
      for (uint64_t c = 0; c < (uint64_t{1} << k); ++c) {
        const bool keep = shape == 0 || (shape == 1 && r == c) || (shape == 2 && r == (c ^ 1));
        if (keep) m[r * (uint64_t{1} << k) + c] = C64(nd(rng), nd(rng)) * 0.5;
      }
    ASSERT_FALSE(s.apply_matrix(targets, m, 0.0));
    kivo_core::apply_multi_qubit_gate<double>(dense, m, targets);
  }
  const auto got = s.to_dense();
  for (size_t i = 0; i < dense.amplitudes.size(); ++i)
    EXPECT_NEAR(std::abs(got.amplitudes[i] - dense.amplitudes[i]), 0.0, 1e-9 * std::abs(dense.amplitudes[i]) + 1e-12);
}

// The scatter rule written out: every stored amplitude, in table order,
// adds M[r][l]·a to output base|r, each output starting from 0 + 0i. The
// state below spans its targets, so the update happens inside the table;
// its bits must be those of the rule.
TEST(SparseState, InPlaceUpdateFollowsTheScatterRule) {
  std::mt19937_64 rng(21);
  std::normal_distribution<double> nd;
  SparseState s = fresh(5);
  s.amps = AmpTable(32);
  for (Key k = 0; k < 32; ++k)
    if (k % 7 != 3) s.amps.insert_new(k * 1, C64(nd(rng), nd(rng)));  // some groups incomplete
  const std::vector<uint64_t> targets = {3, 1};
  std::vector<C64> m(16);
  for (auto& z : m) z = C64(nd(rng), nd(rng));
  // Complete groups only: drop the members of groups with a missing key so
  // the update runs in place.
  const Key mask = (Key{1} << 3) | (Key{1} << 1);
  s.amps.retain([&](Key k, const C64&) {
    for (uint64_t l = 0; l < 4; ++l) {
      const Key member = (k & ~mask) | (Key((l & 1)) << 3) | (Key((l >> 1) & 1) << 1);
      if (s.amps.find(member) == nullptr) return false;
    }
    return true;
  });
  std::vector<std::pair<Key, C64>> want;
  auto slot_of = [&](Key k) {
    for (size_t i = 0; i < want.size(); ++i)
      if (want[i].first == k) return i;
    want.emplace_back(k, C64(0.0, 0.0));
    return want.size() - 1;
  };
  s.amps.for_each([&](Key k, const C64& a) {
    const uint64_t l = static_cast<uint64_t>(((k >> 3) & 1) | (((k >> 1) & 1) << 1));
    for (uint64_t r = 0; r < 4; ++r) {
      const Key out = (k & ~mask) | (Key(r & 1) << 3) | (Key((r >> 1) & 1) << 1);
      C64& e = want[slot_of(out)].second;
      const C64 p(m[r * 4 + l].real() * a.real() - m[r * 4 + l].imag() * a.imag(),
                  m[r * 4 + l].real() * a.imag() + m[r * 4 + l].imag() * a.real());
      e = C64(e.real() + p.real(), e.imag() + p.imag());
    }
  });
  const size_t before = s.nnz();
  ASSERT_GT(before, 8u);
  ASSERT_FALSE(s.apply_matrix(targets, m, 0.0));
  ASSERT_EQ(s.nnz(), before);
  for (const auto& [k, v] : want) {
    const C64* got = s.amps.find(k);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->real(), v.real());
    EXPECT_EQ(got->imag(), v.imag());
  }
}

TEST(SparseState, OrderIsAFunctionOfTheOperations) {
  auto build = [] {
    SparseState s = fresh(70);
    for (uint64_t q : {0u, 65u, 3u, 69u, 12u}) EXPECT_FALSE(s.apply_matrix(std::vector<uint64_t>{q}, kH, 0.0));
    EXPECT_FALSE(s.apply_matrix(std::vector<uint64_t>{65, 1}, std::vector<C64>{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0,
                                                                               0, 1, 0, 0},
                                0.0));
    return s;
  };
  const SparseState a = build(), b = build();
  EXPECT_EQ(a.nnz(), 32u);
  ASSERT_EQ(entries(a).size(), entries(b).size());
  for (size_t i = 0; i < entries(a).size(); ++i) EXPECT_EQ(entries(a)[i].first, entries(b)[i].first);
  kivo_common::RunRng ra = kivo_common::RunRng::from_seed(5), rb = kivo_common::RunRng::from_seed(5);
  EXPECT_EQ(a.sample_keys(500, ra), b.sample_keys(500, rb));
}

}  // namespace
}  // namespace kivo_sparse
