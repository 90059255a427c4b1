// The amplitude table of a sparse state: a flat open-addressing hash table
// from a 128-bit basis index to a double-precision complex amplitude.
//
// Slots are probed linearly from the slot the key hashes to; a control byte
// per slot marks it empty or holds 7 bits of the key's hash, so most probes
// read only the control bytes. The hash is a fixed multiplicative mix of
// the key's two 64-bit halves (no per-process seed), and the table grows by
// doubling at 7/8 load, so the slot order — which is the iteration order —
// is a function of the sequence of insertions alone: the same operations
// give the same order in every process and with any number of threads.
// Entries are never removed one by one; filtering rebuilds the table.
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
  size_t slot_of(uint64_t hash) const { return static_cast<size_t>(hash >> shift_); }
  void grow();

  std::vector<uint8_t> ctrl_;  // 0: empty; else 0x80 | 7 hash bits
  std::vector<Slot> slots_;
  size_t size_ = 0;
  size_t limit_ = 0;  // size at which the table grows
  unsigned shift_ = 64;
};

}  // namespace kivo_sparse
