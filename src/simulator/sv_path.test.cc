/*
 * Checks the state-vector run paths against direct gate-by-gate application and against fixed
 * expected counts. Static runs (run_typed_unitary) are tested for eligibility, global phase, block
 * fusion under several StaticRunOptions, count-key order and the number of RNG draws. Trajectory
 * runs (run_typed_trajectory) are tested for keys, zero shots and the state kept from the last
 * shot. run_cpu_statevector is tested for how precision picks the result variant. Random circuits
 * come from seeded std::mt19937_64 generators, so each case repeats exactly, and expect_draws
 * checks how many 64-bit draws a RunRng has consumed.
 */
#include "simulator/sv_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "common/error.h"
#include "simulator/test_circuits.h"
#include "simulator/sv_adapters.h"

namespace kivo_simulator {
namespace {

using testcirc::circuit_of;
using testcirc::expect_draws;
using testcirc::g;
using testcirc::total;

using kivo_common::RunRng;
using kivo_core::GateKind;
using kivo_core::StateVector;

// Each row is checked twice: once with the default second argument of is_static_eligible, which
// must match `sv`, and once with false, which must match `density`. The rows show that
// measurements may only follow every gate, that MeasureAll may appear once and only last, that
// noise is refused only under the default rule, and that Reset, loops and conditionals are refused
// under both.
TEST(StaticEligibility, Table) {
  const auto noise = NoiseChannel::bit_flip(0.1).value();
  const Instruction gate = g(GateKind::H, {0});
  const Instruction meas = Measure{0, 0};
  const Instruction all = MeasureAll{};
  struct Case {
    std::vector<Instruction> list;
    bool sv;       // state-vector rule (noise is dynamic)
    bool density;  // noise allowed
  };
  // The empty list counts as eligible under both rules. The row {gate, meas, meas} shows that
  // repeated trailing Measures are allowed, while any gate after a measurement is not.
  const Case cases[] = {
      {{}, true, true},
      {{gate, ApplyUnitary{{1, 0, 0, 1}, {0}}}, true, true},
      {{gate, all}, true, true},
      {{gate, meas, meas}, true, true},
      {{meas, gate}, false, false},
      {{meas, all}, false, false},
      {{all, all}, false, false},
      {{all, gate}, false, false},
      {{gate, ApplyNoise{noise, 0}, all}, false, true},
      {{Reset{0}}, false, false},
      {{ForLoop{0, {}}}, false, false},
      {{IfEq{{0}, 0, Box<Instruction>(gate)}}, false, false},
      {{Switch{{0}, {}}}, false, false},
  };
  // The row index in the failure message identifies the row that failed.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(is_static_eligible(cases[i].list), cases[i].sv) << "case " << i;
    EXPECT_EQ(is_static_eligible(cases[i].list, false), cases[i].density) << "case " << i;
  }
}

TEST(ClassicalBitKey, HighestBitFirst) {
  EXPECT_EQ(classical_bit_key(std::vector<uint8_t>{}), "");
  // Element 0 becomes the rightmost character. Any nonzero value prints as '1': {0, 2, 1, 0}
  // reversed is 0, 1, 2, 0, which gives "0110".
  EXPECT_EQ(classical_bit_key(std::vector<uint8_t>{1, 0, 0}), "001");
  EXPECT_EQ(classical_bit_key(std::vector<uint8_t>{0, 2, 1, 0}), "0110");
}

// Without a phase the 1-qubit state has amplitude 1 on |0>; a global phase of pi multiplies it by
// e^{i pi} = -1. Reset makes the second circuit ineligible for the static path, so the phase is
// checked on both kinds of circuit. Neither circuit measures, so the counts stay empty.
TEST(GlobalPhase, PiTurnsZeroIntoMinusOne) {
  for (const Circuit& c : {circuit_of(1, 0, {}), circuit_of(1, 0, {Reset{0}})}) {
    Circuit cp = c;
    cp.global_phase = std::numbers::pi;
    // The second argument true selects f64, which is why the result is read as StatevectorF64. The
    // first argument, 1, is the seed.
    const auto r = run_cpu_statevector(ExecutionEngine::create(1, true, BackendKind::CpuStatevector), cp, 10);
    const auto& s = std::get<StatevectorF64>(r).state;
    EXPECT_NEAR(s.amplitudes[0].real(), -1.0, 1e-15);
    EXPECT_NEAR(s.amplitudes[0].imag(), 0.0, 1e-15);
    EXPECT_EQ(std::get<StatevectorF64>(r).counts.size(), 0u);
  }
}

TEST(GlobalPhase, RotatesEveryAmplitudeAndSkipsNegativeZero) {
  StateVector<float> s = StateVector<float>::new_state(1);
  s.amplitudes = {{0.6f, 0.0f}, {0.0f, 0.8f}};
  auto before = s.amplitudes;
  // A phase of -0.0 compares equal to zero, and the amplitudes stay bit-identical, so no multiply
  // happened.
  apply_global_phase(s, -0.0);
  EXPECT_EQ(s.amplitudes, before);
  // A phase of 0.5 multiplies each amplitude by e^{0.5i}. The 1e-7 tolerance allows for float
  // rounding.
  apply_global_phase(s, 0.5);
  const std::complex<double> f(std::cos(0.5), std::sin(0.5));
  EXPECT_NEAR(std::abs(std::complex<double>(s.amplitudes[0]) - 0.6 * f), 0, 1e-7);
  EXPECT_NEAR(std::abs(std::complex<double>(s.amplitudes[1]) - std::complex<double>(0, 0.8) * f), 0, 1e-7);
}

// Builds 120 random gates on 5 qubits plus a trailing X-shaped unitary on qubit 3. The result of
// run_typed_unitary, which may fuse gates, must match applying each unfused instruction in order
// and then multiplying by e^{0.3i}.
TEST(StaticPath, MatchesGateByGateApplicationOfTheUnfusedCircuit) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> angle(-3, 3);
  std::uniform_int_distribution<size_t> pick(0, kivo_core::kGateKindCount - 1);
  const uint64_t n = 5;
  std::vector<Instruction> list;
  for (int i = 0; i < 120; ++i) {
    Gate gate;
    // pick covers every GateKind from 0 to kGateKindCount-1.
    gate.kind = static_cast<GateKind>(pick(rng));
    for (size_t p = 0; p < gate.n_params(); ++p) gate.params[p] = angle(rng);
    // A shuffle followed by truncation to the gate's arity gives distinct target qubits.
    std::vector<uint64_t> all = {0, 1, 2, 3, 4};
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(gate.n_qubits());
    list.push_back(ApplyGate{gate, all});
  }
  list.push_back(ApplyUnitary{{0, 1, 1, 0}, {3}});
  Circuit c = circuit_of(n, 0, list);
  c.global_phase = 0.3;
  RunRng r = RunRng::from_seed(0);
  // Zero shots are requested, so only the final state is compared.
  const auto got = run_typed_unitary<double>(c, 0, r);

  StateVector<double> want = StateVector<double>::new_state(n);
  for (const auto& ins : list) {
    if (auto* a = ins.get_if<ApplyGate>()) apply_gate_typed<double>(want, a->gate, a->targets);
    if (auto* u = ins.get_if<ApplyUnitary>()) apply_unitary_typed<double>(want, u->matrix, u->targets);
  }
  for (size_t i = 0; i < want.amplitudes.size(); ++i) {
    // std::polar(1.0, 0.3) is e^{0.3i}, the global phase set on the circuit.
    const auto expected = want.amplitudes[i] * std::polar(1.0, 0.3);
    EXPECT_NEAR(std::abs(got.state.amplitudes[i] - expected), 0, 1e-12) << i;
  }
}

// ---- Block fusion on the static path (large registers) ----

std::vector<Instruction> random_gates(uint64_t n, size_t count, std::mt19937_64& rng) {
  // Builds `count` instructions on n qubits. Picks 0 to kGateKindCount-1 become a gate of that
  // kind with random angles; the three extra picks, kGateKindCount to kGateKindCount+2, become a
  // dense unitary on 1, 2 or 3 random qubits.
  std::uniform_real_distribution<double> angle(-3, 3);
  std::uniform_int_distribution<size_t> pick(0, kivo_core::kGateKindCount + 2);
  std::vector<Instruction> list;
  while (list.size() < count) {
    const size_t p = pick(rng);
    std::vector<uint64_t> all(n);
    for (uint64_t q = 0; q < n; ++q) all[q] = q;
    std::shuffle(all.begin(), all.end(), rng);
    if (p >= kivo_core::kGateKindCount) {
      // A k-qubit unitary: an Rx rotation of random angle in each 2x2
      // block, the blocks shifted by one block column (for k > 1).
      const size_t k = p - kivo_core::kGateKindCount + 1;
      // k = 1, 2 or 3, so d = 2, 4 or 8.
      const size_t d = size_t{1} << k;
      std::vector<C64> m(d * d);
      for (size_t r = 0; r < d; r += 2) {
        const double a = angle(rng);
        // For d > 2 each pair of rows r, r+1 uses columns (r+2) % d and the one after it. For
        // example, with d = 4, rows 0-1 use columns 2-3 and rows 2-3 use columns 0-1. For d = 2, c
        // = 0 and the matrix is a plain Rx. Each 2x2 block is unitary and the block columns form a
        // permutation, so the whole matrix stays unitary.
        const size_t c = (r + 2 * (d > 2 ? 1 : 0)) % d;
        m[r * d + c] = std::cos(a);
        m[r * d + c + 1] = C64(0, -std::sin(a));
        m[(r + 1) * d + c] = C64(0, -std::sin(a));
        m[(r + 1) * d + c + 1] = std::cos(a);
      }
      all.resize(k);
      list.push_back(ApplyUnitary{std::move(m), all});
      continue;
    }
    Gate gate;
    gate.kind = static_cast<GateKind>(p);
    for (size_t i = 0; i < gate.n_params(); ++i) gate.params[i] = angle(rng);
    all.resize(gate.n_qubits());
    list.push_back(ApplyGate{gate, all});
  }
  return list;
}

// Ry on each qubit with a distinct angle keeps the input away from a basis state. Then, for each j
// from high to low, an H on j is followed by controlled phases from every lower k with angle pi /
// 2^(j-k). Finally the swaps reverse the qubit order. Example: j = 3, k = 1 gives ldexp(pi, -2) =
// pi/4.
std::vector<Instruction> qft_gates(uint64_t n) {
  std::vector<Instruction> list;
  for (uint64_t q = 0; q < n; ++q) list.push_back(g(GateKind::Ry, {q}, {0.3 + 0.1 * double(q)}));
  // `j-- > 0` visits j = n-1 down to 0 without wrapping the unsigned counter.
  for (uint64_t j = n; j-- > 0;) {
    list.push_back(g(GateKind::H, {j}));
    for (uint64_t k = j; k-- > 0;) list.push_back(g(GateKind::CP, {k, j}, {std::ldexp(std::numbers::pi, -int(j - k))}));
  }
  for (uint64_t i = 0; i < n / 2; ++i) list.push_back(g(GateKind::SWAP, {i, n - 1 - i}));
  return list;
}

// Each layer puts U with three random angles on every qubit, then CNOTs on neighbouring pairs.
// Even layers start at 0 and odd layers at 1: for n = 14, even layers pair (0,1) to (12,13) and
// odd layers pair (1,2) to (11,12).
std::vector<Instruction> brickwork_gates(uint64_t n, int depth, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> angle(-3, 3);
  std::vector<Instruction> list;
  for (int layer = 0; layer < depth; ++layer) {
    for (uint64_t q = 0; q < n; ++q) list.push_back(g(GateKind::U, {q}, {angle(rng), angle(rng), angle(rng)}));
    for (uint64_t i = layer % 2; i + 1 < n; i += 2) list.push_back(g(GateKind::CNOT, {i, i + 1}));
  }
  return list;
}

// The reference state: every instruction applied unfused, in list order, with the phase applied
// last.
StateVector<double> gate_by_gate(const std::vector<Instruction>& list, uint64_t n, double phase) {
  StateVector<double> s = StateVector<double>::new_state(n);
  for (const auto& ins : list) {
    if (auto* a = ins.get_if<ApplyGate>()) apply_gate_typed<double>(s, a->gate, a->targets);
    if (auto* u = ins.get_if<ApplyUnitary>()) apply_unitary_typed<double>(s, u->matrix, u->targets);
  }
  apply_global_phase(s, phase);
  return s;
}

// Returns the largest modulus of an amplitude difference, widening float amplitudes to double. It
// walks b's length, so a must have at least as many amplitudes.
template <class F>
double max_distance(const StateVector<F>& a, const StateVector<double>& b) {
  double m = 0;
  for (size_t i = 0; i < b.amplitudes.size(); ++i)
    m = std::max(m, std::abs(std::complex<double>(a.amplitudes[i]) - b.amplitudes[i]));
  return m;
}

// Each circuit runs under all six option sets, in double and in float, against the one double
// reference. The tolerances are 1e-12 for double and 1e-5 for float.
TEST(StaticPath, BlockFusionMatchesGateByGateApplication) {
  std::mt19937_64 rng(17);
  struct Case {
    std::string name;
    uint64_t n;
    std::vector<Instruction> list;
  };
  const Case cases[] = {
      {"random 10", 10, random_gates(10, 300, rng)},
      {"random 13", 13, random_gates(13, 200, rng)},
      {"random 16", 16, random_gates(16, 120, rng)},
      {"qft 12", 12, qft_gates(12)},
      {"qft 15", 15, qft_gates(15)},
      {"brickwork 14", 14, brickwork_gates(14, 10, rng)},
  };
  // These states are all below cached_state_bytes, except under `large`.
  StaticRunOptions forced;
  // A threshold of 1 forces block fusion on registers below 16 qubits, which the default would
  // leave to gate fusion (see BlockFusionStartsAtSixteenQubits).
  forced.block_fusion_min_qubits = 1;
  StaticRunOptions large = forced;
  large.cached_state_bytes = 0;
  StaticRunOptions four = forced;
  four.cached_blocks.max_dense_qubits = 4;
  StaticRunOptions windows = forced;
  windows.block_fusion_window = 7;
  // Chunked runs of 2^7 or 2^8 amplitudes in pieces of 4 or more.
  StaticRunOptions chunked = forced;
  chunked.chunk_min_qubits = 1;
  chunked.min_chunks_log2 = 3;
  // 2048 bytes hold 2^7 complex doubles (16 bytes each) or 2^8 complex floats (8 bytes each).
  // Pieces of 64 bytes hold 4 doubles or 8 floats.
  chunked.chunk_bytes = 2048;
  chunked.chunk_piece_bytes = 64;
  StaticRunOptions chunked_windows = chunked;
  chunked_windows.block_fusion_window = 7;
  // The names feed SCOPED_TRACE, so a failure reports both the circuit and the option set.
  const std::pair<const StaticRunOptions*, std::string> settings[] = {
      {&forced, "defaults"},   {&large, "large-state costs"}, {&four, "dense 4"},
      {&windows, "windows of 7"}, {&chunked, "chunked runs"},  {&chunked_windows, "chunked runs, windows of 7"}};
  for (const Case& c : cases) {
    Circuit circuit = circuit_of(c.n, 0, c.list);
    circuit.global_phase = 0.7;
    const StateVector<double> want = gate_by_gate(c.list, c.n, 0.7);
    for (const auto& [opt, name] : settings) {
      SCOPED_TRACE(c.name + ", " + name);
      RunRng r = RunRng::from_seed(0);
      EXPECT_LT(max_distance(run_typed_unitary<double>(circuit, 0, r, *opt).state, want), 1e-12);
      EXPECT_LT(max_distance(run_typed_unitary<float>(circuit, 0, r, *opt).state, want), 1e-5);
    }
  }
}

// Exact equality separates the two paths because they round differently. At 15 qubits the default
// must match gate fusion, and at 16 it must match block fusion.
TEST(StaticPath, BlockFusionStartsAtSixteenQubits) {
  std::mt19937_64 rng(23);
  StaticRunOptions never, always;
  // 64 is above every register size here, so block fusion never runs.
  never.block_fusion_min_qubits = 64;
  always.block_fusion_min_qubits = 1;
  for (const uint64_t n : {15u, 16u}) {
    const Circuit c = circuit_of(n, 0, random_gates(n, 80, rng));
    RunRng r = RunRng::from_seed(0);
    const auto by_default = run_typed_unitary<double>(c, 0, r).state.amplitudes;
    const auto gate_fusion = run_typed_unitary<double>(c, 0, r, never).state.amplitudes;
    const auto block_fusion = run_typed_unitary<double>(c, 0, r, always).state.amplitudes;
    // Without this difference the EXPECT_EQ below could not tell which path the default took.
    ASSERT_NE(gate_fusion, block_fusion);  // the two paths round differently here
    EXPECT_EQ(by_default, n < 16 ? gate_fusion : block_fusion) << n;
  }
}

TEST(StaticPath, BlockFusedRunSamplesMeasurements) {
  // 14 qubits, fused into blocks. |q13 .. q0> ends as X on 0, 5, 13 and,
  // through CX(0,7), on 7; H H on 3 is the identity.
  std::vector<Instruction> gates = {g(GateKind::X, {0}), g(GateKind::X, {5}), g(GateKind::X, {13}),
                                    g(GateKind::H, {3}), g(GateKind::H, {3}), g(GateKind::CNOT, {0, 7})};
  std::vector<Instruction> with_measures = gates;
  // The measures map q7 to c0, q5 to c1 and q2 to c2. Keys print the highest bit first, so the
  // outcome c2=0, c1=1, c0=1 reads "011".
  for (const auto& [q, c] : {std::pair<uint64_t, uint64_t>{7, 0}, {5, 1}, {2, 2}}) with_measures.push_back(Measure{q, c});
  StaticRunOptions blocks;
  // The threshold equals the 14-qubit register, so the run is fused into blocks.
  blocks.block_fusion_min_qubits = 14;
  StaticRunOptions chunks = blocks;
  chunks.chunk_min_qubits = 14;
  // 8192 bytes hold 512 complex doubles.
  chunks.chunk_bytes = 8192;
  // with_measures was copied before this push, so only `gates` ends in MeasureAll.
  gates.push_back(MeasureAll{});
  for (const StaticRunOptions* opt : {&blocks, &chunks}) {
    RunRng r = RunRng::from_seed(3);
    // expect_draws then shows one draw per shot, even with three Measures, so the static path
    // samples each shot's whole outcome with a single draw.
    EXPECT_EQ(run_typed_unitary<double>(circuit_of(14, 3, with_measures), 10, r, *opt).counts,
              (CountMap{{"011", 10}}));
    expect_draws(r, 3, 10);
    RunRng r2 = RunRng::from_seed(4);
    // Qubits 13, 7, 5 and 0 are set. Read from q13 down, that is 1, five 0s, 1, 0, 1, four 0s, 1.
    EXPECT_EQ(run_typed_unitary<float>(circuit_of(14, 14, gates), 7, r2, *opt).counts,
              (CountMap{{"10000010100001", 7}}));
    expect_draws(r2, 4, 7);
  }
}

TEST(StaticPath, HadamardMeasureAllIsSeededAndRepeatable) {
  const Circuit c = circuit_of(1, 1, {g(GateKind::H, {0}), MeasureAll{}});
  auto run_seed = [&](uint64_t seed) {
    return std::get<StatevectorF64>(
               run_cpu_statevector(ExecutionEngine::create(seed, true, BackendKind::CpuStatevector), c, 1000))
        .counts;
  };
  const CountMap a = run_seed(7);
  EXPECT_EQ(a, run_seed(7));
  EXPECT_EQ(total(a), 1000u);
  for (const auto& [k, v] : a) EXPECT_TRUE(k == "0" || k == "1") << k;
  // The 400 lower bound is far more than five standard deviations (about 16 shots each) below the
  // expected 500.
  EXPECT_GT(a.at("0"), 400u);  // p = 1/2 each; 1000 shots lie far inside these bounds
  EXPECT_GT(a.at("1"), 400u);
  bool some_seed_differs = false;
  // The loop stops at the first seed from 8 to 11 whose counts differ from seed 7.
  for (uint64_t s = 8; s < 12 && !some_seed_differs; ++s) some_seed_differs = run_seed(s) != a;
  EXPECT_TRUE(some_seed_differs);
}

TEST(StaticPath, KeyForms) {
  // Each call reseeds with 5 and runs 20 shots, so every circuit is sampled from the same start.
  auto counts_of = [](const Circuit& c) {
    RunRng r = RunRng::from_seed(5);
    return run_typed_unitary<double>(c, 20, r).counts;
  };
  // Final MeasureAll: qubit keys, qubit 0 rightmost.
  EXPECT_EQ(counts_of(circuit_of(3, 3, {g(GateKind::X, {0}), MeasureAll{}})), (CountMap{{"001", 20}}));
  // One Measure of qubit 0 into classical bit 2.
  EXPECT_EQ(counts_of(circuit_of(3, 3, {g(GateKind::X, {0}), Measure{0, 2}})), (CountMap{{"100", 20}}));
  // Two Measures into the same classical bit: the later one wins.
  EXPECT_EQ(counts_of(circuit_of(2, 1, {g(GateKind::X, {1}), Measure{0, 0}, Measure{1, 0}})),
            (CountMap{{"1", 20}}));
  // A Measure into a classical bit that does not exist changes nothing.
  EXPECT_EQ(counts_of(circuit_of(2, 1, {g(GateKind::X, {1}), Measure{1, 1}})), (CountMap{{"0", 20}}));
  // No measurement: no counts.
  EXPECT_TRUE(counts_of(circuit_of(2, 0, {g(GateKind::X, {1})})).empty());
}

TEST(StaticPath, ZeroShotsDrawNothingAndKeepTheState) {
  RunRng r = RunRng::from_seed(9);
  // X makes the state |1>. With zero shots nothing is sampled, yet the state is still returned.
  const auto out = run_typed_unitary<double>(circuit_of(1, 1, {g(GateKind::X, {0}), MeasureAll{}}), 0, r);
  EXPECT_TRUE(out.counts.empty());
  EXPECT_EQ(out.state.amplitudes[1].real(), 1.0);
  // A draw count of 0 shows that zero shots consume no randomness.
  expect_draws(r, 9, 0);
}

TEST(StaticPath, RefusesNoiseAndDynamicInstructions) {
  RunRng r = RunRng::from_seed(1);
  const auto noise = NoiseChannel::bit_flip(0.1).value();
  // Noise and Reset both make the static path throw FatalError; the same RNG serves both calls.
  EXPECT_THROW(run_typed_unitary<double>(circuit_of(1, 0, {ApplyNoise{noise, 0}}), 1, r),
               kivo_common::FatalError);
  EXPECT_THROW(run_typed_unitary<float>(circuit_of(1, 0, {Reset{0}}), 1, r), kivo_common::FatalError);
}

TEST(TrajectoryPath, MeasureThenMeasureAllCountsClassicalBitKeys) {
  // n_cbits 4: Measure writes c3, MeasureAll writes c0..c2.
  const Circuit c = circuit_of(3, 4, {g(GateKind::X, {0}), Measure{0, 3}, MeasureAll{}});
  ASSERT_FALSE(is_static_eligible(c.instructions));
  RunRng r = RunRng::from_seed(2);
  // Here each shot draws once per measured qubit: one Measure plus three MeasureAll qubits gives
  // 4, so 25 shots make 100 draws.
  const auto out = run_typed_trajectory<double>(c, 25, r);
  // q0 is 1, so c3 is 1 from the Measure and c0 is 1 from MeasureAll, while c1 and c2 stay 0.
  EXPECT_EQ(out.counts, (CountMap{{"1001", 25}}));
  expect_draws(r, 2, 25 * 4);
}

TEST(TrajectoryPath, NoClassicalBitsCountsUnderEmptyKey) {
  // With no classical bits, the Measure into bit 5 writes nothing, and every shot is counted under
  // the empty key that classical_bit_key gives for no bits.
  const Circuit c = circuit_of(1, 0, {g(GateKind::H, {0}), Measure{0, 5}, g(GateKind::H, {0})});
  RunRng r = RunRng::from_seed(4);
  EXPECT_EQ(run_typed_trajectory<float>(c, 30, r).counts, (CountMap{{"", 30}}));
}

TEST(TrajectoryPath, ZeroShotsRunOneTrajectoryWithoutCounting) {
  const Circuit c = circuit_of(1, 1, {g(GateKind::H, {0}), Measure{0, 0}, g(GateKind::H, {0})});
  RunRng r = RunRng::from_seed(6);
  // With zero shots one trajectory still runs, using one draw, so that a final state exists, but
  // it is not counted.
  const auto out = run_typed_trajectory<double>(c, 0, r);
  EXPECT_TRUE(out.counts.empty());
  // The kept state is H applied to a collapsed basis state.
  EXPECT_NEAR(std::abs(out.state.amplitudes[0]), std::sqrt(0.5), 1e-15);
  EXPECT_NEAR(std::abs(out.state.amplitudes[1]), std::sqrt(0.5), 1e-15);
  expect_draws(r, 6, 1);
}

TEST(TrajectoryPath, NoisyCircuitWithoutMeasurementRunsEveryShot) {
  const auto flip = NoiseChannel::bit_flip(0.5).value();
  const Circuit c = circuit_of(1, 0, {ApplyNoise{flip, 0}});
  RunRng r = RunRng::from_seed(8);
  // Each shot draws once for the bit-flip channel, giving 50 draws. With no measurement there are
  // no counts.
  const auto out = run_typed_trajectory<double>(c, 50, r);
  EXPECT_TRUE(out.counts.empty());
  expect_draws(r, 8, 50);
}

TEST(TrajectoryPath, KeptStateIsTheLastShotsCollapsedState) {
  const Circuit c = circuit_of(1, 1, {g(GateKind::H, {0}), Measure{0, 0}, g(GateKind::X, {0})});
  RunRng r = RunRng::from_seed(10);
  // Each shot makes one draw, so the 40th draw decides the last shot.
  const auto out = run_typed_trajectory<double>(c, 40, r);
  EXPECT_EQ(total(out.counts), 40u);
  // Replay the last shot: its measured bit decides the final basis state.
  RunRng replay = RunRng::from_seed(10);
  for (int i = 0; i < 39; ++i) replay.next_u64();
  const double u = RunRng::unit_f64(replay.next_u64());
  // Outcome 1 is taken when u times the total probability falls below p1. Here that is u < 0.5.
  const int measured = 0.5 > u * 1.0 ? 1 : 0;  // p1 = 1/2 of total 1
  // X after the measurement flips the collapsed bit, so the final basis state is measured ^ 1.
  EXPECT_NEAR(std::norm(out.state.amplitudes[measured ^ 1]), 1.0, 1e-12);
}

TEST(CpuStatevectorPath, PrecisionPicksTheResultVariant) {
  // A Bell circuit: the only possible keys are "00" and "11".
  const Circuit c = circuit_of(2, 2, {g(GateKind::H, {0}), g(GateKind::CNOT, {0, 1}), MeasureAll{}});
  const auto r32 = run_cpu_statevector(ExecutionEngine::create(3, false, BackendKind::CpuStatevector), c, 64);
  const auto r64 = run_cpu_statevector(ExecutionEngine::create(3, true, BackendKind::CpuStatevector), c, 64);
  ASSERT_TRUE(std::holds_alternative<StatevectorF32>(r32));
  ASSERT_TRUE(std::holds_alternative<StatevectorF64>(r64));
  EXPECT_EQ(result_family(r32), "statevector");
  EXPECT_EQ(result_precision(r32), "f32");
  EXPECT_EQ(result_precision(r64), "f64");
  for (const auto* counts : {&result_counts(r32), &result_counts(r64)}) {
    EXPECT_EQ(total(*counts), 64u);
    for (const auto& [k, v] : *counts) EXPECT_TRUE(k == "00" || k == "11") << k;
  }
  // The kept f32 state is the Bell state before sampling. Its |11> amplitude is 1/sqrt(2) rounded
  // to float.
  EXPECT_EQ(std::get<StatevectorF32>(r32).state.amplitudes[3], std::complex<float>(0.70710677f, 0));
}

}  // namespace
}  // namespace kivo_simulator
