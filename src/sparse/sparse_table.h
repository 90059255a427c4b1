// The amplitude table of a sparse state: a flat open-addressing hash table
// from a 128-bit basis index to a double-precision complex amplitude.
//
// Slots are probed linearly from the slot the key hashes to; a control byte
// per slot marks it empty or holds 7 bits of the key's hash, so most probes
// read only the control bytes. With 2^b slots, a key's home slot is its low
// b bits XOR-ed with a fixed multiplicative mix of the bits above them: keys
// below 2^b sit at their own index, so a dense block of basis states is laid
// out like a state vector (a qubit's partner states are a fixed stride
// away), while keys that differ only in high bits still spread out. No
// per-process seed is used and the table grows by doubling at 7/8 load, so
// the slot order — which is the iteration order — is a function of the
// sequence of insertions alone: the same operations give the same order in
// every process and with any number of threads. Entries are never removed
// one by one; filtering rebuilds the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/complex.h"

namespace kivo_sparse {

using kivo_core::C64;

// A basis index: bit q is qubit q (qubits 0 to 63 in the low half).
using Key = unsigned __int128;

class AmpTable {
 public:
  struct Slot {
    Key key;
    C64 amp;
  };

  AmpTable() = default;
  // An empty table with room for `entries` without growing.
  explicit AmpTable(size_t entries) { reserve(entries); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Makes room for `entries` in total without further growth.
  void reserve(size_t entries);

  // The amplitude stored at `key`, or null.
  const C64* find(Key key) const;
  C64* find(Key key) { return const_cast<C64*>(static_cast<const AmpTable&>(*this).find(key)); }

  // The amplitude at `key`, inserted as 0 + 0i when absent.
  C64& get_or_insert(Key key);

  // Inserts a key that is known to be absent.
  void insert_new(Key key, C64 amp);

  // Slot-level access for passes that update entries in place.
  static constexpr size_t kNoSlot = ~size_t{0};
  size_t slot_count() const { return ctrl_.size(); }
  bool occupied(size_t slot) const { return ctrl_[slot] != 0; }
  Key key_at(size_t slot) const { return slots_[slot].key; }
  C64& amp_at(size_t slot) { return slots_[slot].amp; }
  const C64& amp_at(size_t slot) const { return slots_[slot].amp; }
  // The slot holding `key`, or kNoSlot.
  size_t find_slot(Key key) const {
    if (size_ == 0) return kNoSlot;
    const uint8_t tag = tag_of(key);
    const size_t mask = ctrl_.size() - 1;
    for (size_t i = home_slot(key);; i = (i + 1) & mask) {
      const uint8_t c = ctrl_[i];
      if (c == 0) return kNoSlot;
      if (c == tag && slots_[i].key == key) return i;
    }
  }

  // Calls fn(key, amp) for every entry in slot order; amp is mutable in
  // the non-const form.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (size_t i = 0; i < ctrl_.size(); ++i)
      if (ctrl_[i] != 0) fn(slots_[i].key, slots_[i].amp);
  }
  template <class Fn>
  void for_each(Fn&& fn) {
    for (size_t i = 0; i < ctrl_.size(); ++i)
      if (ctrl_[i] != 0) fn(slots_[i].key, slots_[i].amp);
  }

  // Keeps the entries for which keep(key, amp) is true, in their order;
  // returns the number removed. Rebuilds only when something goes.
  template <class Keep>
  size_t retain(Keep&& keep) {
    size_t drop = 0;
    for_each([&](Key k, const C64& a) { drop += keep(k, a) ? 0 : 1; });
    if (drop == 0) return 0;
    AmpTable next(size_ - drop);
    for_each([&](Key k, const C64& a) {
      if (keep(k, a)) next.insert_new(k, a);
    });
    *this = std::move(next);
    return drop;
  }

 private:
  // Fixed multiplicative mix of the two halves (0 for the key 0); its top
  // bits are the well-mixed ones.
  static uint64_t mix(Key key) {
    const uint64_t lo = static_cast<uint64_t>(key);
    const uint64_t hi = static_cast<uint64_t>(key >> 64);
    return (lo ^ (hi * 0xC2B2AE3D27D4EB4FULL)) * 0x9E3779B97F4A7C15ULL;
  }
  static uint8_t tag_of(Key key) { return static_cast<uint8_t>(0x80 | (mix(key) >> 57)); }
  size_t home_slot(Key key) const {
    const uint64_t low = static_cast<uint64_t>(key);
    const uint64_t high = mix(key >> bits_) >> (64 - bits_);
    return static_cast<size_t>((low ^ high) & (ctrl_.size() - 1));
  }
  void grow();

  std::vector<uint8_t> ctrl_;  // 0: empty; else 0x80 | 7 hash bits
  std::vector<Slot> slots_;
  size_t size_ = 0;
  size_t limit_ = 0;  // size at which the table grows
  unsigned bits_ = 0;  // log2 of the slot count
};

}  // namespace kivo_sparse
