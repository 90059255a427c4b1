#include "tensornet/greedy.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/interrupt.h"
#include "tensornet/ordered_best.h"

namespace kivo_tensornet {

double greedy_score(const SymCost& c) {
  double l = std::log10(c.flops);
  if (!(l > 0)) l = 0;  // negative, -inf and NaN count as 0
  return static_cast<double>(c.size) * 1'000'000.0 + l;
}

GreedyContext::GreedyContext(const std::vector<IndexList>& inputs, const DimMap& dims)
    : net_(CompactNet::build(inputs, dims)) {
  const Holders holders(net_);
  std::vector<std::pair<uint32_t, uint32_t>> ab;
  for (uint32_t x = 0; x < holders.n_labels(); ++x)
    for (size_t i = 0, m = holders.of(x).size(); i < m; ++i)
      for (size_t j = 0; j < m; ++j) {
        const uint32_t a = holders.of(x)[i], b = holders.of(x)[j];
        if (a < b) ab.emplace_back(a, b);
      }
  std::sort(ab.begin(), ab.end());
  ab.erase(std::unique(ab.begin(), ab.end()), ab.end());
  pairs_.reserve(ab.size());
  for (const auto& [a, b] : ab)
    pairs_.push_back({a, b, greedy_score(compact_cost(net_.lists[a], net_.lists[b], net_.dims))});
}

// The candidates of a step are the live pairs sharing a label, by (a, b).
// They sit in one flat list; a step walks it once, merging in the pairs of
// the tensor made by the previous step (all (d, c) with c the newest id, so
// each goes after d's other pairs) and dropping pairs with a consumed
// tensor, while it draws the jitter and keeps the best.
SsaPath GreedyContext::run(RunRng* rng, double jitter) const {
  const size_t n = net_.lists.size();
  SsaPath path;
  if (n < 2) return path;
  const bool jittered = rng != nullptr && jitter > 0;
  const size_t total = 2 * n - 1;
  std::vector<CList> lists(net_.lists);
  lists.resize(total);
  std::vector<char> dead(total, 0);
  Holders holders(net_);
  std::vector<uint32_t> live(n);  // ascending
  for (size_t t = 0; t < n; ++t) live[t] = static_cast<uint32_t>(t);
  std::vector<Pair> cand(pairs_), next, fresh;
  next.reserve(cand.size() + 16);

  std::vector<uint32_t> nbrs;
  const kivo_common::PointsOnThisThread point;
  for (uint32_t c = static_cast<uint32_t>(n); live.size() >= 2; ++c) {
    point();
    // Strictly smaller scores win, starting from +inf; should no score be
    // finite (flops beyond the double range), the first candidate is taken.
    double best = std::numeric_limits<double>::infinity();
    uint32_t ba = 0, bb = 0;
    bool any = false;
    auto consider = [&](uint32_t a, uint32_t b, double s) {
      if (jittered) s *= 1.0 + uniform_range(*rng, -jitter, jitter);
      if (s < best || !any) {
        if (s < best) best = s;
        ba = a, bb = b;
      }
      any = true;
    };
    next.clear();
    // A fresh pair (d, c) follows every old pair of d, whose second ids are
    // all older than c.
    for (size_t i = 0, f = 0; i < cand.size() || f < fresh.size();) {
      const Pair& p = f < fresh.size() && (i == cand.size() || fresh[f].a < cand[i].a) ? fresh[f++] : cand[i++];
      if (dead[p.a] || dead[p.b]) continue;
      next.push_back(p);
      consider(p.a, p.b, p.score);
    }
    std::swap(cand, next);
    if (!any) {
      // Disconnected parts only: every pair of live tensors is a candidate.
      for (size_t i = 0; i < live.size(); ++i)
        for (size_t j = i + 1; j < live.size(); ++j)
          consider(live[i], live[j], greedy_score(compact_cost(lists[live[i]], lists[live[j]], net_.dims)));
    }
    CStep r = compact_contract(lists[ba], lists[bb], net_.dims);
    for (uint32_t x : {ba, bb}) {
      dead[x] = 1;
      holders.remove(x, lists[x]);
      lists[x].clear();
      live.erase(std::lower_bound(live.begin(), live.end(), x));
    }
    lists[c] = std::move(r.result);
    holders.add(c, lists[c], nbrs);
    fresh.clear();
    for (uint32_t d : nbrs) fresh.push_back({d, c, greedy_score(compact_cost(lists[d], lists[c], net_.dims))});
    live.push_back(c);
    path.emplace_back(ba, bb);
  }
  return path;
}

SsaPath greedy_path_jitter(const std::vector<IndexList>& inputs, const DimMap& dims, RunRng* rng,
                           double jitter) {
  return GreedyContext(inputs, dims).run(rng, jitter);
}

SsaPath random_greedy_path(const std::vector<IndexList>& inputs, const DimMap& dims, uint64_t trials,
                           uint64_t seed) {
  struct Costed {
    SsaPath path;
    PathCost cost;
  };
  const GreedyContext ctx(inputs, dims);
  Costed first;
  first.path = ctx.run(nullptr, 0.15);
  if (trials == 0) return first.path;
  first.cost = estimate_cost(inputs, dims, first.path);
  auto trial = [&](uint64_t t) {
    RunRng rng = RunRng::from_seed(seed + (t + 1));
    Costed c;
    c.path = ctx.run(&rng, 0.15);
    c.cost = estimate_cost(inputs, dims, c.path);
    return c;
  };
  auto better = [](const Costed& x, const Costed& best) {
    return x.cost.log2_width < best.cost.log2_width ||
           (x.cost.log2_width == best.cost.log2_width && x.cost.log10_flops < best.cost.log10_flops);
  };
  return best_in_order(trials, std::move(first), trial, better).path;
}

}  // namespace kivo_tensornet
