// The exporter: writes a Circuit as OpenQASM 2.0 or 3.0 text that the reader
// reads back. Everything 2.0 cannot express, conditions neither version can
// express, non-finite numbers and more qubits than a program may declare
// fail with a QasmError of kind Export; noise channels and arbitrary
// unitaries become comment lines. A conditional gate that the reader's
// library reads as several instructions is written as those instructions,
// each under the condition.
#pragma once

#include <string>

#include "qasm/qasm_error.h"
#include "simulator/circuit.h"

namespace kivo_qasm {

// `v3` false writes OpenQASM 2.0, true writes 3.0. The circuit is not
// changed.
QasmResult<std::string> try_circuit_to_qasm(const kivo_simulator::Circuit& c, bool v3);

// Parameter text: the shortest decimal that reads back as the same double,
// positional, no decimal point when integral ("1", "-0", "0.0000001",
// "NaN", "inf").
std::string fmt_param(double x);

}  // namespace kivo_qasm
