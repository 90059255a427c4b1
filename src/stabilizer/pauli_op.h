// Pauli strings with a phase, used to carry operators through Clifford
// circuits.
//
// A PauliOp of length n stands for i^phase · Π_q (X_q^x_q · Z_q^z_q), the X
// factor of each qubit to the left of its Z factor. A qubit with both bits
// set therefore carries X·Z = −i·Y, and the Hermitian string with k letters
// Y and sign + has phase k mod 4. The sign of a Hermitian PauliOp is + when
// (phase − number of qubits with both bits) mod 4 is 0 and − when it is 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stabilizer/clifford_op.h"

namespace kivo_stabilizer::pauli {

struct PauliOp {
  std::vector<uint8_t> x;  // one byte per qubit, 0 or 1
  std::vector<uint8_t> z;  // same length as x
  uint8_t phase = 0;       // kept in 0..3

  // All bits zero, phase 0.
  static PauliOp identity(size_t n);
  // Only x (respectively z) of qubit q set; q >= n is a fatal internal error.
  static PauliOp x_on(size_t n, size_t q);
  static PauliOp z_on(size_t n, size_t q);

  size_t size() const { return x.size(); }
  // Number of qubits with both bits set.
  size_t both_count() const;

  // self := self · other. The phase gains 2 for every qubit where self has
  // a Z factor and other an X factor (moving Z past X), then the bits are
  // XORed. `other` shorter than self is a fatal internal error; a longer
  // `other` contributes only its first size() qubits.
  void mul(const PauliOp& other);

  // The adjoint: the same bits, phase (2·y − phase) mod 4 with y the parity
  // of the number of qubits with both bits set.
  PauliOp dagger() const;

  bool operator==(const PauliOp&) const = default;
};

}  // namespace kivo_stabilizer::pauli

namespace kivo_stabilizer {

// pauli := G·pauli·G† in place for the Clifford G, through the same
// elementary steps as Tableau::apply. A qubit of the op at or beyond the
// string's length is a fatal internal error.
void conj_gate_forward(pauli::PauliOp& pauli, const CliffordOp& op);

}  // namespace kivo_stabilizer
