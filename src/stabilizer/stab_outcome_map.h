// Measuring every qubit of a stabilizer state in the Z basis, qubit 0 first,
// as a fixed affine map of the measurement draws.
//
// Which measurements are random depends only on the state, not on earlier
// outcomes: the measurement of qubit q is determined exactly when some
// stabilizer is ±Z_q times Z factors on qubits below q, that is, when the
// pure-Z stabilizers (those without X factors) contain one whose highest
// qubit is q. A random measurement takes the most significant bit of its
// 32-bit draw, the draws being consumed in qubit order by the random
// measurements only; a determined one is the stabilizer's sign XOR the
// outcomes of its lower qubits. Reducing the pure-Z stabilizers so that
// each determined qubit's stabilizer touches no other determined qubit makes
// every determined outcome a sign XOR a parity of random outcomes.
//
// This gives, draw for draw, the outcomes of Tableau::measure applied to
// qubits 0..n−1 in order: both follow the same measurement rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stabilizer/stab_generators.h"

namespace kivo_stabilizer {

class OutcomeMap {
 public:
  // The map of the state whose stabilizer generators are `rows` (n rows of
  // n qubits, commuting and independent). Gaussian elimination over the X
  // bits finds the pure-Z stabilizers with their signs, a second one over
  // their Z bits reduces them.
  static OutcomeMap from_generators(GeneratorRows rows);

  size_t n() const { return n_; }
  // Words of a packed outcome (qubit q at bit q mod 64 of word q / 64); at
  // least 1.
  size_t key_words() const { return key_words_; }
  // The random measurements' qubits, ascending: draw j goes to
  // random_qubits()[j].
  const std::vector<size_t>& random_qubits() const { return random_; }

  // The outcomes of one shot into key[0..key_words()), from the draws of its
  // random measurements (random_qubits().size() of them).
  void outcomes(const uint32_t* draws, uint64_t* key) const;

  // The same for the state F·U|0…0>, F a Pauli whose X bits are `fx`
  // (packed like a key): a random measurement still takes its draw, and
  // every determined outcome flips by F's X bit on its qubit and on the
  // random qubits of its stabilizer.
  void outcomes_with_frame(const uint32_t* draws, const uint64_t* fx, uint64_t* key) const;

 private:
  // One nonzero word of a packed bit set.
  struct Term {
    size_t word;
    uint64_t bits;
  };
  // Determined qubits whose outcomes are their signs XOR one parity of
  // random outcomes: the parity's mask and the qubits it flips, each as
  // terms_[first .. first + count).
  struct Group {
    size_t mask_first, mask_count;
    size_t flip_first, flip_count;
  };

  // The outcomes, with the frame's X bits `fx` when kFrame.
  template <bool kFrame>
  void fill(const uint32_t* draws, const uint64_t* fx, uint64_t* key) const;

  size_t n_ = 0;
  size_t key_words_ = 1;
  std::vector<size_t> random_;
  std::vector<uint64_t> signs_;       // key_words_ words: signs of the determined qubits
  std::vector<uint64_t> determined_;  // key_words_ words: the determined qubits
  std::vector<Group> groups_;
  std::vector<Term> terms_;
};

}  // namespace kivo_stabilizer
