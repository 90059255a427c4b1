/*
 * Runs a static circuit as a single-precision density matrix on a GPU backend. It first refuses
 * dynamic circuits, three-qubit gates and arbitrary unitaries. It then turns the instructions into
 * backend ops, fusing each run of consecutive gates and emitting one Kraus op per noise channel,
 * while collecting measurement requests. Only after the backend is obtained and its qubit and
 * memory limits pass is the 4^n host matrix allocated and the whole op list applied in one call.
 * Counts are then sampled on the host.
 */
#include "simulator/gpu_density_path.h"

#include <string>
#include <vector>

#include "common/error.h"
#include "common/fmt.h"
#include "common/rng.h"
#include "simulator/dm_sampling.h"
#include "simulator/gpu_sv_path.h"
#include "simulator/sv_path.h"

namespace kivo_simulator {

using kivo_core::GateKind;
using kivo_gpu::GpuError;
using kivo_gpu::GpuStatus;
using kivo_gpu::WgpuDensityOp;

namespace {

using Run = kivo_common::Result<DensityF32, GpuError>;

constexpr std::string_view kDynamicRefusal =
    "wgpu density: dynamic 회로 (reset / classical control / loops) 는 v0.5.x patch — backend='cpu' + "
    "method='density_matrix' 사용";
constexpr std::string_view kUnitaryRefusal =
    "arbitrary unitary (qc.unitary) 는 현재 method='statevector' (CPU) 에서만 지원됩니다 — "
    "density_matrix / mps / wgpu / cuda 백엔드는 미지원";

}  // namespace

Run run_wgpu_density(std::optional<uint64_t> seed, const Circuit& circuit, uint64_t shots,
                     const GpuDensityBackendSource& source) {
  // noise_is_dynamic=false lets noise channels through; Reset, control flow and loops are still
  // refused.
  if (!is_static_eligible(circuit.instructions, /*noise_is_dynamic=*/false)) {
    return Run::err(GpuError::Unsupported(std::string(kDynamicRefusal)));
  }
  // Refusals in circuit order, before any conversion.
  for (const Instruction& ins : circuit.instructions) {
    if (const auto* g = ins.get_if<ApplyGate>()) {
      if (g->gate.kind == GateKind::Toffoli || g->gate.kind == GateKind::Fredkin) {
        return Run::err(GpuError::Unsupported(kivo_common::fill(
            "wgpu density: 3-qubit gate {} 는 v0.5.x — backend='cpu' 사용", {kivo_core::gate_text(g->gate)})));
      }
    } else if (ins.is<ApplyUnitary>()) {
      return Run::err(GpuError::Unsupported(std::string(kUnitaryRefusal)));
    }
  }
  // Runs of gates are fused into blocks of at most two qubits (U ρ U† of
  // the product is the gates applied in turn); each channel is one op.
  const std::vector<Instruction>& list = circuit.instructions;
  std::vector<WgpuDensityOp> ops;
  std::vector<measurement::MeasurePair> pairs;
  bool measure_all = false;
  for (size_t i = 0; i < list.size();) {
    if (list[i].is<ApplyGate>()) {
      size_t j = i;
      while (j < list.size() && list[j].is<ApplyGate>()) ++j;
      // The span is list[i..j), a maximal run of gates. A fusion error ends the run before the
      // backend is requested.
      auto fused = fused_gpu_ops(std::span(list).subspan(i, j - i), circuit.n_qubits);
      if (!fused) return Run::err(fused.error());
      // Each fused op is a variant; visiting it appends its concrete alternative to the flat op
      // list.
      for (const auto& op : fused.value()) std::visit([&](const auto& x) { ops.emplace_back(x); }, op);
      i = j;
      continue;
    }
    const Instruction& ins = list[i++];
    if (const auto* n = ins.get_if<ApplyNoise>()) {
      ops.emplace_back(kivo_gpu::dm_op::Kraus1q{n->target, n->channel.kraus_operators<float>()});
    } else if (const auto* m = ins.get_if<Measure>()) {
      pairs.emplace_back(m->qubit, m->cbit);
    } else if (ins.is<MeasureAll>()) {
      measure_all = true;
    } else {
      // Once the static check has passed and gates are consumed above, only one-qubit noise and
      // measurements are expected here.
      kivo_common::unreachable("run_wgpu_density: two-qubit noise or a dynamic instruction on the GPU path");
    }
  }
  auto backend = source();
  if (!backend) return Run::err(backend.error());
  const uint64_t n = circuit.n_qubits;
  // The backend's size limits and the run's memory come before the host
  // matrix of 4^n entries.
  if (GpuStatus e = backend.value()->check_qubit_count(n)) return Run::err(*e);
  // sizeof(C32) << 2n is sizeof(C32) times 4^n, one entry per matrix element; for n = 3 that is 64
  // entries.
  if (GpuStatus e = backend.value()->check_run_memory(n, ops, kivo_gpu::Bytes128{sizeof(kivo_gpu::C32)} << (2 * n))) {
    return Run::err(*e);
  }
  DensityF32 out{{}, kivo_core::DensityMatrix<float>::new_matrix(n)};
  if (GpuStatus e = backend.value()->apply_circuit(out.state.data, n, ops)) return Run::err(*e);
  kivo_common::RunRng rng = kivo_common::RunRng::create(seed);
  // MeasureAll takes precedence when both kinds of measurement appear. With shots == 0 or no
  // measurement, counts stay empty and only the state is returned.
  if (shots > 0 && measure_all) {
    out.counts = sample_density<float>(out.state, shots, n, rng);
  } else if (shots > 0 && !pairs.empty()) {
    out.counts = sample_density_with_cbit_map<float>(out.state, shots, pairs, circuit.n_cbits, rng);
  }
  return Run(std::move(out));
}

}  // namespace kivo_simulator
