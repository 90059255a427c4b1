/*
 * Lowers a parsed Program into a simulator Circuit. parse_qasm parses and then calls
 * lower_program, which checks the stack before the Lowerer is built in a frame of its own; thrown
 * QasmErrors become results. run() makes two passes. declare() records register spans and gate and
 * def names, and then each statement is lowered in order, so a gate can be called above its
 * definition. All lowering goes through charge() for work and count_emitted() for instructions,
 * and each throws once past its LoweringLimits bound. Gate calls resolve operands to spans,
 * broadcast across register widths, and either apply a library gate or expand a user body one
 * depth deeper.
 */
#include "qasm/qasm_lower.h"

#include <algorithm>
#include <utility>

#include "common/fmt.h"
#include "qasm/qasm_gates.h"
#include "qasm/qasm_limits.h"
#include "qasm/qasm_lower_internal.h"
#include "qasm/qasm_parser.h"
#include "qasm/qasm_stack.h"

namespace kivo_qasm {
namespace {

using kivo_common::debug_str;
using kivo_common::fill;
using kivo_simulator::Circuit;

std::string num(uint64_t v) { return std::to_string(v); }

}  // namespace

// Largest value of a register of `width` bits. Width 64 is handled on its own because shifting 1
// by 64 is undefined. Example: width 3 gives "7", and width 100 gives the text "2^100 - 1".
std::string creg_max_display(uint64_t width) {
  if (width == 0) return "0";
  if (width <= 64) return num(width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1);
  return fill("2^{} - 1", {num(width)});
}

QasmResult<Circuit> parse_qasm(std::string_view src, const LoweringLimits& limits) {
  auto prog = parse_source(src);
  if (!prog) return QasmResult<Circuit>::err(prog.error());
  return lower_program(std::move(prog).value(), limits);
}

namespace {

// The lowerer lives in this frame, made only once the stack is known to
// hold it.
[[gnu::noinline]] QasmResult<Circuit> run_lowerer(const Program& prog, const LoweringLimits& limits,
                                                  LoweringCounts* counts) {
  Lowerer lowerer(prog, limits);
  try {
    Circuit c = lowerer.run();
    if (counts != nullptr) *counts = lowerer.counts();
    return c;
  } catch (QasmError& e) {
    if (counts != nullptr) *counts = lowerer.counts();
    return QasmResult<Circuit>::err(std::move(e));
  }
}

}  // namespace

QasmResult<Circuit> lower_program(Program prog, const LoweringLimits& limits,
                                  LoweringCounts* counts) {
  if (stack_exhausted()) return QasmResult<Circuit>::err(QasmError::lower(kStackTooSmallToRead));
  return run_lowerer(prog, limits, counts);
}

// ---------------------------------------------------------------- program

Circuit Lowerer::run() {
  // Runs all declarations first, so later lowering can find every register and gate however the
  // text is ordered.
  for (const Stmt& s : prog_.stmts) declare(s);
  Circuit c;
  c.n_qubits = n_qubits_;
  // One scratch vector per expansion depth, 0 to kMaxGateDepth. A nested expansion uses depth + 1
  // and so leaves intact the params, spans and step vectors its caller is still looping over.
  params_scratch_.resize(kMaxGateDepth + 1);
  spans_scratch_.resize(kMaxGateDepth + 1);
  step_scratch_.resize(kMaxGateDepth + 1);
  for (const Stmt& s : prog_.stmts) lower_top(c, s);
  return c;
}

// Includes, registers, gates, opaque gates and defs are handled here; any other statement is left
// for lower_top.
void Lowerer::declare(const Stmt& s) {
  if (auto* inc = s.get_if<IncludeStmt>()) {
    if (inc->path != "qelib1.inc" && inc->path != "stdgates.inc") {
      throw QasmError::unsupported(
          fill("include of {} at line {}:{} not supported (only qelib1.inc / stdgates.inc)",
               {debug_str(inc->path), num(inc->line), num(inc->col)}),
          "v0.4+");
    }
  } else if (auto* q = s.get_if<QRegStmt>()) {
    if (qregs_.contains(q->name))
      throw QasmError::lower(fill("duplicate qreg/qubit declaration {}", {debug_str(q->name)}));
    // Written as a subtraction so the check cannot wrap; n_qubits_ therefore never exceeds
    // max_qubits.
    if (q->size > limits_.max_qubits - n_qubits_) {
      throw QasmError::lower(fill("qreg/qubit declarations exceed {} qubits in total",
                                  {num(limits_.max_qubits)}));
    }
    // Registers take consecutive ranges: qreg a[2]; qreg b[3] gives a = {0, 2} and b = {2, 3},
    // leaving n_qubits_ at 5. Qubit and bit names live in separate tables.
    qregs_.emplace(q->name, Span{n_qubits_, q->size});
    n_qubits_ += q->size;
  } else if (auto* cr = s.get_if<CRegStmt>()) {
    if (cregs_.contains(cr->name))
      throw QasmError::lower(fill("duplicate creg/bit declaration {}", {debug_str(cr->name)}));
    // The bit total is bounded by kMaxCbits itself, not by a field of LoweringLimits.
    if (cr->size > kMaxCbits - n_cbits_declared_) {
      throw QasmError::lower(fill("creg/bit declarations exceed {} bits in total",
                                  {num(kMaxCbits)}));
    }
    cregs_.emplace(cr->name, Span{n_cbits_declared_, cr->size});
    n_cbits_declared_ += cr->size;
  } else if (auto* g = s.get_if<GateDeclStmt>()) {
    // emplace reports failure when the name is already present, so a second definition is refused.
    if (!gate_defs_.emplace(g->decl.name, &g->decl))
      throw QasmError::lower(fill("duplicate gate definition {}", {debug_str(g->decl.name)}));
  } else if (auto* o = s.get_if<OpaqueStmt>()) {
    throw QasmError::unsupported(fill("opaque gate declaration {} at line {}:{} not supported",
                                      {debug_str(o->name), num(o->line), num(o->col)}),
                                 "v0.5");
  } else if (auto* d = s.get_if<DefStmt>()) {
    // A def name must not match an earlier def or a gate already recorded in gate_defs_.
    if (defs_.contains(d->decl.name) || gate_defs_.contains(d->decl.name))
      throw QasmError::lower(fill("duplicate def/gate definition {}", {debug_str(d->decl.name)}));
    defs_.emplace(d->decl.name, &d->decl);
  }
}

// Only at top level may a box or a def call appear directly. A box costs one unit here and its
// statements are lowered with an empty environment; each of them is charged again by lower_stmt.
void Lowerer::lower_top(Circuit& c, const Stmt& s) {
  const Env empty;
  if (auto* box = s.get_if<BoxStmt>()) {
    charge(1);
    for (const Stmt& inner : box->body) lower_stmt(c, inner, empty);
  } else if (auto* call = s.get_if<DefCallStmt>()) {
    charge(1);
    lower_def_call(c, *call);
  } else {
    lower_stmt(c, s, empty);
  }
}

void Lowerer::lower_stmt(Circuit& c, const Stmt& s, const Env& env) {
  // One unit per statement, so statements that emit nothing still use the budget.
  charge(1);
  if (auto* g = s.get_if<GateCallStmt>()) {
    lower_gate_call(c, g->call, env, 0);
  } else if (auto* m = s.get_if<MeasureStmt>()) {
    lower_measure(c, *m, env);
  } else if (auto* r = s.get_if<ResetStmt>()) {
    lower_reset(c, *r, env);
  } else if (auto* i = s.get_if<IfStmt>()) {
    lower_if(c, *i, env);
  } else if (auto* ie = s.get_if<IfElseStmt>()) {
    lower_if_else(c, *ie, env);
  } else if (auto* w = s.get_if<WhileStmt>()) {
    lower_while(c, *w, env);
  } else if (auto* f = s.get_if<ForStmt>()) {
    lower_for(c, *f, env);
  } else if (auto* sw = s.get_if<SwitchStmt>()) {
    lower_switch(c, *sw, env);
  } else if (auto* box = s.get_if<BoxStmt>()) {
    // A nested box recurses once per level, so the stack is checked before going deeper.
    check_stack_for_body();
    for (const Stmt& inner : box->body) lower_stmt(c, inner, env);
  } else if (auto* dc = s.get_if<DefCallStmt>()) {
    throw QasmError::unsupported(
        fill("def 호출 {} 가 control-flow / box block 안에 있습니다 (line {}:{}) — v0.6.9 는 "
             "top-level def 호출만 지원합니다",
             {debug_str(dc->name), num(dc->line), num(dc->col)}),
        "v0.7");
  } else if (auto* u = s.get_if<UnsupportedStmt>()) {
    throw QasmError::unsupported(fill("OpenQASM 3.0 '{}' (dynamic circuits) at line {}:{}",
                                      {u->feature, num(u->line), num(u->col)}),
                                 "v0.7");
  }
  // Declarations, barriers and defs have no effect here.
}

// ---------------------------------------------------------------- budgets

void Lowerer::charge(uint64_t units) {
  work_ += units;
  if (work_ > limits_.max_work) {
    throw QasmError::lower(fill(
        "program exceeds the lowering work budget of {} steps (statements, gate calls, operands, "
        "expression terms, condition bits, switch cases, control-flow bodies and names, gate "
        "expansion and def calls included)",
        {num(limits_.max_work)}));
  }
}

void Lowerer::check_stack_for_body() const {
  if (stack_exhausted()) {
    throw QasmError::lower(fill("statements nested deeper than this thread's stack allows (up to {} "
                                "levels on a larger stack)",
                                {num(kMaxStmtNesting)}));
  }
}

// Called before the instructions are appended, so the bound is enforced ahead of any allocation in
// the circuit.
void Lowerer::count_emitted(uint64_t n) {
  emitted_ += n;
  if (emitted_ > limits_.max_instructions) {
    throw QasmError::lower(fill("program expands to more than {} instructions",
                                {num(limits_.max_instructions)}));
  }
}

// ---------------------------------------------------------------- operands

// What an operand name may denote on one side (qubits or bits): a bound
// single index, a bound array, or a declared register; and the errors of
// that side.
struct Lowerer::OperandSide {
  const uint64_t* singles;
  size_t n_singles;
  const Span* arrays;
  size_t n_arrays;
  const NameTable<Span>& registers;
  QasmError (*out_of_range)(uint64_t index, uint64_t size);
  const char* indexed_single;  // message template: name, index
  const char* undefined;       // message template: quoted name
};

// Hashing a name costs its length: the first lookup of a node is charged by
// the bytes of its name, later ones are free.
const Span* Lowerer::find_register(const std::string& name, const RegisterCache& cache,
                                   const NameTable<Span>& registers) {
  // The cache lives in the operand node, so repeated lowering of the same node charges only once.
  // Example: a 130-byte name costs 1 + 130 / 64 = 3 units on its first lookup.
  if (cache.reg == nullptr) {
    charge(1 + name.size() / kNameBytesPerStep);
    cache.reg = registers.find(name);
    if (cache.reg == nullptr) return nullptr;
  }
  return cache.reg;
}

// Whole operands look in the single bindings, then the arrays, then the
// registers; indexed ones in the arrays, then the single bindings (which
// cannot be indexed), then the registers.
Span Lowerer::resolve_operand(const QArg& a, const OperandSide& side) {
  // A negative slot, or one past the environment's count, means the name is not bound here; at top
  // level both counts are 0, so lookup falls through to the registers.
  const bool single = a.single_slot >= 0 && static_cast<size_t>(a.single_slot) < side.n_singles;
  const bool array = a.array_slot >= 0 && static_cast<size_t>(a.array_slot) < side.n_arrays;
  if (!a.index) {
    if (single) return Span{side.singles[a.single_slot], 1};
    if (array) return side.arrays[a.array_slot];
  } else {
    const uint64_t i = *a.index;
    if (array) {
      const Span& s = side.arrays[a.array_slot];
      if (i >= s.len) throw side.out_of_range(i, s.len);
      return Span{s.start + i, 1};
    }
    if (single) throw QasmError::lower(fill(side.indexed_single, {a.name, num(i)}));
  }
  const Span* reg = find_register(a.name, a.cache, side.registers);
  if (reg == nullptr) throw QasmError::lower(fill(side.undefined, {debug_str(a.name)}));
  if (!a.index) return *reg;
  // Example: register {start 5, len 4} indexed by 3 gives Span{8, 1}; index 4 throws
  // out_of_range(4, 4).
  if (*a.index >= reg->len) throw side.out_of_range(*a.index, reg->len);
  return Span{reg->start + *a.index, 1};
}

Span Lowerer::resolve_qarg(const QArg& a, const Env& env) {
  return resolve_operand(a, OperandSide{env.qubits, env.n_qubits, env.qubit_arrays,
                                        env.n_qubit_arrays, qregs_, &QasmError::qubit_out_of_range,
                                        "indexed qubit '{}[{}]' inside gate body not allowed",
                                        "undefined qreg/qubit register {}"});
}

Span Lowerer::resolve_carg(const CArg& a, const Env& env) {
  return resolve_operand(a, OperandSide{env.bits, env.n_bits, env.bit_arrays, env.n_bit_arrays,
                                        cregs_, &QasmError::cbit_out_of_range,
                                        "indexed bit '{}[{}]' — 단일 bit 파라미터는 인덱싱 불가",
                                        "undefined creg/bit register {}"});
}

// ---------------------------------------------------------------- gate calls

void Lowerer::lower_gate_call(Circuit& c, const GateCall& g, const Env& env, uint64_t depth) {
  // The depth is checked before indexing the scratch vectors, whose size is kMaxGateDepth + 1.
  if (depth > kMaxGateDepth) throw QasmError::recursion_limit(g.name, kMaxGateDepth);
  charge(1 + g.qargs.size());
  std::vector<double>& params = params_scratch_[depth];
  params.clear();
  // Parameters are evaluated once per call and shared by every broadcast step.
  for (ExprId e : g.params) params.push_back(eval(e, env));
  std::vector<Span>& spans = spans_scratch_[depth];
  spans.clear();
  for (const QArg& a : g.qargs) spans.push_back(resolve_qarg(a, env));

  // Operands of length 1 repeat in every step, and all longer ones must have the same length.
  // Example: cx a, b with |a| = 3 and |b| = 1 runs 3 steps, (a0, b), (a1, b), (a2, b); lengths 3
  // and 2 throw a mismatch. The whole loop runs before the empty-register return, so a mismatch is
  // reported even then.
  uint64_t width = 1;
  bool empty = false;
  for (const Span& s : spans) {
    if (s.len == 0) empty = true;
    if (s.len > 1) {
      if (width > 1 && width != s.len) {
        throw QasmError::lower(fill("gate '{}' at line {}:{}: broadcast size mismatch ({} vs {})",
                                    {g.name, num(g.line), num(g.col), num(width), num(s.len)}));
      }
      width = s.len;
    }
  }
  // A register of size 0 among the operands: the call is checked like any
  // other, then applied zero times.
  if (empty) return check_call_applied_zero_times(g, params.size(), spans.size());

  // Each step costs one unit plus one per operand, is refused on a repeated qubit, and then goes
  // to the library or to expansion. The target is resolved on every step, but only the first
  // lookup is charged.
  std::vector<uint64_t>& step = step_scratch_[depth];
  for (uint64_t i = 0; i < width; ++i) {
    step.clear();
    for (const Span& s : spans) step.push_back(s.len == 1 ? s.start : s.start + i);
    charge(1 + step.size());
    // Repeated operands are refused first, whatever the name denotes.
    if (repeated(step)) {
      throw QasmError::duplicate_qubit_operands(g.name, g.line, g.col, step);
    }
    const GateTarget& target = resolve_target(g);
    if (target.kind == GateTarget::Kind::Library) {
      check_library_gate(target.library_index, g.name, params.size(), step.size(), g.line, g.col);
      count_emitted(library_gate_size(target.library_index));
      apply_library_gate(c, target.library_index, g.name, params.data(), params.size(),
                         step.data(), step.size(), g.line, g.col);
    } else if (target.kind == GateTarget::Kind::User) {
      expand_user_gate(c, g, *target.decl, params, step, depth);
    } else {
      throw QasmError::unknown_gate(g.name, g.line, g.col);
    }
  }
}

// The library is asked first, so a user definition named like a library
// gate is never used. Like a register name, a gate name is looked up once
// per call node.
const GateTarget& Lowerer::resolve_target(const GateCall& g) {
  // The result, Unknown included, is stored in the call node, so one node's name is looked up and
  // charged only once however many times it is lowered.
  GateTarget& t = g.target;
  if (t.kind != GateTarget::Kind::Unresolved) return t;
  charge(1 + g.name.size() / kNameBytesPerStep);
  if (auto index = find_library_gate(g.name)) {
    t.kind = GateTarget::Kind::Library;
    t.library_index = *index;
  } else if (const GateDecl* const* decl = gate_defs_.find(g.name)) {
    t.kind = GateTarget::Kind::User;
    t.decl = *decl;
  } else {
    t.kind = GateTarget::Kind::Unknown;
  }
  return t;
}

void Lowerer::check_user_gate(const GateCall& g, const GateDecl& d, size_t n_params,
                              size_t n_qubits) const {
  if (d.params.size() != n_params) {
    throw QasmError::lower(fill("gate {} expected {} parameters, got {}",
                                {debug_str(g.name), num(d.params.size()), num(n_params)}));
  }
  if (d.qubits.size() != n_qubits)
    throw QasmError::gate_arity(g.name, d.line, d.col, d.qubits.size(), n_qubits);
}

// Makes the same name, arity and parameter checks as a real application, without emitting
// anything.
void Lowerer::check_call_applied_zero_times(const GateCall& g, size_t n_params,
                                            size_t n_operands) {
  const GateTarget& target = resolve_target(g);
  if (target.kind == GateTarget::Kind::Library) {
    check_library_gate(target.library_index, g.name, n_params, n_operands, g.line, g.col);
  } else if (target.kind == GateTarget::Kind::User) {
    check_user_gate(g, *target.decl, n_params, n_operands);
  } else {
    throw QasmError::unknown_gate(g.name, g.line, g.col);
  }
}

// Pairwise for short operand lists; a long one marks each qubit it holds,
// so the test costs one step per operand.
bool Lowerer::repeated(const std::vector<uint64_t>& qubits) {
  // At most 16 operands are compared pairwise; longer lists use the marking array.
  if (qubits.size() <= 16) return has_repeated_operand(qubits.data(), qubits.size());
  // seen_ is filled on first use. Each test raises seen_round_, so marks from earlier tests never
  // match and need no clearing. When the counter wraps to 0, every mark is cleared and counting
  // restarts at 1.
  if (seen_.empty()) seen_.assign(n_qubits_, 0);
  if (++seen_round_ == 0) {
    std::fill(seen_.begin(), seen_.end(), 0);
    seen_round_ = 1;
  }
  for (uint64_t q : qubits) {
    if (seen_[q] == seen_round_) return true;
    seen_[q] = seen_round_;
  }
  return false;
}

void Lowerer::expand_user_gate(Circuit& c, const GateCall& g, const GateDecl& d,
                               const std::vector<double>& params,
                               const std::vector<uint64_t>& qubits, uint64_t depth) {
  check_user_gate(g, d, params.size(), qubits.size());
  if (stack_exhausted()) {
    throw QasmError::lower(fill("gate {} expanded deeper than this thread's stack allows (up to {} "
                                "levels on a larger stack)",
                                {debug_str(g.name), num(kMaxGateDepth)}));
  }
  // The body sees the call's parameters and qubit indices by position. These point into the
  // caller's depth scratch vectors, which the nested calls at depth + 1 do not touch.
  Env inner;
  inner.params = params.data();
  inner.n_params = params.size();
  inner.qubits = qubits.data();
  inner.n_qubits = qubits.size();
  for (const GateCall& call : d.body) lower_gate_call(c, call, inner, depth + 1);
}

// ---------------------------------------------------------------- measure, reset

void Lowerer::lower_measure(Circuit& c, const MeasureStmt& m, const Env& env) {
  // A resolution error is rethrown with the measure statement's line and column.
  Span q, b;
  try {
    q = resolve_qarg(m.qarg, env);
    b = resolve_carg(m.carg, env);
  } catch (QasmError& e) {
    throw with_loc(std::move(e), m.line, m.col);
  }
  // There is no broadcast here: the qubit and bit spans must have equal length, and element i is
  // measured into bit i.
  if (q.len != b.len) {
    throw QasmError::lower(fill("measure at line {}:{}: qubit/cbit broadcast size mismatch ({} vs {})",
                                {num(m.line), num(m.col), num(q.len), num(b.len)}));
  }
  // Work and instructions are both charged before any measurement is added to the circuit.
  charge(q.len);
  count_emitted(q.len);
  for (uint64_t i = 0; i < q.len; ++i) c.measure(q.start + i, b.start + i);
}

// Resets each qubit of the resolved span in turn; resolution errors take the reset's position.
void Lowerer::lower_reset(Circuit& c, const ResetStmt& r, const Env& env) {
  Span q;
  try {
    q = resolve_qarg(r.qarg, env);
  } catch (QasmError& e) {
    throw with_loc(std::move(e), r.line, r.col);
  }
  charge(q.len);
  count_emitted(q.len);
  for (uint64_t i = 0; i < q.len; ++i) c.reset(q.start + i);
}

}  // namespace kivo_qasm
