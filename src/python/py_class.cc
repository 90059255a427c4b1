#include "python/py_class.h"

#include <cstring>

#include "python/py_error.h"

namespace kivo_python {

PyTypeObject* make_type(PyType_Spec* spec, const char* class_name) {
#ifdef Py_TPFLAGS_IMMUTABLETYPE
  // Like built-in types, the module's classes cannot be changed from Python:
  // replacing __new__ or a method could otherwise make instances whose C++
  // part was never constructed.
  spec->flags |= Py_TPFLAGS_IMMUTABLETYPE;
#endif
  PyObject* type = PyType_FromSpec(spec);
  if (type == nullptr) {
    PyObject *cause_type = nullptr, *cause = nullptr, *tb = nullptr;
    PyErr_Fetch(&cause_type, &cause, &tb);
    PyErr_NormalizeException(&cause_type, &cause, &tb);
    raise_runtime_error(std::string("failed to create class '") + class_name + "'");
    if (cause != nullptr) {
      PyObject *type2 = nullptr, *value2 = nullptr, *tb2 = nullptr;
      PyErr_Fetch(&type2, &value2, &tb2);
      PyErr_NormalizeException(&type2, &value2, &tb2);
      if (value2 != nullptr) {
        Py_INCREF(cause);
        PyException_SetCause(value2, cause);  // steals the new reference
      }
      PyErr_Restore(type2, value2, tb2);
    }
    Py_XDECREF(cause_type);
    Py_XDECREF(cause);
    Py_XDECREF(tb);
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

std::string type_name_of(PyTypeObject* type) {
  const char* full = type->tp_name;
  const char* dot = std::strrchr(full, '.');
  return dot != nullptr ? dot + 1 : full;
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  return guard([&]() -> PyObject* {
    return raise_type_error("No constructor defined for " + type_name_of(type));
  });
}

}  // namespace kivo_python
