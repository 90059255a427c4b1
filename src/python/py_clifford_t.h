// The module functions of the Clifford+T engines: `clifford_t_amplitude`,
// `clifford_t_expectation` and `clifford_t_sample`.
#pragma once

#include "python/py_ref.h"

namespace kivo_python {

// Method descriptions, kept for the process.
PyMethodDef* clifford_t_amplitude_method_def();
PyMethodDef* clifford_t_expectation_method_def();
PyMethodDef* clifford_t_sample_method_def();

}  // namespace kivo_python
