/*
 * Implements the Circuit builders, which validate their arguments, append one instruction and
 * raise n_cbits to cover any classical bit now in use. The control-flow builders share
 * checked_control_flow_n_cbits, which runs all checks and computes the new n_cbits before the
 * bodies are moved into the instruction. The free scans reach nested bodies in two ways: walk
 * calls a visitor on every instruction, and any_within tests a predicate and stops at the first
 * hit. has_dynamic decides whether a top-level list needs per-shot execution.
 */
#include "simulator/circuit.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/checked.h"
#include "common/error.h"
#include "common/fmt.h"

namespace kivo_simulator {
namespace {

using kivo_common::fatal;
using kivo_common::fill;
using kivo_core::GateKind;

// Decimal text for messages built with fill.
std::string u64_text(uint64_t x) { return std::to_string(x); }

void check_qubit(uint64_t q, uint64_t n_qubits) {
  // With n_qubits = 0 every index is refused.
  if (q >= n_qubits)
    fatal(fill("큐비트 인덱스 {}가 범위를 벗어남 (n_qubits={})", {u64_text(q), u64_text(n_qubits)}));
}

bool has_duplicate(const std::vector<uint64_t>& xs) {
  // Pairwise comparison; empty and one-element lists have no duplicate.
  for (size_t j = 0; j < xs.size(); ++j)
    for (size_t k = j + 1; k < xs.size(); ++k)
      if (xs[j] == xs[k]) return true;
  return false;
}

void check_cbit_limit(uint64_t cbit) {
  // Keeping each index below kMaxClassicalBits makes cbit + 1 safe; the message reports the
  // largest allowed index.
  if (cbit >= kMaxClassicalBits)
    fatal(fill("classical bit 인덱스 {} 가 한계를 넘음 (최대 {})",
               {u64_text(cbit), u64_text(kMaxClassicalBits - 1)}));
}

void check_nesting(size_t depth) {
  // A depth equal to kMaxNestingDepth is still accepted.
  if (depth > kMaxNestingDepth)
    fatal(fill("control-flow 중첩 깊이가 한계 {} 를 넘음", {u64_text(kMaxNestingDepth)}));
}

std::optional<uint64_t> max_of(const std::vector<uint64_t>& xs) {
  // Empty input yields nothing rather than a value, so callers can skip it.
  if (xs.empty()) return std::nullopt;
  return *std::max_element(xs.begin(), xs.end());
}

void raise_to(std::optional<uint64_t>& acc, std::optional<uint64_t> x) {
  // A missing x leaves acc unchanged; otherwise acc becomes the larger value.
  if (x && (!acc || *x > *acc)) acc = x;
}

// Checks shared by the control-flow builders (`cbit_indices` is null for a
// for loop). Every check runs before any change; the result is the
// classical-bit count the circuit must have once the instruction is appended.
uint64_t checked_control_flow_n_cbits(const Circuit& c, const std::vector<uint64_t>* cbit_indices,
                                      const std::vector<const Body*>& bodies) {
  // Condition bits are packed into one u64 value, so more than 64 indices cannot be read.
  if (cbit_indices && cbit_indices->size() > 64)
    fatal("control-flow condition: cbit_indices > 64 (u64 packing)");
  size_t depth = 0;
  for (const Body* b : bodies) depth = std::max(depth, body_nesting_depth(*b));
  // The new instruction adds one level above the deepest body.
  check_nesting(depth + 1);

  uint64_t n = c.n_cbits;
  // A for loop passes null and has no condition bits to count.
  if (auto m = cbit_indices ? max_of(*cbit_indices) : std::nullopt) {
    check_cbit_limit(*m);
    // Example: n_cbits = 3 and condition bits {2, 7} give n = 8.
    n = std::max(n, *m + 1);
  }
  for (const Body* b : bodies) {
    if (auto m = scan_body_max_cbit(*b)) {
      check_cbit_limit(*m);
      n = std::max(n, *m + 1);
    }
    // A MeasureAll at any depth writes one classical bit per qubit, so n grows to n_qubits as in
    // measure_all.
    if (n < c.n_qubits &&
        std::any_of(b->begin(), b->end(), [](const Instruction& i) { return body_has_measure_all(i); }))
      n = c.n_qubits;
  }
  // Never less than the current n_cbits.
  return n;
}

// Depth-first walk over every instruction of a body, nested bodies included.
// Bodies handed to the builders nest at most kMaxNestingDepth deep.
template <class F>
void walk(const Body& body, F& f);

template <class F>
void walk_one(const Instruction& ins, F& f) {
  // Pre-order: the instruction is visited before anything nested in it.
  f(ins);
  if (auto* c = ins.get_if<IfEq>()) {
    // IfEq wraps a single instruction, not a body, so it recurses with walk_one.
    walk_one(*c->body, f);
  } else if (auto* c = ins.get_if<IfElse>()) {
    walk(c->then_body, f);
    if (c->else_body) walk(*c->else_body, f);
  } else if (auto* c = ins.get_if<WhileLoop>()) {
    walk(c->body, f);
  } else if (auto* c = ins.get_if<ForLoop>()) {
    walk(c->body, f);
  } else if (auto* c = ins.get_if<Switch>()) {
    // Each case's body (the pair's second member) is walked in case order.
    for (const auto& cs : c->cases) walk(cs.second, f);
  }
}

template <class F>
void walk(const Body& body, F& f) {
  // Top-level instructions in list order.
  for (const auto& ins : body) walk_one(ins, f);
}

// True when some instruction reachable from `ins` satisfies `hit`; stops at
// the first hit.
template <class P>
bool any_within(const Instruction& ins, P hit) {
  // The instruction itself is tested before its nested bodies.
  if (hit(ins)) return true;
  auto any_in = [&](const Body& b) {
    // any_of stops at the first instruction whose subtree has a hit.
    return std::any_of(b.begin(), b.end(), [&](const Instruction& i) { return any_within(i, hit); });
  };
  // IfEq holds a single boxed instruction, tested directly.
  if (auto* c = ins.get_if<IfEq>()) return any_within(*c->body, hit);
  if (auto* c = ins.get_if<IfElse>()) return any_in(c->then_body) || (c->else_body && any_in(*c->else_body));
  if (auto* c = ins.get_if<WhileLoop>()) return any_in(c->body);
  if (auto* c = ins.get_if<ForLoop>()) return any_in(c->body);
  if (auto* c = ins.get_if<Switch>())
    return std::any_of(c->cases.begin(), c->cases.end(), [&](const SwitchCase& cs) { return any_in(cs.second); });
  return false;
}

}  // namespace

void Circuit::add_gate(Gate gate, std::vector<uint64_t> targets) {
  // Range is checked before duplicates, so an out-of-range repeat reports the range error.
  for (uint64_t q : targets) check_qubit(q, n_qubits);
  if (has_duplicate(targets))
    fatal(fill("multi-qubit gate operands 중복: {} (gate operands 는 distinct 해야 함)",
               {kivo_common::list_u64(targets)}));
  // Targets keep their given order, which for controlled gates places controls first.
  instructions.emplace_back(ApplyGate{gate, std::move(targets)});
}

// Each named builder makes its Gate with the angles in argument order and forwards to add_gate,
// inheriting its checks.
void Circuit::h(uint64_t q) { add_gate(Gate::make(GateKind::H), {q}); }
void Circuit::x(uint64_t q) { add_gate(Gate::make(GateKind::X), {q}); }
void Circuit::y(uint64_t q) { add_gate(Gate::make(GateKind::Y), {q}); }
void Circuit::z(uint64_t q) { add_gate(Gate::make(GateKind::Z), {q}); }
void Circuit::s(uint64_t q) { add_gate(Gate::make(GateKind::S), {q}); }
void Circuit::sdg(uint64_t q) { add_gate(Gate::make(GateKind::Sdg), {q}); }
void Circuit::t(uint64_t q) { add_gate(Gate::make(GateKind::T), {q}); }
void Circuit::tdg(uint64_t q) { add_gate(Gate::make(GateKind::Tdg), {q}); }
void Circuit::sx(uint64_t q) { add_gate(Gate::make(GateKind::Sx), {q}); }
void Circuit::sxdg(uint64_t q) { add_gate(Gate::make(GateKind::Sxdg), {q}); }
void Circuit::id(uint64_t q) { add_gate(Gate::make(GateKind::Id), {q}); }
void Circuit::rx(uint64_t q, double theta) { add_gate(Gate::make(GateKind::Rx, {theta}), {q}); }
void Circuit::ry(uint64_t q, double theta) { add_gate(Gate::make(GateKind::Ry, {theta}), {q}); }
void Circuit::rz(uint64_t q, double theta) { add_gate(Gate::make(GateKind::Rz, {theta}), {q}); }
void Circuit::p(uint64_t q, double lambda) { add_gate(Gate::make(GateKind::P, {lambda}), {q}); }
void Circuit::u2(uint64_t q, double phi, double lambda) {
  add_gate(Gate::make(GateKind::U2, {phi, lambda}), {q});
}
void Circuit::u(uint64_t q, double theta, double phi, double lambda) {
  add_gate(Gate::make(GateKind::U, {theta, phi, lambda}), {q});
}
// Targets are {control, target} in that order.
void Circuit::cx(uint64_t c, uint64_t t) { add_gate(Gate::make(GateKind::CNOT), {c, t}); }
void Circuit::cy(uint64_t c, uint64_t t) { add_gate(Gate::make(GateKind::CY), {c, t}); }
void Circuit::cz(uint64_t q0, uint64_t q1) { add_gate(Gate::make(GateKind::CZ), {q0, q1}); }
void Circuit::ch(uint64_t c, uint64_t t) { add_gate(Gate::make(GateKind::CH), {c, t}); }
void Circuit::crx(uint64_t c, uint64_t t, double theta) {
  add_gate(Gate::make(GateKind::CRx, {theta}), {c, t});
}
void Circuit::cry(uint64_t c, uint64_t t, double theta) {
  add_gate(Gate::make(GateKind::CRy, {theta}), {c, t});
}
void Circuit::crz(uint64_t c, uint64_t t, double theta) {
  add_gate(Gate::make(GateKind::CRz, {theta}), {c, t});
}
void Circuit::cp(uint64_t c, uint64_t t, double lambda) {
  add_gate(Gate::make(GateKind::CP, {lambda}), {c, t});
}
void Circuit::cu3(uint64_t c, uint64_t t, double theta, double phi, double lambda) {
  add_gate(Gate::make(GateKind::CU3, {theta, phi, lambda}), {c, t});
}
void Circuit::cu(uint64_t c, uint64_t t, double theta, double phi, double lambda, double gamma) {
  add_gate(Gate::make(GateKind::CU, {theta, phi, lambda, gamma}), {c, t});
}
void Circuit::swap(uint64_t q0, uint64_t q1) { add_gate(Gate::make(GateKind::SWAP), {q0, q1}); }
void Circuit::iswap(uint64_t q0, uint64_t q1) { add_gate(Gate::make(GateKind::ISwap), {q0, q1}); }
void Circuit::dcx(uint64_t q0, uint64_t q1) { add_gate(Gate::make(GateKind::Dcx), {q0, q1}); }
void Circuit::ecr(uint64_t q0, uint64_t q1) { add_gate(Gate::make(GateKind::Ecr), {q0, q1}); }
void Circuit::rxx(uint64_t q0, uint64_t q1, double theta) {
  add_gate(Gate::make(GateKind::Rxx, {theta}), {q0, q1});
}
void Circuit::ryy(uint64_t q0, uint64_t q1, double theta) {
  add_gate(Gate::make(GateKind::Ryy, {theta}), {q0, q1});
}
void Circuit::rzz(uint64_t q0, uint64_t q1, double theta) {
  add_gate(Gate::make(GateKind::Rzz, {theta}), {q0, q1});
}
void Circuit::rzx(uint64_t q0, uint64_t q1, double theta) {
  add_gate(Gate::make(GateKind::Rzx, {theta}), {q0, q1});
}
void Circuit::xx_plus_yy(uint64_t q0, uint64_t q1, double theta) {
  add_gate(Gate::make(GateKind::XxPlusYy, {theta}), {q0, q1});
}
void Circuit::xx_minus_yy(uint64_t q0, uint64_t q1, double theta) {
  add_gate(Gate::make(GateKind::XxMinusYy, {theta}), {q0, q1});
}
// Both controls come before the target in the target list.
void Circuit::ccx(uint64_t c1, uint64_t c2, uint64_t t) {
  add_gate(Gate::make(GateKind::Toffoli), {c1, c2, t});
}
void Circuit::cswap(uint64_t c, uint64_t t1, uint64_t t2) {
  add_gate(Gate::make(GateKind::Fredkin), {c, t1, t2});
}

void Circuit::unitary(std::vector<C64> matrix, std::vector<uint64_t> targets) {
  // An empty target list is refused before any other check.
  if (targets.empty()) fatal("unitary: targets 는 비어 있을 수 없음");
  for (uint64_t q : targets) check_qubit(q, n_qubits);
  if (has_duplicate(targets))
    fatal(fill("unitary: targets 중복: {} (distinct 해야 함)", {kivo_common::list_u64(targets)}));
  const uint64_t k = targets.size();
  // Example: k = 2 targets require 4^2 = 16 entries, a 4 × 4 matrix.
  const std::optional<uint64_t> expected = kivo_common::checked_pow4(k);
  if (!expected || matrix.size() != *expected) {
    // 4^k does not fit in 64 bits from k = 32 on; no list can be that long.
    const std::string expected_text = expected ? u64_text(*expected) : "4^" + u64_text(k);
    fatal(fill("unitary: matrix 는 2^k × 2^k 여야 함 (k={}, expected {}, got {})",
               {u64_text(k), expected_text, u64_text(matrix.size())}));
  }
  instructions.emplace_back(ApplyUnitary{std::move(matrix), std::move(targets)});
}

void Circuit::add_noise(NoiseChannel channel, uint64_t target) {
  // Only the qubit index is checked; the channel is stored as given.
  check_qubit(target, n_qubits);
  instructions.emplace_back(ApplyNoise{std::move(channel), target});
}

void Circuit::add_noise_2q(NoiseChannel2 channel, uint64_t q0, uint64_t q1) {
  check_qubit(q0, n_qubits);
  check_qubit(q1, n_qubits);
  // The two qubits must differ as well as be in range.
  if (q0 == q1) fatal(fill("add_noise_2q: q0 == q1 ({})", {u64_text(q0)}));
  instructions.emplace_back(ApplyNoise2{std::move(channel), q0, q1});
}

void Circuit::measure(uint64_t qubit, uint64_t cbit) {
  check_qubit(qubit, n_qubits);
  // Checking the bound first keeps cbit + 1 from wrapping below.
  check_cbit_limit(cbit);
  instructions.emplace_back(Measure{qubit, cbit});
  // Example: measure(0, 5) with n_cbits = 2 sets n_cbits = 6; a lower cbit leaves it unchanged.
  n_cbits = std::max(n_cbits, cbit + 1);
}

void Circuit::measure_all() {
  instructions.emplace_back(MeasureAll{});
  // MeasureAll writes one bit per qubit, so n_cbits is at least n_qubits.
  n_cbits = std::max(n_cbits, n_qubits);
}

void Circuit::reset(uint64_t qubit) {
  // Reset carries only the qubit, checked against n_qubits.
  check_qubit(qubit, n_qubits);
  instructions.emplace_back(Reset{qubit});
}

void Circuit::c_if_last(std::vector<uint64_t> cbit_indices, uint64_t value) {
  if (cbit_indices.empty()) fatal("c_if_last: cbit_indices 가 비어 있을 수 없습니다");
  // Condition bits are packed into one u64, so at most 64 fit.
  if (cbit_indices.size() > 64)
    fatal(fill("c_if_last: cbit_indices 길이가 64 를 초과 ({}). u64 packing 한계.",
               {u64_text(cbit_indices.size())}));
  if (instructions.empty()) fatal("c_if_last: 회로가 비어 있어 wrap 할 게이트가 없습니다");
  Instruction& last = instructions.back();
  // Only a gate or an existing IfEq can be wrapped; wrapping an IfEq nests the conditions.
  if (!last.is<ApplyGate>() && !last.is<IfEq>())
    fatal(fill("c_if_last: 마지막 instruction 이 ApplyGate/IfEq 가 아닙니다: {}",
               {instruction_text(last)}));
  // The new IfEq adds one level above the wrapped instruction.
  check_nesting(nesting_depth(last) + 1);
  // Dereferencing is sound because the list was checked non-empty at the start.
  const uint64_t m = *max_of(cbit_indices);
  check_cbit_limit(m);

  // The IfEq is built in a temporary that moves last into its box; last is then overwritten in
  // place, so the instruction keeps its position.
  Instruction wrapped = IfEq{std::move(cbit_indices), value, Box<Instruction>(std::move(last))};
  last = std::move(wrapped);
  // Only raised after all checks passed and the wrap is done.
  n_cbits = std::max(n_cbits, m + 1);
}

void Circuit::add_if_else(std::vector<uint64_t> cbit_indices, uint64_t value, Body then_body,
                          std::optional<Body> else_body) {
  // The pointers refer to the parameters, which stay intact until the move at the append, so every
  // check sees the bodies.
  std::vector<const Body*> bodies{&then_body};
  if (else_body) bodies.push_back(&*else_body);
  // Computed before the append, so a failed check leaves the instruction list and n_cbits
  // unchanged.
  const uint64_t n = checked_control_flow_n_cbits(*this, &cbit_indices, bodies);
  instructions.emplace_back(
      IfElse{std::move(cbit_indices), value, std::move(then_body), std::move(else_body)});
  n_cbits = n;
}

void Circuit::add_while_loop(std::vector<uint64_t> cbit_indices, uint64_t value, Body body,
                             uint64_t max_iters) {
  // max_iters is stored as given; only the bits and the body are checked.
  const uint64_t n = checked_control_flow_n_cbits(*this, &cbit_indices, {&body});
  instructions.emplace_back(WhileLoop{std::move(cbit_indices), value, std::move(body), max_iters});
  n_cbits = n;
}

void Circuit::add_for_loop(uint64_t iterations, Body body) {
  // Null cbit indices: a for loop only raises n_cbits through its body.
  const uint64_t n = checked_control_flow_n_cbits(*this, nullptr, {&body});
  instructions.emplace_back(ForLoop{iterations, std::move(body)});
  n_cbits = n;
}

void Circuit::add_switch(std::vector<uint64_t> cbit_indices, std::vector<SwitchCase> cases) {
  std::vector<const Body*> bodies;
  // All case bodies are checked together, as for then and else.
  for (const auto& cs : cases) bodies.push_back(&cs.second);
  const uint64_t n = checked_control_flow_n_cbits(*this, &cbit_indices, bodies);
  instructions.emplace_back(Switch{std::move(cbit_indices), std::move(cases)});
  n_cbits = n;
}

bool Circuit::has_dynamic() const {
  // Set once a top-level Measure has been seen.
  bool measured = false;
  for (size_t i = 0; i < instructions.size(); ++i) {
    const Instruction& ins = instructions[i];
    // Example: [H, Measure, Measure] returns false, while [Measure, H] returns true at H.
    const bool is_measure = ins.is<Measure>();
    // A Measure followed later by anything but a Measure needs per-shot runs.
    if (measured && !is_measure) return true;
    if (is_measure) {
      measured = true;
    } else if (ins.is<MeasureAll>()) {
      // A MeasureAll is static only as the final instruction; [MeasureAll, X] returns true.
      if (i + 1 < instructions.size()) return true;
    } else if (!ins.is<ApplyGate>() && !ins.is<ApplyUnitary>() && !ins.is<ApplyNoise>() &&
               !ins.is<ApplyNoise2>()) {
      return true;  // Reset and control flow
    }
  }
  return false;
}

std::optional<uint64_t> scan_body_max_cbit(const Body& body) {
  std::optional<uint64_t> best;
  // MeasureAll and ForLoop name no explicit bit index and add nothing here.
  auto visit = [&](const Instruction& ins) {
    if (auto* m = ins.get_if<Measure>()) raise_to(best, m->cbit);
    else if (auto* c = ins.get_if<IfEq>()) raise_to(best, max_of(c->cbit_indices));
    else if (auto* c = ins.get_if<IfElse>()) raise_to(best, max_of(c->cbit_indices));
    else if (auto* c = ins.get_if<WhileLoop>()) raise_to(best, max_of(c->cbit_indices));
    else if (auto* c = ins.get_if<Switch>()) raise_to(best, max_of(c->cbit_indices));
  };
  // walk visits nested bodies too, so bits used deep inside control flow count.
  walk(body, visit);
  return best;
}

std::optional<uint64_t> scan_body_max_qubit(const Body& body) {
  std::optional<uint64_t> best;
  auto visit = [&](const Instruction& ins) {
    // Control-flow instructions name no qubits themselves; walk reaches their bodies.
    if (auto* g = ins.get_if<ApplyGate>()) raise_to(best, max_of(g->targets));
    else if (auto* u = ins.get_if<ApplyUnitary>()) raise_to(best, max_of(u->targets));
    else if (auto* n = ins.get_if<ApplyNoise>()) raise_to(best, n->target);
    else if (auto* n = ins.get_if<ApplyNoise2>()) raise_to(best, std::max(n->q0, n->q1));
    else if (auto* m = ins.get_if<Measure>()) raise_to(best, m->qubit);
    else if (auto* r = ins.get_if<Reset>()) raise_to(best, r->qubit);
  };
  walk(body, visit);
  return best;
}

const Instruction* find_in_body(const Body& body, const std::function<bool(const Instruction&)>& hit) {
  const Instruction* found = nullptr;
  for (const Instruction& top : body) {
    // The returned pointer addresses the element inside body and stays valid only while body is
    // unchanged.
    any_within(top, [&](const Instruction& i) {
      if (!hit(i)) return false;
      found = &i;
      return true;
    });
    // any_within already stopped at the first hit inside this instruction; the break skips later
    // top-level ones.
    if (found != nullptr) break;
  }
  return found;
}

bool body_has_measure_all(const Instruction& ins) {
  // any_within also tests ins itself, so a bare MeasureAll counts.
  return any_within(ins, [](const Instruction& i) { return i.is<MeasureAll>(); });
}

bool body_has_measure(const Instruction& ins) {
  return any_within(ins, [](const Instruction& i) { return i.is<Measure>() || i.is<MeasureAll>(); });
}

bool trajectories_draw(const Body& body, bool pure_state) {
  const auto draws = [pure_state](const Instruction& i) {
    // Measurements draw on every backend.
    if (i.is<Measure>() || i.is<MeasureAll>()) return true;
    // Reset and noise draw only on a pure-state backend; without pure_state they never draw.
    return pure_state && (i.is<Reset>() || i.is<ApplyNoise>() || i.is<ApplyNoise2>());
  };
  // Each top-level instruction is searched to any depth, stopping at the first draw.
  return std::any_of(body.begin(), body.end(), [&](const Instruction& top) { return any_within(top, draws); });
}

}  // namespace kivo_simulator
