/*
 * Picks the labels to slice for a contraction path and runs the non-template parts of sliced
 * contraction. choose_slices replays the path on label lists with the already chosen labels
 * removed. It measures the widest intermediate and the largest matrix-product workspace, and while
 * either is over its limit it adds the closed label whose removal scores the largest gain.
 * validate_slice_range, plan_refusal and dependent_slots check slice lists and SSA paths before
 * any configuration is enumerated. slice_tensor_if_needed cuts a tensor at fixed label values,
 * worker_range splits configurations among workers, and pairwise_sum combines piece sums in an
 * order set by their count alone.
 */
#include "tensornet/slicing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "common/checked.h"
#include "common/fmt.h"
#include "common/interrupt.h"
#include "tensornet/planner.h"

namespace kivo_tensornet {

using kivo_common::fill;

namespace {

bool holds(const IndexList& list, Label x) { return std::find(list.begin(), list.end(), x) != list.end(); }

// The matrix product one path step performs: the first operand's labels
// split into those the second lacks (left_free) and those it shares
// (contracted), and the second operand's own labels (right_free).
struct StepShape {
  IndexList left_free, contracted, right_free;
  // output_elems is m*n; workspace_elems is m*k + k*n + m*n, counting both operands and the result
  // as matrices.
  double output_elems = 1, workspace_elems = 1;
};

// Computed in double, so very large products grow toward infinity instead of wrapping; the clamp
// keeps the result at least 1, so an empty side of a step counts as one element.
double dim_product(const IndexList& labels, const DimMap& dims) {
  double p = 1.0;
  for (Label x : labels) p *= static_cast<double>(dims.get(x));
  return std::max(p, 1.0);
}

// An empty list gives 0, the width of a scalar; labels of dimension 1 add nothing.
double log2_size(const IndexList& labels, const DimMap& dims) {
  double w = 0.0;
  for (Label x : labels) w += std::log2(static_cast<double>(dims.get(x)));
  return w;
}

// steps[s] and intermediates[s] both describe path step s, whose result has SSA id inputs + s.
struct Replay {
  std::vector<StepShape> steps;
  std::vector<IndexList> intermediates;
};

// Replays the path on the label lists: each step's shape and its result,
// the sorted labels held by exactly one operand.
Replay replay_shapes(std::vector<IndexList> lists, const DimMap& dims, const SsaPath& path) {
  // Inputs take ids 0..n-1 and each step appends its result, so a slot's position is its SSA id;
  // take moves a list out and resets the slot, so a second use of an id fails.
  std::vector<std::optional<IndexList>> slots(lists.size());
  for (size_t i = 0; i < lists.size(); ++i) slots[i] = std::move(lists[i]);
  auto take = [&](uint64_t id) {
    if (id >= slots.size()) detail::ssa_out_of_range(id, slots.size());
    if (!slots[id]) kivo_common::fatal("ssa consumed");
    IndexList l = std::move(*slots[id]);
    slots[id].reset();
    return l;
  };
  Replay r;
  r.steps.reserve(path.size());
  r.intermediates.reserve(path.size());
  for (const Step& s : path) {
    // a is taken before b, so a step naming the same id twice fails on b as already consumed.
    const IndexList a = take(s.first);
    const IndexList b = take(s.second);
    StepShape shape;
    IndexList result;
    // Labels of a that b shares are contracted, the others stay free; e.g. a={4,5,7}, b={7} gives
    // contracted {7}, left_free {4,5}, result {4,5}, m=4, k=2, n=1, output 4, workspace 8+2+4=14.
    for (Label x : a) {
      if (holds(b, x)) {
        shape.contracted.push_back(x);
      } else {
        shape.left_free.push_back(x);
        result.push_back(x);
      }
    }
    for (Label x : b) {
      if (!holds(a, x)) {
        shape.right_free.push_back(x);
        result.push_back(x);
      }
    }
    const double m = dim_product(shape.left_free, dims), k = dim_product(shape.contracted, dims),
                 n = dim_product(shape.right_free, dims);
    shape.output_elems = m * n;
    shape.workspace_elems = m * k + k * n + m * n;
    // Sorting gives each intermediate one canonical order, and unique merges a label that an
    // operand listed twice.
    std::sort(result.begin(), result.end());
    result.erase(std::unique(result.begin(), result.end()), result.end());
    r.steps.push_back(std::move(shape));
    // The slot gets a copy here, before result is moved into intermediates; reversing these two
    // lines would store an empty list in the slot.
    slots.emplace_back(result);
    r.intermediates.push_back(std::move(result));
  }
  return r;
}

// gain sums over every oversized intermediate or step the label appears in; hits counts those
// appearances and only breaks ties.
struct Score {
  double gain = 0;
  uint64_t hits = 0;
};

}  // namespace

std::vector<Label> choose_slices(const CircuitNetwork& network, const SsaPath& path,
                                 uint64_t max_slices, double max_width) {
  // The cap keeps the list at or under 63 labels whatever the caller asks for.
  const uint64_t cap = std::min<uint64_t>(max_slices, kMaxSlices);
  std::vector<Label> sliced;
  std::unordered_set<Label> in_s;
  // Returns before any replay, so with max_slices 0 even a malformed path is not examined.
  if (max_slices == 0) return sliced;
  // The 1e-9 slack lets a width equal to max_width up to rounding count as fitting (a widest of
  // exactly 3 passes 3.0).
  const double width_limit = max_width + 1e-9;
  // The workspace bound applies only from max_width 16 up; NaN or smaller values make it infinite.
  // For 16 the limit is 65536 times (1 + 1e-9).
  const double workspace_limit = (std::isnan(max_width) || max_width < 16)
                                     ? std::numeric_limits<double>::infinity()
                                     : std::exp2(max_width) * 1.000000001;
  const DimMap dims = dims_of(network);
  std::unordered_map<Label, uint64_t> occurrences;
  // A label held by only one tensor (an open label) has count 1 and never becomes a candidate;
  // labels already chosen are excluded too.
  for (const Tensor& t : network.tensors)
    for (Label x : t.indices) ++occurrences[x];
  auto candidate = [&](Label x) {
    const auto it = occurrences.find(x);
    return it != occurrences.end() && it->second > 1 && in_s.count(x) == 0;
  };
  // Each pass rebuilds the input lists without the chosen labels and replays the whole path, then
  // adds at most one label.
  while (true) {
    kivo_common::interruption_point();
    std::vector<IndexList> lists;
    lists.reserve(network.tensors.size());
    for (const Tensor& t : network.tensors) {
      IndexList l;
      for (Label x : t.indices)
        if (in_s.count(x) == 0) l.push_back(x);
      lists.push_back(std::move(l));
    }
    const Replay r = replay_shapes(std::move(lists), dims, path);
    double width = 0.0;
    // Only step results are measured, not the input tensors.
    for (const IndexList& l : r.intermediates) width = std::max(width, log2_size(l, dims));
    double max_workspace = 1.0;
    for (const StepShape& s : r.steps)
      if (s.workspace_elems > max_workspace) max_workspace = s.workspace_elems;
    if (width <= width_limit && max_workspace <= workspace_limit) return sliced;

    std::unordered_map<Label, Score> scores;
    // Fixing x removes size*(1 - 1/d) elements from this intermediate; with d = 2 that is half,
    // e.g. 2 for a four-element intermediate.
    for (const IndexList& l : r.intermediates) {
      if (!(log2_size(l, dims) > width_limit)) continue;
      double size = 1.0;
      for (Label x : l) size *= static_cast<double>(dims.get(x));
      for (Label x : l) {
        if (!candidate(x)) continue;
        Score& sc = scores[x];
        sc.gain += size * (1.0 - 1.0 / static_cast<double>(dims.get(x)));
        sc.hits += 1;
      }
    }
    // For an oversized step, each candidate label in any part is scored by recomputing m, k, n
    // with its dimension divided out of the part holding it. With 17 contracted labels of
    // dimension 2, m=n=1 and k=2^17, so removing one label cuts the workspace from 2^18+1 to
    // 2^17+1, a gain of 2^17.
    for (const StepShape& s : r.steps) {
      if (!(s.workspace_elems > workspace_limit)) continue;
      const IndexList* parts[3] = {&s.left_free, &s.contracted, &s.right_free};
      for (int which = 0; which < 3; ++which) {
        for (Label x : *parts[which]) {
          if (!candidate(x)) continue;
          double mkn[3] = {dim_product(s.left_free, dims), dim_product(s.contracted, dims),
                           dim_product(s.right_free, dims)};
          mkn[which] /= static_cast<double>(dims.get(x));
          const double m = mkn[0], k = mkn[1], n = mkn[2];
          const double out = m * n, work = m * k + k * n + m * n;
          Score& sc = scores[x];
          // Both reductions are clamped at zero and added, so a label is not scored below zero.
          sc.gain += std::max(0.0, (s.workspace_elems - work) + std::max(0.0, s.output_elems - out));
          sc.hits += 1;
        }
      }
    }
    std::optional<Label> best;
    Score best_score;
    for (const auto& [x, sc] : scores) {
      // The order is total: higher gain, then more hits, then the smaller label. The iteration
      // order of the unordered map therefore cannot change which label is chosen.
      if (!(sc.gain > 0)) continue;
      const bool better = !best || sc.gain > best_score.gain ||
                          (sc.gain == best_score.gain &&
                           (sc.hits > best_score.hits || (sc.hits == best_score.hits && x < *best)));
      if (better) {
        best = x;
        best_score = sc;
      }
    }
    // When no label reduces anything, the labels chosen so far are returned even though the limits
    // are still exceeded.
    if (!best) return sliced;
    sliced.push_back(*best);
    in_s.insert(*best);
    if (sliced.size() >= cap) return sliced;
  }
}

void assert_slice_count(const std::vector<Label>& sliced) {
  // With 64 or more labels, 1 << size would overflow the unsigned 64-bit configuration count.
  if (sliced.size() > kMaxSlices) {
    kivo_common::fatal(fill("sliced index 개수 {} > 상한 {} — 2^|S| configuration 이 u64 를 넘어 열거 불가",
                            {std::to_string(sliced.size()), std::to_string(kMaxSlices)}));
  }
}

namespace {

// The label of the first repeat in the list, if any.
std::optional<Label> first_repeat(const std::vector<Label>& sliced) {
  // Returns the first label met a second time, in list order; {7,8,7} gives 7.
  std::unordered_set<Label> seen;
  for (Label x : sliced)
    if (!seen.insert(x).second) return x;
  return std::nullopt;
}

std::string repeat_message(Label x) {
  return fill("sliced index {} 중복 — 각 slice 축은 고유해야 함", {std::to_string(x)});
}

}  // namespace

// Checks run in a fixed order: count, repeats, start <= end, then end <= 2^|S|. The count check
// comes first so the shift cannot overflow, and end may equal 2^|S| because the range is
// half-open.
uint64_t validate_slice_range(const std::vector<Label>& sliced, uint64_t start, uint64_t end) {
  assert_slice_count(sliced);
  if (const auto x = first_repeat(sliced)) kivo_common::fatal(repeat_message(*x));
  const uint64_t n = uint64_t{1} << sliced.size();
  if (end < start) {
    kivo_common::fatal(fill("slice range start {} > end {}", {std::to_string(start), std::to_string(end)}));
  }
  if (end > n) {
    kivo_common::fatal(fill("slice range end {} > 유효 configuration 수 2^{} = {}",
                            {std::to_string(end), std::to_string(sliced.size()), std::to_string(n)}));
  }
  return n;
}

// Nothing is returned for a scalar tensor, an empty map, or a tensor holding none of the fixed
// labels; keys the tensor lacks are ignored.
std::optional<Tensor> slice_tensor_if_needed(const Tensor& t,
                                             const std::unordered_map<Label, uint64_t>& fixed) {
  if (t.indices.empty() || fixed.empty()) return std::nullopt;
  std::vector<size_t> kept;
  std::vector<std::pair<size_t, uint64_t>> pinned;
  for (size_t a = 0; a < t.indices.size(); ++a) {
    const auto it = fixed.find(t.indices[a]);
    if (it == fixed.end()) {
      kept.push_back(a);
    } else {
      pinned.emplace_back(a, it->second);
    }
  }
  if (pinned.empty()) return std::nullopt;
  std::vector<Label> indices;
  std::vector<uint64_t> dims;
  for (size_t a : kept) {
    indices.push_back(t.indices[a]);
    dims.push_back(t.dims[a]);
  }
  // The strides put the last label fastest, as the test's addressing shows. For labels {1,2,3} of
  // dimension 2 the old strides are {4,2,1}; fixing label 2 to 1 gives base 2 and new strides
  // {2,1}.
  const std::vector<uint64_t> old_stride = Tensor::strides(t.dims);
  const std::vector<uint64_t> new_stride = Tensor::strides(dims);
  uint64_t base = 0;
  for (const auto& [a, value] : pinned) base += old_stride[a] * value;
  const uint64_t count = element_count(dims);
  Buffer data(count);
  // Each new flat index is split into its kept coordinates by the new strides and re-addressed by
  // the old ones. With the example above, e = 3 gives coordinates (1,1) and offset 2 + 4 + 1 = 7.
  // When every label is fixed there are no kept labels, and the one element is t.data[base].
  for (uint64_t e = 0; e < count; ++e) {
    uint64_t off = base, rem = e;
    for (size_t j = 0; j < kept.size(); ++j) {
      off += (rem / new_stride[j]) * old_stride[kept[j]];
      rem %= new_stride[j];
    }
    data[e] = t.data[off];
  }
  return Tensor::make(std::move(indices), std::move(dims), std::move(data));
}

// Returns a message instead of throwing. Repeats are checked first, then that every sliced label
// occurs in the network, then the path length, then each step's ids.
std::optional<std::string> plan_refusal(const CircuitNetwork& network, const SsaPath& path,
                                        const std::vector<Label>& sliced) {
  if (const auto x = first_repeat(sliced)) return repeat_message(*x);
  const DimMap dims = dims_of(network);
  for (Label x : sliced) {
    if (!dims.contains(x)) {
      return fill("sliced index {} 는 이 회로의 텐서 네트워크에 없는 index 입니다", {std::to_string(x)});
    }
  }
  const size_t tensors = network.tensors.size();
  // An empty network expects an empty path, which also keeps tensors - 1 from wrapping.
  const size_t want = tensors == 0 ? 0 : tensors - 1;
  if (path.size() != want) {
    return fill("path 길이 {} != 텐서 수 {} - 1 — 이 회로의 완전한 축약 경로가 아닙니다",
                {std::to_string(path.size()), std::to_string(tensors)});
  }
  std::vector<char> consumed(tensors + path.size(), 0);
  for (size_t s = 0; s < path.size(); ++s) {
    // With 3 tensors, step 1 may use ids 0 through 3.
    const size_t live = tensors + s;  // ids existing before step s
    // Both operands are checked in order, so {0,0} is refused on its second id as already
    // consumed.
    for (uint64_t id : {path[s].first, path[s].second}) {
      if (id >= live) {
        return fill("path 단계 {} 의 텐서 id {} 는 아직 없습니다 (그 시점의 id 는 0 .. {})",
                    {std::to_string(s), std::to_string(id), std::to_string(live - 1)});
      }
      if (consumed[id]) {
        return fill("path 단계 {} 의 텐서 id {} 는 이미 축약되었습니다",
                    {std::to_string(s), std::to_string(id)});
      }
      consumed[id] = 1;
    }
  }
  return std::nullopt;
}

// per is ceil(total / w) computed without total + w - 1, which could overflow. The product
// worker_id * per falls back to total on overflow, and end is built from total - start, so it
// never passes total. For total 4 and 3 workers, per is 2 and the ranges are [0,2), [2,4) and
// [4,4).
std::pair<uint64_t, uint64_t> worker_range(uint64_t total, uint64_t n_workers, uint64_t worker_id) {
  const uint64_t w = n_workers == 0 ? 1 : n_workers;
  const uint64_t per = total / w + (total % w != 0 ? 1 : 0);
  const uint64_t start = std::min(kivo_common::checked_mul(worker_id, per).value_or(total), total);
  const uint64_t end = start + std::min(per, total - start);
  return {start, end};
}

namespace detail {

// An input is dependent when it holds any sliced label, and a step result is dependent when either
// operand is. The path's ids are checked as they are used, but the path is not required to be
// complete.
std::vector<char> dependent_slots(const CircuitNetwork& network, const SsaPath& path,
                                  const std::vector<Label>& sliced) {
  const size_t n = network.tensors.size();
  std::vector<char> dependent(n + path.size(), 0), consumed(n + path.size(), 0);
  for (size_t k = 0; k < n; ++k) {
    for (Label x : network.tensors[k].indices)
      if (std::find(sliced.begin(), sliced.end(), x) != sliced.end()) dependent[k] = 1;
  }
  for (size_t s = 0; s < path.size(); ++s) {
    for (uint64_t id : {path[s].first, path[s].second}) {
      if (id >= n + s) ssa_out_of_range(id, n + s);
      if (consumed[id]) kivo_common::fatal("ssa exec: consumed");
      consumed[id] = 1;
    }
    // Marking in path order works because both operands of a step exist before it, so their marks
    // are already final.
    dependent[n + s] = dependent[path[s].first] || dependent[path[s].second];
  }
  return dependent;
}

// Adds in place as a tree whose shape depends only on the count. For 5 values: width 1 gives
// v0+=v1 and v2+=v3; width 2 gives v0+=v2; width 4 gives v0+=v4, i.e. ((v0+v1)+(v2+v3))+v4.
C64 pairwise_sum(std::vector<C64> values) {
  if (values.empty()) return C64(0.0, 0.0);
  for (size_t width = 1; width < values.size(); width *= 2)
    for (size_t i = 0; i + width < values.size(); i += 2 * width) values[i] += values[i + width];
  return values[0];
}

}  // namespace detail

C64 contract_sliced_amplitude_range(const CircuitNetwork& network, const SsaPath& path,
                                    const std::vector<Label>& sliced, uint64_t start, uint64_t end,
                                    bool parallel) {
  // The same sum with the CPU matrix-product provider.
  return contract_sliced_amplitude_range_with(network, path, sliced, start, end, CpuMatmul{}, parallel);
}

C64 contract_sliced_amplitude(const CircuitNetwork& network, const SsaPath& path,
                              const std::vector<Label>& sliced, bool parallel) {
  // Checked before the shift so that 1 << size cannot overflow.
  assert_slice_count(sliced);
  const uint64_t n = uint64_t{1} << sliced.size();
  return contract_sliced_amplitude_range(network, path, sliced, 0, n, parallel);
}

}  // namespace kivo_tensornet
