#include "simulator/gpu_sv_path.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "common/error.h"
#include "common/fmt.h"
#include "common/interrupt.h"
#include "common/rng.h"
#include "core/two_qubit_matrix.h"
#include "simulator/block_fusion.h"
#include "simulator/measurement.h"
#include "simulator/sv_adapters.h"
#include "simulator/sv_interpreter.h"
#include "simulator/sv_path.h"

namespace kivo_simulator {

using kivo_core::GateKind;
using kivo_core::StateVector;
using kivo_gpu::GpuError;
using kivo_gpu::GpuStatus;
using kivo_gpu::WgpuStatevectorBackend;
using kivo_gpu::WgpuStatevectorOp;
namespace sv_op = kivo_gpu::sv_op;

namespace {

using Run = kivo_common::Result<StatevectorF32, GpuError>;
using Ops = std::vector<WgpuStatevectorOp>;
using kivo_core::C64;

constexpr std::array<kivo_gpu::C32, 4> kPauliX = {kivo_gpu::C32(0), kivo_gpu::C32(1), kivo_gpu::C32(1),
                                                  kivo_gpu::C32(0)};

void require_targets(const Gate& gate, std::span<const uint64_t> targets, size_t need) {
  if (targets.size() >= need) return;
  kivo_common::fatal(kivo_common::fill("convert_gate_to_wgpu_ops: {} 는 target {} 개가 필요함 (got {})",
                                       {kivo_core::gate_kind_name(gate.kind), std::to_string(need),
                                        std::to_string(targets.size())}));
}

// Gates, measurements and resets only, with at least one of the latter two.
bool resident_eligible(const std::vector<Instruction>& list) {
  bool measures = false;
  for (const Instruction& ins : list) {
    if (ins.is<Measure>() || ins.is<Reset>()) {
      measures = true;
    } else if (!ins.is<ApplyGate>()) {
      return false;
    }
  }
  return measures;
}

// Host state of the run, allocated only after the backend has accepted the
// qubit count and the memory: the host state beside what one GPU call of at
// most `passes` ops holds.
kivo_common::Result<StateVector<float>, GpuError> host_state(const WgpuStatevectorBackend& backend, uint64_t n,
                                                             uint64_t passes) {
  using Out = kivo_common::Result<StateVector<float>, GpuError>;
  if (GpuStatus e = backend.check_qubit_count(n)) return Out::err(*e);
  if (GpuStatus e = backend.check_run_memory(n, passes, kivo_gpu::Bytes128{sizeof(kivo_gpu::C32)} << n)) {
    return Out::err(*e);
  }
  return StateVector<float>::new_state(n);
}

void reset_to_zero(StateVector<float>& s) {
  std::fill(s.amplitudes.begin(), s.amplitudes.end(), std::complex<float>(0.0f, 0.0f));
  s.amplitudes[0] = {1.0f, 0.0f};
}

// How the GPU paths fuse runs of gates before they are sent: blocks of at
// most two qubits (the widest the kernels take), each one dispatch. A pass
// costs about the same whatever its width, so the cost model charges every
// block alike.
BlockFusionOptions gpu_fusion() {
  BlockFusionOptions o;
  o.max_dense_qubits = 2;
  o.max_diagonal_qubits = 2;
  o.dense_cost = {0.0, 1.0, 1.0};
  o.diagonal_cost = 1.0;
  return o;
}

// The op of a fused block: Single for one qubit, Two for two (a diagonal
// written out as a full matrix); entries rounded to single precision once.
WgpuStatevectorOp fused_to_op(const FusedOp& f) {
  const bool diagonal = f.kind == FusedOp::Kind::Diagonal;
  auto entry = [&](size_t dim, size_t r, size_t col) {
    const C64 z = diagonal ? (r == col ? f.entries[r] : C64(0.0, 0.0)) : f.entries[r * dim + col];
    return kivo_gpu::C32(static_cast<float>(z.real()), static_cast<float>(z.imag()));
  };
  if (f.targets.size() == 1) {
    sv_op::Single s{f.targets[0], {}};
    for (size_t k = 0; k < 4; ++k) s.matrix[k] = entry(2, k / 2, k % 2);
    return s;
  }
  sv_op::Two t{f.targets[0], f.targets[1], {}};
  for (size_t k = 0; k < 16; ++k) t.matrix[k] = entry(4, k / 4, k % 4);
  return t;
}

// One step of a shot: a run of consecutive gates as GPU ops, or one other
// top-level instruction.
struct Step {
  Ops ops;
  const Instruction* other = nullptr;
};

// The top-level list as steps, each run of gates fused. A gate the kernels
// cannot take (Toffoli, Fredkin) is the conversion's error.
kivo_common::Result<std::vector<Step>, GpuError> plan_steps(const Circuit& circuit) {
  using Out = kivo_common::Result<std::vector<Step>, GpuError>;
  const std::vector<Instruction>& list = circuit.instructions;
  std::vector<Step> steps;
  for (size_t i = 0; i < list.size();) {
    if (!list[i].is<ApplyGate>()) {
      steps.push_back({{}, &list[i]});
      ++i;
      continue;
    }
    size_t j = i;
    while (j < list.size() && list[j].is<ApplyGate>()) ++j;
    auto ops = fused_gpu_ops(std::span(list).subspan(i, j - i), circuit.n_qubits);
    if (!ops) return Out::err(ops.error());
    steps.push_back({std::move(ops).value(), nullptr});
    i = j;
  }
  return Out(std::move(steps));
}

// What both shot paths prepare before their first shot: the steps, the
// result (its state allocated only after the backend accepted the qubit
// count), the run generator and the classical-bit buffer.
struct Shots {
  std::vector<Step> steps;
  StatevectorF32 out;
  kivo_common::RunRng rng;
  std::vector<uint8_t> cbits;
  uint64_t runs;
};

kivo_common::Result<Shots, GpuError> prepare_shots(const WgpuStatevectorBackend& b, const Circuit& circuit,
                                                   uint64_t shots, std::optional<uint64_t> seed) {
  using Out = kivo_common::Result<Shots, GpuError>;
  auto steps = plan_steps(circuit);
  if (!steps) return Out::err(steps.error());
  size_t most = 0;  // the longest run of ops sent at once
  for (const Step& step : steps.value()) most = std::max(most, step.ops.size());
  auto state = host_state(b, circuit.n_qubits, most);
  if (!state) return Out::err(state.error());
  return Out(Shots{std::move(steps).value(), StatevectorF32{{}, std::move(state).value()},
                   kivo_common::RunRng::create(seed), std::vector<uint8_t>(circuit.n_cbits),
                   std::max<uint64_t>(shots, 1)});
}

Run run_static(const Circuit& circuit, uint64_t shots, std::optional<uint64_t> seed,
               const GpuSvBackendSource& source) {
  // The unitary scan precedes every conversion, and both precede the GPU.
  for (const Instruction& ins : circuit.instructions) {
    if (ins.is<ApplyUnitary>()) {
      return Run::err(GpuError::Unsupported(
          "wgpu statevector 는 arbitrary unitary (qc.unitary) 를 지원하지 않습니다 — method='statevector' 사용"));
    }
  }
  auto steps = plan_steps(circuit);
  if (!steps) return Run::err(steps.error());
  Ops ops;
  std::vector<measurement::MeasurePair> pairs;
  bool measure_all = false;
  for (Step& step : steps.value()) {
    if (step.other == nullptr) {
      ops.insert(ops.end(), step.ops.begin(), step.ops.end());
    } else if (const auto* m = step.other->get_if<Measure>()) {
      pairs.emplace_back(m->qubit, m->cbit);
    } else if (step.other->is<MeasureAll>()) {
      measure_all = true;
    } else {
      kivo_common::unreachable("run_wgpu_statevector: static path with a dynamic instruction");
    }
  }
  auto backend = source();
  if (!backend) return Run::err(backend.error());
  auto state = host_state(*backend.value(), circuit.n_qubits, ops.size());
  if (!state) return Run::err(state.error());
  StatevectorF32 out{{}, std::move(state).value()};
  if (GpuStatus e = backend.value()->apply_circuit(out.state.amplitudes, ops)) return Run::err(*e);
  apply_global_phase(out.state, circuit.global_phase);
  kivo_common::RunRng rng = kivo_common::RunRng::create(seed);
  if (shots > 0 && measure_all) {
    out.counts = measurement::sample<float>(out.state, shots, rng);
  } else if (shots > 0 && !pairs.empty()) {
    out.counts = measurement::sample_with_cbit_map<float>(out.state, shots, pairs, circuit.n_cbits, rng);
  }
  return Run(std::move(out));
}

Run run_resident(const WgpuStatevectorBackend& b, const Circuit& circuit, uint64_t shots,
                 std::optional<uint64_t> seed) {
  const uint64_t dim = uint64_t{1} << circuit.n_qubits;
  auto prepared = prepare_shots(b, circuit, shots, seed);
  if (!prepared) return Run::err(prepared.error());
  auto& [steps, out, rng, cbits, runs] = prepared.value();
  uint64_t draws = 0;  // one uniform per measurement or reset
  for (const Step& step : steps) draws += step.other != nullptr ? 1 : 0;
  for (uint64_t shot = 0; shot < runs; ++shot) {
    // Between GPU calls only: nothing of the device is left half done.
    kivo_common::interruption_point();
    auto buffer = b.create_zero_state_buffer(dim);
    if (!buffer) return Run::err(buffer.error());
    std::fill(cbits.begin(), cbits.end(), uint8_t{0});
    auto uniforms = b.generate_uniforms(rng.next_u64(), draws);
    if (!uniforms) return Run::err(uniforms.error());
    size_t next = 0;
    for (const Step& step : steps) {
      kivo_common::interruption_point();
      if (step.other == nullptr) {
        if (GpuStatus e = b.apply_ops_to_buffer(buffer.value(), step.ops, dim)) return Run::err(*e);
        continue;
      }
      const auto* m = step.other->get_if<Measure>();
      const uint64_t qubit = m != nullptr ? m->qubit : step.other->get_if<Reset>()->qubit;
      auto bit = b.measure_qubit_gpu(buffer.value(), dim, qubit, uniforms.value()[next++]);
      if (!bit) return Run::err(bit.error());
      if (m != nullptr) {
        if (m->cbit < cbits.size()) cbits[m->cbit] = bit.value();
      } else if (bit.value() == 1) {
        const Ops flip = {sv_op::Single{qubit, kPauliX}};
        if (GpuStatus e = b.apply_ops_to_buffer(buffer.value(), flip, dim)) return Run::err(*e);
      }
    }
    if (shots > 0 && !cbits.empty()) ++out.counts[classical_bit_key(cbits)];
    // Only the last shot's state is kept, so only it is read back.
    if (shot + 1 == runs) {
      if (GpuStatus e = b.download_state_buffer(buffer.value(), out.state.amplitudes)) return Run::err(*e);
      apply_global_phase(out.state, circuit.global_phase);
    }
  }
  out.random_trajectory = trajectories_draw(circuit.instructions, /*pure_state=*/true);
  return Run(std::move(out));
}

Run run_hybrid(const WgpuStatevectorBackend& b, const Circuit& circuit, uint64_t shots,
               std::optional<uint64_t> seed) {
  // Measurements run inside the shot unless every one is terminal (noise
  // counting as gates here); terminal ones are drawn from the final state.
  const bool in_loop = !is_static_eligible(circuit.instructions, /*noise_is_dynamic=*/false);
  std::vector<measurement::MeasurePair> pairs;
  bool measure_all = false;
  bool measures = false;
  for (const Instruction& ins : circuit.instructions) {
    if (const auto* m = ins.get_if<Measure>()) pairs.emplace_back(m->qubit, m->cbit);
    if (ins.is<MeasureAll>()) measure_all = true;
    if (body_has_measure(ins)) measures = true;
  }
  auto prepared = prepare_shots(b, circuit, shots, seed);
  if (!prepared) return Run::err(prepared.error());
  auto& [steps, out, rng, cbits, runs] = prepared.value();
  for (uint64_t shot = 0; shot < runs; ++shot) {
    reset_to_zero(out.state);
    std::fill(cbits.begin(), cbits.end(), uint8_t{0});
    for (const Step& step : steps) {
      kivo_common::interruption_point();
      if (step.other == nullptr) {
        if (GpuStatus e = b.apply_circuit(out.state.amplitudes, step.ops)) return Run::err(*e);
      } else if (in_loop || !(step.other->is<Measure>() || step.other->is<MeasureAll>())) {
        dispatch_instruction<float>(*step.other, out.state, cbits, rng);
      }
    }
    apply_global_phase(out.state, circuit.global_phase);
    if (shots == 0) continue;
    if (measure_all) {
      // A top-level MeasureAll, in the loop or terminal: a qubit key drawn
      // from the state the shot ends in (after the MeasureAll and whatever
      // follows it), not the classical bits.
      ++out.counts[measurement::sample_once<float>(out.state, rng)];
    } else if (in_loop) {
      // The outcomes the shot recorded, as on the CPU trajectory path.
      if (measures) ++out.counts[classical_bit_key(cbits)];
    } else if (!pairs.empty()) {
      for (const auto& [key, count] :
           measurement::sample_with_cbit_map<float>(out.state, 1, pairs, circuit.n_cbits, rng)) {
        out.counts[key] += count;
      }
    }
  }
  out.random_trajectory = trajectories_draw(circuit.instructions, /*pure_state=*/true);
  return Run(std::move(out));
}

}  // namespace

kivo_common::Result<Ops, GpuError> fused_gpu_ops(std::span<const Instruction> gates, uint64_t n_qubits) {
  static const BlockFusionOptions fusion = gpu_fusion();
  Ops ops;
  for (const FusedOp& f : fuse_blocks(gates, n_qubits, fusion)) {
    if (f.kind != FusedOp::Kind::Pass) {
      ops.push_back(fused_to_op(f));
      continue;
    }
    const auto* g = f.instruction->get_if<ApplyGate>();
    if (GpuStatus e = convert_gate_to_wgpu_ops(g->gate, g->targets, ops)) {
      return kivo_common::Result<Ops, GpuError>::err(*e);
    }
  }
  return kivo_common::Result<Ops, GpuError>(std::move(ops));
}

GpuStatus convert_gate_to_wgpu_ops(const Gate& gate, std::span<const uint64_t> targets, Ops& ops) {
  const GateKind k = gate.kind;
  if (k == GateKind::Toffoli || k == GateKind::Fredkin) {
    return GpuError::Unsupported(kivo_common::fill(
        "wgpu statevector: 3-qubit gate {} 는 v0.5.x patch — qc.transpile() 으로 분해 후 backend='wgpu' "
        "사용 또는 backend='cpu' 사용",
        {kivo_core::gate_text(gate)}));
  }
  if (kivo_core::is_one_qubit(k)) {
    require_targets(gate, targets, 1);
    ops.push_back(sv_op::Single{targets[0], kivo_core::matrix_2x2<float>(gate)});
  } else if (kivo_core::has_matrix_4x4(k)) {
    require_targets(gate, targets, 2);
    ops.push_back(sv_op::Two{targets[0], targets[1], kivo_core::matrix_4x4<float>(gate)});
  } else {
    require_targets(gate, targets, 2);
    ops.push_back(sv_op::Controlled1q{targets[0], targets[1], controlled_block<float>(gate)});
  }
  return std::nullopt;
}

std::optional<std::string> wgpu_memory_notice(uint64_t n_qubits) {
  // 8 · 2^n bytes, saturating at the largest 64-bit value.
  const uint64_t bytes = n_qubits >= 61 ? ~uint64_t{0} : uint64_t{8} << n_qubits;
  const double gib = static_cast<double>(bytes) * 0x1.0p-30;
  if (gib < 4.0) return std::nullopt;
  char amount[64];
  std::snprintf(amount, sizeof amount, "%.2f", gib);
  return kivo_common::fill(
      "[tavro-sim] info: wgpu statevector N={} → statevector {} GiB.  GPU/unified memory 충분한지 확인 권장 "
      "(intermediate buffer 추가 1~2 GiB 필요).\n",
      {std::to_string(n_qubits), amount});
}

kivo_common::Result<StatevectorF32, GpuError> run_wgpu_statevector(std::optional<uint64_t> seed,
                                                                   const Circuit& circuit, uint64_t shots,
                                                                   const GpuSvBackendSource& source) {
  if (auto notice = wgpu_memory_notice(circuit.n_qubits)) std::fputs(notice->c_str(), stderr);
  if (is_static_eligible(circuit.instructions)) return run_static(circuit, shots, seed, source);
  auto backend = source();
  if (!backend) return Run::err(backend.error());
  const WgpuStatevectorBackend& b = *backend.value();
  // The resident path needs the whole state in one buffer.
  if (circuit.n_qubits <= b.chunk_qubits() && resident_eligible(circuit.instructions)) {
    return run_resident(b, circuit, shots, seed);
  }
  return run_hybrid(b, circuit, shots, seed);
}

}  // namespace kivo_simulator
