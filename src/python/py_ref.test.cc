#include "python/py_ref.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include "python/py_test_python.h"

namespace kivo_python {
namespace {

class RefTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ensure_interpreter(); }
};

TEST_F(RefTest, DropsItsReferenceWithTheLock) {
  Ref list = Ref::steal(PyList_New(0));
  ASSERT_TRUE(list);
  {
    Ref other = Ref::borrow(list.get());
    EXPECT_EQ(Py_REFCNT(list.get()), 2);
    Ref moved = std::move(other);
    EXPECT_FALSE(other);
  }
  EXPECT_EQ(Py_REFCNT(list.get()), 1);
  Ref target = Ref::borrow(list.get());
  target = Ref::steal(PyList_New(0));  // the assignment drops the old one
  EXPECT_EQ(Py_REFCNT(list.get()), 1);
}

// What a thread that the interpreter ends during finalisation does: it
// unwinds through our frames without the lock. Its references stay put.
void* end_this_thread_holding(void* object) {
  PyGILState_STATE state = PyGILState_Ensure();
  Ref held = Ref::borrow(static_cast<PyObject*>(object));
  PyGILState_Release(state);
  pthread_exit(nullptr);
}

TEST_F(RefTest, LeavesItsReferenceWhenUnwoundWithoutTheLock) {
  Ref list = Ref::steal(PyList_New(0));
  ASSERT_TRUE(list);
  PyThreadState* saved = PyEval_SaveThread();
  {
    // Released without the lock, e.g. by an unwind.
    Ref held;
    {
      PyGILState_STATE state = PyGILState_Ensure();
      held = Ref::borrow(list.get());
      PyGILState_Release(state);
    }
  }
  PyEval_RestoreThread(saved);
  EXPECT_EQ(Py_REFCNT(list.get()), 2);
  Py_DECREF(list.get());

  // A thread ended by pthread_exit (a forced unwind) while it holds a Ref,
  // as the interpreter ends a daemon thread during finalisation.
  saved = PyEval_SaveThread();
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, end_this_thread_holding, list.get()), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  PyEval_RestoreThread(saved);
  EXPECT_EQ(Py_REFCNT(list.get()), 2);
  Py_DECREF(list.get());
}

}  // namespace
}  // namespace kivo_python
