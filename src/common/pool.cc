#include "common/pool.h"

#include <pthread.h>

#include <mutex>

namespace kivo_common::pool_detail {

namespace {

// In the child, on its only thread.
void mark_child() {
  if (g_state.load(std::memory_order_relaxed) == kStarted) g_state.store(kInherited, std::memory_order_relaxed);
}

}  // namespace

void note_start() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork(nullptr, nullptr, mark_child);
    int unused = kUnused;
    g_state.compare_exchange_strong(unused, kStarted);
  });
}

}  // namespace kivo_common::pool_detail
