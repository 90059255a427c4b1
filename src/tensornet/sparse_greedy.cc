/*
 * Builds a contraction path greedily. It compacts the network and seeds a min-heap with every pair
 * of tensors that share a label. It then repeatedly pops the best pair that is still valid,
 * contracts it into a new id, and scores only that new tensor against its neighbours. Ids follow
 * the SSA scheme: inputs are 0..n-1 and the k-th contraction creates n+k, so the lists and live
 * flags need 2n-1 slots.
 */
#include "tensornet/sparse_greedy.h"

#include <algorithm>
#include <cmath>
#include <queue>
#include <tuple>
#include <unordered_set>

#include "common/interrupt.h"
#include "tensornet/compact.h"

namespace kivo_tensornet {

namespace {

using Entry = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>;  // (k1, k2, a, b)

// Turns a flop count into a sortable integer key with six decimal digits of log2 precision. For
// example, 8 flops gives log2 3 and key 3,000,000. Counts below 1, and NaN, give 0; values at or
// above 2^64 saturate to the largest key.
uint64_t flops_key(double flops) {
  double l = std::log2(flops);
  if (std::isnan(l) || l < 0) l = 0;
  const double v = l * 1'000'000.0;
  if (!(v < 18446744073709551616.0)) return ~uint64_t{0};
  return static_cast<uint64_t>(v);
}

// Saturating element count of a compact list, used only to pick pairs when no labels are shared;
// an empty list or a zero product counts as 1.
uint64_t tensor_size(const CList& l, const std::vector<uint64_t>& dims) {
  uint64_t p = 1;
  for (uint32_t x : l)
    if (__builtin_mul_overflow(p, dims[x], &p)) p = ~uint64_t{0};
  return p == 0 ? 1 : p;
}

}  // namespace

SsaPath sparse_greedy_path_impl(const std::vector<IndexList>& inputs, const DimMap& dims,
                                bool flops_first) {
  const CompactNet net = CompactNet::build(inputs, dims);
  const size_t n = net.lists.size();
  SsaPath path;
  if (n < 2) return path;
  std::vector<CList> lists(net.lists);
  lists.resize(2 * n - 1);
  std::vector<char> live(2 * n - 1, 0);
  std::fill(live.begin(), live.begin() + n, 1);
  size_t live_count = n;
  Holders holders(net);

  // std::greater turns the queue into a min-heap. Tuples compare lexicographically, so equal keys
  // fall back to the smaller ids and the pop order is deterministic.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
  auto push = [&](uint32_t a, uint32_t b) {
    const SymCost c = compact_cost(lists[a], lists[b], net.dims);
    const uint64_t fk = flops_key(c.flops);
    queue.push(flops_first ? Entry{fk, c.size, a, b} : Entry{c.size, fk, a, b});
  };
  {
    // Two tensors can share several labels; the packed (a << 32) | b key makes sure each pair is
    // pushed only once.
    std::unordered_set<uint64_t> seen;
    for (uint32_t x = 0; x < holders.n_labels(); ++x) {
      const auto& h = holders.of(x);
      for (size_t i = 0; i < h.size(); ++i)
        for (size_t j = i + 1; j < h.size(); ++j) {
          const uint32_t a = std::min(h[i], h[j]), b = std::max(h[i], h[j]);
          if (a == b) continue;
          // Normalising to a < b before packing makes (x, y) and (y, x) the same key.
          if (seen.insert((uint64_t{a} << 32) | b).second) push(a, b);
        }
    }
  }

  std::vector<uint32_t> nbrs;
  const kivo_common::PointsOnThisThread point;
  // Each iteration replaces two live tensors with one, so live_count drops by one per step and the
  // loop ends after n - 1 steps.
  for (uint32_t c = static_cast<uint32_t>(n); live_count >= 2; ++c) {
    point();
    uint32_t a = 0, b = 0;
    bool found = false;
    while (!queue.empty()) {
      const auto [k1, k2, ea, eb] = queue.top();
      queue.pop();
      // Heap entries are never removed when a tensor dies, so stale ones are dropped here as they
      // surface.
      if (live[ea] && live[eb] && lists_share(lists[ea], lists[eb])) {
        a = static_cast<uint32_t>(ea), b = static_cast<uint32_t>(eb);
        found = true;
        break;
      }
    }
    if (!found) {
      // Disconnected parts: the two smallest live tensors, ties by id.
      std::vector<std::pair<uint64_t, uint32_t>> order;
      for (uint32_t t = 0; t < c; ++t)
        if (live[t]) order.emplace_back(tensor_size(lists[t], net.dims), t);
      // live_count >= 2 guarantees the vector has at least two entries for the partial sort.
      std::partial_sort(order.begin(), order.begin() + 2, order.end());
      a = order[0].second, b = order[1].second;
    }
    CStep r = compact_contract(lists[a], lists[b], net.dims);
    live[a] = live[b] = 0;
    live_count -= 2;
    holders.remove(a, lists[a]);
    holders.remove(b, lists[b]);
    lists[a].clear();
    lists[b].clear();
    lists[c] = std::move(r.result);
    live[c] = 1;
    ++live_count;
    holders.add(c, lists[c], nbrs);
    // Only pairs with the new tensor are scored; older valid pairs are still in the heap.
    for (uint32_t d : nbrs) push(d, c);
    path.emplace_back(a, b);
  }
  return path;
}

}  // namespace kivo_tensornet
