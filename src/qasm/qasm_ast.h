// The syntax tree: the parser's output and the lowering's input. Statements
// keep source order and the positions the lowering needs for its messages;
// nothing is evaluated yet. Expressions live in one pool per program and
// refer to their operands by index, so no expression is destroyed
// recursively.
//
// Beyond the plain syntax, the parser records where a name inside a gate or
// def body refers to one of that body's parameters (the `slot` fields):
// the lowering then binds parameters by index instead of by name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kivo_qasm {

// An exact unsigned integer of any size, least significant word first; at
// least one word, and the most significant word is non-zero unless the value
// is 0.
struct CondValue {
  std::vector<uint64_t> limbs{0};

  static CondValue from_u64(uint64_t v) { return CondValue{{v}}; }
  // The value of the decimal digits of `text`; other bytes are skipped.
  static CondValue from_decimal_str(std::string_view text);
  // The value when it fits 64 bits.
  std::optional<uint64_t> as_u64() const;
  // Number of significant bits (0 for the value 0).
  uint64_t bit_length() const;
  // Decimal text without sign, separators or leading zeros.
  std::string to_string() const;
};

enum class BinOp : uint8_t { Add, Sub, Mul, Div, Pow, Xor };
enum class Func : uint8_t { Sin, Cos, Tan, Exp, Ln, Sqrt };

using ExprId = uint32_t;

struct Expr {
  enum class Kind : uint8_t { Int, Real, Pi, Ident, Neg, Bin, Call };
  Kind kind = Kind::Int;
  BinOp op = BinOp::Add;  // Bin
  Func func = Func::Sin;  // Call
  // Ident: index of the enclosing gate's (or def's classical) parameter of
  // this name, or -1 when no parameter has it.
  int32_t slot = -1;
  ExprId lhs = 0;  // Neg, Bin, Call: the (first) operand
  ExprId rhs = 0;  // Bin: the right operand
  int64_t int_value = 0;
  double real_value = 0;
  std::string name;  // Ident
};

// A contiguous run of global qubit or bit indices: a declared register, one
// element, or a bound def array argument.
struct Span {
  uint64_t start = 0;
  uint64_t len = 0;
};

// The declared register a name denotes, filled by the lowering at the
// name's first lookup and kept for every later lowering of the same node
// (all declarations are known by then). A name is hashed once per node,
// however often its gate or def body is expanded.
struct RegisterCache {
  mutable const Span* reg = nullptr;
};

// Register reference: `name` or `name[index]`. Inside a gate or def body the
// parser also records which parameter of the body the name denotes.
struct QArg {
  std::string name;
  std::optional<uint64_t> index;
  int32_t single_slot = -1;  // a gate qubit or a def `qubit` / `bit` parameter
  int32_t array_slot = -1;   // a def `qubit[n]` / `bit[n]` parameter
  RegisterCache cache;
};
using CArg = QArg;

struct GateDecl;

// What a gate call's name denotes: a library gate (its index in the gate
// library's table), a user gate definition, or nothing.
struct GateTarget {
  enum class Kind : uint8_t { Unresolved, Library, User, Unknown };
  Kind kind = Kind::Unresolved;
  uint8_t library_index = 0;
  const GateDecl* decl = nullptr;
};

struct GateCall {
  std::string name;
  std::vector<ExprId> params;
  std::vector<QArg> qargs;
  uint64_t line = 0, col = 0;
  // Filled by the lowering at the call's first use and kept for every later
  // expansion of the same call (the names it can denote are fixed by then).
  mutable GateTarget target;
};

struct GateDecl {
  std::string name;
  std::vector<std::string> params;
  std::vector<std::string> qubits;
  std::vector<GateCall> body;
  uint64_t line = 0, col = 0;
};

enum class DefParamKind : uint8_t { Classical = 0, Qubit = 1, QubitArray = 2, Bit = 3, BitArray = 4 };

struct DefParam {
  std::string name;
  DefParamKind kind = DefParamKind::Classical;
  std::optional<uint64_t> size;  // QubitArray, BitArray
};

struct DefArg {
  enum class Kind : uint8_t { Expr, Qubit, Bit };
  Kind kind = Kind::Expr;
  ExprId expr = 0;  // Expr
  QArg arg;         // Qubit, Bit
};

struct Stmt;
using StmtList = std::vector<Stmt>;

struct DefDecl {
  std::string name;
  std::vector<DefParam> params;
  StmtList body;
  uint64_t line = 0, col = 0;
};

enum class SwitchLabelKind : uint8_t { Value, Default };
struct SwitchLabel {
  SwitchLabelKind kind = SwitchLabelKind::Default;
  uint64_t value = 0;  // any value of a 64-bit register
};

struct IncludeStmt { std::string path; uint64_t line, col; };
struct QRegStmt { std::string name; uint64_t size; };
struct CRegStmt { std::string name; uint64_t size; };
struct GateDeclStmt { GateDecl decl; };
struct OpaqueStmt { std::string name; uint64_t line, col; };
struct GateCallStmt { GateCall call; };
struct BarrierStmt { std::vector<QArg> qargs; };
struct MeasureStmt { QArg qarg; CArg carg; uint64_t line, col; };
struct ResetStmt { QArg qarg; uint64_t line, col; };
// `creg_cache` is the condition register's RegisterCache.
struct IfStmt {
  std::string creg;
  CondValue value;
  std::unique_ptr<Stmt> body;
  uint64_t line, col;
  RegisterCache creg_cache;
};
struct IfElseStmt {
  std::string creg;
  CondValue value;
  StmtList then_body;
  std::optional<StmtList> else_body;
  uint64_t line, col;
  RegisterCache creg_cache;
};
struct WhileStmt {
  std::string creg;
  CondValue value;
  StmtList body;
  uint64_t line, col;
  RegisterCache creg_cache;
};
struct ForStmt { std::string var; int64_t start, step, end; StmtList body; uint64_t line, col; };
struct SwitchStmt {
  std::string creg;
  std::vector<std::pair<SwitchLabel, StmtList>> cases;
  uint64_t line, col;
  RegisterCache creg_cache;
};
struct BoxStmt { StmtList body; uint64_t line, col; };
struct DefStmt { DefDecl decl; };
struct DefCallStmt { std::string name; std::vector<DefArg> args; uint64_t line, col; };
// A construct the parser recognises but drops: feature is "else" or
// "def (return value)".
struct UnsupportedStmt { std::string feature; uint64_t line, col; };

struct Stmt {
  using Variant = std::variant<IncludeStmt, QRegStmt, CRegStmt, GateDeclStmt, OpaqueStmt,
                               GateCallStmt, BarrierStmt, MeasureStmt, ResetStmt, IfStmt,
                               IfElseStmt, WhileStmt, ForStmt, SwitchStmt, BoxStmt, DefStmt,
                               DefCallStmt, UnsupportedStmt>;
  Variant v;

  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Stmt>>>
  Stmt(T&& x) : v(std::forward<T>(x)) {}

  template <class T> bool is() const { return std::holds_alternative<T>(v); }
  template <class T> const T* get_if() const { return std::get_if<T>(&v); }
  template <class T> T* get_if() { return std::get_if<T>(&v); }
};

struct Program {
  StmtList stmts;
  bool is_v3 = false;
  std::vector<Expr> exprs;  // every expression node of the program
  uint64_t tree_bytes = 0;  // what the parser counted against its syntax-tree bound
};

}  // namespace kivo_qasm
