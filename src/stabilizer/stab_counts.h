// Aggregated outcomes of a sampling run: each distinct outcome (n bits
// packed into words, qubit q at bit q mod 64 of word q / 64) with its
// number of shots, in the order of first appearance among the shots. Shots
// are counted chunk by chunk, so nothing per shot is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kivo_stabilizer {

struct OutcomeCounts {
  size_t n_qubits = 0;
  size_t key_words = 1;         // words of one packed outcome, at least 1
  std::vector<uint64_t> keys;   // outcome e at keys[e·key_words ..]
  std::vector<uint64_t> counts;  // each at least 1

  size_t size() const { return counts.size(); }
  const uint64_t* key(size_t e) const { return keys.data() + e * key_words; }
  // Count key of outcome e: n characters '0'/'1', qubit n−1 leftmost, so
  // character n−1−q is the bit of qubit q.
  std::string key_text(size_t e) const;
  // Count key -> count (tests and small results).
  std::map<std::string, uint64_t> as_map() const;
  uint64_t total() const;
};

// Hash table from packed outcome to count that remembers first appearance.
class OutcomeTable {
 public:
  explicit OutcomeTable(size_t key_words);

  // Adds `count` shots of `key` (key_words words).
  void add(const uint64_t* key, uint64_t count = 1);
  // Adds every outcome of `other`, in its order.
  void merge(const OutcomeTable& other);
  size_t size() const { return counts_.size(); }
  OutcomeCounts take(size_t n_qubits) &&;

 private:
  uint64_t hash(const uint64_t* key) const;
  void grow();

  size_t key_words_;
  std::vector<uint64_t> keys_;
  std::vector<uint64_t> counts_;
  std::vector<uint64_t> hashes_;
  std::vector<size_t> slots_;  // 0: empty; else outcome index + 1
};

}  // namespace kivo_stabilizer
