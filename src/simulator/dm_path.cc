#include "simulator/dm_path.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/fmt.h"
#include "common/interrupt.h"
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

// True for the instructions a prefix of deterministic operations may hold.
bool is_channel(const Instruction& ins) {
  return ins.is<ApplyGate>() || ins.is<ApplyNoise>() || ins.is<ApplyNoise2>() || ins.is<Reset>();
}

// The vector operations of gates, channels and resets, and the pairs and
// flag of the measurements, of `list` on n qubits. Anything else is an
// internal error.
template <class F>
VectorCircuit vector_circuit(std::span<const Instruction> list, uint64_t n) {
  VectorCircuit out;
  out.ops.reserve(2 * list.size());
  for (const Instruction& ins : list) {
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
    } else if (const auto* r = ins.get_if<Reset>()) {
      // The reset channel, Kraus operators |0><0| and |0><1|.
      const uint64_t t[1] = {r->qubit};
      check_targets(t, n);
      const std::vector<C64> ops = {1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0};
      out.ops.emplace_back(ApplyUnitary{kivo_core::kraus_superoperator(ops, 2), {r->qubit, r->qubit + n}});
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

// Applies vector operations to ρ, fused into wider passes.
template <class F>
void apply_vector_ops(DensityMatrix<F>& rho, std::span<const Instruction> ops, const StaticRunOptions& opt) {
  kivo_core::DensityVectorView<F> view(rho);
  const uint64_t bytes = rho.dim * rho.dim * sizeof(std::complex<F>);
  const BlockFusionOptions& blocks = bytes <= opt.cached_state_bytes ? opt.cached_blocks : opt.blocks;
  const size_t window = std::max<size_t>(opt.block_fusion_window, 1);
  kivo_common::PointEvery point(rho.n_qubits < 6 ? 64 : 1);
  for (size_t lo = 0; lo < ops.size(); lo += window) {
    const auto part = ops.subspan(lo, std::min(window, ops.size() - lo));
    for (const FusedOp& op : fuse_blocks(part, 2 * rho.n_qubits, blocks)) {
      point();
      apply_fused_op<F>(view.vector(), op);
    }
  }
}

const StaticRunOptions& default_options() {
  static const StaticRunOptions defaults;
  return defaults;
}

}  // namespace

template <class F>
DensityResult<F> run_typed_density_static(const Circuit& circuit, uint64_t shots, kivo_common::RunRng& rng,
                                          const StaticRunOptions& opt) {
  for (const Instruction& ins : circuit.instructions) {
    if (ins.is<ApplyUnitary>()) kivo_common::user_error(std::string(kDensityUnitaryRefusal));
  }
  const VectorCircuit vc = vector_circuit<F>(circuit.instructions, circuit.n_qubits);
  DensityResult<F> out{{}, DensityMatrix<F>::new_matrix(circuit.n_qubits)};
  apply_vector_ops(out.state, vc.ops, opt);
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
  const std::span<const Instruction> list(circuit.instructions);
  // The leading gates, channels and resets draw nothing and give every run
  // the same matrix: with several runs it is computed once, fused, and each
  // run starts from a copy of it.
  size_t split = 0;
  if (runs > 1) {
    while (split < list.size() && is_channel(list[split])) ++split;
  }
  std::optional<DensityMatrix<F>> prefix;
  if (split > 0) {
    prefix.emplace(DensityMatrix<F>::new_matrix(circuit.n_qubits));
    apply_vector_ops(*prefix, vector_circuit<F>(list.first(split), circuit.n_qubits).ops, default_options());
  }
  std::optional<DensityMatrix<F>> kept;
  std::vector<uint8_t> cbits(circuit.n_cbits);
  for (uint64_t run = 0; run < runs; ++run) {
    kivo_common::interruption_point();
    // At most two matrices alive: this run's and the kept (or the prefix).
    kept.reset();
    DensityMatrix<F> rho = prefix ? *prefix : DensityMatrix<F>::new_matrix(circuit.n_qubits);
    std::fill(cbits.begin(), cbits.end(), uint8_t{0});
    for (const Instruction& ins : list.subspan(split)) dispatch_instruction_density<F>(ins, rho, cbits, rng);
    if (counting) ++counts[classical_bit_key(cbits)];
    kept.emplace(std::move(rho));
  }
  DensityResult<F> out{std::move(counts), std::move(*kept)};
  // Channels and resets act exactly on a density matrix; only measurements
  // choose at random.
  out.random_trajectory = trajectories_draw(circuit.instructions, /*pure_state=*/false);
  return out;
}

template <class F>
DensityResult<F> run_typed_density(std::optional<uint64_t> seed, const Circuit& circuit, uint64_t shots) {
  kivo_common::RunRng rng = kivo_common::RunRng::create(seed);
  if (is_static_eligible(circuit.instructions, /*noise_is_dynamic=*/false)) {
    return run_typed_density_static<F>(circuit, shots, rng, default_options());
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
