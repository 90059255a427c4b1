// The module functions of the tensor-network engine: tensornet_run,
// tensornet_amplitude, tensornet_amplitude_batch, tensornet_expectation and
// tensornet_contraction_cost. Each converts its arguments, chooses the path
// optimiser from its name, copies the circuit and calls the driver with the
// interpreter lock released; a driver message becomes ValueError.
#pragma once

#include "python/py_ref.h"

namespace kivo_python {

PyMethodDef* tensornet_amplitude_method_def();
PyMethodDef* tensornet_run_method_def();
PyMethodDef* tensornet_expectation_method_def();
PyMethodDef* tensornet_contraction_cost_method_def();
PyMethodDef* tensornet_amplitude_batch_method_def();

}  // namespace kivo_python
