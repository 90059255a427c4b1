/*
 * Maps names to their insertion positions with an open-addressed table, using linear probing and
 * SipHash under a random key drawn once per process. Each slot keeps the name's hash next to its
 * position. insert grows the slot array first if needed, so it never gets more than half full.
 * locate then returns either the slot holding the name or the empty slot where it belongs, and
 * find reads that same slot without inserting. grow re-places each slot by its stored hash, so a
 * name is hashed only on insert and find.
 */
#include "qasm/qasm_names.h"

#include <algorithm>
#include <bit>

#include "common/rng.h"

namespace kivo_qasm {
namespace {

struct SipState {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  template <int Rounds>
  void absorb(uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < Rounds; ++i) round();
    v0 ^= m;
  }
};

// Little-endian word of `n` <= 8 bytes.
uint64_t load_le(const char* p, size_t n) {
  uint64_t w = 0;
  for (size_t i = 0; i < n; ++i) w |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return w;
}

}  // namespace

template <int C, int D>
uint64_t siphash(const SipKey& key, std::string_view bytes) {
  SipState s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
             key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
  const char* p = bytes.data();
  const size_t n = bytes.size();
  const size_t whole = n / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) s.absorb<C>(load_le(p + i, 8));
  // The last word holds the 0 to 7 leftover bytes, with the length mod 256 in its top byte; for 11
  // bytes, whole is 8, and the word holds bytes 8 to 10 plus 11 in the top byte.
  s.absorb<C>(load_le(p + whole, n - whole) | (uint64_t{n & 0xff} << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < D; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

template uint64_t siphash<1, 3>(const SipKey&, std::string_view);
template uint64_t siphash<2, 4>(const SipKey&, std::string_view);

const SipKey& process_name_key() {
  // A function-local static is initialized exactly once, even when threads make their first calls
  // at the same time, so every thread hashes with the same key.
  static const SipKey key = [] {
    kivo_common::RunRng rng = kivo_common::RunRng::from_entropy();
    SipKey k;
    k.k0 = rng.next_u64();
    k.k1 = rng.next_u64();
    return k;
  }();
  return key;
}

size_t NameIndex::locate(std::string_view name, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  // The probe always reaches an empty slot, because insert keeps at least half the slots empty.
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    ++probes_;
    const Slot& s = slots_[i];
    if (s.pos == kEmpty || (s.hash == hash && names_[s.pos] == name)) return i;
  }
}

std::optional<size_t> NameIndex::find(std::string_view name) const {
  // With no names, slots_ may be empty, and the mask would wrap to all ones; returning early
  // avoids probing.
  if (names_.empty()) return std::nullopt;
  const size_t i = locate(name, siphash<1, 3>(process_name_key(), name));
  if (slots_[i].pos == kEmpty) return std::nullopt;
  return slots_[i].pos;
}

std::pair<size_t, bool> NameIndex::insert(std::string_view name) {
  // Grows before the names could fill more than half the slots: the first insert makes 16 slots,
  // and the ninth (8 names present, 18 > 16) doubles them to 32.
  if (2 * (names_.size() + 1) > slots_.size()) grow();
  const uint64_t hash = siphash<1, 3>(process_name_key(), name);
  Slot& s = slots_[locate(name, hash)];
  if (s.pos != kEmpty) return {s.pos, false};
  s.hash = hash;
  s.pos = names_.size();
  names_.push_back(name);
  return {s.pos, true};
}

// Doubles the slots and places every name again by its kept hash.
void NameIndex::grow() {
  // Growing reuses the stored hashes instead of calling SipHash and adds nothing to probes_.
  std::vector<Slot> old(std::max<size_t>(16, 2 * slots_.size()));
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.pos == kEmpty) continue;
    size_t i = static_cast<size_t>(s.hash) & mask;
    while (slots_[i].pos != kEmpty) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

}  // namespace kivo_qasm
