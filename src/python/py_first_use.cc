#include "python/py_first_use.h"

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "common/interrupt.h"
#include "common/stack.h"
#include "python/py_unlocked.h"

namespace kivo_python {

namespace {

// Steps running on threads of their own, and whether the interpreter's exit
// has begun. Such a thread takes the interpreter lock through
// PyGILState_Ensure, which is safe only while the interpreter is whole: the
// exit hook below, run by the interpreter's atexit handlers (before any of
// its finalisation), waits until no step is on such a thread and lets none
// start after it. No mutex or condition variable: a fork may come while
// the hook waits, and a child must not inherit a queue of waiting threads
// it does not have.
std::atomic<int64_t> g_helpers{0};
bool g_exiting = false;  // guarded by the interpreter lock

// Lock held. False once the interpreter's exit has begun; else counts one
// more step on a thread of its own.
bool helper_allowed() {
  if (g_exiting) return false;
  g_helpers.fetch_add(1);
  return true;
}

// Counts a step on a thread of its own from before the caller releases the
// interpreter lock until that thread has let it go for good.
struct HelperCount {
  HelperCount() = default;
  ~HelperCount() { g_helpers.fetch_sub(1); }
  HelperCount(const HelperCount&) = delete;
  HelperCount& operator=(const HelperCount&) = delete;
};

PyObject* close_for_exit(PyObject*, PyObject*) {
  g_exiting = true;
  if (g_helpers.load() == 0) Py_RETURN_NONE;
  // Those steps need the lock to end; they take a moment (an import).
  PyThreadState* state = PyEval_SaveThread();
  while (g_helpers.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  PyEval_RestoreThread(state);
  Py_RETURN_NONE;
}

PyMethodDef g_close_def = {"_kivo_first_use_exit", close_for_exit, METH_NOARGS, nullptr};
bool g_exit_hook_installed = false;  // guarded by the interpreter lock

// Sets `refusal` for a step that needs a thread of its own and cannot have
// one (`why`), on a thread with `room` bytes of stack left.
bool refuse(const char* what, PyObject* refusal, const std::string& why, size_t room) {
  const std::string text = std::string(what) + ": " + why + ", 이 thread 에 남은 stack " + std::to_string(room) +
                           " bytes 는 " + std::to_string(kFirstUseRoom) + " bytes 보다 작습니다";
  PyErr_SetString(refusal, text.c_str());
  return false;
}

// A step run on a thread of its own, and what became of it. That thread
// runs only while the interpreter is whole (the exit hook waits for it), so
// the step always returns there.
struct Job {
  bool (*step)(void*);
  void* context;
  bool ok = false;
  // The step's exception, moved from the thread that raised it.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};

// The interpreter lock of the step's thread, taken for the step.
class StepLock {
 public:
  StepLock() : state_(PyGILState_Ensure()) {}
  ~StepLock() { PyGILState_Release(state_); }
  StepLock(const StepLock&) = delete;
  StepLock& operator=(const StepLock&) = delete;

 private:
  PyGILState_STATE state_;
};

void run_job(void* p) {
  auto* job = static_cast<Job*>(p);
  const StepLock lock;
  job->ok = job->step(job->context);
  if (!job->ok) PyErr_Fetch(&job->type, &job->value, &job->traceback);
}

bool run_on_ordinary_stack(bool (*step)(void*), void* context, size_t room, const char* what,
                           PyObject* refusal) {
  Job job{step, context};
  std::string why;
  bool started = false;
  std::exception_ptr failure;
  // Not a scope guard: taking the lock back may end this thread (a daemon
  // thread of a finalising interpreter), which must not happen inside a
  // destructor.
  PyThreadState* state = PyEval_SaveThread();
  try {
    const HelperCount counted;  // takes over the count of helper_allowed()
    started = kivo_common::run_on_new_stack(kivo_common::kOrdinaryStack, &run_job, &job, &why);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  PyEval_RestoreThread(state);
  if (failure) std::rethrow_exception(failure);
  if (!started) {
    return refuse(what, refusal,
                  "필요한 thread (stack " + std::to_string(kivo_common::kOrdinaryStack) + " bytes) 를 시작할 수 없고 (" +
                      why + ")",
                  room);
  }
  if (!job.ok) PyErr_Restore(job.type, job.value, job.traceback);
  return job.ok;
}

// One first-use step runs at a time in the whole process. A step's import
// may fork, and that fork waits for the other threads' computations: a
// second step counted while it waits for a module lock that the first one's
// import holds would never end, nor would the fork. So a thread that finds
// a step running waits for it outside any computation, then takes its turn
// (its own step may be done by then: each step looks first). The turn is an
// atomic flag, not a mutex with waiters: a fork may come while threads wait
// for it, and a child must not inherit a lock or a queue of threads it does
// not have. Only a counted computation holds the turn, so a fork from
// another thread never copies it held.
std::atomic<bool> g_step_running{false};

// This thread runs a step (taken over by the thread a step runs on when it
// needs an ordinary stack): a step that a step's own code calls for runs
// within its turn.
thread_local bool t_in_step = false;
[[maybe_unused]] const bool g_in_step_inherited = [] {
  kivo_common::inherit_on_new_stacks(
      {[] { return static_cast<uint64_t>(t_in_step); }, [](uint64_t in_step) { t_in_step = in_step != 0; }});
  return true;
}();

// Holds the turn for the scope.
class StepTurn {
 public:
  StepTurn() { t_in_step = true; }
  ~StepTurn() {
    t_in_step = false;
    g_step_running.store(false);
  }
  StepTurn(const StepTurn&) = delete;
  StepTurn& operator=(const StepTurn&) = delete;
};

// Waits, lock released, until no step runs. On the thread that runs signal
// handlers it runs them meanwhile: false, with the handler's exception set,
// when one raises (Ctrl-C).
bool wait_for_the_running_step() {
  const bool polls = on_first_thread();
  while (g_step_running.load()) {
    // Not a scope guard: taking the lock back may end this thread (see
    // run_on_ordinary_stack).
    PyThreadState* state = PyEval_SaveThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PyEval_RestoreThread(state);
    if (polls && PyErr_CheckSignals() != 0) return false;
  }
  return true;
}

// The step on this thread, or on one with an ordinary stack; inside the
// caller's turn and computation.
bool run_step(bool (*step)(void*), void* context, const char* what, PyObject* refusal) {
  const size_t room = kivo_common::stack_room();
  if (room >= kFirstUseRoom) return step(context);
  if (Py_IsInitialized() && helper_allowed()) return run_on_ordinary_stack(step, context, room, what, refusal);
  // The interpreter exits: a thread of its own could no longer take the
  // lock safely, and this one's stack is too small for the imports.
  return refuse(what, refusal, "interpreter 가 종료 중이라 thread 를 새로 시작할 수 없고", room);
}

}  // namespace

bool install_first_use_exit_hook() {
  if (g_exit_hook_installed) return true;
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref hook = Ref::steal(PyCFunction_New(&g_close_def, nullptr));
  if (!hook) return false;
  Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!done) return false;
  g_exit_hook_installed = true;
  return true;
}

bool run_first_use_step(bool (*step)(void*), void* context, const char* what, PyObject* refusal) {
  try {
    for (;;) {
      {
        const ForkOnlyComputation computing;
        if (t_in_step) return run_step(step, context, what, refusal);  // nested: the outer one holds the turn
        bool idle = false;
        if (g_step_running.compare_exchange_strong(idle, true)) {
          const StepTurn turn;
          return run_step(step, context, what, refusal);
        }
      }
      if (!wait_for_the_running_step()) return false;
    }
  } catch (const kivo_common::Interrupted&) {
    // A signal handler raised while a fork held the step back; its
    // exception is set.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    return false;
  }
}

}  // namespace kivo_python
