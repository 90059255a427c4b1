/*
 * Gives each CliffordKind its printable name and builds an op's short text from that name and its
 * qubit indices.
 */
#include "stabilizer/clifford_op.h"

#include "common/error.h"

namespace kivo_stabilizer {

std::string_view clifford_kind_name(CliffordKind k) {
  static constexpr std::string_view kNames[kCliffordKindCount] = {
      "H", "S", "Sdg", "X", "Y", "Z", "Sx", "Sxdg", "Cnot", "Cz", "Cy", "Swap", "Iswap", "Dcx"};
  const size_t i = static_cast<size_t>(k);
  // A value outside the table ends in unreachable instead of reading past the array.
  if (i >= kCliffordKindCount) kivo_common::unreachable("invalid CliffordKind");
  return kNames[i];
}

std::string clifford_op_text(const CliffordOp& op) {
  std::string text(clifford_kind_name(op.kind));
  text += '(';
  text += std::to_string(op.q0);
  // q1 is written only for two-qubit kinds.
  if (op.two_qubit()) {
    text += ", ";
    text += std::to_string(op.q1);
  }
  text += ')';
  return text;
}

}  // namespace kivo_stabilizer
