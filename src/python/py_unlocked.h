// Runs a computation with the interpreter lock released. Nothing thrown
// leaves the unlocked region: a C++ exception is carried out and rethrown
// once the lock is back, where the call's guard turns it into a Python
// exception.
//
// Ctrl-C: on the thread that handles signals (the main thread), the
// computation runs under an interrupt scope (common/interrupt.h) whose poll
// takes the lock back on this thread for a moment and runs CPython's signal
// check, which calls the Python handler. When the handler raises (the
// default one raises KeyboardInterrupt), the computation stops at its next
// coarse point with kivo_common::Interrupted and the guard leaves the
// handler's exception as the call's result; a handler that returns lets the
// computation go on. Other threads get no scope: CPython runs handlers only
// on the main thread, so they have nothing to poll, and they never take the
// lock back before the computation ends.
#pragma once

#include "python/py_ref.h"

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/interrupt.h"

namespace kivo_python {

// The interpreter lock released by this thread, and the poll that takes it
// back to look for signals.
class ReleasedLock {
 public:
  // Call with the lock held; releases it.
  ReleasedLock();
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

  // Takes the lock back; call once, outside any pool task.
  void reacquire();

  // True when this thread runs Python's signal handlers.
  bool polls_signals() const { return polls_signals_; }

  // InterruptScope::Poll over a ReleasedLock: true when the signal handler
  // raised (its exception stays set on this thread).
  static bool poll(void* self);

 private:
  PyThreadState* state_;
  bool polls_signals_;
};

template <class F>
std::invoke_result_t<F&> call_unlocked(F&& compute) {
  std::optional<std::invoke_result_t<F&>> result;
  std::exception_ptr failure;
  ReleasedLock lock;
  {
    std::optional<kivo_common::InterruptScope> scope;
    if (lock.polls_signals()) scope.emplace(&ReleasedLock::poll, &lock);
    try {
      result.emplace(compute());
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is ending (see py_error.h)
    } catch (...) {
      failure = std::current_exception();
    }
  }
  lock.reacquire();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace kivo_python
