// The Python class Circuit: one circuit value with a borrow flag beside it.
// Methods that change the circuit hold it exclusively for their whole call,
// readers (and later the run functions) hold it shared.
#pragma once

#include "python/py_borrow.h"
#include "python/py_ref.h"

#include "simulator/circuit.h"

namespace kivo_python {

struct CircuitState {
  BorrowFlag borrow;
  kivo_simulator::Circuit circuit;
};

struct PyCircuit {
  PyObject_HEAD
  CircuitState* state;  // owned; never null for a live instance
};

// The class object, created on first call and kept for the process.
// Borrowed reference; null with an exception set on failure.
PyTypeObject* circuit_type();

// A new Circuit object owning `value`; null with an exception set on failure.
PyObject* wrap_circuit(kivo_simulator::Circuit value);

// Argument conversion: `obj` must be a Circuit (else TypeError "argument
// 'NAME': ..."); it is taken shared into `borrow` (RuntimeError "Already
// mutably borrowed" while it is held exclusively). Null on failure.
const kivo_simulator::Circuit* to_circuit_shared(PyObject* obj, const char* name,
                                                 SharedBorrow& borrow);

}  // namespace kivo_python
