/*
 * Translates a simulator circuit into CliffordOps for the stabilizer sampler. convert_circuit
 * walks the instructions in order and records measurements by instruction index in MeasuredQubits
 * without emitting ops. It sends each ApplyGate through convert_gate, which appends ops or returns
 * a refusal text. The ops just appended are then checked against recorded measurements, so a gate
 * touching an already measured qubit is refused with that measurement's text. Rotations are
 * accepted only at angles quarter_turns places on the π/2 grid, and the first refusal ends
 * conversion.
 */
#include "stabilizer/stab_convert.h"

#include <cmath>
#include <string>
#include <unordered_map>

#include "common/fmt.h"
#include "core/angles.h"

namespace kivo_stabilizer {

using kivo_core::Gate;
using kivo_core::GateKind;
using kivo_simulator::Instruction;

namespace {

using Ops = std::vector<CliffordOp>;
using Converted = kivo_common::Result<Ops>;

// π/2 in double precision, the grid step of quarter_turns.
constexpr double kQuarterTurn = 1.5707963267948966;

CliffordOp one(CliffordKind kind, size_t q) { return CliffordOp{kind, q, 0}; }

// The ops of one gate on `targets`, appended to `out`; the refusal text
// otherwise.
std::optional<std::string> convert_gate(const Gate& gate, const std::vector<uint64_t>& targets,
                                        Ops& out) {
  // A missing target falls back to qubit 0.
  const size_t a = targets.size() > 0 ? targets[0] : 0;
  const size_t b = targets.size() > 1 ? targets[1] : 0;
  const double theta = gate.params[0];
  // Formats a refusal template with the angle, for the rotation cases.
  auto grid = [&](const char* tmpl) -> std::optional<std::string> {
    return kivo_common::fill(tmpl, {kivo_common::display_f64(theta)});
  };
  switch (gate.kind) {
    case GateKind::H: out.push_back(one(CliffordKind::H, a)); return std::nullopt;
    case GateKind::X: out.push_back(one(CliffordKind::X, a)); return std::nullopt;
    case GateKind::Y: out.push_back(one(CliffordKind::Y, a)); return std::nullopt;
    case GateKind::Z: out.push_back(one(CliffordKind::Z, a)); return std::nullopt;
    case GateKind::S: out.push_back(one(CliffordKind::S, a)); return std::nullopt;
    case GateKind::Sdg: out.push_back(one(CliffordKind::Sdg, a)); return std::nullopt;
    case GateKind::Sx: out.push_back(one(CliffordKind::Sx, a)); return std::nullopt;
    case GateKind::Sxdg: out.push_back(one(CliffordKind::Sxdg, a)); return std::nullopt;
    case GateKind::CNOT: out.push_back({CliffordKind::Cnot, a, b}); return std::nullopt;
    case GateKind::CZ: out.push_back({CliffordKind::Cz, a, b}); return std::nullopt;
    case GateKind::CY: out.push_back({CliffordKind::Cy, a, b}); return std::nullopt;
    case GateKind::SWAP: out.push_back({CliffordKind::Swap, a, b}); return std::nullopt;
    case GateKind::ISwap: out.push_back({CliffordKind::Iswap, a, b}); return std::nullopt;
    case GateKind::Dcx: out.push_back({CliffordKind::Dcx, a, b}); return std::nullopt;
    case GateKind::Id: return std::nullopt;
    case GateKind::Rx: {
      const auto k = quarter_turns(theta);
      if (!k) return grid("Rx({}) 은 π/2 의 배수 각도만 Clifford 입니다");
      // Indexed by quarter turns. Rx(π) equals X up to a global phase, and entry 0 is never used
      // because k = 0 emits nothing.
      static constexpr CliffordKind kRx[4] = {CliffordKind::X, CliffordKind::Sx, CliffordKind::X,
                                              CliffordKind::Sxdg};
      if (*k != 0) out.push_back(one(kRx[*k], a));
      return std::nullopt;
    }
    case GateKind::Ry: {
      const auto k = quarter_turns(theta);
      if (!k) return grid("Ry({}) 은 0 또는 π 만 Clifford 로 지원합니다");
      // ±π/2 lies on the grid but has no op here, so it gets its own refusal.
      if (*k == 1 || *k == 3) return grid("Ry({}) (±π/2) 는 stabilizer 백엔드에서 미지원입니다");
      if (*k == 2) out.push_back(one(CliffordKind::Y, a));
      return std::nullopt;
    }
    case GateKind::Rz:
    case GateKind::P: {
      const auto k = quarter_turns(theta);
      if (!k) return grid("Rz/P({}) 은 π/2 의 배수 각도만 Clifford 입니다");
      // Rz(π/2) and P(π/2) both equal S up to a global phase, and half turns equal Z.
      static constexpr CliffordKind kRz[4] = {CliffordKind::Z, CliffordKind::S, CliffordKind::Z,
                                              CliffordKind::Sdg};
      if (*k != 0) out.push_back(one(kRz[*k], a));
      return std::nullopt;
    }
    case GateKind::Rzz: {
      const auto k = quarter_turns(theta);
      // Only multiples of π are accepted, and Rzz(π) equals Z⊗Z up to a global phase.
      if (!k || *k == 1 || *k == 3) return grid("Rzz({}) 은 π 의 배수만 Clifford 로 지원합니다");
      if (*k == 2) {
        out.push_back(one(CliffordKind::Z, a));
        out.push_back(one(CliffordKind::Z, b));
      }
      return std::nullopt;
    }
    default:
      return kivo_common::fill("비-Clifford 게이트 {} — stabilizer 백엔드 미지원 (T/Tdg/일반 회전 등)",
                               {kivo_core::gate_text(gate)});
  }
}

// Which qubits were measured so far, and by which instruction.
class MeasuredQubits {
 public:
  // emplace keeps the first index for a qubit, so a later Measure of the same qubit is ignored.
  void measure(uint64_t qubit, size_t index) { by_qubit_.emplace(qubit, index); }
  void measure_all(size_t index) {
    if (!all_) all_ = index;
  }
  // The index of the earliest measurement of a qubit among `ops`.
  std::optional<size_t> first_measured(const Ops& ops, size_t begin) const {
    // For each qubit touched by ops[begin..], take the earlier of its own Measure and the first
    // MeasureAll, then keep the minimum over all qubits. Every recorded index precedes the current
    // gate, so any result means refusal.
    std::optional<size_t> found;
    auto see = [&](size_t q) {
      std::optional<size_t> at = all_;
      if (auto it = by_qubit_.find(q); it != by_qubit_.end() && (!at || it->second < *at)) {
        at = it->second;
      }
      if (at && (!found || *at < *found)) found = at;
    };
    for (size_t i = begin; i < ops.size(); ++i) {
      see(ops[i].q0);
      if (ops[i].two_qubit()) see(ops[i].q1);
    }
    return found;
  }

 private:
  std::unordered_map<uint64_t, size_t> by_qubit_;  // first measurement of each qubit
  std::optional<size_t> all_;                       // first MeasureAll
};

}  // namespace

std::optional<unsigned> quarter_turns(double theta) {
  if (!std::isfinite(theta)) return std::nullopt;
  // A large angle is tested by its remainder modulo 2π, from its sine and
  // cosine: its quotient by the rounded π/2 is off by the rounding of π/2
  // times the turns, and beyond 2^53 every double is a whole number.
  if (std::abs(theta) > kivo_core::kPlainReductionLimit) theta = kivo_core::wrap_angle_2pi(theta);
  const double t = theta / kQuarterTurn;
  const double r = std::round(t);
  // The tolerance is in quarter turns, so θ = π/2 + 1e-10 passes and π/2 + 1e-8 fails.
  if (std::fabs(t - r) > 1e-9) return std::nullopt;
  double k = std::fmod(r, 4.0);  // exact; r may lie far beyond any integer type
  // fmod keeps the sign. For example, −7π/2 gives r = −7, fmod −3, then 1.
  if (k < 0) k += 4.0;
  return static_cast<unsigned>(k);
}

Converted convert_circuit(const kivo_simulator::Circuit& circuit) {
  Ops ops;
  MeasuredQubits measured;
  const auto& list = circuit.instructions;
  for (size_t i = 0; i < list.size(); ++i) {
    const Instruction& ins = list[i];
    // The index is kept only so a later gate on this qubit can be refused with this instruction's
    // text.
    if (const auto* m = ins.get_if<kivo_simulator::Measure>()) {
      measured.measure(m->qubit, i);
      continue;
    }
    if (ins.is<kivo_simulator::MeasureAll>()) {
      measured.measure_all(i);
      continue;
    }
    const auto* g = ins.get_if<kivo_simulator::ApplyGate>();
    // Any other instruction, such as noise, reset or control flow, is refused outright.
    if (g == nullptr) {
      return Converted::err(kUnsupportedInstruction + kivo_simulator::instruction_text(ins));
    }
    // Only this gate's ops are checked. Gates emitting nothing, such as Id or Rz(0), pass on
    // measured qubits.
    const size_t begin = ops.size();
    if (auto refusal = convert_gate(g->gate, g->targets, ops)) return Converted::err(*refusal);
    if (auto at = measured.first_measured(ops, begin)) {
      // The refusal names the earliest measurement hit. For measure(2), h(0), measure(0), cx(1,0),
      // qubit 1 has none and qubit 0 gives index 2.
      return Converted::err(kUnsupportedInstruction + kivo_simulator::instruction_text(list[*at]));
    }
  }
  return ops;
}

}  // namespace kivo_stabilizer
