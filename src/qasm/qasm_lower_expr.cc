// Evaluation of parameter expressions, in double precision.
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "common/fmt.h"
#include "qasm/qasm_limits.h"
#include "qasm/qasm_lower_internal.h"

namespace kivo_qasm {
namespace {

using kivo_common::debug_str;
using kivo_common::display_f64;
using kivo_common::fill;

constexpr double kPi = 3.141592653589793;

// Signed 64-bit value of an integral double, saturating at the limits.
int64_t saturate_i64(double r) {
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

double xor_values(double a, double b) {
  const double ra = std::round(a), rb = std::round(b);
  if (!std::isfinite(a) || !std::isfinite(b) || std::fabs(a - ra) > 1e-9 ||
      std::fabs(b - rb) > 1e-9) {
    throw QasmError::lower(
        fill("bitwise XOR (`^`) requires integer operands (got {} ^ {}); use `**` for "
             "exponentiation",
             {display_f64(a), display_f64(b)}));
  }
  return static_cast<double>(saturate_i64(ra) ^ saturate_i64(rb));
}

double apply_func(Func f, double x) {
  switch (f) {
    case Func::Sin: return std::sin(x);
    case Func::Cos: return std::cos(x);
    case Func::Tan: return std::tan(x);
    case Func::Exp: return std::exp(x);
    case Func::Ln: return std::log(x);
    case Func::Sqrt: return std::sqrt(x);
  }
  return 0;
}

double apply_bin(BinOp op, double a, double b) {
  switch (op) {
    case BinOp::Add: return a + b;
    case BinOp::Sub: return a - b;
    case BinOp::Mul: return a * b;
    case BinOp::Div: return a / b;
    case BinOp::Pow: return std::pow(a, b);
    case BinOp::Xor: return xor_values(a, b);
  }
  return 0;
}

// The value of a number, pi or a parameter's name.
double leaf_value(const Expr& e, const Env& env) {
  switch (e.kind) {
    case Expr::Kind::Int: return static_cast<double>(e.int_value);
    case Expr::Kind::Real: return e.real_value;
    case Expr::Kind::Pi: return kPi;
    default:
      if (e.slot < 0 || static_cast<size_t>(e.slot) >= env.n_params)
        throw QasmError::lower(fill("undefined parameter {} in expression", {debug_str(e.name)}));
      return env.params[e.slot];
  }
}

}  // namespace

// Depth first on explicit stacks, as a recursive evaluation would go: each
// node is charged when reached, its operands are evaluated left to right
// and the first error wins. An expression's height costs heap, not the
// thread's stack.
double Lowerer::eval(ExprId root, const Env& env) {
  // A lone number or name, the commonest expression, needs no stacks.
  if (const Expr& e = prog_.exprs[root]; e.kind == Expr::Kind::Int || e.kind == Expr::Kind::Real ||
                                         e.kind == Expr::Kind::Pi || e.kind == Expr::Kind::Ident) {
    charge(1);
    return leaf_value(e, env);
  }
  struct Restore {
    std::vector<std::pair<ExprId, uint8_t>>& nodes;
    std::vector<double>& values;
    size_t n, v;
    ~Restore() {
      nodes.resize(n);
      values.resize(v);
    }
  } restore{eval_nodes_, eval_values_, eval_nodes_.size(), eval_values_.size()};
  auto& nodes = eval_nodes_;  // a node and how many of its operands are done
  auto& values = eval_values_;
  const size_t base = nodes.size();
  nodes.emplace_back(root, 0);
  while (nodes.size() > base) {
    const ExprId id = nodes.back().first;
    const uint8_t done = nodes.back().second;
    const Expr& e = prog_.exprs[id];
    if (done == 0) {
      const bool math =
          e.kind == Expr::Kind::Call || (e.kind == Expr::Kind::Bin && e.op == BinOp::Pow);
      charge(math ? kMathTermSteps : 1);
    }
    switch (e.kind) {
      case Expr::Kind::Int:
      case Expr::Kind::Real:
      case Expr::Kind::Pi:
      case Expr::Kind::Ident:
        values.push_back(leaf_value(e, env));
        break;
      case Expr::Kind::Neg:
      case Expr::Kind::Call:
        if (done == 0) {
          nodes.back().second = 1;
          nodes.emplace_back(e.lhs, 0);
          continue;
        }
        values.back() = e.kind == Expr::Kind::Neg ? -values.back() : apply_func(e.func, values.back());
        break;
      case Expr::Kind::Bin:
        if (done < 2) {
          nodes.back().second = static_cast<uint8_t>(done + 1);
          nodes.emplace_back(done == 0 ? e.lhs : e.rhs, 0);
          continue;
        }
        {
          const double b = values.back();
          values.pop_back();
          values.back() = apply_bin(e.op, values.back(), b);
        }
        break;
    }
    nodes.pop_back();
  }
  return values.back();
}

}  // namespace kivo_qasm
