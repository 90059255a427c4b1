// The process-wide work-stealing pool (oneTBB) behind one small interface.
// Work handed to the pool that throws is cancelled and the first exception
// is rethrown on the calling thread. Pool tasks work for the caller's
// interrupt scope (common/interrupt.h), so their interruption points see the
// call's stop flag. Pool work takes the Python interpreter lock only on the
// main thread (the interrupt poll), never on another thread: the pool's own
// catch-all would swallow the forced unwind with which the interpreter ends
// a daemon thread at exit (an abort).
//
// Fork: a child gets a copy of the pool's bookkeeping but none of its worker
// threads, and that copy may have been taken while a worker was between two
// steps (leaving a loop it ran, going to sleep): work handed to it in the
// child may then wait for a worker that will never come. So in a process
// forked after its parent (or an ancestor) started the pool, the pool is
// never entered: its loops run on the calling thread (the only one the pool
// would have had there anyway), over the same chunks, in order, and its
// sorts are the standard library's. A child of a process that never started the pool has a pool of
// its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "common/interrupt.h"

namespace kivo_common {

// Below this many amplitudes or entries, kernels stay on the calling thread.
inline constexpr size_t kParallelThreshold = 8192;

namespace pool_detail {
enum State : int { kUnused, kStarted, kInherited };
inline std::atomic<int> g_state{kUnused};
// Records that this process starts the pool (and installs the fork handler
// that marks its children), once.
void note_start();
// Calls body over the chunks the pool's simple partitioning makes of
// [begin, end), in order, on this thread.
template <class Body>
void split_serially(size_t begin, size_t end, size_t grain, Body& body) {
  if (end - begin <= grain) {
    body(begin, end);
    return;
  }
  const size_t middle = begin + (end - begin) / 2;
  split_serially(begin, middle, grain, body);
  split_serially(middle, end, grain, body);
}
}  // namespace pool_detail

// Whether work may go to the pool: false in a process forked after the pool
// had started (see above). The process's first call records that the pool
// starts.
inline bool pool_usable() {
  const int state = pool_detail::g_state.load(std::memory_order_relaxed);
  if (state == pool_detail::kUnused) pool_detail::note_start();
  return state != pool_detail::kInherited;
}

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
  if (!pool_usable()) {
    pool_detail::split_serially(begin, end, grain, body);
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

// Sorts [first, last) by `less`, on the pool. `less` must order any two
// distinct elements (no ties): the order is then the same whichever sort
// runs.
template <class It, class Less>
void parallel_sort(It first, It last, Less less) {
  if (pool_usable()) {
    tbb::parallel_sort(first, last, less);
  } else {
    std::sort(first, last, less);
  }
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
