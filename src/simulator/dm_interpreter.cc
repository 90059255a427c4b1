/*
 * Runs circuit instructions on a DensityMatrix<F> for F = float or double. Gates go through
 * apply_gate_with, with DensityKernels as the sink that forwards each operand shape to a core
 * density kernel. dispatch_instruction_density builds an Executor for one instruction and passes
 * it, with the classical-bit span, to walk_instruction. The Executor supplies one execute overload
 * per leaf instruction kind. Measurements collapse rho using the shared RunRng, and arbitrary
 * unitaries are refused with a user error.
 */
#include "simulator/dm_interpreter.h"

#include <string>
#include <vector>

#include "common/error.h"
#include "core/dm_channels.h"
#include "simulator/flow_walker.h"
#include "simulator/measurement.h"
#include "simulator/sv_adapters.h"

namespace kivo_simulator {

using kivo_core::DensityMatrix;

namespace {

// The density kernels, as the sink of apply_gate_with.
template <class F>
struct DensityKernels {
  // Borrowed; the kernels hold no state of their own, so they must not outlive the matrix.
  DensityMatrix<F>& rho;
  void one(const kivo_core::Matrix2<F>& m, uint64_t t) { kivo_core::apply_unitary_1q(rho, m, t); }
  void controlled(const kivo_core::Matrix2<F>& m, uint64_t c, uint64_t t) {
    kivo_core::apply_controlled_1q(rho, m, c, t);
  }
  void doubly_controlled(const kivo_core::Matrix2<F>& m, uint64_t c1, uint64_t c2, uint64_t t) {
    kivo_core::apply_doubly_controlled_1q(rho, m, c1, c2, t);
  }
  void controlled_swap(uint64_t c, uint64_t t1, uint64_t t2) { kivo_core::apply_controlled_swap(rho, c, t1, t2); }
  void two(const kivo_core::Matrix4<F>& m, uint64_t q0, uint64_t q1) {
    kivo_core::apply_unitary_2q(rho, m, q0, q1);
  }
};

// Converts each complex-double 4x4 Kraus operator (16 entries) to Matrix4<F>, narrowing to float
// when F is float; the conversion reruns every time an ApplyNoise2 executes.
template <class F>
std::vector<kivo_core::Matrix4<F>> kraus_ops_2q(const NoiseChannel2& channel) {
  const auto& ops = channel.kraus_ops();
  std::vector<kivo_core::Matrix4<F>> out(ops.size());
  for (size_t k = 0; k < ops.size(); ++k)
    for (size_t i = 0; i < 16; ++i)
      out[k][i] = std::complex<F>(static_cast<F>(ops[k][i].real()), static_cast<F>(ops[k][i].imag()));
  return out;
}

template <class F>
uint8_t measure(DensityMatrix<F>& rho, uint64_t qubit, kivo_common::RunRng& rng) {
  // The trace is checked before collapsing, with "measure: " prefixed to any error, and only when
  // the qubit is below n_qubits.
  if (qubit < rho.n_qubits) measurement::require_measurable(kivo_core::density_trace(rho), "measure: ");
  return kivo_core::measure_collapse(rho, qubit, rng);
}

template <class F>
class Executor {
 public:
  // Holds references only; one Executor serves a single dispatch call.
  Executor(DensityMatrix<F>& rho, std::span<uint8_t> cbits, kivo_common::RunRng& rng)
      : rho_(rho), cbits_(cbits), rng_(rng) {}

  void execute(const ApplyGate& g) { apply_gate_typed_density<F>(rho_, g.gate, g.targets); }
  // An ApplyUnitary in density mode is always a user error and never reaches rho.
  void execute(const ApplyUnitary&) { kivo_common::user_error(std::string(kDensityUnitaryRefusal)); }
  void execute(const ApplyNoise& n) {
    kivo_core::apply_kraus_1q<F>(rho_, n.channel.kraus_operators<F>(), n.target);
  }
  void execute(const ApplyNoise2& n) { kivo_core::apply_kraus_2q<F>(rho_, kraus_ops_2q<F>(n.channel), n.q0, n.q1); }

  void execute(const Measure& m) {
    const uint8_t b = measure(rho_, m.qubit, rng_);
    // The qubit is always collapsed, but a cbit past the span's end drops the result.
    if (m.cbit < cbits_.size()) cbits_[m.cbit] = b;
  }

  void execute(const MeasureAll&) {
    // Measures qubits in ascending order and writes qubit q's bit to cbit q. With 3 qubits and 2
    // cbits, for example, qubit 2 still collapses but its bit is dropped.
    for (uint64_t q = 0; q < rho_.n_qubits; ++q) {
      const uint8_t b = measure(rho_, q, rng_);
      if (q < cbits_.size()) cbits_[q] = b;
    }
  }

  void execute(const Reset& r) { kivo_core::reset_qubit(rho_, r.qubit); }

 private:
  DensityMatrix<F>& rho_;
  std::span<uint8_t> cbits_;
  kivo_common::RunRng& rng_;
};

}  // namespace

template <class F>
void apply_gate_typed_density(DensityMatrix<F>& rho, const kivo_core::Gate& gate,
                              std::span<const uint64_t> targets) {
  apply_gate_with<F>("apply_gate_typed_density", gate, targets, DensityKernels<F>{rho});
}

template <class F>
void dispatch_instruction_density(const Instruction& ins, DensityMatrix<F>& rho, std::span<uint8_t> cbits,
                                  kivo_common::RunRng& rng) {
  Executor<F> exec(rho, cbits, rng);
  walk_instruction(ins, exec, cbits);
}

// Explicit instantiations for float and double keep the template definitions in this file.
#define KIVO_DM_INTERPRETER_INSTANTIATE(F)                                                          \
  template void apply_gate_typed_density<F>(DensityMatrix<F>&, const kivo_core::Gate&,             \
                                            std::span<const uint64_t>);                            \
  template void dispatch_instruction_density<F>(const Instruction&, DensityMatrix<F>&,             \
                                                std::span<uint8_t>, kivo_common::RunRng&);

KIVO_DM_INTERPRETER_INSTANTIATE(float)
KIVO_DM_INTERPRETER_INSTANTIATE(double)

#undef KIVO_DM_INTERPRETER_INSTANTIATE

}  // namespace kivo_simulator
