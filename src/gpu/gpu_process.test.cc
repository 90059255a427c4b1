#include "gpu/gpu_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "gpu/backend_cache.h"

namespace kivo_gpu {
namespace {

using namespace std::chrono_literals;

// Runs `child` in a forked process and returns its exit status (the child
// ends with _exit, so nothing of the test binary runs twice). A child that
// does not finish within the time-out is killed and reported as -1.
int in_child(const std::function<int()>& child, std::chrono::seconds timeout = 30s) {
  const pid_t pid = fork();
  if (pid == 0) _exit(child());
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

struct Engine {
  int id;
};
using Res = BackendCache<Engine>::Res;

TEST(GpuProcess, ForkedChildRefusesWithoutTouchingTheParentsLock) {
  note_gpu_use();
  EXPECT_FALSE(gpu_forked_child());
  // A thread of the parent is inside the cache's creation, holding its
  // lock, when the process forks.
  BackendCache<Engine> cache("statevector");
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, release = false;
  std::thread creator([&] {
    auto r = cache.get_or_create([&] {
      std::unique_lock<std::mutex> lock(m);
      inside = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return Res(std::make_shared<Engine>(Engine{1}));
    });
    EXPECT_TRUE(r);
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return inside; });
  }
  const int status = in_child([&] {
    if (!gpu_forked_child()) return 10;
    auto r = cache.get_or_create([] { return Res(std::make_shared<Engine>(Engine{2})); });
    if (r || !(r.error() == forked_child_error())) return 11;
    return 0;
  });
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  creator.join();
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(gpu_forked_child());  // the parent is not a child
  const std::string text = forked_child_error().display();
  EXPECT_EQ(text.rfind("지원되지 않음: ", 0), 0u);
  EXPECT_NE(text.find("fork"), std::string::npos);
  EXPECT_NE(text.find("'spawn'"), std::string::npos);
}

// Stands for the exit handlers a driver registers: in a forked child they
// would wait for threads it does not have (here: end with another status).
std::atomic<bool> g_stand_in_child{false};
void inherited_driver_handler() {
  if (g_stand_in_child.load()) _exit(77);
}

TEST(GpuProcess, ForkedChildEndsBeforeTheExitHandlersItInherited) {
  note_gpu_use();
  static const bool registered = [] { return std::atexit(inherited_driver_handler) == 0; }();
  ASSERT_TRUE(registered);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    g_stand_in_child.store(true);
    if (!gpu_forked_child()) _exit(10);
    dup2(out[1], STDOUT_FILENO);  // a pipe: stdout is fully buffered
    close(out[0]);
    close(out[1]);
    close_gpu_for_exit();
    close_gpu_for_exit();  // a second close adds nothing
    std::printf("flushed at exit");
    std::exit(3);  // the status the handler keeps
  }
  close(out[1]);
  std::string printed;
  char buf[64];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) printed.append(buf, size_t(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(printed, "flushed at exit");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_FALSE(gpu_closed_for_exit());  // the parent's library stays open
}

// The closing, run in a fresh copy of the test binary (a death test that
// re-executes it), so the closed library outlives neither this test nor
// another test's GPU use: it exits with 0 when everything held.
int close_with_a_call_in_flight() {
  note_gpu_use();
  if (library_calls_in_flight() != 0) return 10;
  std::atomic<int> entered{0}, finished{0};
  std::thread([&] {
    for (;;) {
      const LibraryCall call;  // parks for good once closed
      entered.fetch_add(1);
      // The first call lasts until the closing has begun, and a while more.
      while (!gpu_closed_for_exit()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);
      finished.fetch_add(1);
    }
  }).detach();
  while (entered.load() < 1) std::this_thread::sleep_for(1ms);
  close_gpu_for_exit();
  // The call in flight has left; no other starts.
  if (finished.load() != 1 || library_calls_in_flight() != 0) return 11;
  std::this_thread::sleep_for(100ms);
  if (entered.load() != 1 || library_calls_in_flight() != 0) return 12;
  close_gpu_for_exit();  // a second close returns at once
  return 0;
}

TEST(GpuProcess, ClosingWaitsForCallsInFlightAndKeepsLaterOnesOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(close_with_a_call_in_flight()), ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(gpu_closed_for_exit());
}

}  // namespace
}  // namespace kivo_gpu
