// The built-in gate library: the 50 gate names an OpenQASM program may call
// without defining them, whatever it includes. Each becomes one builder call
// of Circuit or a fixed decomposition into u, cx, rz, ry and friends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "simulator/circuit.h"

namespace kivo_qasm {

// Operands are repeated when two of them are equal. Pairwise for short
// lists, by sorting a copy for long ones.
bool has_repeated_operand(const uint64_t* qubits, size_t n);

// Index of a library gate name in the library's table, when it is one.
std::optional<uint8_t> find_library_gate(std::string_view name);

// Number of instructions the library gate at `index` appends (0 for
// gphase), so a caller can count them before they are made.
size_t library_gate_size(uint8_t index);

// Checks a call of the library gate at `index` (from find_library_gate;
// `name` is the name as written): the parameter count, then the qubit count.
// Throws QasmError.
void check_library_gate(uint8_t index, std::string_view name, size_t n_params, size_t n_qubits,
                        uint64_t line, uint64_t col);

// Appends the library gate at `index` after the checks of check_library_gate.
// Repeated operands are not checked here. Throws QasmError with the circuit
// unchanged.
void apply_library_gate(kivo_simulator::Circuit& c, uint8_t index, std::string_view name,
                        const double* params, size_t n_params, const uint64_t* qubits,
                        size_t n_qubits, uint64_t line, uint64_t col);

// Appends the library gate `name` (case-sensitive; besides lower-case names
// only U and CX) with the evaluated parameters and global qubit indices.
// Returns false, changing nothing, when the name is not a library gate.
// Throws QasmError for repeated operands (checked first, for every name),
// a wrong parameter count or a wrong qubit count; the circuit is unchanged
// then. The operands must be below the circuit's qubit count.
bool apply_named_gate(kivo_simulator::Circuit& c, std::string_view name, const double* params,
                      size_t n_params, const uint64_t* qubits, size_t n_qubits, uint64_t line,
                      uint64_t col);

// The controlled-U decomposition shared by cu3 and cu: control c, target t.
void apply_cu3(kivo_simulator::Circuit& c, uint64_t control, uint64_t target, double theta,
               double phi, double lambda);

}  // namespace kivo_qasm
