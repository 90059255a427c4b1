/*
 * Renumbers a network's labels into dense ids and gives compact versions of the symbolic
 * contraction used by the path optimisers. Holders indexes live tensors by label; optimisers call
 * remove for both consumed tensors and then add for their product, which also reports the
 * product's neighbours.
 */
#include "tensornet/compact.h"

#include <algorithm>
#include <unordered_map>

namespace kivo_tensornet {

namespace {

bool holds(const CList& l, uint32_t x) { return std::find(l.begin(), l.end(), x) != l.end(); }

// On overflow the product saturates at all ones instead of wrapping.
void sat_mul_into(uint64_t& acc, uint64_t d) {
  if (__builtin_mul_overflow(acc, d, &acc)) acc = ~uint64_t{0};
}

}  // namespace

CompactNet CompactNet::build(const std::vector<IndexList>& inputs, const DimMap& dims) {
  CompactNet net;
  std::unordered_map<Label, uint32_t> ids;
  net.lists.reserve(inputs.size());
  for (const IndexList& in : inputs) {
    CList l;
    l.reserve(in.size());
    for (Label x : in) {
      // try_emplace gives a label the next id only on its first appearance; for example, inputs
      // {{7,3},{3,9}} become {{0,1},{1,2}}.
      auto [it, fresh] = ids.try_emplace(x, static_cast<uint32_t>(net.dims.size()));
      if (fresh) net.dims.push_back(dims.get(x));
      l.push_back(it->second);
    }
    net.lists.push_back(std::move(l));
  }
  return net;
}

CStep compact_contract(const CList& a, const CList& b, const std::vector<uint64_t>& dims) {
  CStep r;
  r.result.reserve(a.size() + b.size());
  // flops multiply the dimensions of the union of labels, with shared ones counted once, and size
  // multiplies those of the labels held by only one side. For a={0,1}, b={1,2} with dims 2,3,4
  // this gives flops 24, result {0,2} and size 8.
  double flops = 1.0;
  uint64_t size = 1;
  for (uint32_t x : a) {
    flops *= static_cast<double>(dims[x]);
    if (!holds(b, x)) {
      r.result.push_back(x);
      sat_mul_into(size, dims[x]);
    }
  }
  for (uint32_t x : b) {
    if (holds(a, x)) continue;
    flops *= static_cast<double>(dims[x]);
    r.result.push_back(x);
    sat_mul_into(size, dims[x]);
  }
  r.flops = flops;
  // A zero dimension makes size 0, which is reported as 1.
  r.size = size == 0 ? 1 : size;
  return r;
}

SymCost compact_cost(const CList& a, const CList& b, const std::vector<uint64_t>& dims) {
  double flops = 1.0;
  uint64_t size = 1;
  for (uint32_t x : a) {
    flops *= static_cast<double>(dims[x]);
    if (!holds(b, x)) sat_mul_into(size, dims[x]);
  }
  for (uint32_t x : b) {
    if (holds(a, x)) continue;
    flops *= static_cast<double>(dims[x]);
    sat_mul_into(size, dims[x]);
  }
  return {flops, size == 0 ? 1 : size};
}

bool lists_share(const CList& a, const CList& b) {
  for (uint32_t x : a)
    if (holds(b, x)) return true;
  return false;
}

Holders::Holders(const CompactNet& net) : by_label_(net.n_labels()) {
  // Ids are pushed in ascending order under each label.
  for (size_t t = 0; t < net.lists.size(); ++t)
    for (uint32_t x : net.lists[t]) by_label_[x].push_back(static_cast<uint32_t>(t));
}

void Holders::remove(uint32_t id, const CList& list) {
  for (uint32_t x : list) {
    auto& h = by_label_[x];
    // Only the first occurrence of id under each label is erased.
    auto it = std::find(h.begin(), h.end(), id);
    if (it != h.end()) h.erase(it);
  }
}

void Holders::add(uint32_t id, const CList& list, std::vector<uint32_t>& nbrs) {
  nbrs.clear();
  for (uint32_t x : list) {
    // Holders are collected before id is added, so the new tensor is not its own neighbour.
    // Sorting and unique merge tensors that share several labels.
    for (uint32_t d : by_label_[x]) nbrs.push_back(d);
    by_label_[x].push_back(id);
  }
  std::sort(nbrs.begin(), nbrs.end());
  nbrs.erase(std::unique(nbrs.begin(), nbrs.end()), nbrs.end());
}

}  // namespace kivo_tensornet
