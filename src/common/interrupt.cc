#include "common/interrupt.h"

#include <time.h>

#include <algorithm>

namespace kivo_common {

namespace {

// Points between clock reads: the stride doubles while reads come closer
// than kTickSpacing, up to kMaxStride, and falls back to 1 at once when they
// do not, so a call whose points turn slow (a fast phase, then a slow one)
// reads the clock again within kMaxStride of its slow points.
constexpr uint32_t kMaxStride = 16;
constexpr int64_t kTickSpacing = 1'000'000;  // 1 ms
// A poll that had to wait (for the interpreter lock, held by another
// thread) spaces the next one by this many times its own duration, so
// waiting costs at most about a twentieth of the call's time, but never by
// more than kMaxPollSpacing: one long wait (another thread holding the lock
// for a second) must not put off Ctrl-C for twenty.
constexpr int64_t kPollCostFactor = 20;
constexpr int64_t kMaxPollSpacing = 1'000'000'000;  // 1 s

int64_t read_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A cheap monotonic clock for the stride and the period (a few
// milliseconds of resolution is plenty), and a precise one for the rare
// measurement of a poll.
int64_t clock_ns() { return read_ns(CLOCK_MONOTONIC_COARSE); }
int64_t precise_ns() { return read_ns(CLOCK_MONOTONIC); }

// Restores a thread's slot when the poll returns or throws.
struct SlotRestore {
  interrupt_detail::Slot saved;
  ~SlotRestore() { interrupt_detail::t_slot = saved; }
};

}  // namespace

void stop_every_call() noexcept {
  interrupt_detail::g_every_call_stops.store(true, std::memory_order_seq_cst);
}

InterruptScope::InterruptScope(Poll poll, void* context, std::chrono::nanoseconds period)
    : poll_(poll),
      context_(context),
      period_ns_(std::max<int64_t>(period.count(), 0)),
      last_tick_ns_(clock_ns()), next_poll_ns_(last_tick_ns_ + period_ns_),
      saved_(interrupt_detail::t_slot) {
  interrupt_detail::t_slot = {this, true};
}

InterruptScope::~InterruptScope() { interrupt_detail::t_slot = saved_; }

void InterruptScope::tick() {
  const int64_t now = clock_ns();
  const bool close = now - last_tick_ns_ < kTickSpacing;
  last_tick_ns_ = now;
  stride_ = close ? std::min(stride_ * 2, kMaxStride) : 1;
  countdown_ = stride_;
  if (now < next_poll_ns_ || poll_ == nullptr) return;
  ++polls_;
  bool stop = false;
  const int64_t began = precise_ns();
  {
    SlotRestore restore{interrupt_detail::t_slot};
    interrupt_detail::t_slot = {};
    stop = poll_(context_);
  }
  const int64_t took = precise_ns() - began;
  next_poll_ns_ = clock_ns() + std::max(period_ns_, std::min(kPollCostFactor * took, kMaxPollSpacing));
  if (stop) {
    request_stop();
    throw Interrupted();
  }
}

}  // namespace kivo_common
