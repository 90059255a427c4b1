#include "python/py_fork.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

#include "common/interrupt.h"
#include "common/result.h"
#include "common/stack.h"
#include "gpu/backend_cache.h"
#include "python/py_error.h"
#include "python/py_test_python.h"
#include "python/py_unlocked.h"

namespace kivo_python {
namespace {

class ForkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensure_interpreter();
    ASSERT_TRUE(install_fork_hooks());
  }
};

void wait_for(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::yield();
}

// Until a fork is being prepared, or `forked` (a fork that did not wait
// must not hang the test).
void wait_for_a_fork_in_preparation(const std::atomic<bool>& forked) {
  while (computation_gate().closers() == 0 && !forked.load()) std::this_thread::yield();
}

// Starts a Python thread whose computation (lock released) runs `body`
// and returns once that computation has begun (the thread does not touch
// `entered` after setting it). Call with the lock held.
template <class Body>
std::thread start_computing(Body body) {
  std::atomic<bool> entered{false};
  std::thread computing;
  Py_BEGIN_ALLOW_THREADS
  computing = std::thread([&entered, body] {
    PyGILState_STATE g = PyGILState_Ensure();
    call_unlocked([&] {
      entered.store(true);
      body();
      return 0;
    });
    PyGILState_Release(g);
  });
  wait_for(entered);
  Py_END_ALLOW_THREADS
  return computing;
}

// Joins a thread with the lock released (it may ask for the lock).
void join_unlocked(std::thread& t) {
  Py_BEGIN_ALLOW_THREADS
  t.join();
  Py_END_ALLOW_THREADS
}

// The exit status of a child, or -1 when it did not exit.
int exit_status(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// os.fork() through the interpreter, lock held: the pid, 0 in the child.
long python_fork() {
  Ref os = Ref::steal(PyImport_ImportModule("os"));
  Ref fork = Ref::steal(PyObject_GetAttrString(os.get(), "fork"));
  Ref pid = Ref::steal(PyObject_CallNoArgs(fork.get()));
  return pid ? PyLong_AsLong(pid.get()) : -1;
}

// A Python thread inside a computation that ends only once a fork is being
// prepared; the child reports whether it saw the end.
TEST_F(ForkTest, OsForkWaitsForTheComputationsOfOtherThreads) {
  std::atomic<bool> ended{false}, forked{false};
  std::thread computing = start_computing([&] {
    wait_for_a_fork_in_preparation(forked);
    ended.store(true);
  });
  const long pid = python_fork();
  if (pid == 0) _exit(ended.load() && computations_in_flight() == 0 ? 0 : 1);
  forked.store(true);
  join_unlocked(computing);
  EXPECT_EQ(exit_status(static_cast<pid_t>(pid)), 0);
  EXPECT_EQ(computation_gate().closers(), 0);
}

// A thread the interpreter does not run forks while a Python thread computes
// with the lock held.
TEST_F(ForkTest, AForkOfAnotherThreadWaitsForAComputationThatKeepsTheLock) {
  std::atomic<bool> entered{false}, ended{false}, forked{false};
  int status = -2;
  Py_BEGIN_ALLOW_THREADS
  std::thread computing([&] {
    PyGILState_STATE g = PyGILState_Ensure();
    {
      const HeldLockComputation computation;
      entered.store(true);
      wait_for_a_fork_in_preparation(forked);
      ended.store(true);
    }
    PyGILState_Release(g);
  });
  std::thread forking([&] {
    wait_for(entered);
    const pid_t pid = fork();
    if (pid == 0) _exit(ended.load() ? 0 : 1);
    forked.store(true);
    status = exit_status(pid);
  });
  forking.join();
  computing.join();
  Py_END_ALLOW_THREADS
  EXPECT_EQ(status, 0);
  EXPECT_EQ(computations_in_flight(), 0);
}

// A thread that holds the lock and forks directly (as CPython's fork and
// exec of a subprocess does) must not wait for a computation that may need
// the lock: here one that ends only after that fork.
TEST_F(ForkTest, AForkWithTheLockHeldAndNoHookDoesNotWait) {
  std::atomic<bool> forked{false};
  std::thread computing = start_computing([&] { wait_for(forked); });
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  forked.store(true);
  join_unlocked(computing);
  EXPECT_EQ(exit_status(pid), 0);
  EXPECT_EQ(computations_in_flight(), 0);
}

// Work of a computation that runs on a stack of its own (the GPU device
// creation) forks, as a driver may: that thread works inside its caller's
// computation, so its fork does not wait for the caller, who waits for it.
TEST_F(ForkTest, AForkFromWorkOnAStackOfItsOwnDoesNotWaitForItsCaller) {
  int status = -2;
  std::atomic<bool> done{false};
  std::thread computing = start_computing([&] {
    kivo_common::run_on_new_stack(
        size_t{1} << 20,
        [&] {
          const pid_t pid = fork();
          if (pid == 0) _exit(5);
          status = exit_status(pid);
        },
        nullptr);
    done.store(true);
  });
  for (int i = 0; i < 300 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!done.load()) {
    ADD_FAILURE() << "the fork waited for the computation of the thread that waits for it";
    std::_Exit(1);  // nothing ends that wait
  }
  join_unlocked(computing);
  EXPECT_EQ(status, 5);
  EXPECT_EQ(computations_in_flight(), 0);
  EXPECT_EQ(computation_gate().closers(), 0);
}

// The GPU driver forks while it creates a device for a backend cache, and
// a second first caller of that cache waits for the cache's lock inside a
// computation: the driver's fork does not wait for that computation (its
// child executes a program at once), so the creation ends and both callers
// get the engine.
TEST_F(ForkTest, TheGpuDriversForkDuringDeviceCreationDoesNotWait) {
  struct Engine {
    int status;
  };
  kivo_gpu::BackendCache<Engine> cache("statevector");
  auto create = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the second caller waits meanwhile
    const pid_t pid = fork();
    if (pid == 0) _exit(6);
    return kivo_common::Result<std::shared_ptr<Engine>, kivo_gpu::GpuError>(
        std::make_shared<Engine>(Engine{exit_status(pid)}));
  };
  std::shared_ptr<Engine> got[2];
  std::atomic<int> done{0};
  std::thread first = start_computing([&] {
    got[0] = cache.get_or_create(create).value();
    done.fetch_add(1);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::thread second = start_computing([&] {
    got[1] = cache.get_or_create(create).value();
    done.fetch_add(1);
  });
  for (int i = 0; i < 300 && done.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (done.load() < 2) {
    ADD_FAILURE() << "the driver's fork waited for a computation that waits for it";
    std::_Exit(1);  // nothing ends that wait
  }
  join_unlocked(first);
  join_unlocked(second);
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0]->status, 6);
  EXPECT_EQ(computations_in_flight(), 0);
  EXPECT_EQ(computation_gate().closers(), 0);
}

// A signal handler run by the interrupt poll forks from inside the
// computation, while another thread's computation goes on until that fork
// is being prepared.
TEST_F(ForkTest, ASignalHandlerForksFromInsideItsComputation) {
  ASSERT_EQ(PyRun_SimpleString("import os, signal\n"
                               "forked = []\n"
                               "def _fork(s, f):\n"
                               "    pid = os.fork()\n"
                               "    if pid == 0:\n"
                               "        os._exit(7)\n"
                               "    forked.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))\n"
                               "signal.signal(signal.SIGINT, _fork)\n"),
            0);
  std::atomic<bool> ended{false}, handled{false};
  std::thread other = start_computing([&] {
    wait_for_a_fork_in_preparation(handled);
    ended.store(true);
  });
  const int64_t seen = call_unlocked([&] {
    std::raise(SIGINT);
    // The first poll runs the handler; a second one comes after it.
    while (kivo_common::current_interrupt_scope()->polls() < 2) kivo_common::interruption_point();
    handled.store(true);
    while (!ended.load()) kivo_common::interruption_point();
    return computations_on_this_thread();
  });
  join_unlocked(other);
  EXPECT_EQ(seen, 1);
  EXPECT_FALSE(PyErr_Occurred());
  ASSERT_EQ(PyRun_SimpleString("assert forked == [7], forked\n"
                               "signal.signal(signal.SIGINT, signal.default_int_handler)\n"),
            0);
  EXPECT_EQ(computations_in_flight(), 0);
  EXPECT_EQ(computation_gate().closers(), 0);
}

// A call on the main thread waits at the gate while another thread
// prepares a fork that waits for a long computation: Ctrl-C ends the call
// there (with the handler's exception) before it computes.
TEST_F(ForkTest, CtrlCEndsACallWaitingForAFork) {
  ASSERT_EQ(PyRun_SimpleString("import signal\n"
                               "signal.signal(signal.SIGINT, signal.default_int_handler)\n"),
            0);
  std::atomic<bool> release{false};
  std::thread computing = start_computing([&] { wait_for(release); });
  std::thread forking([] {
    computation_gate().close_for_fork(0);  // waits for `computing`
    computation_gate().open_after_fork();
  });
  while (computation_gate().closers() == 0) std::this_thread::yield();
  // Ends the long computation if the call below does not return by itself
  // (a subprocess-style bound: the assertions tell what happened).
  std::thread bound([&] {
    for (int i = 0; i < 600 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release.store(true);
  });
  std::raise(SIGINT);
  bool computed = false;
  PyObject* out = guard([&]() -> PyObject* {
    call_unlocked([&] {
      computed = true;
      return 0;
    });
    Py_RETURN_NONE;
  });
  const bool interrupted = out == nullptr && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
  const bool released_by_bound = release.exchange(true);
  PyErr_Clear();
  Py_XDECREF(out);
  Py_BEGIN_ALLOW_THREADS
  bound.join();
  forking.join();
  Py_END_ALLOW_THREADS
  join_unlocked(computing);
  EXPECT_TRUE(interrupted);
  EXPECT_FALSE(computed);
  EXPECT_FALSE(released_by_bound);
  EXPECT_EQ(computations_in_flight(), 0);
  EXPECT_EQ(computation_gate().closers(), 0);
}

}  // namespace
}  // namespace kivo_python
