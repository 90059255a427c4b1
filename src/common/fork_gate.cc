/*
 * Keeps the gate's two counts under one pthread mutex, and broadcasts on one condition whenever a
 * waiter's predicate may have changed. Each wait loops on its own predicate, so spurious wakeups
 * and broadcasts meant for other waiters only lead to another check.
 */
#include "common/fork_gate.h"

#include <time.h>

#include <algorithm>

namespace kivo_common {

namespace {

// Holds the mutex for one scope, so each member releases it on every return.
class Locked {
 public:
  explicit Locked(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
  ~Locked() { pthread_mutex_unlock(&m_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pthread_mutex_t& m_;
};

}  // namespace

void ForkGate::init() noexcept {
  pthread_mutex_init(&mutex_, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // The monotonic clock keeps the deadline of wait_until_open_for from moving when the wall clock
  // is changed.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&changed_, &attr);
  pthread_condattr_destroy(&attr);
}

ForkGate::ForkGate() { init(); }

ForkGate::~ForkGate() {
  pthread_cond_destroy(&changed_);
  pthread_mutex_destroy(&mutex_);
}

void ForkGate::enter(bool nested) {
  Locked lock(mutex_);
  while (!may_enter(nested)) pthread_cond_wait(&changed_, &mutex_);
  ++in_flight_;
}

bool ForkGate::try_enter(bool nested) {
  Locked lock(mutex_);
  if (!may_enter(nested)) return false;
  ++in_flight_;
  return true;
}

void ForkGate::wait_until_open() {
  Locked lock(mutex_);
  while (closers_ > 0) pthread_cond_wait(&changed_, &mutex_);
}

bool ForkGate::wait_until_open_for(std::chrono::nanoseconds period) {
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  constexpr int64_t kSecond = 1'000'000'000;
  const int64_t wait = std::max<int64_t>(period.count(), 0);
  // Splitting seconds from nanoseconds keeps tv_nsec below one second. For example, with tv_nsec
  // 900000000 and a period of 1.2 s, ns is 1100000000, so tv_sec grows by 2 and tv_nsec becomes
  // 100000000.
  const int64_t ns = until.tv_nsec + wait % kSecond;
  until.tv_sec += static_cast<time_t>(wait / kSecond + ns / kSecond);
  until.tv_nsec = static_cast<long>(ns % kSecond);
  Locked lock(mutex_);
  while (closers_ > 0) {
    // Any nonzero result, a timeout included, ends the wait. The answer then comes from closers_,
    // so a gate that opens right at the deadline still yields true.
    if (pthread_cond_timedwait(&changed_, &mutex_, &until) != 0) break;
  }
  return closers_ == 0;
}

void ForkGate::leave() noexcept {
  Locked lock(mutex_);
  --in_flight_;
  if (closers_ > 0) pthread_cond_broadcast(&changed_);
}

void ForkGate::close_for_fork(int64_t own) {
  Locked lock(mutex_);
  ++closers_;
  while (in_flight_ > own) pthread_cond_wait(&changed_, &mutex_);
}

void ForkGate::open_after_fork() noexcept {
  Locked lock(mutex_);
  --closers_;
  pthread_cond_broadcast(&changed_);
}

void ForkGate::reset_in_child(int64_t own) noexcept {
  // The parent's other threads may have held the lock or waited on the
  // condition; neither is theirs in the child.
  init();
  in_flight_ = own;
  closers_ = 0;
}

int64_t ForkGate::in_flight() const noexcept {
  Locked lock(mutex_);
  return in_flight_;
}

int64_t ForkGate::closers() const noexcept {
  Locked lock(mutex_);
  return closers_;
}

}  // namespace kivo_common
