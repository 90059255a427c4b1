/*
 * Tests call_unlocked against a live interpreter. Each test starts with SIGINT on Python's default
 * handler and a fresh `hits` list in __main__ that custom handlers append to. Computations loop
 * over interruption points until an exception stops them. The checks then look at what guard
 * returns and which Python exception is left set. The exit-hook test runs in a re-executed copy of
 * the binary, because stop_computations_for_exit cannot be undone.
 */
#include "python/py_unlocked.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "common/interrupt.h"
#include "python/py_error.h"
#include "python/py_test_python.h"

namespace kivo_python {
namespace {

using kivo_common::current_interrupt_scope;
using kivo_common::interruption_point;
using testing::take_exception;

class UnlockedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensure_interpreter();
    // Resets the handler here as well as in TearDown, so a test that installs its own handler
    // cannot leak it into the next test.
    ASSERT_EQ(PyRun_SimpleString("import signal\n"
                                 "hits = []\n"
                                 "signal.signal(signal.SIGINT, signal.default_int_handler)\n"),
              0);
  }
  void TearDown() override {
    ASSERT_EQ(PyRun_SimpleString("signal.signal(signal.SIGINT, signal.default_int_handler)\n"), 0);
  }

  // Returns -1 when __main__ has no `hits`. PyObject_GetAttrString hands back a new reference,
  // which is why the list is released with Py_XDECREF.
  static long hits() {
    PyObject* main = PyImport_AddModule("__main__");
    PyObject* list = PyObject_GetAttrString(main, "hits");
    const long n = list != nullptr ? static_cast<long>(PyList_Size(list)) : -1;
    Py_XDECREF(list);
    return n;
  }
};

// Loops over interruption points until stopped; returns how many it passed.
long spin_until_stopped() {
  // The loop has no exit of its own: the only way out is an exception thrown by
  // interruption_point. The long return type only gives call_unlocked a result type.
  long passed = 0;
  for (;;) {
    interruption_point();
    ++passed;
  }
}

TEST_F(UnlockedTest, DefaultHandlerStopsTheComputationWithKeyboardInterrupt) {
  bool scoped = false;
  PyObject* r = guard([&]() -> PyObject* {
    call_unlocked([&] {
      scoped = current_interrupt_scope() != nullptr;
      std::raise(SIGINT);  // Python's C handler only records it
      // The signal is already pending, so the scope's first poll runs the handler and the
      // following interruption point throws.
      return spin_until_stopped();
    });
    return Py_NewRef(Py_None);
  });
  EXPECT_TRUE(scoped);
  EXPECT_EQ(r, nullptr);
  auto raised = take_exception();
  EXPECT_EQ(raised.type, PyExc_KeyboardInterrupt);
  // Leaving call_unlocked closes the scope, so no scope remains on this thread.
  EXPECT_EQ(current_interrupt_scope(), nullptr);
}

TEST_F(UnlockedTest, HandlerThatReturnsLetsTheComputationGoOn) {
  ASSERT_EQ(PyRun_SimpleString("signal.signal(signal.SIGINT, lambda s, f: hits.append(s))\n"), 0);
  const long before = hits();
  const long polled = call_unlocked([] {
    std::raise(SIGINT);
    // Keep passing points until a few polls have run the handler's check.
    while (current_interrupt_scope()->polls() < 3) interruption_point();
    return static_cast<long>(current_interrupt_scope()->polls());
  });
  // The loop stops as soon as the third poll has run, so exactly 3 polls are seen.
  EXPECT_EQ(polled, 3);
  EXPECT_FALSE(PyErr_Occurred());
  // Three polls ran but the handler was called once: only one SIGINT was raised, so only the first
  // signal check finds it pending.
  EXPECT_EQ(hits(), before + 1);
}

TEST_F(UnlockedTest, TheHandlersOwnExceptionIsTheResult) {
  ASSERT_EQ(PyRun_SimpleString("def _raise(s, f):\n"
                               "    raise ValueError('stopped by handler')\n"
                               "signal.signal(signal.SIGINT, _raise)\n"),
            0);
  PyObject* r = guard([&]() -> PyObject* {
    call_unlocked([] {
      std::raise(SIGINT);
      return spin_until_stopped();
    });
    return Py_NewRef(Py_None);
  });
  EXPECT_EQ(r, nullptr);
  auto raised = take_exception();
  EXPECT_EQ(raised.type, PyExc_ValueError);
  // The handler's ValueError and its message are the call's result, not a KeyboardInterrupt.
  EXPECT_EQ(raised.message, "stopped by handler");
}

TEST_F(UnlockedTest, OtherThreadsRunWithoutAScope) {
  bool scoped = true;
  long value = 0;
  // The main thread must release the lock before joining. Otherwise the worker would block in
  // PyGILState_Ensure while main waits in join, and neither could go on.
  Py_BEGIN_ALLOW_THREADS
  std::thread([&] {
    PyGILState_STATE g = PyGILState_Ensure();
    value = call_unlocked([&] {
      scoped = current_interrupt_scope() != nullptr;
      for (int i = 0; i < 1000; ++i) interruption_point();
      return 7L;
    });
    PyGILState_Release(g);
  }).join();
  Py_END_ALLOW_THREADS
  EXPECT_FALSE(scoped);
  // The worker is not the first thread, so it gets no scope, and its 1000 points pass without
  // throwing.
  EXPECT_EQ(value, 7);
}

TEST_F(UnlockedTest, ComputationsAreCountedWhileTheyRun) {
  const int64_t before = computations_in_flight();
  // Inside the computation the count includes the computation itself.
  EXPECT_EQ(call_unlocked([] { return computations_in_flight(); }), before + 1);
  EXPECT_EQ(computations_in_flight(), before);
  PyObject* r = guard([&]() -> PyObject* {
    // A C++ exception still uncounts the computation, because reacquire runs before the exception
    // is rethrown.
    call_unlocked([]() -> int { throw std::runtime_error("failed inside"); });
    return Py_NewRef(Py_None);
  });
  EXPECT_EQ(r, nullptr);
  take_exception();
  EXPECT_EQ(computations_in_flight(), before);
}

// The exit hook's work, in a fresh copy of the test binary (a death test that
// re-executes it), since it cannot be undone: exits with 0 when it stopped a
// computation that would never end on its own, waited for it, and only then
// ran its steps.
std::atomic<int64_t> g_left_at_step{-1};
// Records the count at the moment the step runs; 0 shows the hook waited for every computation to
// end.
void record_step() { g_left_at_step.store(computations_in_flight()); }

// Exit codes: 12 means the hook did not return within the bound. 10 means the step saw a
// computation still counted, or never ran and left -1. 11 means the worker's call did not end with
// a Python exception set.
int stop_for_exit() {
  testing::ensure_interpreter();
  add_exit_step(&record_step);
  std::atomic<bool> raised{false};
  int code = 0;
  Py_BEGIN_ALLOW_THREADS
  std::thread worker([&] {
    PyGILState_STATE g = PyGILState_Ensure();
    PyObject* r = guard([&]() -> PyObject* {
      call_unlocked(spin_until_stopped);
      return Py_NewRef(Py_None);
    });
    raised.store(r == nullptr && PyErr_Occurred() != nullptr);
    PyErr_Clear();
    PyGILState_Release(g);
  });
  while (computations_in_flight() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> stopped{false};
  // Runs the hook on a detached thread, so the bounded wait below can notice a hang instead of
  // blocking.
  std::thread([&] {
    stop_computations_for_exit();
    stopped.store(true);
  }).detach();
  // A bound far beyond the moment this takes: a computation that goes on
  // fails the test instead of hanging it.
  for (int i = 0; i < 30000 && !stopped.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // _exit ends the child without joining a worker that may still be spinning.
  if (!stopped.load()) _exit(12);
  if (g_left_at_step.load() != 0) code = 10;
  // The join happens while the lock is released, since the worker must take the lock back to
  // finish.
  worker.join();
  if (code == 0 && !raised.load()) code = 11;
  Py_END_ALLOW_THREADS
  return code;
}

TEST_F(UnlockedTest, ExitStopsComputationsBeforeItsSteps) {
  // The threadsafe style re-executes the binary for the child, so the hook's irreversible stop
  // only affects that child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(stop_for_exit()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kivo_python
