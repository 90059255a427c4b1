// Owned references to Python objects. A Ref holds one strong reference and
// drops it when it goes out of scope, so early returns on error paths never
// leak.
//
// One unwind runs without the interpreter lock: the interpreter ends a
// daemon thread that asks for the lock back during finalisation (inside any
// Python code we called, e.g. an import or a user's __index__) by unwinding
// its stack through our frames. A reference dropped then would touch an
// interpreter that is being torn down, so once finalisation has begun, or
// on a thread without the lock, it is left alone: the process is ending.
// (Late in finalisation the lock check answers yes on every thread, hence
// the first test.)
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace kivo_python {

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (may be null, e.g. a failed API call).
  static Ref steal(PyObject* p) { return Ref(p); }
  // Adds a reference to a borrowed pointer.
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }

  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      drop();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { drop(); }

  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference to the caller (e.g. as a return value to CPython).
  PyObject* release() { return std::exchange(p_, nullptr); }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  void drop() {
    if (p_ != nullptr && Py_IsInitialized() && PyGILState_Check()) Py_DECREF(p_);
  }
  PyObject* p_ = nullptr;
};

}  // namespace kivo_python
