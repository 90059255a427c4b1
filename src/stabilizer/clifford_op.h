// The Clifford gate vocabulary shared by the Clifford-family engines.
//
// A CliffordOp names one gate and its qubits. Kinds 0 to 7 act on `q0` only;
// kinds above 7 act on `q0` and `q1` (the control first where there is
// one). The numbers are fixed: the circuit conversions rely on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo_stabilizer {

enum class CliffordKind : uint8_t {
  H = 0,     // Hadamard
  S = 1,     // diag(1, i)
  Sdg = 2,   // diag(1, −i)
  X = 3,
  Y = 4,
  Z = 5,
  Sx = 6,    // square root of X (H·S·H up to a global phase)
  Sxdg = 7,  // its inverse
  Cnot = 8,  // q0 control, q1 target
  Cz = 9,    // symmetric
  Cy = 10,   // q0 control, q1 target
  Swap = 11,
  Iswap = 12,  // |01> and |10> exchanged with a factor i
  Dcx = 13,    // Cnot(q0 -> q1) followed by Cnot(q1 -> q0)
};
inline constexpr size_t kCliffordKindCount = 14;

inline bool is_two_qubit(CliffordKind k) { return static_cast<uint8_t>(k) > 7; }

// "H", "Sdg", "Cnot", "Iswap", ... as in the kind list.
std::string_view clifford_kind_name(CliffordKind k);

struct CliffordOp {
  CliffordKind kind = CliffordKind::H;
  size_t q0 = 0;
  size_t q1 = 0;  // meaningful for two-qubit kinds only

  bool two_qubit() const { return is_two_qubit(kind); }
  bool operator==(const CliffordOp&) const = default;
};

// Text form used in internal-error messages: "H(3)", "Cnot(0, 1)".
std::string clifford_op_text(const CliffordOp& op);

// Runs the elementary steps of `op` on `st`, in order. Every engine uses
// this one decomposition:
//   H: h(a); S: s(a); Sdg: sdg(a) (s three times); X, Y, Z: pauli(kind, a);
//   Sx: h s h; Sxdg: h sdg h (on a); Cnot: cnot(a, b);
//   Cz: h(b) cnot(a, b) h(b); Cy: sdg(b) cnot(a, b) s(b);
//   Swap: cnot(a, b) cnot(b, a) cnot(a, b);
//   Iswap: s(a) s(b) h(a) cnot(a, b) cnot(b, a) h(b);
//   Dcx: cnot(a, b) cnot(b, a).
template <class Steps>
void for_each_step(const CliffordOp& op, Steps& st) {
  const size_t a = op.q0, b = op.q1;
  switch (op.kind) {
    case CliffordKind::H: st.h(a); break;
    case CliffordKind::S: st.s(a); break;
    case CliffordKind::Sdg: st.sdg(a); break;
    case CliffordKind::X:
    case CliffordKind::Y:
    case CliffordKind::Z: st.pauli(op.kind, a); break;
    case CliffordKind::Sx: st.h(a); st.s(a); st.h(a); break;
    case CliffordKind::Sxdg: st.h(a); st.sdg(a); st.h(a); break;
    case CliffordKind::Cnot: st.cnot(a, b); break;
    case CliffordKind::Cz: st.h(b); st.cnot(a, b); st.h(b); break;
    case CliffordKind::Cy: st.sdg(b); st.cnot(a, b); st.s(b); break;
    case CliffordKind::Swap: st.cnot(a, b); st.cnot(b, a); st.cnot(a, b); break;
    case CliffordKind::Iswap:
      st.s(a); st.s(b); st.h(a); st.cnot(a, b); st.cnot(b, a); st.h(b);
      break;
    case CliffordKind::Dcx: st.cnot(a, b); st.cnot(b, a); break;
  }
}

// Largest qubit index an op touches.
inline size_t max_qubit(const CliffordOp& op) {
  return op.two_qubit() && op.q1 > op.q0 ? op.q1 : op.q0;
}

}  // namespace kivo_stabilizer
