// Stopping a long computation at coarse points when its caller asks.
//
// The caller (the Python layer, for Ctrl-C) installs an InterruptScope on the
// thread that runs a call. Long loops call interruption_point() at coarse
// points: between shots, control-flow loop iterations, instructions of a
// trajectory, slice configurations, optimiser runs and steps. With no scope
// installed that is a thread-local read, the read of one process-wide flag
// (below) and two branches, so code used without a caller (the C++ tests,
// calls that cannot be interrupted) pays nothing more.
//
// With a scope installed:
//  - every thread working for the call (pool tasks inherit the scope through
//    parallel_for) reads the call's stop flag at each point and throws
//    Interrupted once it is set, so parallel work ends promptly;
//  - the installing thread, when it is at a point of its own call (not
//    inside a pool task of another call it picked up while waiting), asks
//    the scope's poll function at most once per poll period whether to
//    stop. The clock behind that limit is read only every few points, with
//    a stride that adapts to how often the points come. When the poll says
//    stop, the flag is set and Interrupted is thrown.
//
// Interrupted unwinds like any other exception: the pool cancels the rest of
// the loop and rethrows it on the calling thread, and everything the call
// built is released on the way out. Points sit only where unwinding leaves
// shared state consistent (never inside a GPU section or a C callback).
//
// When the process ends, stop_every_call() makes every point on every
// thread throw, scope or not, so that the calls still running (daemon
// threads of an exiting interpreter) leave the libraries they use before
// those libraries' destructors run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>

namespace kivo_common {

// Thrown at an interruption point of a call whose caller asked it to stop.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

class InterruptScope;

namespace interrupt_detail {
// Which call the code running on this thread works for, and whether this
// thread may poll for it.
struct Slot {
  InterruptScope* scope = nullptr;
  bool owner = false;
};
inline thread_local Slot t_slot;
// Set once, when the process ends: every point throws.
inline std::atomic<bool> g_every_call_stops{false};
inline bool every_call_stops() noexcept { return g_every_call_stops.load(std::memory_order_relaxed); }
}  // namespace interrupt_detail

// Makes every interruption point of every thread throw Interrupted from now
// on, with or without a scope. For the end of the process only: it cannot
// be undone.
void stop_every_call() noexcept;

class InterruptScope {
 public:
  // Asks whether the call must stop; runs on the installing thread only,
  // with this thread's slot cleared (code it runs is no part of the call).
  // It may throw; the exception then leaves the interruption point.
  using Poll = bool (*)(void* context);

  static constexpr std::chrono::nanoseconds kDefaultPeriod = std::chrono::milliseconds(25);

  // Installs the scope on the calling thread (the previous one, if any, is
  // restored by the destructor, which must run on the same thread). The
  // first poll comes one period after construction.
  InterruptScope(Poll poll, void* context, std::chrono::nanoseconds period = kDefaultPeriod);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  bool stop_requested() const noexcept { return stop_.load(std::memory_order_relaxed); }
  // Makes every later interruption point of the call throw.
  void request_stop() noexcept { stop_.store(true, std::memory_order_relaxed); }
  // Number of polls made so far (for tests and diagnostics).
  uint64_t polls() const noexcept { return polls_; }

  // The check of interruption_point(); `owner` tells whether this thread
  // may poll.
  void check(bool owner) {
    if (stop_requested() || interrupt_detail::every_call_stops()) [[unlikely]] throw Interrupted();
    if (owner && --countdown_ == 0) [[unlikely]] tick();
  }

 private:
  void tick();

  // Read by every thread of the call; written once, when it stops.
  alignas(64) std::atomic<bool> stop_{false};
  Poll poll_;
  void* context_;
  int64_t period_ns_;
  // Used by the installing thread only, on a cache line of their own, so
  // that its counting does not slow down the other threads' reads of stop_.
  alignas(64) uint32_t countdown_ = 1;
  uint32_t stride_ = 1;
  int64_t last_tick_ns_;
  int64_t next_poll_ns_;
  uint64_t polls_ = 0;
  interrupt_detail::Slot saved_;
};

// The scope of the call this thread works for, or null.
inline InterruptScope* current_interrupt_scope() noexcept { return interrupt_detail::t_slot.scope; }

// The coarse-point check: throws Interrupted when the current call has been
// asked to stop; on the installing thread it polls when a period is due.
inline void interruption_point() {
  const interrupt_detail::Slot& s = interrupt_detail::t_slot;
  if (s.scope != nullptr) [[unlikely]] {
    s.scope->check(s.owner);
  } else if (interrupt_detail::every_call_stops()) [[unlikely]] {
    throw Interrupted();
  }
}

// interruption_point() with the thread's slot read once: for a loop that
// passes points very often on one thread (the slot stays the same while
// the loop runs, whatever pool work it starts and joins).
class PointsOnThisThread {
 public:
  PointsOnThisThread() : slot_(interrupt_detail::t_slot) {}
  void operator()() const {
    if (slot_.scope != nullptr) [[unlikely]] {
      slot_.scope->check(slot_.owner);
    } else if (interrupt_detail::every_call_stops()) [[unlikely]] {
      throw Interrupted();
    }
  }

 private:
  interrupt_detail::Slot slot_;
};

// Marks the current thread as working for `scope` (a pool task of that call)
// until destroyed. The installing thread keeps its right to poll only while
// nothing of another call lies beneath on its stack.
class InterruptTask {
 public:
  explicit InterruptTask(InterruptScope* scope) noexcept : saved_(interrupt_detail::t_slot) {
    interrupt_detail::t_slot = {scope, saved_.owner && saved_.scope == scope};
  }
  ~InterruptTask() { interrupt_detail::t_slot = saved_; }
  InterruptTask(const InterruptTask&) = delete;
  InterruptTask& operator=(const InterruptTask&) = delete;

 private:
  interrupt_detail::Slot saved_;
};

// An interruption point at every `every`-th call (the first call included):
// for loops whose items may be too cheap to check one by one.
class PointEvery {
 public:
  explicit PointEvery(uint32_t every) : every_(every == 0 ? 1 : every) {}
  void operator()() {
    if (--left_ == 0) {
      left_ = every_;
      interruption_point();
    }
  }

 private:
  uint32_t every_;
  uint32_t left_ = 1;
};

// Calls fn(i) for i in [begin, end) with an interruption point every
// `every` indices (at least 1): for loops whose single steps are too cheap
// to check one by one.
template <class Fn>
void for_each_checked(uint64_t begin, uint64_t end, uint64_t every, Fn&& fn) {
  if (every == 0) every = 1;
  for (uint64_t lo = begin; lo < end;) {
    interruption_point();
    const uint64_t hi = end - lo > every ? lo + every : end;
    for (uint64_t i = lo; i < hi; ++i) fn(i);
    lo = hi;
  }
}

}  // namespace kivo_common
