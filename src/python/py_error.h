// Error reporting at the Python boundary. Every entry point that CPython
// calls runs its body inside `guard`, so no C++ exception ever unwinds into
// the interpreter: a fatal internal error becomes the module's internal-error
// exception, a user error found during a computation becomes ValueError, an
// allocation failure (or a container asked for more than it can hold)
// becomes MemoryError.
//
// The one thing that does pass is the forced unwind with which the C
// library ends a thread (abi::__forced_unwind): the interpreter ends a
// daemon thread that way when it takes the interpreter lock back during
// finalisation. Swallowing it aborts the process, and so does letting it
// reach a noexcept function, so every catch-all it can cross rethrows it.
#pragma once

#include "python/py_ref.h"

#include <cxxabi.h>

#include <cstddef>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/interrupt.h"

namespace kivo_python {

// The internal-error exception type (derived directly from BaseException),
// created on first use. Returns a borrowed reference, or null with an
// exception set when the type cannot be created.
PyObject* internal_error_type();

// Sets the internal-error exception with `message`.
void raise_internal_error(const char* message);

// Sets ValueError / TypeError / RuntimeError / MemoryError with a UTF-8 message and returns
// null, so callers can `return raise_value_error(...)`.
std::nullptr_t raise_value_error(const std::string& message);
std::nullptr_t raise_type_error(const std::string& message);
std::nullptr_t raise_runtime_error(const std::string& message);
std::nullptr_t raise_memory_error(const std::string& message);

// Runs `body` and returns its result; a C++ exception escaping it is turned
// into a Python exception and `on_error` is returned instead. Not noexcept:
// a thread's forced unwind passes through.
template <class R, class F>
R guard(R on_error, F&& body) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const kivo_common::Interrupted&) {
    // Stopped by a signal handler that raised; its exception is the result.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const kivo_common::FatalError& e) {
    raise_internal_error(e.what());
  } catch (const kivo_common::UserError& e) {
    raise_value_error(e.what());
  } catch (const kivo_common::AllocationFailure& e) {
    raise_memory_error(e.what());
  } catch (const std::bad_alloc&) {
    raise_memory_error("메모리를 할당할 수 없습니다 (std::bad_alloc)");
  } catch (const std::length_error& e) {
    // A container asked for more elements than it can ever hold: a size
    // the user chose, refused like a failed allocation.
    raise_memory_error(std::string("메모리를 할당할 수 없습니다 (std::length_error: ") + e.what() + ")");
  } catch (const std::exception& e) {
    raise_internal_error(e.what());
  } catch (...) {
    raise_internal_error("unknown C++ exception");
  }
  return on_error;
}

// The common case: entry points returning a new reference or null.
template <class F>
PyObject* guard(F&& body) {
  return guard<PyObject*>(nullptr, std::forward<F>(body));
}

}  // namespace kivo_python
