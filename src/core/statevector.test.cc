/*
 * Checks StateVector construction and normalisation in both precisions. new_state must give
 * |0...0> on 64-byte aligned storage, on both the heap path and the mapped path, and must reject
 * bad qubit counts with the exact FatalError messages. normalize must match worked norms, or leave
 * the state unchanged bit for bit. The normalisation cases are NormCase tables run through
 * check_normalize, which fills a state directly rather than through new_state.
 */
#include "core/statevector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "core/test_reference.h"

namespace kivo_core {
namespace {

template <class F>
class StateVectorTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(StateVectorTest, Precisions);

TYPED_TEST(StateVectorTest, NewIsTheZeroStateOnAlignedStorage) {
  using F = TypeParam;
  // 1, 3 qubits and one large enough for the mapped allocation path.
  for (uint64_t n : {1, 3, 20}) {
    // With n = 20 the list takes 2^20 · 8 bytes = 8 MiB in single precision and 16 MiB in double,
    // both at least kMappedBytes (4 MiB). That exercises the mapped path, where
    // value-initialisation is skipped and the zeros come from fresh pages.
    const StateVector<F> s = StateVector<F>::new_state(n);
    EXPECT_EQ(s.n_qubits, n);
    ASSERT_EQ(s.amplitudes.size(), uint64_t{1} << n);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s.amplitudes.data()) % 64, 0u);
    for (size_t i = 0; i < s.amplitudes.size(); ++i) {
      ASSERT_EQ(s.amplitudes[i], std::complex<F>(i == 0 ? 1 : 0, 0)) << i;
    }
    // Copies are deep and aligned too.
    StateVector<F> copy = s;
    copy.amplitudes[0] = 0;
    EXPECT_EQ(s.amplitudes[0], std::complex<F>(1, 0));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(copy.amplitudes.data()) % 64, 0u);
    // The list keeps ordinary vector semantics afterwards: entries that are
    // value-initialised again read as zero.
    const size_t len = copy.amplitudes.size();
    // Filling with 7s first means the shrink and regrow below can only read zero if the re-added
    // entries are really written.
    copy.amplitudes.assign(len, std::complex<F>(7, 7));
    copy.amplitudes.resize(1);
    copy.amplitudes.resize(len);
    EXPECT_EQ(copy.amplitudes[len - 1], std::complex<F>(0, 0));
    StateVector<F> fresh = StateVector<F>::new_state(n);
    fresh.amplitudes.resize(1);
    fresh.amplitudes.resize(len);
    EXPECT_EQ(fresh.amplitudes[len - 1], std::complex<F>(0, 0));
  }
}

TYPED_TEST(StateVectorTest, NewRefusesCountsOutsideTheModel) {
  using F = TypeParam;
  EXPECT_TRUE(testref::fails_with([] { StateVector<F>::new_state(0); }, "qubit 수는 1 이상이어야 합니다"));
  EXPECT_TRUE(testref::fails_with([] { StateVector<F>::new_state(64); },
                                  "qubit 수 64 는 statevector 로 표현 불가 (usize 한계)"));
  EXPECT_TRUE(testref::fails_with([] { StateVector<F>::new_state(1000); },
                                  "qubit 수 1000 는 statevector 로 표현 불가 (usize 한계)"));
  // 2^63 bytes or more cannot be requested: 60 qubits in single precision,
  // 59 in double.
  const uint64_t first_overflow = sizeof(F) == 4 ? 60 : 59;
  // For float first_overflow is 60, and 60 + 3 = 63 hits the n + entry_shift >= 63 check; for
  // double it is 59, and 59 + 4 = 63.
  EXPECT_TRUE(testref::fails_with([&] { StateVector<F>::new_state(first_overflow); }, "capacity overflow"));
  // 63 qubits passes the n >= 64 check, so it is refused by the byte-size check instead.
  EXPECT_TRUE(testref::fails_with([] { StateVector<F>::new_state(63); }, "capacity overflow"));
  // Just below the limit the request is made and fails as an allocation.
  EXPECT_THROW(StateVector<F>::new_state(first_overflow - 1), std::bad_alloc);
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct NormCase {
  std::string name;
  std::vector<std::complex<double>> in;
  std::vector<std::complex<double>> want;  // empty: unchanged bit for bit
};

template <class F>
void check_normalize(const NormCase& c, double tol) {
  SCOPED_TRACE(c.name);
  StateVector<F> s;
  // normalize reads only the amplitude list, so n_qubits here just keeps the state shaped like one
  // from new_state.
  s.n_qubits = c.in.size() == 1 ? 0 : static_cast<uint64_t>(std::log2(c.in.size()));
  for (const auto& x : c.in) s.amplitudes.emplace_back(static_cast<F>(x.real()), static_cast<F>(x.imag()));
  const auto before = testref::amps(s);
  s.normalize();
  if (c.want.empty()) {
    // same_bits counts two NaN parts as equal, so the NaN cases can still require an unchanged
    // state.
    EXPECT_TRUE(testref::same_bits(testref::amps(s), before));
  } else {
    // near compares the absolute complex distance per entry: 1e-15 for double, 1e-7 for float.
    EXPECT_TRUE(testref::near(testref::amps(s), c.want, tol));
  }
}

TEST(StateVectorNormalize, DoublePrecision) {
  const double r = std::sqrt(0.5);
  // Overflowing squares: 1e200 squared is infinite, so the scaled path takes m = 1e200 and t = 2,
  // giving norm = 1e200·sqrt(2) and sqrt(0.5) per entry. Underflowing squares: 1e-170 squared
  // falls below the smallest subnormal, so the sum is 0 and the same scaling applies. NaN beside
  // huge values: the NaN is skipped when finding m = 1e200, but t becomes NaN, so the state is
  // left alone.
  const std::vector<NormCase> cases = {
      {"3, 4i", {{3, 0}, {0, 4}}, {{0.6, 0}, {0, 0.8}}},
      {"all zero", {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, {}},
      {"overflowing squares", {{1e200, 0}, {1e200, 0}}, {{r, 0}, {r, 0}}},
      {"overflowing squares, mixed parts", {{-1e200, 0}, {0, 1e200}}, {{-r, 0}, {0, r}}},
      {"underflowing squares", {{1e-170, 0}, {1e-170, 0}}, {{r, 0}, {r, 0}}},
      {"underflowing squares, 3:4", {{0, 4e-170}, {-3e-170, 0}}, {{0, 0.8}, {-0.6, 0}}},
      {"infinite component", {{1, 0}, {kInf, 0}}, {}},
      {"NaN component", {{1, 0}, {0, kNaN}}, {}},
      {"NaN beside huge values", {{1e200, 0}, {kNaN, 1e200}}, {}},
  };
  for (const auto& c : cases) check_normalize<double>(c, 1e-15);
}

TEST(StateVectorNormalize, SinglePrecision) {
  const double r = std::sqrt(0.5);
  const std::vector<NormCase> cases = {
      {"3, 4i", {{3, 0}, {0, 4}}, {{0.6, 0}, {0, 0.8}}},
      // Squares below the single-precision range are fine in double.
      {"tiny parts", {{1e-30, 0}, {1e-30, 0}}, {{r, 0}, {r, 0}}},
      {"all zero", {{0, 0}, {0, 0}}, {}},
      {"infinite component", {{0, -kInf}, {1, 0}}, {}},
      {"NaN component", {{kNaN, 0}, {1, 0}}, {}},
  };
  for (const auto& c : cases) check_normalize<float>(c, 1e-7);
}

TEST(StateVectorNormalize, EmptyListAndLargeStateStayConsistent) {
  StateVectorF64 empty;
  empty.normalize();
  EXPECT_TRUE(empty.amplitudes.empty());
  // A state above the parallel threshold: every amplitude is scaled by the
  // same factor 1/sqrt(sum of squares).
  std::mt19937_64 rng(3);
  // 14 qubits gives 16384 entries.
  StateVectorF64 s = testref::random_state<double>(rng, 14);
  const auto before = testref::amps(s);
  s.normalize();
  double sum = 0.0;
  // The reference sums in double in ascending order, exactly as normalize does, and F is double
  // here. So the factor and every product match bit for bit, which lets ASSERT_EQ stand in for a
  // tolerance.
  for (const auto& x : before) sum += x.real() * x.real() + x.imag() * x.imag();
  const double f = 1.0 / std::sqrt(sum);
  for (size_t i = 0; i < before.size(); ++i) {
    ASSERT_EQ(s.amplitudes[i], std::complex<double>(before[i].real() * f, before[i].imag() * f)) << i;
  }
}

}  // namespace
}  // namespace kivo_core
