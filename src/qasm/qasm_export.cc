#include "qasm/qasm_export.h"

#include <array>
#include <cmath>
#include <optional>
#include <utility>
#include <variant>

#include "common/fmt.h"
#include "qasm/qasm_ast.h"
#include "qasm/qasm_gates.h"
#include "qasm/qasm_limits.h"
#include "qasm/qasm_parser.h"
#include "qasm/qasm_stack.h"

namespace kivo_qasm {
namespace {

using kivo_common::fill;
using kivo_common::list_u64;
using kivo_core::Gate;
using kivo_core::GateKind;
using kivo_simulator::Body;
using kivo_simulator::Instruction;
namespace ks = kivo_simulator;

std::string num(uint64_t v) { return std::to_string(v); }

// Definitions of the gates outside qelib1.inc, in the order they are
// written; each depends only on gates written before it.
enum Ext { kRyy, kRzx, kISwap, kDcx, kEcr, kXxPlusYy, kXxMinusYy, kExtCount };

constexpr const char* kExtDefs[kExtCount] = {
    "gate ryy(theta) a,b { rx(pi/2) a; rx(pi/2) b; cx a,b; rz(theta) b; cx a,b; rx(-pi/2) a; "
    "rx(-pi/2) b; }\n",
    "gate rzx(theta) a,b { h b; cx a,b; rz(theta) b; cx a,b; h b; }\n",
    "gate iswap a,b { s a; s b; h a; cx a,b; cx b,a; h b; }\n",
    "gate dcx a,b { cx a,b; cx b,a; }\n",
    "gate ecr a,b { rzx(pi/4) a,b; x a; rzx(-pi/4) a,b; }\n",
    "gate xx_plus_yy(theta) a,b { rxx(theta/2) a,b; ryy(theta/2) a,b; }\n",
    "gate xx_minus_yy(theta) a,b { rxx(theta/2) a,b; ryy(-theta/2) a,b; }\n",
};

[[noreturn]] void fail(std::string msg) { throw QasmError::export_error(std::move(msg)); }

void check_depth(size_t depth) {
  if (depth > kivo_simulator::kMaxNestingDepth)
    fail(fill("control flow nested deeper than {} levels", {num(kivo_simulator::kMaxNestingDepth)}));
  if (stack_exhausted()) {
    fail(fill("control flow nested deeper than this thread's stack allows ({} levels; up to {} on a "
              "larger stack)",
              {num(depth), num(kivo_simulator::kMaxNestingDepth)}));
  }
}

void collect_ext_gates(const Body& body, bool (&used)[kExtCount], size_t depth);

void collect_one(const Instruction& ins, bool (&used)[kExtCount], size_t depth) {
  if (auto* g = ins.get_if<ks::ApplyGate>()) {
    switch (g->gate.kind) {
      case GateKind::Ryy: used[kRyy] = true; break;
      case GateKind::Rzx: used[kRzx] = true; break;
      case GateKind::ISwap: used[kISwap] = true; break;
      case GateKind::Dcx: used[kDcx] = true; break;
      case GateKind::Ecr: used[kEcr] = used[kRzx] = true; break;
      case GateKind::XxPlusYy: used[kXxPlusYy] = used[kRyy] = true; break;
      case GateKind::XxMinusYy: used[kXxMinusYy] = used[kRyy] = true; break;
      default: break;
    }
  } else if (auto* c = ins.get_if<ks::IfEq>()) {
    check_depth(depth + 1);
    collect_one(*c->body, used, depth + 1);
  } else if (auto* c = ins.get_if<ks::IfElse>()) {
    collect_ext_gates(c->then_body, used, depth + 1);
    if (c->else_body) collect_ext_gates(*c->else_body, used, depth + 1);
  } else if (auto* c = ins.get_if<ks::WhileLoop>()) {
    collect_ext_gates(c->body, used, depth + 1);
  } else if (auto* c = ins.get_if<ks::ForLoop>()) {
    collect_ext_gates(c->body, used, depth + 1);
  } else if (auto* c = ins.get_if<ks::Switch>()) {
    for (const auto& cs : c->cases) collect_ext_gates(cs.second, used, depth + 1);
  }
}

void collect_ext_gates(const Body& body, bool (&used)[kExtCount], size_t depth) {
  check_depth(depth);
  for (const Instruction& ins : body) collect_one(ins, used, depth);
}

// The loop head of `iterations` (> 0) iterations. A range is written with
// signed 64-bit bounds, so a count beyond 2^63 starts at -(2^63 - 1).
std::string for_range(uint64_t iterations) {
  constexpr uint64_t kMaxBound = 9223372036854775807u;  // 2^63 - 1
  const uint64_t last = iterations - 1;
  if (last <= kMaxBound) return fill("for int _ in [0:{}] {\n", {num(last)});
  return fill("for int _ in [-{}:{}] {\n", {num(kMaxBound), num(last - kMaxBound)});
}

// What a reader counts for the statements written here (qasm_parser*.cc
// for the syntax tree, qasm_lower*.cc for instructions and work): every
// statement, operand and expression term its size in the tree; one work
// unit per statement, per register and gate name looked up, per operand
// of a call and of its one step, per term evaluated, per condition bit and
// switch case; three per instruction for each body around it.
constexpr uint64_t kStmtBytes = sizeof(Stmt);
constexpr uint64_t kOperandBytes = sizeof(QArg);
constexpr uint64_t kTermBytes = sizeof(Expr) + sizeof(uint32_t);
constexpr uint64_t kExtraParamBytes = sizeof(ExprId);
constexpr uint64_t kCaseBytes = sizeof(std::pair<SwitchLabel, StmtList>);

// Terms of a written number: a literal, and its negation when signed.
uint64_t terms(const std::string& number) { return number[0] == '-' ? 2 : 1; }

// Tree bytes of a condition value: values beyond a signed 64-bit integer
// are read as big integers.
uint64_t cond_value_bytes(uint64_t value) {
  if (value <= 9223372036854775807u) return 0;
  return big_cond_value_bytes(num(value).size());
}

// Tree bytes of each definition of kExtDefs, as a reader counts them.
const std::array<uint64_t, kExtCount>& ext_def_bytes() {
  static const std::array<uint64_t, kExtCount> bytes = [] {
    std::array<uint64_t, kExtCount> out{};
    for (int i = 0; i < kExtCount; ++i) out[i] = parse_source(kExtDefs[i]).value().tree_bytes;
    return out;
  }();
  return bytes;
}

class Writer {
 public:
  Writer(std::string& out, uint64_t n_qubits, uint64_t n_cbits, bool v3)
      : out_(out), n_qubits_(n_qubits), n_cbits_(n_cbits), v3_(v3) {}

  const ReadingCost& cost() const { return cost_; }

  void program(const ks::Circuit& c) {
    out_ += v3_ ? "OPENQASM 3.0;\ninclude \"stdgates.inc\";\n" : "OPENQASM 2.0;\ninclude \"qelib1.inc\";\n";
    count(kStmtBytes, 0, 1);
    if (!v3_) {
      bool used[kExtCount] = {};
      collect_ext_gates(c.instructions, used, 0);
      for (int i = 0; i < kExtCount; ++i) {
        if (!used[i]) continue;
        out_ += kExtDefs[i];
        count(ext_def_bytes()[i], 0, 1);
      }
    }
    out_ += fill(v3_ ? "qubit[{}] q;\n" : "qreg q[{}];\n", {num(n_qubits_)});
    count(kStmtBytes, 0, 1);
    if (n_cbits_ != 0) {
      out_ += fill(v3_ ? "bit[{}] c;\n" : "creg c[{}];\n", {num(n_cbits_)});
      count(kStmtBytes, 0, 1);
    }
    if (c.global_phase != 0) {  // NaN counts as not 0
      if (v3_) {
        const std::string phase = finite_number(c.global_phase, "global phase");
        out_ += fill("gphase({});\n", {phase});
        count(kStmtBytes + terms(phase) * kTermBytes, 0, 4 + terms(phase));
      } else {
        // In 2.0 the phase is only a comment, which any text may be.
        out_ += fill("// global_phase: {}\n", {fmt_param(c.global_phase)});
      }
    }
    body(c.instructions, 0);
  }

 private:
  // Instructions a reader counts for the body (nested bodies included).
  uint64_t body(const Body& instructions, size_t depth) {
    check_depth(depth);
    const uint64_t before = cost_.instructions;
    for (const Instruction& ins : instructions) one(ins, depth);
    return cost_.instructions - before;
  }

  // Counts one statement of the text as a reader will, and refuses the
  // circuit as soon as its text passes one of the reader's bounds.
  void count(uint64_t tree_bytes, uint64_t instructions, uint64_t work) {
    cost_.tree_bytes += tree_bytes;
    cost_.instructions += instructions;
    cost_.work += work;
    if (cost_.tree_bytes > kMaxSyntaxBytes) {
      fail(fill("the circuit's text cannot be read back: its syntax tree exceeds {} bytes",
                {num(kMaxSyntaxBytes)}));
    }
    if (cost_.instructions > kMaxInstructions) {
      fail(fill("the circuit's text cannot be read back: it expands to more than {} instructions",
                {num(kMaxInstructions)}));
    }
    if (cost_.work > kMaxLoweringWork) {
      fail(fill("the circuit's text cannot be read back: it exceeds the lowering work budget of {} "
                "steps",
                {num(kMaxLoweringWork)}));
    }
  }

  // A statement's condition on the whole register c (compared with
  // `value`): its statement, value, instruction, bit list and the work of
  // reading its bits.
  void count_condition(uint64_t value) {
    count(kStmtBytes + cond_value_bytes(value), condition_units(n_cbits_), 2 + n_cbits_);
  }

  // A body of `units` instructions inside one more control-flow level.
  void count_body(uint64_t units) { count(0, 0, 3 * units); }

  void q(uint64_t i) {
    out_ += "q[";
    out_ += num(i);
    out_ += ']';
  }

  // The name a gate is written with and its parameters in that form.
  struct Written {
    std::string_view name;
    std::array<double, 4> params{};
    size_t n_params = 0;
  };

  Written written(const Gate& g) const {
    const double* p = g.params.data();
    switch (g.kind) {
      case GateKind::P: return {v3_ ? "p" : "u1", {p[0]}, 1};
      case GateKind::U2: return {"u2", {p[0], p[1]}, 2};
      case GateKind::U: return {"u3", {p[0], p[1], p[2]}, 3};
      case GateKind::CP: return {v3_ ? "cp" : "cu1", {p[0]}, 1};
      case GateKind::CU3:
        if (v3_) return {"cu", {p[0], p[1], p[2], 0.0}, 4};
        return {"cu3", {p[0], p[1], p[2]}, 3};
      case GateKind::CU: return {"cu", {p[0], p[1], p[2], p[3]}, 4};
      default: break;
    }
    const std::string_view name = kivo_core::gate_export_name(g.kind);
    if (g.n_params() == 1) return {name, {p[0]}, 1};
    return {name, {}, 0};
  }

  void gate(const Gate& g, const std::vector<uint64_t>& t) { line(written(g), t); }

  void line(const Written& w, const std::vector<uint64_t>& t) {
    out_ += w.name;
    uint64_t n_terms = 0;
    if (w.n_params != 0) {
      out_ += '(';
      for (size_t i = 0; i < w.n_params; ++i) {
        if (i) out_ += ',';
        const std::string number = finite_number(w.params[i], parameter_label(w.name));
        n_terms += terms(number);
        out_ += number;
      }
      out_ += ')';
    }
    out_ += ' ';
    for (size_t i = 0; i < t.size(); ++i) {
      if (i) out_ += ',';
      q(t[i]);
    }
    out_ += ";\n";
    const std::optional<uint8_t> index = find_library_gate(w.name);
    const uint64_t n_params = w.n_params, n_qubits = t.size();
    count(kStmtBytes + n_terms * kTermBytes + (n_params > 1 ? n_params - 1 : 0) * kExtraParamBytes +
              n_qubits * kOperandBytes,
          index ? library_gate_size(*index) : 0, 4 + 3 * n_qubits + n_terms);
  }

  // A conditional gate. The single-statement `if` of a reader takes one
  // instruction, and the library reads some gates (cy, ch, crx, cry, crz,
  // cp, cu3, cu) as several: those are written as the library's
  // instructions, each under the same condition. Gates leave the classical
  // bits alone, so the conditions all agree.
  void conditional_gate(const Gate& g, const std::vector<uint64_t>& t, uint64_t value) {
    const std::string head = fill("if (c == {}) ", {num(value)});
    // The `if` around the gate's own statement: its condition and bits.
    auto condition = [&] {
      out_ += head;
      count_condition(value);
    };
    const Written w = written(g);
    const std::optional<uint8_t> index = find_library_gate(w.name);
    if (!index || library_gate_size(*index) == 1) {
      condition();
      return line(w, t);
    }
    for (size_t i = 0; i < w.n_params; ++i) finite_number(w.params[i], parameter_label(w.name));
    ks::Circuit parts;
    parts.n_qubits = n_qubits_;
    // The parts' parameters are halves and half-sums of the gate's finite
    // ones, finite too, whatever their size.
    apply_library_gate(parts, *index, w.name, w.params.data(), w.n_params, t.data(), t.size(), 0, 0);
    for (const Instruction& part : parts.instructions) {
      const auto& applied = std::get<ks::ApplyGate>(part.v);
      condition();
      gate(applied.gate, applied.targets);
    }
  }

  void measure(uint64_t qubit, uint64_t cbit) {
    if (v3_) {
      out_ += fill("c[{}] = measure q[{}];\n", {num(cbit), num(qubit)});
    } else {
      out_ += fill("measure q[{}] -> c[{}];\n", {num(qubit), num(cbit)});
    }
    count(kStmtBytes + 2 * kOperandBytes, 1, 4);
  }

  // A condition is written as `c == N`, which compares the whole register
  // c: the condition bits must be exactly c[0], c[1], ..., c[n_cbits - 1],
  // and N must fit them (a reader refuses a value the register cannot hold).
  void check_cond(std::string_view what, const std::vector<uint64_t>& bits, uint64_t value) {
    bool whole = !bits.empty() && bits.size() == n_cbits_;
    for (size_t i = 0; whole && i < bits.size(); ++i) whole = bits[i] == i;
    if (!whole) {
      fail(fill("{} condition on cbits {} cannot be expressed in OpenQASM — `if (c == N)` compares "
                "the whole creg, so the condition cbits must be [0, 1, ..., k-1] (contiguous from "
                "zero)",
                {what, list_u64(bits)}));
    }
    const uint64_t max = bits.size() >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits.size()) - 1;
    if (value > max) {
      fail(fill("{} condition value {} cannot be expressed in OpenQASM — its {} condition bits hold "
                "at most {}",
                {what, num(value), num(bits.size()), num(max)}));
    }
  }

  // Only finite numbers have a text that reads back. `label`: what the
  // number is ("global phase", or parameter_label of a gate).
  static std::string finite_number(double x, std::string_view label) {
    if (!std::isfinite(x)) {
      fail(fill("{} {} cannot be expressed in OpenQASM (only finite numbers can be written)",
                {label, fmt_param(x)}));
    }
    return fmt_param(x);
  }
  static std::string parameter_label(std::string_view gate) { return std::string(gate) + " parameter"; }

  void need_v3(std::string_view what) {
    if (!v3_) fail(fill("OpenQASM 2.0 doesn't support {}; use to_qasm(\"3.0\")", {what}));
  }

  void one(const Instruction& ins, size_t depth) {
    if (auto* g = ins.get_if<ks::ApplyGate>()) {
      gate(g->gate, g->targets);
    } else if (auto* u = ins.get_if<ks::ApplyUnitary>()) {
      out_ += fill("// tavro-sim arbitrary unitary on q{} (omitted: no QASM representation)\n",
                   {list_u64(u->targets)});
    } else if (auto* n = ins.get_if<ks::ApplyNoise>()) {
      out_ += fill("// tavro-sim noise: {} on q[{}]\n", {n->channel.text(), num(n->target)});
    } else if (auto* n2 = ins.get_if<ks::ApplyNoise2>()) {
      out_ += fill("// tavro-sim noise2: {} on q[{}],q[{}]\n",
                   {n2->channel.text(), num(n2->q0), num(n2->q1)});
    } else if (auto* m = ins.get_if<ks::Measure>()) {
      measure(m->qubit, m->cbit);
    } else if (ins.is<ks::MeasureAll>()) {
      for (uint64_t i = 0; i < n_qubits_; ++i) measure(i, i);
    } else if (auto* r = ins.get_if<ks::Reset>()) {
      out_ += fill("reset q[{}];\n", {num(r->qubit)});
      count(kStmtBytes + kOperandBytes, 1, 3);
    } else if (auto* c = ins.get_if<ks::IfEq>()) {
      check_cond("IfEq", c->cbit_indices, c->value);
      if (auto* g = c->body->get_if<ks::ApplyGate>()) {
        conditional_gate(g->gate, g->targets, c->value);
      } else if (c->body->is<ks::IfEq>()) {
        fail("nested IfEq (wide-condition >64-bit creg) cannot be expressed in OpenQASM `if (c == "
             "N)`; export unsupported");
      } else {
        fail(fill("IfEq body must be a single gate (got {})",
                  {kivo_simulator::instruction_text(*c->body)}));
      }
    } else if (auto* c = ins.get_if<ks::IfElse>()) {
      need_v3("block-form if/else");
      check_cond("IfElse", c->cbit_indices, c->value);
      out_ += fill("if (c == {}) {\n", {num(c->value)});
      count_condition(c->value);
      count_body(body(c->then_body, depth + 1));
      out_ += "}\n";
      if (c->else_body) {
        out_ += "else {\n";
        count_body(body(*c->else_body, depth + 1));
        out_ += "}\n";
      }
    } else if (auto* w = ins.get_if<ks::WhileLoop>()) {
      need_v3("while loop");
      check_cond("WhileLoop", w->cbit_indices, w->value);
      out_ += fill("while (c == {}) {\n", {num(w->value)});
      count_condition(w->value);
      count_body(body(w->body, depth + 1));
      out_ += "}\n";
    } else if (auto* f = ins.get_if<ks::ForLoop>()) {
      need_v3("for loop");
      if (f->iterations == 0) return;
      out_ += for_range(f->iterations);
      count(kStmtBytes, 1, 1);
      count_body(body(f->body, depth + 1));
      out_ += "}\n";
    } else if (auto* s = ins.get_if<ks::Switch>()) {
      need_v3("switch");
      check_cond("Switch", s->cbit_indices, 0);
      out_ += "switch (c) {\n";
      count_condition(0);  // no value: the cases hold them
      for (const auto& [value, case_body] : s->cases) {
        if (value) {
          out_ += fill("case {} {\n", {num(*value)});
        } else {
          out_ += "default {\n";
        }
        count(kCaseBytes, 1, 1);
        count_body(body(case_body, depth + 1));
        out_ += "}\n";
      }
      out_ += "}\n";
    }
  }

  std::string& out_;
  uint64_t n_qubits_;
  uint64_t n_cbits_;
  bool v3_;
  ReadingCost cost_;
};

}  // namespace

std::string fmt_param(double x) { return kivo_common::display_f64(x); }

namespace {

// The writer lives in this frame, made only once the stack is known to hold
// it.
[[gnu::noinline]] void run_writer(std::string& out, const kivo_simulator::Circuit& c, bool v3,
                                  ReadingCost* cost) {
  Writer writer(out, c.n_qubits, c.n_cbits, v3);
  writer.program(c);
  if (cost != nullptr) *cost = writer.cost();
}

}  // namespace

QasmResult<std::string> try_circuit_to_qasm(const kivo_simulator::Circuit& c, bool v3,
                                            ReadingCost* cost) {
  std::string out;
  try {
    if (stack_exhausted()) fail("this thread's stack is too small for the OpenQASM writer");
    // A reader takes at most kMaxQubits declared qubits.
    if (c.n_qubits > kMaxQubits) {
      fail(fill("a circuit of {} qubits cannot be read back (an OpenQASM program declares at most "
                "{} qubits)",
                {num(c.n_qubits), num(kMaxQubits)}));
    }
    run_writer(out, c, v3, cost);
  } catch (QasmError& e) {
    return QasmResult<std::string>::err(std::move(e));
  }
  return out;
}

}  // namespace kivo_qasm
