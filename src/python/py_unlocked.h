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
//
// Interpreter exit: daemon threads may still be inside computations when
// the interpreter finalises, and the process then runs its library
// destructors (the pool's, OpenBLAS's, the GPU driver's) under them. Every
// computation is counted while it runs, and the exit hook, registered by
// the first one and run at the very end of the interpreter's finalisation
// (before any library destructor), stops them all: it makes every
// interruption point throw (kivo_common::stop_every_call), waits until no
// computation is left, then runs the steps added with add_exit_step. A
// thread whose computation ends while the interpreter finalises parks until
// the process ends instead of asking for the lock (which would end it by
// unwinding its stack while the process tears down).
//
// Fork: every computation, and every call that computes with the lock held
// but may use the pool or the linear-algebra library, passes the process's
// fork gate (common/fork_gate.h, driven by python/py_fork.h): a fork waits
// until the other threads' computations have ended, and none starts while a
// fork is in preparation. A computation is counted from a moment its thread
// holds the lock until it asks for the lock back, so a call that waits for
// the lock, before or after its computation, never holds a fork back; one
// that waits at the gate does so with the lock released, and on the main
// thread it still runs the signal handlers: Ctrl-C ends it there.
#pragma once

#include "python/py_ref.h"

#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/fork_gate.h"
#include "common/interrupt.h"

namespace kivo_python {

// True on the thread that runs Python's signal handlers: the process's
// first thread (after a fork, the child's only one).
bool on_first_thread();

// Adds a step that the exit hook runs once no computation is left (the GPU
// library's closing). Call with the interpreter lock held.
void add_exit_step(void (*step)());

// Computations counted right now in the whole process (tests).
int64_t computations_in_flight();

// The gate every computation of the process passes, and the number of
// computations of the calling thread (more than one when a signal handler
// calls in again).
kivo_common::ForkGate& computation_gate();
int64_t computations_on_this_thread();

// A computation that keeps the interpreter lock (SimulationResult.expectation)
// counted while it runs: it may use the pool, and a fork from a thread that
// does not hold the lock must wait for it. Construct with the lock held; it
// may release the lock for a moment while a fork is in preparation (and
// throws as ReleasedLock's constructor does).
class HeldLockComputation {
 public:
  HeldLockComputation();
  ~HeldLockComputation();
  HeldLockComputation(const HeldLockComputation&) = delete;
  HeldLockComputation& operator=(const HeldLockComputation&) = delete;
};

// A HeldLockComputation that only forks wait for, not the exit hook: a step
// that imports Python modules the first time a call runs (py_first_use.h).
// An import can wait for ever on a module lock that a daemon thread ended
// by the interpreter's exit still holds, and it touches no library that
// the process's exit tears down.
class ForkOnlyComputation {
 public:
  ForkOnlyComputation();
  ~ForkOnlyComputation();
  ForkOnlyComputation(const ForkOnlyComputation&) = delete;
  ForkOnlyComputation& operator=(const ForkOnlyComputation&) = delete;

 private:
  HeldLockComputation counted_;
};

// The exit hook's work: stops every computation, waits until none is left
// (fork-only ones aside), then runs the added steps. Cannot be undone;
// exposed for tests.
void stop_computations_for_exit() noexcept;

// The interpreter lock released by this thread for one counted
// computation, and the poll that takes it back to look for signals.
class ReleasedLock {
 public:
  // Call with the lock held; passes the fork gate (releasing the lock
  // while it waits there; kivo_common::Interrupted, the handler's exception
  // set, when a signal handler raises meanwhile), then releases the lock.
  ReleasedLock();
  // Uncounts a computation left by a thread's forced unwind.
  ~ReleasedLock();
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

  // Ends the computation and takes the lock back; call once, outside any
  // pool task. While the interpreter finalises, a thread other than the
  // main one never returns from here.
  void reacquire();

  // True when this thread runs Python's signal handlers.
  bool polls_signals() const { return polls_signals_; }

  // InterruptScope::Poll over a ReleasedLock: true when the signal handler
  // raised (its exception stays set on this thread).
  static bool poll(void* self);

 private:
  void end_computation() noexcept;

  PyThreadState* state_;
  bool polls_signals_;
  bool counted_;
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
