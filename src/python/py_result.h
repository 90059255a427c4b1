// The Python class SimulationResult. Instances come only from the module's
// run functions; the class has no constructor and the wrapped value never
// changes, so every member only reads it.
#pragma once

#include "python/py_ref.h"

#include "simulator/simulation_result.h"

namespace kivo_python {

struct PySimulationResult {
  PyObject_HEAD
  kivo_simulator::SimulationResult* value;  // owned; never null for a live instance
};

// The class object, created on first call and kept for the process.
// Borrowed reference; null with an exception set on failure.
PyTypeObject* simulation_result_type();

// A new SimulationResult object owning `value`; null with an exception set.
PyObject* wrap_result(kivo_simulator::SimulationResult value);

// The wrapped value of an instance of the class.
inline const kivo_simulator::SimulationResult& result_of(PyObject* self) {
  return *reinterpret_cast<PySimulationResult*>(self)->value;
}

// SimulationResult.expectation(terms) (py_result_expectation.cc).
PyObject* result_expectation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);

}  // namespace kivo_python
