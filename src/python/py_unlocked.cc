#include "python/py_unlocked.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kivo_python {

namespace {

// CPython runs signal handlers on the thread that started the interpreter,
// the process's first thread (after a fork, the child's only one), whose
// thread id is the process id.
bool on_first_thread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Computations running with the lock released, in the whole process and on
// this thread (more than one when a signal handler calls in again).
std::atomic<int64_t> g_in_flight{0};
thread_local int64_t t_depth = 0;

// Guarded by the interpreter lock; never destroyed, so usable while the
// process exits.
bool g_hook_registered = false;
std::vector<void (*)()>* g_exit_steps = new std::vector<void (*)()>();

// In a forked child only the forking thread exists: the computations of the
// parent's other threads are not the child's.
void after_fork_in_child() { g_in_flight.store(t_depth, std::memory_order_seq_cst); }

void exit_hook() { stop_computations_for_exit(); }

// Registers the exit hook and the fork handler once; lock held.
void ensure_exit_hook() {
  if (g_hook_registered) return;
  g_hook_registered = true;
  pthread_atfork(nullptr, nullptr, after_fork_in_child);
  // Py_AtExit fails only when its table is full; computations then go on
  // at exit as they would without the hook.
  Py_AtExit(exit_hook);
}

[[noreturn]] void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

void add_exit_step(void (*step)()) { g_exit_steps->push_back(step); }

int64_t computations_in_flight() { return g_in_flight.load(std::memory_order_seq_cst); }

void stop_computations_for_exit() noexcept {
  kivo_common::stop_every_call();
  // Each computation ends at its next interruption point (or when it
  // finishes), as promptly as for Ctrl-C.
  while (g_in_flight.load(std::memory_order_seq_cst) > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (void (*step)() : *g_exit_steps) step();
}

ReleasedLock::ReleasedLock() : state_(nullptr), polls_signals_(on_first_thread()), counted_(true) {
  ensure_exit_hook();
  ++t_depth;
  g_in_flight.fetch_add(1, std::memory_order_seq_cst);
  state_ = PyEval_SaveThread();
}

ReleasedLock::~ReleasedLock() { end_computation(); }

void ReleasedLock::end_computation() noexcept {
  if (!counted_) return;
  counted_ = false;
  --t_depth;
  g_in_flight.fetch_sub(1, std::memory_order_seq_cst);
}

void ReleasedLock::reacquire() {
  end_computation();
  // A daemon thread of a finalising interpreter: taking the lock would end
  // the thread by unwinding it while the process tears down.
  if (!polls_signals_ && finalizing()) park_forever();
  PyEval_RestoreThread(state_);
}

bool ReleasedLock::poll(void* self) {
  auto* lock = static_cast<ReleasedLock*>(self);
  // While the interpreter shuts down, only its own thread may take the lock.
  if (finalizing()) return false;
  PyEval_RestoreThread(lock->state_);
  const bool raised = PyErr_CheckSignals() != 0;
  lock->state_ = PyEval_SaveThread();
  return raised;
}

}  // namespace kivo_python
