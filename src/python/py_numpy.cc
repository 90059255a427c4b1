/*
 * Imports NumPy's C API once per process and reads a 2-D complex128 NumPy array in place through
 * its byte strides, without copying. The define ahead of the API header marks this unit as the one
 * that owns the API table. `to_complex_matrix` calls `ensure_numpy` first, then checks the
 * dimensions and dtype and fills the view.
 */
#define KIVO_PYTHON_NUMPY_OWNER
#include "python/py_numpy_api.h"
#include "python/py_numpy.h"

#include <cstring>
#include <string>

#include "python/py_args.h"
#include "python/py_first_use.h"

namespace kivo_python {

namespace {

bool g_ready = false;  // guarded by the interpreter lock

bool import_numpy(void*) {
  // Checked again because a second caller may have queued behind the first, which already
  // imported.
  if (g_ready) return true;  // another thread did it while this one waited
  // On failure the flag stays false with the import's exception set, so a later call retries.
  if (_import_array() < 0) return false;
  g_ready = true;
  return true;
}

}  // namespace

bool ensure_numpy() {
  if (g_ready) return true;
  return run_first_use_step(&import_numpy, nullptr, "NumPy import", PyExc_MemoryError);
}

kivo_core::C64 ComplexMatrixView::at(Py_ssize_t row, Py_ssize_t col) const {
  // Strides are in bytes and may be negative: with strides (64, 16), entry (1, 2) starts 64 + 32 =
  // 96 bytes from `data`.
  const char* p = data + row * strides[0] + col * strides[1];
  double parts[2];
  std::memcpy(parts, p, sizeof parts);  // the array may be unaligned
  return {parts[0], parts[1]};
}

bool to_complex_matrix(PyObject* obj, const char* name, Ref& holder, ComplexMatrixView& out) {
  if (!ensure_numpy()) return false;
  if (!PyArray_Check(obj)) {
    raise_wrong_type(name, obj, "a NumPy array");
    return false;
  }
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(arr) != 2) {
    raise_argument_error(name, "expected a 2-dimensional array, got " +
                                   std::to_string(PyArray_NDIM(arr)) + " dimension(s)");
    return false;
  }
  PyArray_Descr* want = PyArray_DescrFromType(NPY_CDOUBLE);
  if (want == nullptr) return false;
  // Accepts any descriptor NumPy considers equivalent to complex128, not only the identical one.
  bool equivalent = PyArray_EquivTypes(PyArray_DESCR(arr), want) != 0;
  Py_DECREF(want);
  if (!equivalent) {
    Ref dtype_text = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr))));
    const char* dtype = dtype_text ? PyUnicode_AsUTF8(dtype_text.get()) : nullptr;
    if (dtype == nullptr) {
      PyErr_Clear();
      dtype = "?";
    }
    raise_argument_error(name, std::string("expected a complex128 array, got dtype ") + dtype);
    return false;
  }
  // The view points into the array's buffer, so it is valid only while `holder` keeps the array
  // alive.
  holder = Ref::borrow(obj);
  out.data = PyArray_BYTES(arr);
  out.shape = {PyArray_DIM(arr, 0), PyArray_DIM(arr, 1)};
  out.strides = {PyArray_STRIDE(arr, 0), PyArray_STRIDE(arr, 1)};
  return true;
}

}  // namespace kivo_python
