// Parameter expressions. Precedence from lowest to highest:
//   Expr   Add { "^" Add }              XOR (OpenQASM 3.0 only)
//   Add    Mul { ("+" | "-") Mul }
//   Mul    Unary { ("*" | "/") Unary }
//   Unary  { "+" } ( "-" Unary | Pow )
//   Pow    Atom [ "**" Unary ]          right-associative
//   Atom   number | pi | name | function "(" Expr ")" | "(" Expr ")"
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

// The grammar's rules run on an explicit stack of frames, one per rule
// being applied, exactly as recursive functions would: each rule consumes
// the same tokens and fails at the same token with the same message. So the
// depth of an expression costs a few bytes of heap per level, not the
// thread's stack. A frame at step 0 is entered; at a later step it resumes
// with the result of the rule it called.
ExprId Parser::parse_expr() {
  if (leaf_ends(ExprRule::Expr)) return leaf();
  // Restores the frames and the depth count whichever way the parse ends.
  struct Restore {
    Parser& p;
    size_t frames, depth;
    ~Restore() {
      p.expr_frames_.resize(frames);
      p.expr_depth_ = depth;
    }
  } restore{*this, expr_frames_.size(), expr_depth_};
  const size_t base = expr_frames_.size();
  expr_frames_.push_back(ExprFrame{ExprRule::Expr});
  ExprId result = 0;
  ExprRule next = ExprRule::Expr;
  for (;;) {
    if (expr_step(expr_frames_.back(), result, next)) {
      expr_frames_.pop_back();
      if (expr_frames_.size() == base) return result;
    } else if (leaf_ends(next)) {
      result = leaf();  // what the rule called would return
    } else {
      expr_frames_.push_back(ExprFrame{next});
    }
  }
}

// True when applying `rule` here would read a lone number or name and
// return its node unchanged: no token after it continues the rule, and the
// depth bound holds. The commonest case, read without frames.
bool Parser::leaf_ends(ExprRule rule) {
  const Tok t = cur().tok;
  if (t != Tok::Int && t != Tok::Real && t != Tok::Pi && t != Tok::Ident && t != Tok::BigInt)
    return false;
  if (rule == ExprRule::Atom) return true;
  const bool through_unary = rule != ExprRule::Pow;  // Expr, Add, Mul and Unary
  if (through_unary && expr_depth_ >= kMaxExprDepth) return false;
  switch (ahead(1).tok) {
    case Tok::DoubleStar: return false;
    case Tok::Caret: return prog_.is_v3 && rule != ExprRule::Expr;
    case Tok::Star:
    case Tok::Slash: return rule == ExprRule::Unary || rule == ExprRule::Pow;
    case Tok::Plus:
    case Tok::Minus: return rule != ExprRule::Expr && rule != ExprRule::Add;
    default: return true;
  }
}

// Runs frame f on until it finishes, giving true and its value in `r` (which
// holds the result of the rule it called, when it resumes), or calls a rule,
// giving false and the rule in `next`.
bool Parser::expr_step(ExprFrame& f, ExprId& r, ExprRule& next) {
  const auto call = [&f, &next](uint8_t step, ExprRule rule) {
    f.step = step;
    next = rule;
    return false;
  };
  const auto done = [&r](ExprId value) {
    r = value;
    return true;
  };
  switch (f.rule) {
    case ExprRule::Expr:  // Add { "^" Add }, "^" being XOR in 3.0 only
      if (f.step == 0) return call(1, ExprRule::Add);
      f.lhs = f.step == 1 ? r : binary(BinOp::Xor, f.lhs, r);
      if (!prog_.is_v3 || !at(Tok::Caret)) return done(f.lhs);
      bump();
      return call(2, ExprRule::Add);
    case ExprRule::Add:  // Mul { ("+" | "-") Mul }
      if (f.step == 0) return call(1, ExprRule::Mul);
      f.lhs = f.step == 1 ? r : binary(f.op, f.lhs, r);
      if (!at(Tok::Plus) && !at(Tok::Minus)) return done(f.lhs);
      f.op = bump().tok == Tok::Plus ? BinOp::Add : BinOp::Sub;
      return call(2, ExprRule::Mul);
    case ExprRule::Mul:  // Unary { ("*" | "/") Unary }
      if (f.step == 0) return call(1, ExprRule::Unary);
      f.lhs = f.step == 1 ? r : binary(f.op, f.lhs, r);
      if (!at(Tok::Star) && !at(Tok::Slash)) return done(f.lhs);
      f.op = bump().tok == Tok::Star ? BinOp::Mul : BinOp::Div;
      return call(2, ExprRule::Unary);
    case ExprRule::Unary:  // { "+" } ( "-" Unary | Pow )
      // Every nesting of the grammar (parentheses and function arguments,
      // unary minus, exponents) passes through here, so this is where its
      // depth is bounded.
      if (f.step == 0) {
        if (++expr_depth_ > kMaxExprDepth)
          fail(fill("expression nested deeper than {} levels", {num(kMaxExprDepth)}));
        while (at(Tok::Plus)) bump();
        if (!at(Tok::Minus)) return call(2, ExprRule::Pow);
        bump();
        return call(1, ExprRule::Unary);
      }
      --expr_depth_;
      if (f.step == 2) return done(r);
      {
        Expr e;
        e.kind = Expr::Kind::Neg;
        e.lhs = r;
        return done(add_expr(std::move(e), 1 + heights_[r]));
      }
    case ExprRule::Pow:  // Atom [ "**" Unary ], right-associative
      if (f.step == 0) return call(1, ExprRule::Atom);
      if (f.step == 2) return done(binary(BinOp::Pow, f.lhs, r));
      if (!at(Tok::DoubleStar) && (prog_.is_v3 || !at(Tok::Caret))) return done(r);
      f.lhs = r;
      bump();
      return call(2, ExprRule::Unary);
    case ExprRule::Atom:
      if (f.step == 0) {
        if (atom(f, r)) return true;
        next = ExprRule::Expr;
        return false;
      }
      expect(Tok::RParen, "')'");
      if (f.step == 2) return done(r);  // parentheses
      {
        Expr e;
        e.kind = Expr::Kind::Call;
        e.func = f.func;
        e.lhs = r;
        return done(add_expr(std::move(e), 1 + heights_[r]));
      }
  }
  return done(r);
}

// A number, pi or a name (true, its node in `r`); or the start of a function
// call (resumed at step 1) or of a parenthesised expression (step 2), which
// call the Expr rule.
bool Parser::atom(ExprFrame& f, ExprId& r) {
  const Token& t = cur();
  switch (t.tok) {
    case Tok::Int:
    case Tok::Real:
    case Tok::Pi:
    case Tok::Ident:
    case Tok::BigInt:
      r = leaf();
      return true;
    case Tok::Sin:
    case Tok::Cos:
    case Tok::Tan:
    case Tok::Exp:
    case Tok::Ln:
    case Tok::Sqrt:
      f.func = static_cast<Func>(static_cast<int>(t.tok) - static_cast<int>(Tok::Sin));
      bump();
      expect(Tok::LParen, "'(' after function name");
      f.step = 1;
      return false;
    case Tok::LParen:
      bump();
      f.step = 2;
      return false;
    default:
      fail(fill("expected expression atom, got {}", {token_debug(t)}));
  }
}

// The current token, a number, pi or a name, as a node.
ExprId Parser::leaf() {
  const Token& t = cur();
  Expr e;
  switch (t.tok) {
    case Tok::Int:
      e.kind = Expr::Kind::Int;
      e.int_value = t.int_value;
      break;
    case Tok::Real:
      e.kind = Expr::Kind::Real;
      e.real_value = t.real_value;
      break;
    case Tok::Pi:
      e.kind = Expr::Kind::Pi;
      break;
    case Tok::Ident:
      e.kind = Expr::Kind::Ident;
      e.name = std::string(t.text);
      if (scope_ != nullptr) {
        if (const int32_t* slot = scope_->params.find(t.text)) e.slot = *slot;
      }
      break;
    default:
      // An integer beyond 64 bits is read as the nearest double, as a real
      // written with the same digits would be (too large for a double is
      // infinity).
      e.kind = Expr::Kind::Real;
      e.real_value = integer_as_double(t.text);
      break;
  }
  bump();
  return add_expr(std::move(e), 1);
}

}  // namespace kivo_qasm
