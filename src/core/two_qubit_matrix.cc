/*
 * Supplies the fixed 4x4 matrix of each two-qubit gate kind that has_matrix_4x4 accepts.
 * matrix_f64 builds the row-major matrix in double precision from the half-angle of params[0].
 * matrix_4x4 then rounds it entry by entry to the requested precision. Any other kind ends in
 * unreachable, so has_matrix_4x4 lets callers test a kind first.
 */
#include "core/two_qubit_matrix.h"

#include <cmath>
#include <string>

#include "common/error.h"

namespace kivo_core {
namespace {

using M4 = std::array<C64, 16>;

constexpr double kR = 0.7071067811865476;  // 1/sqrt(2)

M4 matrix_f64(const Gate& g) {
  const double theta = g.params[0];
  // Half-angle example: theta = pi gives c = 0 and s = 1, so Rzz becomes diag(-i, i, i, -i).
  const double c = std::cos(theta * 0.5), s = std::sin(theta * 0.5);
  const C64 o(0, 0), l(1, 0), i(0, 1);
  const C64 cc(c, 0), mis(0, -s), pis(0, s);
  switch (g.kind) {
    case GateKind::CZ:
      return {l, o, o, o, o, l, o, o, o, o, l, o, o, o, o, C64(-1, 0)};
    // Row 1 has its 1 in column 2 and row 2 in column 1, so the |01> and |10> amplitudes trade
    // places.
    case GateKind::SWAP:
      return {l, o, o, o, o, o, l, o, o, l, o, o, o, o, o, l};
    case GateKind::ISwap:
      return {l, o, o, o, o, o, i, o, o, i, o, o, o, o, o, l};
    case GateKind::Rxx:
      return {cc, o, o, mis, o, cc, mis, o, o, mis, cc, o, mis, o, o, cc};
    case GateKind::Ryy:
      return {cc, o, o, pis, o, cc, mis, o, o, mis, cc, o, pis, o, o, cc};
    // Indices 0 and 3, where both targets agree, get c - is; indices 1 and 2 get c + is.
    case GateKind::Rzz: {
      const C64 minus(c, -s), plus(c, s);
      return {minus, o, o, o, o, plus, o, o, o, o, plus, o, o, o, o, minus};
    }
    case GateKind::Dcx:
      return {l, o, o, o, o, o, o, l, o, l, o, o, o, o, l, o};
    case GateKind::Ecr: {
      const C64 r(kR, 0), ir(0, kR), mir(0, -kR);
      return {o, r, o, ir, r, o, mir, o, o, ir, o, r, mir, o, r, o};
    }
    // Each input couples to the index with bit 1 (the second target) flipped. The coupling is -is
    // where bit 0 is 0 and +is where bit 0 is 1.
    case GateKind::Rzx:
      return {cc, o, mis, o, o, cc, o, pis, mis, o, cc, o, o, pis, o, cc};
    case GateKind::XxPlusYy:
      return {l, o, o, o, o, cc, mis, o, o, mis, cc, o, o, o, o, l};
    case GateKind::XxMinusYy:
      return {cc, o, o, mis, o, l, o, o, o, o, l, o, mis, o, o, cc};
    default: {
      std::string detail = "matrix_4x4 has no 4x4 matrix for gate kind ";
      detail += gate_kind_name(g.kind);
      kivo_common::unreachable(detail);
    }
  }
}

}  // namespace

// Must list exactly the cases matrix_f64 handles; a kind reported true but missing there would
// reach unreachable.
bool has_matrix_4x4(GateKind k) {
  switch (k) {
    case GateKind::CZ:
    case GateKind::SWAP:
    case GateKind::ISwap:
    case GateKind::Rxx:
    case GateKind::Ryy:
    case GateKind::Rzz:
    case GateKind::Dcx:
    case GateKind::Ecr:
    case GateKind::Rzx:
    case GateKind::XxPlusYy:
    case GateKind::XxMinusYy:
      return true;
    default:
      return false;
  }
}

template <class F>
std::array<std::complex<F>, 16> matrix_4x4(const Gate& g) {
  // The entries are always computed in double and only then narrowed, so the float matrix never
  // comes from float cos and sin.
  const M4 m = matrix_f64(g);
  std::array<std::complex<F>, 16> out;
  for (size_t k = 0; k < 16; ++k) {
    out[k] = std::complex<F>(static_cast<F>(m[k].real()), static_cast<F>(m[k].imag()));
  }
  return out;
}

template std::array<C32, 16> matrix_4x4<float>(const Gate& g);
template std::array<C64, 16> matrix_4x4<double>(const Gate& g);

}  // namespace kivo_core
