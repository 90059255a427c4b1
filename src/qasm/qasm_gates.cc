/*
 * Maps the built-in OpenQASM gate names to instructions appended to a Circuit. find_library_gate
 * resolves a name to an index into kLibrary, and check_library_gate validates the parameter and
 * qubit counts against that row. emit then switches on the row's Op to append either one builder
 * call or a fixed sequence of u, cx, rz, ry and similar calls. apply_named_gate chains these steps
 * after first refusing repeated operands. library_gate_size reports in advance how many
 * instructions emit will append, so it must change together with emit.
 */
#include "qasm/qasm_gates.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/fmt.h"
#include "core/angles.h"
#include "qasm/qasm_error.h"

namespace kivo_qasm {
namespace {

using kivo_common::fill;
using kivo_simulator::Circuit;

constexpr double kHalfPi = 1.5707963267948966;
constexpr double kQuarterPi = 0.7853981633974483;

// Several names share one Op (u, U, u3; p, phase, u1; id, u0; cp, cu1), so only the table row
// tells them apart.
enum class Op : uint8_t {
  H, X, Y, Z, S, T, Sdg, Tdg, Id, U, U2, P, Rx, Ry, Rz, Sx, Sxdg, GPhase,
  Cx, Cz, Cy, Ch, Crx, Cry, Crz, Cp, Cu3, Cu, Swap, ISwap, Dcx, Ecr,
  Rxx, Ryy, Rzz, Rzx, XxPlusYy, XxMinusYy, Ccx, Cswap, Rccx,
};

// The parameter count is left unchecked; emit never reads parameters for the Ops of these rows.
constexpr int kAny = -1;

struct LibGate {
  std::string_view name;
  Op op;
  int n_params;              // kAny: any number, ignored
  uint8_t n_qubits;
  std::string_view report;   // name in error values; empty: the name as given
};

// The 50 library names. Lookup compares lengths first, so a name is
// compared in full only with the few names of its length.
constexpr LibGate kLibrary[] = {
    {"h", Op::H, kAny, 1, {}},          {"x", Op::X, kAny, 1, {}},
    {"y", Op::Y, kAny, 1, {}},          {"z", Op::Z, kAny, 1, {}},
    {"s", Op::S, kAny, 1, {}},          {"t", Op::T, kAny, 1, {}},
    {"sdg", Op::Sdg, kAny, 1, {}},      {"tdg", Op::Tdg, kAny, 1, {}},
    {"id", Op::Id, kAny, 1, {}},        {"u0", Op::Id, kAny, 1, {}},
    {"U", Op::U, 3, 1, {}},             {"u", Op::U, 3, 1, {}},
    {"u3", Op::U, 3, 1, {}},            {"u2", Op::U2, 2, 1, {}},
    {"p", Op::P, 1, 1, {}},             {"phase", Op::P, 1, 1, {}},
    {"u1", Op::P, 1, 1, {}},            {"rx", Op::Rx, 1, 1, {}},
    {"ry", Op::Ry, 1, 1, {}},           {"rz", Op::Rz, 1, 1, {}},
    {"sx", Op::Sx, 0, 1, {}},           {"sxdg", Op::Sxdg, 0, 1, {}},
    {"gphase", Op::GPhase, 1, 0, {}},   {"cx", Op::Cx, 0, 2, {}},
    {"CX", Op::Cx, 0, 2, "cx"},         {"cz", Op::Cz, 0, 2, {}},
    {"cy", Op::Cy, 0, 2, {}},           {"ch", Op::Ch, 0, 2, {}},
    {"crx", Op::Crx, 1, 2, {}},         {"cry", Op::Cry, 1, 2, {}},
    {"crz", Op::Crz, 1, 2, {}},         {"cp", Op::Cp, 1, 2, {}},
    {"cu1", Op::Cp, 1, 2, {}},          {"cu3", Op::Cu3, 3, 2, {}},
    {"cu", Op::Cu, 4, 2, {}},           {"swap", Op::Swap, 0, 2, {}},
    {"iswap", Op::ISwap, 0, 2, {}},     {"dcx", Op::Dcx, 0, 2, {}},
    {"ecr", Op::Ecr, 0, 2, {}},         {"rxx", Op::Rxx, 1, 2, {}},
    {"ryy", Op::Ryy, 1, 2, {}},         {"rzz", Op::Rzz, 1, 2, {}},
    {"rzx", Op::Rzx, 1, 2, {}},         {"xx_plus_yy", Op::XxPlusYy, 1, 2, {}},
    {"xx_minus_yy", Op::XxMinusYy, 1, 2, {}},
    {"ccx", Op::Ccx, 0, 3, {}},         {"toffoli", Op::Ccx, 0, 3, "ccx"},
    {"cswap", Op::Cswap, 0, 3, {}},     {"fredkin", Op::Cswap, 0, 3, "cswap"},
    {"rccx", Op::Rccx, 0, 3, {}},
};
// Indices are returned as uint8_t, and this size fits in one.
static_assert(std::size(kLibrary) == 50);

// Reads p and q without bounds checks, so check_library_gate must have passed first. A change to a
// case's instruction count must also be made in library_gate_size.
void emit(Circuit& c, Op op, const double* p, const uint64_t* q) {
  switch (op) {
    case Op::H: c.h(q[0]); return;
    case Op::X: c.x(q[0]); return;
    case Op::Y: c.y(q[0]); return;
    case Op::Z: c.z(q[0]); return;
    case Op::S: c.s(q[0]); return;
    case Op::T: c.t(q[0]); return;
    case Op::Sdg: c.sdg(q[0]); return;
    case Op::Tdg: c.tdg(q[0]); return;
    case Op::Id: c.id(q[0]); return;
    case Op::U: c.u(q[0], p[0], p[1], p[2]); return;
    // u2 is u with θ fixed at π/2; its two parameters become φ and λ.
    case Op::U2: c.u(q[0], kHalfPi, p[0], p[1]); return;
    case Op::P: c.u(q[0], 0, 0, p[0]); return;
    case Op::Rx: c.rx(q[0], p[0]); return;
    case Op::Ry: c.ry(q[0], p[0]); return;
    case Op::Rz: c.rz(q[0], p[0]); return;
    // One rx instruction plus π/4 of global phase, which is not an instruction.
    case Op::Sx:
      c.rx(q[0], kHalfPi);
      c.global_phase = kivo_core::add_phase(c.global_phase, kQuarterPi);
      return;
    case Op::Sxdg:
      c.rx(q[0], -kHalfPi);
      c.global_phase = kivo_core::add_phase(c.global_phase, -kQuarterPi);
      return;
    // Appends nothing; the angle only adds to the global phase.
    case Op::GPhase: c.global_phase = kivo_core::add_phase(c.global_phase, p[0]); return;
    case Op::Cx: c.cx(q[0], q[1]); return;
    case Op::Cz: c.cz(q[0], q[1]); return;
    case Op::Cy:
      c.sdg(q[1]);
      c.cx(q[0], q[1]);
      c.s(q[1]);
      return;
    case Op::Ch:
      c.s(q[1]);
      c.h(q[1]);
      c.t(q[1]);
      c.cx(q[0], q[1]);
      c.tdg(q[1]);
      c.h(q[1]);
      c.sdg(q[1]);
      return;
    case Op::Crx:
      c.u(q[1], 0, 0, kHalfPi);
      c.cx(q[0], q[1]);
      c.u(q[1], -p[0] / 2, 0, 0);
      c.cx(q[0], q[1]);
      c.u(q[1], p[0] / 2, -kHalfPi, 0);
      return;
    case Op::Cry:
      c.ry(q[1], p[0] / 2);
      c.cx(q[0], q[1]);
      c.ry(q[1], -p[0] / 2);
      c.cx(q[0], q[1]);
      return;
    // With operands {2, 0} and angle 0.5, this appends rz(0.25) on qubit 0, a CNOT, rz(-0.25), and
    // a CNOT.
    case Op::Crz:
      c.rz(q[1], p[0] / 2);
      c.cx(q[0], q[1]);
      c.rz(q[1], -p[0] / 2);
      c.cx(q[0], q[1]);
      return;
    // Half-angle phases around two CNOTs, five instructions in all; cu1 lands here too.
    case Op::Cp:
      c.u(q[0], 0, 0, p[0] / 2);
      c.cx(q[0], q[1]);
      c.u(q[1], 0, 0, -p[0] / 2);
      c.cx(q[0], q[1]);
      c.u(q[1], 0, 0, p[0] / 2);
      return;
    case Op::Cu3: apply_cu3(c, q[0], q[1], p[0], p[1], p[2]); return;
    // The fourth parameter is a phase on the control, applied before the six cu3 instructions,
    // seven in all.
    case Op::Cu:
      c.u(q[0], 0, 0, p[3]);
      apply_cu3(c, q[0], q[1], p[0], p[1], p[2]);
      return;
    case Op::Swap: c.swap(q[0], q[1]); return;
    case Op::ISwap: c.iswap(q[0], q[1]); return;
    case Op::Dcx: c.dcx(q[0], q[1]); return;
    case Op::Ecr: c.ecr(q[0], q[1]); return;
    case Op::Rxx: c.rxx(q[0], q[1], p[0]); return;
    case Op::Ryy: c.ryy(q[0], q[1], p[0]); return;
    case Op::Rzz: c.rzz(q[0], q[1], p[0]); return;
    case Op::Rzx: c.rzx(q[0], q[1], p[0]); return;
    case Op::XxPlusYy: c.xx_plus_yy(q[0], q[1], p[0]); return;
    case Op::XxMinusYy: c.xx_minus_yy(q[0], q[1], p[0]); return;
    case Op::Ccx: c.ccx(q[0], q[1], q[2]); return;
    case Op::Cswap: c.cswap(q[0], q[1], q[2]); return;
    case Op::Rccx:
      c.h(q[2]);
      c.t(q[2]);
      c.cx(q[1], q[2]);
      c.tdg(q[2]);
      c.cx(q[0], q[2]);
      c.t(q[2]);
      c.cx(q[1], q[2]);
      c.tdg(q[2]);
      c.h(q[2]);
      return;
  }
}

}  // namespace

// Compares pairwise up to 16 operands, with no allocation; longer lists sort a copy, leaving the
// input untouched. Zero or one operand is never repeated.
bool has_repeated_operand(const uint64_t* qubits, size_t n) {
  if (n <= 16) {
    for (size_t i = 0; i < n; ++i)
      for (size_t j = i + 1; j < n; ++j)
        if (qubits[i] == qubits[j]) return true;
    return false;
  }
  std::vector<uint64_t> sorted(qubits, qubits + n);
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

// Appends six instructions: phases s on the control and d on the target, then two CNOTs around
// target rotations. For φ = 0.2 and λ = 0.4, s = 0.2 + 0.1 = 0.3 and d = 0.2 - 0.1 = 0.1.
void apply_cu3(Circuit& c, uint64_t control, uint64_t target, double theta, double phi,
               double lambda) {
  // The half-sums (lambda ± phi)/2, as lambda/2 ± phi/2 so that they cannot
  // overflow. Only phi and lambda modulo 2π matter: where a half-sum is not
  // exact to rounding (large angles, whose sums lose whole turns), both
  // angles are wrapped to [-π, π] first.
  auto half_sums = [&] {
    // Captures phi and lambda by reference, so the call after wrapping sees the wrapped angles.
    return std::pair{kivo_core::exact_angle_sum(lambda * 0.5, phi * 0.5),
                     kivo_core::exact_angle_sum(lambda * 0.5, -(phi * 0.5))};
  };
  auto [sum, diff] = half_sums();
  // Wraps and recomputes once, and only for finite angles with a half-sum missing.
  if ((!sum || !diff) && std::isfinite(phi) && std::isfinite(lambda)) {
    phi = kivo_core::wrap_angle_2pi(phi);
    lambda = kivo_core::wrap_angle_2pi(lambda);
    std::tie(sum, diff) = half_sums();
  }
  // Not finite angles: the same sums, not finite either.
  const double s = sum ? *sum : lambda * 0.5 + phi * 0.5;
  const double d = diff ? *diff : lambda * 0.5 - phi * 0.5;
  c.u(control, 0, 0, s);
  c.u(target, 0, 0, d);
  c.cx(control, target);
  c.u(target, -theta / 2, 0, -s);
  c.cx(control, target);
  c.u(target, theta / 2, phi, 0);
}

// 11 is the length of the longest row, xx_minus_yy. Length and first character are compared before
// the full name; matching is case-sensitive, so H and Cx are not found.
std::optional<uint8_t> find_library_gate(std::string_view name) {
  if (name.empty() || name.size() > 11) return std::nullopt;
  for (size_t i = 0; i < std::size(kLibrary); ++i) {
    const std::string_view n = kLibrary[i].name;
    if (n.size() == name.size() && n[0] == name[0] && n == name) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

// Must match emit case by case. Every other Op appends one instruction, sx and sxdg included,
// since their phase is not an instruction.
size_t library_gate_size(uint8_t index) {
  switch (kLibrary[index].op) {
    case Op::GPhase: return 0;
    case Op::Cy: return 3;
    case Op::Ch: return 7;
    case Op::Crx: return 5;
    case Op::Cry: return 4;
    case Op::Crz: return 4;
    case Op::Cp: return 5;
    case Op::Cu3: return 6;
    case Op::Cu: return 7;
    case Op::Rccx: return 9;
    default: return 1;
  }
}

void check_library_gate(uint8_t index, std::string_view name, size_t n_params, size_t n_qubits,
                        uint64_t line, uint64_t col) {
  const LibGate& g = kLibrary[index];
  // CX, toffoli and fredkin report cx, ccx and cswap; other names are reported as written.
  const std::string_view report = g.report.empty() ? name : g.report;
  // Parameters are checked first, so a call wrong in both counts reports the parameters; kAny rows
  // skip this check.
  if (g.n_params != kAny && n_params != static_cast<size_t>(g.n_params)) {
    throw QasmError::lower(fill("qasm gate '{}' at line {}:{} expected {} parameters, got {}",
                                {report, std::to_string(line), std::to_string(col),
                                 std::to_string(g.n_params), std::to_string(n_params)}));
  }
  if (n_qubits != g.n_qubits)
    throw QasmError::gate_arity(std::string(report), line, col, g.n_qubits, n_qubits);
}

void apply_library_gate(Circuit& c, uint8_t index, std::string_view name, const double* params,
                        size_t n_params, const uint64_t* qubits, size_t n_qubits, uint64_t line,
                        uint64_t col) {
  // Checks come before emit, so a failing call throws before anything is appended.
  check_library_gate(index, name, n_params, n_qubits, line, col);
  emit(c, kLibrary[index].op, params, qubits);
}

bool apply_named_gate(Circuit& c, std::string_view name, const double* params, size_t n_params,
                      const uint64_t* qubits, size_t n_qubits, uint64_t line, uint64_t col) {
  // Runs before the lookup, so duplicates throw even for unknown or user-defined names instead of
  // returning false.
  if (has_repeated_operand(qubits, n_qubits)) {
    throw QasmError::duplicate_qubit_operands(std::string(name), line, col,
                                              std::vector<uint64_t>(qubits, qubits + n_qubits));
  }
  const std::optional<uint8_t> index = find_library_gate(name);
  if (!index) return false;
  apply_library_gate(c, *index, name, params, n_params, qubits, n_qubits, line, col);
  return true;
}

}  // namespace kivo_qasm
