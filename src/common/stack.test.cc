#include "common/stack.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <ucontext.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace kivo_common {
namespace {

void on_thread(size_t stack_bytes, const std::function<void()>& f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t t;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// stack_room() below `levels` more frames of at least 1 KiB each.
__attribute__((noinline)) size_t room_below(int levels) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(levels);
  const size_t room = levels == 0 ? stack_room() : room_below(levels - 1);
  pad[1] = pad[0];
  return room;
}

TEST(StackRoom, ShrinksWithTheFramesOfTheThread) {
  for (size_t size : {size_t{128} << 10, size_t{512} << 10, size_t{4} << 20}) {
    size_t top = 0, deeper = 0;
    on_thread(size, [&] {
      top = stack_room();
      deeper = room_below(32);
    });
    // The thread's descriptor and start-up frames take a little of it (the
    // C library may give a thread a larger stack it kept from another).
    EXPECT_GT(top, size / 2) << size;
    EXPECT_LT(top, SIZE_MAX);
    EXPECT_GE(top - deeper, 32u * 1024);
    EXPECT_LT(top - deeper, 96u * 1024);
  }
  const size_t main_top = stack_room();
  EXPECT_GT(main_top, size_t{64} << 10);
  EXPECT_LT(main_top, SIZE_MAX);
  EXPECT_GE(main_top - room_below(8), 8u * 1024);
}

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer does not follow switched stacks
ucontext_t g_main_context, g_other_context;
size_t g_room_elsewhere = 0;

void report_room() { g_room_elsewhere = stack_room(); }

TEST(StackRoom, IsUnknownOnAStackOfTheCallersMaking) {
  std::vector<char> stack(256 << 10);
  ASSERT_EQ(getcontext(&g_other_context), 0);
  g_other_context.uc_stack.ss_sp = stack.data();
  g_other_context.uc_stack.ss_size = stack.size();
  g_other_context.uc_link = &g_main_context;
  makecontext(&g_other_context, report_room, 0);
  stack_room();  // the thread's bounds are read before the switch
  ASSERT_EQ(swapcontext(&g_main_context, &g_other_context), 0);
  EXPECT_EQ(g_room_elsewhere, SIZE_MAX);
}
#endif

}  // namespace
}  // namespace kivo_common
