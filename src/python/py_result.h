// The Python class SimulationResult. Instances come only from the module's
// run functions; the class has no constructor.
#pragma once

#include "python/py_ref.h"

namespace kivo_python {

struct PySimulationResult {
  PyObject_HEAD
};

// The class object, created on first call and kept for the process.
// Borrowed reference; null with an exception set on failure.
PyTypeObject* simulation_result_type();

}  // namespace kivo_python
