// The planning and distributed-slicing functions of the tensor-network
// engine: tensornet_plan, tensornet_plan_profile, tensornet_plan_with_path,
// tensornet_amplitude_worker and tensornet_amplitude_worker_with_plan. A
// plan comes back as plain Python values (lists of ints and tuples, a
// dict), so it pickles and travels to worker processes or machines as is.
#pragma once

#include "python/py_ref.h"

namespace kivo_python {

PyMethodDef* tensornet_plan_method_def();
PyMethodDef* tensornet_plan_profile_method_def();
PyMethodDef* tensornet_plan_with_path_method_def();
PyMethodDef* tensornet_amplitude_worker_method_def();
PyMethodDef* tensornet_amplitude_worker_with_plan_method_def();

}  // namespace kivo_python
