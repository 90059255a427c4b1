#include "common/interrupt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/pool.h"

namespace {

using kivo_common::current_interrupt_scope;
using kivo_common::InterruptScope;
using kivo_common::InterruptTask;
using kivo_common::Interrupted;
using kivo_common::interruption_point;
using kivo_common::parallel_for;

constexpr std::chrono::nanoseconds kEveryTick{0};
constexpr std::chrono::nanoseconds kNever = std::chrono::hours(24);

// A poll that answers "stop" from its `stop_at`-th call on, and records the
// threads it ran on and whether the thread's scope was cleared meanwhile.
struct Poller {
  uint64_t stop_at = 0;  // 0: never stop
  std::atomic<uint64_t> calls{0};
  std::mutex mu;
  std::vector<std::thread::id> threads;
  bool saw_scope = false;

  static bool poll(void* self) {
    auto* p = static_cast<Poller*>(self);
    const uint64_t n = ++p->calls;
    std::lock_guard<std::mutex> lock(p->mu);
    p->threads.push_back(std::this_thread::get_id());
    p->saw_scope |= current_interrupt_scope() != nullptr;
    interruption_point();  // a no-op: the slot is cleared while polling
    return p->stop_at != 0 && n >= p->stop_at;
  }
};

TEST(Interrupt, PointWithoutScopeDoesNothing) {
  EXPECT_EQ(current_interrupt_scope(), nullptr);
  for (int i = 0; i < 100000; ++i) interruption_point();
  parallel_for(0, 100000, 16, [](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) interruption_point();
  });
}

TEST(Interrupt, SerialLoopStopsAtThePollThatSaysSo) {
  Poller p;
  p.stop_at = 3;
  uint64_t reached = 0;
  {
    InterruptScope scope(&Poller::poll, &p, kEveryTick);
    EXPECT_EQ(current_interrupt_scope(), &scope);
    EXPECT_THROW(
        {
          for (uint64_t i = 0; i < (uint64_t{1} << 40); ++i) {
            interruption_point();
            ++reached;
          }
        },
        Interrupted);
    EXPECT_TRUE(scope.stop_requested());
    EXPECT_EQ(scope.polls(), 3u);
    // Once stopped, every later point throws without polling again.
    EXPECT_THROW(interruption_point(), Interrupted);
    EXPECT_EQ(p.calls.load(), 3u);
  }
  EXPECT_EQ(current_interrupt_scope(), nullptr);
  EXPECT_GT(reached, 0u);
  EXPECT_FALSE(p.saw_scope);
  for (auto id : p.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(Interrupt, NoPollBeforeThePeriodHasPassed) {
  Poller p;
  p.stop_at = 1;
  InterruptScope scope(&Poller::poll, &p, kNever);
  for (int i = 0; i < 1000000; ++i) interruption_point();
  EXPECT_EQ(p.calls.load(), 0u);
  EXPECT_FALSE(scope.stop_requested());
}

TEST(Interrupt, StopAfterAFastPhaseWaitsForFewSlowPoints) {
  // Points come quickly for a while, then slowly (each a few milliseconds
  // of work); the stop asked for at the first slow point is seen within a
  // few of them, however many fast points came before.
  std::atomic<bool> stop{false};
  auto poll = [](void* s) { return static_cast<std::atomic<bool>*>(s)->load(); };
  InterruptScope scope(poll, &stop, kEveryTick);
  for (int i = 0; i < 1000000; ++i) interruption_point();
  stop.store(true);
  int slow_points = 0;
  EXPECT_THROW(
      {
        for (; slow_points < 1000; ++slow_points) {
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
          interruption_point();
        }
      },
      Interrupted);
  EXPECT_LE(slow_points, 16);
}

TEST(Interrupt, OneLongPollPutsOffTheNextByAtMostASecond) {
  // The first poll takes 300 ms (as when another thread held the
  // interpreter lock that long); spacing by twenty times that would wait
  // six seconds for the next one, which says stop.
  struct Slow {
    int calls = 0;
    std::chrono::steady_clock::time_point first_done;
    static bool poll(void* self) {
      auto* s = static_cast<Slow*>(self);
      if (++s->calls > 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      s->first_done = std::chrono::steady_clock::now();
      return false;
    }
  } slow;
  InterruptScope scope(&Slow::poll, &slow, kEveryTick);
  EXPECT_THROW(
      {
        for (;;) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          interruption_point();
        }
      },
      Interrupted);
  EXPECT_EQ(slow.calls, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - slow.first_done, std::chrono::seconds(4));
}

TEST(Interrupt, ParallelLoopStopsEarlyAndPollsOnlyOnTheInstallingThread) {
  Poller p;
  p.stop_at = 2;
  constexpr size_t kChunks = 1 << 20;
  std::atomic<size_t> bodies{0};
  {
    InterruptScope scope(&Poller::poll, &p, kEveryTick);
    EXPECT_THROW(parallel_for(0, kChunks, 1,
                              [&](size_t lo, size_t hi) {
                                for (size_t i = lo; i < hi; ++i) {
                                  interruption_point();
                                  bodies.fetch_add(1, std::memory_order_relaxed);
                                  // Some work per item, so that the loop is
                                  // not over before the caller polls.
                                  volatile double x = 1.0;
                                  for (int k = 0; k < 2000; ++k) x = x * 1.0000001;
                                }
                              }),
                 Interrupted);
    EXPECT_TRUE(scope.stop_requested());
  }
  EXPECT_LT(bodies.load(), kChunks / 2);
  EXPECT_GE(p.calls.load(), 2u);
  for (auto id : p.threads) EXPECT_EQ(id, std::this_thread::get_id());

  // The pool works normally afterwards.
  std::atomic<size_t> covered{0};
  parallel_for(0, 100000, 64, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) interruption_point();
    covered.fetch_add(hi - lo);
  });
  EXPECT_EQ(covered.load(), 100000u);
}

TEST(Interrupt, PoolTasksSeeTheCallersStopFlag) {
  // No poll at all: the flag is set by hand, and every task, whatever thread
  // runs it, stops at its next point.
  InterruptScope scope(nullptr, nullptr, kNever);
  std::atomic<size_t> seen{0};
  parallel_for(0, 4096, 1, [&](size_t, size_t) {
    if (current_interrupt_scope() == &scope) seen.fetch_add(1);
  });
  EXPECT_EQ(seen.load(), 4096u);
  scope.request_stop();
  std::atomic<size_t> passed{0};
  EXPECT_THROW(parallel_for(0, 4096, 1,
                            [&](size_t, size_t) {
                              interruption_point();
                              passed.fetch_add(1);
                            }),
               Interrupted);
  EXPECT_EQ(passed.load(), 0u);
}

TEST(Interrupt, NestedScopesRestoreTheOuterOne) {
  Poller outer_poll, inner_poll;
  InterruptScope outer(&Poller::poll, &outer_poll, kNever);
  {
    inner_poll.stop_at = 1;
    InterruptScope inner(&Poller::poll, &inner_poll, kEveryTick);
    EXPECT_EQ(current_interrupt_scope(), &inner);
    EXPECT_THROW(
        {
          for (;;) interruption_point();
        },
        Interrupted);
  }
  EXPECT_EQ(current_interrupt_scope(), &outer);
  EXPECT_FALSE(outer.stop_requested());
  for (int i = 0; i < 1000; ++i) interruption_point();
  EXPECT_EQ(outer_poll.calls.load(), 0u);
}

TEST(Interrupt, TaskOfAnotherCallNeverPolls) {
  Poller mine, theirs;
  mine.stop_at = 1;
  theirs.stop_at = 1;
  InterruptScope other(&Poller::poll, &theirs, kEveryTick);
  std::thread([&] {
    InterruptScope own(&Poller::poll, &mine, kNever);
    {
      // Work of `other` picked up on this thread: it reads other's flag but
      // may not poll for it.
      const InterruptTask task(&other);
      for (int i = 0; i < 100000; ++i) interruption_point();
      {
        // Own work nested beneath it may not poll either.
        const InterruptTask nested(&own);
        for (int i = 0; i < 100000; ++i) interruption_point();
      }
      other.request_stop();
      EXPECT_THROW(interruption_point(), Interrupted);
    }
    EXPECT_EQ(current_interrupt_scope(), &own);
  }).join();
  EXPECT_EQ(theirs.calls.load(), 0u);
  EXPECT_EQ(mine.calls.load(), 0u);
}

TEST(Interrupt, ExceptionFromThePollLeavesThePointAndRestoresTheSlot) {
  struct Thrower {
    static bool poll(void*) { throw std::runtime_error("poll failed"); }
  };
  InterruptScope scope(&Thrower::poll, nullptr, kEveryTick);
  EXPECT_THROW(
      {
        for (;;) interruption_point();
      },
      std::runtime_error);
  EXPECT_EQ(current_interrupt_scope(), &scope);
  EXPECT_FALSE(scope.stop_requested());
}

TEST(Interrupt, PointsReadOnceBehaveLikeThePlainPoint) {
  {
    const kivo_common::PointsOnThisThread none;  // no scope: nothing happens
    for (int i = 0; i < 1000; ++i) none();
  }
  Poller p;
  p.stop_at = 2;
  InterruptScope scope(&Poller::poll, &p, kEveryTick);
  const kivo_common::PointsOnThisThread point;
  EXPECT_THROW(
      {
        for (;;) point();
      },
      Interrupted);
  EXPECT_EQ(p.calls.load(), 2u);
  EXPECT_TRUE(scope.stop_requested());
}

TEST(Interrupt, CheckedLoopVisitsEveryIndexInOrder) {
  std::vector<uint64_t> seen;
  kivo_common::for_each_checked(3, 1000, 64, [&](uint64_t i) { seen.push_back(i); });
  ASSERT_EQ(seen.size(), 997u);
  for (size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(seen[k], k + 3);
  Poller p;
  p.stop_at = 1;
  InterruptScope scope(&Poller::poll, &p, kEveryTick);
  uint64_t done = 0;
  EXPECT_THROW(kivo_common::for_each_checked(0, uint64_t{1} << 50, 1024, [&](uint64_t) { ++done; }),
               Interrupted);
  EXPECT_EQ(done % 1024, 0u);
}

// Run in a fresh copy of the test binary (a death test that re-executes
// it), since the stop cannot be undone: exits with 0 when everything held.
int stop_every_call_everywhere() {
  std::atomic<bool> inside{false};
  std::atomic<int> outcome{-1};
  // A computation on another thread, with no scope (a call that cannot be
  // interrupted), looping on points until the process stops every call.
  std::thread([&] {
    try {
      for (;;) {
        interruption_point();
        inside.store(true);
      }
    } catch (const Interrupted&) {
      outcome.store(0);
    }
  }).detach();
  while (!inside.load()) std::this_thread::yield();
  kivo_common::stop_every_call();
  // A bound far beyond the few microseconds this takes: a computation that
  // goes on fails the test instead of hanging it.
  for (int i = 0; i < 30000 && outcome.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (outcome.load() != 0) return 10;
  // Every form of the point throws now, with or without a scope, on the
  // caller and in pool tasks.
  auto throws = [](auto&& fn) {
    try {
      fn();
    } catch (const Interrupted&) {
      return true;
    }
    return false;
  };
  if (!throws([] { interruption_point(); })) return 11;
  if (!throws([] { kivo_common::PointsOnThisThread()(); })) return 12;
  std::atomic<size_t> passed{0};
  if (!throws([&] {
        parallel_for(0, 4096, 1, [&](size_t, size_t) {
          interruption_point();
          passed.fetch_add(1);
        });
      })) {
    return 13;
  }
  if (passed.load() != 0) return 14;
  InterruptScope scope(nullptr, nullptr, kNever);
  if (!throws([] { interruption_point(); })) return 15;
  if (!throws([] { kivo_common::for_each_checked(0, 10, 1, [](uint64_t) {}); })) return 16;
  return 0;
}

TEST(Interrupt, StopEveryCallEndsComputationsOnEveryThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(stop_every_call_everywhere()), ::testing::ExitedWithCode(0), "");
  // This process was not stopped.
  for (int i = 0; i < 1000; ++i) interruption_point();
}

}  // namespace
