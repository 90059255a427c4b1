// Bounds of the OpenQASM reader. The reader takes untrusted text and runs
// with the Python interpreter lock held, so every quantity that input can
// make large is bounded here: recursion depth, registers, the work of gate
// expansion and the digits of big literals. Each bound is checked before
// the work it limits, and a breach is an ordinary parse or lower error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "simulator/circuit.h"
#include "simulator/instruction.h"

namespace kivo_qasm {

// Statement bodies (if/else, while, for, switch, box, def; single-statement
// if bodies and else-if chains) nest at most this deep. It equals the
// nesting bound of control flow inside a Circuit.
inline constexpr size_t kMaxStmtNesting = kivo_simulator::kMaxNestingDepth;

// Expressions nest at most this deep: the parser refuses more nested
// parentheses, function calls, unary minus signs and powers, and any
// expression whose tree is higher (long operator chains count too).
inline constexpr size_t kMaxExprDepth = 512;

// User gates expand at most this deep (a call at top level is depth 0).
inline constexpr uint64_t kMaxGateDepth = 16;

// Declared qubits in total, and declared classical bits in total.
inline constexpr uint64_t kMaxQubits = uint64_t{1} << 20;
inline constexpr uint64_t kMaxCbits = kivo_simulator::kMaxClassicalBits;

// Instructions one program may produce (counted as they are emitted,
// control-flow bodies included).
inline constexpr uint64_t kMaxInstructions = uint64_t{1} << 22;

// Work units one program may spend while lowering: one per statement, one
// per gate call and broadcast step, one per operand of a step and one per
// expression node evaluated. Bounds expansions that emit little or nothing.
inline constexpr uint64_t kMaxLoweringWork = uint64_t{1} << 26;

// The lowering's bounds as one value, so tests can exercise them with small
// numbers; the reader always uses the defaults.
struct LoweringLimits {
  uint64_t max_qubits = kMaxQubits;
  uint64_t max_instructions = kMaxInstructions;
  uint64_t max_work = kMaxLoweringWork;
};

// Significant decimal digits of a condition value: the largest classical
// register (kMaxCbits bits) holds values of at most this many digits.
inline constexpr size_t kMaxCondDigits = 19729;

}  // namespace kivo_qasm
