/*
 * Turns circuit gates into schedule items. Clifford gates map one-to-one onto CliffordOps.
 * Rotation-type gates become Pauli rotations through camps_rot, and Toffoli and Fredkin become a
 * Clifford plus Z-rotation sequence. apply_gate_to_camps checks the gate kind and the finiteness
 * of every parameter before it appends anything, so a refused gate leaves the schedule unchanged.
 * build_schedule walks the instructions in order, skips measurements and returns the first refusal
 * in place of the schedule.
 */
#include "camps/camps_convert.h"

#include <cmath>

#include "common/error.h"
#include "common/fmt.h"

namespace kivo_camps {

using kivo_core::Gate;
using kivo_core::GateKind;
using kivo_stabilizer::CliffordKind;

namespace {

// π/4 and π/2, the angles of T-type rotations and of the U2 middle rotation.
constexpr double kQuarterPi = 0.7853981633974483;
constexpr double kHalfPi = 1.5707963267948966;
// Pauli codes used in the (qubit, code) pairs passed to camps_rot.
constexpr uint8_t X = 1, Y = 2, Z = 3;

// Refusal template; the {} is filled with the gate's text.
constexpr const char* kUnsupportedGate =
    "camps 는 expectation 전용 백엔드입니다 — 미지원 게이트 {}. 지원: Clifford "
    "(H/X/Y/Z/S/Sdg/Sx/Sxdg/CX/CZ/CY/SWAP/iSWAP/DCX) + 회전 "
    "(rz/rx/ry/p/t/tdg/u/u2/rzz/rxx/ryy/cp/crz) + Toffoli/Fredkin";
constexpr const char* kNonFiniteParameter =
    "camps 는 유한하지 않은 게이트 파라미터를 처리할 수 없습니다 ({})";

// The kinds listed here are refused, and every other kind is passed on to the switch in
// apply_gate_to_camps, whose default is unreachable. A new GateKind without a case there must
// therefore be listed here.
bool supported(GateKind k) {
  switch (k) {
    case GateKind::CH:
    case GateKind::CRx:
    case GateKind::CRy:
    case GateKind::CU3:
    case GateKind::CU:
    case GateKind::Ecr:
    case GateKind::Rzx:
    case GateKind::XxPlusYy:
    case GateKind::XxMinusYy:
      return false;
    default:
      return true;
  }
}

// b defaults to 0 so one-qubit ops can omit it.
void clifford(Schedule& s, CliffordKind kind, size_t a, size_t b = 0) { s.push_clifford({kind, a, b}); }

}  // namespace

void camps_rot(Schedule& schedule, size_t n_qubits,
               std::initializer_list<std::pair<size_t, uint8_t>> pairs, double angle) {
  // Dense bit vectors of length n_qubits, the length push_rotation requires.
  std::vector<uint8_t> x(n_qubits, 0), z(n_qubits, 0);
  for (const auto& [q, code] : pairs) {
    if (q >= n_qubits) {
      kivo_common::fatal(kivo_common::fill("camps_rot: qubit {} 가 범위를 벗어남 (n_qubits={})",
                                           {std::to_string(q), std::to_string(n_qubits)}));
    }
    // X sets (1, 0), Y sets (1, 1) and Z sets (0, 1). Bits for a repeated qubit are OR-ed, and any
    // other code sets nothing.
    if (code == X || code == Y) x[q] = 1;
    if (code == Y || code == Z) z[q] = 1;
  }
  schedule.push_rotation(std::move(x), std::move(z), angle);
}

void camps_toffoli(Schedule& s, size_t n, size_t a, size_t b, size_t c) {
  // A Z rotation by ±π/4, which is T or T† up to a global phase.
  auto r = [&](size_t q, double sign) { camps_rot(s, n, {{q, Z}}, sign * kQuarterPi); };
  clifford(s, CliffordKind::H, c);
  clifford(s, CliffordKind::Cnot, b, c);
  r(c, -1);
  clifford(s, CliffordKind::Cnot, a, c);
  r(c, +1);
  clifford(s, CliffordKind::Cnot, b, c);
  r(c, -1);
  clifford(s, CliffordKind::Cnot, a, c);
  r(b, +1);
  r(c, +1);
  clifford(s, CliffordKind::Cnot, a, b);
  clifford(s, CliffordKind::H, c);
  r(a, +1);
  r(b, -1);
  clifford(s, CliffordKind::Cnot, a, b);
}

std::optional<std::string> apply_gate_to_camps(Schedule& s, size_t n, const Gate& gate,
                                               std::span<const uint64_t> targets) {
  if (!supported(gate.kind)) return kivo_common::fill(kUnsupportedGate, {kivo_core::gate_text(gate)});
  for (size_t i = 0; i < gate.n_params(); ++i) {
    if (!std::isfinite(gate.params[i])) {
      return kivo_common::fill(kNonFiniteParameter, {kivo_core::gate_text(gate)});
    }
  }
  // A missing target reads as qubit 0.
  const size_t q = targets.size() > 0 ? targets[0] : 0;
  const size_t p = targets.size() > 1 ? targets[1] : 0;
  const size_t r = targets.size() > 2 ? targets[2] : 0;
  const auto& th = gate.params;
  switch (gate.kind) {
    case GateKind::H: clifford(s, CliffordKind::H, q); break;
    case GateKind::X: clifford(s, CliffordKind::X, q); break;
    case GateKind::Y: clifford(s, CliffordKind::Y, q); break;
    case GateKind::Z: clifford(s, CliffordKind::Z, q); break;
    case GateKind::S: clifford(s, CliffordKind::S, q); break;
    case GateKind::Sdg: clifford(s, CliffordKind::Sdg, q); break;
    case GateKind::Sx: clifford(s, CliffordKind::Sx, q); break;
    case GateKind::Sxdg: clifford(s, CliffordKind::Sxdg, q); break;
    case GateKind::CNOT: clifford(s, CliffordKind::Cnot, q, p); break;
    case GateKind::CZ: clifford(s, CliffordKind::Cz, q, p); break;
    case GateKind::CY: clifford(s, CliffordKind::Cy, q, p); break;
    case GateKind::SWAP: clifford(s, CliffordKind::Swap, q, p); break;
    case GateKind::ISwap: clifford(s, CliffordKind::Iswap, q, p); break;
    case GateKind::Dcx: clifford(s, CliffordKind::Dcx, q, p); break;
    case GateKind::Id: break;
    // T is Rz(π/4) up to a global phase, and Tdg is Rz(−π/4).
    case GateKind::T: camps_rot(s, n, {{q, Z}}, kQuarterPi); break;
    case GateKind::Tdg: camps_rot(s, n, {{q, Z}}, -kQuarterPi); break;
    case GateKind::Rx: camps_rot(s, n, {{q, X}}, th[0]); break;
    case GateKind::Ry: camps_rot(s, n, {{q, Y}}, th[0]); break;
    case GateKind::Rz:
    // P(θ) equals Rz(θ) up to a global phase.
    case GateKind::P: camps_rot(s, n, {{q, Z}}, th[0]); break;
    // The rotations are pushed in application order, so th[1] acts first, then Ry(π/2), then
    // th[0].
    case GateKind::U2:
      camps_rot(s, n, {{q, Z}}, th[1]);
      camps_rot(s, n, {{q, Y}}, kHalfPi);
      camps_rot(s, n, {{q, Z}}, th[0]);
      break;
    // As with U2, the last Z angle th[2] acts first, then Ry(th[0]), then Rz(th[1]).
    case GateKind::U:
      camps_rot(s, n, {{q, Z}}, th[2]);
      camps_rot(s, n, {{q, Y}}, th[0]);
      camps_rot(s, n, {{q, Z}}, th[1]);
      break;
    // With q in |0⟩, Z_q = +1 and the two halves cancel. With q in |1⟩ they add to Rz(th[0]) on p.
    case GateKind::CRz:
      camps_rot(s, n, {{p, Z}}, 0.5 * th[0]);
      camps_rot(s, n, {{q, Z}, {p, Z}}, -0.5 * th[0]);
      break;
    // On |00⟩, |01⟩ and |10⟩ the three phases multiply to e^{−iθ/4}, and on |11⟩ to e^{3iθ/4}.
    // That ratio e^{iθ} is CP up to a global phase.
    case GateKind::CP:
      camps_rot(s, n, {{q, Z}}, 0.5 * th[0]);
      camps_rot(s, n, {{p, Z}}, 0.5 * th[0]);
      camps_rot(s, n, {{q, Z}, {p, Z}}, -0.5 * th[0]);
      break;
    case GateKind::Rxx: camps_rot(s, n, {{q, X}, {p, X}}, th[0]); break;
    case GateKind::Ryy: camps_rot(s, n, {{q, Y}, {p, Y}}, th[0]); break;
    case GateKind::Rzz: camps_rot(s, n, {{q, Z}, {p, Z}}, th[0]); break;
    case GateKind::Toffoli: camps_toffoli(s, n, q, p, r); break;
    // Cnot(r→p), then Toffoli with controls q and p on r, then Cnot(r→p) again swaps p and r when
    // q is set.
    case GateKind::Fredkin:
      clifford(s, CliffordKind::Cnot, r, p);
      camps_toffoli(s, n, q, p, r);
      clifford(s, CliffordKind::Cnot, r, p);
      break;
    default:
      // Reached only if supported() lets through a kind that has no case above.
      kivo_common::unreachable("apply_gate_to_camps: refused kinds are handled above");
  }
  return std::nullopt;
}

kivo_common::Result<Schedule> build_schedule(const std::vector<kivo_simulator::Instruction>& instructions,
                                             size_t n_qubits) {
  using Out = kivo_common::Result<Schedule>;
  Schedule schedule(n_qubits);
  for (const kivo_simulator::Instruction& ins : instructions) {
    // Measurements add nothing to the schedule.
    if (ins.is<kivo_simulator::Measure>() || ins.is<kivo_simulator::MeasureAll>()) continue;
    const auto* g = ins.get_if<kivo_simulator::ApplyGate>();
    if (g == nullptr) {
      // Anything that is neither a gate nor a measurement is refused with the instruction's text
      // appended.
      return Out::err(kUnsupportedInstruction + kivo_simulator::instruction_text(ins));
    }
    if (auto refusal = apply_gate_to_camps(schedule, n_qubits, g->gate, g->targets)) {
      // The partly built schedule is discarded with the refusal.
      return Out::err(std::move(*refusal));
    }
  }
  return schedule;
}

}  // namespace kivo_camps
