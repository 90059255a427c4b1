// The module function `stabilizer_counts`: shot counts of a Clifford circuit
// from the stabilizer tableau sampler, optionally with depolarizing noise.
#pragma once

#include "python/py_ref.h"

namespace kivo_python {

// The method description of `stabilizer_counts`, kept for the process.
PyMethodDef* stabilizer_counts_method_def();

}  // namespace kivo_python
