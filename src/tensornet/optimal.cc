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
// Linear costs stay below this, so that sums of three never overflow, and
// step flops below 2^kLinearBits.
constexpr double kLinearLimit = 1e300;
constexpr size_t kLinearBits = 996;

// The subset table: per mask its open labels as a bit set over the local
// labels (ascending label order), its width and cost, and its best split.
class Table {
 public:
  Table(size_t k, size_t words) : words_(words), bits_((size_t{1} << k) * words, 0),
        width_(size_t{1} << k, 0), cost_(size_t{1} << k, 0), lin_(size_t{1} << k, 1.0),
        left_(size_t{1} << k, 0) {}

  uint64_t* bits(uint32_t mask) { return bits_.data() + size_t{mask} * words_; }
  const uint64_t* bits(uint32_t mask) const { return bits_.data() + size_t{mask} * words_; }
  double& width(uint32_t mask) { return width_[mask]; }
  double& cost(uint32_t mask) { return cost_[mask]; }
  // 10^cost, or +inf beyond the double range.
  double& lin(uint32_t mask) { return lin_[mask]; }
  double width(uint32_t mask) const { return width_[mask]; }
  double cost(uint32_t mask) const { return cost_[mask]; }
  double lin(uint32_t mask) const { return lin_[mask]; }
  uint32_t& left(uint32_t mask) { return left_[mask]; }
  size_t words() const { return words_; }

 private:
  size_t words_;
  std::vector<uint64_t> bits_;
  std::vector<double> width_, cost_, lin_;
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

// Fills the entries of every mask of `order` (singletons are set). NW is
// the number of 64-bit words of a label set, 0 when only known at run time.
//
// The cost of a split is log10(10^a + 10^b + 2^L) for the costs a, b of its
// halves and its own log2 flops L (so a subset's cost is the log10 of its
// step flops plus one per item). While the terms fit a double it is compared
// in linear scale (one addition instead of powers and logarithms); beyond,
// the same value is formed in log scale as M + log10(Σ 10^(x - M)).
// The best split of one mask so far, under the rule: the first candidate
// is taken; a later one replaces it when narrower by more than 1e-12, or
// as narrow within 1e-12 and cheaper by more than 1e-12.
//
// The cost of a split is log10(10^a + 10^b + 2^L) for the costs a, b of its
// halves and its log2 flops L (so a subset's cost is the log10 of its step
// flops plus one per item). While the terms fit a double, splits are
// compared in linear scale (one addition instead of powers and logarithms);
// beyond, the same value is formed in log scale as M + log10(Σ 10^(x - M)).
struct Choice {
  bool have = false;
  double width = 0, cost = 0, lin = 0;  // lin = 10^cost, or +inf beyond the double range
  uint32_t left = 0;
  bool cost_known = true;  // false while only lin is set

  double final_cost() const { return cost_known ? cost : std::log10(lin); }

  // `pow2_l` is 2^l when it is cheaply known (whole l), else negative.
  void offer(uint32_t s, double w, double l, double pow2_l, const Table& t, uint32_t r, double tie_factor) {
    const bool narrower = !have || w < width - kTie;
    const double la = t.lin(s), lb = t.lin(r);
    if (l < kLinearBits && la < kLinearLimit && lb < kLinearLimit && (!have || lin < kLinearLimit)) {
      const double total = la + lb + (pow2_l >= 0 ? pow2_l : std::exp2(l));
      if (narrower || total < lin * tie_factor) {
        have = true;
        width = w, lin = total, left = s, cost_known = false;
      }
      return;
    }
    if (have && !cost_known) cost = std::log10(lin), cost_known = true;
    const double a = std::max(t.cost(s), 0.0), b = std::max(t.cost(r), 0.0), c = l * kLog10Of2;
    const double big = std::max({a, b, c});
    // cost >= big always, so a candidate whose largest term is not below
    // the best cost cannot win on cost.
    if (!narrower && !(big < cost - kTie)) return;
    const double value =
        big + std::log10(std::pow(10.0, a - big) + std::pow(10.0, b - big) + std::pow(10.0, c - big));
    if (narrower || value < cost - kTie) {
      have = true;
      width = w, cost = value, left = s, cost_known = true;
      lin = value < 300 ? std::pow(10.0, value) : HUGE_VAL;
    }
  }

  void store(Table& t, uint32_t m) const {
    t.width(m) = width;
    t.cost(m) = final_cost();
    t.lin(m) = lin;
    t.left(m) = left;
  }
};

// Unit dimensions (every label of dimension 2, the circuit case): the open
// labels of a subset are the symmetric difference of its items' labels
// whatever the split, so the result width F of mask m is fixed, a split's
// width is max(w_A, w_B, F), and its log2 flops are F + |A ∩ B|; all
// exact whole numbers.
template <size_t NW>
void fill_table_unit(Table& t, const std::vector<uint32_t>& order, double tie_factor) {
  const size_t words = NW != 0 ? NW : t.words();
  // 2^L for whole L.
  static const std::vector<double> pow2 = [] {
    std::vector<double> p(kLinearBits);
    for (size_t i = 0; i < p.size(); ++i) p[i] = std::ldexp(1.0, static_cast<int>(i));
    return p;
  }();
  for (uint32_t m : order) {
    const uint32_t high = uint32_t{1} << (31 - std::countl_zero(m));
    const uint32_t rest = m ^ high;
    uint64_t* out = t.bits(m);
    {
      const uint64_t* a = t.bits(rest);
      const uint64_t* b = t.bits(high);
      for (size_t w = 0; w < words; ++w) out[w] = a[w] ^ b[w];
    }
    uint64_t fc = 0;
    for (size_t w = 0; w < words; ++w) fc += std::popcount(out[w]);
    const double f = static_cast<double>(fc);
    // Widths are whole numbers here, so the sequential rule (a narrower
    // split always wins, an equal one only when cheaper) keeps the first
    // split of the smallest width and then the cheaper splits of that
    // width: find the smallest width first, then compare costs among its
    // splits only.
    double narrowest = HUGE_VAL;
    for (uint32_t s = rest; s != 0; s = (s - 1) & rest)
      narrowest = std::min(narrowest, std::max(t.width(s), t.width(m ^ s)));
    const double target = std::max(narrowest, f);
    Choice best;
    for (uint32_t s = rest; s != 0; s = (s - 1) & rest) {
      const uint32_t r = m ^ s;
      const double width = std::max({t.width(s), t.width(r), f});
      if (width > target) continue;
      const uint64_t* A = t.bits(s);
      const uint64_t* B = t.bits(r);
      uint64_t shared = 0;
      for (size_t w = 0; w < words; ++w) shared += std::popcount(A[w] & B[w]);
      const uint64_t l = fc + shared;
      best.offer(s, width, static_cast<double>(l), l < kLinearBits ? pow2[l] : -1.0, t, r, tie_factor);
    }
    best.store(t, m);
  }
}

// The same for general dimensions: label weights log2(dim), summed over the
// sets (a's labels, then b's labels a lacks, for the flops).
void fill_table_weighted(Table& t, const std::vector<uint32_t>& order, const std::vector<double>& ld,
                         double tie_factor) {
  const size_t words = t.words();
  auto weight = [&](const uint64_t* set) {
    double sum = 0;
    for (size_t w = 0; w < words; ++w)
      for (uint64_t v = set[w]; v != 0; v &= v - 1) sum += ld[w * 64 + std::countr_zero(v)];
    return sum;
  };
  std::vector<uint64_t> sym(words), b_extra(words);
  for (uint32_t m : order) {
    const uint32_t high = uint32_t{1} << (31 - std::countl_zero(m));
    const uint32_t rest = m ^ high;
    Choice best;
    for (uint32_t s = rest; s != 0; s = (s - 1) & rest) {
      const uint32_t r = m ^ s;
      const uint64_t* A = t.bits(s);
      const uint64_t* B = t.bits(r);
      for (size_t w = 0; w < words; ++w) sym[w] = A[w] ^ B[w];
      const double width = std::max({t.width(s), t.width(r), weight(sym.data())});
      if (best.have && !(width < best.width + kTie)) continue;
      for (size_t w = 0; w < words; ++w) b_extra[w] = B[w] & ~A[w];
      best.offer(s, width, weight(A) + weight(b_extra.data()), -1.0, t, r, tie_factor);
    }
    const uint64_t* A = t.bits(best.left);
    const uint64_t* B = t.bits(m ^ best.left);
    uint64_t* out = t.bits(m);
    for (size_t w = 0; w < words; ++w) out[w] = A[w] ^ B[w];
    best.store(t, m);
  }
}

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
  // Masks by increasing member count.
  const uint32_t full = (uint32_t{1} << k) - 1;
  std::vector<uint32_t> order;
  order.reserve(full);
  for (unsigned c = 2; c <= k; ++c)
    for (uint32_t m = 3; m <= full; ++m)
      if (static_cast<unsigned>(std::popcount(m)) == c) order.push_back(m);
  // Splits are compared in linear scale while the terms fit a double: the
  // cost of a split is log10(10^a + 10^b + 2^L) for the costs a, b of its
  // halves and its log2 flops L, formed as one addition instead of powers
  // and logarithms; beyond, the same value is formed in log scale as
  // M + log10(Σ 10^(x - M)).
  const double tie_factor = std::pow(10.0, -kTie);
  if (!unit) {
    fill_table_weighted(t, order, ld, tie_factor);
  } else if (words == 1) {
    fill_table_unit<1>(t, order, tie_factor);
  } else if (words == 2) {
    fill_table_unit<2>(t, order, tie_factor);
  } else {
    fill_table_unit<0>(t, order, tie_factor);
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
