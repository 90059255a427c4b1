#include "common/interrupt.h"

#include <time.h>

#include <algorithm>

namespace kivo_common {

namespace {

// Points between clock reads: the stride doubles while reads come closer
// than kTickSpacing and halves otherwise, up to kMaxStride.
constexpr uint32_t kMaxStride = 64;
constexpr int64_t kTickSpacing = 1'000'000;  // 1 ms
// A poll that had to wait for the caller (its lock held elsewhere) spaces
// the next one by this many times its own duration, so waiting costs at
// most about a tenth of the call's time.
constexpr int64_t kPollCostFactor = 10;

// A cheap monotonic clock (a few milliseconds of resolution is plenty).
int64_t clock_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Restores a thread's slot when the poll returns or throws.
struct SlotRestore {
  interrupt_detail::Slot saved;
  ~SlotRestore() { interrupt_detail::t_slot = saved; }
};

}  // namespace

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
  stride_ = close ? std::min(stride_ * 2, kMaxStride) : std::max<uint32_t>(stride_ / 2, 1);
  countdown_ = stride_;
  if (now < next_poll_ns_ || poll_ == nullptr) return;
  ++polls_;
  bool stop = false;
  {
    SlotRestore restore{interrupt_detail::t_slot};
    interrupt_detail::t_slot = {};
    stop = poll_(context_);
  }
  const int64_t after = clock_ns();
  next_poll_ns_ = after + std::max(period_ns_, kPollCostFactor * (after - now));
  if (stop) {
    request_stop();
    throw Interrupted();
  }
}

}  // namespace kivo_common
