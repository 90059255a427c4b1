// Contraction paths, the symbolic pair contraction every optimiser scores
// with, the cost model, and the execution of a path on real tensors.
//
// A path over n tensors is a list of steps (i, j): ids 0 .. n-1 name the
// tensors in network order and step s creates id n + s; every id is consumed
// at most once and a complete path has n - 1 steps. The cost of a path is
// (log10 of the total flops, log2 of the largest step result); its score is
// log10 flops + 1000 · log2 width (lower is better).
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/interrupt.h"
#include "tensornet/contract.h"
#include "tensornet/tensor.h"

namespace kivo_tensornet {

using Step = std::pair<uint64_t, uint64_t>;
using SsaPath = std::vector<Step>;
using IndexList = std::vector<Label>;

// Label -> dimension. A label the map lacks counts as dimension 2.
class DimMap {
 public:
  // Records `dim` for `label`; a later call for the same label wins.
  void set(Label label, uint64_t dim);
  uint64_t get(Label label) const;
  bool contains(Label label) const;
  // Number of labels recorded.
  size_t size() const { return count_; }

 private:
  // Labels below kDenseLimit live in a flat table (0 = absent), the rest in
  // the hash map.
  static constexpr Label kDenseLimit = Label{1} << 22;
  std::vector<uint64_t> dense_;  // dim + 1, or 0 when absent
  std::unordered_map<Label, uint64_t> sparse_;
  size_t count_ = 0;
};

// Result of one symbolic contraction.
struct SymStep {
  IndexList result;  // labels held by exactly one operand, a's first
  double flops = 1;  // product of the dims of every label involved
  uint64_t size = 1; // element count of the result, saturating; 0 reported as 1
};

SymStep sym_contract(const IndexList& a, const IndexList& b, const DimMap& dims);

// Flops and size only (no result list); the same numbers as sym_contract.
struct SymCost {
  double flops = 1;
  uint64_t size = 1;
};
SymCost sym_cost(const IndexList& a, const IndexList& b, const DimMap& dims);

struct PathCost {
  double log10_flops = 0;
  double log2_width = 0;
};

// Replays the path on the index lists. A step operand already consumed
// throws FatalError "ssa: tensor already consumed"; an id not created yet
// throws FatalError (index out of range).
PathCost estimate_cost(const std::vector<IndexList>& inputs, const DimMap& dims, const SsaPath& path);

// Peak memory of executing the path, in elements (a double, so that no size
// overflows): over all steps, the live tensors (inputs included) plus the
// step's permuted operand copies and its result. Throws as estimate_cost.
double peak_elements(const std::vector<IndexList>& inputs, const DimMap& dims, const SsaPath& path);

// log10 flops + 1000 · log2 width.
inline double path_score(const PathCost& c) { return c.log10_flops + 1000.0 * c.log2_width; }

namespace detail {
[[noreturn]] void ssa_out_of_range(uint64_t id, size_t slots);
}

// Contracts the tensors along the path with `provider`. One tensor and an
// empty path give a copy of it; otherwise the result is the tensor created
// by the last step (slot 0 for an empty path). Unconsumed tensors are
// dropped. Faults: "ssa exec: consumed", "ssa exec: no result", and ids
// out of range (no tensors at all included).
template <MatmulProvider P>
Tensor contract_ssa_with(const std::vector<Tensor>& tensors, const SsaPath& path, const P& provider) {
  if (tensors.size() == 1 && path.empty()) return tensors[0];
  // Slots refer to the caller's tensors until contracted; results are owned.
  std::vector<const Tensor*> view(tensors.size());
  for (size_t i = 0; i < tensors.size(); ++i) view[i] = &tensors[i];
  // Reserved up front, so pointers into `owned` stay valid.
  std::vector<std::optional<Tensor>> owned(tensors.size());
  view.reserve(tensors.size() + path.size());
  owned.reserve(tensors.size() + path.size());
  auto take = [&](uint64_t id) -> size_t {
    if (id >= view.size()) detail::ssa_out_of_range(id, view.size());
    if (view[id] == nullptr) kivo_common::fatal("ssa exec: consumed");
    return static_cast<size_t>(id);
  };
  const kivo_common::PointsOnThisThread point;
  for (const Step& s : path) {
    point();
    const size_t i = take(s.first);
    const Tensor* ti = view[i];
    view[i] = nullptr;
    const size_t j = take(s.second);
    const Tensor* tj = view[j];
    view[j] = nullptr;
    Tensor r = contract_pair_with(*ti, *tj, provider);
    owned[i].reset();
    owned[j].reset();
    owned.emplace_back(std::move(r));
    view.push_back(&*owned.back());
  }
  const size_t last = path.empty() ? 0 : view.size() - 1;
  if (last >= view.size()) detail::ssa_out_of_range(last, view.size());
  if (view[last] == nullptr) kivo_common::fatal("ssa exec: no result");
  if (owned[last]) return std::move(*owned[last]);
  return *view[last];
}

Tensor contract_ssa(const std::vector<Tensor>& tensors, const SsaPath& path);

}  // namespace kivo_tensornet
