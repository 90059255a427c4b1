/*
 * Runs a circuit on a CPU state vector in float or double precision. run_cpu_statevector creates
 * the generator from the engine seed. When is_static_eligible accepts the top-level list,
 * run_typed_unitary applies the circuit once and samples every shot from the final state.
 * Otherwise run_typed_trajectory repeats the whole circuit per shot through dispatch_instruction.
 * Static mode takes one of three routes by register size: fuse_gates on the whole list,
 * fuse_blocks per window, or chunked windows when chunk_plan_options gives a plan. Both modes
 * apply the global phase last.
 */
#include "simulator/sv_path.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <optional>

#include "common/error.h"
#include "common/interrupt.h"
#include "common/pool.h"
#include "core/chunk_run.h"
#include "simulator/block_fusion.h"
#include "simulator/fusion.h"
#include "simulator/measurement.h"
#include "simulator/sv_adapters.h"
#include "simulator/sv_chunks.h"
#include "simulator/sv_interpreter.h"

namespace kivo_simulator {

using kivo_core::StateVector;

bool is_static_eligible(const std::vector<Instruction>& instructions, bool noise_is_dynamic) {
  bool measured = false;
  for (size_t i = 0; i < instructions.size(); ++i) {
    const Instruction& ins = instructions[i];
    if (ins.is<Measure>()) {
      measured = true;
      continue;
    }
    // Once any Measure has been seen, any non-Measure rejects the list, including a MeasureAll. An
    // empty list is eligible.
    if (measured) return false;  // only Measure may follow a Measure
    if (ins.is<MeasureAll>()) {
      // MeasureAll is allowed only as the final instruction.
      if (i + 1 != instructions.size()) return false;
    } else if (ins.is<ApplyNoise>() || ins.is<ApplyNoise2>()) {
      if (noise_is_dynamic) return false;
    } else if (!ins.is<ApplyGate>() && !ins.is<ApplyUnitary>()) {
      return false;  // Reset and control flow
    }
  }
  return true;
}

template <class F>
void apply_global_phase(StateVector<F>& state, double phi) {
  // -0.0 also compares equal to 0.0, so it skips the pass too.
  if (phi == 0.0) return;
  const F c = static_cast<F>(std::cos(phi));
  const F s = static_cast<F>(std::sin(phi));
  auto* a = state.amplitudes.data();
  kivo_common::parallel_for(0, state.amplitudes.size(), kivo_common::kParallelThreshold,
                            [=](size_t lo, size_t hi) {
                              for (size_t i = lo; i < hi; ++i) {
                                const F re = a[i].real();
                                const F im = a[i].imag();
                                // (re + i·im)(c + i·s) = (re·c − im·s) + i(re·s + im·c).
                                a[i] = {re * c - im * s, re * s + im * c};
                              }
                            });
}

std::string classical_bit_key(std::span<const uint8_t> cbits) {
  std::string key(cbits.size(), '0');
  for (size_t i = 0; i < cbits.size(); ++i) {
    // Byte i lands at position size − 1 − i. For example, {1, 0, 0} gives "001", and an empty
    // buffer gives "".
    if (cbits[i] != 0) key[cbits.size() - 1 - i] = '1';
  }
  return key;
}

namespace {

// floor(log2(x)) for x >= 1.
uint64_t log2_floor(uint64_t x) { return 63 - static_cast<uint64_t>(std::countl_zero(x | 1)); }

}  // namespace

std::optional<ChunkPlanOptions> chunk_plan_options(const StaticRunOptions& opt, uint64_t n_qubits,
                                                   uint64_t amp_bytes) {
  const uint64_t n = n_qubits;
  // Chunking needs n > min_chunks_log2, so that n − min_chunks_log2 in the next line is at least
  // 1. chunk_min_qubits 0 turns chunking off.
  if (opt.chunk_min_qubits == 0 || n < opt.chunk_min_qubits || n <= opt.min_chunks_log2) return std::nullopt;
  ChunkPlanOptions plan;
  // With the defaults and complex<double> (16 bytes), 512 KiB / 16 = 2^15. For n = 24 this gives
  // min(15, 24 − 5) = 15. For complex<float> (8 bytes) it gives 16.
  plan.chunk_qubits = std::min(log2_floor(std::max<uint64_t>(opt.chunk_bytes / amp_bytes, 1)), n - opt.min_chunks_log2);
  // A chunk narrower than a dense block of max_dense_qubits gives no plan. This also keeps the
  // subtraction below from wrapping.
  if (plan.chunk_qubits < opt.chunk_blocks.max_dense_qubits) return std::nullopt;
  // With 4096-byte pieces of complex<double>, 4096 / 16 = 256, which gives 8. This is capped at
  // chunk_qubits − max_dense_qubits.
  plan.low_qubits = std::min(log2_floor(std::max<uint64_t>(opt.chunk_piece_bytes / amp_bytes, 1)),
                             plan.chunk_qubits - opt.chunk_blocks.max_dense_qubits);
  return plan;
}

namespace {

// Applies one window in chunked runs; `record` takes the measurements.
template <class F, class Record>
void apply_chunked_window(StateVector<F>& state, std::span<const Instruction> part, const StaticRunOptions& opt,
                          const ChunkPlanOptions& plan, Record&& record) {
  const uint64_t n = state.n_qubits;
  std::vector<Instruction> members;
  std::vector<kivo_core::ChunkOp<F>> ops;
  // members and ops are cleared and refilled for each step rather than rebuilt, so their capacity
  // is reused.
  for (const ChunkStep& step : plan_chunks(part, n, plan, opt.chunk_blocks)) {
    kivo_common::interruption_point();
    // A step with no chunk qubits holds a single instruction. It is applied directly, or handed to
    // record when it is not a gate or unitary.
    if (step.chunk_qubits.empty()) {
      const Instruction& ins = part[step.members[0]];
      if (const auto* g = ins.get_if<ApplyGate>()) apply_gate_typed<F>(state, g->gate, g->targets);
      else if (const auto* u = ins.get_if<ApplyUnitary>()) apply_unitary_typed<F>(state, u->matrix, u->targets);
      else record(ins);
      continue;
    }
    members.clear();
    for (size_t i : step.members) members.push_back(part[i]);
    BlockFusionOptions fusion = opt.chunk_blocks;
    fusion.dense_qubits = 0;
    // Bit q of dense_qubits is set for each of the run's chunk qubits.
    for (uint64_t q : step.chunk_qubits) fusion.dense_qubits |= uint64_t{1} << q;
    ops.clear();
    for (const FusedOp& f : fuse_blocks(members, n, fusion)) {
      if (f.kind == FusedOp::Kind::Pass) kivo_common::unreachable("chunked run with a pass-through gate");
      kivo_core::ChunkOp<F> op;
      op.kind = f.kind == FusedOp::Kind::Dense ? kivo_core::ChunkOp<F>::Kind::Dense
                                               : kivo_core::ChunkOp<F>::Kind::Diagonal;
      op.targets = f.targets;
      op.entries.assign(f.entries.begin(), f.entries.end());
      ops.push_back(std::move(op));
    }
    // The fused Dense and Diagonal ops run over the state chunk by chunk, on the step's chunk
    // qubits.
    kivo_core::apply_chunked<F>(state, ops, step.chunk_qubits);
  }
}

}  // namespace

template <class F>
StatevectorResult<F> run_typed_unitary(const Circuit& circuit, uint64_t shots,
                                       kivo_common::RunRng& rng, const StaticRunOptions& opt) {
  StatevectorResult<F> out{{}, StateVector<F>::new_state(circuit.n_qubits)};
  std::vector<measurement::MeasurePair> pairs;
  bool measure_all = false;
  // Measurements only record what to sample; anything else that is not a
  // gate or unitary cannot occur in static mode.
  auto record = [&](const Instruction& ins) {
    if (const auto* m = ins.get_if<Measure>()) {
      pairs.emplace_back(m->qubit, m->cbit);
    } else if (ins.is<MeasureAll>()) {
      measure_all = true;
    } else if (ins.is<ApplyNoise>() || ins.is<ApplyNoise2>()) {
      kivo_common::unreachable("run_typed_unitary called with noise instruction");
    } else {
      kivo_common::unreachable("run_typed_unitary called with dynamic instruction");
    }
  };
  if (circuit.n_qubits >= opt.block_fusion_min_qubits) {
    const uint64_t bytes = out.state.amplitudes.size() * sizeof(std::complex<F>);
    // At the default 32 MiB limit, 21 qubits of complex<double> (2^21 × 16 bytes = 32 MiB) still
    // use cached_blocks, while 22 qubits use blocks.
    const BlockFusionOptions& blocks = bytes <= opt.cached_state_bytes ? opt.cached_blocks : opt.blocks;
    const std::span<const Instruction> all(circuit.instructions);
    // A window of at least 1 keeps lo advancing.
    const size_t window = std::max<size_t>(opt.block_fusion_window, 1);
    const std::optional<ChunkPlanOptions> plan =
        chunk_plan_options(opt, circuit.n_qubits, sizeof(std::complex<F>));
    for (size_t lo = 0; lo < all.size(); lo += window) {
      // The last window takes whatever remains, so it may be shorter.
      const auto part = all.subspan(lo, std::min(window, all.size() - lo));
      if (plan) {
        apply_chunked_window(out.state, part, opt, *plan, record);
        continue;
      }
      for (const FusedOp& op : fuse_blocks(part, circuit.n_qubits, blocks)) {
        kivo_common::interruption_point();
        const Instruction* ins = op.instruction;
        // Pass ops that carry a gate or unitary are still applied. Only pass-through measurements
        // reach record.
        if (op.kind != FusedOp::Kind::Pass || ins->is<ApplyGate>() || ins->is<ApplyUnitary>()) {
          apply_fused_op<F>(out.state, op);
        } else {
          record(*ins);
        }
      }
    }
  } else {
    const std::vector<Instruction> fused = fuse_gates(circuit.instructions, circuit.n_qubits);
    // Gates on so small a state are cheap: a point every 64 of them.
    kivo_common::PointEvery point(64);
    for (const Instruction& ins : fused) {
      point();
      if (const auto* g = ins.get_if<ApplyGate>()) {
        apply_gate_typed<F>(out.state, g->gate, g->targets);
      } else if (const auto* u = ins.get_if<ApplyUnitary>()) {
        apply_unitary_typed<F>(out.state, u->matrix, u->targets);
      } else {
        record(ins);
      }
    }
  }
  // The phase is applied before sampling, so it is part of the returned state.
  apply_global_phase(out.state, circuit.global_phase);
  // A MeasureAll wins over any recorded pairs. With shots = 0, or with no measurement at all,
  // counts stay empty.
  if (shots > 0 && measure_all) {
    out.counts = measurement::sample<F>(out.state, shots, rng);
  } else if (shots > 0 && !pairs.empty()) {
    out.counts = measurement::sample_with_cbit_map<F>(out.state, shots, pairs, circuit.n_cbits, rng);
  }
  return out;
}

template <class F>
StatevectorResult<F> run_typed_unitary(const Circuit& circuit, uint64_t shots,
                                       kivo_common::RunRng& rng) {
  static const StaticRunOptions defaults;
  return run_typed_unitary<F>(circuit, shots, rng, defaults);
}

template <class F>
StatevectorResult<F> run_typed_trajectory(const Circuit& circuit, uint64_t shots,
                                          kivo_common::RunRng& rng) {
  measurement::CountMap counts;
  // body_has_measure looks inside each instruction, so a Measure that sits only inside control
  // flow still turns counting on.
  const bool counting =
      shots > 0 && std::any_of(circuit.instructions.begin(), circuit.instructions.end(),
                               [](const Instruction& ins) { return body_has_measure(ins); });
  // At least one run happens even with 0 shots, so a final state always exists to return. This
  // also means *kept below is always engaged.
  const uint64_t runs = std::max<uint64_t>(shots, 1);
  std::optional<StateVector<F>> kept;
  std::vector<uint8_t> cbits(circuit.n_cbits);
  for (uint64_t run = 0; run < runs; ++run) {
    kivo_common::interruption_point();
    StateVector<F> state = StateVector<F>::new_state(circuit.n_qubits);
    // The buffer is allocated once and zeroed per run, so no classical bit carries over between
    // shots.
    std::fill(cbits.begin(), cbits.end(), uint8_t{0});
    for (const Instruction& ins : circuit.instructions) {
      // All runs draw from one shared generator, one run after another, so a seed fixes every
      // shot.
      dispatch_instruction<F>(ins, state, cbits, rng);
    }
    apply_global_phase(state, circuit.global_phase);
    if (counting) ++counts[classical_bit_key(cbits)];
    kept.reset();  // at most two states alive: the kept one and this one
    kept.emplace(std::move(state));
  }
  StatevectorResult<F> out{std::move(counts), std::move(*kept)};
  out.random_trajectory = trajectories_draw(circuit.instructions, /*pure_state=*/true);
  return out;
}

namespace {

template <class F>
StatevectorResult<F> run_path(const ExecutionEngine& engine, const Circuit& circuit, uint64_t shots) {
  kivo_common::RunRng rng = kivo_common::RunRng::create(engine.seed);
  // noise_is_dynamic defaults to true, so any top-level noise sends the circuit down the
  // trajectory path.
  if (is_static_eligible(circuit.instructions)) return run_typed_unitary<F>(circuit, shots, rng);
  return run_typed_trajectory<F>(circuit, shots, rng);
}

}  // namespace

SimulationResult run_cpu_statevector(const ExecutionEngine& engine, const Circuit& circuit,
                                     uint64_t shots) {
  // use_f64 selects double precision; otherwise float is used.
  if (engine.use_f64) return run_path<double>(engine, circuit, shots);
  return run_path<float>(engine, circuit, shots);
}

// These explicit instantiations provide the float and double versions that the templates declared
// in the header need.
template void apply_global_phase<float>(StateVector<float>&, double);
template void apply_global_phase<double>(StateVector<double>&, double);
template StatevectorF32 run_typed_unitary<float>(const Circuit&, uint64_t, kivo_common::RunRng&,
                                                 const StaticRunOptions&);
template StatevectorF64 run_typed_unitary<double>(const Circuit&, uint64_t, kivo_common::RunRng&,
                                                  const StaticRunOptions&);
template StatevectorF32 run_typed_unitary<float>(const Circuit&, uint64_t, kivo_common::RunRng&);
template StatevectorF64 run_typed_unitary<double>(const Circuit&, uint64_t, kivo_common::RunRng&);
template StatevectorF32 run_typed_trajectory<float>(const Circuit&, uint64_t, kivo_common::RunRng&);
template StatevectorF64 run_typed_trajectory<double>(const Circuit&, uint64_t, kivo_common::RunRng&);

}  // namespace kivo_simulator
