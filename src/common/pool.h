// The process-wide work-stealing pool (oneTBB) behind one small interface.
// Work handed to the pool that throws is cancelled and the first exception
// is rethrown on the calling thread. Pool tasks work for the caller's
// interrupt scope (common/interrupt.h), so their interruption points see the
// call's stop flag. Pool work takes the Python interpreter lock only on the
// main thread (the interrupt poll), never on another thread: the pool's own
// catch-all would swallow the forced unwind with which the interpreter ends
// a daemon thread at exit (an abort).
#pragma once

#include <cstddef>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "common/interrupt.h"

namespace kivo_common {

// Below this many amplitudes or entries, kernels stay on the calling thread.
inline constexpr size_t kParallelThreshold = 8192;

// Calls body(lo, hi) over disjoint chunks covering [begin, end), each at most
// `grain` long, on the pool. Serial when the range is below `grain`.
template <class Body>
void parallel_for(size_t begin, size_t end, size_t grain, Body&& body) {
  if (end <= begin) return;
  if (grain == 0) grain = 1;
  if (end - begin <= grain) {
    body(begin, end);
    return;
  }
  InterruptScope* const scope = current_interrupt_scope();
  tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, grain),
                    [&](const tbb::blocked_range<size_t>& r) {
                      const InterruptTask task(scope);
                      body(r.begin(), r.end());
                    },
                    tbb::simple_partitioner());
}

// Serial loop with the same shape as parallel_for, so a kernel can be
// instantiated for either.
struct SerialLoop {
  template <class Body>
  void operator()(size_t begin, size_t end, size_t /*grain*/, Body&& body) const {
    if (end > begin) body(begin, end);
  }
};

struct PoolLoop {
  template <class Body>
  void operator()(size_t begin, size_t end, size_t grain, Body&& body) const {
    parallel_for(begin, end, grain, std::forward<Body>(body));
  }
};

}  // namespace kivo_common
