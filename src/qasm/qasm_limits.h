// Bounds of the OpenQASM reader. The reader takes untrusted text and runs
// with the Python interpreter lock held, so every quantity that input can
// make large is bounded here: recursion depth, registers, what lowering
// allocates, the work of lowering and the digits of big literals. Each
// bound is checked before the work it limits, and a breach is an ordinary
// parse or lower error.
//
// The resource model: the lexer keeps a few tokens at a time; the syntax
// tree grows with the text read, counted in bytes against kMaxSyntaxBytes;
// lowering (where gate and def bodies multiply the text) charges every
// instruction it allocates against kMaxInstructions and every step of work,
// by its real cost, against kMaxLoweringWork. The writer (qasm_export.cc)
// counts its own texts by the same rules, so that it writes only what reads
// back; its tests compare the two counts to the unit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "simulator/circuit.h"
#include "simulator/instruction.h"

namespace kivo_qasm {

// Statement bodies (if/else, while, for, switch, box, def; single-statement
// if bodies and else-if chains) nest at most this deep, counted by bodies
// whether or not they hold statements. It equals the nesting bound of
// control flow inside a Circuit, which the bodies of if/else, while, for
// and switch become.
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

// Instructions one program may produce, counted before they are made, at
// any depth: gates, measurements, resets, control-flow instructions and
// each 64-bit chunk of a wide condition, one each; a switch case one more;
// a condition's list of bit indices one more per kCondBitsPerInstruction
// bits. So what lowering allocates stays within a small multiple of this
// bound times the size of one instruction.
inline constexpr uint64_t kMaxInstructions = uint64_t{1} << 22;
inline constexpr uint64_t kCondBitsPerInstruction = 16;

// Instruction units of the list of bit indices of a condition on `bits`
// classical bits, and of the whole condition (its instruction and list), as
// the reader counts them and the writer predicts them.
constexpr uint64_t cond_bit_list_units(uint64_t bits) {
  return (bits + kCondBitsPerInstruction - 1) / kCondBitsPerInstruction;
}
constexpr uint64_t condition_units(uint64_t bits) { return 1 + cond_bit_list_units(bits); }

// Work units one program may spend while lowering, each a few nanoseconds
// of real work: one per statement, gate call, operand, broadcast step,
// operand of a step, expression node evaluated (kMathTermSteps for a
// function call or power), condition bit and switch case; three per
// instruction inside a control-flow body (its builder passes over the body
// three times); one per kNameBytesPerStep bytes of a register or gate name
// at its first lookup. Bounds expansions that emit little or nothing.
inline constexpr uint64_t kMaxLoweringWork = uint64_t{1} << 26;
inline constexpr uint64_t kNameBytesPerStep = 64;
// A function call or a power in an expression costs tens of nanoseconds
// (far more for the reduction of a huge sine argument): it is charged this
// many units.
inline constexpr uint64_t kMathTermSteps = 8;

// The lowering's bounds as one value, so tests can exercise them with small
// numbers; the reader always uses the defaults.
struct LoweringLimits {
  uint64_t max_qubits = kMaxQubits;
  uint64_t max_instructions = kMaxInstructions;
  uint64_t max_work = kMaxLoweringWork;
};

// Bytes the syntax tree may hold: its statements, operands, expression
// terms, declared parameters, switch cases and names, counted as they are
// made (256 bytes per instruction of the instruction bound). The text itself
// is read a few tokens at a time, so this bounds what parsing allocates for
// any text.
inline constexpr uint64_t kMaxSyntaxBytes = kMaxInstructions * 256;

// Significant decimal digits of a condition value: the largest classical
// register (kMaxCbits bits) holds values of at most this many digits.
inline constexpr size_t kMaxCondDigits = 19729;

// Syntax-tree bytes of a condition value of `significant` decimal digits
// too large for a 64-bit integer: a big integer held in words of 19 digits.
constexpr uint64_t big_cond_value_bytes(uint64_t significant) { return significant / 19 * 8 + 8; }

}  // namespace kivo_qasm
