// The recursive-descent parser for OpenQASM 2.0 and the 3.0 subset: reads
// the token list of the lexer and builds the syntax tree. It checks syntax
// only; names, sizes and indices are judged by the lowering.
//
// Recursion is bounded: statement bodies nest at most kMaxStmtNesting deep
// and expressions at most kMaxExprDepth deep (qasm_limits.h).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qasm/qasm_ast.h"
#include "qasm/qasm_error.h"
#include "qasm/qasm_lexer.h"

namespace kivo_qasm {

class Parser {
 public:
  // `tokens` must end with Eof; their texts point into the source text,
  // which must outlive the parser.
  explicit Parser(std::vector<Token> tokens);

  QasmResult<Program> parse_program() &&;

 private:
  // Names a gate or def body binds, with the index of the parameter each
  // name denotes (the last of equal names wins).
  struct Scope {
    std::unordered_map<std::string_view, int32_t> params;       // expressions
    std::unordered_map<std::string_view, int32_t> qubits;       // gate qubits, def `qubit`
    std::unordered_map<std::string_view, int32_t> qubit_arrays;  // def `qubit[n]`
    std::unordered_map<std::string_view, int32_t> bits;         // def `bit`
    std::unordered_map<std::string_view, int32_t> bit_arrays;    // def `bit[n]`
  };

  // Counts one level of a bounded recursion for the lifetime of the guard.
  class DepthGuard {
   public:
    explicit DepthGuard(size_t& depth) : depth_(depth) { ++depth_; }
    ~DepthGuard() { --depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

   private:
    size_t& depth_;
  };

  // ---- cursor and helpers (qasm_parser.cc) ----
  const Token& cur() const { return toks_[pos_]; }
  bool at(Tok t) const { return toks_[pos_].tok == t; }
  bool peek_is(size_t k, Tok t) const;
  const Token& bump();
  [[noreturn]] void fail(std::string msg) const;
  [[noreturn]] void fail_at(const Token& t, std::string msg) const;
  const Token& expect(Tok kind, std::string_view ctx);
  std::string_view parse_ident(std::string_view ctx);
  int64_t parse_int(std::string_view ctx);
  int64_t parse_signed_int(std::string_view ctx);
  uint64_t parse_size(std::string_view ctx);
  CondValue parse_cond_value(std::string_view ctx);
  // A qubit (quantum) or bit operand: name ["[" index "]"].
  QArg parse_reg_arg(bool quantum);
  QArg parse_qarg() { return parse_reg_arg(true); }
  CArg parse_carg() { return parse_reg_arg(false); }

  // ---- statements (qasm_parser.cc) ----
  void parse_header();
  Stmt parse_stmt();
  Stmt parse_stmt_inner();
  StmtList parse_block();
  GateCall parse_gate_call_inner();
  Stmt parse_gate_decl();
  Stmt parse_if();
  Stmt parse_for_loop();
  Stmt parse_switch();
  Stmt parse_box();
  Stmt parse_assignment_measure();
  void skip_else();
  std::vector<QArg> parse_barrier_args();

  // ---- def subroutines (qasm_parser_def.cc) ----
  Stmt parse_def();
  Stmt parse_def_call();

  // ---- expressions (qasm_parser_expr.cc) ----
  ExprId parse_expr();
  ExprId parse_add();
  ExprId parse_mul();
  ExprId parse_unary();
  ExprId parse_pow();
  ExprId parse_atom();
  ExprId add_expr(Expr e, uint32_t height);
  ExprId binary(BinOp op, ExprId lhs, ExprId rhs);

  std::vector<Token> toks_;
  size_t pos_ = 0;
  std::unordered_map<std::string_view, std::vector<DefParamKind>> known_defs_;
  Program prog_;
  std::vector<uint32_t> heights_;  // tree height of each expression node
  size_t stmt_depth_ = 0;          // parse_stmt calls on the stack
  size_t expr_depth_ = 0;          // parse_unary calls on the stack
  const Scope* scope_ = nullptr;   // innermost gate or def body, if any
};

// Tokenizes and parses `src` into a syntax tree.
QasmResult<Program> parse_source(std::string_view src);

}  // namespace kivo_qasm
