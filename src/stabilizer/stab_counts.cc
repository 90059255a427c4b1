/*
 * Builds OutcomeTable, an open-addressing hash map from fixed-width multiword bit keys to counts,
 * and OutcomeCounts, the flat result it hands over. Entries sit in parallel arrays in insertion
 * order: keys_ holds key_words_ words per entry, with counts_ and hashes_ beside it. slots_ holds
 * entry index + 1, where 0 means empty, and its size stays a power of two for masked linear
 * probing. take moves the arrays out.
 */
#include "stabilizer/stab_counts.h"

#include <utility>

namespace kivo_stabilizer {

std::string OutcomeCounts::key_text(size_t e) const {
  std::string text(n_qubits, '0');
  const uint64_t* k = key(e);
  for (size_t q = 0; q < n_qubits; ++q) {
    // Qubit q sits in word q/64 at bit q%64 and is written from the right. For 3 qubits with only
    // qubit 0 set, the text is "001".
    if ((k[q >> 6] >> (q & 63)) & 1) text[n_qubits - 1 - q] = '1';
  }
  return text;
}

std::map<std::string, uint64_t> OutcomeCounts::as_map() const {
  std::map<std::string, uint64_t> m;
  for (size_t e = 0; e < size(); ++e) m[key_text(e)] += counts[e];
  return m;
}

uint64_t OutcomeCounts::total() const {
  uint64_t t = 0;
  for (uint64_t c : counts) t += c;
  return t;
}

// 16 slots keep the size a power of two, as the masks need.
OutcomeTable::OutcomeTable(size_t key_words) : key_words_(key_words), slots_(16, 0) {}

uint64_t OutcomeTable::hash(const uint64_t* key) const {
  uint64_t h = 0x243F6A8885A308D3ull;
  for (size_t w = 0; w < key_words_; ++w) {
    h = (h ^ key[w]) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  return h ^ (h >> 32);
}

void OutcomeTable::grow() {
  std::vector<size_t> slots(slots_.size() * 2, 0);
  const size_t mask = slots.size() - 1;
  for (size_t e = 0; e < counts_.size(); ++e) {
    // Stored hashes let growth re-slot entries without rehashing keys.
    size_t s = hashes_[e] & mask;
    while (slots[s] != 0) s = (s + 1) & mask;
    slots[s] = e + 1;
  }
  slots_ = std::move(slots);
}

void OutcomeTable::add(const uint64_t* key, uint64_t count) {
  const uint64_t h = hash(key);
  const size_t mask = slots_.size() - 1;
  size_t s = h & mask;
  while (slots_[s] != 0) {
    const size_t e = slots_[s] - 1;
    // The cheap hash check comes before the word-by-word key compare.
    if (hashes_[e] == h) {
      const uint64_t* k = keys_.data() + e * key_words_;
      size_t w = 0;
      while (w < key_words_ && k[w] == key[w]) ++w;
      if (w == key_words_) {
        counts_[e] += count;
        return;
      }
    }
    s = (s + 1) & mask;
  }
  slots_[s] = counts_.size() + 1;
  keys_.insert(keys_.end(), key, key + key_words_);
  counts_.push_back(count);
  hashes_.push_back(h);
  // Growth keeps the table at most half full, so the probe loop always meets an empty slot. For
  // example, a 9th entry in 16 slots doubles them to 32.
  if (2 * counts_.size() > slots_.size()) grow();
}

void OutcomeTable::merge(const OutcomeTable& other) {
  for (size_t e = 0; e < other.counts_.size(); ++e) {
    add(other.keys_.data() + e * key_words_, other.counts_[e]);
  }
}

OutcomeCounts OutcomeTable::take(size_t n_qubits) && {
  OutcomeCounts out;
  out.n_qubits = n_qubits;
  out.key_words = key_words_;
  out.keys = std::move(keys_);
  out.counts = std::move(counts_);
  return out;
}

}  // namespace kivo_stabilizer
