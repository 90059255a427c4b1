#include "simulator/dm_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "common/error.h"
#include "simulator/test_circuits.h"
#include "simulator/dm_interpreter.h"

namespace kivo_simulator {
namespace {

using testcirc::circuit_of;
using testcirc::expect_draws;
using testcirc::g;
using testcirc::total;

using kivo_common::RunRng;
using kivo_core::DensityMatrix;
using kivo_core::GateKind;

const StaticRunOptions kOptions;

// A random noisy circuit over every gate kind and channel (two-qubit
// channels from depolarizing Kraus products, both operand orders).
std::vector<Instruction> random_noisy(std::mt19937_64& rng, uint64_t n, size_t count) {
  std::uniform_real_distribution<double> angle(-3.0, 3.0);
  const auto dep = NoiseChannel::depolarizing(0.2).value().kraus_operators<double>();
  std::vector<kivo_core::Kraus4> two;
  for (const auto& a : dep)
    for (const auto& b : dep) {
      kivo_core::Kraus4 k;
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) k[r * 4 + c] = a[(r & 1) * 2 + (c & 1)] * b[(r >> 1) * 2 + (c >> 1)];
      two.push_back(k);
    }
  const auto channel2 = NoiseChannel2::custom(two).value();
  const NoiseChannel channels[] = {NoiseChannel::amplitude_damping(0.3).value(),
                                   NoiseChannel::phase_damping(0.4).value(),
                                   NoiseChannel::generalized_amplitude_damping(0.2, 0.7).value()};
  std::vector<Instruction> out;
  for (size_t i = 0; i < count; ++i) {
    std::vector<uint64_t> qs(n);
    for (uint64_t q = 0; q < n; ++q) qs[q] = q;
    std::shuffle(qs.begin(), qs.end(), rng);
    size_t kind = rng() % (kivo_core::kGateKindCount + 2);
    while ((kind < kivo_core::kGateKindCount && kivo_core::gate_qubit_count(static_cast<GateKind>(kind)) > n) ||
           (kind == kivo_core::kGateKindCount + 1 && n < 2)) {
      kind = rng() % (kivo_core::kGateKindCount + 2);
    }
    if (kind == kivo_core::kGateKindCount) {
      out.push_back(ApplyNoise{channels[rng() % 3], qs[0]});
    } else if (kind == kivo_core::kGateKindCount + 1) {
      out.push_back(ApplyNoise2{channel2, qs[0], qs[1]});
    } else {
      Gate gate;
      gate.kind = static_cast<GateKind>(kind);
      for (size_t p = 0; p < gate.n_params(); ++p) gate.params[p] = angle(rng);
      qs.resize(gate.n_qubits());
      out.push_back(ApplyGate{gate, qs});
    }
  }
  return out;
}

template <class F>
class DmPathTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(DmPathTest, Precisions);

// The fused superoperator run agrees with the gate-by-gate kernels of the
// interpreter, also on matrices large enough for wide fused blocks and the
// pool, and serial-sized ones.
TYPED_TEST(DmPathTest, FusedStaticRunMatchesTheKernels) {
  using F = TypeParam;
  std::mt19937_64 rng(17);
  for (uint64_t n : {1u, 3u, 7u}) {
    const Circuit c = circuit_of(n, 0, random_noisy(rng, n, 80));
    RunRng r1 = RunRng::from_seed(1);
    const auto fused = run_typed_density_static<F>(c, 0, r1, kOptions);
    DensityMatrix<F> rho = DensityMatrix<F>::new_matrix(n);
    std::vector<uint8_t> none;
    RunRng r2 = RunRng::from_seed(1);
    for (const Instruction& ins : c.instructions) dispatch_instruction_density<F>(ins, rho, none, r2);
    double worst = 0.0;
    for (size_t i = 0; i < rho.data.size(); ++i)
      worst = std::max(worst, std::abs(std::complex<double>(fused.state.data[i]) - std::complex<double>(rho.data[i])));
    EXPECT_LT(worst, sizeof(F) == 4 ? 1e-5 : 1e-12) << "n " << n;
    double trace = 0.0;
    for (uint64_t i = 0; i < rho.dim; ++i) trace += fused.state.data[i * rho.dim + i].real();
    EXPECT_NEAR(trace, 1.0, sizeof(F) == 4 ? 1e-4 : 1e-12);
  }
}

TYPED_TEST(DmPathTest, StaticModeDrawsOncePerShotAndRepeats) {
  using F = TypeParam;
  const Circuit c = circuit_of(1, 1, {g(GateKind::H, {0}), ApplyNoise{NoiseChannel::depolarizing(0.5).value(), 0},
                                      Measure{0, 0}});
  RunRng rng = RunRng::from_seed(7);
  const auto r = run_typed_density_static<F>(c, 1000, rng, kOptions);
  expect_draws(rng, 7, 1000);
  EXPECT_EQ(total(r.counts), 1000u);
  for (const auto& [key, n] : r.counts) EXPECT_TRUE(key == "0" || key == "1");
  RunRng again = RunRng::from_seed(7);
  EXPECT_EQ(run_typed_density_static<F>(c, 1000, again, kOptions).counts, r.counts);
  // Zero shots: no counts, no draw, the final matrix all the same.
  RunRng zero = RunRng::from_seed(7);
  const auto z = run_typed_density_static<F>(c, 0, zero, kOptions);
  EXPECT_TRUE(z.counts.empty());
  expect_draws(zero, 7, 0);
  EXPECT_NEAR(z.state.data[1].real(), 0.5 * 0.5, 1e-6);  // depolarizing(p) scales coherence by 1 - p
}

TEST(DmPath, CountKeys) {
  // Static MeasureAll on 3 qubits with 5 classical bits: 3-character qubit
  // keys; with a Reset in front the run is a trajectory run and its keys
  // are the 5 classical bits.
  std::vector<Instruction> list = {g(GateKind::X, {0}), MeasureAll{}};
  const auto stat = run_typed_density<double>(3, circuit_of(3, 5, list), 10);
  EXPECT_EQ(stat.counts, (CountMap{{"001", 10}}));
  list.insert(list.begin(), Reset{2});
  const auto traj = run_typed_density<double>(3, circuit_of(3, 5, list), 10);
  EXPECT_EQ(traj.counts, (CountMap{{"00001", 10}}));
  // MeasureAll with fewer classical bits than qubits stores only those.
  const auto narrow = run_typed_density<double>(
      3, circuit_of(3, 1, {Reset{0}, g(GateKind::X, {0}), g(GateKind::X, {2}), MeasureAll{}}), 4);
  EXPECT_EQ(narrow.counts, (CountMap{{"1", 4}}));
  EXPECT_NEAR(narrow.state.data[5 * 8 + 5].real(), 1.0, 1e-12);  // all qubits collapsed
  // A static pair whose classical bit does not exist is skipped; in a
  // trajectory the qubit is still measured.
  const auto skipped =
      run_typed_density<double>(3, circuit_of(1, 1, {g(GateKind::X, {0}), Measure{0, 5}, Measure{0, 0}}), 6);
  EXPECT_EQ(skipped.counts, (CountMap{{"1", 6}}));
  // A Measure inside a body that never runs still makes the run count:
  // every shot under the all-zero key.
  const auto never = run_typed_density<double>(
      3, circuit_of(1, 2, {IfEq{{1}, 1, Box<Instruction>(Instruction(Measure{0, 0}))}}), 5);
  EXPECT_EQ(never.counts, (CountMap{{"00", 5}}));
  // A circuit without measurement counts nothing but keeps the matrix.
  const auto quiet = run_typed_density<double>(3, circuit_of(1, 0, {g(GateKind::X, {0})}), 5);
  EXPECT_TRUE(quiet.counts.empty());
  EXPECT_EQ(quiet.state.data[3], std::complex<double>(1.0));
}

// The shared prefix of gates, channels and resets is applied once, fused;
// the runs then go on from copies of it. Against runs made instruction by
// instruction with the same generator: the same counts, the same matrix to
// rounding.
TYPED_TEST(DmPathTest, TrajectoryPrefixIsSharedByTheRuns) {
  using F = TypeParam;
  std::mt19937_64 rng(4);
  std::vector<Instruction> list = random_noisy(rng, 4, 40);
  list.push_back(Reset{2});
  list.push_back(g(GateKind::H, {2}));
  list.push_back(Measure{2, 0});
  list.push_back(g(GateKind::CNOT, {2, 3}));
  list.push_back(ApplyNoise{NoiseChannel::amplitude_damping(0.4).value(), 3});
  list.push_back(Measure{3, 1});
  list.push_back(MeasureAll{});
  const Circuit c = circuit_of(4, 4, list);
  const uint64_t shots = 100;
  RunRng r1 = RunRng::from_seed(12);
  const auto got = run_typed_density_trajectory<F>(c, shots, r1);
  RunRng r2 = RunRng::from_seed(12);
  CountMap want;
  DensityMatrix<F> rho = DensityMatrix<F>::new_matrix(4);
  for (uint64_t s = 0; s < shots; ++s) {
    rho = DensityMatrix<F>::new_matrix(4);
    std::vector<uint8_t> cbits(4);
    for (const Instruction& ins : c.instructions) dispatch_instruction_density<F>(ins, rho, cbits, r2);
    ++want[classical_bit_key(cbits)];
  }
  EXPECT_EQ(got.counts, want);
  EXPECT_GT(want.size(), 2u);
  for (size_t i = 0; i < rho.data.size(); ++i)
    EXPECT_NEAR(std::abs(std::complex<double>(got.state.data[i]) - std::complex<double>(rho.data[i])), 0.0,
                sizeof(F) == 4 ? 1e-5 : 1e-12);
}

TEST(DmPath, ResetAndNoiseDrawNothing) {
  // H, Reset, noise and one final Measure: exactly one draw per shot.
  const Circuit c = circuit_of(1, 1, {g(GateKind::H, {0}), Reset{0},
                                      ApplyNoise{NoiseChannel::bit_flip(0.25).value(), 0}, Measure{0, 0}});
  RunRng rng = RunRng::from_seed(3);
  const auto r = run_typed_density_trajectory<double>(c, 200, rng);
  expect_draws(rng, 3, 200);
  EXPECT_EQ(total(r.counts), 200u);
  // Zero shots: one run (its draw made), no counts.
  RunRng zero = RunRng::from_seed(3);
  EXPECT_TRUE(run_typed_density_trajectory<double>(c, 0, zero).counts.empty());
  expect_draws(zero, 3, 1);
}

TEST(DmPath, TrajectoryKeepsTheLastCollapsedMatrix) {
  // [H 0, Measure 0 -> 0, X 0]: the returned matrix is the last shot's
  // collapsed state after X, consistent with its classical bit.
  const Circuit c = circuit_of(1, 1, {g(GateKind::H, {0}), Measure{0, 0}, g(GateKind::X, {0})});
  for (uint64_t seed = 0; seed < 4; ++seed) {
    RunRng rng = RunRng::from_seed(seed);
    const auto r = run_typed_density_trajectory<double>(c, 1, rng);
    ASSERT_EQ(r.counts.size(), 1u);
    const bool one = r.counts.begin()->first == "1";
    EXPECT_NEAR(r.state.data[one ? 0 : 3].real(), 1.0, 1e-12);
  }
}

TEST(DmPath, UnitariesAreRefusedAsUserErrors) {
  const Instruction u = ApplyUnitary{{1, 0, 0, 1}, {0}};
  for (const auto& list : {std::vector<Instruction>{g(GateKind::H, {0}), u},
                           std::vector<Instruction>{Reset{0}, u}}) {
    for (uint64_t shots : {0u, 3u}) {
      try {
        run_typed_density<float>(1, circuit_of(1, 0, list), shots);
        FAIL() << "no error";
      } catch (const kivo_common::UserError& e) {
        EXPECT_EQ(e.what(), std::string(kDensityUnitaryRefusal));
      }
    }
  }
}

TEST(DmPath, ZeroTraceIsNotSampled) {
  const Circuit c = circuit_of(1, 1, {g(GateKind::Rx, {0}, {std::nan("")}), MeasureAll{}});
  EXPECT_THROW(run_typed_density<double>(1, c, 4), kivo_common::UserError);
  const Circuit t = circuit_of(1, 1, {g(GateKind::Rx, {0}, {std::nan("")}), Measure{0, 0}, Reset{0}});
  try {
    run_typed_density<double>(1, t, 4);
    FAIL() << "no error";
  } catch (const kivo_common::UserError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("measure: 측정 불가", 0), 0u);
  }
}

}  // namespace
}  // namespace kivo_simulator
