// Helpers for defining the module's classes: creating a class object from
// its spec, the constructor slot of classes without a constructor, and the
// function-pointer casts of method tables.
#pragma once

#include "python/py_ref.h"

#include <string>

namespace kivo_python {

// Creates a class object from `spec`; a failure is reported as RuntimeError
// naming the class (the cause is chained). New reference or null.
PyTypeObject* make_type(PyType_Spec* spec, const char* class_name);

// Short name of a class ("Circuit").
std::string type_name_of(PyTypeObject* type);

// tp_new of classes whose instances come only from the module itself.
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Casts a METH_FASTCALL | METH_KEYWORDS or getter/setter function to the
// generic pointer types of the method tables.
template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}
template <class F>
void* as_slot(F f) {
  return reinterpret_cast<void*>(f);
}

}  // namespace kivo_python
