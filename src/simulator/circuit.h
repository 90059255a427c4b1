// The circuit container and its builders and scans. Builders check their
// arguments before changing anything; a violated precondition is a fatal
// internal error (the Python layer validates first and raises ValueError).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "simulator/instruction.h"

namespace kivo_simulator {

// Classical-bit indices are bounded so that n_cbits (index + 1) never wraps
// and per-shot buffers and count keys stay small: every index must be below
// this bound.
inline constexpr uint64_t kMaxClassicalBits = uint64_t{1} << 16;

struct Circuit {
  std::vector<Instruction> instructions;
  uint64_t n_qubits = 0;
  uint64_t n_cbits = 0;
  double global_phase = 0.0;

  // Checks every target (< n_qubits, pairwise distinct) and appends ApplyGate.
  void add_gate(Gate gate, std::vector<uint64_t> targets);

  void h(uint64_t q);
  void x(uint64_t q);
  void y(uint64_t q);
  void z(uint64_t q);
  void s(uint64_t q);
  void sdg(uint64_t q);
  void t(uint64_t q);
  void tdg(uint64_t q);
  void sx(uint64_t q);
  void sxdg(uint64_t q);
  void id(uint64_t q);
  void rx(uint64_t q, double theta);
  void ry(uint64_t q, double theta);
  void rz(uint64_t q, double theta);
  void p(uint64_t q, double lambda);
  void u2(uint64_t q, double phi, double lambda);
  void u(uint64_t q, double theta, double phi, double lambda);
  void cx(uint64_t control, uint64_t target);
  void cy(uint64_t control, uint64_t target);
  void cz(uint64_t q0, uint64_t q1);
  void ch(uint64_t control, uint64_t target);
  void crx(uint64_t control, uint64_t target, double theta);
  void cry(uint64_t control, uint64_t target, double theta);
  void crz(uint64_t control, uint64_t target, double theta);
  void cp(uint64_t control, uint64_t target, double lambda);
  void cu3(uint64_t control, uint64_t target, double theta, double phi, double lambda);
  void cu(uint64_t control, uint64_t target, double theta, double phi, double lambda, double gamma);
  void swap(uint64_t q0, uint64_t q1);
  void iswap(uint64_t q0, uint64_t q1);
  void dcx(uint64_t q0, uint64_t q1);
  void ecr(uint64_t q0, uint64_t q1);
  void rxx(uint64_t q0, uint64_t q1, double theta);
  void ryy(uint64_t q0, uint64_t q1, double theta);
  void rzz(uint64_t q0, uint64_t q1, double theta);
  void rzx(uint64_t q0, uint64_t q1, double theta);
  void xx_plus_yy(uint64_t q0, uint64_t q1, double theta);
  void xx_minus_yy(uint64_t q0, uint64_t q1, double theta);
  void ccx(uint64_t ctrl1, uint64_t ctrl2, uint64_t target);
  void cswap(uint64_t control, uint64_t target1, uint64_t target2);

  void unitary(std::vector<C64> matrix, std::vector<uint64_t> targets);
  void add_noise(NoiseChannel channel, uint64_t target);
  void add_noise_2q(NoiseChannel2 channel, uint64_t q0, uint64_t q1);
  void measure(uint64_t qubit, uint64_t cbit);
  void measure_all();
  void reset(uint64_t qubit);

  void c_if_last(std::vector<uint64_t> cbit_indices, uint64_t value);
  void add_if_else(std::vector<uint64_t> cbit_indices, uint64_t value, Body then_body,
                   std::optional<Body> else_body);
  void add_while_loop(std::vector<uint64_t> cbit_indices, uint64_t value, Body body,
                      uint64_t max_iters);
  void add_for_loop(uint64_t iterations, Body body);
  void add_switch(std::vector<uint64_t> cbit_indices, std::vector<SwitchCase> cases);

  // True when the circuit needs per-shot execution.
  bool has_dynamic() const;
};

// Highest classical bit used anywhere in the list (Measure targets and
// condition indices, nested bodies included), or nothing.
std::optional<uint64_t> scan_body_max_cbit(const Body& body);
// True when the instruction is, or contains at any depth, a MeasureAll.
bool body_has_measure_all(const Instruction& ins);
// True when the instruction is, or contains, a Measure or MeasureAll.
bool body_has_measure(const Instruction& ins);
// True when trajectories of the list make random choices: an instruction,
// at any depth, is a Measure or MeasureAll, or on a pure-state backend
// (`pure_state`) a Reset, ApplyNoise or ApplyNoise2. Without one, every
// trajectory ends in the same state.
bool trajectories_draw(const Body& body, bool pure_state);
// The first instruction, depth first in list order (nested bodies
// included), that satisfies `hit`; null when there is none.
const Instruction* find_in_body(const Body& body, const std::function<bool(const Instruction&)>& hit);
// Highest qubit index named anywhere in the list (gates, unitaries, noise,
// measurements, resets, nested bodies), or nothing.
std::optional<uint64_t> scan_body_max_qubit(const Body& body);

}  // namespace kivo_simulator
