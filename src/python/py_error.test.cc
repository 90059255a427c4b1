/*
 * Tests how guard maps C++ exceptions to Python exceptions on an initialised interpreter. Each
 * case reads back the raised type and message through take_exception.
 */
#include "python/py_error.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "python/py_test_python.h"

namespace kivo_python {
namespace {

using testing::take_exception;

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ensure_interpreter(); }
};

TEST_F(GuardTest, PassesResultsThrough) {
  PyObject* r = guard([] { return PyLong_FromLong(7); });
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(PyLong_AsLong(r), 7);
  Py_DECREF(r);
  // guard<int> returns the body's result when nothing throws. The -1 error value is used only on
  // failure.
  EXPECT_EQ(guard<int>(-1, [] { return 3; }), 3);
  EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(GuardTest, FatalErrorBecomesTheInternalErrorType) {
  PyObject* r = guard([]() -> PyObject* { kivo_common::fatal("큐비트 인덱스 5가 범위를 벗어남"); });
  EXPECT_EQ(r, nullptr);
  auto raised = take_exception();
  ASSERT_NE(raised.type, nullptr);
  EXPECT_EQ(raised.type, internal_error_type());
  EXPECT_EQ(raised.message, "큐비트 인덱스 5가 범위를 벗어남");
  // Derived directly from BaseException: `except Exception` does not catch it.
  auto* type = reinterpret_cast<PyTypeObject*>(internal_error_type());
  EXPECT_EQ(type->tp_base, reinterpret_cast<PyTypeObject*>(PyExc_BaseException));
  EXPECT_FALSE(PyObject_IsSubclass(internal_error_type(), PyExc_Exception));
}

TEST_F(GuardTest, TypeIsCreatedOnce) {
  EXPECT_EQ(internal_error_type(), internal_error_type());
}

TEST_F(GuardTest, OtherExceptions) {
  struct Case {
    void (*thrower)();
    PyObject* expected_type;
    const char* message;
  };
  const Case cases[] = {
      {[] { throw std::bad_alloc(); }, PyExc_MemoryError,
       "메모리를 할당할 수 없습니다 (std::bad_alloc)"},
      {[] { kivo_common::allocation_failure("상태 버퍼", 1024); }, PyExc_MemoryError,
       "상태 버퍼 에 필요한 1024 bytes 메모리를 할당할 수 없습니다"},
      {[] { kivo_common::user_error("측정 불가: probe"); }, PyExc_ValueError, "측정 불가: probe"},
      // What std::vector throws for a length beyond max_size().
      {[] {
         // volatile keeps the compiler from folding the size away. Half of SIZE_MAX ints exceeds
         // max_size, so the constructor throws std::length_error instead of trying to allocate.
         volatile size_t huge = static_cast<size_t>(-1) / 2;
         std::vector<int> v(huge);
       },
       PyExc_MemoryError,
       "메모리를 할당할 수 없습니다 (std::length_error: cannot create std::vector larger than max_size())"},
      {[] { throw std::out_of_range("vector::at"); }, nullptr, "vector::at"},
      {[] { throw 42; }, nullptr, "unknown C++ exception"},
  };
  // Every case must return guard's error value -1, not the body's 0. That proves the exception was
  // caught rather than passed through.
  for (const Case& c : cases) {
    int r = guard<int>(-1, [&] {
      c.thrower();
      return 0;
    });
    EXPECT_EQ(r, -1);
    auto raised = take_exception();
    // A null expected type stands for the internal-error type. That covers std::out_of_range,
    // which falls to the std::exception branch, and the thrown int, which falls to the catch-all.
    PyObject* want = c.expected_type != nullptr ? c.expected_type : internal_error_type();
    EXPECT_EQ(raised.type, want) << c.message;
    EXPECT_EQ(raised.message, c.message);
  }
}

TEST_F(GuardTest, InvalidUtf8InMessagesIsReplacedNotLost) {
  guard([]() -> PyObject* { kivo_common::fatal("bad \xff byte"); });
  auto raised = take_exception();
  EXPECT_EQ(raised.type, internal_error_type());
  // 0xFF is never valid UTF-8, so "replace" turns it into U+FFFD, encoded as EF BF BD. The rest of
  // the message survives.
  EXPECT_EQ(raised.message, "bad \xef\xbf\xbd byte");
}

}  // namespace
}  // namespace kivo_python
