#include "python/py_unlocked.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/stack.h"

#include "python/py_fork.h"

namespace kivo_python {

namespace {


bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Computations of the whole process (counted by the gate) and of this
// thread. Never destroyed, so usable while the process exits.
kivo_common::ForkGate* g_gate = new kivo_common::ForkGate();
thread_local int64_t t_depth = 0;

// A thread started to run part of a computation on a stack of its own
// (kivo_common::run_on_new_stack, while its caller waits) works inside its
// caller's computations: a fork it makes does not wait for them (the
// driver's fork during device creation), a call it makes passes the gate as
// a nested one.
[[maybe_unused]] const bool g_depth_inherited = [] {
  kivo_common::inherit_on_new_stacks({[] { return static_cast<uint64_t>(t_depth); },
                                      [](uint64_t depth) { t_depth = static_cast<int64_t>(depth); }});
  return true;
}();

// Computations counted for forks only (ForkOnlyComputation); the exit hook
// does not wait for them.
std::atomic<int64_t> g_fork_only{0};

// Guarded by the interpreter lock; never destroyed, so usable while the
// process exits.
bool g_hook_registered = false;
std::vector<void (*)()>* g_exit_steps = new std::vector<void (*)()>();

void exit_hook() { stop_computations_for_exit(); }

// Registers the exit hook once; lock held.
void ensure_exit_hook() {
  if (g_hook_registered) return;
  g_hook_registered = true;
  // Py_AtExit fails only when its table is full; computations then go on
  // at exit as they would without the hook.
  Py_AtExit(exit_hook);
}

// Counts a computation of this thread; lock held. While a fork is in
// preparation the thread waits for it with the lock released, unless it is
// inside a computation already, prepares a fork itself (another library's
// fork hook calling in), or finalises the interpreter (no fork can happen
// then: the forking thread could never take the lock back). The fork may
// wait as long as another thread's computation lasts, so the thread that
// runs signal handlers looks for signals at the interrupt poll's period
// while it waits: a handler that raises (Ctrl-C) ends the call with
// kivo_common::Interrupted before it computes anything.
void enter_computation() {
  const bool pass = t_depth > 0 || forking_on_this_thread() || finalizing();
  if (!g_gate->try_enter(pass)) {
    const bool polls = on_first_thread();
    do {
      if (polls && PyErr_CheckSignals() != 0) throw kivo_common::Interrupted();
      PyThreadState* state = PyEval_SaveThread();
      if (polls) {
        g_gate->wait_until_open_for(kivo_common::InterruptScope::kDefaultPeriod);
      } else {
        g_gate->wait_until_open();
      }
      PyEval_RestoreThread(state);
    } while (!g_gate->try_enter(pass));
  }
  ++t_depth;
}

void leave_computation() noexcept {
  --t_depth;
  g_gate->leave();
}

[[noreturn]] void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

bool on_first_thread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

void add_exit_step(void (*step)()) { g_exit_steps->push_back(step); }

int64_t computations_in_flight() { return g_gate->in_flight(); }

kivo_common::ForkGate& computation_gate() { return *g_gate; }

int64_t computations_on_this_thread() { return t_depth; }

HeldLockComputation::HeldLockComputation() { enter_computation(); }

HeldLockComputation::~HeldLockComputation() { leave_computation(); }

ForkOnlyComputation::ForkOnlyComputation() { g_fork_only.fetch_add(1); }

ForkOnlyComputation::~ForkOnlyComputation() { g_fork_only.fetch_sub(1); }

void stop_computations_for_exit() noexcept {
  kivo_common::stop_every_call();
  // Each computation ends at its next interruption point (or when it
  // finishes), as promptly as for Ctrl-C. A fork-only computation is
  // counted by the gate before and after its own count, and none starts
  // now (that takes the lock, which no other thread gets any more), so the
  // difference never drops below the computations that are not fork-only.
  while (g_gate->in_flight() - g_fork_only.load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (void (*step)() : *g_exit_steps) step();
}

ReleasedLock::ReleasedLock() : state_(nullptr), polls_signals_(on_first_thread()), counted_(false) {
  ensure_exit_hook();
  enter_computation();
  counted_ = true;
  state_ = PyEval_SaveThread();
}

ReleasedLock::~ReleasedLock() { end_computation(); }

void ReleasedLock::end_computation() noexcept {
  if (!counted_) return;
  counted_ = false;
  leave_computation();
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
