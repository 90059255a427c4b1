#include "tensornet/optimal.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "common/error.h"
#include "common/fmt.h"

namespace kivo_tensornet {

namespace {

constexpr double kLog10Of2 = 0.3010299956639812;
constexpr double kTie = 1e-12;

// The subset table: per mask its open labels as a bit set over the local
// labels (ascending label order), its width and cost, and its best split.
class Table {
 public:
  Table(size_t k, size_t words) : words_(words), bits_((size_t{1} << k) * words, 0),
        width_(size_t{1} << k, 0), cost_(size_t{1} << k, 0), left_(size_t{1} << k, 0) {}

  uint64_t* bits(uint32_t mask) { return bits_.data() + size_t{mask} * words_; }
  const uint64_t* bits(uint32_t mask) const { return bits_.data() + size_t{mask} * words_; }
  double& width(uint32_t mask) { return width_[mask]; }
  double& cost(uint32_t mask) { return cost_[mask]; }
  uint32_t& left(uint32_t mask) { return left_[mask]; }
  size_t words() const { return words_; }

 private:
  size_t words_;
  std::vector<uint64_t> bits_;
  std::vector<double> width_, cost_;
  std::vector<uint32_t> left_;  // 0 for a single item
};

struct Emitter {
  Table& table;
  const std::vector<uint64_t>& ids;
  uint64_t& next_id;
  SsaPath& path;

  uint64_t emit(uint32_t mask) {
    const uint32_t left = table.left(mask);
    if (left == 0) return ids[std::countr_zero(mask)];
    const uint64_t l = emit(left);
    const uint64_t r = emit(mask ^ left);
    path.emplace_back(l, r);
    return next_id++;
  }
};

}  // namespace

uint64_t optimal_emit(const std::vector<const IndexList*>& lists, const DimMap& dims,
                      const std::vector<uint64_t>& ids, uint64_t& next_id, SsaPath& path) {
  const size_t k = lists.size();
  if (k == 0 || ids.size() != k) kivo_common::fatal("optimal contraction: 빈 입력");
  if (k == 1) return ids[0];
  if (k > kOptimalMaxItems) {
    kivo_common::fatal(kivo_common::fill(
        "optimal contraction: 텐서 {} 개 > 상한 {} — Held-Karp DP 는 O(3^k) 시간 / 2^k 메모리라 "
        "작은 서브네트워크 전용. 큰 회로는 Greedy / SparseGreedy / Hyper optimizer 를 사용하세요.",
        {std::to_string(k), std::to_string(kOptimalMaxItems)}));
  }
  // Local labels in ascending label order, with log2 dimensions.
  std::vector<Label> labels;
  for (const IndexList* l : lists) labels.insert(labels.end(), l->begin(), l->end());
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  std::vector<double> ld(labels.size());
  bool unit = true;
  for (size_t i = 0; i < labels.size(); ++i) {
    ld[i] = dims.contains(labels[i]) ? std::log2(static_cast<double>(dims.get(labels[i]))) : 1.0;
    unit = unit && ld[i] == 1.0;
  }
  const size_t words = std::max<size_t>(1, (labels.size() + 63) / 64);
  Table t(k, words);
  for (size_t i = 0; i < k; ++i) {
    uint64_t* b = t.bits(uint32_t{1} << i);
    for (Label x : *lists[i]) {
      const size_t p = static_cast<size_t>(std::lower_bound(labels.begin(), labels.end(), x) - labels.begin());
      b[p / 64] |= uint64_t{1} << (p % 64);
    }
  }
  // Sum of log2 dims over a bit set.
  auto weight = [&](const uint64_t* set) {
    if (unit) {
      uint64_t c = 0;
      for (size_t w = 0; w < words; ++w) c += std::popcount(set[w]);
      return static_cast<double>(c);
    }
    double s = 0;
    for (size_t w = 0; w < words; ++w)
      for (uint64_t v = set[w]; v != 0; v &= v - 1) s += ld[w * 64 + std::countr_zero(v)];
    return s;
  };

  // Masks by increasing member count.
  const uint32_t full = (uint32_t{1} << k) - 1;
  std::vector<uint32_t> order;
  order.reserve(full);
  for (unsigned c = 2; c <= k; ++c)
    for (uint32_t m = 3; m <= full; ++m)
      if (static_cast<unsigned>(std::popcount(m)) == c) order.push_back(m);

  std::vector<uint64_t> uni(words), sym(words), b_extra(words);
  for (uint32_t m : order) {
    const uint32_t high = uint32_t{1} << (31 - std::countl_zero(m));
    const uint32_t rest = m ^ high;
    bool have = false;
    double best_w = 0, best_c = 0;
    uint32_t best_s = 0;
    // Left masks: the non-empty sub-masks of m without its highest member,
    // in decreasing order (these are exactly the splits with s < m ^ s).
    for (uint32_t s = rest; s != 0; s = (s - 1) & rest) {
      const uint32_t r = m ^ s;
      const uint64_t* A = t.bits(s);
      const uint64_t* B = t.bits(r);
      for (size_t w = 0; w < words; ++w) sym[w] = A[w] ^ B[w];
      const double f = weight(sym.data());
      const double width = std::max({t.width(s), t.width(r), f});
      if (have && !(width < best_w + kTie)) continue;
      double l;
      if (unit) {
        for (size_t w = 0; w < words; ++w) uni[w] = A[w] | B[w];
        l = weight(uni.data());
      } else {
        for (size_t w = 0; w < words; ++w) b_extra[w] = B[w] & ~A[w];
        l = weight(A) + weight(b_extra.data());
      }
      const double a = std::max(t.cost(s), 0.0), b = std::max(t.cost(r), 0.0), c = l * kLog10Of2;
      const double big = std::max({a, b, c});
      const bool narrower = !have || width < best_w - kTie;
      // cost >= big always, so a candidate whose largest term is not below
      // the best cost cannot win on cost.
      if (!narrower && !(big < best_c - kTie)) continue;
      const double cost =
          big + std::log10(std::pow(10.0, a - big) + std::pow(10.0, b - big) + std::pow(10.0, c - big));
      if (narrower || cost < best_c - kTie) {
        have = true;
        best_w = width, best_c = cost, best_s = s;
      }
    }
    const uint64_t* A = t.bits(best_s);
    const uint64_t* B = t.bits(m ^ best_s);
    uint64_t* out = t.bits(m);
    for (size_t w = 0; w < words; ++w) out[w] = A[w] ^ B[w];
    t.width(m) = best_w;
    t.cost(m) = best_c;
    t.left(m) = best_s;
  }
  Emitter e{t, ids, next_id, path};
  return e.emit(full);
}

SsaPath optimal_path(const std::vector<IndexList>& inputs, const DimMap& dims) {
  SsaPath path;
  if (inputs.size() <= 1) return path;
  std::vector<const IndexList*> lists;
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < inputs.size(); ++i) {
    lists.push_back(&inputs[i]);
    ids.push_back(i);
  }
  uint64_t next = inputs.size();
  optimal_emit(lists, dims, ids, next, path);
  return path;
}

}  // namespace kivo_tensornet
