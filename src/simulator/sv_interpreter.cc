/*
 * Runs one instruction on a float or double state vector. dispatch_instruction wraps the state,
 * the classical bits and the run generator in an Executor and hands it to walk_instruction, which
 * handles control flow and calls the matching execute overload. Gates and unitaries go to the
 * adapters, and noise channels sample with the run generator. Measurements and resets collapse the
 * state in place.
 */
#include "simulator/sv_interpreter.h"

#include <string>
#include <vector>

#include "common/error.h"
#include "common/fmt.h"
#include "core/noise_trajectory.h"
#include "simulator/measurement.h"
#include "simulator/flow_walker.h"
#include "simulator/sv_adapters.h"

namespace kivo_simulator {

using kivo_core::StateVector;

namespace {

// Returns quietly for qubit < n_qubits; otherwise fatal reports the instruction kind, the qubit
// and the register size.
void check_qubit(const char* what, uint64_t qubit, uint64_t n_qubits) {
  if (qubit < n_qubits) return;
  kivo_common::fatal(kivo_common::fill("dispatch_instruction: {} qubit {} 가 범위 초과 (n_qubits={})",
                                       {what, std::to_string(qubit), std::to_string(n_qubits)}));
}

// Executes the plain instructions of a trajectory on one state; the flow
// walker handles the control flow around them.
template <class F>
class Executor {
 public:
  Executor(StateVector<F>& state, std::span<uint8_t> cbits, kivo_common::RunRng& rng)
      : state_(state), cbits_(cbits), rng_(rng) {}

  // Operand and size checks are left to the adapters.
  void execute(const ApplyGate& g) { apply_gate_typed<F>(state_, g.gate, g.targets); }
  void execute(const ApplyUnitary& u) { apply_unitary_typed<F>(state_, u.matrix, u.targets); }
  void execute(const ApplyNoise& n) { kivo_core::apply_to<F>(n.channel, state_, n.target, rng_); }
  void execute(const ApplyNoise2& n) { kivo_core::apply_to<F>(n.channel, state_, n.q0, n.q1, rng_); }

  void execute(const Measure& m) {
    check_qubit("Measure", m.qubit, state_.n_qubits);
    const uint8_t b = measurement::measure_qubit_inplace<F>(state_, m.qubit, rng_);
    // A cbit index beyond the span is not written, but the qubit is still measured and collapsed.
    if (m.cbit < cbits_.size()) cbits_[m.cbit] = b;
  }

  void execute(const MeasureAll&) {
    // Qubits are measured one at a time from 0, so each collapse conditions the later outcomes;
    // result q goes to cbit q only when that bit exists.
    for (uint64_t q = 0; q < state_.n_qubits; ++q) {
      const uint8_t b = measurement::measure_qubit_inplace<F>(state_, q, rng_);
      if (q < cbits_.size()) cbits_[q] = b;
    }
  }

  void execute(const Reset& r) {
    check_qubit("Reset", r.qubit, state_.n_qubits);
    measurement::reset_qubit<F>(state_, r.qubit, rng_);
  }

 private:
  StateVector<F>& state_;
  std::span<uint8_t> cbits_;
  kivo_common::RunRng& rng_;
};

}  // namespace

template <class F>
void dispatch_instruction(const Instruction& ins, StateVector<F>& state, std::span<uint8_t> cbits,
                          kivo_common::RunRng& rng) {
  // The Executor holds only references and lives for this call; walk_instruction receives cbits as
  // well.
  Executor<F> exec(state, cbits, rng);
  walk_instruction(ins, exec, cbits);
}

// Only float and double are instantiated.
template void dispatch_instruction<float>(const Instruction&, StateVector<float>&, std::span<uint8_t>,
                                          kivo_common::RunRng&);
template void dispatch_instruction<double>(const Instruction&, StateVector<double>&,
                                           std::span<uint8_t>, kivo_common::RunRng&);

}  // namespace kivo_simulator
