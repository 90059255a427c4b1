/*
 * Checks shot sampling from a state vector in three ways. A seeded run is compared shot for shot
 * with a plain linear scan that uses an identically seeded generator. The index search is probed
 * at targets on and just past running-sum boundaries. Small states check the keys, seed
 * repeatability, the empty result for zero shots and the refusal of a NaN total.
 */
#include "simulator/tn_sample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace kivo_simulator {
namespace {

using kivo_core::StateVector;
using C64 = std::complex<double>;

// Builds a state of log2(size) qubits from the given amplitudes, so the size must be a power of
// two; 64 amplitudes give 6 qubits.
StateVector<double> state_of(std::vector<C64> amps) {
  auto s = StateVector<double>::new_state(static_cast<uint64_t>(std::log2(amps.size())));
  for (size_t i = 0; i < amps.size(); ++i) s.amplitudes[i] = amps[i];
  return s;
}

TEST(TnSample, SameOutcomesAsALinearScan) {
  std::mt19937_64 gen(1);
  std::normal_distribution<double> g;
  std::vector<C64> amps(64);
  for (auto& a : amps) a = C64(g(gen), g(gen));
  amps[5] = 0;  // a zero-probability outcome inside the range
  const auto state = state_of(amps);
  const auto sampled = tn_sample_counts(state, 5000, 77);
  ASSERT_TRUE(sampled.ok());
  const measurement::CountMap& counts = sampled.value();
  // The plain rule: first k whose running sum reaches u · total.
  kivo_common::RunRng rng = kivo_common::RunRng::from_seed(77);
  double total = 0;
  for (const C64& a : amps) total += a.real() * a.real() + a.imag() * a.imag();
  measurement::CountMap want;
  // Each shot draws from a generator seeded with 77, as the sampler's is, and scans from index 0.
  // The maps can only match if both sides consume the draws in the same sequence and pick the same
  // index per draw. k starts at the last index for a target that no running sum reaches.
  for (int s = 0; s < 5000; ++s) {
    const double target = rng.next_f64() * total;
    double run = 0;
    size_t k = amps.size() - 1;
    for (size_t i = 0; i < amps.size(); ++i) {
      run += amps[i].real() * amps[i].real() + amps[i].imag() * amps[i].imag();
      if (run >= target) {
        k = i;
        break;
      }
    }
    ++want[measurement::qubit_key(k, 6)];
  }
  EXPECT_EQ(counts, want);
  // Index 5 was given amplitude 0, and its key is 5 written in 6 bits, so no shot may produce it.
  EXPECT_EQ(counts.count("000101"), 0u);
}

TEST(TnSample, NoTargetReachesAProbabilityOfZero) {
  // Running sums of the probabilities (0, 0, 0.25, 0, 0.75).
  const std::vector<double> running = {0.0, 0.0, 0.25, 0.25, 1.0};
  struct Case {
    double target;
    uint64_t index;
  };
  // With sums (0, 0, 0.25, 0.25, 1), a target of 0 skips both leading zeros to index 2, and so
  // does a tiny positive target. Exactly 0.25 is reached first at index 2, so the zero-probability
  // index 3 is never taken. Anything just above 0.25, up to just below 1, lands on 4.
  const Case cases[] = {{0.0, 2}, {0x1p-60, 2}, {0.25, 2}, {0.25 + 0x1p-54, 4}, {1.0 - 0x1p-53, 4}};
  for (const Case& c : cases) EXPECT_EQ(tn_index_for_target(running, c.target), c.index) << c.target;
}

TEST(TnSample, KeysSeedsAndRefusals) {
  // Only index 6 of 3 qubits: key "110".
  std::vector<C64> a(8, 0);
  a[6] = 1;
  // Every shot lands on index 6 because it holds the only non-zero amplitude, and 6 in 3 bits with
  // qubit 2 leftmost reads "110".
  EXPECT_EQ(tn_sample_counts(state_of(a), 10, 1).value(), (measurement::CountMap{{"110", 10}}));
  std::vector<C64> last(8, 0);
  last[7] = C64(0, 1);
  EXPECT_EQ(tn_sample_counts(state_of(last), 3, std::nullopt).value(), (measurement::CountMap{{"111", 3}}));
  std::vector<C64> even(8, 0.5);
  // Two runs with the same seed 9 must give identical maps.
  EXPECT_EQ(tn_sample_counts(state_of(even), 100, 9).value(), tn_sample_counts(state_of(even), 100, 9).value());
  EXPECT_TRUE(tn_sample_counts(state_of(even), 0, 9).value().empty());
  even[3] = C64(std::numeric_limits<double>::quiet_NaN(), 0);
  const auto refused = tn_sample_counts(state_of(even), 5, 9);
  ASSERT_FALSE(refused.ok());
  // The NaN amplitude makes the summed total NaN, so the refusal carries the text built from a NaN
  // total.
  EXPECT_EQ(refused.error(), measurement::not_measurable_text(std::numeric_limits<double>::quiet_NaN()));
  // No shots, no check.
  EXPECT_TRUE(tn_sample_counts(state_of(even), 0, 9).ok());
}

}  // namespace
}  // namespace kivo_simulator
