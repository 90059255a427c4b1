/*
 * Defines the Python Circuit type. Each instance owns a heap CircuitState that holds the circuit
 * and its borrow flag; alloc_circuit creates it and circuit_dealloc deletes it. circuit_type
 * builds the type once from a spec whose method table is assembled from the add_* groups. Readers
 * go through ReadingCall, the phase setter takes an ExclusiveBorrow, and to_circuit_shared lets
 * other functions borrow a Circuit argument.
 */
#include "python/py_circuit.h"

#include <memory>
#include <vector>

#include "python/py_args.h"
#include "python/py_circuit_internal.h"
#include "python/py_class.h"
#include "python/py_error.h"

namespace kivo_python {

using kivo_simulator::Circuit;

namespace {

PyObject* alloc_circuit(PyTypeObject* type, Circuit value) {
  // The state is built before tp_alloc, so a failed allocation frees it through the unique_ptr;
  // self->state is set only after success.
  auto state = std::make_unique<CircuitState>();
  state->circuit = std::move(value);
  auto* self = reinterpret_cast<PyCircuit*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  self->state = state.release();
  return reinterpret_cast<PyObject*>(self);
}

void circuit_dealloc(PyObject* self) {
  // The type is read first because the instance's reference to its heap type is dropped last,
  // after the memory is freed.
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<PyCircuit*>(self)->state;
  type->tp_free(self);
  Py_DECREF(type);
}

constexpr ParamSpec kNewSpec = make_spec(nullptr, "Circuit", {"n_qubits"});

PyObject* circuit_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    PyObject* bound[1];
    if (!bind_tuple(kNewSpec, args, kwargs, bound)) return nullptr;
    uint64_t n_qubits = 0;
    // A negative or too large n_qubits raises OverflowError naming the argument.
    if (!to_u64(bound[0], "n_qubits", n_qubits)) return nullptr;
    Circuit value;
    value.n_qubits = n_qubits;
    return alloc_circuit(type, std::move(value));
  });
}

PyObject* num_qubits(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    ReadingCall call;
    if (!call.begin(self)) return nullptr;
    return py_u64(call.circuit->n_qubits);
  });
}

PyObject* get_global_phase(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    ReadingCall call;
    if (!call.begin(self)) return nullptr;
    return PyFloat_FromDouble(call.circuit->global_phase);
  });
}

int set_global_phase(PyObject* self, PyObject* value, void*) {
  return guard<int>(-1, [&]() -> int {
    // A null value means `del circuit.global_phase`, which is refused.
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
      return -1;
    }
    double phase = 0;
    // The value is converted before the borrow is taken, so a __float__ that reads this circuit
    // does not meet a held writer borrow.
    if (!to_f64(value, "value", phase)) return -1;
    ExclusiveBorrow borrow;
    // Fails with "Already borrowed" while any reader or writer holds the circuit.
    if (!borrow.acquire(state_of(self).borrow)) return -1;
    state_of(self).circuit.global_phase = phase;
    return 0;
  });
}

PyGetSetDef kGetSet[] = {
    {"global_phase", &get_global_phase, &set_global_phase,
     "회로에 누적된 전역 위상 (라디안). 회로를 다시 만들 때 이 값을 설정하면 위상이 유지됩니다.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The method table lives as long as the class object, i.e. for the process.
PyMethodDef* method_table() {
  // Built once on first use and ended with the null sentinel entry that CPython expects.
  static std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> t;
    t.push_back({"num_qubits", &num_qubits, METH_NOARGS,
                 "num_qubits($self)\n--\n\n회로의 큐비트 수를 돌려줍니다."});
    add_gate_methods(t);
    add_measure_methods(t);
    add_qasm_methods(t);
    add_unitary_methods(t);
    add_export_methods(t);
    add_noise_reset_methods(t);
    add_control_flow_methods(t);
    add_scan_methods(t);
    add_transpile_methods(t);
    t.push_back({nullptr, nullptr, 0, nullptr});
    return t;
  }();
  return table.data();
}

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* circuit_type() {
  // Only a successful build is cached; if make_type returns null, the next call tries again.
  if (g_type != nullptr) return g_type;
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("Circuit(n_qubits)\n--\n\nPython에서 사용 가능한 양자 회로 클래스.")},
      {Py_tp_new, as_slot(&circuit_new)},
      {Py_tp_dealloc, as_slot(&circuit_dealloc)},
      {Py_tp_methods, nullptr},
      {Py_tp_getset, kGetSet},
      {0, nullptr},
  };
  // slots[3] is the Py_tp_methods entry, filled at run time because the table is built at run
  // time.
  slots[3].pfunc = method_table();
  static PyType_Spec spec = {"kivo_python.Circuit", sizeof(PyCircuit), 0, Py_TPFLAGS_DEFAULT,
                             slots};
  g_type = make_type(&spec, "Circuit");
  return g_type;
}

PyObject* wrap_circuit(Circuit value) {
  PyTypeObject* type = circuit_type();
  if (type == nullptr) return nullptr;
  return alloc_circuit(type, std::move(value));
}

// Checks the type, then takes a shared borrow; the returned pointer is meant to be used only while
// `borrow` is held.
const Circuit* to_circuit_shared(PyObject* obj, const char* name, SharedBorrow& borrow) {
  PyTypeObject* type = circuit_type();
  if (type == nullptr) return nullptr;
  if (!PyObject_TypeCheck(obj, type)) {
    raise_wrong_type(name, obj, "an instance of 'Circuit'");
    return nullptr;
  }
  if (!borrow.acquire(state_of(obj).borrow)) return nullptr;
  return &state_of(obj).circuit;
}

}  // namespace kivo_python
