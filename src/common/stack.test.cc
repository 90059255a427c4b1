/*
 * Tests stack_room on threads of several sizes, on the main thread and on a stack switched to with
 * ucontext. Tests run_on_new_stack for deep recursion started from a small thread, for unmapping
 * its stack, for rethrowing the body's exception, and for carrying over the caller's signal mask,
 * quiet flag and registered state. A child process under an address-space limit checks the failure
 * report. The thread and child-process helpers come from the testing namespace.
 */
#include "common/stack.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/test_process.h"

namespace kivo_common {
namespace {

using testing::kSmallThread;

// stack_room() below `levels` more frames of at least 1 KiB each.
__attribute__((noinline)) size_t room_below(int levels) {
  // The volatile pad keeps the 1 KiB frame from being optimised away, and the write after the
  // recursive call keeps it live across that call.
  volatile char pad[1024];
  pad[0] = static_cast<char>(levels);
  const size_t room = levels == 0 ? stack_room() : room_below(levels - 1);
  pad[1] = pad[0];
  return room;
}

TEST(StackRoom, ShrinksWithTheFramesOfTheThread) {
  for (size_t size : {size_t{128} << 10, size_t{512} << 10, size_t{4} << 20}) {
    size_t top = 0, deeper = 0;
    ASSERT_TRUE(testing::on_thread(size, [&] {
      top = stack_room();
      deeper = room_below(32);
    }));
    // The thread's descriptor and start-up frames take a little of it (the
    // C library may give a thread a larger stack it kept from another).
    EXPECT_GT(top, size / 2) << size;
    EXPECT_LT(top, SIZE_MAX);
    // 32 frames of at least 1 KiB each use at least 32 KiB; the upper bound leaves room for frame
    // overhead.
    EXPECT_GE(top - deeper, 32u * 1024);
    EXPECT_LT(top - deeper, 96u * 1024);
  }
  const size_t main_top = stack_room();
  EXPECT_GT(main_top, size_t{64} << 10);
  EXPECT_LT(main_top, SIZE_MAX);
  EXPECT_GE(main_top - room_below(8), 8u * 1024);
}

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer does not follow switched stacks
// Globals, because makecontext starts report_room with no arguments.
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
  // The bounds are cached from the thread's real stack first; on the vector's memory the frame
  // then lies outside them, so stack_room gives SIZE_MAX.
  stack_room();  // the thread's bounds are read before the switch
  ASSERT_EQ(swapcontext(&g_main_context, &g_other_context), 0);
  EXPECT_EQ(g_room_elsewhere, SIZE_MAX);
}
#endif

// Recursion of `levels` frames of at least 4 KiB each; their sum.
__attribute__((noinline)) int deep(int levels) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(levels);
  const int below = levels == 0 ? 0 : deep(levels - 1);
  // The sum wraps each level through char, and the loop at the end of the caller's test repeats
  // the same truncation.
  return below + pad[0];
}

TEST(RunOnNewStack, GivesASmallThreadsWorkAnOrdinaryStack) {
  size_t room = 0;
  int sum = -1;
  const void* frame = nullptr;
  bool ran = false;
  std::string why = "untouched";
  ASSERT_TRUE(testing::on_thread(kSmallThread, [&] {
    ran = run_on_new_stack(
        kOrdinaryStack,
        [&] {
          room = stack_room();
          frame = __builtin_frame_address(0);
          // 1025 frames of 4 KiB or more, far more than kSmallThread holds.
          sum = deep(1024);  // 4 MiB and more: far beyond the caller's stack
        },
        &why);
  }));
  ASSERT_TRUE(ran) << why;
  EXPECT_EQ(why, "untouched");
  // Only the new thread's start-up frames come off the 8 MiB.
  EXPECT_GT(room, kOrdinaryStack - (size_t{64} << 10));
  EXPECT_LE(room, kOrdinaryStack);
  int expected = 0;
  for (int level = 0; level <= 1024; ++level) expected += static_cast<char>(level);
  EXPECT_EQ(sum, expected);
  // The stack was unmapped when the call returned.
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  unsigned char resident = 0;
  // mincore fails with ENOMEM on an unmapped range; the page tested holds the body's frame on the
  // freed stack.
  EXPECT_EQ(mincore(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(frame) / page * page), page, &resident), -1);
  EXPECT_EQ(errno, ENOMEM);
}

TEST(RunOnNewStack, RethrowsTheBodysExceptionAndKeepsTheCallersSignalMask) {
  sigset_t usr1, before, inside;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigemptyset(&inside);
  // The previous mask is saved so that it can be restored after the call.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
  std::string why;
  EXPECT_THROW(run_on_new_stack(
                   size_t{1} << 20,
                   [&] {
                     pthread_sigmask(SIG_BLOCK, nullptr, &inside);
                     throw std::runtime_error("from the body");
                   },
                   &why),
               std::runtime_error);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  EXPECT_EQ(sigismember(&inside, SIGUSR1), 1);
  // Signals other than SIGUSR1 keep the caller's earlier state on the new thread.
  EXPECT_EQ(sigismember(&inside, SIGINT), sigismember(&before, SIGINT));
}

// A kind of thread-local state the started threads take over.
thread_local uint64_t t_test_state = 0;
// Registered during static initialisation, as inherit_on_new_stacks requires.
const bool g_test_state_inherited = [] {
  inherit_on_new_stacks({[] { return t_test_state; }, [](uint64_t v) { t_test_state = v; }});
  return true;
}();

TEST(RunOnNewStack, TheThreadTakesOverItsCallersThreadState) {
  ASSERT_TRUE(g_test_state_inherited);
  for (bool quiet : {true, false}) {
    set_fatal_reports_quiet(quiet);
    t_test_state = quiet ? 7 : 11;
    // Starts at the opposite value, so a body that never ran fails the check.
    bool seen_quiet = !quiet;
    uint64_t seen_state = 0;
    ASSERT_TRUE(run_on_new_stack(
        size_t{1} << 20,
        [&] {
          seen_quiet = fatal_reports_quiet();
          seen_state = t_test_state;
        },
        nullptr));
    EXPECT_EQ(seen_quiet, quiet);
    EXPECT_EQ(seen_state, quiet ? 7u : 11u);
  }
  t_test_state = 0;
}

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer reserves far more address space than any limit here
TEST(RunOnNewStack, SaysWhyWhenNoStackCanBeMapped) {
  const int status = testing::in_child([] {
    const rlim_t used = testing::status_bytes("VmSize");
    // The address space is capped at the current size plus 2 MiB, so an 8 MiB stack cannot be
    // mapped; this runs in a child so the test process keeps its limit, and return codes 3 to 6
    // name the check that failed.
    const rlimit limit{used + (rlim_t{2} << 20), used + (rlim_t{2} << 20)};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 3;
    std::string why;
    bool ran = false;
    if (run_on_new_stack(kOrdinaryStack, [&] { ran = true; }, &why)) return 4;
    if (ran) return 5;
    // rfind at position 0 tests that why starts with "mmap: ".
    if (why.rfind("mmap: ", 0) != 0) return 6;
    return 0;
  });
  EXPECT_EQ(status, 0);
}
#endif

}  // namespace
}  // namespace kivo_common
