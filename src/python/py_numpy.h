// Reading NumPy arrays. The NumPy array interface is fetched on the first
// array conversion, never at import time, as a first-use step
// (py_first_use.h: a fork waits for it; it runs on an ordinary stack).
#pragma once

#include "python/py_ref.h"

#include <array>
#include <cstdint>

#include "core/complex.h"

namespace kivo_python {

// Fetches the NumPy array interface once; false with ImportError (or the
// import's own error) set when NumPy cannot be loaded.
bool ensure_numpy();

// A read-only view of a two-dimensional array whose dtype is equivalent to
// complex128, with any strides. Valid while the array object is alive and
// no Python code has run since the view was taken: a resize (or a dtype
// change) in Python code replaces what the view describes.
struct ComplexMatrixView {
  const char* data = nullptr;  // element (0, 0)
  std::array<Py_ssize_t, 2> shape{};
  std::array<Py_ssize_t, 2> strides{};  // in bytes, possibly negative

  kivo_core::C64 at(Py_ssize_t row, Py_ssize_t col) const;
};

// Converts argument `name`: anything but a two-dimensional complex128 NumPy
// array raises TypeError "argument 'NAME': ...". `holder` keeps the array
// alive for the view.
bool to_complex_matrix(PyObject* obj, const char* name, Ref& holder, ComplexMatrixView& out);

}  // namespace kivo_python
