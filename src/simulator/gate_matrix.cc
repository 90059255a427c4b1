/*
 * Builds the dense row-major matrix of any gate kind and tests a matrix for exact diagonality.
 * gate_matrix checks the cases in a fixed order: the one-qubit table, then the 4x4 table, then the
 * two three-qubit permutations. Any remaining kind is treated as controlled, and its 2x2 block
 * from controlled_block is placed into a 4x4 identity.
 */
#include "simulator/gate_matrix.h"

#include <array>
#include <cmath>

#include "common/error.h"
#include "core/two_qubit_matrix.h"

namespace kivo_simulator {
namespace {

using kivo_core::GateKind;

// Plain complex product (no special recovery of infinities).
inline C64 mul(C64 a, C64 b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// Copies only as many parameters as `kind` takes. A CU (four parameters) turned into U keeps θ, φ
// and λ, and leaves γ in params[3] for the caller.
Gate with_kind(GateKind kind, const Gate& params_from) {
  Gate g;
  g.kind = kind;
  for (size_t i = 0; i < kivo_core::gate_param_count(kind); ++i) g.params[i] = params_from.params[i];
  return g;
}

// The 2x2 block a controlled kind applies where its control is 1.
std::array<C64, 4> controlled_block(const Gate& g) {
  switch (g.kind) {
    case GateKind::CNOT: return kivo_core::matrix_2x2<double>(Gate{GateKind::X, {}});
    case GateKind::CY: return kivo_core::matrix_2x2<double>(Gate{GateKind::Y, {}});
    case GateKind::CH: return kivo_core::matrix_2x2<double>(Gate{GateKind::H, {}});
    case GateKind::CRx: return kivo_core::matrix_2x2<double>(with_kind(GateKind::Rx, g));
    case GateKind::CRy: return kivo_core::matrix_2x2<double>(with_kind(GateKind::Ry, g));
    case GateKind::CRz: return kivo_core::matrix_2x2<double>(with_kind(GateKind::Rz, g));
    case GateKind::CP: return kivo_core::matrix_2x2<double>(with_kind(GateKind::P, g));
    case GateKind::CU3: return kivo_core::matrix_2x2<double>(with_kind(GateKind::U, g));
    case GateKind::CU: {
      auto m = kivo_core::matrix_2x2<double>(with_kind(GateKind::U, g));
      const C64 phase(std::cos(g.params[3]), std::sin(g.params[3]));
      // γ scales every entry of the block, not only one row: with γ = π the block becomes −U.
      for (auto& z : m) z = mul(z, phase);
      return m;
    }
    default:
      kivo_common::unreachable("gate_matrix: controlled_block called with a kind that has no 2x2 block");
  }
}

std::vector<C64> identity(size_t d) {
  std::vector<C64> m(d * d);
  for (size_t i = 0; i < d; ++i) m[i * d + i] = 1.0;
  return m;
}

}  // namespace

std::vector<C64> gate_matrix(const Gate& g) {
  if (kivo_core::is_one_qubit(g.kind)) {
    const auto m = kivo_core::matrix_2x2<double>(g);
    return {m.begin(), m.end()};
  }
  if (kivo_core::has_matrix_4x4(g.kind)) {
    const auto m = kivo_core::matrix_4x4<double>(g);
    return {m.begin(), m.end()};
  }
  if (g.kind == GateKind::Toffoli || g.kind == GateKind::Fredkin) {
    // Toffoli flips bit 2 where bits 0 and 1 are set (3 <-> 7); Fredkin
    // exchanges bits 1 and 2 where bit 0 is set (3 <-> 5).
    std::vector<C64> m = identity(8);
    const size_t other = g.kind == GateKind::Toffoli ? 7 : 5;
    // Zeroing the two diagonal entries and setting the two crossing ones turns the identity into a
    // swap of two basis states; the other six stay fixed.
    m[3 * 8 + 3] = m[other * 8 + other] = 0.0;
    m[3 * 8 + other] = m[other * 8 + 3] = 1.0;
    return m;
  }
  // Controlled kinds: control = bit 0, so the block acts on rows and
  // columns 1 and 3.
  const auto b = controlled_block(g);
  std::vector<C64> m = identity(4);
  // For CNOT the X block gives m[1][3] = m[3][1] = 1 and zeros at [1][1] and [3][3], so |01> and
  // |11> trade places.
  m[1 * 4 + 1] = b[0];
  m[1 * 4 + 3] = b[1];
  m[3 * 4 + 1] = b[2];
  m[3 * 4 + 3] = b[3];
  return m;
}

bool is_diagonal_matrix(const C64* m, size_t d) {
  for (size_t r = 0; r < d; ++r)
    for (size_t c = 0; c < d; ++c)
      if (r != c && m[r * d + c] != C64(0.0, 0.0)) return false;
  return true;
}

}  // namespace kivo_simulator
