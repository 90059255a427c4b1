/*
 * Tests the measurement routines in float and double precision against a straightforward reference
 * sampler built in this file. Helper functions build states from double amplitudes, compare
 * generator positions and format keys. Most tests copy a RunRng before a call, advance the copy by
 * the number of uniforms the routine should consume, and check that the two still agree. This
 * makes the number of draws part of what is tested. The failure tests check the error text, and
 * they also check that neither the state nor the generator moved.
 */
#include "simulator/measurement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"

namespace kivo_simulator::measurement {
namespace {

using kivo_common::RunRng;
// NaN and infinity build states whose total is not positive and finite, and cumulative lists with
// infinite entries.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// n is the smallest value with 2^n ≥ amps.size(): 8 amplitudes give 3 qubits and 5 give 3 as well,
// with only 5 entries stored. Each component is cast to F, so a float state holds the rounded
// double input.
template <class F>
StateVector<F> state_of(const std::vector<std::complex<double>>& amps) {
  StateVector<F> s;
  uint64_t n = 0;
  while ((size_t{1} << n) < amps.size()) ++n;
  s.n_qubits = n;
  s.amplitudes.resize(amps.size());
  for (size_t i = 0; i < amps.size(); ++i) {
    s.amplitudes[i] = {static_cast<F>(amps[i].real()), static_cast<F>(amps[i].imag())};
  }
  return s;
}

// Normalised state with Gaussian components, from a fixed seed.
template <class F>
StateVector<F> random_state(uint64_t n, uint64_t seed) {
  // The fixed seed makes the state identical on every run. Dividing by the square root of the
  // summed norms gives a total of 1, up to rounding, before the cast to F.
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  std::vector<std::complex<double>> amps(size_t{1} << n);
  double sum = 0;
  for (auto& a : amps) {
    a = {normal(gen), normal(gen)};
    sum += std::norm(a);
  }
  for (auto& a : amps) a /= std::sqrt(sum);
  return state_of<F>(amps);
}

template <class F>
StateVector<F> basis_state(uint64_t n, uint64_t index) {
  std::vector<std::complex<double>> amps(size_t{1} << n);
  // index must be below 2^n; every other amplitude stays 0.
  amps[index] = 1.0;
  return state_of<F>(amps);
}

// True when both generators continue with the same outputs.
bool same_position(RunRng a, RunRng b) {
  // Both generators are taken by value, so the caller's generators do not advance. Four equal
  // 64-bit outputs in a row are taken as the same position.
  for (int i = 0; i < 4; ++i) {
    if (a.next_u64() != b.next_u64()) return false;
  }
  return true;
}

// Copies into an ordered std::map, so two results compare entry by entry and print in key order.
std::map<std::string, uint64_t> sorted(const CountMap& m) { return {m.begin(), m.end()}; }

// Straightforward sampler: cumulative list rebuilt from the rule, linear
// search per shot, one key per shot.
template <class F, class KeyOf>
std::map<std::string, uint64_t> reference_counts(const StateVector<F>& s, uint64_t shots,
                                                 RunRng rng, KeyOf key_of) {
  std::vector<double> cdf;
  double run = 0;
  for (const auto& a : s.amplitudes) {
    // The weight is formed in F and only then widened, as build_cdf does, so float states give the
    // same cumulative list.
    const F p = a.real() * a.real() + a.imag() * a.imag();
    run += static_cast<double>(p);
    cdf.push_back(run);
  }
  std::map<std::string, uint64_t> counts;
  for (uint64_t shot = 0; shot < shots; ++shot) {
    // Scaling by the last cumulative value samples by relative weight, so the zeroed blocks of the
    // n = 19 case need no renormalising.
    const double x = rng.next_f64() * cdf.back();
    size_t k = 0;
    while (k < cdf.size() && cdf[k] <= x) ++k;
    // If x reaches every entry, for example when the total is 0, the index is clamped to the last
    // one.
    ++counts[key_of(std::min(k, cdf.size() - 1))];
  }
  return counts;
}

std::string binary(uint64_t index, uint64_t width) {
  std::string s;
  // Most significant bit first, exactly width digits; higher bits are dropped, so binary(5, 2) is
  // "01".
  for (uint64_t b = width; b-- > 0;) s += ((index >> b) & 1) ? '1' : '0';
  return s;
}

// Typed fixture: every TYPED_TEST below runs once for float and once for double.
template <class F>
class MeasurementTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(MeasurementTest, Precisions);

template <class F>
double tolerance() {
  return std::is_same_v<F, float> ? 1e-6 : 1e-14;
}

template <class F>
void expect_amplitudes(const StateVector<F>& s, const std::vector<std::complex<double>>& want) {
  // ASSERT stops the comparison on a size mismatch, so want[i] is never read out of range.
  ASSERT_EQ(s.amplitudes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(s.amplitudes[i].real(), want[i].real(), tolerance<F>()) << "index " << i;
    EXPECT_NEAR(s.amplitudes[i].imag(), want[i].imag(), tolerance<F>()) << "index " << i;
  }
}

TEST(Measurement, IndexForUniform) {
  struct Case {
    std::vector<double> cdf;
    double u;
    uint64_t index;
  };
  // Each case gives a cumulative list, a uniform u and the expected index. With x = u · last
  // entry, {0.0, 0.0, 0.5, 1.0} and u = 0 give x = 0. Only index 2 exceeds 0, so the result is 2.
  const Case cases[] = {
      {{0.25, 0.5, 0.75, 1.0}, 0.25, 1},  // an entry equal to x is counted
      {{0.25, 0.5, 0.75, 1.0}, 0.2, 0},
      {{0.25, 0.5, 0.75, 1.0}, 0.9999, 3},
      {{0.0, 0.0, 0.5, 1.0}, 0.0, 2},     // zero-probability indices are skipped
      {{0.0, 0.0, 0.0}, 0.5, 2},          // zero total: the last index
      {{}, 0.5, 0},
      {{1.0, kInf}, 0.0, 0},              // x = 0 · inf is NaN
      {{1.0, kInf}, 0.5, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(index_for_uniform(c.cdf, c.u), c.index) << "u=" << c.u;
  }
}

// draw_index must consume exactly one uniform even when the list is empty, so twin is advanced
// once for each call.
TEST(Measurement, DrawIndexTakesOneUniformAlsoForEmptyList) {
  RunRng rng = RunRng::from_seed(3);
  RunRng twin = rng;
  const std::vector<double> cdf = {0.25, 0.5, 0.75, 1.0};
  EXPECT_EQ(draw_index(cdf, rng), index_for_uniform(cdf, twin.next_f64()));
  EXPECT_EQ(draw_index({}, rng), 0u);
  twin.next_f64();
  EXPECT_TRUE(same_position(rng, twin));
}

// The width is a minimum digit count. A width of 65535 is accepted, and 65536 throws FatalError
// with the text checked below.
TEST(Measurement, QubitKey) {
  EXPECT_EQ(qubit_key(5, 3), "101");
  EXPECT_EQ(qubit_key(1, 3), "001");
  EXPECT_EQ(qubit_key(0, 1), "0");
  EXPECT_EQ(qubit_key(6, 0), "110");  // a narrower width never cuts digits
  EXPECT_EQ(qubit_key(uint64_t{1} << 63, 64), "1" + std::string(63, '0'));
  EXPECT_EQ(qubit_key(0, 65535), std::string(65535, '0'));
  try {
    qubit_key(0, 65536);
    FAIL() << "no error";
  } catch (const kivo_common::FatalError& e) {
    EXPECT_STREQ(e.what(), "Formatting argument out of range");
  }
}

TYPED_TEST(MeasurementTest, BuildCdf) {
  using F = TypeParam;
  const std::vector<std::complex<F>> amps = {
      {F(0.5), F(0)}, {F(0), F(-0.5)}, {F(kNaN), F(0)}, {F(0.5), F(0.5)}};
  EXPECT_EQ(build_cdf(std::span<const std::complex<F>>(amps)),
            (std::vector<double>{0.25, 0.5, 0.5, 1.0}));
  EXPECT_TRUE(build_cdf(std::span<const std::complex<F>>()).empty());

  // p is formed in the state's precision and only then widened.
  const std::complex<F> z(F(0.1), F(0.7));
  const F p = z.real() * z.real() + z.imag() * z.imag();
  EXPECT_EQ(build_cdf(std::span<const std::complex<F>>(&z, 1)),
            std::vector<double>{static_cast<double>(p)});
  // Without this check, the equality above could pass even if build_cdf formed p in double.
  if constexpr (std::is_same_v<F, float>) {
    // For this amplitude the two roundings disagree, so the check above
    // tells them apart.
    const double re = z.real(), im = z.imag();
    ASSERT_NE(static_cast<double>(p), re * re + im * im);
  }
}

TYPED_TEST(MeasurementTest, SamplingMatchesStraightforwardSampler) {
  using F = TypeParam;
  // 5 qubits uses the dense count table, 17 qubits with fewer shots than
  // amplitudes the hash table; with few shots against many amplitudes the
  // sampler keeps block sums only (with zero runs inside blocks, n = 19).
  struct Case {
    uint64_t n, shots;
  };
  // The four cases cover each storage strategy named in the comment above for the counts.
  for (const Case c : {Case{5, 3000}, Case{17, 3000}, Case{17, 7}, Case{19, 40}}) {
    const uint64_t n = c.n;
    StateVector<F> s = random_state<F>(n, 11 + n);
    if (n == 19) {
      for (size_t i = 0; i < s.amplitudes.size(); ++i) {
        // Every third block of 512 amplitudes is zeroed (indices 512 to 1023, 2048 to 2559, ...),
        // and the state is not renormalised afterwards.
        if ((i >> 9) % 3 == 1) s.amplitudes[i] = {F(0), F(0)};
      }
    }
    const uint64_t shots = c.shots;
    RunRng rng = RunRng::from_seed(42);
    // start is kept unchanged so the reference sampler and the draw count both begin from the same
    // position.
    const RunRng start = rng;

    const CountMap counts = sample(s, shots, rng);
    EXPECT_EQ(sorted(counts),
              reference_counts(s, shots, start, [n](uint64_t i) { return binary(i, n); }));
    RunRng after = start;
    // after is advanced one uniform per shot, so sample must draw exactly shots uniforms.
    for (uint64_t i = 0; i < shots; ++i) after.next_f64();
    EXPECT_TRUE(same_position(rng, after)) << "one draw per shot";

    // Classical bit 2 is named twice, so the later pair (qubit 1) wins. Classical bit 9 is at
    // least n_cbits and is ignored.
    const std::vector<MeasurePair> pairs = {{0, 2}, {3, 0}, {4, 5}, {1, 2}, {2, 9}};
    const uint64_t n_cbits = 6;
    // Classical bit c is character n_cbits − 1 − c, so bit 0 is the rightmost. Unnamed bits stay
    // '0'.
    auto cbit_key = [&](uint64_t m) {
      std::string key(n_cbits, '0');
      for (const auto& [q, c] : pairs) {
        if (c < n_cbits) key[n_cbits - 1 - c] = ((m >> q) & 1) ? '1' : '0';
      }
      return key;
    };
    RunRng rng2 = start;
    EXPECT_EQ(sorted(sample_with_cbit_map(s, shots, pairs, n_cbits, rng2)),
              reference_counts(s, shots, start, cbit_key));
    EXPECT_TRUE(same_position(rng2, after));

    RunRng rng3 = start;
    // sample_once must agree with a one-shot reference run from the same start.
    const std::string once = sample_once(s, rng3);
    EXPECT_EQ(reference_counts(s, 1, start, [n](uint64_t i) { return binary(i, n); }),
              (std::map<std::string, uint64_t>{{once, 1}}));
  }
}

TYPED_TEST(MeasurementTest, SampleFrequenciesFollowProbabilities) {
  using F = TypeParam;
  const uint64_t n = 5;
  const uint64_t shots = 100000;
  // 5 qubits give 32 outcomes, so the statistic has 31 degrees of freedom.
  const StateVector<F> s = random_state<F>(n, 7);
  RunRng rng = RunRng::from_seed(2024);
  const CountMap counts = sample(s, shots, rng);

  double chi2 = 0;
  uint64_t seen = 0;
  for (uint64_t i = 0; i < (uint64_t{1} << n); ++i) {
    const auto& a = s.amplitudes[i];
    // Here p is computed in double, not first in F.
    const double p = double(a.real()) * a.real() + double(a.imag()) * a.imag();
    const auto it = counts.find(binary(i, n));
    const double observed = it == counts.end() ? 0.0 : double(it->second);
    seen += static_cast<uint64_t>(observed);
    chi2 += (observed - shots * p) * (observed - shots * p) / (shots * p);
  }
  // Every shot must land on one of the 32 keys; no other key may appear.
  EXPECT_EQ(seen, shots);
  // Upper 1e-6 quantile of chi-square with 31 degrees of freedom.
  EXPECT_LT(chi2, 83.64);
}

TYPED_TEST(MeasurementTest, SameSeedSameCounts) {
  using F = TypeParam;
  const StateVector<F> s = random_state<F>(6, 5);
  RunRng a = RunRng::from_seed(99);
  RunRng b = RunRng::from_seed(99);
  const std::vector<MeasurePair> pairs = {{0, 0}, {5, 1}};
  // a and b stay in step after the first pair of calls, so the second pair must also agree.
  EXPECT_EQ(sample(s, 500, a), sample(s, 500, b));
  EXPECT_EQ(sample_with_cbit_map(s, 500, pairs, 2, a), sample_with_cbit_map(s, 500, pairs, 2, b));
}

TYPED_TEST(MeasurementTest, ZeroShotsDrawNothing) {
  using F = TypeParam;
  // Zero shots neither draw nor look at the state, so an unmeasurable state
  // passes too.
  for (const StateVector<F>& s :
       {random_state<F>(3, 1), state_of<F>(std::vector<std::complex<double>>(8, kNaN))}) {
    RunRng rng = RunRng::from_seed(8);
    const RunRng start = rng;
    const std::vector<MeasurePair> pairs = {{0, 0}};
    EXPECT_TRUE(sample(s, 0, rng).empty());
    EXPECT_TRUE(sample_with_cbit_map(s, 0, pairs, 1, rng).empty());
    EXPECT_TRUE(same_position(rng, start));
  }
}

// Bit-for-bit equality of two amplitude arrays (NaN entries included).
template <class F>
bool same_bits(const StateVector<F>& a, const StateVector<F>& b) {
  // memcmp compares bytes, so a NaN entry counts as equal to itself, which == would not.
  return a.amplitudes.size() == b.amplitudes.size() &&
         std::memcmp(a.amplitudes.data(), b.amplitudes.data(),
                     a.amplitudes.size() * sizeof(std::complex<F>)) == 0;
}

TYPED_TEST(MeasurementTest, StateWithoutPositiveFiniteTotalIsRefusedBeforeAnyDraw) {
  using F = TypeParam;
  using A = std::vector<std::complex<double>>;
  // This is the expected message template. {} is replaced by the total's text, and the call's
  // prefix is put in front.
  const std::string sentence =
      "측정 불가: 상태의 전체 확률이 양의 유한값이 아닙니다 (total={}). NaN 각도나 0 행렬 같은 "
      "비정상 입력을 확인하세요";
  struct State {
    A amps;
    std::string total;
  };
  // An all-zero state, an all-NaN state, one NaN among valid amplitudes, NaN only in an imaginary
  // part, and one infinity.
  const State states[] = {
      {A(4), "0"},
      {A(4, kNaN), "NaN"},
      {{0.6, kNaN, 0, 0.8}, "NaN"},  // the NaN-free part alone would look fine
      {{std::complex<double>(0, kNaN), 0, 0, 0}, "NaN"},
      {{0.6, kInf, 0, 0.8}, "inf"},
  };
  const std::vector<MeasurePair> pairs = {{0, 0}, {1, 1}};
  struct Call {
    const char* name;
    const char* prefix;
    std::function<void(StateVector<F>&, RunRng&)> call;
  };
  // All seven entry points, including both collapse variants that take u directly. Only the
  // collapse routines put a prefix on the message.
  const Call calls[] = {
      {"sample", "", [](StateVector<F>& s, RunRng& r) { sample(s, 10, r); }},
      {"sample_with_cbit_map", "",
       [&](StateVector<F>& s, RunRng& r) { sample_with_cbit_map(s, 10, pairs, 2, r); }},
      {"sample_once", "", [](StateVector<F>& s, RunRng& r) { sample_once(s, r); }},
      {"measure_qubit_inplace", "measure: ",
       [](StateVector<F>& s, RunRng& r) { measure_qubit_inplace(s, 1, r); }},
      {"reset_qubit", "reset: ", [](StateVector<F>& s, RunRng& r) { reset_qubit(s, 0, r); }},
      {"measure_qubit_with_uniform", "measure: ",
       [](StateVector<F>& s, RunRng&) { measure_qubit_with_uniform(s, 1, 0.3); }},
      {"reset_qubit_with_uniform", "reset: ",
       [](StateVector<F>& s, RunRng&) { reset_qubit_with_uniform(s, 0, 0.0); }},
  };
  for (const State& st : states) {
    for (const Call& c : calls) {
      SCOPED_TRACE(testing::Message() << c.name << " total " << st.total);
      const StateVector<F> before = state_of<F>(st.amps);
      StateVector<F> s = before;
      RunRng rng = RunRng::from_seed(6);
      const RunRng start = rng;
      try {
        c.call(s, rng);
        // ADD_FAILURE rather than FAIL, so the generator and state checks below still run for this
        // case.
        ADD_FAILURE() << "no error";
      } catch (const kivo_common::UserError& e) {
        std::string want = sentence;
        want.replace(want.find("{}"), 2, st.total);
        EXPECT_EQ(e.what(), c.prefix + want);
      }
      EXPECT_TRUE(same_position(rng, start)) << "no draw";
      EXPECT_TRUE(same_bits(s, before)) << "state unchanged";
    }
  }
}

TYPED_TEST(MeasurementTest, BasisStateKeys) {
  using F = TypeParam;
  RunRng rng = RunRng::from_seed(1);
  // Basis state 5 of 3 qubits gives key "101" on every shot, with the highest qubit first.
  EXPECT_EQ(sorted(sample(basis_state<F>(3, 5), 4, rng)),
            (std::map<std::string, uint64_t>{{"101", 4}}));
  EXPECT_EQ(sample_once(basis_state<F>(3, 1), rng), "001");
}

TYPED_TEST(MeasurementTest, ClassicalBitMapRules) {
  using F = TypeParam;
  struct Case {
    // Index bit q is the value of qubit q.
    uint64_t index;  // basis state of 2 qubits
    std::vector<MeasurePair> pairs;
    uint64_t n_cbits;
    std::string key;
  };
  const Case cases[] = {
      {1, {{0, 1}, {1, 1}}, 2, "00"},  // the later pair for cbit 1 wins
      {2, {{0, 1}, {1, 1}}, 2, "10"},
      {3, {{0, 0}, {1, 1}}, 0, ""},    // no classical bits: the empty key
      {1, {{0, 2}}, 2, "00"},          // cbit == n_cbits is skipped
      {3, {{1, 0}}, 3, "001"},         // unnamed classical bits stay 0
      {3, {}, 2, "00"},
  };
  for (const Case& c : cases) {
    RunRng rng = RunRng::from_seed(4);
    EXPECT_EQ(sorted(sample_with_cbit_map(basis_state<F>(2, c.index), 7, c.pairs, c.n_cbits, rng)),
              (std::map<std::string, uint64_t>{{c.key, 7}}))
        << "index " << c.index << " n_cbits " << c.n_cbits;
  }

  // One pair (qubit 0, cbit 0) and three classical bits: only "000"/"001".
  const StateVector<F> s = random_state<F>(3, 21);
  RunRng rng = RunRng::from_seed(5);
  const std::vector<MeasurePair> one = {{0, 0}};
  // Only classical bit 0 varies. at() throws if either key never appeared in the 2000 shots.
  const CountMap counts = sample_with_cbit_map(s, 2000, one, 3, rng);
  EXPECT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts.at("000") + counts.at("001"), 2000u);
}

TYPED_TEST(MeasurementTest, MeasureAndReset) {
  using F = TypeParam;
  using A = std::vector<std::complex<double>>;
  const std::complex<double> i1(0, 1);
  struct Case {
    A before;
    uint64_t qubit;
    double u;
    uint8_t outcome;
    A measured;
    A reset;
  };
  // Each case gives the state, the qubit, u, the expected outcome, the collapsed state and the
  // reset state. In the first case p1 = |amp 2|² + |amp 3|² = 0.64. The cases fit the rule that
  // outcome 1 is chosen exactly when u · total < p1: 0.63 gives 1 and 0.65 gives 0. The kept
  // branch is divided by √p, so 0.8 / 0.8 = 1.
  const Case cases[] = {
      {{0.6, 0, 0, 0.8}, 1, 0.63, 1, {0, 0, 0, 1}, {0, 1, 0, 0}},
      {{0.6, 0, 0, 0.8}, 1, 0.65, 0, {1, 0, 0, 0}, {1, 0, 0, 0}},
      {{0, 0.6, 0, 0.8}, 1, 0.1, 1, {0, 0, 0, 1}, {0, 1, 0, 0}},
      // p1 = u · total exactly: outcome 0
      {{0.5, 0.5, 0.5, 0.5}, 0, 0.5, 0, {std::sqrt(0.5), 0, std::sqrt(0.5), 0},
       {std::sqrt(0.5), 0, std::sqrt(0.5), 0}},
      // the phase of the kept branch survives a reset
      {{0.6, 0.8 * i1, 0, 0}, 0, 0.0, 1, {0, i1, 0, 0}, {i1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "qubit " << c.qubit << " u " << c.u);
    StateVector<F> m = state_of<F>(c.before);
    EXPECT_EQ(measure_qubit_with_uniform(m, c.qubit, c.u), c.outcome);
    expect_amplitudes(m, c.measured);
    StateVector<F> r = state_of<F>(c.before);
    reset_qubit_with_uniform(r, c.qubit, c.u);
    expect_amplitudes(r, c.reset);
  }
}

// A draw never lands on an outcome whose weight is 0 or only the rounding
// of the total (in the state's precision): a weight of 1e-10 is rounding
// next to a total of 1 in single precision, a weight of its own in double.
TYPED_TEST(MeasurementTest, CollapseNeverLandsOnARoundingOutcome) {
  using F = TypeParam;
  using A = std::vector<std::complex<double>>;
  constexpr bool single = std::is_same_v<F, float>;
  // 1 − 2^-53 is the largest double below 1.
  constexpr double kLast = 1.0 - 0x1p-53;  // the largest uniform
  struct Case {
    A before;
    double u;
    uint8_t outcome;
  };
  const Case cases[] = {
      {{0.0, 1.0}, kLast, 1},               // weight 0: never, either precision
      {{1.0, 0.0}, 0.0, 0},
      {{1e-5, 1.0}, kLast, single ? 1 : 0},  // p0 = 1e-10, landed on by u near 1
      {{1.0, 1e-5}, 0.0, single ? 0 : 1},    // p1 = 1e-10, landed on by u = 0
      {{1.0, 1e-9}, 0.0, 0},                 // p1 = 1e-18: rounding in double too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "amplitudes " << c.before[0] << ", " << c.before[1] << " u " << c.u);
    StateVector<F> m = state_of<F>(c.before);
    EXPECT_EQ(measure_qubit_with_uniform(m, 0, c.u), c.outcome);
    A want(2);
    // The collapsed state is the basis state of the outcome; the reset below always ends in |0⟩.
    want[c.outcome] = 1.0;
    expect_amplitudes(m, want);
    StateVector<F> r = state_of<F>(c.before);
    reset_qubit_with_uniform(r, 0, c.u);
    expect_amplitudes(r, A{1.0, 0.0});
  }
}

TYPED_TEST(MeasurementTest, ResetKeepsOtherQubits) {
  using F = TypeParam;
  const StateVector<F> s = random_state<F>(3, 31);
  // Reference: branch of qubit 1 = 1, moved down and renormalised.
  std::vector<std::complex<double>> want(8);
  // w is the weight of the qubit-1 = 1 branch. Each index k with bit 1 clear takes amplitude k |
  // 2, so 5 takes 7, and divides it by √w.
  double w = 0;
  for (size_t k = 0; k < 8; ++k) {
    if (k & 2) w += std::norm(std::complex<double>(s.amplitudes[k]));
  }
  for (size_t k = 0; k < 8; ++k) {
    if (!(k & 2)) want[k] = std::complex<double>(s.amplitudes[k | 2]) / std::sqrt(w);
  }
  StateVector<F> r = s;
  reset_qubit_with_uniform(r, 1, 0.0);  // u = 0 picks outcome 1 when p1 > 0
  expect_amplitudes(r, want);
}

TYPED_TEST(MeasurementTest, CollapseDrawsExactlyOnce) {
  using F = TypeParam;
  for (uint64_t seed = 0; seed < 8; ++seed) {
    const StateVector<F> s = random_state<F>(4, seed);
    RunRng rng = RunRng::from_seed(seed);
    RunRng twin = rng;

    StateVector<F> a = s, b = s;
    // seed % 4 picks a qubit from 0 to 3. The in-place call must give the same outcome and
    // identical amplitudes as the explicit-uniform call fed twin's next draw.
    const uint8_t outcome = measure_qubit_inplace(a, seed % 4, rng);
    EXPECT_EQ(outcome, measure_qubit_with_uniform(b, seed % 4, twin.next_f64()));
    EXPECT_EQ(a.amplitudes, b.amplitudes);
    EXPECT_TRUE(same_position(rng, twin));

    a = s;
    b = s;
    // rng and twin continue from where measuring left them, so the reset is checked with fresh
    // draws that are still in step.
    reset_qubit(a, seed % 4, rng);
    reset_qubit_with_uniform(b, seed % 4, twin.next_f64());
    EXPECT_EQ(a.amplitudes, b.amplitudes);
    EXPECT_TRUE(same_position(rng, twin));
  }
}

}  // namespace
}  // namespace kivo_simulator::measurement
