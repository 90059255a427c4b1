// The reader's name tables: registers, gate and def definitions, the
// parameters of a gate or def body. Names come from untrusted text, so a
// table must cost the same whatever the names: it hashes them with SipHash
// under a key drawn from the operating system once per process, which text
// cannot aim at, and probes an open-addressed array kept at most half full.
//
// A table only maps names to values: it is never walked, so no order of
// its entries can show in what the reader produces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo_qasm {

struct SipKey {
  uint64_t k0 = 0, k1 = 0;
};

// SipHash with `c` compression rounds per word and `d` finalization rounds
// (SipHash-1-3 for the tables; SipHash-2-4 is the reference form).
template <int C, int D>
uint64_t siphash(const SipKey& key, std::string_view bytes);

// The process's key, drawn on first use; the same in every thread.
const SipKey& process_name_key();

// Name -> position among the names inserted so far (0, 1, 2, ...). The
// names are views: their texts must outlive the index.
class NameIndex {
 public:
  std::optional<size_t> find(std::string_view name) const;
  // The position of `name`, inserting it when absent; true when inserted.
  std::pair<size_t, bool> insert(std::string_view name);
  size_t size() const { return names_.size(); }
  // Slots looked at by every find and insert so far.
  uint64_t probes() const { return probes_; }

 private:
  static constexpr size_t kEmpty = ~size_t{0};
  struct Slot {
    uint64_t hash = 0;
    size_t pos = kEmpty;
  };
  // The slot holding `name`, or the empty slot where it would go.
  size_t locate(std::string_view name, uint64_t hash) const;
  void grow();

  std::vector<Slot> slots_;  // a power of two in size, at most half full
  std::vector<std::string_view> names_;
  mutable uint64_t probes_ = 0;
};

// Name -> value. Values keep their addresses while the table grows.
template <class V>
class NameTable {
 public:
  V* find(std::string_view name) {
    const auto pos = index_.find(name);
    return pos ? &values_[*pos] : nullptr;
  }
  const V* find(std::string_view name) const {
    const auto pos = index_.find(name);
    return pos ? &values_[*pos] : nullptr;
  }
  bool contains(std::string_view name) const { return index_.find(name).has_value(); }
  // Inserts (name, value) unless the name is present; true when inserted.
  bool emplace(std::string_view name, V value) {
    const auto [pos, fresh] = index_.insert(name);
    if (fresh) values_.push_back(std::move(value));
    return fresh;
  }
  // Inserts or replaces the value of `name`.
  void assign(std::string_view name, V value) {
    const auto [pos, fresh] = index_.insert(name);
    if (fresh) {
      values_.push_back(std::move(value));
    } else {
      values_[pos] = std::move(value);
    }
  }
  bool empty() const { return values_.empty(); }
  size_t size() const { return values_.size(); }
  const NameIndex& index() const { return index_; }

 private:
  NameIndex index_;
  std::deque<V> values_;
};

}  // namespace kivo_qasm
