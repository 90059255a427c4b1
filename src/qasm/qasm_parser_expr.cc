// Parameter expressions. Precedence from lowest to highest:
//   parse_expr   level 2 { "^" level 2 }          XOR (OpenQASM 3.0 only)
//   parse_add    level 3 { ("+" | "-") level 3 }
//   parse_mul    level 4 { ("*" | "/") level 4 }
//   parse_unary  { "+" } ( "-" level 4 | level 5 )
//   parse_pow    atom [ "**" level 4 ]             right-associative
// In an OpenQASM 2.0 program "^" is exponentiation, as that language
// defines it: it parses exactly like "**".
#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "common/fmt.h"
#include "qasm/qasm_limits.h"
#include "qasm/qasm_parser.h"

namespace kivo_qasm {
namespace {

using kivo_common::fill;

std::string num(uint64_t v) { return std::to_string(v); }

double integer_as_double(std::string_view digits) {
  double v = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v,
                                 std::chars_format::fixed);
  if (r.ec == std::errc::result_out_of_range) return std::numeric_limits<double>::infinity();
  return v;
}

}  // namespace

ExprId Parser::add_expr(Expr e, uint32_t height) {
  grow_tree(sizeof(Expr) + sizeof(uint32_t) + name_bytes(e.name));
  if (height > kMaxExprDepth)
    fail(fill("expression nested deeper than {} levels", {num(kMaxExprDepth)}));
  if (prog_.exprs.size() >= std::numeric_limits<ExprId>::max()) fail("too many expressions");
  prog_.exprs.push_back(std::move(e));
  heights_.push_back(height);
  return static_cast<ExprId>(prog_.exprs.size() - 1);
}

ExprId Parser::binary(BinOp op, ExprId lhs, ExprId rhs) {
  Expr e;
  e.kind = Expr::Kind::Bin;
  e.op = op;
  e.lhs = lhs;
  e.rhs = rhs;
  return add_expr(std::move(e), 1 + std::max(heights_[lhs], heights_[rhs]));
}

ExprId Parser::parse_expr() {
  ExprId lhs = parse_add();
  if (!prog_.is_v3) return lhs;
  while (at(Tok::Caret)) {
    bump();
    lhs = binary(BinOp::Xor, lhs, parse_add());
  }
  return lhs;
}

ExprId Parser::parse_add() {
  ExprId lhs = parse_mul();
  while (at(Tok::Plus) || at(Tok::Minus)) {
    const BinOp op = bump().tok == Tok::Plus ? BinOp::Add : BinOp::Sub;
    lhs = binary(op, lhs, parse_mul());
  }
  return lhs;
}

ExprId Parser::parse_mul() {
  ExprId lhs = parse_unary();
  while (at(Tok::Star) || at(Tok::Slash)) {
    const BinOp op = bump().tok == Tok::Star ? BinOp::Mul : BinOp::Div;
    lhs = binary(op, lhs, parse_unary());
  }
  return lhs;
}

// Every recursion of the expression grammar passes through here (nested
// parentheses and function arguments, unary minus, exponents), so this is
// where its depth is bounded.
ExprId Parser::parse_unary() {
  DepthGuard guard(expr_depth_);
  if (expr_depth_ > kMaxExprDepth)
    fail(fill("expression nested deeper than {} levels", {num(kMaxExprDepth)}));
  while (at(Tok::Plus)) bump();
  if (at(Tok::Minus)) {
    bump();
    const ExprId operand = parse_unary();
    Expr e;
    e.kind = Expr::Kind::Neg;
    e.lhs = operand;
    return add_expr(std::move(e), 1 + heights_[operand]);
  }
  return parse_pow();
}

ExprId Parser::parse_pow() {
  const ExprId base = parse_atom();
  if (at(Tok::DoubleStar) || (!prog_.is_v3 && at(Tok::Caret))) {
    bump();
    return binary(BinOp::Pow, base, parse_unary());
  }
  return base;
}

ExprId Parser::parse_atom() {
  const Token& t = cur();
  Expr e;
  switch (t.tok) {
    case Tok::Int:
      e.kind = Expr::Kind::Int;
      e.int_value = t.int_value;
      bump();
      return add_expr(std::move(e), 1);
    case Tok::Real:
      e.kind = Expr::Kind::Real;
      e.real_value = t.real_value;
      bump();
      return add_expr(std::move(e), 1);
    case Tok::Pi:
      e.kind = Expr::Kind::Pi;
      bump();
      return add_expr(std::move(e), 1);
    case Tok::Ident:
      e.kind = Expr::Kind::Ident;
      e.name = std::string(t.text);
      if (scope_ != nullptr) {
        if (const int32_t* slot = scope_->params.find(t.text)) e.slot = *slot;
      }
      bump();
      return add_expr(std::move(e), 1);
    case Tok::Sin:
    case Tok::Cos:
    case Tok::Tan:
    case Tok::Exp:
    case Tok::Ln:
    case Tok::Sqrt: {
      e.kind = Expr::Kind::Call;
      e.func = static_cast<Func>(static_cast<int>(t.tok) - static_cast<int>(Tok::Sin));
      bump();
      expect(Tok::LParen, "'(' after function name");
      e.lhs = parse_expr();
      expect(Tok::RParen, "')'");
      const uint32_t h = heights_[e.lhs];
      return add_expr(std::move(e), 1 + h);
    }
    case Tok::LParen: {
      bump();
      const ExprId inner = parse_expr();
      expect(Tok::RParen, "')'");
      return inner;
    }
    case Tok::BigInt:
      // An integer beyond 64 bits is read as the nearest double, as a real
      // written with the same digits would be (too large for a double is
      // infinity).
      e.kind = Expr::Kind::Real;
      e.real_value = integer_as_double(t.text);
      bump();
      return add_expr(std::move(e), 1);
    default:
      fail(fill("expected expression atom, got {}", {token_debug(t)}));
  }
}

}  // namespace kivo_qasm
