// The one place that includes the NumPy C headers. The array-interface
// table is a single process-wide symbol; py_numpy.cc owns it and fills it on
// first use, every other file that includes this header only refers to it.
#pragma once

#include "python/py_ref.h"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL kivo_python_ARRAY_API
#ifndef KIVO_PYTHON_NUMPY_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
