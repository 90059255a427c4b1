#include "python/py_unlocked.h"

#include <sys/syscall.h>
#include <unistd.h>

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

}  // namespace

ReleasedLock::ReleasedLock() : state_(nullptr), polls_signals_(on_first_thread()) {
  state_ = PyEval_SaveThread();
}

void ReleasedLock::reacquire() { PyEval_RestoreThread(state_); }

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
