/*
 * Gives each label a dimension, with a dense vector for labels below kDenseLimit and a map above
 * it; an unset label reads as 2. sym_contract and sym_cost work out one pairwise step: its flops
 * come from the product over the union of labels, its element count from the labels held by only
 * one operand (saturating), and its result list from those same labels. estimate_cost and
 * peak_elements replay an SSA path over index lists through sym_contract, checking every id, and
 * contract_ssa runs a path on real tensors with CpuMatmul.
 */
#include "tensornet/path.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace kivo_tensornet {

void DimMap::set(Label label, uint64_t dim) {
  if (label < kDenseLimit) {
    // Grows to at least double the current size to limit reallocations; new entries start at 0,
    // which means unset.
    if (label >= dense_.size()) dense_.resize(std::max<size_t>(label + 1, 2 * dense_.size()), 0);
    if (dense_[label] == 0) ++count_;
    // Stored as dim + 1 so that a set dimension of 0 is not mistaken for unset.
    dense_[label] = dim + 1;
    return;
  }
  // The .second of insert_or_assign is true only for a new label, so count_ counts distinct
  // labels.
  if (sparse_.insert_or_assign(label, dim).second) ++count_;
}

uint64_t DimMap::get(Label label) const {
  if (label < kDenseLimit) {
    return label < dense_.size() && dense_[label] != 0 ? dense_[label] - 1 : 2;
  }
  const auto it = sparse_.find(label);
  return it == sparse_.end() ? 2 : it->second;
}

bool DimMap::contains(Label label) const {
  if (label < kDenseLimit) return label < dense_.size() && dense_[label] != 0;
  return sparse_.count(label) != 0;
}

namespace {

bool holds(const IndexList& list, Label x) { return std::find(list.begin(), list.end(), x) != list.end(); }

// On overflow the size saturates at the largest uint64 instead of wrapping, so it still compares
// as huge.
void sat_mul_into(uint64_t& acc, uint64_t d) {
  if (__builtin_mul_overflow(acc, d, &acc)) acc = ~uint64_t{0};
}

// The walk of sym_contract: the union (a's labels, then b's labels a lacks)
// gives the flops, the labels held once give the size and, when wanted,
// the result list.
template <bool kWithResult>
SymStep sym_walk(const IndexList& a, const IndexList& b, const DimMap& dims) {
  SymStep r;
  // Example: a = {1,2}, b = {2,3} with dims 2, 3, 4 gives flops 24, result {1,3} and size 8.
  double flops = 1.0;
  uint64_t size = 1;
  for (Label x : a) {
    const uint64_t d = dims.get(x);
    flops *= static_cast<double>(d);
    if (!holds(b, x)) {
      if constexpr (kWithResult) r.result.push_back(x);
      sat_mul_into(size, d);
    }
  }
  for (Label x : b) {
    // A shared label was already counted in flops through a, and it does not appear in the result.
    if (holds(a, x)) continue;
    const uint64_t d = dims.get(x);
    flops *= static_cast<double>(d);
    if constexpr (kWithResult) r.result.push_back(x);
    sat_mul_into(size, d);
  }
  r.flops = flops;
  // A zero dimension would give size 0; it is reported as 1.
  r.size = size == 0 ? 1 : size;
  return r;
}

}  // namespace

SymStep sym_contract(const IndexList& a, const IndexList& b, const DimMap& dims) {
  return sym_walk<true>(a, b, dims);
}

SymCost sym_cost(const IndexList& a, const IndexList& b, const DimMap& dims) {
  const SymStep r = sym_walk<false>(a, b, dims);
  return {r.flops, r.size};
}

namespace detail {
void ssa_out_of_range(uint64_t id, size_t slots) {
  kivo_common::fatal("index out of range: ssa id " + std::to_string(id) + " (slots " +
                     std::to_string(slots) + ")");
}
}  // namespace detail

namespace {

// Replays the path on the index lists, calling on_step(a, b, r) with the
// two operand lists and their symbolic contraction, step by step.
template <class F>
void replay(const std::vector<IndexList>& inputs, const DimMap& dims, const SsaPath& path, F&& on_step) {
  // Slots are indexed by SSA id; each step's result is appended at the next id.
  std::vector<std::optional<IndexList>> slots(inputs.begin(), inputs.end());
  slots.reserve(inputs.size() + path.size());
  auto take = [&](uint64_t id) {
    if (id >= slots.size()) detail::ssa_out_of_range(id, slots.size());
    // A second use of the same id is fatal.
    if (!slots[id]) kivo_common::fatal("ssa: tensor already consumed");
    IndexList l = std::move(*slots[id]);
    slots[id].reset();
    return l;
  };
  for (const Step& s : path) {
    const IndexList a = take(s.first);
    const IndexList b = take(s.second);
    SymStep r = sym_contract(a, b, dims);
    on_step(a, b, r);
    slots.emplace_back(std::move(r.result));
  }
}

}  // namespace

PathCost estimate_cost(const std::vector<IndexList>& inputs, const DimMap& dims, const SsaPath& path) {
  if (path.empty()) return {};
  double total = 0.0;
  // Starting at 1 keeps log2_width at 0 or above.
  uint64_t widest = 1;
  replay(inputs, dims, path, [&](const IndexList&, const IndexList&, const SymStep& r) {
    total += r.flops;
    widest = std::max(widest, r.size);
  });
  PathCost c;
  c.log10_flops = total > 0 ? std::log10(total) : 0.0;
  c.log2_width = std::log2(static_cast<double>(widest));
  return c;
}

double peak_elements(const std::vector<IndexList>& inputs, const DimMap& dims, const SsaPath& path) {
  auto elements = [&](const IndexList& l) {
    double e = 1;
    for (Label x : l) e *= static_cast<double>(dims.get(x));
    // A scalar, or a tensor of zero size, counts as one element.
    return std::max(e, 1.0);
  };
  double live = 0;
  for (const IndexList& l : inputs) live += elements(l);
  double peak = live;
  replay(inputs, dims, path, [&](const IndexList& a, const IndexList& b, const SymStep& r) {
    const double ea = elements(a), eb = elements(b), er = elements(r.result);
    // While a step runs, its operands and result are all live at once; afterwards the operands are
    // freed. Example: live 10, a 4, b 4, r 2 gives a candidate peak of 12 and then live 4.
    peak = std::max(peak, live + ea + eb + er);
    live += er - ea - eb;
  });
  return peak;
}

Tensor contract_ssa(const std::vector<Tensor>& tensors, const SsaPath& path) {
  return contract_ssa_with(tensors, path, CpuMatmul{});
}

}  // namespace kivo_tensornet
