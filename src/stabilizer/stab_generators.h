// The n stabilizer generators of a Clifford state U|0…0>, stored qubit by
// qubit: for every qubit the X bits and the Z bits of all generators are one
// packed column, so a gate updates a few columns with word-wide operations
// instead of touching every row. Generator i starts as Z_i, and a gate G
// turns every generator P into G·P·G† with the sign rules of Tableau, so
// generator i always equals stabilizer row n+i of the Tableau driven by the
// same ops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stabilizer/bit_matrix.h"
#include "stabilizer/clifford_op.h"

namespace kivo_stabilizer {

// Generators as rows: row i of x and z holds generator i's bits (qubit j at
// column j), sign[i] its sign bit.
struct GeneratorRows {
  BitMatrix x;
  BitMatrix z;
  std::vector<uint8_t> sign;
};

class StabilizerGenerators {
 public:
  explicit StabilizerGenerators(size_t n);

  size_t n() const { return n_; }
  // G·P·G† for every generator. An op qubit at or beyond n, or a two-qubit
  // op on one qubit, is a fatal internal error.
  void apply(const CliffordOp& op);
  GeneratorRows rows() const;

 private:
  template <class Steps>
  friend void for_each_step(const CliffordOp& op, Steps& st);

  uint64_t* xc(size_t q) { return store_.data() + xcol_[q] * words_; }
  uint64_t* zc(size_t q) { return store_.data() + zcol_[q] * words_; }
  void h(size_t q);
  void s(size_t q);
  void sdg(size_t q);
  void cnot(size_t c, size_t t);
  // Sign flips of X, Y or Z on q.
  void pauli(CliffordKind kind, size_t q);

  size_t n_ = 0;
  size_t words_ = 0;             // words per column: ⌈n / 64⌉
  std::vector<uint64_t> store_;  // 2n columns of words_ words
  std::vector<size_t> xcol_;     // column of each qubit's X bits (h swaps it with zcol_)
  std::vector<size_t> zcol_;
  std::vector<uint64_t> sign_;   // one bit per generator
};

}  // namespace kivo_stabilizer
