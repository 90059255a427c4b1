// The bit-packed stabilizer tableau in the Aaronson–Gottesman (CHP) layout.
//
// A Tableau describes one Clifford unitary U on n qubits by the images of the
// single-qubit Paulis: destabilizer row i (rows 0..n−1) holds U·X_i·U† and
// stabilizer row n+i holds U·Z_i·U†. Row 2n is a scratch row used only by
// measure. A fresh tableau describes the identity.
//
// Row k is the Hermitian Pauli (−1)^r[k] · Π_j P_j, P_j being I, X, Z or Y
// for the bit pair (x, z) = (0,0), (1,0), (0,1), (1,1). Bits are packed 64
// qubits to a word, qubit j at bit j mod 64 of word j / 64 of its row; row k
// occupies words k·words_per_row .. (k+1)·words_per_row − 1 of `x` and `z`.
// Bits above qubit n−1 in a row's last word stay zero.
//
// The tableau serves as the state U|0…0> of a Clifford circuit (driven by
// apply, measured in the Z basis), as the adjoint of the Clifford part of a
// CAMPS state (apply and prepend on either side, conjugate_pauli), and as the
// Clifford frame of the Clifford+T engines.
//
// Every failure here is an internal fault: a qubit or row index outside the
// tableau, or slices of the wrong length, throw kivo_common::FatalError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/rng.h"
#include "stabilizer/clifford_op.h"
#include "stabilizer/pauli_op.h"

namespace kivo_stabilizer {

class Tableau {
 public:
  std::vector<uint64_t> x;  // (2n + 1) · words_per_row words, row after row
  std::vector<uint64_t> z;  // same shape as x
  std::vector<uint8_t> r;   // one sign (0 or 1) per row, 2n + 1 of them
  size_t n = 0;             // number of qubits
  size_t words_per_row = 1;  // ⌈n / 64⌉, and 1 when n = 0

  // The identity on n qubits: row i has x-bit i set, row n+i z-bit i, all
  // signs 0, the scratch row zero.
  explicit Tableau(size_t n);

  size_t rows() const { return 2 * n + 1; }
  uint64_t* x_row(size_t k) { return x.data() + k * words_per_row; }
  uint64_t* z_row(size_t k) { return z.data() + k * words_per_row; }
  const uint64_t* x_row(size_t k) const { return x.data() + k * words_per_row; }
  const uint64_t* z_row(size_t k) const { return z.data() + k * words_per_row; }
  bool x_bit(size_t k, size_t q) const { return (x_row(k)[q >> 6] >> (q & 63)) & 1; }
  bool z_bit(size_t k, size_t q) const { return (z_row(k)[q >> 6] >> (q & 63)) & 1; }

  // Elementary row updates on rows 0..2n−1 (never the scratch row):
  // h: r ^= x_q ∧ z_q, then x_q and z_q are exchanged;
  // s: r ^= x_q ∧ z_q, then z_q ^= x_q;
  // cnot: r ^= x_c ∧ z_t ∧ (x_t ⊕ z_c ⊕ 1), then x_t ^= x_c and z_c ^= z_t.
  void h(size_t q);
  void s(size_t q);
  void cnot(size_t c, size_t t);
  // s applied three times: r ^= x_q ∧ ¬z_q, then z_q ^= x_q.
  void sdg(size_t q);
  // The sign flips of the Pauli gates: X r ^= z_q, Y r ^= x_q ⊕ z_q,
  // Z r ^= x_q. `kind` must be X, Y or Z.
  void pauli(CliffordKind kind, size_t q);

  // U := G·U: every destabilizer and stabilizer row P becomes G·P·G†. The
  // kinds decompose into h, s and cnot steps (Sdg = s three times, Sx = h s h,
  // Cz = h(b) cnot(a,b) h(b), Cy = s(b)³ cnot(a,b) s(b), Swap = three cnots,
  // Iswap = s(a) s(b) h(a) cnot(a,b) cnot(b,a) h(b), Dcx = two cnots); X, Y
  // and Z flip signs only (r ^= z_q, x_q ⊕ z_q, x_q).
  void apply(const CliffordOp& op);

  // U := U·G (G acts before everything the tableau holds): the rows of the
  // op's qubits are replaced by U·G·X_c·G†·U† and U·G·Z_c·G†·U†, all images
  // computed from the unchanged tableau before any is written.
  void prepend(const CliffordOp& op);

  // Row h := row i · row h. The new sign is 0 when 2r_h + 2r_i + Σ_j g_j is
  // 0 mod 4 and 1 otherwise (g the exponent of i in the product of the two
  // single-qubit Paulis of qubit j); then the rows are XORed.
  void rowsum(size_t h, size_t i);

  // Z-basis measurement of qubit q of the state U|0…0>, leaving the
  // post-measurement state. A random outcome is the most significant bit of
  // one 32-bit draw from `rng`; a determined outcome draws nothing.
  uint8_t measure(size_t q, kivo_common::RunRng& rng);

  // Row k as a PauliOp of length n: the same bits, phase (number of qubits
  // with both bits + 2·r[k]) mod 4.
  pauli::PauliOp row_as_pauli(size_t k) const;

  // U·P·U† for P = i^phase · Π X^x Z^z given as byte slices of length n
  // (only the low two bits of phase are used). Wrong lengths are fatal
  // errors, x first: "x 길이는 큐비트 수와 같아야 합니다", then "z 길이는 큐비트
  // 수와 같아야 합니다".
  pauli::PauliOp conjugate_pauli(std::span<const uint8_t> xs, std::span<const uint8_t> zs,
                                 uint8_t phase) const;

  // U := R·U with R = exp(−i·k·π/4·P), P the Hermitian Pauli with these bits
  // and sign +; k is taken modulo 4. Rows commuting with P are unchanged; an
  // anticommuting row flips its sign (k ≡ 2) or becomes ∓i·P·Q (k ≡ 1, 3).
  // Same length checks as conjugate_pauli.
  void apply_pauli_rotation_half(std::span<const uint8_t> xs, std::span<const uint8_t> zs,
                                 int64_t k);

  bool operator==(const Tableau&) const = default;

 private:
  void check_qubit(const char* where, size_t q) const;
  void check_row(const char* where, size_t k) const;
  // Writes a Hermitian image into row k (bits and sign).
  void write_row(size_t k, const pauli::PauliOp& image);
};

}  // namespace kivo_stabilizer
