// The closed gate vocabulary: 39 kinds with their parameters, one-qubit
// matrices and text forms. A Gate names no qubits; the ApplyGate instruction
// that carries it lists them in the kind's operand order.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/complex.h"

namespace kivo_core {

// Order and indices are fixed: kinds 0..16 are exactly the one-qubit kinds.
enum class GateKind : uint8_t {
  H, X, Y, Z, S, Sdg, T, Tdg, Sx, Sxdg, Rx, Ry, Rz, P, U2, U, Id,
  CNOT, CZ, CY, CH, CRx, CRy, CRz, CP, CU3, CU, SWAP, ISwap,
  Rxx, Ryy, Rzz, Dcx, Ecr, Rzx, XxPlusYy, XxMinusYy, Toffoli, Fredkin,
};
inline constexpr size_t kGateKindCount = 39;

// Number of parameters (0..4) and operands (1..3) of a kind.
size_t gate_param_count(GateKind k);
size_t gate_qubit_count(GateKind k);
inline bool is_one_qubit(GateKind k) { return static_cast<uint8_t>(k) <= 16; }

// "H", "Sdg", "CNOT", "XxPlusYy", ... as in the kind list.
std::string_view gate_kind_name(GateKind k);
// Lower-case export name: "h", "cx", "swap", "ccx", "cswap", "xx_plus_yy", ...
std::string_view gate_export_name(GateKind k);

struct Gate {
  GateKind kind = GateKind::H;
  std::array<double, 4> params{};  // slots beyond gate_param_count are 0

  // Kind with its parameters in table order; throws FatalError when the
  // count does not match the kind.
  static Gate make(GateKind kind, std::initializer_list<double> ps = {});
  size_t n_params() const { return gate_param_count(kind); }
  size_t n_qubits() const { return gate_qubit_count(kind); }
};

// Row-major (m00, m01, m10, m11) of a one-qubit kind; row = output. The
// single-precision matrix is the double-precision one rounded entry by entry.
// Kinds 17..38 throw FatalError "matrix_2x2는 단일 큐비트 게이트에만 사용 가능".
template <class F>
std::array<std::complex<F>, 4> matrix_2x2(const Gate& g);

// Text form: "H", "Rx(0.5)", "CU(1.0, 2.0, 3.0, 0.5)", "U(NaN, 0.0, inf)".
std::string gate_text(const Gate& g);

}  // namespace kivo_core
