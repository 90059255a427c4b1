// The exporter: writes a Circuit as OpenQASM 2.0 or 3.0 text that the reader
// reads back. Everything 2.0 cannot express, conditions neither version can
// express, non-finite numbers, more qubits than a program may declare and a
// text past one of the reader's bounds fail with a QasmError of kind Export;
// noise channels and arbitrary unitaries become comment lines. A
// conditional gate that the reader's library reads as several instructions
// is written as those instructions, each under the condition.
#pragma once

#include <cstdint>
#include <string>

#include "qasm/qasm_error.h"
#include "simulator/circuit.h"

namespace kivo_qasm {

// What a reader counts against its bounds (qasm_limits.h) when it reads a
// written text: the syntax tree in bytes, and the instructions and work of
// lowering. The writer counts them as it writes, by the reader's rules.
struct ReadingCost {
  uint64_t tree_bytes = 0;
  uint64_t instructions = 0;
  uint64_t work = 0;
};

// `v3` false writes OpenQASM 2.0, true writes 3.0. A circuit whose text
// would pass one of the reader's bounds is refused as soon as it does.
// `cost`, when given, receives what a reader counts for the text. The
// circuit is not changed.
QasmResult<std::string> try_circuit_to_qasm(const kivo_simulator::Circuit& c, bool v3,
                                            ReadingCost* cost = nullptr);

// Parameter text: the shortest decimal that reads back as the same double,
// positional, no decimal point when integral ("1", "-0", "0.0000001",
// "NaN", "inf").
std::string fmt_param(double x);

}  // namespace kivo_qasm
