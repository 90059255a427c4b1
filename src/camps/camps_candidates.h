// The disentangler candidates tried on every bond a CAMPS sweep visits, and
// the look-ahead penalty that scores them against the coming rotations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "camps/camps_matrices.h"
#include "stabilizer/clifford_op.h"

namespace kivo_camps {

using matrices::Mat4;
using matrices::Word;

// Ops on local qubits 0 and 1 (sites j and j+1 of the bond) and the 4x4
// matrix of their product, first op acting first.
struct Candidate {
  std::vector<kivo_stabilizer::CliffordOp> ops;
  Mat4 matrix{};
  bool is_identity = false;
};

// The identity candidate, then for each entangler E in the order
// Cnot(0, 1), Cnot(1, 0), Swap(0, 1), Iswap(0, 1), each representative A and
// each representative B (both in list order): A on local qubit 0, B on local
// qubit 1, then E. 1 + 4·|reps|² candidates. A two-qubit op inside a
// representative is the fatal error "shift_to_site1: {} is not single-qubit".
std::vector<Candidate> build_candidates(const std::vector<Word>& reps);

// The restriction of a Pauli string to the two sites of a bond:
// (x_j, z_j, x_{j+1}, z_{j+1}).
using LocalPauli = std::array<uint8_t, 4>;

// Σ_k 0.7^k·(after_k − before_k) over the local Paulis in order, where
// before_k counts the sites (0, 1 or 2) on which Pauli k acts and after_k
// the same once it has been carried forward through the ops (G·P·G† per op,
// phase ignored). 0 for an empty list. A qubit index above 1 in an op is an
// index fault.
double lookahead_penalty(std::span<const kivo_stabilizer::CliffordOp> ops,
                         std::span<const LocalPauli> locals);

// Everything a sweep needs of a candidate list, computed once.
//
// Two candidates whose matrices differ by a product of one-qubit unitaries
// applied after them, M_a = (U ⊗ V)·M_b, give every two-site block the same
// singular values across the bond, so one spectrum serves the whole class.
// Classes are numbered in order of their first member; the identity
// candidate (index 0) is in class 0.
struct CandidateTable {
  std::vector<Candidate> candidates;
  std::vector<size_t> spectrum_class;   // per candidate
  std::vector<size_t> class_leader;     // per class: its first candidate
  // Per candidate, per local Pauli index 4·… (bits x0 | z0<<1 | x1<<2 | z1<<3):
  // the number of sites the Pauli acts on after the candidate's ops.
  std::vector<std::array<uint8_t, 16>> support_after;
};

CandidateTable make_candidate_table(std::vector<Candidate> candidates);

// The index of a local Pauli into CandidateTable::support_after.
inline size_t local_index(const LocalPauli& p) {
  return (p[0] & 1u) | ((p[1] & 1u) << 1) | ((p[2] & 1u) << 2) | ((p[3] & 1u) << 3);
}

// Sites (0, 1 or 2) a local Pauli acts on.
inline unsigned local_support(const LocalPauli& p) {
  return ((p[0] | p[1]) & 1u) + ((p[2] | p[3]) & 1u);
}

}  // namespace kivo_camps
