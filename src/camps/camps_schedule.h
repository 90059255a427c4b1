// The CAMPS schedule: the circuit as an ordered list of Clifford gates and
// Pauli rotations, its preprocessing, and the two operations that fold
// Clifford content into the adjoint tableau D = C† of a CAMPS state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "stabilizer/clifford_op.h"
#include "stabilizer/tableau.h"

namespace kivo_camps {

using kivo_stabilizer::CliffordOp;
using kivo_stabilizer::Tableau;

// exp(−i·angle/2·P) for the Hermitian Pauli string P with these bits and
// sign + (X for x only, Z for z only, Y for both). One byte per qubit.
struct RotationOp {
  std::vector<uint8_t> x;
  std::vector<uint8_t> z;
  double angle = 0.0;
};

struct ScheduleItem {
  enum class Tag : uint8_t {
    Clifford = 0,
    Rotation = 1,
    // A rotation whose angle lies within 1e-12 of a multiple of π/2; made
    // only by Schedule::preprocess.
    CliffordRotation = 2,
  };
  Tag tag = Tag::Clifford;
  CliffordOp op;    // Clifford items
  RotationOp rot;   // the two rotation tags
};

struct Schedule {
  std::vector<ScheduleItem> items;
  size_t n_qubits = 0;
  uint64_t n_rotations_raw = 0;      // push_rotation calls
  uint64_t n_clifford_absorbed = 0;  // CliffordRotation items after preprocess, else 0

  explicit Schedule(size_t n) : n_qubits(n) {}

  void push_clifford(const CliffordOp& op);
  // Fatal "x length must equal n_qubits", then "z length must equal
  // n_qubits", for vectors of another length.
  void push_rotation(std::vector<uint8_t> x, std::vector<uint8_t> z, double angle);
  // Wraps rotation angles into (−π, π], drops those below 1e-12, merges
  // neighbouring rotations about the same Pauli, then marks the rotations
  // on the π/2 grid as CliffordRotation and counts them.
  void preprocess();
};

// a modulo 2π, moved into (−π, π] (exact to rounding for every finite a).
double wrap_angle(double a);

// [h_1, …, h_m] with op† = h_1 ⋯ h_m: prepending them to a tableau in list
// order turns U into U·op†.
std::vector<CliffordOp> dagger_ops(const CliffordOp& op);

// For a tableau holding D = C†, folds the Clifford rotation
// R = exp(−i·angle/2·P) into C (C := R·C), that is, D := D·R†. The angle is
// taken to the nearest multiple of π/2.
void absorb_clifford_rotation_into(Tableau& tableau, std::span<const uint8_t> x,
                                   std::span<const uint8_t> z, double angle);

// Number of qubits with both bits set.
size_t both_count(std::span<const uint8_t> x, std::span<const uint8_t> z);

}  // namespace kivo_camps
