/*
 * Turns OpenQASM source text into a syntax tree by recursive descent. parse_source first checks
 * that the thread's stack has room, then run_parser builds a Parser whose cursor (ahead, bump)
 * pulls tokens from the lexer on demand into a small ring. parse_program reads an optional header,
 * then statements until Eof, and parse_stmt sends each one to a reader of its own chosen by its
 * first token. Readers charge the bytes they add to the tree through grow_tree. Errors are thrown
 * as QasmError and turned into a result only in parse_program, which prefers a lexical error found
 * later in the text. Braced and single-statement bodies count their nesting in body_depth_, and a
 * gate body installs a Scope so that its operands and parameters resolve to slots.
 */
#include "qasm/qasm_parser.h"

#include <cmath>
#include <utility>

#include "common/fmt.h"
#include "qasm/qasm_limits.h"
#include "qasm/qasm_stack.h"

namespace kivo_qasm {
namespace {

using kivo_common::debug_str;
using kivo_common::fill;

std::string num(uint64_t v) { return std::to_string(v); }

}  // namespace

// A name of a gate or def parameter: its copy in the declaration and its
// entry in the body's scope.
const uint64_t Parser::kNamedSlotBytes = sizeof(std::string) + 64;

namespace {

// The parser lives in this frame, made only once the stack is known to
// hold it.
[[gnu::noinline]] QasmResult<Program> run_parser(std::string_view src, uint64_t max_tree_bytes) {
  // parse_program is callable only on an rvalue, so the temporary Parser is used once and its
  // Program is moved out into the result.
  return Parser(src, max_tree_bytes).parse_program();
}

}  // namespace

QasmResult<Program> parse_source(std::string_view src, uint64_t max_tree_bytes) {
  if (stack_exhausted())
    return QasmResult<Program>::err(QasmError::parse(1, 1, kStackTooSmallToRead));
  return run_parser(src, max_tree_bytes);
}

// ---------------------------------------------------------------- helpers

const Token& Parser::ahead(size_t k) {
  // Reads tokens until k of them lie past the cursor. For example, with head_ 14, buffered_ 1 and
  // k 2, slots 15 and 0 are filled and slot 0 is returned. k must stay well below kRing, or unread
  // tokens would overwrite ones still buffered.
  while (buffered_ <= k) {
    // Past the end the lexer answers Eof again.
    ring_[(head_ + buffered_) % kRing] = lexer_.next();
    ++buffered_;
  }
  // The reference points into the ring, so it holds only until that slot is refilled, which the
  // kLookBehind rule bounds.
  return ring_[(head_ + k) % kRing];
}

// The cursor stops on the final Eof.
const Token& Parser::bump() {
  const Token& t = ahead(0);
  // At Eof the cursor does not move, so loops that stop on Eof end, and repeated bumps keep
  // answering Eof.
  if (t.tok != Tok::Eof) {
    head_ = (head_ + 1) % kRing;
    --buffered_;
  }
  // The slot just left is not refilled right away, so callers may still read bump().text.
  return t;
}

void Parser::fail(std::string msg) { fail_at(cur(), std::move(msg)); }

void Parser::grow_tree(uint64_t bytes) {
  // The total only grows, and the check follows the addition: with a bound of 100 and 90 bytes
  // counted, a charge of 20 fails, while a total of exactly 100 passes.
  tree_bytes_ += bytes;
  if (tree_bytes_ > max_tree_bytes_) {
    fail(fill("program text too large: its syntax tree exceeds {} bytes", {num(max_tree_bytes_)}));
  }
}

void Parser::fail_at(const Token& t, std::string msg) {
  // Every syntax error leaves by this throw; parse_program catches it, so no reader needs to
  // return a failure.
  throw QasmError::parse(t.line, t.col, std::move(msg));
}

const Token& Parser::expect(Tok kind, std::string_view ctx) {
  if (!at(kind)) fail(fill("expected {}, got {}", {ctx, token_debug(cur())}));
  // On a match, the token just consumed is returned so callers can read its text or position.
  return bump();
}

// Every identifier the parser takes may be copied into the tree once.
std::string_view Parser::parse_ident(std::string_view ctx) {
  if (!at(Tok::Ident)) fail(fill("expected {} identifier, got {}", {ctx, token_debug(cur())}));
  // The charge comes before the token is consumed, so an overflow error points at the name. Names
  // of 15 characters or fewer cost nothing here; a 20-character name costs 21.
  grow_tree(name_bytes(cur().text));
  return bump().text;
}

int64_t Parser::parse_int(std::string_view ctx) {
  if (at(Tok::Int)) return bump().int_value;
  // A BigInt is a literal beyond the i64 range; such values are accepted only in if and while
  // conditions, by parse_cond_value.
  if (at(Tok::BigInt)) {
    fail(fill("integer literal {} too large for {} (i64 범위 초과 — 큰 값은 if/while 조건 비교에서만 "
              "허용됩니다)",
              {debug_str(cur().text), ctx}));
  }
  fail(fill("expected {} integer, got {}", {ctx, token_debug(cur())}));
}

int64_t Parser::parse_signed_int(std::string_view ctx) {
  if (at(Tok::Minus)) {
    bump();
    // The minus is a token of its own, so only one sign is read, directly before the integer.
    return -parse_int(ctx);
  }
  return parse_int(ctx);
}

// No sign is read here: `h q[-1]` fails in parse_int on the Minus token.
uint64_t Parser::parse_size(std::string_view ctx) { return static_cast<uint64_t>(parse_int(ctx)); }

// A case label compares with a register of up to 64 bits, so it may be any
// unsigned 64-bit value.
uint64_t Parser::parse_case_value() {
  // Values within i64 come as Int; only BigInt digits are summed here, so 2^63 up to 2^64-1 can be
  // labels.
  if (!at(Tok::BigInt)) return static_cast<uint64_t>(parse_int("case value"));
  const std::string_view digits = cur().text;
  uint64_t v = 0;
  for (char c : digits) {
    const auto d = static_cast<uint64_t>(c - '0');
    // Checks that v*10+d fits before computing it. With v = 1844674407370955161, d 5 passes,
    // giving 18446744073709551615, while d 6 fails. Leading zeros keep v at 0, so they never
    // overflow.
    if (v > (~uint64_t{0} - d) / 10) {
      fail(fill("integer literal {} too large for case value (u64 범위 초과)", {debug_str(digits)}));
    }
    v = v * 10 + d;
  }
  bump();
  return v;
}

CondValue Parser::parse_cond_value(std::string_view ctx) {
  // An Int holds no sign, so the cast keeps its value.
  if (at(Tok::Int)) return CondValue::from_u64(static_cast<uint64_t>(bump().int_value));
  if (at(Tok::BigInt)) {
    // Reading and printing a value costs time quadratic in its digits; no
    // classical register can hold more than kMaxCondDigits of them.
    std::string_view digits = cur().text;
    const size_t lead = digits.find_first_not_of('0');
    // Leading zeros are not counted: "000123" has lead 3 and 3 significant digits, and an all-zero
    // literal has none.
    const size_t significant = lead == std::string_view::npos ? 0 : digits.size() - lead;
    if (significant > kMaxCondDigits) {
      fail(fill("integer literal of {} digits too large for a condition value (at most {} digits)",
                {num(significant), num(kMaxCondDigits)}));
    }
    // The big value's storage is charged before it is built.
    grow_tree(big_cond_value_bytes(significant));
    return CondValue::from_decimal_str(bump().text);
  }
  fail(fill("expected {} value (non-negative integer), got {}", {ctx, token_debug(cur())}));
}

QArg Parser::parse_reg_arg(bool quantum) {
  // The operand node is charged before its name, which parse_ident charges separately.
  grow_tree(sizeof(QArg));
  QArg a;
  const std::string_view name = parse_ident(quantum ? "qarg register" : "carg register");
  a.name = std::string(name);
  if (at(Tok::LBracket)) {
    bump();
    a.index = parse_size(quantum ? "qarg index" : "carg index");
    expect(Tok::RBracket, "']'");
  }
  // Outside any gate or def body, both slots stay as QArg sets them. Inside one, the name is
  // looked up among single and array bindings of the matching kind, each lookup on its own, so one
  // name may fill both slots.
  if (scope_ != nullptr) {
    const auto& singles = quantum ? scope_->qubits : scope_->bits;
    const auto& arrays = quantum ? scope_->qubit_arrays : scope_->bit_arrays;
    if (const int32_t* slot = singles.find(name)) a.single_slot = *slot;
    if (const int32_t* slot = arrays.find(name)) a.array_slot = *slot;
  }
  return a;
}

// ---------------------------------------------------------------- program

QasmResult<Program> Parser::parse_program() && {
  try {
    parse_header();
    while (!at(Tok::Eof)) prog_.stmts.push_back(parse_stmt());
  } catch (QasmError& e) {
    // A lexical error anywhere in the text comes before any syntax error:
    // the text after a syntax error is still read for one.
    if (e.kind == QasmErrorKind::Parse) {
      // Only a syntax error triggers lexing the remaining text. A lexical error found there
      // replaces it, so "qreg q[1]; ) x q; @" reports the '@'.
      try {
        lexer_.check_rest();
      } catch (QasmError& lexical) {
        return QasmResult<Program>::err(std::move(lexical));
      }
    }
    return QasmResult<Program>::err(std::move(e));
  }
  // The byte count is recorded only when the whole text parsed.
  prog_.tree_bytes = tree_bytes_;
  return std::move(prog_);
}

void Parser::parse_header() {
  // The header is optional; without it is_v3 keeps Program's default, which the tests print as v2.
  if (!at(Tok::Openqasm)) return;
  bump();
  const Token& v = cur();
  int version = 0;
  if (v.tok == Tok::Int) {
    if (v.int_value == 2 || v.int_value == 3) {
      version = static_cast<int>(v.int_value);
    } else {
      fail(fill("unsupported OPENQASM version {}", {std::to_string(v.int_value)}));
    }
  } else if (v.tok == Tok::Real) {
    // Reals within 1e-9 of 2 or 3 are accepted, so 2.0000000001 reads as 2, while 2.5 fails.
    if (std::fabs(v.real_value - 2) < 1e-9) {
      version = 2;
    } else if (std::fabs(v.real_value - 3) < 1e-9) {
      version = 3;
    } else {
      fail(fill("unsupported OPENQASM version {}", {kivo_common::display_f64(v.real_value)}));
    }
  } else {
    fail(fill("expected version number after OPENQASM, got {}", {token_debug(v)}));
  }
  // The version token is consumed only after it was judged, so errors point at it.
  bump();
  expect(Tok::Semicolon, "';'");
  prog_.is_v3 = version == 3;
}

// ---------------------------------------------------------------- statements

void Parser::check_body_depth(const Token& opening) const {
  // The guard has already counted this body, so depth kMaxStmtNesting passes and the body opening
  // the next level fails, even if empty.
  if (body_depth_ > kMaxStmtNesting)
    fail_at(opening, fill("statements nested deeper than {} levels", {num(kMaxStmtNesting)}));
  if (stack_exhausted()) {
    fail_at(opening, fill("statements nested deeper than this thread's stack allows ({} levels; up "
                          "to {} on a larger stack)",
                          {num(body_depth_), num(kMaxStmtNesting)}));
  }
}

StmtList Parser::parse_block() {
  // A copy keeps the brace's position for the depth error, which points at the brace itself.
  const Token open = expect(Tok::LBrace, "'{'");
  // The guard counts before the check so the rejected body is counted too, and it uncounts on
  // every exit, exceptions included.
  DepthGuard body(body_depth_);
  check_body_depth(open);
  StmtList out;
  while (!at(Tok::RBrace) && !at(Tok::Eof)) out.push_back(parse_stmt());
  expect(Tok::RBrace, "'}'");
  return out;
}

Stmt Parser::parse_body_stmt() {
  // A single statement after if or else counts as a level without braces, so a long run of `if (c
  // == 0)` hits the nesting bound.
  DepthGuard body(body_depth_);
  check_body_depth(cur());
  return parse_stmt();
}

// The dispatch keeps a small frame: statement bodies recurse through it, so
// each kind of statement is read by a function of its own.
Stmt Parser::parse_stmt() {
  // The statement node is charged before its kind is known, including a statement that then fails.
  grow_tree(sizeof(Stmt));
  switch (cur().tok) {
    case Tok::Include: return parse_include();
    case Tok::Qreg:
    case Tok::Creg:
    case Tok::Qubit:
    case Tok::Bit: return parse_register();
    case Tok::Gate: return parse_gate_decl();
    case Tok::Opaque: return parse_opaque();
    case Tok::Barrier: return parse_barrier();
    case Tok::Measure: return parse_measure();
    case Tok::Reset: return parse_reset();
    case Tok::If: return parse_if();
    case Tok::While: return parse_while();
    case Tok::For: return parse_for_loop();
    case Tok::Switch: return parse_switch();
    case Tok::Box_: return parse_box();
    case Tok::Def: return parse_def();
    // An else with no if before it is skipped and kept as an unsupported statement.
    case Tok::Else: return parse_else();
    // Any identifier here starts a def call, an assignment measurement or a gate call; unknown
    // type words such as `float` are read as gate names.
    case Tok::Ident: return parse_named_stmt();
    default: unexpected_statement();
  }
}

void Parser::unexpected_statement() {
  fail(fill("unexpected token {} at start of statement", {token_debug(cur())}));
}

Stmt Parser::parse_include() {
  // The keyword's position is taken before it is consumed and stored in the node.
  const uint64_t line = cur().line, col = cur().col;
  bump();
  if (!at(Tok::Str)) fail(fill("expected string after 'include', got {}", {token_debug(cur())}));
  grow_tree(name_bytes(cur().text));
  std::string path(bump().text);
  expect(Tok::Semicolon, "';' after include");
  return IncludeStmt{std::move(path), line, col};
}

// qreg q[n]; creg c[n]; qubit[n] q; bit[n] c; qubit q; bit c;
Stmt Parser::parse_register() {
  // qreg and creg take name then bracketed size; qubit and bit take an optional size then the
  // name, size 1 when absent. All four give QRegStmt or CRegStmt.
  const Tok kind = bump().tok;
  const bool quantum = kind == Tok::Qreg || kind == Tok::Qubit;
  uint64_t size = 1;
  std::string name;
  if (kind == Tok::Qreg || kind == Tok::Creg) {
    name = parse_ident(quantum ? "qreg name" : "creg name");
    expect(Tok::LBracket, "'['");
    size = parse_size(quantum ? "qreg size" : "creg size");
    expect(Tok::RBracket, "']'");
  } else {
    if (at(Tok::LBracket)) {
      bump();
      size = parse_size(quantum ? "qubit size" : "bit size");
      expect(Tok::RBracket, "']'");
    }
    name = parse_ident(quantum ? "qubit name" : "bit name");
  }
  expect(Tok::Semicolon, "';'");
  if (quantum) return QRegStmt{std::move(name), size};
  return CRegStmt{std::move(name), size};
}

Stmt Parser::parse_opaque() {
  const uint64_t line = cur().line, col = cur().col;
  bump();
  std::string name(parse_ident("opaque name"));
  while (!at(Tok::Semicolon) && !at(Tok::Eof)) bump();
  expect(Tok::Semicolon, "';'");
  return OpaqueStmt{std::move(name), line, col};
}

Stmt Parser::parse_barrier() {
  bump();
  return BarrierStmt{parse_barrier_args()};
}

Stmt Parser::parse_measure() {
  const uint64_t line = cur().line, col = cur().col;
  bump();
  QArg q = parse_qarg();
  expect(Tok::Arrow, "'->'");
  CArg c = parse_carg();
  expect(Tok::Semicolon, "';'");
  return MeasureStmt{std::move(q), std::move(c), line, col};
}

Stmt Parser::parse_reset() {
  const uint64_t line = cur().line, col = cur().col;
  bump();
  QArg q = parse_qarg();
  expect(Tok::Semicolon, "';'");
  return ResetStmt{std::move(q), line, col};
}

Stmt Parser::parse_while() {
  const uint64_t line = cur().line, col = cur().col;
  bump();
  expect(Tok::LParen, "'(' after 'while'");
  std::string creg(parse_ident("classical register"));
  expect(Tok::EqEq, "'=='");
  CondValue value = parse_cond_value("while");
  expect(Tok::RParen, "')'");
  StmtList body = parse_block();
  return WhileStmt{std::move(creg), std::move(value), std::move(body), line, col, {}};
}

Stmt Parser::parse_else() {
  const uint64_t line = cur().line, col = cur().col;
  // The whole else clause is skipped; only the keyword's position is kept.
  skip_else();
  return UnsupportedStmt{"else", line, col};
}

// A def call, an assignment measurement or a gate call.
Stmt Parser::parse_named_stmt() {
  // A name enters known_defs_ only once its def was read, so `h q[0];` before `def h` stays a gate
  // call while `h(...)` after it is a def call.
  if (!known_defs_.empty() && known_defs_.contains(cur().text)) return parse_def_call();
  // Looks up to four tokens ahead for `c =` or `c[3] =`; `c[i] = measure ...` does not match and
  // fails as a gate call.
  if (peek_is(1, Tok::Eq) || (peek_is(1, Tok::LBracket) && peek_is(2, Tok::Int) &&
                              peek_is(3, Tok::RBracket) && peek_is(4, Tok::Eq)))
    return parse_assignment_measure();
  return GateCallStmt{parse_gate_call_inner()};
}

std::vector<QArg> Parser::parse_barrier_args() {
  std::vector<QArg> out;
  // A bare `barrier;` gives an empty operand list.
  if (!at(Tok::Semicolon)) {
    out.push_back(parse_qarg());
    while (at(Tok::Comma)) {
      bump();
      out.push_back(parse_qarg());
    }
  }
  expect(Tok::Semicolon, "';'");
  return out;
}

GateCall Parser::parse_gate_call_inner() {
  GateCall g;
  g.line = cur().line;
  g.col = cur().col;
  g.name = std::string(parse_ident("gate name"));
  if (at(Tok::LParen)) {
    bump();
    if (!at(Tok::RParen)) {
      g.params.push_back(parse_expr());
      while (at(Tok::Comma)) {
        bump();
        // Each parameter after the first is charged one ExprId; the first is not charged here.
        grow_tree(sizeof(ExprId));
        g.params.push_back(parse_expr());
      }
    }
    expect(Tok::RParen, "')'");
  }
  // A call with no operands, such as `x;`, is accepted.
  if (!at(Tok::Semicolon)) {
    g.qargs.push_back(parse_qarg());
    while (at(Tok::Comma)) {
      bump();
      g.qargs.push_back(parse_qarg());
    }
  }
  expect(Tok::Semicolon, "';'");
  return g;
}

Stmt Parser::parse_assignment_measure() {
  const uint64_t line = cur().line, col = cur().col;
  CArg c = parse_carg();
  expect(Tok::Eq, "'='");
  expect(Tok::Measure, "'measure'");
  QArg q = parse_qarg();
  expect(Tok::Semicolon, "';'");
  return MeasureStmt{std::move(q), std::move(c), line, col};
}

Stmt Parser::parse_gate_decl() {
  GateDecl d;
  d.line = cur().line;
  d.col = cur().col;
  bump();
  d.name = std::string(parse_ident("gate name"));
  // The scope lives in this frame; scope_ points at it only while the body is read and the outer
  // scope is restored after.
  Scope scope;
  if (at(Tok::LParen)) {
    bump();
    if (!at(Tok::RParen)) {
      for (;;) {
        const std::string_view p = parse_ident("gate param");
        grow_tree(kNamedSlotBytes);
        // The index comes from d.params before the name is appended, so the first parameter gets
        // 0; a repeated name is reassigned, so its last index wins.
        scope.params.assign(p, static_cast<int32_t>(d.params.size()));
        d.params.emplace_back(p);
        if (!at(Tok::Comma)) break;
        bump();
      }
    }
    expect(Tok::RParen, "')'");
  }
  for (;;) {
    // At least one qubit name is required before the body.
    const std::string_view q = parse_ident("gate qubit");
    grow_tree(kNamedSlotBytes);
    scope.qubits.assign(q, static_cast<int32_t>(d.qubits.size()));
    d.qubits.emplace_back(q);
    if (!at(Tok::Comma)) break;
    bump();
  }
  expect(Tok::LBrace, "'{'");
  const Scope* outer = scope_;
  scope_ = &scope;
  for (;;) {
    if (at(Tok::Ident)) {
      grow_tree(sizeof(GateCall));
      d.body.push_back(parse_gate_call_inner());
    } else if (at(Tok::Barrier)) {
      bump();
      // Barrier operands in a gate body are read but not kept in the declaration.
      parse_barrier_args();
    } else if (at(Tok::RBrace) || at(Tok::Eof)) {
      // Eof leads here so that expect reports the missing '}'.
      expect(Tok::RBrace, "'}'");
      break;
    } else {
      fail(fill("expected gate call inside gate definition body, got {}", {token_debug(cur())}));
    }
  }
  scope_ = outer;
  return GateDeclStmt{std::move(d)};
}

Stmt Parser::parse_if() {
  const uint64_t line = cur().line, col = cur().col;
  bump();
  expect(Tok::LParen, "'(' after 'if'");
  std::string creg(parse_ident("classical register"));
  expect(Tok::EqEq, "'=='");
  CondValue value = parse_cond_value("if");
  expect(Tok::RParen, "')'");
  // A braced then-body always gives IfElseStmt, with or without else; an unbraced body gives
  // IfStmt, and a following else is then left for parse_else.
  if (at(Tok::LBrace)) {
    StmtList then_body = parse_block();
    std::optional<StmtList> else_body;
    if (at(Tok::Else)) {
      bump();
      if (at(Tok::LBrace)) {
        else_body = parse_block();
      } else {
        // An unbraced else body, such as `else if ...`, becomes a one-statement list, one nesting
        // level per else.
        else_body.emplace();
        else_body->push_back(parse_body_stmt());
      }
    }
    return IfElseStmt{std::move(creg), std::move(value), std::move(then_body), std::move(else_body),
                      line, col, {}};
  }
  auto body = std::make_unique<Stmt>(parse_body_stmt());
  return IfStmt{std::move(creg), std::move(value), std::move(body), line, col, {}};
}

Stmt Parser::parse_for_loop() {
  const uint64_t line = cur().line, col = cur().col;
  bump();
  // Only the `int` type word may precede the variable; `for uint i` reads uint as the variable and
  // then fails on `i`.
  if (at(Tok::Int_)) bump();
  std::string var(parse_ident("for-loop variable name"));
  // `in` is not a keyword token, so it is matched by its text.
  if (!at(Tok::Ident) || cur().text != "in")
    fail(fill("expected keyword {}, got {}", {debug_str("in"), token_debug(cur())}));
  bump();
  expect(Tok::LBracket, "'[' after 'in'");
  const int64_t first = parse_signed_int("for-loop range low");
  expect(Tok::Colon, "':' between low and high");
  const int64_t second = parse_signed_int("for-loop range step or high");
  // Two numbers give start:end with step 1; three give start:step:end. [0:2:10] gives 0, 2, 10 and
  // [-3:0] gives -3, 1, 0.
  int64_t start = first, step = 1, end = second;
  if (at(Tok::Colon)) {
    bump();
    step = second;
    end = parse_signed_int("for-loop range high");
  }
  expect(Tok::RBracket, "']'");
  StmtList body = parse_block();
  return ForStmt{std::move(var), start, step, end, std::move(body), line, col};
}

Stmt Parser::parse_switch() {
  const uint64_t line = cur().line, col = cur().col;
  bump();
  expect(Tok::LParen, "'(' after 'switch'");
  std::string creg(parse_ident("classical register"));
  expect(Tok::RParen, "')'");
  expect(Tok::LBrace, "'{' after switch (cond)");
  std::vector<std::pair<SwitchLabel, StmtList>> cases;
  for (;;) {
    if (at(Tok::Case_)) {
      // Each case is charged before its label and body are read; repeated labels are kept in
      // order.
      grow_tree(sizeof(std::pair<SwitchLabel, StmtList>));
      bump();
      SwitchLabel label{SwitchLabelKind::Value, parse_case_value()};
      cases.emplace_back(label, parse_block());
    } else if (at(Tok::Default_)) {
      grow_tree(sizeof(std::pair<SwitchLabel, StmtList>));
      bump();
      cases.emplace_back(SwitchLabel{}, parse_block());
    } else if (at(Tok::RBrace)) {
      bump();
      break;
    } else {
      // Eof reaches this branch too, so an unclosed switch fails here.
      fail(fill("unexpected token {} in switch — expected 'case', 'default', or '}'",
                {token_debug(cur())}));
    }
  }
  return SwitchStmt{std::move(creg), std::move(cases), line, col, {}};
}

Stmt Parser::parse_box() {
  const uint64_t line = cur().line, col = cur().col;
  bump();
  if (at(Tok::LBracket)) {
    bump();
    // The bracketed duration is skipped by counting nested brackets and is not kept; an unbalanced
    // one runs to Eof and parse_block then fails.
    size_t depth = 1;
    while (depth > 0 && !at(Tok::Eof)) {
      const Tok t = bump().tok;
      if (t == Tok::LBracket) ++depth;
      if (t == Tok::RBracket) --depth;
    }
  }
  StmtList body = parse_block();
  return BoxStmt{std::move(body), line, col};
}

void Parser::skip_else() {
  bump();  // else
  size_t depth = 0;
  for (;;) {
    // `else { x q; }` ends after its closing brace, `else x q;` ends after the ';'. A '}' at depth
    // 0 is left unread, for the enclosing block.
    const Tok t = cur().tok;
    if (t == Tok::Eof) return;
    if (t == Tok::LBrace) {
      bump();
      ++depth;
    } else if (t == Tok::RBrace) {
      if (depth == 0) return;
      bump();
      if (depth == 1) return;
      --depth;
    } else if (t == Tok::Semicolon && depth == 0) {
      bump();
      return;
    } else {
      bump();
    }
  }
}

}  // namespace kivo_qasm
