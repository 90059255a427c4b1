#include "python/py_unlocked.h"

#include <gtest/gtest.h>

#include <csignal>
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
    ASSERT_EQ(PyRun_SimpleString("import signal\n"
                                 "hits = []\n"
                                 "signal.signal(signal.SIGINT, signal.default_int_handler)\n"),
              0);
  }
  void TearDown() override {
    ASSERT_EQ(PyRun_SimpleString("signal.signal(signal.SIGINT, signal.default_int_handler)\n"), 0);
  }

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
      return spin_until_stopped();
    });
    return Py_NewRef(Py_None);
  });
  EXPECT_TRUE(scoped);
  EXPECT_EQ(r, nullptr);
  auto raised = take_exception();
  EXPECT_EQ(raised.type, PyExc_KeyboardInterrupt);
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
  EXPECT_EQ(polled, 3);
  EXPECT_FALSE(PyErr_Occurred());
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
  EXPECT_EQ(raised.message, "stopped by handler");
}

TEST_F(UnlockedTest, OtherThreadsRunWithoutAScope) {
  bool scoped = true;
  long value = 0;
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
  EXPECT_EQ(value, 7);
}

}  // namespace
}  // namespace kivo_python
