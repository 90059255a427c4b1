/*
 * Describes every gate kind through one table indexed by the kind's enum value, from which the
 * name, export name, parameter count and operand count are all read, and builds the
 * double-precision matrix of each one-qubit kind from its parameters. Gate::make checks the
 * parameter count against that table before filling the slots. matrix_2x2 rounds the double matrix
 * entry by entry to the requested precision, and gate_text prints the name followed by the used
 * parameters. A lookup outside the table, or a matrix asked of a multi-qubit kind, ends in
 * FatalError.
 */
#include "core/gates.h"

#include <cmath>
#include <string>

#include "common/error.h"
#include "common/fmt.h"
#include "core/angles.h"

namespace kivo_core {
namespace {

// One row per kind: n_params is how many leading slots of Gate::params the kind reads, n_qubits
// how many operands it takes.
struct KindInfo {
  std::string_view name;
  std::string_view export_name;
  uint8_t n_params;
  uint8_t n_qubits;
};

// Each row sits at the index of its GateKind value, so this order must follow the enum exactly;
// moving a kind in one but not the other silently swaps names and counts.
constexpr KindInfo kKinds[kGateKindCount] = {
    {"H", "h", 0, 1},           {"X", "x", 0, 1},
    {"Y", "y", 0, 1},           {"Z", "z", 0, 1},
    {"S", "s", 0, 1},           {"Sdg", "sdg", 0, 1},
    {"T", "t", 0, 1},           {"Tdg", "tdg", 0, 1},
    {"Sx", "sx", 0, 1},         {"Sxdg", "sxdg", 0, 1},
    {"Rx", "rx", 1, 1},         {"Ry", "ry", 1, 1},
    {"Rz", "rz", 1, 1},         {"P", "p", 1, 1},
    {"U2", "u2", 2, 1},         {"U", "u", 3, 1},
    {"Id", "id", 0, 1},         {"CNOT", "cx", 0, 2},
    {"CZ", "cz", 0, 2},         {"CY", "cy", 0, 2},
    {"CH", "ch", 0, 2},         {"CRx", "crx", 1, 2},
    {"CRy", "cry", 1, 2},       {"CRz", "crz", 1, 2},
    {"CP", "cp", 1, 2},         {"CU3", "cu3", 3, 2},
    {"CU", "cu", 4, 2},         {"SWAP", "swap", 0, 2},
    {"ISwap", "iswap", 0, 2},   {"Rxx", "rxx", 1, 2},
    {"Ryy", "ryy", 1, 2},       {"Rzz", "rzz", 1, 2},
    {"Dcx", "dcx", 0, 2},       {"Ecr", "ecr", 0, 2},
    {"Rzx", "rzx", 1, 2},       {"XxPlusYy", "xx_plus_yy", 1, 2},
    {"XxMinusYy", "xx_minus_yy", 1, 2},
    {"Toffoli", "ccx", 0, 3},   {"Fredkin", "cswap", 0, 3},
};

const KindInfo& info(GateKind k) {
  const size_t i = static_cast<size_t>(k);
  // A GateKind cast from an out-of-range byte stops here instead of reading past the table; the
  // message carries the raw index.
  if (i >= kGateKindCount) {
    kivo_common::fatal("GateKind: 알 수 없는 종류 " + std::to_string(i));
  }
  return kKinds[i];
}

using M2 = std::array<C64, 4>;

// Double-precision matrix of a one-qubit kind.
M2 matrix_f64(const Gate& g) {
  // r is the Hadamard entry, the 1/√2 the test reference scales H by; T, Tdg and U2 reuse it, so
  // T's phase entry is (r, r).
  constexpr double r = 0.7071067811865476;
  const double* a = g.params.data();
  switch (g.kind) {
    case GateKind::H: return {C64(r, 0), C64(r, 0), C64(r, 0), C64(-r, 0)};
    case GateKind::X: return {C64(0, 0), C64(1, 0), C64(1, 0), C64(0, 0)};
    case GateKind::Y: return {C64(0, 0), C64(0, -1), C64(0, 1), C64(0, 0)};
    case GateKind::Z: return {C64(1, 0), C64(0, 0), C64(0, 0), C64(-1, 0)};
    case GateKind::S: return {C64(1, 0), C64(0, 0), C64(0, 0), C64(0, 1)};
    case GateKind::Sdg: return {C64(1, 0), C64(0, 0), C64(0, 0), C64(0, -1)};
    case GateKind::T: return {C64(1, 0), C64(0, 0), C64(0, 0), C64(r, r)};
    case GateKind::Tdg: return {C64(1, 0), C64(0, 0), C64(0, 0), C64(r, -r)};
    case GateKind::Sx:
      return {C64(0.5, 0.5), C64(0.5, -0.5), C64(0.5, -0.5), C64(0.5, 0.5)};
    case GateKind::Sxdg:
      return {C64(0.5, -0.5), C64(0.5, 0.5), C64(0.5, 0.5), C64(0.5, -0.5)};
    case GateKind::Rx: {
      // Rounded values are not snapped: for θ = π the double cosine of π/2 stays a small nonzero
      // rather than 0.
      const double c = std::cos(a[0] * 0.5), s = std::sin(a[0] * 0.5);
      return {C64(c, 0), C64(0, -s), C64(0, -s), C64(c, 0)};
    }
    case GateKind::Ry: {
      const double c = std::cos(a[0] * 0.5), s = std::sin(a[0] * 0.5);
      return {C64(c, 0), C64(-s, 0), C64(s, 0), C64(c, 0)};
    }
    case GateKind::Rz: {
      // Rz is diag(e^{-iθ/2}, e^{iθ/2}); at θ = 0 the first entry gets sin(-0.0) = -0.0, which
      // compares equal to 0, so Rz(0) equals the identity.
      const double lo = -0.5 * a[0], hi = 0.5 * a[0];
      return {C64(std::cos(lo), std::sin(lo)), C64(0, 0), C64(0, 0),
              C64(std::cos(hi), std::sin(hi))};
    }
    case GateKind::P:
      return {C64(1, 0), C64(0, 0), C64(0, 0), C64(std::cos(a[0]), std::sin(a[0]))};
    // The last entry's phase e^{i(phi + lambda)}: from the cosine and sine
    // of the sum, or, where that sum rounds beyond rounding (large angles),
    // as the product of the other two exponentials.
    case GateKind::U2: {
      const double phi = a[0], lam = a[1];
      const double cl = std::cos(lam), sl = std::sin(lam);
      const double cp = std::cos(phi), sp = std::sin(phi);
      const C64 e = exp_i_sum(phi, lam, C64(cp, sp), C64(cl, sl));
      const double cs = e.real(), ss = e.imag();
      // U2 is U with θ = π/2, where the cosine and sine of π/4 both become r: entries r,
      // −r·e^{iλ}, r·e^{iφ}, r·e^{i(φ+λ)}.
      return {C64(r, 0), C64(-r * cl, -r * sl), C64(r * cp, r * sp), C64(r * cs, r * ss)};
    }
    case GateKind::U: {
      // θ enters only through its half angle, so a NaN θ makes c and s NaN in all four entries,
      // while a non-finite φ or λ reaches only the entries built from it.
      const double c = std::cos(a[0] * 0.5), s = std::sin(a[0] * 0.5);
      const double phi = a[1], lam = a[2];
      const double cl = std::cos(lam), sl = std::sin(lam);
      const double cp = std::cos(phi), sp = std::sin(phi);
      const C64 e = exp_i_sum(phi, lam, C64(cp, sp), C64(cl, sl));
      const double cs = e.real(), ss = e.imag();
      return {C64(c, 0), C64(-s * cl, -s * sl), C64(s * cp, s * sp), C64(c * cs, c * ss)};
    }
    case GateKind::Id: return {C64(1, 0), C64(0, 0), C64(0, 0), C64(1, 0)};
    // Kinds 17..38 all end here, so this function never produces a two- or three-qubit matrix.
    default:
      kivo_common::fatal("matrix_2x2는 단일 큐비트 게이트에만 사용 가능");
  }
}

}  // namespace

size_t gate_param_count(GateKind k) { return info(k).n_params; }
size_t gate_qubit_count(GateKind k) { return info(k).n_qubits; }
std::string_view gate_kind_name(GateKind k) { return info(k).name; }
std::string_view gate_export_name(GateKind k) { return info(k).export_name; }

Gate Gate::make(GateKind kind, std::initializer_list<double> ps) {
  const size_t want = gate_param_count(kind);
  // The count must match exactly: Rx with none, H with one and U with two all fail.
  if (ps.size() != want) {
    kivo_common::fatal(kivo_common::fill(
        "Gate::make: {} 는 파라미터 {}개가 필요함 (got {})",
        {gate_kind_name(kind), std::to_string(want), std::to_string(ps.size())}));
  }
  // The default member initialiser leaves the slots past the given parameters at 0.
  Gate g;
  g.kind = kind;
  size_t i = 0;
  for (double p : ps) g.params[i++] = p;
  return g;
}

template <class F>
std::array<std::complex<F>, 4> matrix_2x2(const Gate& g) {
  const M2 m = matrix_f64(g);
  std::array<std::complex<F>, 4> out;
  for (size_t i = 0; i < 4; ++i) {
    // Each component is cast on its own, so the float matrix is the double one rounded, NaN and
    // infinities included, not a recomputation in float.
    out[i] = std::complex<F>(static_cast<F>(m[i].real()), static_cast<F>(m[i].imag()));
  }
  return out;
}

// Only these two precisions are instantiated; any other F fails to link.
template std::array<C32, 4> matrix_2x2<float>(const Gate& g);
template std::array<C64, 4> matrix_2x2<double>(const Gate& g);

std::string gate_text(const Gate& g) {
  std::string out(gate_kind_name(g.kind));
  const size_t n = gate_param_count(g.kind);
  // A parameterless kind prints its bare name; otherwise each used slot goes through debug_f64, so
  // Rx with 0.5 gives Rx(0.5).
  if (n == 0) return out;
  out += '(';
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += kivo_common::debug_f64(g.params[i]);
  }
  out += ')';
  return out;
}

}  // namespace kivo_core
