// Test support: an embedded interpreter, started once for the test binary,
// with the interpreter lock held by the test thread.
#pragma once

#include "python/py_ref.h"

#include <string>

namespace kivo_python::testing {

inline void ensure_interpreter() {
  if (!Py_IsInitialized()) Py_InitializeEx(0);
}

// Takes the pending exception: its type and its message; clears it.
struct Raised {
  PyObject* type = nullptr;  // borrowed from the exception object's class
  std::string message;
};

inline Raised take_exception() {
  Raised r;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  r.type = type;
  if (v) {
    Ref text = Ref::steal(PyObject_Str(v.get()));
    if (text) r.message = PyUnicode_AsUTF8(text.get());
  }
  return r;
}

}  // namespace kivo_python::testing
