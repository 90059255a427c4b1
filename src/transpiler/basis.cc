#include "transpiler/basis.h"

#include <cmath>
#include <vector>

#include "common/error.h"
#include "common/fmt.h"
#include "core/angles.h"
#include "core/gates.h"
#include "transpiler/decompose.h"
#include "transpiler/validate.h"

namespace kivo_transpiler::basis {
namespace {

using kivo_core::Gate;
using kivo_core::GateKind;
using kivo_simulator::ApplyGate;
using kivo_simulator::ApplyUnitary;
using kivo_simulator::Instruction;

constexpr double kHalfPi = 1.5707963267948966;

// The unitarity tolerance of a one-qubit matrix that the rz/sx/x rewrite
// decomposes: that of Circuit.unitary.
constexpr double kUnitaryTol = 1e-10;

// Rotations by at most this are left out of the rz/sx/x form: numerical
// noise of the decomposition, not gates. Leaving one out changes no matrix
// entry by more than half its angle.
constexpr double kNegligibleAngle = 1e-12;

// A circuit with the source's sizes and phase and no instructions yet.
Circuit empty_like(const Circuit& c) {
  Circuit out;
  out.n_qubits = c.n_qubits;
  out.n_cbits = c.n_cbits;
  out.global_phase = c.global_phase;
  return out;
}

uint64_t operand(const ApplyGate& g, size_t i) {
  if (i >= g.targets.size()) {
    kivo_common::fatal(kivo_common::fill("{} 의 operand {} 가 없음 (targets {})",
                                         {kivo_core::gate_text(g.gate), std::to_string(i),
                                          kivo_common::list_u64(g.targets)}));
  }
  return g.targets[i];
}

// Appends the CX-basis form of one gate; false for the kinds without one.
bool append_cx_form(Circuit& out, const ApplyGate& g) {
  const double th = g.gate.params[0];
  auto q = [&](size_t i) { return operand(g, i); };
  switch (g.gate.kind) {
    case GateKind::H: case GateKind::X: case GateKind::Y: case GateKind::Z:
    case GateKind::S: case GateKind::Sdg: case GateKind::T: case GateKind::Tdg:
    case GateKind::Sx: case GateKind::Sxdg: case GateKind::Rx: case GateKind::Ry:
    case GateKind::Rz: case GateKind::P: case GateKind::U2: case GateKind::U:
    case GateKind::Id:
      out.add_gate(g.gate, {q(0)});
      return true;
    case GateKind::CNOT:
      out.cx(q(0), q(1));
      return true;
    case GateKind::CZ:
      out.h(q(1)); out.cx(q(0), q(1)); out.h(q(1));
      return true;
    case GateKind::CY:
      out.sdg(q(1)); out.cx(q(0), q(1)); out.s(q(1));
      return true;
    case GateKind::CH:
      out.s(q(1)); out.h(q(1)); out.t(q(1)); out.cx(q(0), q(1));
      out.tdg(q(1)); out.h(q(1)); out.sdg(q(1));
      return true;
    case GateKind::CRx:
      out.h(q(1)); out.rz(q(1), 0.5 * th); out.cx(q(0), q(1));
      out.rz(q(1), th * -0.5); out.cx(q(0), q(1)); out.h(q(1));
      return true;
    case GateKind::CRy:
      out.ry(q(1), 0.5 * th); out.cx(q(0), q(1));
      out.ry(q(1), th * -0.5); out.cx(q(0), q(1));
      return true;
    case GateKind::CRz:
      out.rz(q(1), 0.5 * th); out.cx(q(0), q(1));
      out.rz(q(1), th * -0.5); out.cx(q(0), q(1));
      return true;
    case GateKind::CP:
      out.p(q(0), 0.5 * th); out.cx(q(0), q(1)); out.p(q(1), th * -0.5);
      out.cx(q(0), q(1)); out.p(q(1), 0.5 * th);
      return true;
    case GateKind::SWAP:
      out.cx(q(0), q(1)); out.cx(q(1), q(0)); out.cx(q(0), q(1));
      return true;
    case GateKind::ISwap:
      out.s(q(0)); out.s(q(1)); out.h(q(0)); out.cx(q(0), q(1));
      out.cx(q(1), q(0)); out.h(q(1));
      return true;
    case GateKind::Rxx:
      out.h(q(0)); out.h(q(1)); out.cx(q(0), q(1)); out.rz(q(1), th);
      out.cx(q(0), q(1)); out.h(q(0)); out.h(q(1));
      return true;
    case GateKind::Ryy:
      out.rx(q(0), kHalfPi); out.rx(q(1), kHalfPi); out.cx(q(0), q(1)); out.rz(q(1), th);
      out.cx(q(0), q(1)); out.rx(q(0), -kHalfPi); out.rx(q(1), -kHalfPi);
      return true;
    case GateKind::Rzz:
      out.cx(q(0), q(1)); out.rz(q(1), th); out.cx(q(0), q(1));
      return true;
    case GateKind::Dcx:
      out.cx(q(0), q(1)); out.cx(q(1), q(0));
      return true;
    case GateKind::Rzx:
      out.h(q(1)); out.cx(q(0), q(1)); out.rz(q(1), th); out.cx(q(0), q(1)); out.h(q(1));
      return true;
    case GateKind::Toffoli:
      toffoli(out, q(0), q(1), q(2));
      return true;
    case GateKind::Fredkin:
      out.cx(q(2), q(1)); toffoli(out, q(0), q(1), q(2)); out.cx(q(2), q(1));
      return true;
    case GateKind::CU3: case GateKind::CU: case GateKind::Ecr:
    case GateKind::XxPlusYy: case GateKind::XxMinusYy:
      return false;
  }
  kivo_common::unreachable("gate kind out of range");
}

TranspileError no_cx_form(const Gate& g) {
  return TranspileError{kivo_common::fill(
      "{} 는 CX-basis 직접 분해가 미구현입니다. Python `circuit.unitary(gate.to_matrix(), "
      "qubits, decompose=\"cx\")` (KAK 합성) 을 사용하세요.",
      {kivo_core::gate_text(g)})};
}

// The 2x2 matrix of a one-qubit ApplyUnitary.
std::array<C64, 4> matrix_of(const ApplyUnitary& m) {
  if (m.matrix.size() < 4) kivo_common::fatal("rebase_1q_zsx: 1-큐비트 unitary 의 행렬 원소가 4 개 미만");
  return {m.matrix[0], m.matrix[1], m.matrix[2], m.matrix[3]};
}

// Appends one instruction of a CX-basis circuit in the rz/sx/x basis. A
// one-qubit ApplyUnitary has been checked for unitarity before.
void append_zsx_form(Circuit& out, Instruction&& ins) {
  if (const auto* g = ins.get_if<ApplyGate>(); g != nullptr && g->targets.size() == 1) {
    rebase_1q_zsx(out, kivo_core::matrix_2x2<double>(g->gate), g->targets[0]);
  } else if (const auto* m = ins.get_if<ApplyUnitary>(); m != nullptr && m->targets.size() == 1) {
    rebase_1q_zsx(out, matrix_of(*m), m->targets[0]);
  } else {
    out.instructions.push_back(std::move(ins));
  }
}

// The refusal of a one-qubit ApplyUnitary at top-level position `index`
// whose matrix is not unitary: the rz/sx/x form of such a matrix would be
// some unrelated unitary.
TranspileError not_unitary(size_t index, const Instruction& ins,
                           const validate::UnitarityError& e) {
  return TranspileError{kivo_common::fill(
      "instructions[{}] {} 의 행렬은 유니터리가 아니어서 rz/sx/x 로 분해할 수 없습니다: {}",
      {std::to_string(index), kivo_simulator::instruction_text(ins), e.text()})};
}

}  // namespace

std::string TranspileError::text() const { return "CX-basis transpile 실패: " + message; }

void toffoli(Circuit& c, uint64_t c1, uint64_t c2, uint64_t t) {
  c.h(t);
  c.cx(c2, t);
  c.tdg(t);
  c.cx(c1, t);
  c.t(t);
  c.cx(c2, t);
  c.tdg(t);
  c.cx(c1, t);
  c.t(c2);
  c.t(t);
  c.h(t);
  c.cx(c1, c2);
  c.t(c1);
  c.tdg(c2);
  c.cx(c1, c2);
}

TranspileResult transpile_to_cx_basis(const Circuit& circuit) {
  Circuit out = empty_like(circuit);
  out.instructions.reserve(circuit.instructions.size());
  for (const Instruction& ins : circuit.instructions) {
    const auto* g = ins.get_if<ApplyGate>();
    if (g == nullptr) {
      out.instructions.push_back(ins);
      continue;
    }
    if (!append_cx_form(out, *g)) return TranspileResult::err(no_cx_form(g->gate));
  }
  return out;
}

void rebase_1q_zsx(Circuit& c, const std::array<C64, 4>& u, uint64_t q) {
  const decompose::Zyz z = decompose::decompose_unitary_zyz(u);
  c.global_phase = kivo_core::add_phase(c.global_phase, z.alpha);
  double a;
  if (std::abs(z.theta) < kNegligibleAngle) {
    a = z.phi + z.lambda;
  } else {
    // Rz(phi)·Ry(theta)·Rz(lambda) = Rz(phi)·X·Sx·Rz(theta)·Sx·Rz(lambda).
    if (std::abs(z.lambda) > kNegligibleAngle) c.rz(q, z.lambda);
    c.sx(q);
    c.rz(q, z.theta);
    c.sx(q);
    c.x(q);
    a = z.phi;
  }
  if (std::abs(a) > kNegligibleAngle) c.rz(q, a);
}

// The CX-basis rewrite and the rz/sx/x rewrite of its output, made together
// one source instruction at a time: the same instructions, in the same order
// and with the same phase additions, without the whole intermediate circuit.
// The first instruction without an rz/sx/x form, in source order, fails the
// call: a gate without a CX-basis form or a one-qubit ApplyUnitary whose
// matrix is not unitary.
TranspileResult transpile_to_ibm_basis(const Circuit& circuit) {
  Circuit out = empty_like(circuit);
  out.instructions.reserve(circuit.instructions.size());
  Circuit cx = empty_like(circuit);  // the CX-basis form of one gate
  for (size_t i = 0; i < circuit.instructions.size(); ++i) {
    const Instruction& ins = circuit.instructions[i];
    const auto* g = ins.get_if<ApplyGate>();
    if (g == nullptr) {
      if (const auto* m = ins.get_if<ApplyUnitary>(); m != nullptr && m->targets.size() == 1) {
        if (auto e = validate::is_unitary_2x2(matrix_of(*m), kUnitaryTol)) {
          return TranspileResult::err(not_unitary(i, ins, *e));
        }
      }
      append_zsx_form(out, Instruction(ins));
      continue;
    }
    cx.instructions.clear();
    if (!append_cx_form(cx, *g)) return TranspileResult::err(no_cx_form(g->gate));
    for (Instruction& part : cx.instructions) append_zsx_form(out, std::move(part));
  }
  return out;
}

}  // namespace kivo_transpiler::basis
