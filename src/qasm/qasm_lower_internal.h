// The lowering context shared by qasm_lower.cc (registers, expressions,
// gate calls, measurement) and qasm_lower_flow.cc (control flow and def
// calls).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "qasm/qasm_ast.h"
#include "qasm/qasm_error.h"
#include "qasm/qasm_limits.h"
#include "simulator/circuit.h"

namespace kivo_qasm {

// A contiguous run of global qubit or bit indices. Every operand resolves to
// one: a register, one element, or a bound def array argument.
struct Span {
  uint64_t start = 0;
  uint64_t len = 0;
};

// Names bound by the enclosing gate expansion or def call, by the parameter
// index the parser recorded on each name (qasm_ast.h). Empty at top level.
struct Env {
  const double* params = nullptr;  // gate parameters; def classical parameters
  size_t n_params = 0;
  const uint64_t* qubits = nullptr;  // gate qubits; def `qubit` parameters
  size_t n_qubits = 0;
  const Span* qubit_arrays = nullptr;  // def `qubit[n]` parameters
  size_t n_qubit_arrays = 0;
  const uint64_t* bits = nullptr;  // def `bit` parameters
  size_t n_bits = 0;
  const Span* bit_arrays = nullptr;  // def `bit[n]` parameters
  size_t n_bit_arrays = 0;
};

class Lowerer {
 public:
  Lowerer(const Program& prog, const LoweringLimits& limits) : prog_(prog), limits_(limits) {}

  kivo_simulator::Circuit run();

 private:
  using Circuit = kivo_simulator::Circuit;

  // ---- qasm_lower.cc ----
  void declare(const Stmt& s);
  void lower_top(Circuit& c, const Stmt& s);
  void lower_stmt(Circuit& c, const Stmt& s, const Env& env);
  void lower_gate_call(Circuit& c, const GateCall& g, const Env& env, uint64_t depth);
  const GateTarget& resolve_target(const GateCall& g) const;
  void expand_user_gate(Circuit& c, const GateCall& g, const GateDecl& d,
                        const std::vector<double>& params, const std::vector<uint64_t>& qubits,
                        uint64_t depth);
  void lower_measure(Circuit& c, const MeasureStmt& m, const Env& env);
  void lower_reset(Circuit& c, const ResetStmt& r, const Env& env);
  double eval(ExprId id, const Env& env);
  Span resolve_qarg(const QArg& a, const Env& env) const;
  Span resolve_carg(const CArg& a, const Env& env) const;
  void charge(uint64_t units);
  void count_emitted(uint64_t n);

  // ---- qasm_lower_flow.cc ----
  kivo_simulator::Body lower_block(const StmtList& stmts, const Env& env);
  const Span& cond_register(const std::string& name, uint64_t line, uint64_t col) const;
  const Span& narrow_cond_register(const std::string& name, uint64_t line, uint64_t col) const;
  void lower_if(Circuit& c, const IfStmt& s, const Env& env);
  void lower_if_else(Circuit& c, const IfElseStmt& s, const Env& env);
  void lower_while(Circuit& c, const WhileStmt& s, const Env& env);
  void lower_for(Circuit& c, const ForStmt& s, const Env& env);
  void lower_switch(Circuit& c, const SwitchStmt& s, const Env& env);
  void lower_def_call(Circuit& c, const DefCallStmt& call);

  const Program& prog_;
  const LoweringLimits limits_;
  std::unordered_map<std::string, Span> qregs_;
  std::unordered_map<std::string, Span> cregs_;
  std::unordered_map<std::string, const GateDecl*> gate_defs_;
  std::unordered_map<std::string, const DefDecl*> defs_;
  uint64_t n_qubits_ = 0;
  uint64_t n_cbits_declared_ = 0;
  uint64_t work_ = 0;
  uint64_t emitted_ = 0;
  size_t cf_depth_ = 0;  // control-flow bodies being lowered around the current statement
  // Per gate-expansion depth: evaluated parameters, resolved operands and
  // the operands of the current broadcast step (one chain of gate calls is
  // active at a time, so each depth needs one set).
  std::vector<std::vector<double>> params_scratch_;
  std::vector<std::vector<Span>> spans_scratch_;
  std::vector<std::vector<uint64_t>> step_scratch_;
};

}  // namespace kivo_qasm
