// Computations and fork. A child process gets a copy of every lock and of
// the pool's and the linear-algebra library's bookkeeping as they were at
// the fork, but only the forking thread: a lock held or a task taken by
// another thread at that moment stays held or taken for good in the child,
// whose first call then waits for ever. So a fork first waits until the
// computations of the other threads have ended, and no new one starts until
// the fork has happened.
//
// A ForkGate counts the computations in flight and the forks in
// preparation. A thread that forks from inside one of its own computations
// (a signal handler run by the interrupt poll) passes its number of
// computations: those cannot end before its fork, and it does not wait for
// them (a fork of another thread does). A thread that enters a computation
// while it is inside one already (again a signal handler) is not held back
// either: a fork waits for its outer computation anyway.
//
// The gate takes its own lock only briefly, never while waiting for
// anything else; it holds no other lock. In a forked child it is reset
// before anything else uses it (reset_in_child), since a thread that no
// longer exists may have held its lock or waited on it.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstdint>

namespace kivo_common {

class ForkGate {
 public:
  ForkGate();
  ~ForkGate();
  ForkGate(const ForkGate&) = delete;
  ForkGate& operator=(const ForkGate&) = delete;

  // Counts one computation; `nested` when the calling thread is inside one
  // already. Unless nested, waits while a fork is in preparation.
  void enter(bool nested);
  // enter() that never waits: false (nothing counted) when it would.
  bool try_enter(bool nested);
  // Waits until no fork is in preparation (an attempt of try_enter may
  // still find a later one).
  void wait_until_open();
  // wait_until_open() for at most `period`: false when a fork is still in
  // preparation then.
  bool wait_until_open_for(std::chrono::nanoseconds period);
  void leave() noexcept;

  // Closes the gate for a fork and waits until the only computations in
  // flight are the caller's own `own` ones.
  void close_for_fork(int64_t own);
  // Undoes one close_for_fork once its fork has happened (or failed), in
  // the parent.
  void open_after_fork() noexcept;
  // In a forked child, on its only thread: `own` computations in flight
  // (the forking thread's), no fork in preparation.
  void reset_in_child(int64_t own) noexcept;

  int64_t in_flight() const noexcept;
  // Forks in preparation.
  int64_t closers() const noexcept;

 private:
  bool may_enter(bool nested) const { return nested || closers_ == 0; }

  void init() noexcept;

  mutable pthread_mutex_t mutex_;
  pthread_cond_t changed_;  // on the monotonic clock
  // Guarded by mutex_.
  int64_t in_flight_ = 0;
  int64_t closers_ = 0;
};

}  // namespace kivo_common
