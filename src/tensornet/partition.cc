/*
 * Builds a contraction path top-down from a graph whose vertices are tensors; the edge between two
 * tensors weighs the sum of log2 dimensions of the labels they share. partition_path_seeded keeps
 * bisecting a part with bisect_local until it holds at most 12 tensors, orders that part with
 * optimal_emit, and then joins sibling halves on an explicit stack. bisect_local coarsens by
 * randomised heavy-edge matching, splits the coarsest graph with bfs_initial_split, and runs
 * fm_refine there and again on each finer level after projecting the sides. One RunRng is passed
 * by reference through every call, so the call order fixes the result for a seed.
 */
#include "tensornet/partition.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "common/interrupt.h"
#include "tensornet/compact.h"
#include "tensornet/optimal.h"

namespace kivo_tensornet {

namespace {

constexpr size_t kExactPart = 12;   // parts this small are ordered exactly
constexpr size_t kCoarsest = 30;    // coarsening stops at this many vertices

double total_weight(const std::vector<double>& w) {
  double s = 0;
  for (double x : w) s += x;
  return s;
}

// True when every edge weight is a (small) whole number, so that gains kept
// up to date by additions equal gains summed afresh.
bool integral_weights(const Adjacency& adj) {
  for (const auto& l : adj)
    for (const auto& [u, w] : l)
      if (w != std::floor(w) || std::fabs(w) > 1e12) return false;
  return true;
}

// One coarsening level: the matched graph and the coarse number of each
// vertex. Returns false (and leaves the outputs alone) when nothing matched.
bool coarsen(const Adjacency& adj, const std::vector<double>& weights, RunRng& rng,
             Adjacency& coarse_adj, std::vector<double>& coarse_w, std::vector<uint32_t>& number) {
  const size_t m = adj.size();
  std::vector<uint32_t> visit(m);
  for (size_t i = 0; i < m; ++i) visit[i] = static_cast<uint32_t>(i);
  // A random visiting order, so different seeds give different matchings.
  shuffle(rng, visit);
  constexpr uint32_t kNone = ~uint32_t{0};
  std::vector<uint32_t> partner(m, kNone);
  std::vector<char> matched(m, 0);
  bool any = false;
  for (uint32_t v : visit) {
    if (matched[v]) continue;
    uint32_t pick = kNone;
    double best = 0;
    for (const auto& [u, w] : adj[v]) {
      if (u == v || matched[u]) continue;
      // Takes the heaviest unmatched neighbour; with strict > the first one listed wins a tie, and
      // the first candidate is taken whatever its weight.
      if (pick == kNone || w > best) pick = u, best = w;
    }
    // A vertex with no free neighbour stays single and becomes a coarse vertex on its own.
    if (pick == kNone) continue;
    matched[v] = matched[pick] = 1;
    partner[v] = pick;
    partner[pick] = v;
    any = true;
  }
  if (!any) return false;
  number.assign(m, kNone);
  uint32_t count = 0;
  // Coarse numbers go in ascending fine order, and a pair takes its number at its lower member.
  // Example: pairs (0,2), with 1 and 3 single, give numbers 0,1,0,2 and count 3.
  for (size_t v = 0; v < m; ++v) {
    if (number[v] != kNone) continue;
    number[v] = count;
    if (partner[v] != kNone) number[partner[v]] = count;
    ++count;
  }
  coarse_w.assign(count, 0.0);
  // Coarse weights are sums of member weights, so balance on a coarse graph measures the same
  // weight as on the input.
  for (size_t v = 0; v < m; ++v) coarse_w[number[v]] += weights[v];
  // Edge weights accumulated per coarse pair in visiting order.
  std::vector<std::map<uint32_t, double>> acc(count);
  for (size_t v = 0; v < m; ++v)
    for (const auto& [u, w] : adj[v])
      if (number[u] != number[v]) acc[number[v]][number[u]] += w;
  coarse_adj.assign(count, {});
  for (uint32_t c = 0; c < count; ++c)
    coarse_adj[c].assign(acc[c].begin(), acc[c].end());
  return true;
}

}  // namespace

std::vector<char> bfs_initial_split(const Adjacency& adj, const std::vector<double>& weights,
                                    RunRng& rng) {
  const size_t m = adj.size();
  std::vector<char> visited(m, 0);
  std::vector<uint32_t> order;
  order.reserve(m);
  // A random start vertex; the walk grows side 0 outward from it.
  const uint32_t start = static_cast<uint32_t>(uniform_index(rng, m));
  visited[start] = 1;
  std::vector<uint32_t> queue = {start};
  std::vector<uint32_t> nbrs;
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint32_t v = queue[head];
    order.push_back(v);
    nbrs.clear();
    for (const auto& e : adj[v]) nbrs.push_back(e.first);
    // Neighbours are shuffled, so ties in the breadth-first order are broken at random.
    shuffle(rng, nbrs);
    for (uint32_t u : nbrs) {
      if (visited[u]) continue;
      visited[u] = 1;
      queue.push_back(u);
    }
  }
  // Vertices the walk never reached, in other components, follow in ascending order.
  for (size_t v = 0; v < m; ++v)
    if (!visited[v]) order.push_back(static_cast<uint32_t>(v));
  std::vector<char> side(m, 1);
  const double half = total_weight(weights) / 2;
  double s = 0;
  // Side 0 takes vertices in walk order until its weight reaches half; the vertex that crosses
  // half is included, so side 0 holds at least half.
  for (size_t i = 0; i < m && s < half; ++i) {
    side[order[i]] = 0;
    s += weights[order[i]];
  }
  return side;
}

void fm_refine(const Adjacency& adj, const std::vector<double>& weights, std::vector<char>& side) {
  const size_t m = adj.size();
  const double total = total_weight(weights);
  // The balance window for side-0 weight is 40% to 60% of the total.
  const double lo = 0.4 * total, hi = 0.6 * total;
  // Incremental updates add and subtract ±2w; with whole-number weights the result matches a fresh
  // sum exactly.
  const bool incremental = integral_weights(adj);
  // The gain is the weight of edges to the other side minus edges to v's own side, which is how
  // much the cut drops if v flips.
  auto fresh_gain = [&](size_t v) {
    double ext = 0, own = 0;
    for (const auto& [u, w] : adj[v]) (side[u] != side[v] ? ext : own) += w;
    return ext - own;
  };
  std::vector<double> gain(m);
  std::vector<char> locked(m);
  const kivo_common::PointsOnThisThread point;
  // At most four passes; each pass restarts from the best side found so far.
  for (int pass = 0; pass < 4; ++pass) {
    double cut = 0;
    for (size_t v = 0; v < m; ++v)
      for (const auto& [u, w] : adj[v])
        if (v < u && side[u] != side[v]) cut += w;
    double best_cut = cut;
    // Holds the best side seen in this pass; it is restored at the end, so a pass never leaves the
    // cut worse than it found it.
    std::vector<char> snapshot = side;
    bool improved = false;
    std::fill(locked.begin(), locked.end(), 0);
    double f = 0;
    for (size_t v = 0; v < m; ++v)
      if (!side[v]) f += weights[v];
    if (incremental)
      for (size_t v = 0; v < m; ++v) gain[v] = fresh_gain(v);
    // Each vertex moves at most once per pass because a moved vertex is locked.
    for (size_t move = 0; move < m; ++move) {
      point();
      size_t pick = m;
      double best_gain = 0;
      for (size_t v = 0; v < m; ++v) {
        if (locked[v]) continue;
        const double nf = side[v] ? f + weights[v] : f - weights[v];
        // Skips any move that would take side-0 weight outside the window.
        if (!(nf >= lo && nf <= hi)) continue;
        const double g = incremental ? gain[v] : fresh_gain(v);
        // The best gain may be negative: moves that worsen the cut are still made so the pass can
        // leave a local minimum. The lowest index wins a tie.
        if (pick == m || g > best_gain) pick = v, best_gain = g;
      }
      if (pick == m) break;
      f = side[pick] ? f + weights[pick] : f - weights[pick];
      side[pick] = !side[pick];
      locked[pick] = 1;
      if (incremental) {
        // Flipping v swaps its external and internal weights, which negates its gain.
        gain[pick] = -gain[pick];
        for (const auto& [u, w] : adj[pick]) {
          // A self-loop's weight is unchanged by a flip.
          if (u == pick) continue;
          // If u is now on pick's side, the edge turned from external to internal for u, so its
          // gain falls by 2w; otherwise it rises by 2w. Example: w = 1 gives −2 or +2.
          gain[u] += side[u] == side[pick] ? -2 * w : 2 * w;
        }
      }
      cut -= best_gain;
      // The tolerance keeps floating-point noise from counting as an improvement.
      if (cut < best_cut - 1e-12) {
        best_cut = cut;
        snapshot = side;
        improved = true;
      }
    }
    side = snapshot;
    // Stops once a whole pass found no lower cut.
    if (!improved) break;
  }
}

std::vector<char> bisect_local(const Adjacency& adj, const std::vector<double>& weights, RunRng& rng) {
  const size_t m = adj.size();
  // An empty graph or a single vertex: everything goes on side 0.
  if (m <= 1) return std::vector<char>(m, 0);
  // Graph 0 is the input; graph i + 1 is graph i coarsened, maps[i] taking
  // the vertices of graph i to those of graph i + 1.
  struct Graph {
    Adjacency adj;
    std::vector<double> weights;
  };
  std::vector<Graph> coarse;
  std::vector<std::vector<uint32_t>> maps;
  auto adj_of = [&](size_t i) -> const Adjacency& { return i == 0 ? adj : coarse[i - 1].adj; };
  auto w_of = [&](size_t i) -> const std::vector<double>& { return i == 0 ? weights : coarse[i - 1].weights; };
  size_t level = 0;
  // Coarsens until at most kCoarsest vertices remain or no edge can be matched, for example in an
  // edgeless graph.
  while (adj_of(level).size() > kCoarsest) {
    Graph g;
    std::vector<uint32_t> number;
    if (!coarsen(adj_of(level), w_of(level), rng, g.adj, g.weights, number)) break;
    coarse.push_back(std::move(g));
    maps.push_back(std::move(number));
    ++level;
  }
  std::vector<char> side = bfs_initial_split(adj_of(level), w_of(level), rng);
  fm_refine(adj_of(level), w_of(level), side);
  // Walks back down the levels: each finer vertex inherits its coarse vertex's side, then that
  // level is refined, ending on the input graph.
  while (level-- > 0) {
    const std::vector<uint32_t>& map = maps[level];
    std::vector<char> fine(map.size());
    for (size_t v = 0; v < map.size(); ++v) fine[v] = side[map[v]];
    fm_refine(adj_of(level), w_of(level), fine);
    side = std::move(fine);
  }
  return side;
}

namespace {

// The local graph of a part: members renumbered 0 .. m-1 in member order
// (members are ascending, so the lists stay sorted), other edges dropped.
Adjacency local_graph(const Adjacency& adj, const std::vector<uint32_t>& members,
                      std::vector<uint32_t>& local) {
  // local must be all ~0 on entry; it is reset at the end so the same scratch vector serves every
  // part.
  for (size_t i = 0; i < members.size(); ++i) local[members[i]] = static_cast<uint32_t>(i);
  Adjacency out(members.size());
  for (size_t i = 0; i < members.size(); ++i)
    for (const auto& [u, w] : adj[members[i]])
      if (local[u] != ~uint32_t{0}) out[i].emplace_back(local[u], w);
  for (uint32_t v : members) local[v] = ~uint32_t{0};
  return out;
}

}  // namespace

SsaPath partition_path_seeded(const std::vector<IndexList>& inputs, const DimMap& dims, uint64_t seed) {
  const size_t n = inputs.size();
  SsaPath path;
  if (n <= 1) return path;
  const CompactNet net = CompactNet::build(inputs, dims);
  const Holders holders(net);
  std::map<std::pair<uint32_t, uint32_t>, double> edges;
  for (uint32_t x = 0; x < holders.n_labels(); ++x) {
    // A label of dimension 1 adds weight 0.
    const double w = std::log2(static_cast<double>(net.dims[x]));
    const auto& h = holders.of(x);
    for (size_t i = 0; i < h.size(); ++i)
      for (size_t j = i + 1; j < h.size(); ++j)
        if (h[i] != h[j]) edges[{std::min(h[i], h[j]), std::max(h[i], h[j])}] += w;
  }
  Adjacency adj(n);
  for (const auto& [pair, w] : edges) {
    adj[pair.first].emplace_back(pair.second, w);
    adj[pair.second].emplace_back(pair.first, w);
  }
  for (auto& l : adj) std::sort(l.begin(), l.end());
  RunRng rng = RunRng::from_seed(seed);

  // Ids 0..n−1 are the inputs; every emitted step, exact or join, takes the next id.
  uint64_t next_id = n;
  std::vector<uint32_t> local(n, ~uint32_t{0});
  // Depth-first over the parts: a frame splits its part once, then waits for
  // the ids of its first and second halves.
  struct Frame {
    std::vector<uint32_t> second;
    std::vector<uint64_t> ids;  // results of the halves finished so far
  };
  std::vector<Frame> stack;
  // Descends into first halves, pushing a frame per split, until a part
  // needs no split; orders that part and returns its id.
  auto enter = [&](std::vector<uint32_t> members) -> uint64_t {
    for (;;) {
      kivo_common::interruption_point();
      // A single tensor needs no step; its id is its input index.
      if (members.size() == 1) return members[0];
      if (members.size() <= kExactPart) {
        std::vector<const IndexList*> lists;
        std::vector<uint64_t> ids;
        for (uint32_t v : members) {
          lists.push_back(&inputs[v]);
          ids.push_back(v);
        }
        // optimal_emit appends this part's steps, advances next_id and returns the id of the
        // part's product.
        return optimal_emit(lists, dims, ids, next_id, path);
      }
      const Adjacency g = local_graph(adj, members, local);
      // Unit vertex weights: balance counts tensors, not their sizes.
      const std::vector<char> side = bisect_local(g, std::vector<double>(members.size(), 1.0), rng);
      std::vector<uint32_t> first, second;
      for (size_t i = 0; i < members.size(); ++i) (side[i] ? second : first).push_back(members[i]);
      // If the bisection left a side empty, the part is split at its middle in member order, so
      // every part shrinks and the loop ends.
      if (first.empty() || second.empty()) {
        const size_t half = members.size() / 2;
        first.assign(members.begin(), members.begin() + half);
        second.assign(members.begin() + half, members.end());
      }
      // The second half waits on the stack while the first half is entered, so a first half's
      // steps always come before its sibling's.
      stack.push_back({std::move(second), {}});
      members = std::move(first);
    }
  };
  std::vector<uint32_t> all(n);
  for (size_t i = 0; i < n; ++i) all[i] = static_cast<uint32_t>(i);
  // `done` is the id of a finished part: the next half of the top frame.
  uint64_t done = enter(std::move(all));
  while (!stack.empty()) {
    // A finished part is the next half of the top frame; after the first half, the second one is
    // entered.
    stack.back().ids.push_back(done);
    if (stack.back().ids.size() == 1) {
      std::vector<uint32_t> second = std::move(stack.back().second);
      done = enter(std::move(second));
      continue;
    }
    // Both halves are done: the join step's result takes next_id, which equals n plus the number
    // of steps emitted so far.
    path.emplace_back(stack.back().ids[0], stack.back().ids[1]);
    done = next_id++;
    stack.pop_back();
  }
  return path;
}

}  // namespace kivo_tensornet
