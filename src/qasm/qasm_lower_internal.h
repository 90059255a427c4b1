// The lowering context shared by qasm_lower.cc (registers, gate calls,
// measurement), qasm_lower_expr.cc (expressions) and qasm_lower_flow.cc
// (control flow and def calls).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qasm/qasm_ast.h"
#include "qasm/qasm_error.h"
#include "qasm/qasm_limits.h"
#include "qasm/qasm_lower.h"
#include "qasm/qasm_names.h"
#include "simulator/circuit.h"

namespace kivo_qasm {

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
  LoweringCounts counts() const { return {emitted_, work_}; }

 private:
  using Circuit = kivo_simulator::Circuit;

  struct OperandSide;  // qasm_lower.cc

  // ---- qasm_lower.cc ----
  void declare(const Stmt& s);
  void lower_top(Circuit& c, const Stmt& s);
  void lower_stmt(Circuit& c, const Stmt& s, const Env& env);
  void lower_gate_call(Circuit& c, const GateCall& g, const Env& env, uint64_t depth);
  const GateTarget& resolve_target(const GateCall& g);
  void check_user_gate(const GateCall& g, const GateDecl& d, size_t n_params, size_t n_qubits) const;
  void check_call_applied_zero_times(const GateCall& g, size_t n_params, size_t n_operands);
  void expand_user_gate(Circuit& c, const GateCall& g, const GateDecl& d,
                        const std::vector<double>& params, const std::vector<uint64_t>& qubits,
                        uint64_t depth);
  bool repeated(const std::vector<uint64_t>& qubits);
  void lower_measure(Circuit& c, const MeasureStmt& m, const Env& env);
  void lower_reset(Circuit& c, const ResetStmt& r, const Env& env);
  const Span* find_register(const std::string& name, const RegisterCache& cache,
                            const NameTable<Span>& registers);
  Span resolve_operand(const QArg& a, const OperandSide& side);
  Span resolve_qarg(const QArg& a, const Env& env);
  Span resolve_carg(const CArg& a, const Env& env);
  void charge(uint64_t units);
  void count_emitted(uint64_t n);
  // Throws when the thread's stack cannot take another level of nested
  // statement bodies.
  void check_stack_for_body() const;

  // ---- qasm_lower_expr.cc ----
  double eval(ExprId id, const Env& env);

  // ---- qasm_lower_flow.cc ----
  kivo_simulator::Body lower_block(const StmtList& stmts, const Env& env);
  Span cond_register(const std::string& name, const RegisterCache& cache, uint64_t line,
                     uint64_t col);
  Span narrow_cond_register(const std::string& name, const RegisterCache& cache, uint64_t line,
                            uint64_t col);
  void lower_if(Circuit& c, const IfStmt& s, const Env& env);
  void lower_if_else(Circuit& c, const IfElseStmt& s, const Env& env);
  void lower_while(Circuit& c, const WhileStmt& s, const Env& env);
  void lower_for(Circuit& c, const ForStmt& s, const Env& env);
  void lower_switch(Circuit& c, const SwitchStmt& s, const Env& env);
  void lower_def_call(Circuit& c, const DefCallStmt& call);

  const Program& prog_;
  const LoweringLimits limits_;
  // Keyed by views of the names in prog_.
  NameTable<Span> qregs_;
  NameTable<Span> cregs_;
  NameTable<const GateDecl*> gate_defs_;
  NameTable<const DefDecl*> defs_;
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
  // The nodes (and how many of their operands are done) and values of the
  // expression being evaluated.
  std::vector<std::pair<ExprId, uint8_t>> eval_nodes_;
  std::vector<double> eval_values_;
  // Marks of the qubits seen in the current long operand list, by round.
  std::vector<uint32_t> seen_;
  uint32_t seen_round_ = 0;
};

}  // namespace kivo_qasm
