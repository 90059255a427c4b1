/*
 * Tests that each QasmError factory renders its fixed message through display(), and that with_loc
 * adds a position only to errors of kind Lower. The first test builds one error per factory and
 * compares its whole text. The second shows that a located lower error gets "at line L:C: " after
 * its kind prefix, while a gate_arity error, which already carries its own position, displays
 * unchanged.
 */
#include "qasm/qasm_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo_qasm {
namespace {

TEST(QasmError, EveryTemplate) {
  struct Case {
    QasmError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {QasmError::lex(1, 2, "m"), "qasm lex error at line 1:2: m"},
      {QasmError::parse(3, 4, "m"), "qasm parse error at line 3:4: m"},
      {QasmError::lower("m"), "qasm lower error: m"},
      {QasmError::unsupported("f", "v0.5"), "qasm unsupported feature: f (planned for v0.5)"},
      {QasmError::unknown_gate("g", 5, 6), "qasm unknown gate 'g' at line 5:6"},
      {QasmError::gate_arity("g", 1, 2, 3, 4), "qasm gate 'g' at line 1:2 expected 3 qubits, got 4"},
      {QasmError::qubit_out_of_range(7, 2), "qasm qubit index 7 out of range (n_qubits=2)"},
      {QasmError::cbit_out_of_range(7, 0), "qasm cbit index 7 out of range (n_cbits=0)"},
      {QasmError::recursion_limit("g", 16),
       "qasm gate 'g' inline expansion exceeded recursion limit 16"},
      {QasmError::undefined_cond_register("cr", 2, 3),
       "qasm 'if (cr == ...)' at line 2:3: classical register 'cr' is not defined"},
      {QasmError::cond_value_out_of_range("18446744073709551616", 1, 1, "2^65 - 1"),
       "qasm 'if (c == 18446744073709551616)' at line 1:1: value out of range (creg max=2^65 - 1)"},
      {QasmError::if_body_not_single_gate(4, 5, 3),
       "qasm 'if (c == N) ...' at line 4:5: body must lower to exactly one gate (got 3)"},
      {QasmError::duplicate_qubit_operands("ccx", 1, 1, {0, 1, 0}),
       "qasm gate 'ccx' at line 1:1: duplicate qubit operand(s) [0, 1, 0] \u2014 multi-qubit gate "
       "operands must be distinct"},
      {QasmError::export_error("m"), "qasm export error: m"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(QasmError, PositionPrefixOnlyForLowerErrors) {
  const QasmError lowered = with_loc(QasmError::lower("undefined"), 3, 7);
  EXPECT_EQ(lowered.kind, QasmErrorKind::Lower);
  EXPECT_EQ(lowered.display(), "qasm lower error: at line 3:7: undefined");
  const QasmError arity = QasmError::gate_arity("g", 1, 2, 3, 4);
  // Comparing with arity's own display rather than a literal shows that with_loc leaves a
  // non-Lower error's text exactly as it was.
  EXPECT_EQ(with_loc(arity, 9, 9).display(), arity.display());
}

}  // namespace
}  // namespace kivo_qasm
