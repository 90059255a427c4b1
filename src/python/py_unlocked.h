// Running a computation with the interpreter lock released.
#pragma once

#include "python/py_ref.h"

#include <exception>
#include <optional>
#include <utility>

namespace kivo_python {

// Calls fn() with the interpreter lock released and returns its result once
// the lock is back. Nothing thrown leaves the unlocked region: a C++
// exception is carried out and rethrown under the lock, where the call's
// guard turns it into a Python exception.
template <class Fn>
auto call_without_lock(Fn&& fn) {
  std::optional<decltype(fn())> result;
  std::exception_ptr failure;
  Py_BEGIN_ALLOW_THREADS
  try {
    result.emplace(fn());
  } catch (...) {
    failure = std::current_exception();
  }
  Py_END_ALLOW_THREADS
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// Resets an optional value when it goes out of scope (to drop a copy inside
// the unlocked region, whatever way the computation ends).
template <class T>
struct DropOnExit {
  std::optional<T>& value;
  ~DropOnExit() { value.reset(); }
};

}  // namespace kivo_python
