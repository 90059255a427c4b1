// The recursive-descent parser for OpenQASM 2.0 and the 3.0 subset: reads
// the token list of the lexer and builds the syntax tree. It checks syntax
// only; names, sizes and indices are judged by the lowering.
//
// Nesting is bounded: statement bodies (braced blocks and the single
// statement after `if (...)` or `else`) nest at most kMaxStmtNesting deep,
// counted by bodies whether or not they hold statements, and expressions at
// most kMaxExprDepth deep (qasm_limits.h). Expressions are parsed on a stack
// of their own; statement bodies recurse, each level checking that the
// thread's stack holds another (qasm_stack.h).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "qasm/qasm_ast.h"
#include "qasm/qasm_error.h"
#include "qasm/qasm_lexer.h"
#include "qasm/qasm_limits.h"
#include "qasm/qasm_names.h"

namespace kivo_qasm {

class Parser {
 public:
  // Reads `src` through its own lexer, a few tokens ahead of the cursor.
  // The syntax tree's texts are copied; the source must outlive the parser
  // only.
  explicit Parser(std::string_view src, uint64_t max_tree_bytes = kMaxSyntaxBytes)
      : lexer_(src), max_tree_bytes_(max_tree_bytes) {}

  QasmResult<Program> parse_program() &&;

 private:
  // Names a gate or def body binds, with the index of the parameter each
  // name denotes (the last of equal names wins).
  struct Scope {
    NameTable<int32_t> params;        // expressions
    NameTable<int32_t> qubits;        // gate qubits, def `qubit`
    NameTable<int32_t> qubit_arrays;  // def `qubit[n]`
    NameTable<int32_t> bits;          // def `bit`
    NameTable<int32_t> bit_arrays;    // def `bit[n]`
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
  // The token k places after the cursor (Eof from the end of the text on).
  // A reference stays valid until the cursor has moved kLookBehind tokens
  // further.
  const Token& ahead(size_t k);
  const Token& cur() { return ahead(0); }
  bool at(Tok t) { return ahead(0).tok == t; }
  bool peek_is(size_t k, Tok t) { return ahead(k).tok == t; }
  const Token& bump();
  [[noreturn]] void fail(std::string msg);
  // Counts `bytes` more of the syntax tree against kMaxSyntaxBytes.
  void grow_tree(uint64_t bytes);
  // Heap bytes of a name copied into the tree.
  static uint64_t name_bytes(std::string_view name) { return name.size() > 15 ? name.size() + 1 : 0; }
  [[noreturn]] static void fail_at(const Token& t, std::string msg);
  const Token& expect(Tok kind, std::string_view ctx);
  std::string_view parse_ident(std::string_view ctx);
  int64_t parse_int(std::string_view ctx);
  int64_t parse_signed_int(std::string_view ctx);
  uint64_t parse_size(std::string_view ctx);
  uint64_t parse_case_value();
  CondValue parse_cond_value(std::string_view ctx);
  // A qubit (quantum) or bit operand: name ["[" index "]"].
  QArg parse_reg_arg(bool quantum);
  QArg parse_qarg() { return parse_reg_arg(true); }
  CArg parse_carg() { return parse_reg_arg(false); }

  // ---- statements (qasm_parser.cc) ----
  // Statement bodies recurse through parse_stmt, parse_block or
  // parse_body_stmt and the reader of their statement: those keep small
  // frames, and every reader is a function of its own, so that no frame on
  // that path holds the locals of the others.
  void parse_header();
  Stmt parse_stmt();
  // A braced body, and the single statement that forms the body of an `if`
  // or `else`: each is one level of statement nesting.
  StmtList parse_block();
  Stmt parse_body_stmt();
  void check_body_depth(const Token& opening) const;
  [[noreturn, gnu::noinline]] void unexpected_statement();
  [[gnu::noinline]] Stmt parse_include();
  [[gnu::noinline]] Stmt parse_register();
  [[gnu::noinline]] Stmt parse_opaque();
  [[gnu::noinline]] Stmt parse_barrier();
  [[gnu::noinline]] Stmt parse_measure();
  [[gnu::noinline]] Stmt parse_reset();
  [[gnu::noinline]] Stmt parse_while();
  [[gnu::noinline]] Stmt parse_else();
  [[gnu::noinline]] Stmt parse_named_stmt();
  [[gnu::noinline]] Stmt parse_gate_decl();
  [[gnu::noinline]] Stmt parse_if();
  [[gnu::noinline]] Stmt parse_for_loop();
  [[gnu::noinline]] Stmt parse_switch();
  [[gnu::noinline]] Stmt parse_box();
  [[gnu::noinline]] Stmt parse_assignment_measure();
  GateCall parse_gate_call_inner();
  void skip_else();
  std::vector<QArg> parse_barrier_args();

  // ---- def subroutines (qasm_parser_def.cc) ----
  [[gnu::noinline]] Stmt parse_def();
  [[gnu::noinline]] Stmt parse_def_call();

  // ---- expressions (qasm_parser_expr.cc) ----
  // A rule of the expression grammar being applied, kept on expr_frames_.
  enum class ExprRule : uint8_t { Expr, Add, Mul, Unary, Pow, Atom };
  struct ExprFrame {
    ExprRule rule = ExprRule::Expr;
    uint8_t step = 0;       // 0 when entered, else where it resumes
    BinOp op = BinOp::Add;  // Add, Mul: the operator read
    Func func = Func::Sin;  // Atom: the function called
    ExprId lhs = 0;         // the left operand so far
  };
  ExprId parse_expr();
  bool expr_step(ExprFrame& f, ExprId& result, ExprRule& next);
  bool atom(ExprFrame& f, ExprId& result);
  bool leaf_ends(ExprRule rule);
  ExprId leaf();
  ExprId add_expr(Expr e, uint32_t height);
  ExprId binary(BinOp op, ExprId lhs, ExprId rhs);

  // Tokens from the cursor on, read from the lexer as the parser looks at
  // them: a ring over the few the grammar looks ahead (at most four past
  // the cursor) and the few consumed ones still referred to.
  static constexpr size_t kLookBehind = 8;
  static constexpr size_t kRing = 16;
  Lexer lexer_;
  std::array<Token, kRing> ring_{};
  size_t head_ = 0;     // ring slot of the cursor
  size_t buffered_ = 0;  // tokens read from the cursor on
  NameTable<std::vector<DefParamKind>> known_defs_;
  Program prog_;
  std::vector<uint32_t> heights_;  // tree height of each expression node
  size_t body_depth_ = 0;          // statement bodies around the cursor
  uint64_t max_tree_bytes_;
  uint64_t tree_bytes_ = 0;        // syntax tree made so far
  static const uint64_t kNamedSlotBytes;
  std::vector<ExprFrame> expr_frames_;  // the expression rules being applied
  size_t expr_depth_ = 0;          // Unary rules among them
  const Scope* scope_ = nullptr;   // innermost gate or def body, if any
};

// Tokenizes and parses `src` into a syntax tree.
QasmResult<Program> parse_source(std::string_view src, uint64_t max_tree_bytes = kMaxSyntaxBytes);

}  // namespace kivo_qasm
