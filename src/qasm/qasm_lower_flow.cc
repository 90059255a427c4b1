// Lowering of classical control flow and of def calls.
#include <utility>

#include "common/fmt.h"
#include "qasm/qasm_limits.h"
#include "qasm/qasm_lower.h"
#include "qasm/qasm_lower_internal.h"

namespace kivo_qasm {
namespace {

using kivo_common::debug_str;
using kivo_common::fill;
using kivo_simulator::Body;
using kivo_simulator::Circuit;

std::string num(uint64_t v) { return std::to_string(v); }

// std::to_string has no __int128 overload, so digits are built lowest first and each is prepended;
// for -305, u is 305 and out grows "5", "05", "305", giving "-305".
std::string i128_text(__int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  // Negating in unsigned arithmetic also handles the most negative value, whose positive
  // counterpart does not fit in __int128.
  unsigned __int128 u = negative ? -static_cast<unsigned __int128>(v) : v;
  std::string out;
  while (u != 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  return negative ? "-" + out : out;
}

// Gives the consecutive bit indices start, start+1, …, start+len-1; a length of 0 gives an empty
// list.
std::vector<uint64_t> indices(uint64_t start, uint64_t len) {
  std::vector<uint64_t> out(len);
  for (uint64_t i = 0; i < len; ++i) out[i] = start + i;
  return out;
}

// The comparison value of a condition on a register of `width` bits.
void check_width(const CondValue& v, uint64_t width, uint64_t line, uint64_t col) {
  if (v.bit_length() > width)
    throw QasmError::cond_value_out_of_range(v.to_string(), line, col, creg_max_display(width));
}

// After the width check, the value must also fit in one u64, because the block forms compare a
// single packed word.
uint64_t cond_value_within(const CondValue& v, uint64_t width, uint64_t line, uint64_t col) {
  check_width(v, width, line, col);
  if (auto x = v.as_u64()) return *x;
  throw QasmError::cond_value_out_of_range(v.to_string(), line, col, creg_max_display(width));
}

// Counts one enclosing control-flow body while a body is lowered.
struct BodyLevel {
  // The destructor restores the depth even when lowering the body throws, so an error never leaves
  // cf_depth_ raised.
  size_t& depth;
  explicit BodyLevel(size_t& d) : depth(d) { ++depth; }
  ~BodyLevel() { --depth; }
};

}  // namespace

// Lowers a body into a scratch circuit with the same qubit count and hands back only its
// instruction list; cf_depth_ counts this body while its statements run.
Body Lowerer::lower_block(const StmtList& stmts, const Env& env) {
  BodyLevel level(cf_depth_);
  // The parser bounds the nesting of bodies; this keeps lowering within
  // the circuit's own bound whatever tree it is given.
  if (cf_depth_ > kMaxStmtNesting)
    throw QasmError::lower(fill("control flow nested deeper than {} levels", {num(kMaxStmtNesting)}));
  check_stack_for_body();
  // emitted_ grows while nested statements are lowered, so the difference is everything this body
  // produced, nested bodies included; a body that emitted 5 units is charged 15.
  const uint64_t before = emitted_;
  Circuit scratch;
  scratch.n_qubits = n_qubits_;
  for (const Stmt& s : stmts) lower_stmt(scratch, s, env);
  // The builder that takes the body passes over all of it three more times
  // (its nesting depth, its classical bits, its measurements).
  charge(3 * (emitted_ - before));
  // A body is kept at its size: the room a growing list leaves, up to as
  // much again as it holds, would otherwise stay with every body.
  scratch.instructions.shrink_to_fit();
  return std::move(scratch.instructions);
}

Span Lowerer::cond_register(const std::string& name, const RegisterCache& cache, uint64_t line,
                            uint64_t col) {
  // Only classical registers are searched, so a quantum register's name is reported as undefined
  // here.
  const Span* reg = find_register(name, cache, cregs_);
  if (reg == nullptr) throw QasmError::undefined_cond_register(name, line, col);
  return *reg;
}

Span Lowerer::narrow_cond_register(const std::string& name, const RegisterCache& cache,
                                   uint64_t line, uint64_t col) {
  const Span reg = cond_register(name, cache, line, col);
  // if-else, while and switch pack the condition into one u64, so their registers are limited to
  // 64 bits; plain if splits wider registers into chunks instead.
  if (reg.len > 64) {
    throw QasmError::unsupported(
        fill("control-flow condition on creg wider than 64 bits (size {})", {num(reg.len)}),
        "미정 (u64 packing 한계 — 조건 비교에 BigUint 필요)");
  }
  return reg;
}

void Lowerer::lower_if(Circuit& c, const IfStmt& s, const Env& env) {
  const Span reg = cond_register(s.creg, s.creg_cache, s.line, s.col);
  check_width(s.value, reg.len, s.line, s.col);
  const auto* call = s.body->get_if<GateCallStmt>();
  // The body must be a single gate call; any other statement is rejected and reported as adding 0
  // instructions.
  if (call == nullptr) throw QasmError::if_body_not_single_gate(s.line, s.col, 0);
  // A register wider than 64 bits is compared in 64-bit chunks, one nested
  // condition per chunk.
  const uint64_t chunks = (reg.len + 63) / 64;
  // cf_depth_ already counts the enclosing bodies, and each chunk adds one more level of nesting.
  if (cf_depth_ + chunks > kMaxStmtNesting) {
    throw QasmError::lower(
        fill("at line {}:{}: condition on {} bits nests {} conditions inside {} control-flow "
             "levels, more than the limit of {}",
             {num(s.line), num(s.col), num(reg.len), num(chunks), num(cf_depth_),
              num(kMaxStmtNesting)}));
  }
  // One instruction and one list of bit indices per chunk; wrapping a
  // chunk around the others looks through those made before it.
  count_emitted(chunks + cond_bit_list_units(reg.len));
  // Each chunk's wrapping looks through the chunks made before it, so the work grows with the
  // square of the chunk count.
  charge(reg.len + chunks * chunks);
  const size_t before = c.instructions.size();
  // Like the bodies of the block forms, a conditional gate leaves the
  // circuit's global phase alone.
  const double phase = c.global_phase;
  lower_gate_call(c, call->call, env, 0);
  c.global_phase = phase;
  const size_t added = c.instructions.size() - before;
  // A user gate can expand to zero or several instructions; they are erased before the error, so
  // the circuit is left as it was before the call.
  if (added != 1) {
    c.instructions.erase(c.instructions.begin() + static_cast<std::ptrdiff_t>(before), c.instructions.end());
    throw QasmError::if_body_not_single_gate(s.line, s.col, added);
  }
  // A condition on zero bits compares 0 with 0 and always holds.
  for (uint64_t k = 0; k < chunks; ++k) {
    const uint64_t lo = 64 * k;
    const uint64_t len = std::min<uint64_t>(64, reg.len - lo);
    // Limbs missing from the value compare as 0: the value 5 on 130 bits with one limb gives the
    // words 5, 0, 0.
    const uint64_t word = k < s.value.limbs.size() ? s.value.limbs[k] : 0;
    c.c_if_last(indices(reg.start + lo, len), word);
  }
}

void Lowerer::lower_if_else(Circuit& c, const IfElseStmt& s, const Env& env) {
  const Span reg = narrow_cond_register(s.creg, s.creg_cache, s.line, s.col);
  // The value is checked against the register width before the block is lowered.
  const uint64_t value = cond_value_within(s.value, reg.len, s.line, s.col);
  count_emitted(condition_units(reg.len));
  charge(reg.len);
  Body then_body = lower_block(s.then_body, env);
  std::optional<Body> else_body;
  // The else body is lowered only when present; otherwise the optional stays empty.
  if (s.else_body) else_body = lower_block(*s.else_body, env);
  c.add_if_else(indices(reg.start, reg.len), value, std::move(then_body), std::move(else_body));
}

void Lowerer::lower_while(Circuit& c, const WhileStmt& s, const Env& env) {
  const Span reg = narrow_cond_register(s.creg, s.creg_cache, s.line, s.col);
  const uint64_t value = cond_value_within(s.value, reg.len, s.line, s.col);
  count_emitted(condition_units(reg.len));
  charge(reg.len);
  Body body = lower_block(s.body, env);
  c.add_while_loop(indices(reg.start, reg.len), value, std::move(body), 256);
}

void Lowerer::lower_switch(Circuit& c, const SwitchStmt& s, const Env& env) {
  const Span reg = narrow_cond_register(s.creg, s.creg_cache, s.line, s.col);
  // The condition is charged once; each case is then charged one more unit for itself, plus its
  // body through lower_block.
  count_emitted(condition_units(reg.len));
  charge(reg.len);
  std::vector<kivo_simulator::SwitchCase> cases;
  for (const auto& [label, stmts] : s.cases) {
    count_emitted(1);
    charge(1);
    Body body = lower_block(stmts, env);
    std::optional<uint64_t> value;
    // A label of any kind other than Value becomes a case without a value; case values are not
    // checked against the register width here.
    if (label.kind == SwitchLabelKind::Value) value = label.value;
    cases.emplace_back(value, std::move(body));
  }
  cases.shrink_to_fit();
  c.add_switch(indices(reg.start, reg.len), std::move(cases));
}

void Lowerer::lower_for(Circuit& c, const ForStmt& s, const Env& env) {
  if (s.step == 0)
    throw QasmError::lower(fill("at line {}:{}: for-loop range step must be non-zero",
                                {num(s.line), num(s.col)}));
  // An empty range emits nothing and does not lower the body at all.
  if ((s.step > 0 && s.end < s.start) || (s.step < 0 && s.start < s.end)) return;
  // The difference is taken in 128 bits because end minus start can overflow 64 bits.
  const __int128 span = static_cast<__int128>(s.end) - s.start;
  const __int128 step = s.step;
  // For example, start 0, end 10, step 3 gives 10/3+1 = 4 iterations (0, 3, 6, 9); start 5, end
  // -5, step -2 gives 10/2+1 = 6.
  const __int128 count = (span < 0 ? -span : span) / (step < 0 ? -step : step) + 1;
  // Only a full 64-bit range with step ±1 reaches 2^64 iterations, which does not fit the loop's
  // u64 count.
  if (count > static_cast<__int128>(std::numeric_limits<uint64_t>::max())) {
    throw QasmError::lower(fill("at line {}:{}: for-loop range has too many iterations ({})",
                                {num(s.line), num(s.col), i128_text(count)}));
  }
  count_emitted(1);
  Body body;
  try {
    body = lower_block(s.body, env);
  } catch (QasmError& e) {
    // Errors from inside the body are tagged with the loop's position.
    throw with_loc(std::move(e), s.line, s.col);
  }
  // The body is lowered once and passed along with the iteration count.
  c.add_for_loop(static_cast<uint64_t>(count), std::move(body));
}

// ---------------------------------------------------------------- def calls

void Lowerer::lower_def_call(Circuit& c, const DefCallStmt& call) {
  charge(call.name.size() / kNameBytesPerStep);
  const DefDecl* const* found = defs_.find(call.name);
  if (found == nullptr) throw QasmError::unknown_gate(call.name, call.line, call.col);
  const DefDecl& d = **found;
  const size_t n = d.params.size();
  if (call.args.size() != n) throw QasmError::gate_arity(call.name, call.line, call.col, n, call.args.size());

  // Every array has one entry per def parameter, so a body name's parameter index reaches the
  // right entry; only the array matching each parameter's kind is filled.
  std::vector<double> params(n);
  std::vector<uint64_t> qubits(n), bits(n);
  std::vector<Span> qubit_arrays(n), bit_arrays(n);
  // Arguments are resolved and evaluated with an empty Env, so a name bound by an enclosing gate
  // or def is reported as undefined.
  const Env empty;
  auto resolve = [&](const DefArg& arg, bool quantum) {
    try {
      return quantum ? resolve_qarg(arg.arg, empty) : resolve_carg(arg.arg, empty);
    } catch (QasmError& e) {
      throw with_loc(std::move(e), call.line, call.col);
    }
  };
  auto mismatch = [&](const DefParam& p) {
    return QasmError::lower(
        fill("def {}: 파라미터 {} 에 인자 종류 불일치", {debug_str(d.name), debug_str(p.name)}));
  };
  for (size_t i = 0; i < n; ++i) {
    const DefParam& p = d.params[i];
    const DefArg& arg = call.args[i];
    charge(1);
    if (p.kind == DefParamKind::Classical) {
      if (arg.kind == DefArg::Kind::Qubit) {
        throw QasmError::lower(fill("def {}: classical 파라미터 {} 에 qubit 인자 전달",
                                    {debug_str(d.name), debug_str(p.name)}));
      }
      if (arg.kind != DefArg::Kind::Expr) throw mismatch(p);
      params[i] = eval(arg.expr, empty);
      continue;
    }
    const bool quantum = p.kind == DefParamKind::Qubit || p.kind == DefParamKind::QubitArray;
    // Qubit and QubitArray parameters need a Qubit argument; Bit and BitArray parameters need a
    // Bit argument.
    if (arg.kind != (quantum ? DefArg::Kind::Qubit : DefArg::Kind::Bit)) throw mismatch(p);
    const Span s = resolve(arg, quantum);
    // Single-element parameters must receive a span of length 1, and only its start index is
    // stored.
    if (p.kind == DefParamKind::Qubit || p.kind == DefParamKind::Bit) {
      if (s.len != 1) {
        throw QasmError::lower(fill(
            quantum ? "def {} 의 qubit 인자는 단일 큐비트여야 합니다 (레지스터 전체 전달 불가, {} 큐비트)"
                    : "def {} 의 bit 인자는 단일 bit 여야 합니다 ({} bit)",
            {debug_str(d.name), num(s.len)}));
      }
      (quantum ? qubits : bits)[i] = s.start;
    } else {
      // An array parameter without a declared size accepts a span of any length.
      if (p.size && *p.size != s.len) {
        throw QasmError::lower(
            fill(quantum ? "def {} 의 qubit 배열 파라미터 {} 는 크기 {} 인데 {} 큐비트가 전달되었습니다"
                         : "def {} 의 bit 배열 파라미터 {} 는 크기 {} 인데 {} bit 가 전달되었습니다",
                 {debug_str(d.name), debug_str(p.name), num(*p.size), num(s.len)}));
      }
      (quantum ? qubit_arrays : bit_arrays)[i] = s;
    }
  }
  Env env;
  env.params = params.data();
  env.n_params = n;
  env.qubits = qubits.data();
  env.n_qubits = n;
  env.qubit_arrays = qubit_arrays.data();
  env.n_qubit_arrays = n;
  env.bits = bits.data();
  env.n_bits = n;
  env.bit_arrays = bit_arrays.data();
  env.n_bit_arrays = n;
  // The body's statements go straight into the caller's circuit, not through lower_block, so
  // cf_depth_ and the body charge are left unchanged.
  for (const Stmt& s : d.body) lower_stmt(c, s, env);
}

}  // namespace kivo_qasm
