/*
 * Tests the GPU MPS path. Its final state is compared against a double-precision CPU state vector
 * on circuits whose bonds pass the switch point. The switch between the CPU copy and GPU
 * contraction is observed by counting SVD provider calls. Further cases cover a missing GPU,
 * noise, and the result variant run_checked returns.
 */
#include "simulator/gpu_mps_path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "simulator/engine.h"
#include "simulator/mps_adapter.h"
#include "simulator/sv_path.h"

namespace kivo_simulator {
namespace {

using kivo_core::GateKind;
using kivo_gpu::GpuError;

// Seed 7, bond limit 64 and threshold 0 by default. Circuits of at most 10 qubits never exceed
// bond 2^5 = 32, so nothing is truncated.
ExecutionEngine mps_engine(uint64_t max_bond_dim = 64, double threshold = 0.0) {
  return ExecutionEngine::create(7, false, BackendKind::WgpuMps)
      .with_mps_bond_dim(max_bond_dim)
      .with_mps_trunc_threshold(threshold);
}

Gate gate_of(GateKind k, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> angle(-3.0, 3.0);
  Gate g;
  g.kind = k;
  for (size_t p = 0; p < kivo_core::gate_param_count(k); ++p) g.params[p] = angle(rng);
  return g;
}

// A brickwork of random two-qubit kinds over every neighbour pair (bonds
// grow to 2^(n/2)), then random gates of every kind (Toffoli and Fredkin
// included) on random, often distant, operands.
Circuit entangling_circuit(uint64_t n, size_t extra, std::mt19937_64& rng) {
  Circuit c;
  c.n_qubits = n;
  std::uniform_int_distribution<unsigned> two(static_cast<unsigned>(GateKind::CNOT),
                                              static_cast<unsigned>(GateKind::XxMinusYy));
  for (int layer = 0; layer < 4; ++layer) {
    for (uint64_t q = 0; q < n; ++q) c.add_gate(gate_of(GateKind::U, rng), {q});
    // Layers alternate between pairs (0,1),(2,3),… and (1,2),(3,4),…. Operands are given as {q+1,
    // q}, putting the higher qubit first.
    for (uint64_t q = layer % 2; q + 1 < n; q += 2) {
      c.add_gate(gate_of(static_cast<GateKind>(two(rng)), rng), {q + 1, q});
    }
  }
  std::uniform_int_distribution<unsigned> any(0, static_cast<unsigned>(GateKind::Fredkin));
  std::uniform_int_distribution<uint64_t> qubit(0, n - 1);
  for (size_t i = 0; i < extra; ++i) {
    const auto k = static_cast<GateKind>(any(rng));
    std::vector<uint64_t> targets;
    while (targets.size() < kivo_core::gate_qubit_count(k)) {
      const uint64_t q = qubit(rng);
      // Qubits are redrawn until distinct, so three-qubit kinds get three different operands.
      if (std::find(targets.begin(), targets.end(), q) == targets.end()) targets.push_back(q);
    }
    c.add_gate(gate_of(k, rng), targets);
  }
  // The comparison is entry by entry, so this nonzero global phase must be applied alike on both
  // paths.
  c.global_phase = 0.3;
  return c;
}

std::vector<std::complex<double>> cpu_state(const Circuit& c) {
  const SimulationResult r = run_cpu_statevector(ExecutionEngine::create(1, true, BackendKind::CpuStatevector), c, 0);
  const auto& a = std::get<StatevectorF64>(r).state.amplitudes;
  return {a.begin(), a.end()};
}

TEST(GpuMpsPath, AgreesWithTheCpuStateVector) {
  std::mt19937_64 rng(61);
  for (uint64_t n : {8, 9, 10}) {
    SCOPED_TRACE(n);
    const Circuit c = entangling_circuit(n, 30, rng);
    auto r = run_wgpu_mps(mps_engine(), c, 0);
    ASSERT_TRUE(r) << r.error().display();
    const MpsF32& out = r.value();
    // A bond of at least 8 means the GPU contraction branch was taken at least once.
    EXPECT_GE(out.observed_max_bond_dim, kGpuMpsSwitchBond);  // the GPU contraction ran
    EXPECT_EQ(out.truncation_error_sum, 0.0);
    EXPECT_NEAR(out.final_norm_sq, 1.0, 1e-4);
    const auto want = cpu_state(c);
    ASSERT_TRUE(out.statevector);
    ASSERT_EQ(out.statevector->amplitudes.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      // float tensors are compared against a double reference, hence the looser 2e-4.
      ASSERT_NEAR(std::abs(std::complex<double>(out.statevector->amplitudes[i]) - want[i]), 0.0, 2e-4) << i;
    }
  }
}

// Counts the decompositions it passes on to the adapter.
class CountingProvider : public kivo_gpu::GpuSvdProvider {
 public:
  // mutable so that the const thin_svd can count its calls.
  mutable std::atomic<int> calls{0};
  std::string debug_text() const override { return "CountingProvider"; }
  kivo_gpu::GpuSvdOutput thin_svd(std::span<const kivo_gpu::C32> m, size_t rows, size_t cols, double threshold,
                                  size_t max_rank) const override {
    ++calls;
    return CpuSvdAdapter().thin_svd(m, rows, cols, threshold, max_rank);
  }
};

TEST(GpuMpsPath, SwitchOverAtBondEight) {
  // Bonds of 8 around sites 2..4 of 8 qubits: the next gate there is
  // contracted on the GPU; on a fresh state it goes through the CPU copy.
  auto backend = kivo_gpu::cached_wgpu_mps_backend();
  ASSERT_TRUE(backend) << backend.error().display();
  std::mt19937_64 rng(62);
  auto mps = kivo_mps::Mps<float>::with_threshold(8, 64, 0.0);
  auto tensors = kivo_gpu::GpuMpsTensors::create(backend.value(), 8, 64);
  ASSERT_TRUE(tensors);
  CountingProvider provider;
  const kivo_mps::Gate4 cx = cx_pair_matrix(2, 4);
  // On the fresh state every bond is 1, so the gate goes through the CPU copy and the provider is
  // never called.
  ASSERT_FALSE(dispatch_2q_gate_on_gpu(tensors.value(), mps, cx, 2, 4, provider));
  EXPECT_EQ(provider.calls, 0);
  Circuit c;
  c.n_qubits = 8;
  // Six alternating layers of U and Rxx on neighbours, applied to the CPU copy only, raise the
  // bonds around sites 2..4.
  for (int layer = 0; layer < 6; ++layer) {
    for (uint64_t q = layer % 2; q + 1 < 8; q += 2) {
      c.add_gate(gate_of(GateKind::U, rng), {q});
      c.add_gate(gate_of(GateKind::Rxx, rng), {q, q + 1});
    }
  }
  for (const Instruction& ins : c.instructions) {
    const auto* g = ins.get_if<ApplyGate>();
    apply_gate_to_mps(mps, g->gate, g->targets);
  }
  // Gates applied on the CPU side do not reach the store, so each site is uploaded by hand to
  // bring it in step.
  for (size_t i = 0; i < 8; ++i) {
    const auto [l, r] = mps.tensor_dims(i);
    ASSERT_FALSE(tensors.value().upload_tensor(i, mps.tensor_data_slice(i), l, r));
  }
  const size_t around[] = {2, 3, 4};
  ASSERT_GE(tensors.value().max_chi_at(around), kGpuMpsSwitchBond);
  ASSERT_FALSE(dispatch_2q_gate_on_gpu(tensors.value(), mps, cx, 2, 4, provider));
  EXPECT_EQ(provider.calls, 3);  // SWAP, gate, SWAP
}

TEST(GpuMpsPath, FailuresAreGpuErrors) {
  const GpuMpsBackendSource no_gpu = [] { return GpuMpsBackendResult::err(GpuError::NoAdapter()); };
  Circuit c;
  c.n_qubits = 3;
  c.add_gate(Gate::make(GateKind::H), {0});
  c.add_gate(Gate::make(GateKind::CNOT), {0, 2});
  c.measure_all();
  // A static circuit reaches the backend source, whose error comes back unchanged.
  auto r = run_wgpu_mps(mps_engine(), c, 10, no_gpu);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), GpuError::NoAdapter());
  // Noise sends the circuit to the CPU trajectories: no GPU needed.
  Circuit noisy;
  noisy.n_qubits = 3;
  noisy.add_gate(Gate::make(GateKind::H), {0});
  noisy.add_noise(kivo_core::NoiseChannel::bit_flip(0.1).value(), 1);
  noisy.measure_all();
  // Noise makes the circuit non-static for this path, so it runs on CPU trajectories. The failing
  // source is never called, and all 10 shots are counted.
  auto t = run_wgpu_mps(mps_engine(), noisy, 10, no_gpu);
  ASSERT_TRUE(t) << t.error().display();
  uint64_t total = 0;
  for (const auto& [key, count] : t.value().counts) total += count;
  EXPECT_EQ(total, 10u);
}

TEST(GpuMpsPath, RunCheckedReturnsTheMpsVariant) {
  Circuit c;
  c.n_qubits = 2;
  c.add_gate(Gate::make(GateKind::X), {1});
  c.measure_all();
  // The engine from mps_engine names WgpuMps, and the result holds the MpsF32 alternative.
  const RunResult r = run_checked(mps_engine(), c, 5);
  ASSERT_TRUE(r.ok()) << r.error().display();
  const auto& out = std::get<MpsF32>(r.value());
  // X on qubit 1 of two gives the key "10", with qubit 1 as the leftmost character. A product
  // state keeps every bond at 1.
  EXPECT_EQ(out.counts.at("10"), 5u);
  EXPECT_EQ(out.observed_max_bond_dim, 1u);
  EXPECT_EQ(out.truncation_error_sum, 0.0);
}

}  // namespace
}  // namespace kivo_simulator
