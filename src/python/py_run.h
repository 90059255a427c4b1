// The module function `run`: checks the options, runs the engine on a
// private copy of the circuit with the interpreter lock released, and wraps
// the result in a new SimulationResult.
#pragma once

#include "python/py_ref.h"

namespace kivo_python {

// The method description of `run`, kept for the process.
PyMethodDef* run_method_def();

}  // namespace kivo_python
