// Exact Pauli expectations <ψ|O|ψ> of Clifford+T states |ψ> = U|0…0>.
//
// With |ψ> = Σ_i c_i·P_i·|φ>, |φ> = C|0…0> the Clifford part held in a
// tableau, <ψ|O|ψ> = Σ_i Σ_j conj(c_i)·c_j·<φ|P_i†·O·P_j|φ>, and each pair
// term is 0 or a power of i. The pair's Pauli M lies in the stabilizer group
// (up to phase) exactly when it commutes with every stabilizer; it is then
// the product of the stabilizers g whose destabilizer anticommutes with it.
// Both tests are symplectic products, linear in M, so every term keeps its
// products with the destabilizers and stabilizers and a pair costs a few
// word operations instead of a GF(2) elimination. Pairs whose stabilizer
// products do not cancel contribute exactly zero and are never visited: the
// partners of a term are a coset of the kernel of its stabilizer products.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "stabilizer/clifford_t_ops.h"

namespace kivo_stabilizer::clifford_t {

class NearCliffordExpect {
 public:
  // The tableau of the Clifford part, its generators and the terms.
  static NearCliffordExpect build(size_t n, std::span<const CliffordTOp> ops);

  size_t size() const { return coef_.size(); }
  // <ψ|O|ψ> for the Hermitian Pauli O with these bits (a qubit with both
  // bits set is Y); x and z have n elements (an element equal to 1 is a one).
  Complex expectation(std::span<const uint8_t> x, std::span<const uint8_t> z) const;

 private:
  // Symplectic products of X^x Z^z with the destabilizers (d) and the
  // stabilizers (s), one bit per generator.
  void products(const uint64_t* x, const uint64_t* z, uint64_t* d, uint64_t* s) const;
  // The phase s(c) of Π_{g ∈ c} generator g, multiplied in increasing g.
  uint8_t generator_phase(const uint64_t* c) const;

  size_t n_ = 0, qw_ = 1, rank_ = 0;
  std::vector<uint64_t> destab_x_, destab_z_, stab_x_, stab_z_;  // n rows each
  std::vector<uint64_t> sign_low_, sign_high_;  // bits of each generator's sign
  std::vector<uint64_t> pair_sym_;              // n rows: β(h, g) symmetrised
  std::vector<uint64_t> stab_basis_;            // per basis term: stabilizer products
  // Per term: x, z, destabilizer products d, its phase s(d), the mask
  // (odd signs ∧ d) ⊕ pair_sym·d, and the coefficient.
  std::vector<uint64_t> xs_, zs_, ds_, ms_;
  std::vector<uint8_t> sd_;
  std::vector<Complex> coef_;
};

// <ψ|O|ψ> for one observable; does not check the T-count.
Complex clifford_t_expectation(size_t n, std::span<const CliffordTOp> ops, std::span<const uint8_t> x,
                               std::span<const uint8_t> z);

}  // namespace kivo_stabilizer::clifford_t
