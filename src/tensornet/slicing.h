// Index slicing: fixing closed index labels to each of their values splits
// one contraction into 2^|S| smaller ones (configurations) whose sum is the
// full contraction. choose_slices picks the labels for a network and path;
// the sliced sums contract all configurations, or a contiguous range of
// them (one worker's share), on the pool.
//
// Configuration c gives sliced label number i (its position in the list)
// the value of bit i of c; only the values 0 and 1 are visited, so every
// sliced label is taken to have dimension 2, as in circuit networks. A
// sliced list holds at most 63 labels, so 2^|S| fits an unsigned 64-bit
// count.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/interrupt.h"
#include "common/pool.h"
#include "tensornet/network.h"
#include "tensornet/path.h"

namespace kivo_tensornet {

inline constexpr size_t kMaxSlices = 63;

// The sliced labels for `path` over the network's tensors, chosen greedily
// one at a time (at most min(max_slices, 63)) until every intermediate has
// log2 size <= max_width and, for max_width >= 16, every step's matrix
// product (operands and result) holds at most 2^max_width elements. Stops
// early when no label reduces an oversized intermediate or step. The order
// of the list is the order of choice. A malformed path throws FatalError.
std::vector<Label> choose_slices(const CircuitNetwork& network, const SsaPath& path,
                                 uint64_t max_slices, double max_width);

// Throws FatalError when the list holds 64 or more labels.
void assert_slice_count(const std::vector<Label>& sliced);

// Checks the list (count, repeats) and the range [start, end) of
// configurations; returns 2^|S|. Every failure throws FatalError.
uint64_t validate_slice_range(const std::vector<Label>& sliced, uint64_t start, uint64_t end);

// `t` with the labels of `fixed` removed at their fixed values, or nothing
// when t holds none of them. A tensor all of whose labels are fixed becomes
// a one-element scalar.
std::optional<Tensor> slice_tensor_if_needed(const Tensor& t,
                                             const std::unordered_map<Label, uint64_t>& fixed);

// The message refusing a caller's plan for this network, or nothing: the
// path must be complete (each tensor and intermediate consumed once, one
// step fewer than tensors, ids existing when used) and the sliced labels
// distinct labels of the network, at most 63 of them.
std::optional<std::string> plan_refusal(const CircuitNetwork& network, const SsaPath& path,
                                        const std::vector<Label>& sliced);

// The share [start, end) of `total` configurations that worker `worker_id`
// of `n_workers` (0 taken as 1) contracts: contiguous blocks of
// ceil(total / n) configurations; workers past the end get empty ranges.
// Never overflows, whatever the counts.
std::pair<uint64_t, uint64_t> worker_range(uint64_t total, uint64_t n_workers, uint64_t worker_id);

namespace detail {

// The part of a sliced contraction shared by every configuration. A slot
// (tensor or step result) depends on the configuration when it holds a
// sliced label or is made from one that does; the steps that do not are
// contracted once, and the results that dependent steps consume are kept.
struct SharedSteps {
  std::vector<char> dependent;              // per slot id: inputs, then steps
  std::vector<std::optional<Tensor>> kept;  // per slot id: shared results used later
};

// Checks the path (each id existing and consumed once: "ssa exec:
// consumed", ids out of range) and marks the dependent slots.
std::vector<char> dependent_slots(const CircuitNetwork& network, const SsaPath& path,
                                  const std::vector<Label>& sliced);

template <MatmulProvider P>
SharedSteps shared_steps(const CircuitNetwork& network, const SsaPath& path,
                         const std::vector<Label>& sliced, const P& provider) {
  const size_t n = network.tensors.size();
  SharedSteps shared{dependent_slots(network, path, sliced), {}};
  shared.kept.resize(n + path.size());
  auto at = [&](uint64_t id) -> const Tensor& { return id < n ? network.tensors[id] : *shared.kept[id]; };
  for (size_t s = 0; s < path.size(); ++s) {
    if (shared.dependent[n + s]) continue;
    kivo_common::interruption_point();
    const auto [i, j] = path[s];
    shared.kept[n + s] = contract_pair_with(at(i), at(j), provider);
    shared.kept[i].reset();
    shared.kept[j].reset();
  }
  return shared;
}

// Value of configuration c: element 0 of the contraction with the sliced
// labels fixed (1 for a network without tensors). Only the dependent steps
// are contracted; shared results are read from `shared`.
template <MatmulProvider P>
C64 configuration_value(const CircuitNetwork& network, const SsaPath& path,
                        const std::vector<Label>& sliced, const SharedSteps& shared, uint64_t c,
                        const P& provider) {
  const size_t n = network.tensors.size();
  if (n == 0) return C64(1.0, 0.0);
  std::unordered_map<Label, uint64_t> fixed;
  fixed.reserve(sliced.size());
  for (size_t i = 0; i < sliced.size(); ++i) fixed.emplace(sliced[i], (c >> i) & 1);
  std::vector<std::optional<Tensor>> owned(n + path.size());
  std::vector<const Tensor*> view(n + path.size(), nullptr);
  for (size_t k = 0; k < n; ++k) {
    if (shared.dependent[k]) owned[k] = slice_tensor_if_needed(network.tensors[k], fixed);
    view[k] = owned[k] ? &*owned[k] : &network.tensors[k];
  }
  for (size_t k = n; k < view.size(); ++k)
    if (shared.kept[k]) view[k] = &*shared.kept[k];
  const kivo_common::PointsOnThisThread point;
  for (size_t s = 0; s < path.size(); ++s) {
    if (!shared.dependent[n + s]) continue;
    point();
    const auto [i, j] = path[s];
    owned[n + s] = contract_pair_with(*view[i], *view[j], provider);
    view[n + s] = &*owned[n + s];
    owned[i].reset();
    owned[j].reset();
  }
  const size_t last = path.empty() ? 0 : view.size() - 1;
  if (view[last] == nullptr) kivo_common::fatal("ssa exec: no result");
  return view[last]->data[0];
}

// Number of pieces a range of `count` configurations is summed in.
inline uint64_t piece_count(uint64_t count) { return count < 1024 ? count : 1024; }

// A parallel sum's rounds grow while they take less than this.
inline constexpr std::chrono::milliseconds kRoundTime{100};

// Adds the values pairwise, neighbours first.
C64 pairwise_sum(std::vector<C64> values);

}  // namespace detail

// The sum over configurations start .. end-1, after validate_slice_range.
// Steps whose operands hold no sliced label, directly or through earlier
// steps, give the same tensor in every configuration: they are contracted
// once per call, and each configuration contracts only the rest. The range
// is cut into at most 1024 contiguous pieces, fixed by its length
// alone; each piece adds its values in increasing c, and the pieces' sums
// are added pairwise. So the result does not depend on the number of
// threads. Pieces run side by side on the pool when `parallel` is set,
// otherwise one after another (each contraction still uses the pool). An
// empty range gives 0 and contracts nothing.
//
// In parallel, the pieces advance in rounds: every piece adds its next few
// configurations to its own running sum (so the sums are the same however
// the rounds fall), and the number per round doubles while rounds are
// shorter than kRoundTime. Each pool task is thus a short stretch of one
// piece, and the calling thread, which notices interrupts, is never left
// waiting long for pieces that other threads hold. Every configuration is
// an interruption point.
template <MatmulProvider P>
C64 contract_sliced_amplitude_range_with(const CircuitNetwork& network, const SsaPath& path,
                                         const std::vector<Label>& sliced, uint64_t start,
                                         uint64_t end, const P& provider, bool parallel = true) {
  validate_slice_range(sliced, start, end);
  const uint64_t count = end - start;
  if (count == 0) return C64(0.0, 0.0);
  const detail::SharedSteps shared = detail::shared_steps(network, path, sliced, provider);
  const uint64_t pieces = detail::piece_count(count);
  const uint64_t base = count / pieces, extra = count % pieces;
  // Piece p covers base configurations, plus one for the first `extra`.
  auto piece_start = [&](uint64_t p) { return start + p * base + (p < extra ? p : extra); };
  std::vector<C64> sums(pieces, C64(0.0, 0.0));
  // Adds configurations [from, to) of every piece, counted from the piece's
  // start, to the piece's sum (fewer where the piece is shorter).
  auto advance = [&](uint64_t from, uint64_t to) {
    return [&, from, to](size_t lo, size_t hi) {
      const kivo_common::PointsOnThisThread point;
      for (size_t p = lo; p < hi; ++p) {
        const uint64_t first = piece_start(p), len = piece_start(p + 1) - first;
        C64 s = sums[p];
        for (uint64_t c = first + std::min(from, len); c < first + std::min(to, len); ++c) {
          point();
          s += detail::configuration_value(network, path, sliced, shared, c, provider);
        }
        sums[p] = s;
      }
    };
  };
  const uint64_t longest = base + (extra > 0 ? 1 : 0);
  if (!parallel) {
    advance(0, longest)(0, pieces);
    return detail::pairwise_sum(std::move(sums));
  }
  uint64_t batch = 1;
  for (uint64_t done = 0; done < longest;) {
    const uint64_t to = done + std::min(batch, longest - done);
    const auto began = std::chrono::steady_clock::now();
    kivo_common::parallel_for(0, pieces, 1, advance(done, to));
    kivo_common::interruption_point();
    if (std::chrono::steady_clock::now() - began < detail::kRoundTime) batch = std::min(batch * 2, longest);
    done = to;
  }
  return detail::pairwise_sum(std::move(sums));
}

C64 contract_sliced_amplitude_range(const CircuitNetwork& network, const SsaPath& path,
                                    const std::vector<Label>& sliced, uint64_t start, uint64_t end,
                                    bool parallel = true);

// The sum over all 2^|S| configurations.
C64 contract_sliced_amplitude(const CircuitNetwork& network, const SsaPath& path,
                              const std::vector<Label>& sliced, bool parallel = true);

}  // namespace kivo_tensornet
