/*
 * Renders circuit instructions as text and measures how deeply control flow nests. Each
 * instruction kind has a text_of overload, and instruction_text picks one through std::visit.
 * Records take the form "Name { field: value, ... }", lists are bracketed and comma-separated, and
 * optional parts print as Some(...) or None. Nested bodies recurse through body_text and
 * instruction_text. nesting_depth instead walks children on an explicit stack, using
 * for_each_child to reach every body a control-flow instruction holds.
 */
#include "simulator/instruction.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>

#include "common/fmt.h"

namespace kivo_simulator {
namespace {

using kivo_common::list_u64;

std::string u64_text(uint64_t x) { return std::to_string(x); }

std::string matrix_text(const std::vector<C64>& m) {
  std::string out = "[";
  for (size_t i = 0; i < m.size(); ++i) {
    if (i > 0) out += ", ";
    out += kivo_core::complex_text(m[i]);
  }
  return out + "]";
}

// "Some(x)" or "None".
std::string some_text(const std::string* x) {
  if (!x) return "None";
  std::string out = "Some(";
  out += *x;
  out += ')';
  return out;
}

// Each case prints as "(label, body)". A case without a label prints None in the label slot, so a
// labelled case and a default case look like "[(Some(3), [...]), (None, [...])]".
std::string cases_text(const std::vector<SwitchCase>& cases) {
  std::string out = "[";
  for (size_t i = 0; i < cases.size(); ++i) {
    if (i > 0) out += ", ";
    const auto& [label, body] = cases[i];
    // The rendering must live in a named local so its address can be passed to some_text; it is
    // only read when the label exists.
    const std::string label_text = label ? u64_text(*label) : std::string();
    out += '(';
    out += some_text(label ? &label_text : nullptr);
    out += ", ";
    out += body_text(body);
    out += ')';
  }
  return out + "]";
}

// "Name { a: x, b: y }"
std::string record(std::string_view name,
                   std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out(name);
  out += " {";
  bool first = true;
  for (const auto& [field, value] : fields) {
    out += first ? " " : ", ";
    first = false;
    out += field;
    out += ": ";
    out += value;
  }
  return out + " }";
}

std::string text_of(const ApplyGate& g) {
  return record("ApplyGate", {{"gate", kivo_core::gate_text(g.gate)}, {"targets", list_u64(g.targets)}});
}
std::string text_of(const ApplyUnitary& u) {
  return record("ApplyUnitary", {{"matrix", matrix_text(u.matrix)}, {"targets", list_u64(u.targets)}});
}
std::string text_of(const ApplyNoise& n) {
  return record("ApplyNoise", {{"channel", n.channel.text()}, {"target", u64_text(n.target)}});
}
std::string text_of(const ApplyNoise2& n) {
  return record("ApplyNoise2",
                {{"channel", n.channel.text()}, {"q0", u64_text(n.q0)}, {"q1", u64_text(n.q1)}});
}
std::string text_of(const Measure& m) {
  return record("Measure", {{"qubit", u64_text(m.qubit)}, {"cbit", u64_text(m.cbit)}});
}
// MeasureAll has no fields and prints as the bare name, without braces.
std::string text_of(const MeasureAll&) { return "MeasureAll"; }
std::string text_of(const Reset& r) { return record("Reset", {{"qubit", u64_text(r.qubit)}}); }
std::string text_of(const IfEq& c) {
  return record("IfEq", {{"cbit_indices", list_u64(c.cbit_indices)},
                         {"value", u64_text(c.value)},
                         {"body", instruction_text(*c.body)}});
}
std::string text_of(const IfElse& c) {
  // else_body is optional: an absent one prints None, and a present one (even if empty) prints
  // Some([...]).
  const std::string else_list = c.else_body ? body_text(*c.else_body) : std::string();
  std::string else_text = some_text(c.else_body ? &else_list : nullptr);
  return record("IfElse", {{"cbit_indices", list_u64(c.cbit_indices)},
                           {"value", u64_text(c.value)},
                           {"then_body", body_text(c.then_body)},
                           {"else_body", std::move(else_text)}});
}
std::string text_of(const WhileLoop& w) {
  return record("WhileLoop", {{"cbit_indices", list_u64(w.cbit_indices)},
                              {"value", u64_text(w.value)},
                              {"body", body_text(w.body)},
                              {"max_iters", u64_text(w.max_iters)}});
}
std::string text_of(const ForLoop& f) {
  return record("ForLoop", {{"iterations", u64_text(f.iterations)}, {"body", body_text(f.body)}});
}
std::string text_of(const Switch& s) {
  return record("Switch", {{"cbit_indices", list_u64(s.cbit_indices)}, {"cases", cases_text(s.cases)}});
}

// Calls f on every body directly held by a control-flow instruction (an IfEq
// body is a single instruction, so f also accepts one instruction).
template <class F>
void for_each_child(const Instruction& ins, F&& f) {
  // Any instruction that is not one of these five control-flow kinds has no children, and f is not
  // called.
  if (auto* c = ins.get_if<IfEq>()) {
    f(*c->body);
  } else if (auto* c = ins.get_if<IfElse>()) {
    for (const auto& b : c->then_body) f(b);
    if (c->else_body) for (const auto& b : *c->else_body) f(b);
  } else if (auto* c = ins.get_if<WhileLoop>()) {
    for (const auto& b : c->body) f(b);
  } else if (auto* c = ins.get_if<ForLoop>()) {
    for (const auto& b : c->body) f(b);
  } else if (auto* c = ins.get_if<Switch>()) {
    for (const auto& cs : c->cases)
      for (const auto& b : cs.second) f(b);
  }
}

bool is_control_flow(const Instruction& ins) {
  return ins.is<IfEq>() || ins.is<IfElse>() || ins.is<WhileLoop>() || ins.is<ForLoop>() ||
         ins.is<Switch>();
}

}  // namespace

// Walks with an explicit stack so that a body of any depth is measured
// without deep recursion: a control-flow instruction at level L (the given
// instruction is level 0) makes the depth at least L + 1.
size_t nesting_depth(const Instruction& ins) {
  size_t depth = 0;
  std::vector<std::pair<const Instruction*, size_t>> stack{{&ins, 0}};
  while (!stack.empty()) {
    auto [cur, level] = stack.back();
    stack.pop_back();
    // Only control-flow instructions add depth or push children, so a plain gate or measurement
    // contributes 0.
    if (!is_control_flow(*cur)) continue;
    // For example, IfElse → ForLoop → ApplyGate: the IfElse at level 0 sets depth 1, the ForLoop
    // at level 1 sets depth 2, and the gate at level 2 is skipped, so the result is 2.
    depth = std::max(depth, level + 1);
    for_each_child(*cur, [&](const Instruction& child) { stack.emplace_back(&child, level + 1); });
  }
  return depth;
}

// Takes the deepest top-level instruction; an empty body gives 0.
size_t body_nesting_depth(const Body& body) {
  size_t depth = 0;
  for (const auto& ins : body) depth = std::max(depth, nesting_depth(ins));
  return depth;
}

std::string instruction_text(const Instruction& ins) {
  // The visit needs a text_of overload for every alternative of the instruction variant, otherwise
  // it fails to compile.
  return std::visit([](const auto& x) { return text_of(x); }, ins.v);
}

std::string body_text(const Body& body) {
  std::string out = "[";
  for (size_t i = 0; i < body.size(); ++i) {
    if (i > 0) out += ", ";
    out += instruction_text(body[i]);
  }
  return out + "]";
}

}  // namespace kivo_simulator
