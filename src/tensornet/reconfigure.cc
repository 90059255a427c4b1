/*
 * Improves a complete contraction path by rebuilding its tree. Tree replays the path to get each
 * node's index list, children and leaf count. rebuild_all walks the tree from the root and
 * re-solves each node's small frontier with optimal_emit. subtree_reconfigure repeats this,
 * keeping a rebuild only when it lowers the width, or the flops at equal width. Ids returned for
 * rebuilt subtrees flow up into the parent's frontier, so the new path numbers its steps afresh
 * from n.
 */
#include "tensornet/reconfigure.h"

#include <algorithm>
#include <unordered_map>

#include "common/interrupt.h"
#include "tensornet/optimal.h"

namespace kivo_tensornet {

namespace {

// Tolerance for comparing costs, so that rounding noise in the logarithms is not taken as a gain.
constexpr double kEps = 1e-9;

// Contraction tree of a complete path: leaves 0 .. n-1, step s is node n + s.
struct Tree {
  size_t n = 0;
  std::vector<IndexList> lists;
  std::vector<uint64_t> left, right;  // children of step nodes (unused for leaves)
  // Leaf count below each node. A leaf counts 1, so a step's count is the sum of its children's
  // counts.
  std::vector<uint64_t> leaves;

  Tree(const std::vector<IndexList>& inputs, const DimMap& dims, const SsaPath& path)
      : n(inputs.size()), lists(inputs), left(inputs.size(), 0), right(inputs.size(), 0),
        leaves(inputs.size(), 1) {
    for (const Step& s : path) {
      lists.push_back(sym_contract(lists[s.first], lists[s.second], dims).result);
      left.push_back(s.first);
      right.push_back(s.second);
      leaves.push_back(leaves[s.first] + leaves[s.second]);
    }
  }
  bool is_leaf(uint64_t node) const { return node < n; }
};

// The rebuilt order of the whole tree, built without recursion: each frame
// holds one node's frontier and the new ids of the members rebuilt so far.
SsaPath rebuild_all(const Tree& tree, const DimMap& dims, size_t k) {
  SsaPath path;
  uint64_t next_id = tree.n;
  struct Frame {
    std::vector<uint64_t> frontier;
    std::vector<uint64_t> ids;
  };
  auto frontier_of = [&](uint64_t node) {
    std::vector<uint64_t> f = {tree.left[node], tree.right[node]};
    // Below k 3 the frontier is just the two children. Otherwise the non-leaf member with the most
    // leaves (the first such on ties) is replaced by its two children, growing the frontier by one
    // until it has k members or holds only leaves. For example, with k 4 and root children of 1
    // and 5 leaves, the 5-leaf child is opened, then its larger child.
    while (k >= 3 && f.size() < k) {
      size_t pick = f.size();
      for (size_t i = 0; i < f.size(); ++i) {
        if (tree.is_leaf(f[i])) continue;
        if (pick == f.size() || tree.leaves[f[i]] > tree.leaves[f[pick]]) pick = i;
      }
      if (pick == f.size()) break;
      const uint64_t grown = f[pick];
      f[pick] = f.back();
      f.pop_back();
      f.push_back(tree.left[grown]);
      f.push_back(tree.right[grown]);
    }
    return f;
  };
  std::vector<Frame> stack;
  // The root is the last node, created by the final step.
  stack.push_back({frontier_of(tree.lists.size() - 1), {}});
  const kivo_common::PointsOnThisThread point;
  for (;;) {
    // top is re-read on each iteration because pushing a frame can move the stack's storage.
    Frame& top = stack.back();
    if (top.ids.size() < top.frontier.size()) {
      const uint64_t member = top.frontier[top.ids.size()];
      if (tree.is_leaf(member)) {
        top.ids.push_back(member);
      } else {
        // A non-leaf member is rebuilt first in its own frame; its new id arrives when that frame
        // finishes.
        stack.push_back({frontier_of(member), {}});
      }
      continue;
    }
    point();  // one exact search per rebuilt node
    std::vector<const IndexList*> lists;
    for (uint64_t m : top.frontier) lists.push_back(&tree.lists[m]);
    // optimal_emit receives the frontier's lists and current ids and appends steps to path. The id
    // it returns replaces this node in its parent's frontier.
    const uint64_t id = optimal_emit(lists, dims, top.ids, next_id, path);
    stack.pop_back();
    if (stack.empty()) break;
    stack.back().ids.push_back(id);
  }
  return path;
}

}  // namespace

SsaPath subtree_reconfigure(const std::vector<IndexList>& inputs, const DimMap& dims, SsaPath path,
                            uint64_t k, uint64_t repeats) {
  const size_t n = inputs.size();
  // Networks of two tensors or fewer, and paths without exactly n - 1 steps, are returned
  // unchanged.
  if (n <= 2 || path.size() != n - 1) return path;
  std::unordered_map<Label, uint32_t> count;
  for (const IndexList& l : inputs)
    for (Label x : l)
      if (++count[x] > 2) return path;
  // k is held to 2 .. 12, which bounds the frontier each exact search sees; repeats 0 still gives
  // one round.
  const size_t kk = static_cast<size_t>(std::clamp<uint64_t>(k, 2, 12));
  const uint64_t rounds = std::max<uint64_t>(repeats, 1);
  PathCost cost = estimate_cost(inputs, dims, path);
  for (uint64_t round = 0; round < rounds; ++round) {
    kivo_common::interruption_point();
    SsaPath fresh = rebuild_all(Tree(inputs, dims, path), dims, kk);
    // A rebuild with the wrong step count ends the rounds, and the last accepted path is kept.
    if (fresh.size() != n - 1) break;
    const PathCost c = estimate_cost(inputs, dims, fresh);
    // A lower width wins only by more than kEps. At equal width (within kEps), lower flops must
    // win by more than kEps; for example, width 20 against 20 + 1e-12 counts as equal, so the
    // flops decide.
    const bool better = c.log2_width < cost.log2_width - kEps ||
                        (c.log2_width < cost.log2_width + kEps && c.log10_flops < cost.log10_flops - kEps);
    // The first round without a gain stops the loop, since the next rebuild would start from the
    // same path.
    if (!better) break;
    path = std::move(fresh);
    cost = c;
  }
  return path;
}

}  // namespace kivo_tensornet
