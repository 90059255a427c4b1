/*
 * Builds and renders QasmError values. Each factory starts from make, which sets only the kind. It
 * then fills just the fields that kind's display template reads, leaving the others zero or empty.
 * display chooses the template by kind and fills its placeholders in order through
 * kivo_common::fill. with_loc adds a position prefix to Lower messages only.
 */
#include "qasm/qasm_error.h"

#include <utility>

#include "common/fmt.h"

namespace kivo_qasm {
namespace {

using kivo_common::fill;

// Decimal text for the numeric fields placed into templates.
std::string num(uint64_t v) { return std::to_string(v); }

// Every field other than kind keeps its default: zero positions and numbers, empty texts and qubit
// list.
QasmError make(QasmErrorKind kind) {
  QasmError e;
  e.kind = kind;
  return e;
}

}  // namespace

QasmError QasmError::lex(uint64_t line, uint64_t col, std::string msg) {
  QasmError e = make(QasmErrorKind::Lex);
  e.line = line;
  e.col = col;
  e.text = std::move(msg);
  return e;
}

QasmError QasmError::parse(uint64_t line, uint64_t col, std::string msg) {
  QasmError e = make(QasmErrorKind::Parse);
  e.line = line;
  e.col = col;
  e.text = std::move(msg);
  return e;
}

// A Lower error carries no position; with_loc can prefix one later.
QasmError QasmError::lower(std::string msg) {
  QasmError e = make(QasmErrorKind::Lower);
  e.text = std::move(msg);
  return e;
}

// text2 is shown in parentheses after "planned for".
QasmError QasmError::unsupported(std::string feature, std::string planned_for) {
  QasmError e = make(QasmErrorKind::Unsupported);
  e.text = std::move(feature);
  e.text2 = std::move(planned_for);
  return e;
}

QasmError QasmError::unknown_gate(std::string name, uint64_t line, uint64_t col) {
  QasmError e = make(QasmErrorKind::UnknownGate);
  e.text = std::move(name);
  e.line = line;
  e.col = col;
  return e;
}

// a is the expected count and b the received one: expected 2, got 1 displays "expected 2 qubits,
// got 1".
QasmError QasmError::gate_arity(std::string name, uint64_t line, uint64_t col, uint64_t expected,
                                uint64_t got) {
  QasmError e = make(QasmErrorKind::GateArity);
  e.text = std::move(name);
  e.line = line;
  e.col = col;
  e.a = expected;
  e.b = got;
  return e;
}

// These kinds carry no position; their templates show only the index and the count.
QasmError QasmError::qubit_out_of_range(uint64_t index, uint64_t n_qubits) {
  QasmError e = make(QasmErrorKind::QubitOutOfRange);
  e.a = index;
  e.b = n_qubits;
  return e;
}

QasmError QasmError::cbit_out_of_range(uint64_t index, uint64_t n_cbits) {
  QasmError e = make(QasmErrorKind::CbitOutOfRange);
  e.a = index;
  e.b = n_cbits;
  return e;
}

QasmError QasmError::recursion_limit(std::string name, uint64_t limit) {
  QasmError e = make(QasmErrorKind::RecursionLimit);
  e.text = std::move(name);
  e.a = limit;
  return e;
}

QasmError QasmError::undefined_cond_register(std::string name, uint64_t line, uint64_t col) {
  QasmError e = make(QasmErrorKind::UndefinedCondRegister);
  e.text = std::move(name);
  e.line = line;
  e.col = col;
  return e;
}

// The value and the register's maximum arrive as text, which can hold numbers of any size.
QasmError QasmError::cond_value_out_of_range(std::string value, uint64_t line, uint64_t col,
                                             std::string creg_max) {
  QasmError e = make(QasmErrorKind::CondValueOutOfRange);
  e.text = std::move(value);
  e.line = line;
  e.col = col;
  e.text2 = std::move(creg_max);
  return e;
}

QasmError QasmError::if_body_not_single_gate(uint64_t line, uint64_t col, uint64_t got) {
  QasmError e = make(QasmErrorKind::IfBodyNotSingleGate);
  e.line = line;
  e.col = col;
  e.a = got;
  return e;
}

// The qubit list is rendered by kivo_common::list_u64 in display.
QasmError QasmError::duplicate_qubit_operands(std::string name, uint64_t line, uint64_t col,
                                              std::vector<uint64_t> qubits) {
  QasmError e = make(QasmErrorKind::DuplicateQubitOperands);
  e.text = std::move(name);
  e.line = line;
  e.col = col;
  e.qubits = std::move(qubits);
  return e;
}

QasmError QasmError::export_error(std::string msg) {
  QasmError e = make(QasmErrorKind::Export);
  e.text = std::move(msg);
  return e;
}

std::string QasmError::display() const {
  switch (kind) {
    case QasmErrorKind::Lex:
      return fill("qasm lex error at line {}:{}: {}", {num(line), num(col), text});
    case QasmErrorKind::Parse:
      return fill("qasm parse error at line {}:{}: {}", {num(line), num(col), text});
    case QasmErrorKind::Lower:
      return "qasm lower error: " + text;
    case QasmErrorKind::Unsupported:
      return fill("qasm unsupported feature: {} (planned for {})", {text, text2});
    case QasmErrorKind::UnknownGate:
      return fill("qasm unknown gate '{}' at line {}:{}", {text, num(line), num(col)});
    case QasmErrorKind::GateArity:
      return fill("qasm gate '{}' at line {}:{} expected {} qubits, got {}",
                  {text, num(line), num(col), num(a), num(b)});
    case QasmErrorKind::QubitOutOfRange:
      return fill("qasm qubit index {} out of range (n_qubits={})", {num(a), num(b)});
    case QasmErrorKind::CbitOutOfRange:
      return fill("qasm cbit index {} out of range (n_cbits={})", {num(a), num(b)});
    case QasmErrorKind::RecursionLimit:
      return fill("qasm gate '{}' inline expansion exceeded recursion limit {}", {text, num(a)});
    case QasmErrorKind::UndefinedCondRegister:
      return fill("qasm 'if ({} == ...)' at line {}:{}: classical register '{}' is not defined",
                  {text, num(line), num(col), text});
    case QasmErrorKind::CondValueOutOfRange:
      return fill("qasm 'if (c == {})' at line {}:{}: value out of range (creg max={})",
                  {text, num(line), num(col), text2});
    case QasmErrorKind::IfBodyNotSingleGate:
      return fill("qasm 'if (c == N) ...' at line {}:{}: body must lower to exactly one gate (got {})",
                  {num(line), num(col), num(a)});
    case QasmErrorKind::DuplicateQubitOperands:
      return fill(
          "qasm gate '{}' at line {}:{}: duplicate qubit operand(s) {} \u2014 multi-qubit gate "
          "operands must be distinct",
          {text, num(line), num(col), kivo_common::list_u64(qubits)});
    case QasmErrorKind::Export:
      return "qasm export error: " + text;
  }
  // Reached only for a kind value that is none of the enumerators.
  return "qasm error";
}

QasmError with_loc(QasmError e, uint64_t line, uint64_t col) {
  if (e.kind == QasmErrorKind::Lower) e.text = fill("at line {}:{}: {}", {num(line), num(col), e.text});
  return e;
}

}  // namespace kivo_qasm
