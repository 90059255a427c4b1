// Lowering of a parsed program into a Circuit, and the front end's public
// entry point `parse_qasm` (text -> tokens -> syntax tree -> Circuit).
//
// Lowering lays the declared registers out in one flat qubit space and one
// flat bit space, expands user gate definitions and def calls in place,
// evaluates parameter expressions and appends instructions through the
// Circuit builders and the gate library. It either returns a complete
// Circuit or the first error; the bounds of qasm_limits.h (register totals,
// instruction count, expansion work, control-flow nesting) are checked
// before the work they limit.
#pragma once

#include <string>
#include <string_view>

#include "qasm/qasm_ast.h"
#include "qasm/qasm_error.h"
#include "qasm/qasm_limits.h"
#include "simulator/circuit.h"

namespace kivo_qasm {

// The whole OpenQASM 2.0 or 3.0-subset text to a new Circuit.
QasmResult<kivo_simulator::Circuit> parse_qasm(std::string_view src,
                                               const LoweringLimits& limits = {});

// What lowering counted against its bounds: instructions and work units.
struct LoweringCounts {
  uint64_t instructions = 0;
  uint64_t work = 0;
};

// A parsed program to a new Circuit. `counts`, when given, receives what
// was counted (also when lowering fails).
QasmResult<kivo_simulator::Circuit> lower_program(Program prog, const LoweringLimits& limits = {},
                                                  LoweringCounts* counts = nullptr);

// Text of the largest value a register of `width` bits holds: "0", the
// decimal value of 2^width - 1 up to 64 bits, "2^width - 1" beyond.
std::string creg_max_display(uint64_t width);

}  // namespace kivo_qasm
