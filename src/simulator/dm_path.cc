#include "simulator/dm_path.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/fmt.h"
#include "core/dm_channels.h"
#include "simulator/block_fusion.h"
#include "simulator/dm_interpreter.h"
#include "simulator/dm_sampling.h"
#include "simulator/gate_matrix.h"
#include "simulator/sv_adapters.h"

namespace kivo_simulator {

using kivo_core::DensityMatrix;

namespace {

// Operations on the 2n-qubit vector of a density matrix, and what a static
// run samples.
struct VectorCircuit {
  std::vector<Instruction> ops;  // ApplyUnitary only
  std::vector<measurement::MeasurePair> pairs;
  bool measure_all = false;
};

void check_targets(std::span<const uint64_t> targets, uint64_t n) {
  for (size_t i = 0; i < targets.size(); ++i) {
    bool repeated = false;
    for (size_t j = 0; j < i; ++j) repeated |= targets[j] == targets[i];
    if (targets[i] >= n || repeated) {
      kivo_common::fatal(kivo_common::fill("run_typed_density: target {} 가 범위 벗어남 또는 중복 (n_qubits={})",
                                           {std::to_string(targets[i]), std::to_string(n)}));
    }
  }
}

std::vector<uint64_t> shifted(std::span<const uint64_t> qubits, uint64_t by) {
  std::vector<uint64_t> out(qubits.begin(), qubits.end());
  for (uint64_t& q : out) q += by;
  return out;
}

// Operators in precision F, widened back to double (so that the run sees
// the channel as its own precision defines it).
template <class F, class Ops>
std::vector<C64> widened(const Ops& ops) {
  std::vector<C64> out;
  for (const auto& k : ops)
    for (const auto& z : k) {
      const std::complex<F> r(static_cast<F>(z.real()), static_cast<F>(z.imag()));
      out.emplace_back(static_cast<double>(r.real()), static_cast<double>(r.imag()));
    }
  return out;
}

template <class F>
VectorCircuit vector_circuit(const Circuit& circuit) {
  const uint64_t n = circuit.n_qubits;
  for (const Instruction& ins : circuit.instructions) {
    if (ins.is<ApplyUnitary>()) kivo_common::user_error(std::string(kDensityUnitaryRefusal));
  }
  VectorCircuit out;
  out.ops.reserve(2 * circuit.instructions.size());
  for (const Instruction& ins : circuit.instructions) {
    if (const auto* g = ins.get_if<ApplyGate>()) {
      const size_t width = g->gate.n_qubits();
      require_gate_targets("apply_gate_typed_density", g->gate, g->targets, width);
      const std::span<const uint64_t> t(g->targets.data(), width);
      check_targets(t, n);
      std::vector<C64> m = gate_matrix(g->gate);
      // Row pass U on the row qubits, column pass conj(U) on the column qubits.
      out.ops.emplace_back(ApplyUnitary{m, shifted(t, n)});
      for (C64& z : m) z = std::conj(z);
      out.ops.emplace_back(ApplyUnitary{std::move(m), shifted(t, 0)});
    } else if (const auto* c = ins.get_if<ApplyNoise>()) {
      const uint64_t t[1] = {c->target};
      check_targets(t, n);
      out.ops.emplace_back(ApplyUnitary{
          kivo_core::kraus_superoperator(widened<F>(c->channel.kraus_operators<double>()), 2),
          {c->target, c->target + n}});
    } else if (const auto* c2 = ins.get_if<ApplyNoise2>()) {
      const uint64_t t[2] = {c2->q0, c2->q1};
      check_targets(t, n);
      out.ops.emplace_back(ApplyUnitary{kivo_core::kraus_superoperator(widened<F>(c2->channel.kraus_ops()), 4),
                                        {c2->q0, c2->q1, c2->q0 + n, c2->q1 + n}});
    } else if (const auto* m = ins.get_if<Measure>()) {
      out.pairs.emplace_back(m->qubit, m->cbit);
    } else if (ins.is<MeasureAll>()) {
      out.measure_all = true;
    } else {
      kivo_common::unreachable("density static path with dynamic instruction");
    }
  }
  return out;
}

}  // namespace

template <class F>
DensityResult<F> run_typed_density_static(const Circuit& circuit, uint64_t shots, kivo_common::RunRng& rng,
                                          const StaticRunOptions& opt) {
  const VectorCircuit vc = vector_circuit<F>(circuit);
  DensityResult<F> out{{}, DensityMatrix<F>::new_matrix(circuit.n_qubits)};
  {
    kivo_core::DensityVectorView<F> view(out.state);
    const uint64_t bytes = out.state.dim * out.state.dim * sizeof(std::complex<F>);
    const BlockFusionOptions& blocks = bytes <= opt.cached_state_bytes ? opt.cached_blocks : opt.blocks;
    const std::span<const Instruction> all(vc.ops);
    const size_t window = std::max<size_t>(opt.block_fusion_window, 1);
    for (size_t lo = 0; lo < all.size(); lo += window) {
      const auto part = all.subspan(lo, std::min(window, all.size() - lo));
      for (const FusedOp& op : fuse_blocks(part, 2 * circuit.n_qubits, blocks)) {
        apply_fused_op<F>(view.vector(), op);
      }
    }
  }
  if (shots > 0 && vc.measure_all) {
    out.counts = sample_density(out.state, shots, circuit.n_qubits, rng);
  } else if (shots > 0 && !vc.pairs.empty()) {
    out.counts = sample_density_with_cbit_map(out.state, shots, vc.pairs, circuit.n_cbits, rng);
  }
  return out;
}

template <class F>
DensityResult<F> run_typed_density_trajectory(const Circuit& circuit, uint64_t shots, kivo_common::RunRng& rng) {
  measurement::CountMap counts;
  const bool counting =
      shots > 0 && std::any_of(circuit.instructions.begin(), circuit.instructions.end(),
                               [](const Instruction& ins) { return body_has_measure(ins); });
  const uint64_t runs = std::max<uint64_t>(shots, 1);
  std::optional<DensityMatrix<F>> kept;
  std::vector<uint8_t> cbits(circuit.n_cbits);
  for (uint64_t run = 0; run < runs; ++run) {
    DensityMatrix<F> rho = DensityMatrix<F>::new_matrix(circuit.n_qubits);
    std::fill(cbits.begin(), cbits.end(), uint8_t{0});
    for (const Instruction& ins : circuit.instructions) dispatch_instruction_density<F>(ins, rho, cbits, rng);
    if (counting) ++counts[classical_bit_key(cbits)];
    kept.reset();  // at most two matrices alive: the kept one and this one
    kept.emplace(std::move(rho));
  }
  return DensityResult<F>{std::move(counts), std::move(*kept)};
}

template <class F>
DensityResult<F> run_typed_density(std::optional<uint64_t> seed, const Circuit& circuit, uint64_t shots) {
  kivo_common::RunRng rng = kivo_common::RunRng::create(seed);
  if (is_static_eligible(circuit.instructions, /*noise_is_dynamic=*/false)) {
    static const StaticRunOptions defaults;
    return run_typed_density_static<F>(circuit, shots, rng, defaults);
  }
  return run_typed_density_trajectory<F>(circuit, shots, rng);
}

SimulationResult run_cpu_density(const ExecutionEngine& engine, const Circuit& circuit, uint64_t shots) {
  if (engine.use_f64) return run_typed_density<double>(engine.seed, circuit, shots);
  return run_typed_density<float>(engine.seed, circuit, shots);
}

#define KIVO_DM_PATH_INSTANTIATE(F)                                                                  \
  template DensityResult<F> run_typed_density_static<F>(const Circuit&, uint64_t, kivo_common::RunRng&, \
                                                        const StaticRunOptions&);                  \
  template DensityResult<F> run_typed_density_trajectory<F>(const Circuit&, uint64_t,              \
                                                            kivo_common::RunRng&);                 \
  template DensityResult<F> run_typed_density<F>(std::optional<uint64_t>, const Circuit&, uint64_t);

KIVO_DM_PATH_INSTANTIATE(float)
KIVO_DM_PATH_INSTANTIATE(double)

#undef KIVO_DM_PATH_INSTANTIATE

}  // namespace kivo_simulator
