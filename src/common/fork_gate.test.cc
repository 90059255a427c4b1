#include "common/fork_gate.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

using kivo_common::ForkGate;

void wait_for(const std::function<bool()>& ready) {
  while (!ready()) std::this_thread::yield();
}

TEST(ForkGate, CloseWaitsForTheComputationsOfOtherThreads) {
  ForkGate gate;
  std::atomic<bool> ended{false}, closed{false};
  std::thread computation([&] {
    gate.enter(false);
    // Ends only once the fork is being prepared, so the close below must
    // wait for it (or once the close has returned: then it did not).
    wait_for([&] { return gate.closers() == 1 || closed.load(); });
    ended.store(true);
    gate.leave();
  });
  wait_for([&] { return gate.in_flight() == 1; });
  gate.close_for_fork(0);
  EXPECT_TRUE(ended.load());
  closed.store(true);
  EXPECT_EQ(gate.in_flight(), 0);
  gate.open_after_fork();
  computation.join();
}

TEST(ForkGate, NoComputationStartsWhileAForkIsPrepared) {
  ForkGate gate;
  gate.close_for_fork(0);
  EXPECT_FALSE(gate.try_enter(false));
  EXPECT_EQ(gate.in_flight(), 0);
  // A thread inside a computation already goes on.
  EXPECT_TRUE(gate.try_enter(true));
  gate.leave();

  std::atomic<bool> opened{false};
  std::atomic<bool> saw_open{false};
  std::thread waiting([&] {
    gate.enter(false);
    saw_open.store(opened.load());
    gate.leave();
  });
  std::thread waiting_only([&] { gate.wait_until_open(); });
  opened.store(true);
  gate.open_after_fork();
  waiting.join();
  waiting_only.join();
  EXPECT_TRUE(saw_open.load());
  EXPECT_TRUE(gate.try_enter(false));
  gate.leave();
  EXPECT_EQ(gate.in_flight(), 0);
}

TEST(ForkGate, ABoundedWaitSaysWhetherTheGateOpened) {
  ForkGate gate;
  EXPECT_TRUE(gate.wait_until_open_for(std::chrono::hours(1)));  // open: no wait
  gate.close_for_fork(0);
  EXPECT_FALSE(gate.wait_until_open_for(std::chrono::milliseconds(1)));
  EXPECT_FALSE(gate.wait_until_open_for(std::chrono::nanoseconds(-1)));
  std::atomic<bool> opened{false};
  std::thread waiting([&] {
    // Bounded by an hour: it returns once the gate opens.
    opened.store(gate.wait_until_open_for(std::chrono::hours(1)));
  });
  gate.open_after_fork();
  waiting.join();
  EXPECT_TRUE(opened.load());
}

TEST(ForkGate, AForkFromInsideAComputationDoesNotWaitForItself) {
  ForkGate gate;
  gate.enter(false);
  gate.enter(true);
  gate.close_for_fork(2);
  EXPECT_EQ(gate.in_flight(), 2);
  gate.open_after_fork();
  gate.leave();
  gate.leave();
  EXPECT_EQ(gate.in_flight(), 0);
}

TEST(ForkGate, ForksPreparedAtOnceEachWaitForTheOthersComputations) {
  // One thread forks from inside its own computation; another forks from
  // outside any: the latter waits until the former's computation ends,
  // which it does after its own fork.
  ForkGate gate;
  std::atomic<bool> inner_ended{false};
  std::atomic<bool> outer_saw_end{false}, outer_done{false};
  gate.enter(false);
  std::thread outer([&] {
    gate.close_for_fork(0);
    outer_saw_end.store(inner_ended.load());
    gate.open_after_fork();
    outer_done.store(true);
  });
  wait_for([&] { return gate.closers() == 1 || outer_done.load(); });
  gate.close_for_fork(1);
  gate.open_after_fork();
  inner_ended.store(true);
  gate.leave();
  outer.join();
  EXPECT_TRUE(outer_saw_end.load());
  EXPECT_EQ(gate.closers(), 0);
}

TEST(ForkGate, AChildStartsWithTheForkingThreadsComputationsOnly) {
  ForkGate gate;
  std::atomic<bool> stop{false};
  // Threads that wait at the gate and leave it over and over while the fork
  // happens: the child must not depend on them.
  gate.enter(false);  // this thread's own computation
  std::vector<std::thread> others;
  for (int i = 0; i < 3; ++i) {
    others.emplace_back([&] {
      while (!stop.load()) {
        gate.enter(false);
        gate.leave();
      }
    });
  }
  gate.close_for_fork(1);
  const pid_t pid = fork();
  if (pid == 0) {
    gate.reset_in_child(1);
    bool ok = gate.in_flight() == 1 && gate.closers() == 0 && gate.try_enter(false);
    gate.leave();
    gate.leave();
    gate.close_for_fork(0);
    gate.open_after_fork();
    ok = ok && gate.in_flight() == 0;
    _exit(ok ? 0 : 1);
  }
  gate.open_after_fork();
  stop.store(true);
  for (std::thread& t : others) t.join();
  gate.leave();
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
