// A network's index lists with its labels renumbered 0 .. L-1 (in order of
// first appearance) and their dimensions in a flat table, for optimisers
// that contract lists many times. Symbolic contractions of compact lists
// give exactly the flops and sizes of sym_contract on the original labels
// (the same products in the same order); only the label values differ.
#pragma once

#include <cstdint>
#include <vector>

#include "tensornet/path.h"

namespace kivo_tensornet {

using CList = std::vector<uint32_t>;

struct CompactNet {
  std::vector<CList> lists;    // one per input tensor
  std::vector<uint64_t> dims;  // per compact label (2 where the map has none)

  static CompactNet build(const std::vector<IndexList>& inputs, const DimMap& dims);
  size_t n_labels() const { return dims.size(); }
};

struct CStep {
  CList result;
  double flops = 1;
  uint64_t size = 1;
};

// sym_contract on compact lists.
CStep compact_contract(const CList& a, const CList& b, const std::vector<uint64_t>& dims);
// Its flops and size only.
SymCost compact_cost(const CList& a, const CList& b, const std::vector<uint64_t>& dims);
// True when the lists share a label.
bool lists_share(const CList& a, const CList& b);

// The live tensors holding each compact label, for optimisers that contract
// lists one step at a time.
class Holders {
 public:
  // The inputs of `net` (ids 0 .. n-1), each listed under its labels.
  explicit Holders(const CompactNet& net);

  const std::vector<uint32_t>& of(uint32_t label) const { return by_label_[label]; }
  size_t n_labels() const { return by_label_.size(); }

  // Takes tensor `id` (with labels `list`) out.
  void remove(uint32_t id, const CList& list);
  // Adds the new tensor `id` with labels `list` and sets `nbrs` to the
  // other live tensors that share a label with it, ascending and distinct.
  void add(uint32_t id, const CList& list, std::vector<uint32_t>& nbrs);

 private:
  std::vector<std::vector<uint32_t>> by_label_;
};

}  // namespace kivo_tensornet
