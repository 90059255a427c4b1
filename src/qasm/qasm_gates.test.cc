/*
 * Tests the gate library through apply_named_gate: each of the 50 names with its instruction count
 * and added phase, and the parameter and qubit count errors. It also covers the duplicate-operand
 * check that runs before lookup, the long-list path of has_repeated_operand, and the operand order
 * of a decomposition.
 */
#include "qasm/qasm_gates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qasm/qasm_error.h"

namespace kivo_qasm {
namespace {

using kivo_simulator::Circuit;

// Builds a circuit with n qubits set directly and no instructions.
Circuit circuit(uint64_t n) {
  Circuit c;
  c.n_qubits = n;
  return c;
}

// Applies one library gate to qubits 0, 1, 2, ... with parameters 0.1, 0.2, ...
// and returns the instruction count and the phase added, or the error text.
std::string apply(const std::string& name, size_t n_params, size_t n_qubits) {
  // Four qubits, so every gate's operands 0, 1 and 2 exist.
  Circuit c = circuit(4);
  std::vector<double> params;
  // Parameters are 0.1, 0.2, ...; gphase with one parameter therefore reports phase 0.100000.
  for (size_t i = 0; i < n_params; ++i) params.push_back(0.1 * static_cast<double>(i + 1));
  std::vector<uint64_t> qubits;
  for (size_t i = 0; i < n_qubits; ++i) qubits.push_back(i);
  try {
    if (!apply_named_gate(c, name, params.data(), params.size(), qubits.data(), qubits.size(), 7, 3))
      return "not a library gate";
  } catch (const QasmError& e) {
    // A thrown error must leave the circuit without instructions.
    EXPECT_TRUE(c.instructions.empty()) << name;
    return e.display();
  }
  std::string out = std::to_string(c.instructions.size());
  // std::to_string prints six decimals, so π/4 appears as 0.785398; a zero phase is omitted.
  if (c.global_phase != 0) out += " phase " + std::to_string(c.global_phase);
  return out;
}

TEST(GateLibrary, InstructionCountsOfEveryName) {
  struct Case {
    std::string name;
    size_t n_params, n_qubits;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"h", 0, 1, "1"}, {"x", 0, 1, "1"}, {"y", 0, 1, "1"}, {"z", 0, 1, "1"}, {"s", 0, 1, "1"},
      {"t", 0, 1, "1"}, {"sdg", 0, 1, "1"}, {"tdg", 0, 1, "1"}, {"id", 0, 1, "1"}, {"u0", 1, 1, "1"},
      {"U", 3, 1, "1"}, {"u", 3, 1, "1"}, {"u3", 3, 1, "1"}, {"u2", 2, 1, "1"}, {"p", 1, 1, "1"},
      {"phase", 1, 1, "1"}, {"u1", 1, 1, "1"}, {"rx", 1, 1, "1"}, {"ry", 1, 1, "1"}, {"rz", 1, 1, "1"},
      {"sx", 0, 1, "1 phase 0.785398"}, {"sxdg", 0, 1, "1 phase -0.785398"},
      {"gphase", 1, 0, "0 phase 0.100000"},
      {"cx", 0, 2, "1"}, {"CX", 0, 2, "1"}, {"cz", 0, 2, "1"}, {"cy", 0, 2, "3"}, {"ch", 0, 2, "7"},
      {"crx", 1, 2, "5"}, {"cry", 1, 2, "4"}, {"crz", 1, 2, "4"}, {"cp", 1, 2, "5"}, {"cu1", 1, 2, "5"},
      {"cu3", 3, 2, "6"}, {"cu", 4, 2, "7"}, {"swap", 0, 2, "1"}, {"iswap", 0, 2, "1"}, {"dcx", 0, 2, "1"},
      {"ecr", 0, 2, "1"}, {"rxx", 1, 2, "1"}, {"ryy", 1, 2, "1"}, {"rzz", 1, 2, "1"}, {"rzx", 1, 2, "1"},
      {"xx_plus_yy", 1, 2, "1"}, {"xx_minus_yy", 1, 2, "1"}, {"ccx", 0, 3, "1"}, {"toffoli", 0, 3, "1"},
      {"cswap", 0, 3, "1"}, {"fredkin", 0, 3, "1"}, {"rccx", 0, 3, "9"},
      // Parameters are ignored where any count is accepted, checked elsewhere.
      {"h", 1, 1, "1"},
      {"cx", 1, 2, "qasm lower error: qasm gate 'cx' at line 7:3 expected 0 parameters, got 1"},
      {"rx", 0, 1, "qasm lower error: qasm gate 'rx' at line 7:3 expected 1 parameters, got 0"},
      {"xx_plus_yy", 2, 2,
       "qasm lower error: qasm gate 'xx_plus_yy' at line 7:3 expected 1 parameters, got 2"},
      {"toffoli", 0, 2, "qasm gate 'ccx' at line 7:3 expected 3 qubits, got 2"},
      {"fredkin", 0, 1, "qasm gate 'cswap' at line 7:3 expected 3 qubits, got 1"},
      {"CX", 0, 1, "qasm gate 'cx' at line 7:3 expected 2 qubits, got 1"},
      {"gphase", 1, 1, "qasm gate 'gphase' at line 7:3 expected 0 qubits, got 1"},
      // The parameter count is checked before the qubit count.
      {"cx", 1, 3, "qasm lower error: qasm gate 'cx' at line 7:3 expected 0 parameters, got 1"},
      {"H", 0, 1, "not a library gate"}, {"Cx", 0, 2, "not a library gate"},
      {"", 0, 1, "not a library gate"}, {"xx_minus_yyy", 1, 2, "not a library gate"},
  };
  size_t library_names = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(apply(c.name, c.n_params, c.n_qubits), c.result) << c.name;
    // Only successful library results start with a digit; errors start with a letter, so their
    // sizes are not compared.
    if (c.result[0] >= '0' && c.result[0] <= '9') {
      ++library_names;
      // The size known before emitting is the count appended.
      EXPECT_EQ(std::to_string(library_gate_size(*find_library_gate(c.name))),
                c.result.substr(0, c.result.find(' ')))
          << c.name;
    }
  }
  // Counts successful cases: the 50 names once each, plus h again with a parameter.
  EXPECT_EQ(library_names, 50u + 1);  // every name once, h twice
}

// Duplicate operands throw for library, unknown and single-qubit names alike, and the circuit
// stays empty.
TEST(GateLibrary, RepeatedOperandsAreRefusedFirst) {
  struct Case {
    std::string name;
    std::vector<uint64_t> qubits;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"cx", {0, 0}, "qasm gate 'cx' at line 2:5: duplicate qubit operand(s) [0, 0] — multi-qubit gate operands must be distinct"},
      {"ccx", {0, 1, 0}, "qasm gate 'ccx' at line 2:5: duplicate qubit operand(s) [0, 1, 0] — multi-qubit gate operands must be distinct"},
      // Before the name lookup and the arity check: unknown and user names too.
      {"mygate", {3, 3}, "qasm gate 'mygate' at line 2:5: duplicate qubit operand(s) [3, 3] — multi-qubit gate operands must be distinct"},
      {"h", {1, 1}, "qasm gate 'h' at line 2:5: duplicate qubit operand(s) [1, 1] — multi-qubit gate operands must be distinct"},
  };
  for (const Case& c : cases) {
    Circuit circ = circuit(4);
    try {
      // The nullptr parameters are never read, because the duplicate check throws first.
      apply_named_gate(circ, c.name, nullptr, 0, c.qubits.data(), c.qubits.size(), 2, 5);
      ADD_FAILURE() << c.name;
    } catch (const QasmError& e) {
      EXPECT_EQ(e.display(), c.text);
    }
    EXPECT_TRUE(circ.instructions.empty());
  }
}

TEST(GateLibrary, RepeatedOperandsInLongLists) {
  // Values run from 100000 down to 1, all distinct, so the sorting path for more than 16 operands
  // runs.
  std::vector<uint64_t> qs(100000);
  for (uint64_t i = 0; i < qs.size(); ++i) qs[i] = qs.size() - i;
  EXPECT_FALSE(has_repeated_operand(qs.data(), qs.size()));
  // Copies the value at index 3 to index 70000: far apart in input order, but adjacent after
  // sorting.
  qs[70000] = qs[3];
  EXPECT_TRUE(has_repeated_operand(qs.data(), qs.size()));
  // Only the first three values, which are distinct, are examined, via the pairwise path.
  EXPECT_FALSE(has_repeated_operand(qs.data(), 3));
}

// crz on operands {2, 0} must rotate qubit 0, the second operand, by ±θ/2 = ±0.25, with CNOTs
// controlled by qubit 2.
TEST(GateLibrary, DecompositionsUseTheGivenOperandOrder) {
  Circuit c = circuit(3);
  const double theta = 0.5;
  const uint64_t qs[] = {2, 0};
  ASSERT_TRUE(apply_named_gate(c, "crz", &theta, 1, qs, 2, 1, 1));
  std::string text;
  for (const auto& ins : c.instructions) text += kivo_simulator::instruction_text(ins) + "\n";
  EXPECT_EQ(text,
            "ApplyGate { gate: Rz(0.25), targets: [0] }\n"
            "ApplyGate { gate: CNOT, targets: [2, 0] }\n"
            "ApplyGate { gate: Rz(-0.25), targets: [0] }\n"
            "ApplyGate { gate: CNOT, targets: [2, 0] }\n");
}

}  // namespace
}  // namespace kivo_qasm
