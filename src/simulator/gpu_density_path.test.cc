/*
 * Tests the GPU density path against the double-precision CPU density engine on random noisy
 * circuits. It also checks that every refusal is returned before the backend source is ever
 * called.
 */
#include "simulator/gpu_density_path.h"

#include <gtest/gtest.h>

#include <random>

#include "simulator/dm_path.h"
#include "simulator/engine.h"

namespace kivo_simulator {
namespace {

using kivo_core::GateKind;
using kivo_core::NoiseChannel;
using kivo_gpu::GpuError;

// One- and two-qubit gates of every kind and every built-in channel, on
// random operands.
Circuit random_noisy(uint64_t n, size_t count, std::mt19937_64& rng) {
  Circuit c;
  c.n_qubits = n;
  std::uniform_real_distribution<double> angle(-3.0, 3.0), prob(0.05, 0.9);
  // Values up to XxMinusYy name a gate kind; the six values above pick a channel. So k = XxMinusYy
  // + 1 selects bit_flip, and XxMinusYy + 6 selects generalized amplitude damping.
  std::uniform_int_distribution<unsigned> kind(0, static_cast<unsigned>(GateKind::XxMinusYy) + 6);
  std::uniform_int_distribution<uint64_t> qubit(0, n - 1);
  for (size_t i = 0; i < count; ++i) {
    const unsigned k = kind(rng);
    if (k > static_cast<unsigned>(GateKind::XxMinusYy)) {
      const double p = prob(rng), g = prob(rng);
      const kivo_common::Result<NoiseChannel> channels[] = {
          NoiseChannel::bit_flip(p),          NoiseChannel::phase_flip(p),     NoiseChannel::depolarizing(p),
          NoiseChannel::amplitude_damping(g), NoiseChannel::phase_damping(g),
          NoiseChannel::generalized_amplitude_damping(g, p)};
      c.add_noise(channels[k - static_cast<unsigned>(GateKind::XxMinusYy) - 1].value(), qubit(rng));
      continue;
    }
    Gate gate;
    gate.kind = static_cast<GateKind>(k);
    // With n = 1 every two-qubit kind is skipped. This also keeps the target loop below from
    // looking forever for a second distinct qubit.
    if (n < kivo_core::gate_qubit_count(gate.kind)) continue;
    for (size_t p = 0; p < kivo_core::gate_param_count(gate.kind); ++p) gate.params[p] = angle(rng);
    std::vector<uint64_t> targets = {qubit(rng)};
    // Each new target only has to differ from the first, which suffices for kinds of at most two
    // qubits.
    while (targets.size() < kivo_core::gate_qubit_count(gate.kind)) {
      const uint64_t q = qubit(rng);
      if (q != targets[0]) targets.push_back(q);
    }
    c.add_gate(gate, targets);
  }
  return c;
}

TEST(GpuDensityPath, AgreesWithTheCpuDensityEngine) {
  std::mt19937_64 rng(71);
  for (uint64_t n : {1, 2, 4, 6}) {
    SCOPED_TRACE(n);
    const Circuit c = random_noisy(n, 50, rng);
    // shots = 0 compares the final states alone, with no sampling.
    auto gpu = run_wgpu_density(3, c, 0);
    ASSERT_TRUE(gpu) << gpu.error().display();
    const SimulationResult cpu = run_cpu_density(ExecutionEngine::create(3, true, BackendKind::CpuDensity), c, 0);
    const auto& want = std::get<DensityF64>(cpu).state.data;
    const auto& got = gpu.value().state.data;
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      // The GPU side is single precision, so entries are expected to agree to 1e-4 rather than to
      // round-off.
      ASSERT_NEAR(std::abs(std::complex<double>(got[i]) - want[i]), 0.0, 1e-4) << i;
    }
  }
}

TEST(GpuDensityPath, RefusalsComeBeforeTheGpu) {
  // A source that always fails, so any error other than the expected refusal shows the backend was
  // requested too early.
  const GpuDensityBackendSource no_gpu = [] { return GpuDensityBackendResult::err(GpuError::NoAdapter()); };
  Circuit toffoli;
  toffoli.n_qubits = 3;
  toffoli.add_gate(Gate::make(GateKind::Toffoli), {0, 1, 2});
  auto r = run_wgpu_density(1, toffoli, 1, no_gpu);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "지원되지 않음: wgpu density: 3-qubit gate Toffoli 는 v0.5.x — backend='cpu' 사용");
  Circuit dynamic = toffoli;
  dynamic.reset(0);
  EXPECT_EQ(run_wgpu_density(1, dynamic, 1, no_gpu).error().kind(), GpuError::Kind::Unsupported);
  EXPECT_NE(run_wgpu_density(1, dynamic, 1, no_gpu).error().message().find("dynamic"), std::string::npos);
  Circuit fine;
  fine.n_qubits = 2;
  fine.add_gate(Gate::make(GateKind::H), {0});
  // A circuit with nothing to refuse reaches the source, and the source's error comes back
  // unchanged.
  EXPECT_EQ(run_wgpu_density(1, fine, 1, no_gpu).error(), GpuError::NoAdapter());
}

}  // namespace
}  // namespace kivo_simulator
