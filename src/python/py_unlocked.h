// Runs a computation with the interpreter lock released. Nothing thrown
// leaves the unlocked region: a C++ exception is carried out and rethrown
// once the lock is back, where the call's guard turns it into a Python
// exception.
#pragma once

#include "python/py_ref.h"

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace kivo_python {

template <class F>
std::invoke_result_t<F&> call_unlocked(F&& compute) {
  std::optional<std::invoke_result_t<F&>> result;
  std::exception_ptr failure;
  Py_BEGIN_ALLOW_THREADS
  try {
    result.emplace(compute());
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is ending (see py_error.h)
  } catch (...) {
    failure = std::current_exception();
  }
  Py_END_ALLOW_THREADS
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace kivo_python
