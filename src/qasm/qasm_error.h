// The single error value of the OpenQASM front end. The lexer, parser,
// lowering, gate library and exporter all report a failure as a QasmError;
// its display text is what the user sees.
//
// Inside the front end an error is thrown (`throw QasmError{...}`) and runs
// straight out to the public entry points (`tokenize`, `parse_program`,
// `parse_qasm`, `try_circuit_to_qasm`), which catch it and return it as a
// value. No QasmError leaves the component as an exception.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace kivo_qasm {

enum class QasmErrorKind : uint8_t {
  Lex,
  Parse,
  Lower,
  Unsupported,
  UnknownGate,
  GateArity,
  QubitOutOfRange,
  CbitOutOfRange,
  RecursionLimit,
  UndefinedCondRegister,
  CondValueOutOfRange,
  IfBodyNotSingleGate,
  DuplicateQubitOperands,
  Export,
};

// Fields used by each kind, in the order its display template uses them:
//   Lex, Parse                   line, col, text (message)
//   Lower, Export                text (message)
//   Unsupported                  text (feature), text2 (planned version)
//   UnknownGate                  text (name), line, col
//   GateArity                    text (name), line, col, a (expected), b (got)
//   QubitOutOfRange              a (index), b (n_qubits)
//   CbitOutOfRange               a (index), b (n_cbits)
//   RecursionLimit               text (name), a (limit)
//   UndefinedCondRegister        text (name), line, col
//   CondValueOutOfRange          text (value), line, col, text2 (creg max)
//   IfBodyNotSingleGate          line, col, a (got)
//   DuplicateQubitOperands       text (name), line, col, qubits
struct QasmError {
  QasmErrorKind kind = QasmErrorKind::Lower;
  uint64_t line = 0;
  uint64_t col = 0;
  std::string text;
  std::string text2;
  uint64_t a = 0;
  uint64_t b = 0;
  std::vector<uint64_t> qubits;

  static QasmError lex(uint64_t line, uint64_t col, std::string msg);
  static QasmError parse(uint64_t line, uint64_t col, std::string msg);
  static QasmError lower(std::string msg);
  static QasmError unsupported(std::string feature, std::string planned_for);
  static QasmError unknown_gate(std::string name, uint64_t line, uint64_t col);
  static QasmError gate_arity(std::string name, uint64_t line, uint64_t col, uint64_t expected,
                              uint64_t got);
  static QasmError qubit_out_of_range(uint64_t index, uint64_t n_qubits);
  static QasmError cbit_out_of_range(uint64_t index, uint64_t n_cbits);
  static QasmError recursion_limit(std::string name, uint64_t limit);
  static QasmError undefined_cond_register(std::string name, uint64_t line, uint64_t col);
  static QasmError cond_value_out_of_range(std::string value, uint64_t line, uint64_t col,
                                           std::string creg_max);
  static QasmError if_body_not_single_gate(uint64_t line, uint64_t col, uint64_t got);
  static QasmError duplicate_qubit_operands(std::string name, uint64_t line, uint64_t col,
                                            std::vector<uint64_t> qubits);
  static QasmError export_error(std::string msg);

  // The user-visible text of the error.
  std::string display() const;
};

// The position prefix applied where a statement's position is attached to an
// error raised while lowering it: a Lower error gets "at line L:C: " in front
// of its message; every other kind is returned unchanged.
QasmError with_loc(QasmError e, uint64_t line, uint64_t col);

template <class T>
using QasmResult = kivo_common::Result<T, QasmError>;

}  // namespace kivo_qasm
