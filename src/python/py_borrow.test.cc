/*
 * Tests BorrowFlag and its guards: readers share the flag and shut out writers, guards release on
 * scope exit, on reset and on move, and counts stay balanced under racing threads. Each test
 * starts the interpreter because a failed acquire sets a Python RuntimeError.
 */
#include "python/py_borrow.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "python/py_test_python.h"

namespace kivo_python {
namespace {

using testing::take_exception;

class BorrowTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ensure_interpreter(); }

  // Takes and clears the pending exception, so the next failed acquire is checked on its own.
  static void expect_runtime_error(const char* message) {
    auto raised = take_exception();
    EXPECT_EQ(raised.type, PyExc_RuntimeError);
    EXPECT_EQ(raised.message, message);
  }
};

TEST_F(BorrowTest, ReadersShareWritersExclude) {
  BorrowFlag flag;
  {
    SharedBorrow a, b;
    ASSERT_TRUE(a.acquire(flag));
    ASSERT_TRUE(b.acquire(flag));
    ExclusiveBorrow w;
    EXPECT_FALSE(w.acquire(flag));
    expect_runtime_error("Already borrowed");
  }
  {
    ExclusiveBorrow w;
    ASSERT_TRUE(w.acquire(flag));
    SharedBorrow r;
    EXPECT_FALSE(r.acquire(flag));
    expect_runtime_error("Already mutably borrowed");
    ExclusiveBorrow w2;
    EXPECT_FALSE(w2.acquire(flag));
    expect_runtime_error("Already borrowed");
  }
  // Everything was released by the guards.
  ExclusiveBorrow w;
  EXPECT_TRUE(w.acquire(flag));
}

TEST_F(BorrowTest, LastReaderReleasesTheFlag) {
  BorrowFlag flag;
  auto a = std::make_unique<SharedBorrow>();
  auto b = std::make_unique<SharedBorrow>();
  ASSERT_TRUE(a->acquire(flag));
  ASSERT_TRUE(b->acquire(flag));
  a.reset();
  EXPECT_FALSE(flag.try_exclusive());
  // The move leaves *b empty, so only `moved` still holds a reader count.
  SharedBorrow moved(std::move(*b));
  b.reset();  // the moved-from guard releases nothing
  EXPECT_FALSE(flag.try_exclusive());
  // Assigning an empty guard releases the reader that `moved` held.
  moved = SharedBorrow();
  EXPECT_TRUE(flag.try_exclusive());
  flag.release_exclusive();
}

TEST_F(BorrowTest, CountsStayExactUnderConcurrentReaders) {
  BorrowFlag flag;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        // Eight threads each run 10000 acquire/release pairs; a lost update would leave the count
        // nonzero and make try_exclusive fail below.
        if (flag.try_shared()) flag.release_shared();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(flag.try_exclusive());
  // While the flag is held exclusive, no reader can join.
  EXPECT_FALSE(flag.try_shared());
  flag.release_exclusive();
  EXPECT_TRUE(flag.try_shared());
  flag.release_shared();
}

}  // namespace
}  // namespace kivo_python
