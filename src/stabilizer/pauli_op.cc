/*
 * Builds, multiplies and takes adjoints of phased Pauli strings stored as per-qubit x and z bits,
 * and conjugates such a string by one Clifford op. mul and dagger keep the phase right by counting
 * the sign changes from reordering Z and X factors. conj_gate_forward checks the op's qubits
 * against the string length, then passes a Steps view of the string to for_each_step. Steps'
 * methods are the elementary in-place updates of bits and phase.
 */
#include "stabilizer/pauli_op.h"

#include <string>
#include <utility>

#include "common/error.h"
#include "common/fmt.h"

namespace kivo_stabilizer::pauli {

namespace {

void check_qubit(const char* where, size_t n, size_t q) {
  if (q >= n) {
    kivo_common::fatal(kivo_common::fill("{}: qubit {} 가 범위를 벗어남 (n={})",
                                         {where, std::to_string(q), std::to_string(n)}));
  }
}

}  // namespace

PauliOp PauliOp::identity(size_t n) {
  PauliOp p;
  p.x.assign(n, 0);
  p.z.assign(n, 0);
  return p;
}

PauliOp PauliOp::x_on(size_t n, size_t q) {
  check_qubit("PauliOp::x_on", n, q);
  PauliOp p = identity(n);
  p.x[q] = 1;
  return p;
}

PauliOp PauliOp::z_on(size_t n, size_t q) {
  check_qubit("PauliOp::z_on", n, q);
  PauliOp p = identity(n);
  p.z[q] = 1;
  return p;
}

size_t PauliOp::both_count() const {
  size_t count = 0;
  for (size_t q = 0; q < x.size(); ++q) count += x[q] & z[q];
  return count;
}

void PauliOp::mul(const PauliOp& other) {
  const size_t n = x.size();
  if (other.x.size() < n || other.z.size() < n || z.size() != n) {
    kivo_common::fatal(kivo_common::fill("PauliOp::mul: 길이 불일치 (self={}, other={})",
                                         {std::to_string(n), std::to_string(other.x.size())}));
  }
  // s is the parity of qubits where self's Z must move past other's X. Each swap costs ZX = −XZ,
  // so it adds i². Example on one qubit: Z·X gives s=1, bits x=1 and z=1, and phase 2, which is
  // −XZ = ZX.
  unsigned s = 0;
  for (size_t q = 0; q < n; ++q) {
    s ^= z[q] & other.x[q];
    x[q] ^= other.x[q];
    z[q] ^= other.z[q];
  }
  phase = static_cast<uint8_t>((phase + other.phase + 2 * s) & 3);
}

PauliOp PauliOp::dagger() const {
  PauliOp d = *this;
  const unsigned y = static_cast<unsigned>(both_count() & 1);
  // (i^p·XZ)† = i^−p·ZX, and each Y qubit turns ZX into −XZ. Example: phase 0 with one Y qubit
  // gives 2. Unsigned wrap under & 3 handles 2y < phase.
  d.phase = static_cast<uint8_t>((2 * y - phase) & 3);
  return d;
}

}  // namespace kivo_stabilizer::pauli

namespace kivo_stabilizer {

namespace {

using pauli::PauliOp;

// The elementary conjugation steps on one Pauli string.
struct Steps {
  // A reference into the caller's string, so a Steps must not outlive it.
  PauliOp& p;
  void add(unsigned d) { p.phase = static_cast<uint8_t>((p.phase + d) & 3); }
  void h(size_t q) {
    // H turns XZ into ZX, which is −XZ when both bits are set.
    add(2u * (p.x[q] & p.z[q]));
    std::swap(p.x[q], p.z[q]);
  }
  void s(size_t q) {
    // S·X·S† = Y = i·XZ, so the phase gains x.
    add(p.x[q]);
    p.z[q] ^= p.x[q];
  }
  void sdg(size_t q) {
    // S†·X·S = −Y, so the phase gains 3 when x is 1, and 4 & 3 = 0 when x is 0.
    add(4u - p.x[q]);
    p.z[q] ^= p.x[q];
  }
  void cnot(size_t c, size_t t) {
    p.x[t] ^= p.x[c];
    p.z[c] ^= p.z[t];
  }
  // X: phase += 2·z_q; Y: phase += 2·(x_q ⊕ z_q); Z: phase += 2·x_q.
  void pauli(CliffordKind kind, size_t q) {
    // X anticommutes only with the Z factor, Z only with the X factor, and Y with exactly one of
    // the two.
    const unsigned x = kind == CliffordKind::X ? 0u : p.x[q];
    const unsigned z = kind == CliffordKind::Z ? 0u : p.z[q];
    add(2u * (x ^ z));
  }
};

}  // namespace

void conj_gate_forward(PauliOp& pauli, const CliffordOp& op) {
  const size_t n = pauli.size();
  if (max_qubit(op) >= n || pauli.z.size() != n) {
    kivo_common::fatal(kivo_common::fill("conj_gate_forward: {} 가 Pauli 길이 {} 를 벗어남",
                                         {clifford_op_text(op), std::to_string(n)}));
  }
  Steps st{pauli};
  for_each_step(op, st);
}

}  // namespace kivo_stabilizer
