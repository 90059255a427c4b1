// The module function `camps_expectation`: the expectation of a Pauli sum
// for a near-Clifford circuit on a Clifford-augmented MPS, with statistics.
#pragma once

#include "python/py_ref.h"

namespace kivo_python {

// The method description of `camps_expectation`, kept for the process.
PyMethodDef* camps_expectation_method_def();

}  // namespace kivo_python
