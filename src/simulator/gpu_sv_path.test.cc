#include "simulator/gpu_sv_path.h"

#include <gtest/gtest.h>

#include <random>

#include "common/rng.h"
#include "gpu/sv_test_support.h"
#include "simulator/engine.h"
#include "core/two_qubit_matrix.h"
#include "simulator/sv_path.h"

namespace kivo_simulator {
namespace {

using kivo_core::GateKind;
using kivo_gpu::GpuError;

// A backend with 2^3 amplitudes per buffer: states of 4 to 8 qubits take
// the split paths.
GpuSvBackendResult small_chunks() {
  static auto* b = [] {
    kivo_gpu::WgpuStatevectorOptions options;
    options.chunk_qubits = 3;
    return new std::shared_ptr<kivo_gpu::WgpuStatevectorBackend>(
        kivo_gpu::WgpuStatevectorBackend::create(options).value());
  }();
  return *b;
}

// Every gate kind the GPU path takes, with random operands and angles.
Circuit random_circuit(uint64_t n, size_t count, std::mt19937_64& rng) {
  Circuit c;
  c.n_qubits = n;
  std::uniform_real_distribution<double> angle(-4.0, 4.0);
  const unsigned last = n >= 2 ? static_cast<unsigned>(GateKind::XxMinusYy) : static_cast<unsigned>(GateKind::Id);
  std::uniform_int_distribution<unsigned> kind(0, last);
  std::uniform_int_distribution<uint64_t> qubit(0, n - 1);
  for (size_t i = 0; i < count; ++i) {
    const auto k = static_cast<GateKind>(kind(rng));
    Gate g;
    g.kind = k;
    for (size_t p = 0; p < kivo_core::gate_param_count(k); ++p) g.params[p] = angle(rng);
    std::vector<uint64_t> targets = {qubit(rng)};
    while (targets.size() < kivo_core::gate_qubit_count(k)) {
      const uint64_t q = qubit(rng);
      if (q != targets[0]) targets.push_back(q);
    }
    c.add_gate(g, targets);
  }
  c.global_phase = angle(rng);
  return c;
}

void expect_matches_cpu(const Circuit& c, const GpuSvBackendSource& source, double tol) {
  auto gpu = run_wgpu_statevector(1, c, 0, source);
  ASSERT_TRUE(gpu) << gpu.error().display();
  const SimulationResult cpu =
      run_cpu_statevector(ExecutionEngine::create(1, true, BackendKind::CpuStatevector), c, 0);
  const auto& want = std::get<StatevectorF64>(cpu).state.amplitudes;
  const auto& got = gpu.value().state.amplitudes;
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i].real(), want[i].real(), tol) << i;
    ASSERT_NEAR(got[i].imag(), want[i].imag(), tol) << i;
  }
}

TEST(GpuSvPath, RandomCircuitsMatchTheCpuEngine) {
  std::mt19937_64 rng(41);
  for (uint64_t n = 1; n <= 12; ++n) {
    SCOPED_TRACE(n);
    expect_matches_cpu(random_circuit(n, 60, rng), kivo_gpu::cached_wgpu_statevector_backend, 1e-5);
  }
}

TEST(GpuSvPath, SplitStatesMatchTheCpuEngine) {
  std::mt19937_64 rng(42);
  for (uint64_t n : {4, 6}) {  // 2 and 8 buffers
    SCOPED_TRACE(n);
    expect_matches_cpu(random_circuit(n, 80, rng), small_chunks, 1e-5);
  }
}

TEST(GpuSvPath, ConversionOfSpecialKinds) {
  std::vector<kivo_gpu::WgpuStatevectorOp> ops;
  const std::vector<uint64_t> t = {2, 0};
  ASSERT_FALSE(convert_gate_to_wgpu_ops(Gate::make(GateKind::CU, {0.3, 0.4, 0.5, 0.0}), t, ops));
  const auto& cu = std::get<kivo_gpu::sv_op::Controlled1q>(ops[0]);
  EXPECT_EQ(cu.ctrl, 2u);
  EXPECT_EQ(cu.matrix, kivo_core::matrix_2x2<float>(Gate::make(GateKind::U, {0.3, 0.4, 0.5})));
  ASSERT_FALSE(convert_gate_to_wgpu_ops(Gate::make(GateKind::CZ), t, ops));
  const auto& cz = std::get<kivo_gpu::sv_op::Two>(ops[1]);
  EXPECT_EQ(cz.q0, 2u);
  EXPECT_EQ(cz.matrix[15], kivo_gpu::C32(-1.0f, 0.0f));
  for (GateKind k : {GateKind::Toffoli, GateKind::Fredkin}) {
    const kivo_gpu::GpuStatus e = convert_gate_to_wgpu_ops(Gate::make(k), std::vector<uint64_t>{0, 1, 2}, ops);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->display(), "지원되지 않음: wgpu statevector: 3-qubit gate " +
                                std::string(kivo_core::gate_kind_name(k)) +
                                " 는 v0.5.x patch — qc.transpile() 으로 분해 후 backend='wgpu' 사용 또는 "
                                "backend='cpu' 사용");
  }
  EXPECT_EQ(ops.size(), 2u);
}

TEST(GpuSvPath, StaticRefusalsComeBeforeTheGpu) {
  int calls = 0;
  const GpuSvBackendSource counting = [&] {
    ++calls;
    return kivo_gpu::cached_wgpu_statevector_backend();
  };
  Circuit c;
  c.n_qubits = 3;
  c.ccx(0, 1, 2);
  EXPECT_EQ(run_wgpu_statevector(1, c, 5, counting).error().message().rfind("wgpu statevector: 3-qubit gate Toffoli ", 0),
            0u);
  c.unitary({1, 0, 0, 1}, {1});
  EXPECT_EQ(run_wgpu_statevector(1, c, 5, counting).error().display(),
            "지원되지 않음: wgpu statevector 는 arbitrary unitary (qc.unitary) 를 지원하지 않습니다 — "
            "method='statevector' 사용");
  EXPECT_EQ(calls, 0);
  // Too many qubits: refused before any host state is built.
  Circuit big;
  big.n_qubits = 40;
  big.h(39);
  EXPECT_EQ(run_wgpu_statevector(1, big, 5, counting).error().message(),
            "wgpu statevector: N=40 는 single-GPU wgpu Tier-1 한계 (32 GiB statevector) 초과.  multi-GPU / "
            "out-of-core 영역 — backend='cpu' 또는 source 빌드 + cuda backend.");
}

TEST(GpuSvPath, MemoryNotice) {
  EXPECT_FALSE(wgpu_memory_notice(28));
  EXPECT_EQ(*wgpu_memory_notice(29),
            "[tavro-sim] info: wgpu statevector N=29 → statevector 4.00 GiB.  GPU/unified memory 충분한지 확인 "
            "권장 (intermediate buffer 추가 1~2 GiB 필요).\n");
  EXPECT_NE(wgpu_memory_notice(30)->find("8.00 GiB"), std::string::npos);
  EXPECT_NE(wgpu_memory_notice(63)->find("17179869184.00 GiB"), std::string::npos);
}

// h(0); measure(0, 0) with a mid-circuit reset in front: the resident
// path draws shot k's uniforms from the k-th 64-bit output of the run
// generator, and p = 0.5 exactly, so each outcome is known in advance.
TEST(GpuSvPath, ResidentShotsFollowTheRunGenerator) {
  Circuit c;
  c.n_qubits = 2;
  c.x(0);
  c.reset(0);
  c.h(0);
  c.measure(0, 0);
  const uint64_t seed = 99, shots = 60;
  auto r = run_wgpu_statevector(seed, c, shots);
  ASSERT_TRUE(r) << r.error().display();
  kivo_common::RunRng rng = kivo_common::RunRng::from_seed(seed);
  measurement::CountMap want;
  for (uint64_t s = 0; s < shots; ++s) {
    const uint64_t key = rng.next_u64();
    // Uniform 0 is spent on the reset (outcome 1 for certain), uniform 1 on
    // the measurement.
    const auto w =
        kivo_gpu::testing::philox({0, 0, 0, 0}, {static_cast<uint32_t>(key), static_cast<uint32_t>(key >> 32)});
    ++want[kivo_gpu::testing::philox_unit(w[1]) < 0.5f ? "0" : "1"];
  }
  EXPECT_EQ(r.value().counts, want);
  EXPECT_EQ(run_wgpu_statevector(seed, c, shots).value().counts, want);
}

TEST(GpuSvPath, ShotPathsCountRecordedBits) {
  struct Case {
    const char* name;
    Circuit c;
    measurement::CountMap want;
  };
  std::vector<Case> cases;
  {  // resident: measure, reset, measure again; the dropped cbit 5 is not kept
    Circuit c;
    c.n_qubits = 2;
    c.x(1);
    c.measure(1, 0);
    c.reset(1);
    c.measure(1, 1);
    c.x(0);
    c.measure(0, 2);
    cases.push_back({"resident", c, {{"101", 4}}});
  }
  {  // hybrid (control flow): the flip is conditioned on a recorded bit
    Circuit c;
    c.n_qubits = 2;
    c.x(0);
    c.measure(0, 0);
    c.add_if_else({0}, 1, {Instruction(ApplyGate{Gate::make(GateKind::X), {1}})}, std::nullopt);
    c.measure(1, 1);
    cases.push_back({"hybrid", c, {{"11", 4}}});
  }
  {  // hybrid with a final MeasureAll after a reset: a qubit key of the
     // final state, not the recorded bits ("10010")
    Circuit c;
    c.n_qubits = 3;
    c.x(2);
    c.measure(2, 4);
    c.reset(2);
    c.x(1);
    c.measure_all();
    cases.push_back({"measure_all", c, {{"010", 4}}});
  }
  {  // hybrid with gates after the MeasureAll: drawn after them
    Circuit c;
    c.n_qubits = 2;
    c.reset(0);
    c.measure_all();
    c.x(0);
    cases.push_back({"measure_all then x", c, {{"01", 4}}});
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = run_wgpu_statevector(5, k.c, 4);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r.value().counts, k.want);
    // shots = 0: one simulation, nothing counted.
    EXPECT_TRUE(run_wgpu_statevector(5, k.c, 0).value().counts.empty());
  }
}

TEST(GpuSvPath, GuardTurnsFatalErrorsIntoOther) {
  Circuit c;
  c.n_qubits = 1;
  c.instructions.push_back(ApplyGate{Gate::make(GateKind::H), {}});  // no target: an invariant broken
  const RunResult r = run_checked(ExecutionEngine::create(1, false, BackendKind::WgpuStatevector), c, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "GPU error: wgpu statevector panic: convert_gate_to_wgpu_ops: H 는 target 1 개가 필요함 (got 0)\n"
            "  (이 에러는 v0.5.1 부터 PyValueError 로 노출됨)");
  // The unchecked driver stops with the display text of a returned error.
  Circuit t;
  t.n_qubits = 3;
  t.ccx(0, 1, 2);
  try {
    run(ExecutionEngine::create(1, false, BackendKind::WgpuStatevector), t, 1);
    FAIL() << "no error";
  } catch (const kivo_common::FatalError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("wgpu statevector backend 실패: 지원되지 않음: wgpu statevector: 3-qubit gate Toffoli ", 0),
              0u);
  }
}

}  // namespace
}  // namespace kivo_simulator
