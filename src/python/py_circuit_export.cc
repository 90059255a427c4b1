// Circuit members that look into a circuit without changing it: the flat
// and nested instruction exports and the three scans.
#include <string>
#include <type_traits>
#include <vector>

#include "common/fmt.h"
#include "python/py_circuit_internal.h"
#include "python/py_class.h"
#include "python/py_error.h"
#include "python/py_run_checks.h"

namespace kivo_python {

using kivo_core::GateKind;
using kivo_simulator::Body;
using kivo_simulator::Circuit;
using kivo_simulator::Instruction;
namespace ks = kivo_simulator;

namespace {

// A tuple of the given items; null (with the error of the first failed item
// still set) when any item is null.
template <class... R>
Ref tuple_of(R&&... items) {
  // Every item has already been built when the arguments were evaluated. If any is null, the tuple
  // is never allocated, and the other items are dropped when their Refs die.
  if ((!items || ...)) return Ref();
  // If this allocation fails, the items are dropped with their Refs and the allocation's error is
  // left set.
  Ref t = Ref::steal(PyTuple_New(sizeof...(items)));
  if (!t) return t;
  Py_ssize_t i = 0;
  ((PyTuple_SET_ITEM(t.get(), i++, items.release())), ...);
  return t;
}

Ref u64_obj(uint64_t v) { return Ref::steal(PyLong_FromUnsignedLongLong(v)); }
Ref text_obj(std::string_view s) {
  return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
// Py_None is a shared singleton, so it is taken with borrow rather than steal.
Ref none_obj() { return Ref::borrow(Py_None); }

// A list (as_tuple false) or tuple of n items made by item(i) -> Ref.
template <class F>
Ref sequence_of(size_t n, bool as_tuple, F&& item) {
  // Beyond this no list or tuple can be allocated; fail instead of wrapping.
  if (n > static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(PyObject*)) {
    raise_memory_error("항목 " + std::to_string(n) + " 개의 list/tuple 을 만들 수 없습니다");
    return Ref();
  }
  // After the check above, n fits in Py_ssize_t.
  const auto len = static_cast<Py_ssize_t>(n);
  Ref seq = Ref::steal(as_tuple ? PyTuple_New(len) : PyList_New(len));
  if (!seq) return seq;
  for (Py_ssize_t i = 0; i < len; ++i) {
    Ref v = item(static_cast<size_t>(i));
    // On a failed item the partly filled sequence is released through its Ref, and the item's
    // error stays set.
    if (!v) return Ref();
    if (as_tuple) {
      PyTuple_SET_ITEM(seq.get(), i, v.release());
    } else {
      PyList_SET_ITEM(seq.get(), i, v.release());
    }
  }
  return seq;
}

Ref u64_seq(const std::vector<uint64_t>& xs, bool as_tuple) {
  return sequence_of(xs.size(), as_tuple, [&](size_t i) { return u64_obj(xs[i]); });
}
Ref range_seq(uint64_t n, bool as_tuple) {
  // 0 .. n-1 as ints: a slot per item and, beyond the interpreter's cached
  // small ints, an int object per item. Refused before the first allocation
  // when that exceeds the machine's physical memory.
  const uint64_t physical = physical_memory_bytes();
  // The estimated cost of one int object is its base size plus one digit.
  const unsigned __int128 int_bytes =
      static_cast<uint64_t>(PyLong_Type.tp_basicsize) + static_cast<uint64_t>(PyLong_Type.tp_itemsize);
  // The 128-bit product cannot wrap for any 64-bit n. For example, n = 1000 on a 64-bit build
  // needs 8000 bytes of slots plus 744 int objects.
  const unsigned __int128 need =
      static_cast<unsigned __int128>(n) * sizeof(PyObject*) + (n > 256 ? n - 256 : 0) * int_bytes;
  // A physical size of 0 skips the test, and the sequence is built without this bound.
  if (physical != 0 && need > physical) {
    raise_memory_error("항목 " + std::to_string(n) + " 개의 list/tuple 을 만들 수 없습니다");
    return Ref();
  }
  return sequence_of(n, as_tuple, [](size_t i) { return u64_obj(i); });
}
Ref params_seq(const kivo_core::Gate& g, bool as_tuple) {
  // Only the first n_params entries of g.params are exported, as floats.
  return sequence_of(g.n_params(), as_tuple,
                     [&](size_t i) { return Ref::steal(PyFloat_FromDouble(g.params[i])); });
}
Ref empty_seq(bool as_tuple) { return Ref::steal(as_tuple ? PyTuple_New(0) : PyList_New(0)); }

Ref gate_name(const kivo_core::Gate& g) { return text_obj(kivo_core::gate_export_name(g.kind)); }

// ---- flat export -------------------------------------------------------------

// The flat tuple of one instruction; `skip` is set for kinds left out.
Ref flat_op(const Instruction& ins, uint64_t n_qubits, bool& skip) {
  // skip is reset on every call, so a reused flag from an earlier instruction cannot leak through.
  skip = false;
  if (auto* g = ins.get_if<ks::ApplyGate>()) {
    return tuple_of(gate_name(g->gate), u64_seq(g->targets, false), params_seq(g->gate, false));
  }
  if (auto* u = ins.get_if<ks::ApplyUnitary>()) {
    return tuple_of(text_obj("unitary"), u64_seq(u->targets, false), empty_seq(false));
  }
  if (auto* m = ins.get_if<ks::Measure>()) {
    // The flat form carries the cbit as a one-item float list. Measuring qubit 2 into cbit 5 gives
    // ("measure", [2], [5.0]).
    Ref params = sequence_of(1, false, [&](size_t) {
      return Ref::steal(PyFloat_FromDouble(static_cast<double>(m->cbit)));
    });
    return tuple_of(text_obj("measure"), u64_seq({m->qubit}, false), std::move(params));
  }
  if (ins.is<ks::MeasureAll>()) {
    // measure_all expands to every qubit. With n_qubits 3 the qubit list is [0, 1, 2].
    return tuple_of(text_obj("measure_all"), range_seq(n_qubits, false), empty_seq(false));
  }
  if (auto* r = ins.get_if<ks::Reset>()) {
    return tuple_of(text_obj("reset"), u64_seq({r->qubit}, false), empty_seq(false));
  }
  // Every kind not matched above is left out of the flat export, control flow included.
  skip = true;
  return Ref();
}

// The list of operation tuples that `to_op` makes of the top-level
// instructions; instructions it marks as skipped are left out.
template <class ToOp>
PyObject* export_ops(PyObject* self, ToOp to_op) {
  // guard wraps the lambda, and ReadingCall holds the circuit shared until the list is finished.
  return guard([&]() -> PyObject* {
    ReadingCall call;
    if (!call.begin(self)) return nullptr;
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    // Only top-level instructions are visited here. Bodies of control flow are reached only
    // through nested_op.
    for (const Instruction& ins : call.circuit->instructions) {
      bool skip = false;
      Ref op = to_op(ins, call.circuit->n_qubits, skip);
      if (skip) continue;
      // PyList_Append does not steal, so op's own reference is dropped by its Ref after the
      // append.
      if (!op || PyList_Append(list.get(), op.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

PyObject* instructions(PyObject* self, PyObject*) { return export_ops(self, flat_op); }

// ---- nested export -------------------------------------------------------------

Ref nested_op(const Instruction& ins, uint64_t n_qubits, bool& skip);

// The operation tuples of a body, left-out kinds dropped.
Ref body_ops(const Body& body, uint64_t n_qubits) {
  // A list is filled first because the number of kept ops is not known until skipped kinds have
  // been dropped. It is turned into a tuple at the end.
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return list;
  for (const Instruction& ins : body) {
    bool skip = false;
    Ref op = nested_op(ins, n_qubits, skip);
    if (skip) continue;
    if (!op || PyList_Append(list.get(), op.get()) < 0) return Ref();
  }
  // PyList_AsTuple copies the items, and the working list is released by its Ref.
  return Ref::steal(PyList_AsTuple(list.get()));
}

// (Q, P) of an IfEq: the innermost gate's qubits, and the condition chain.
bool if_eq_parts(const ks::IfEq& x, Ref& qubits, Ref& params) {
  const Instruction& body = *x.body;
  // The condition head is built before the body kind is known. On any failure these Refs are
  // simply dropped.
  Ref head_cbits = u64_seq(x.cbit_indices, true);
  Ref head_value = u64_obj(x.value);
  if (auto* g = body.get_if<ks::ApplyGate>()) {
    qubits = u64_seq(g->targets, true);
    if (!qubits) return false;
    params = tuple_of(std::move(head_cbits), std::move(head_value), gate_name(g->gate),
                      params_seq(g->gate, true));
    return static_cast<bool>(params);
  }
  if (auto* inner = body.get_if<ks::IfEq>()) {
    Ref inner_params;
    if (!if_eq_parts(*inner, qubits, inner_params)) return false;
    params = tuple_of(std::move(head_cbits), std::move(head_value), text_obj("if_eq"),
                      std::move(inner_params));
    return static_cast<bool>(params);
  }
  // Any body other than a gate or a nested IfEq ends the export with a ValueError showing the
  // body's text.
  raise_value_error(
      kivo_common::fill("instructions_nested: IfEq body 가 게이트도 중첩 IfEq 도 아닙니다: {}",
                        {ks::instruction_text(body)}));
  return false;
}

Ref nested_op(const Instruction& ins, uint64_t n_qubits, bool& skip) {
  skip = false;
  if (auto* g = ins.get_if<ks::ApplyGate>()) {
    return tuple_of(gate_name(g->gate), u64_seq(g->targets, true), params_seq(g->gate, true));
  }
  if (auto* u = ins.get_if<ks::ApplyUnitary>()) {
    return tuple_of(text_obj("unitary"), u64_seq(u->targets, true), empty_seq(true));
  }
  if (auto* m = ins.get_if<ks::Measure>()) {
    // Unlike the flat form, the nested form gives the cbit as an int in a tuple, e.g. ("measure",
    // (2,), (5,)).
    return tuple_of(text_obj("measure"), u64_seq({m->qubit}, true), u64_seq({m->cbit}, true));
  }
  if (ins.is<ks::MeasureAll>()) {
    return tuple_of(text_obj("measure_all"), range_seq(n_qubits, true), empty_seq(true));
  }
  if (auto* r = ins.get_if<ks::Reset>()) {
    return tuple_of(text_obj("reset"), u64_seq({r->qubit}, true), empty_seq(true));
  }
  if (auto* x = ins.get_if<ks::IfEq>()) {
    Ref q, p;
    if (!if_eq_parts(*x, q, p)) return Ref();
    // Here the gate's qubits go in the middle slot and the whole condition chain in the last slot.
    return tuple_of(text_obj("if_eq"), std::move(q), std::move(p));
  }
  // Bodies are converted first, one after the other, so that a body error
  // ends the conversion before anything else is built.
  if (auto* x = ins.get_if<ks::IfElse>()) {
    Ref then_ops = body_ops(x->then_body, n_qubits);
    if (!then_ops) return Ref();
    // A missing else body is exported as None rather than an empty tuple.
    Ref else_ops = x->else_body ? body_ops(*x->else_body, n_qubits) : none_obj();
    if (!else_ops) return Ref();
    // Control-flow blocks have an empty qubits tuple. Their condition bits, value and bodies form
    // the third element.
    return tuple_of(text_obj("if_else"), empty_seq(true),
                    tuple_of(u64_seq(x->cbit_indices, true), u64_obj(x->value),
                             std::move(then_ops), std::move(else_ops)));
  }
  if (auto* x = ins.get_if<ks::WhileLoop>()) {
    Ref ops = body_ops(x->body, n_qubits);
    if (!ops) return Ref();
    return tuple_of(text_obj("while_loop"), empty_seq(true),
                    tuple_of(u64_seq(x->cbit_indices, true), u64_obj(x->value), std::move(ops),
                             u64_obj(x->max_iters)));
  }
  if (auto* x = ins.get_if<ks::ForLoop>()) {
    Ref ops = body_ops(x->body, n_qubits);
    if (!ops) return Ref();
    return tuple_of(text_obj("for_loop"), empty_seq(true),
                    tuple_of(u64_obj(x->iterations), std::move(ops)));
  }
  if (auto* x = ins.get_if<ks::Switch>()) {
    // Each case becomes (label, ops), with None as the label of the default case. A failure in any
    // case body ends the whole switch export.
    Ref cases = sequence_of(x->cases.size(), true, [&](size_t i) {
      const auto& [label, body] = x->cases[i];
      Ref ops = body_ops(body, n_qubits);
      if (!ops) return Ref();
      return tuple_of(label ? u64_obj(*label) : none_obj(), std::move(ops));
    });
    if (!cases) return Ref();
    return tuple_of(text_obj("switch"), empty_seq(true),
                    tuple_of(u64_seq(x->cbit_indices, true), std::move(cases)));
  }
  skip = true;  // noise
  return Ref();
}

PyObject* instructions_nested(PyObject* self, PyObject*) { return export_ops(self, nested_op); }

// ---- scans -----------------------------------------------------------------------

template <class Pred>
PyObject* scan(PyObject* self, Pred&& pred) {
  return guard([&]() -> PyObject* {
    ReadingCall call;
    if (!call.begin(self)) return nullptr;
    // PyBool_FromLong turns the predicate's result into True or False.
    return PyBool_FromLong(pred(*call.circuit));
  });
}

// Every top-level gate satisfies gate_ok(gate, number of targets).
template <class Ok>
bool all_gates(const Circuit& c, Ok&& gate_ok) {
  for (const Instruction& ins : c.instructions) {
    if (auto* g = ins.get_if<ks::ApplyGate>()) {
      if (!gate_ok(g->gate.kind, g->targets.size())) return false;
    }
  }
  return true;
}

PyObject* has_dynamic(PyObject* self, PyObject*) {
  return scan(self, [](const Circuit& c) { return c.has_dynamic(); });
}

PyObject* is_cx_basis(PyObject* self, PyObject*) {
  return scan(self, [](const Circuit& c) {
    // Gates with fewer than two targets always pass, so any single-qubit gate is allowed. A ccx
    // with 3 targets fails because only CNOT is accepted among the others.
    return all_gates(c, [](GateKind k, size_t n) { return n < 2 || k == GateKind::CNOT; });
  });
}

PyObject* is_zsx_basis(PyObject* self, PyObject*) {
  return scan(self, [](const Circuit& c) {
    return all_gates(c, [](GateKind k, size_t n) {
      // One-qubit gates must be x, sx, rz or id. Every gate of any other width must be CNOT, so a
      // cz fails the test.
      if (n == 1) {
        return k == GateKind::X || k == GateKind::Sx || k == GateKind::Rz || k == GateKind::Id;
      }
      return k == GateKind::CNOT;
    });
  });
}

}  // namespace

// Adds both export methods. Neither takes arguments.
void add_export_methods(std::vector<PyMethodDef>& out) {
  out.push_back({"instructions", &instructions, METH_NOARGS,
                 "instructions($self)\n--\n\n"
                 "최상위 instruction 을 (name, qubits, params) 튜플의 리스트로 돌려줍니다. 노이즈와 "
                 "제어 흐름은 빠집니다."});
  out.push_back({"instructions_nested", &instructions_nested, METH_NOARGS,
                 "instructions_nested($self)\n--\n\n"
                 "instruction 을 (name, qubits, params) 튜플의 리스트로 돌려주며, 제어 흐름은 중첩 "
                 "튜플로 유지합니다. 노이즈는 빠집니다."});
}

// Adds the three scans. Each holds the circuit shared while it runs and returns a bool.
void add_scan_methods(std::vector<PyMethodDef>& out) {
  out.push_back({"has_dynamic", &has_dynamic, METH_NOARGS,
                 "has_dynamic($self)\n--\n\n"
                 "reset, 제어 흐름, 또는 측정 뒤의 연산이 있어 shot 마다 실행해야 하는 회로인지 "
                 "돌려줍니다."});
  out.push_back({"is_cx_basis", &is_cx_basis, METH_NOARGS,
                 "is_cx_basis($self)\n--\n\n최상위 다중 큐비트 게이트가 모두 cx 인지 돌려줍니다."});
  out.push_back({"is_zsx_basis", &is_zsx_basis, METH_NOARGS,
                 "is_zsx_basis($self)\n--\n\n"
                 "최상위 게이트가 모두 rz, sx, x, id 또는 cx 인지 돌려줍니다."});
}

}  // namespace kivo_python
