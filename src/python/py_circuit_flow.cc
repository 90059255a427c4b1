// Circuit methods that add classical control flow. Bodies are copied from
// other Circuit objects, which are held shared for the call; since the
// circuit being changed is held exclusively, it cannot be its own body.
#include <optional>
#include <string>
#include <vector>

#include "common/fmt.h"
#include "python/py_circuit_internal.h"
#include "python/py_class.h"
#include "python/py_error.h"

namespace kivo_python {

using kivo_common::fill;
using kivo_simulator::Body;
using kivo_simulator::Circuit;

namespace {

// The vectorcall convention with keyword names, which ParamSpec binding in MutatingCall::begin
// expects.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
constexpr size_t kMaxConditionBits = 64;  // the listed bits are packed into one u64

// The shared message used by add_while_loop and add_switch when more than kMaxConditionBits bits
// are listed.
constexpr const char* kConditionTooLong = "control-flow condition: cbit_indices > 64 (u64 packing)";

// ---- c_if_last -------------------------------------------------------------

constexpr ParamSpec kCIfLastSpec = make_spec("Circuit", "c_if_last", {"cbit_indices", "value"});

// Order of work: bind the arguments and take self exclusively, then convert, then check the
// condition, then check the last instruction. Only then is the gate wrapped, so a failed check
// leaves the circuit unchanged.
PyObject* c_if_last(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    MutatingCall call;
    if (!call.begin(kCIfLastSpec, self, args, nargs, kwnames)) return nullptr;
    std::vector<uint64_t> cbits;
    uint64_t value = 0;
    if (!to_u64_list(call.arg[0], "cbit_indices", cbits) || !to_u64(call.arg[1], "value", value)) {
      return nullptr;
    }
    if (cbits.empty()) return raise_value_error("c_if_last: cbit_indices 가 비어 있을 수 없습니다");
    if (cbits.size() > kMaxConditionBits) {
      return raise_value_error(fill("c_if_last: cbit_indices 길이가 64 를 초과 ({}). u64 packing 한계.",
                                    {std::to_string(cbits.size())}));
    }
    Circuit& c = *call.circuit;
    // An empty circuit has nothing to wrap, so the call is refused before back() is used.
    if (c.instructions.empty()) {
      return raise_value_error("c_if_last: 회로가 비어 있어 wrap 할 게이트가 없습니다");
    }
    // Only a plain gate can be wrapped. A trailing measurement or block is shown in the error
    // through instruction_text.
    if (!c.instructions.back().is<kivo_simulator::ApplyGate>()) {
      return raise_value_error(fill("c_if_last: 마지막 instruction 이 단일 ApplyGate 가 아닙니다 ({})",
                                    {kivo_simulator::instruction_text(c.instructions.back())}));
    }
    // The classical-bit bound is this module's own; the documented checks
    // above come first.
    if (!check_cbit_limits(cbits, "c_if_last")) return nullptr;
    // For example, cbits [0, 1] with value 3 wrap the last gate so that it runs only when those
    // bits match 3.
    c.c_if_last(std::move(cbits), value);
    Py_RETURN_NONE;
  });
}

// ---- add_if_else -------------------------------------------------------------

constexpr ParamSpec kIfElseSpec = make_spec(
    "Circuit", "add_if_else", {"cbit_indices", "value", "then_circuit", "else_circuit"}, 3);

// Both circuit arguments are converted and taken shared before any value check. A wrong type or a
// busy circuit is therefore reported ahead of an empty cbits list.
PyObject* add_if_else(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    MutatingCall call;
    if (!call.begin(kIfElseSpec, self, args, nargs, kwnames)) return nullptr;
    std::vector<uint64_t> cbits;
    uint64_t value = 0;
    // The borrows live in this scope, so the body circuits stay held until after their
    // instructions have been copied at the end of the lambda.
    SharedBorrow then_borrow, else_borrow;
    const Circuit* then_c = nullptr;
    const Circuit* else_c = nullptr;
    if (!to_u64_list(call.arg[0], "cbit_indices", cbits) || !to_u64(call.arg[1], "value", value)) {
      return nullptr;
    }
    then_c = to_circuit_shared(call.arg[2], "then_circuit", then_borrow);
    if (then_c == nullptr) return nullptr;
    // The argument is null when else_circuit was not passed. Either that or None gives a block
    // with only a then branch.
    if (call.arg[3] != nullptr && call.arg[3] != Py_None) {
      else_c = to_circuit_shared(call.arg[3], "else_circuit", else_borrow);
      if (else_c == nullptr) return nullptr;
    }
    if (cbits.empty()) return raise_value_error("add_if_else: cbit_indices empty");
    if (cbits.size() > kMaxConditionBits) {
      return raise_value_error(
          fill("add_if_else: cbit_indices > 64 ({})", {std::to_string(cbits.size())}));
    }
    if (!check_cbit_limits(cbits, "add_if_else")) return nullptr;
    // These pointers point into circuits held shared, so they remain valid while check_bodies
    // reads them.
    std::vector<const Body*> bodies = {&then_c->instructions};
    if (else_c != nullptr) bodies.push_back(&else_c->instructions);
    if (!check_bodies(*call.circuit, bodies, "add_if_else")) return nullptr;
    std::optional<Body> else_body;
    // The else body is copied into an optional only when an else circuit was given.
    if (else_c != nullptr) else_body = else_c->instructions;
    call.circuit->add_if_else(std::move(cbits), value, then_c->instructions, std::move(else_body));
    Py_RETURN_NONE;
  });
}

// ---- add_while_loop ------------------------------------------------------------

constexpr ParamSpec kWhileSpec = make_spec(
    "Circuit", "add_while_loop", {"cbit_indices", "value", "body_circuit", "max_iters"});

// max_iters is converted after the body and passed on without any bound checked here.
PyObject* add_while_loop(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    MutatingCall call;
    if (!call.begin(kWhileSpec, self, args, nargs, kwnames)) return nullptr;
    std::vector<uint64_t> cbits;
    uint64_t value = 0, max_iters = 0;
    SharedBorrow body_borrow;
    if (!to_u64_list(call.arg[0], "cbit_indices", cbits) || !to_u64(call.arg[1], "value", value)) {
      return nullptr;
    }
    const Circuit* body = to_circuit_shared(call.arg[2], "body_circuit", body_borrow);
    if (body == nullptr || !to_u64(call.arg[3], "max_iters", max_iters)) return nullptr;
    if (cbits.empty()) return raise_value_error("add_while_loop: cbit_indices empty");
    if (cbits.size() > kMaxConditionBits) return raise_value_error(kConditionTooLong);
    if (!check_cbit_limits(cbits, "add_while_loop")) return nullptr;
    // The body must fit this circuit's qubit count, stay under the cbit limit and stay under the
    // nesting limit once it is wrapped.
    if (!check_bodies(*call.circuit, {&body->instructions}, "add_while_loop")) return nullptr;
    call.circuit->add_while_loop(std::move(cbits), value, body->instructions, max_iters);
    Py_RETURN_NONE;
  });
}

// ---- add_for_loop --------------------------------------------------------------

constexpr ParamSpec kForSpec = make_spec("Circuit", "add_for_loop", {"iterations", "body_circuit"});

// There are no condition bits here, so only the body checks apply. iterations may be any unsigned
// 64-bit value.
PyObject* add_for_loop(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    MutatingCall call;
    if (!call.begin(kForSpec, self, args, nargs, kwnames)) return nullptr;
    uint64_t iterations = 0;
    SharedBorrow body_borrow;
    if (!to_u64(call.arg[0], "iterations", iterations)) return nullptr;
    const Circuit* body = to_circuit_shared(call.arg[1], "body_circuit", body_borrow);
    if (body == nullptr) return nullptr;
    if (!check_bodies(*call.circuit, {&body->instructions}, "add_for_loop")) return nullptr;
    call.circuit->add_for_loop(iterations, body->instructions);
    Py_RETURN_NONE;
  });
}

// ---- add_switch ------------------------------------------------------------------

constexpr ParamSpec kSwitchSpec = make_spec("Circuit", "add_switch", {"cbit_indices", "cases"});

// Each case keeps its own borrow, so every case body stays held shared until the vector of cases
// is destroyed.
struct CaseArg {
  std::optional<uint64_t> label;
  const Circuit* body = nullptr;
  SharedBorrow borrow;
};

// Converts every case and borrows every body before anything is tested.
// `items` keeps the case objects (and through them the bodies) alive.
bool to_cases(PyObject* obj, Ref& items, std::vector<CaseArg>& out) {
  static constexpr const char* kName = "cases";
  // The cases argument is turned into a tuple that stays owned through items while the body
  // pointers are in use.
  items = sequence_tuple(obj, kName);
  if (!items) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  // The reserve keeps the vector from reallocating. The reference c and each borrow therefore stay
  // where they were made.
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyTuple_GET_ITEM(items.get(), i);
    // Each case must be a 2-tuple of label and body circuit. Errors name the argument "cases"
    // rather than the case index.
    if (!check_tuple(pair, kName, 2)) return false;
    CaseArg& c = out.emplace_back();
    PyObject* label = PyTuple_GET_ITEM(pair, 0);
    if (label != Py_None) {
      uint64_t v = 0;
      if (!to_u64(label, kName, v)) return false;
      c.label = v;
    }
    c.body = to_circuit_shared(PyTuple_GET_ITEM(pair, 1), kName, c.borrow);
    // On failure, the cases converted so far keep their borrows until the caller's vector dies.
    if (c.body == nullptr) return false;
  }
  return true;
}

// Converting all cases comes first, then the condition and default checks, then the body checks.
// An empty cases sequence passes every check here.
PyObject* add_switch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    MutatingCall call;
    if (!call.begin(kSwitchSpec, self, args, nargs, kwnames)) return nullptr;
    std::vector<uint64_t> cbits;
    if (!to_u64_list(call.arg[0], "cbit_indices", cbits)) return nullptr;
    Ref items;
    std::vector<CaseArg> cases;
    if (!to_cases(call.arg[1], items, cases)) return nullptr;
    if (cbits.empty()) return raise_value_error("add_switch: cbit_indices empty");
    // Only None labels are checked for repeats. Repeated numeric labels are not rejected here.
    bool seen_default = false;
    for (const CaseArg& c : cases) {
      if (c.label.has_value()) continue;
      if (seen_default) return raise_value_error("add_switch: multiple default cases");
      seen_default = true;
    }
    if (cbits.size() > kMaxConditionBits) return raise_value_error(kConditionTooLong);
    if (!check_cbit_limits(cbits, "add_switch")) return nullptr;
    std::vector<const Body*> bodies;
    bodies.reserve(cases.size());
    for (const CaseArg& c : cases) bodies.push_back(&c.body->instructions);
    if (!check_bodies(*call.circuit, bodies, "add_switch")) return nullptr;
    std::vector<kivo_simulator::SwitchCase> copied;
    copied.reserve(cases.size());
    // Each case body is copied out of its source circuit while that circuit is still held shared.
    for (const CaseArg& c : cases) copied.emplace_back(c.label, c.body->instructions);
    call.circuit->add_switch(std::move(cbits), std::move(copied));
    Py_RETURN_NONE;
  });
}

}  // namespace

// Registers the five control-flow methods. All use the fastcall-with-keywords convention and take
// self exclusively.
void add_control_flow_methods(std::vector<PyMethodDef>& out) {
  out.push_back({"c_if_last", as_cfunction(&c_if_last), kFast,
                 "c_if_last($self, cbit_indices, value)\n--\n\n"
                 "마지막 게이트를 제자리에서 \"if (cbits == value) gate\" 로 감쌉니다. cbit_indices 가 "
                 "비었거나 64 개를 넘을 때, 회로가 비었거나 마지막 instruction 이 게이트가 아닐 때 "
                 "ValueError 를 일으킵니다."});
  out.push_back({"add_if_else", as_cfunction(&add_if_else), kFast,
                 "add_if_else($self, cbit_indices, value, then_circuit, else_circuit=None)\n--\n\n"
                 "if/else 블록을 추가합니다. then_circuit 과 else_circuit 은 미리 만들어 둔 회로이며, "
                 "그 instruction 열이 각 분기의 body 가 됩니다. else_circuit 이 None 이면 then 분기만 "
                 "있는 블록이 됩니다."});
  out.push_back({"add_while_loop", as_cfunction(&add_while_loop), kFast,
                 "add_while_loop($self, cbit_indices, value, body_circuit, max_iters)\n--\n\n"
                 "while 루프 블록을 추가합니다."});
  out.push_back({"add_for_loop", as_cfunction(&add_for_loop), kFast,
                 "add_for_loop($self, iterations, body_circuit)\n--\n\nfor 루프 블록을 추가합니다."});
  out.push_back({"add_switch", as_cfunction(&add_switch), kFast,
                 "add_switch($self, cbit_indices, cases)\n--\n\n"
                 "switch 블록을 추가합니다. cases 는 \"(label_or_None, body_circuit)\" 의 리스트이며, "
                 "None 은 default case 를 뜻하고 한 번만 허용됩니다."});
}

}  // namespace kivo_python
