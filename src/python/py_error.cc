/*
 * Creates the module's internal-error exception type on first use and sets Python exceptions from
 * C++ messages. Each raiser decodes its message as UTF-8 with "replace", so invalid bytes become
 * U+FFFD instead of losing the message. The typed raisers share raise_with, which returns null so
 * an entry point can return it directly.
 */
#include "python/py_error.h"

#include <cstring>

namespace kivo_python {

namespace {
// Created under the interpreter lock and kept until the process ends.
PyObject* g_internal_error = nullptr;
}  // namespace

PyObject* internal_error_type() {
  // Created once and cached as a borrowed pointer. If creation fails, the pointer stays null with
  // the error set, and the next call tries again.
  if (g_internal_error == nullptr) {
    g_internal_error = PyErr_NewExceptionWithDoc(
        "kivo_python.InternalError",
        "kivo_python 내부 불변식이 깨졌을 때 발생하는 예외 (BaseException 직계 하위 클래스).",
        PyExc_BaseException, nullptr);
  }
  return g_internal_error;
}

void raise_internal_error(const char* message) {
  PyObject* type = internal_error_type();
  if (type == nullptr) return;  // the failure to create the type is set instead
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(strlen(message)),
                                             "replace"));
  if (!text) return;
  PyErr_SetObject(type, text.get());
}

namespace {
std::nullptr_t raise_with(PyObject* type, const std::string& message) {
  Ref text = Ref::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  // If decoding itself fails, the decoder's own exception stays set instead. Null is returned
  // either way.
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}
}  // namespace

std::nullptr_t raise_value_error(const std::string& message) {
  return raise_with(PyExc_ValueError, message);
}
std::nullptr_t raise_type_error(const std::string& message) {
  return raise_with(PyExc_TypeError, message);
}
std::nullptr_t raise_runtime_error(const std::string& message) {
  return raise_with(PyExc_RuntimeError, message);
}
std::nullptr_t raise_memory_error(const std::string& message) {
  return raise_with(PyExc_MemoryError, message);
}

}  // namespace kivo_python
