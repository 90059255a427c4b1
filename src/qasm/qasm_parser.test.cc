/*
 * Checks the parser by printing each parsed Program in a compact text form through Show and
 * comparing it with an expected string; a failed parse is compared by its error's display text
 * instead. Cases are grouped by area (header and declarations, operations, control flow,
 * expressions, defs), then by limits: the nesting depth of bodies and of expressions, the byte
 * bound of the syntax tree found by search, and the early refusal of long condition literals.
 */
#include "qasm/qasm_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qasm/qasm_limits.h"

namespace kivo_qasm {
namespace {

// A compact text of the tree: statements separated by "; ", expressions in
// prefix form.
class Show {
 public:
  // Only a reference is held, so the Program must outlive the Show.
  explicit Show(const Program& p) : p_(p) {}

  std::string expr(ExprId id) const {
    const Expr& e = p_.exprs[id];
    // Both tables are indexed by the enumerator's value, so their order must follow BinOp and
    // Func.
    static const char* kOps[] = {"+", "-", "*", "/", "**", "^"};
    static const char* kFuncs[] = {"sin", "cos", "tan", "exp", "ln", "sqrt"};
    switch (e.kind) {
      case Expr::Kind::Int: return std::to_string(e.int_value);
      case Expr::Kind::Real: return std::to_string(e.real_value);
      case Expr::Kind::Pi: return "pi";
      // A negative slot means the name is bound by no gate or def scope; a bound name prints as
      // `a#0`.
      case Expr::Kind::Ident: return e.slot < 0 ? e.name : e.name + "#" + std::to_string(e.slot);
      case Expr::Kind::Neg: return "(neg " + expr(e.lhs) + ")";
      case Expr::Kind::Bin:
        return std::string("(") + kOps[static_cast<int>(e.op)] + " " + expr(e.lhs) + " " + expr(e.rhs) + ")";
      case Expr::Kind::Call: return std::string("(") + kFuncs[static_cast<int>(e.func)] + " " + expr(e.lhs) + ")";
    }
    return "?";
  }

  std::string arg(const QArg& a) const {
    std::string s = a.name;
    // The index prints in brackets, the single slot after '#' and the array slot after '@', as in
    // `b[0]@1`.
    if (a.index) s += "[" + std::to_string(*a.index) + "]";
    if (a.single_slot >= 0) s += "#" + std::to_string(a.single_slot);
    if (a.array_slot >= 0) s += "@" + std::to_string(a.array_slot);
    return s;
  }

  std::string call(const GateCall& g) const {
    std::string s = g.name + "(";
    for (size_t i = 0; i < g.params.size(); ++i) {
      if (i) s += ",";
      s += expr(g.params[i]);
    }
    s += ")";
    for (const QArg& a : g.qargs) {
      s += ' ';
      s += arg(a);
    }
    // The position suffix lets tests check that the call's line and column were taken at its name.
    return s + "@" + std::to_string(g.line) + ":" + std::to_string(g.col);
  }

  std::string list(const StmtList& l) const {
    std::string s = "{";
    for (size_t i = 0; i < l.size(); ++i) {
      if (i) s += "; ";
      s += stmt(l[i]);
    }
    return s + "}";
  }

  std::string stmt(const Stmt& s) const {
    if (auto* x = s.get_if<IncludeStmt>()) return "include " + x->path;
    if (auto* x = s.get_if<QRegStmt>()) return "qreg " + x->name + "[" + std::to_string(x->size) + "]";
    if (auto* x = s.get_if<CRegStmt>()) return "creg " + x->name + "[" + std::to_string(x->size) + "]";
    if (auto* x = s.get_if<GateDeclStmt>()) {
      std::string r = "gate " + x->decl.name + " {";
      for (size_t i = 0; i < x->decl.body.size(); ++i) {
        if (i) r += "; ";
        r += call(x->decl.body[i]);
      }
      return r + "}";
    }
    if (auto* x = s.get_if<OpaqueStmt>()) return "opaque " + x->name;
    if (auto* x = s.get_if<GateCallStmt>()) return call(x->call);
    // Only the operand count is printed for a barrier.
    if (auto* x = s.get_if<BarrierStmt>()) return "barrier " + std::to_string(x->qargs.size());
    if (auto* x = s.get_if<MeasureStmt>())
      return "measure " + arg(x->qarg) + " -> " + arg(x->carg) + "@" + std::to_string(x->line) + ":" + std::to_string(x->col);
    if (auto* x = s.get_if<ResetStmt>()) return "reset " + arg(x->qarg);
    // IfStmt prints its single body as a statement, while IfElseStmt prints lists, so the two
    // shapes are told apart in expected strings.
    if (auto* x = s.get_if<IfStmt>()) return "if " + x->creg + "==" + x->value.to_string() + " " + stmt(*x->body);
    if (auto* x = s.get_if<IfElseStmt>()) {
      return "ifelse " + x->creg + "==" + x->value.to_string() + " " + list(x->then_body) +
             (x->else_body ? " else " + list(*x->else_body) : "");
    }
    if (auto* x = s.get_if<WhileStmt>()) return "while " + x->creg + "==" + x->value.to_string() + " " + list(x->body);
    if (auto* x = s.get_if<ForStmt>()) {
      return "for " + x->var + " " + std::to_string(x->start) + ":" + std::to_string(x->step) + ":" +
             std::to_string(x->end) + " " + list(x->body);
    }
    if (auto* x = s.get_if<SwitchStmt>()) {
      std::string r = "switch " + x->creg;
      for (const auto& [label, body] : x->cases)
        r += (label.kind == SwitchLabelKind::Default ? " default " : " case " + std::to_string(label.value) + " ") + list(body);
      return r;
    }
    if (auto* x = s.get_if<BoxStmt>()) return "box " + list(x->body);
    if (auto* x = s.get_if<DefStmt>()) {
      std::string r = "def " + x->decl.name + "(";
      for (size_t i = 0; i < x->decl.params.size(); ++i) {
        const DefParam& p = x->decl.params[i];
        if (i) r += ",";
        // The parameter kind prints as its enumerator number, so expected def strings depend on
        // DefParamKind's order.
        r += std::to_string(static_cast<int>(p.kind));
        r += p.name;
        if (p.size) r += "[" + std::to_string(*p.size) + "]";
      }
      return r + ") " + list(x->decl.body);
    }
    if (auto* x = s.get_if<DefCallStmt>()) {
      std::string r = "call " + x->name + "(";
      for (size_t i = 0; i < x->args.size(); ++i) {
        const DefArg& a = x->args[i];
        r += i ? "," : "";
        // Arguments are tagged e:, q: or b: by the kind the parser chose.
        r += a.kind == DefArg::Kind::Expr ? "e:" + expr(a.expr) : (a.kind == DefArg::Kind::Qubit ? "q:" : "b:") + arg(a.arg);
      }
      return r + ")";
    }
    if (auto* x = s.get_if<UnsupportedStmt>()) return "unsupported " + x->feature;
    return "?";
  }

 private:
  const Program& p_;
};

// The prefix shows the header's effect: "v3 " only when is_v3 was set.
std::string parse(std::string_view src) {
  auto r = parse_source(src);
  if (!r) return r.error().display();
  std::string out = r.value().is_v3 ? "v3 " : "v2 ";
  return out + Show(r.value()).list(r.value().stmts);
}

struct Case {
  std::string src, tree;
};

void check(const std::vector<Case>& cases) {
  // The source is streamed with a failure so the failing case can be found.
  for (const Case& c : cases) EXPECT_EQ(parse(c.src), c.tree) << c.src;
}

TEST(Parser, HeaderAndDeclarations) {
  // These cases show qubit and bit declarations read as qreg and creg of size 1, versions judged
  // near 2 and 3, a second header refused as a statement, and `float x` read as a gate call named
  // float.
  check({
      // A lexical error anywhere comes before a syntax error earlier in the text.
      {"qreg q[1]; ) x q; @", "qasm lex error at line 1:19: unexpected character '@'"},
      {"qreg q[1]; ) x q;", "qasm parse error at line 1:12: unexpected token RParen at start of statement"},
      {"qubit q; qubit[0] r; bit c; bit[3] d;", "v2 {qreg q[1]; qreg r[0]; creg c[1]; creg d[3]}"},
      {"OPENQASM 3; qreg q[2];", "v3 {qreg q[2]}"},
      {"OPENQASM 3.0;", "v3 {}"},
      {"OPENQASM 2.0000000001; creg c[1];", "v2 {creg c[1]}"},
      {"OPENQASM 4;", "qasm parse error at line 1:10: unsupported OPENQASM version 4"},
      {"OPENQASM 4.0;", "qasm parse error at line 1:10: unsupported OPENQASM version 4"},
      {"OPENQASM 2.5;", "qasm parse error at line 1:10: unsupported OPENQASM version 2.5"},
      {"OPENQASM x;", "qasm parse error at line 1:10: expected version number after OPENQASM, got Ident(\"x\")"},
      {"OPENQASM 2.0;\nOPENQASM 2.0;", "qasm parse error at line 2:1: unexpected token Openqasm at start of statement"},
      {"include \"qelib1.inc\"; opaque g(a) b, c;", "v2 {include qelib1.inc; opaque g}"},
      {"include qelib1;", "qasm parse error at line 1:9: expected string after 'include', got Ident(\"qelib1\")"},
      {"qreg q[99999999999999999999];",
       "qasm parse error at line 1:8: integer literal \"99999999999999999999\" too large for qreg size "
       "(i64 범위 초과 — 큰 값은 if/while 조건 비교에서만 허용됩니다)"},
      {"creg c 3;", "qasm parse error at line 1:8: expected '[', got Int(3)"},
      {"int x;", "qasm parse error at line 1:1: unexpected token Int_ at start of statement"},
      {"float x;", "v2 {float() x@1:1}"},
      {"float x = 1.5;", "qasm parse error at line 1:9: expected ';', got Eq"},
  });
}

TEST(Parser, Operations) {
  // These cases show index ranges and negative indices refused, `c[i] = measure` falling through
  // to a gate call, gate parameters and qubits getting slots by position, and barriers dropped
  // from gate bodies.
  check({
      {"barrier; barrier q, r[1];", "v2 {barrier 0; barrier 2}"},
      {"h q[0:2];", "qasm parse error at line 1:6: expected ']', got Colon"},
      {"h q[-1];", "qasm parse error at line 1:5: expected qarg index integer, got Minus"},
      {"measure q[0] -> c[0];\n  c[0] = measure q[0]; c = measure q;",
       "v2 {measure q[0] -> c[0]@1:1; measure q[0] -> c[0]@2:3; measure q -> c@2:24}"},
      {"measure q[0];", "qasm parse error at line 1:13: expected '->', got Semicolon"},
      {"c[i] = measure q[i];", "qasm parse error at line 1:2: expected qarg register identifier, got LBracket"},
      {"reset q; U(0, 0, 1) q[0]; CX q[0], q[1]; x;", "v2 {reset q; U(0,0,1) q[0]@1:10; CX() q[0] q[1]@1:27; x()@1:42}"},
      {"gate g(a, b) x, y { barrier x; rz(a*b) y; } gate h2 q { }",
       "v2 {gate g {rz((* a#0 b#1)) y#1@1:32}; gate h2 {}}"},
      {"gate g { x q; }", "qasm parse error at line 1:8: expected gate qubit identifier, got LBrace"},
      {"gate g q { reset q; }",
       "qasm parse error at line 1:12: expected gate call inside gate definition body, got Reset"},
  });
}

TEST(Parser, ControlFlow) {
  // An unbraced else is not joined to its if and becomes an unsupported statement; condition
  // values may exceed 64 bits while case labels stop at 2^64-1, and a box's duration is skipped.
  check({
      {"if (c == 1) x q[0]; else y q[0]; z q;",
       "v2 {if c==1 x() q[0]@1:13; unsupported else; z() q@1:34}"},
      {"if (c == 1) { } else if (c == 2) { x q; } else { }",
       "v2 {ifelse c==1 {} else {ifelse c==2 {x() q@1:36} else {}}}"},
      {"if (c == 18446744073709551616) x q;", "v2 {if c==18446744073709551616 x() q@1:32}"},
      // Integers beyond 64 bits read as reals in expressions, rounded to the
      // nearest double; beyond a double's range they are infinite.
      {"rx(18446744073709551616, -9223372036854775808, 1" + std::string(400, '0') + ") q;",
       "v2 {rx(18446744073709551616.000000,(neg 9223372036854775808.000000),inf) q@1:1}"},
      {"if (c[0] == 1) x q;", "qasm parse error at line 1:6: expected '==', got LBracket"},
      {"while (c == 0) { h q; }", "v2 {while c==0 {h() q@1:18}}"},
      {"for i in [0:2:10] { } for int i in [-3:0] { }", "v2 {for i 0:2:10 {}; for i -3:1:0 {}}"},
      {"for uint i in [0:1] { }", "qasm parse error at line 1:10: expected keyword \"in\", got Ident(\"i\")"},
      {"for i in {1, 2} { }", "qasm parse error at line 1:10: expected '[' after 'in', got LBrace"},
      {"switch (c) { case 1 { x q; } default { } case 1 { } }",
       "v2 {switch c case 1 {x() q@1:23} default {} case 1 {}}"},
      {"switch (c) { case 1, 2 { } }", "qasm parse error at line 1:20: expected '{', got Comma"},
      // Case labels take any unsigned 64-bit value.
      {"switch (c) { case 9223372036854775808 { } case 018446744073709551615 { } }",
       "v2 {switch c case 9223372036854775808 {} case 18446744073709551615 {}}"},
      {"switch (c) { case 18446744073709551616 { } }",
       "qasm parse error at line 1:19: integer literal \"18446744073709551616\" too large for case "
       "value (u64 범위 초과)"},
      {"switch (c) { case -1 { } }", "qasm parse error at line 1:19: expected case value integer, got Minus"},
      {"switch (c) { case 1 { }", "qasm parse error at line 1:24: unexpected token Eof in switch — expected 'case', 'default', or '}'"},
      {"box [10ns] { h q; } box { }", "v2 {box {h() q@1:14}; box {}}"},
      {"box [10ns { h q; }", "qasm parse error at line 1:19: expected '{', got Eof"},
      {"else { x q; } h q;", "v2 {unsupported else; h() q@1:15}"},
      {"if (c == 1) { x q;", "qasm parse error at line 1:19: expected '}', got Eof"},
  });
}

TEST(Parser, Expressions) {
  // Under OPENQASM 3, '^' binds looser than '+'; otherwise it is the right-associative power, and
  // unary minus binds looser than power on its left but not on its right.
  check({
      {"OPENQASM 3; rx(2 ^ 3 + 1) q;", "v3 {rx((^ 2 (+ 3 1))) q@1:13}"},
      {"OPENQASM 2.0; rx(2 ^ 3 + 1, -2 ^ 2, 2 ^ 3 ^ 2, 2 ^ -1) q;",
       "v2 {rx((+ (** 2 3) 1),(neg (** 2 2)),(** 2 (** 3 2)),(** 2 (neg 1))) q@1:15}"},
      {"rx(-2 ** 2, a ** -b, a - b - c, +-+1, sin(pi/2), (1)) q;",
       "v2 {rx((neg (** 2 2)),(** a (neg b)),(- (- a b) c),(neg 1),(sin (/ pi 2)),1) q@1:1}"},
      {"rx(sin 1) q;", "qasm parse error at line 1:8: expected '(' after function name, got Int(1)"},
      {"rx(;) q;", "qasm parse error at line 1:4: expected expression atom, got Semicolon"},
  });
}

TEST(Parser, Defs) {
  // These cases show def parameters of each kind getting slots, arguments sorted into qubit, bit
  // and expression kinds, a later def replacing an earlier one, and a def body refusing
  // declarations at its top level but not inside an if.
  check({
      {"def f() { } f();", "v2 {def f() {}; call f()}"},
      {"def f(qubit a, qubit[2] b, bit c, float[64] theta) { rx(theta) a; measure b[0] -> c; } "
       "f(q[0], r, c[1], pi/2, 7);",
       "v2 {def f(1a,2b[2],3c,0theta) {rx(theta#3) a#0@1:54; measure b[0]@1 -> c#2@1:67}; "
       "call f(q:q[0],q:r,b:c[1],e:(/ pi 2),e:7)}"},
      {"def f(qubit a, int n) { } f(q[0]);", "v2 {def f(1a,0n) {}; call f(q:q[0])}"},
      {"def g(bool x) { }", "qasm parse error at line 1:7: def 파라미터 타입은 int/float/angle/uint/qubit/bit 만 지원합니다 (got Ident(\"bool\"))"},
      {"def f(qubit a) -> bit { measure a -> c[0]; } f(q[0]);",
       "v2 {unsupported def (return value); call f(q:q[0])}"},
      {"x q;\ndef f(qubit a) { qreg r[2]; }",
       "qasm parse error at line 2:1: def body 안에는 gate-call / measure / reset / control-flow 만 허용됩니다 (선언 / include / 중첩 def 불가)"},
      {"def f(qubit a) { if (c == 1) { qreg r[2]; } }", "v2 {def f(1a) {ifelse c==1 {qreg r[2]}}}"},
      {"def f(qubit a) { } def f(int a) { } f(1);", "v2 {def f(1a) {}; def f(0a) {}; call f(e:1)}"},
      {"h q[0]; def h(qubit a) { } h(q[0]);", "v2 {h() q[0]@1:1; def h(1a) {}; call h(q:q[0])}"},
      {"def h(qubit a) { } h q[0];", "qasm parse error at line 1:22: expected '(' after def call, got Ident(\"q\")"},
      {"def f(qubit a) { f(a); }", "v2 {def f(1a) {f(a)@1:18}}"},
  });
}

// Bodies nested one inside another, `depth` deep, around one gate call.
std::string nested_blocks(size_t depth) {
  // Each "box { " adds one level, so `depth` boxes put the call at level `depth`.
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += "box { ";
  s += "x q;";
  for (size_t i = 0; i < depth; ++i) s += " }";
  return s;
}

TEST(Parser, NestingIsBounded) {
  // The limit itself parses; one level more fails. The message checks hardcode 64, so they assume
  // kMaxStmtNesting is 64.
  EXPECT_EQ(parse(nested_blocks(kMaxStmtNesting)).substr(0, 7), "v2 {box");
  const std::string too_deep = parse(nested_blocks(kMaxStmtNesting + 1));
  EXPECT_NE(too_deep.find("statements nested deeper than 64 levels"), std::string::npos) << too_deep;

  // Nesting counts bodies, empty ones too: every kind of body, 64 deep with
  // nothing inside, parses; 65 deep is refused at the body that opens the
  // 65th level.
  struct Kind {
    std::string open, close;
    // For the else form the offset points at the if's brace, since each further level opens inside
    // it.
    size_t body;  // offset in `open` of the brace that opens the next level
  };
  const std::vector<Kind> kinds = {
      {"for i in [0:1] {", "}", 15},        {"while (c == 0) {", "}", 15},
      {"switch (c) { case 0 {", "} }", 20}, {"switch (c) { default {", "} }", 21},
      {"if (c == 0) {", "}", 12},           {"if (c == 0) { } else {", "}", 12},
      {"box {", "}", 4},
  };
  for (const Kind& k : kinds) {
    for (size_t depth : {kMaxStmtNesting, kMaxStmtNesting + 1}) {
      std::string src;
      for (size_t i = 0; i < depth; ++i) src += k.open;
      for (size_t i = 0; i < depth; ++i) src += k.close;
      const std::string r = parse(src);
      if (depth == kMaxStmtNesting) {
        EXPECT_EQ(r.substr(0, 3), "v2 ") << k.open << " " << r.substr(0, 200);
      } else {
        // The error points at the brace that opens the 65th level; for "box {" that is 64*5 + 4 +
        // 1 = column 325.
        const size_t col = (depth - 1) * k.open.size() + k.body + 1;
        EXPECT_EQ(r, "qasm parse error at line 1:" + std::to_string(col) +
                         ": statements nested deeper than 64 levels")
            << k.open;
      }
    }
  }
  // A def body is a level; a chain of else-ifs and single-statement ifs
  // nest one level per `if`.
  std::string def = "def f() {";
  // The def body is level 1 and the 63 boxes make 64 levels in all, closed by 64 braces.
  for (size_t i = 1; i < kMaxStmtNesting; ++i) def += " box {";
  EXPECT_EQ(parse(def + std::string(kMaxStmtNesting, '}')).substr(0, 6), "v2 {de");
  // One more box makes 65 levels, which must fail.
  EXPECT_NE(parse(def + " box {" + std::string(kMaxStmtNesting + 1, '}')).find("nested deeper"),
            std::string::npos);
  for (size_t depth : {kMaxStmtNesting, kMaxStmtNesting + 1}) {
    // Each else-if adds one level: the else body holds the if, whose braces open inside it.
    std::string chain = "if (c == 0) { }";
    for (size_t i = 1; i < depth; ++i) chain += " else if (c == 0) { }";
    std::string singles;
    // Each unbraced `if` adds one level through its single-statement body, so the call sits at
    // level `depth`.
    for (size_t i = 0; i < depth; ++i) singles += "if (c == 0) ";
    for (const std::string& src : {chain, singles + "x q;"}) {
      EXPECT_EQ(parse(src).find("nested deeper") != std::string::npos, depth > kMaxStmtNesting)
          << src.substr(0, 40) << " " << depth;
    }
  }

  std::string chain = "if (c == 0) { }";
  // 201 levels of else-if must fail by the fixed bound.
  for (size_t i = 0; i < 200; ++i) chain += " else if (c == 0) { }";
  EXPECT_NE(parse(chain).find("statements nested deeper than"), std::string::npos);
  std::string singles;
  // With 100000 ifs the fixed bound stops the descent at level 65, long before the stack would.
  for (size_t i = 0; i < 100000; ++i) singles += "if (c == 0) ";
  EXPECT_NE(parse(singles + "x q;").find("statements nested deeper than"), std::string::npos);

  auto expr = [](const std::string& open, const std::string& atom, const std::string& close, size_t n) {
    std::string s = "rx(";
    for (size_t i = 0; i < n; ++i) s += open;
    s += atom;
    for (size_t i = 0; i < n; ++i) s += close;
    return s + ") q;";
  };
  const std::string deep_error = "expression nested deeper than 512 levels";
  // 500 parentheses stay within the 512-level expression bound.
  EXPECT_EQ(parse(expr("(", "1", ")", 500)).substr(0, 3), "v2 ");
  // Each form is 100000 deep and must end in the depth error, whether nested by parentheses,
  // signs, calls, powers or flat chains of '+' and '*'.
  for (const std::string& src :
       {expr("(", "1", ")", 100000), expr("-", "1", "", 100000), expr("sin(", "1", ")", 100000),
        expr("", "2", "**2", 100000), expr("", "1", "+1", 100000), expr("", "1", "*1", 100000)}) {
    const std::string r = parse(src);
    EXPECT_NE(r.find(deep_error), std::string::npos) << r.substr(0, 200);
  }
  // Without a 3.0 header '^' is power, so this chain nests like "**".
  std::string v2_pow = "OPENQASM 2.0; " + expr("", "2", "^2", 100000);
  EXPECT_NE(parse(v2_pow).find(deep_error), std::string::npos);
}

// The syntax tree is bounded in bytes, whatever the text holds: the bound
// admits as much more text as it grows, for every kind of node.
TEST(Parser, SyntaxTreeIsBounded) {
  // Reports whether the text fits the bound; any failure must be the tree-size error, not another
  // one.
  auto fits = [](const std::string& src, uint64_t bytes) {
    auto r = parse_source(src, bytes);
    if (!r) {
      EXPECT_NE(r.error().display().find("program text too large: its syntax tree exceeds"),
                std::string::npos);
    }
    return static_cast<bool>(r);
  };
  // Doubles hi until the text fits, then halves the gap, keeping lo failing and hi fitting. A text
  // needing 300 bytes grows hi to 512, then narrows to 300.
  auto least = [&](const std::string& src) {
    uint64_t lo = 0, hi = 1;
    while (!fits(src, hi)) hi *= 2;
    while (hi - lo > 1) {
      const uint64_t mid = lo + (hi - lo) / 2;
      (fits(src, mid) ? hi : lo) = mid;
    }
    return hi;
  };
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::vector<std::pair<std::string, std::string>> units = {
      {"", "x;"},                                   // statements
      {"barrier q", ",q"},                          // operands
      {"rx(1", ",1"},                               // parameters
      {"rx(1", "+1"},                               // expression terms (flat sum is height-bounded)
      {"gate g a {", "x a;"},                       // gate body calls
      {"def f(", "int a,"},                         // def parameters
      {"switch (c) {", "case 0 { }"},               // switch cases
      {"", "if (c == 99999999999999999999999999999999) x q;"},  // condition values
      {"", "x " + std::string(100, 'n') + ";"},    // names
  };
  for (const auto& [head, unit] : units) {
    // A flat sum is bounded by expression height, so 200 and 400 terms stay under 512 levels.
    const int n = unit == "+1" ? 200 : 1000;
    // The tail closes what the head opens: ';' for the barrier, ") q;" for rx, a last parameter
    // and body for the def, '}' for the gate and the switch.
    const std::string tail = head.empty() ? "" : head[0] == 'b' ? ";" : head[0] == 'r' ? ") q;" : head[0] == 'd' ? "int z) { }" : "}";
    const uint64_t small = least(head + repeat(unit, n) + tail);
    const uint64_t large = least(head + repeat(unit, 2 * n) + tail);
    // Doubling the units must raise the least bound by more than half of it, so per-unit bytes
    // outweigh fixed overhead: 1000 must grow past 1500.
    EXPECT_GT(large - small, small / 2) << unit;  // each unit costs bytes
  }
  // The default bound admits ordinary large programs.
  EXPECT_TRUE(parse_source(repeat("cx q[0], q[1]; rz(0.5 * pi) q[1];", 100000)));
}

TEST(Parser, HugeConditionLiteralsAreRefusedEarly) {
  const std::string digits(kMaxCondDigits + 1, '9');
  // The expected message hardcodes the digit counts, so it assumes kMaxCondDigits is 19729.
  EXPECT_EQ(parse("if (c == " + digits + ") x q;"),
            "qasm parse error at line 1:10: integer literal of 19730 digits too large for a "
            "condition value (at most 19729 digits)");
  // Leading zeros do not count.
  const std::string padded = std::string(1000000, '0') + "18446744073709551616";
  EXPECT_EQ(parse("while (c == " + padded + ") { }"), "v2 {while c==18446744073709551616 {}}");
}

}  // namespace
}  // namespace kivo_qasm
