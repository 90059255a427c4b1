// The best of many independent optimiser runs, computed on the pool and
// compared in run order, so the winner is the one a serial search keeps.
//
// Runs are made in blocks of a bounded size, so a huge run count (a user's
// `trials` or `restarts`) costs time but never more memory than one block.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/pool.h"
#include "common/interrupt.h"

namespace kivo_tensornet {

// Runs per block: enough to keep every pool thread busy.
inline constexpr uint64_t kOrderedBlock = 256;

// For t in [0, count): item = make(t); `best` is replaced by an item when
// better(item, best) holds, visiting items in t order. Returns `best`.
template <class Item, class Make, class Better>
Item best_in_order(uint64_t count, Item best, Make&& make, Better&& better) {
  std::vector<Item> block;
  for (uint64_t start = 0; start < count;) {
    const uint64_t size = std::min(kOrderedBlock, count - start);
    block.assign(static_cast<size_t>(size), Item{});
    kivo_common::parallel_for(0, static_cast<size_t>(size), 1, [&](size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) {
        kivo_common::interruption_point();
        block[i] = make(start + i);
      }
    });
    kivo_common::interruption_point();
    for (Item& item : block)
      if (better(item, best)) best = std::move(item);
    start += size;
  }
  return best;
}

}  // namespace kivo_tensornet
