// The MPS gate adapter: maps every gate kind onto the two updates a matrix
// product state accepts, a 2x2 matrix on one site and a 4x4 matrix on two
// neighbouring sites.
//
// A 4x4 matrix handed to the MPS is indexed 2·b_hi + b_lo, b_lo the bit of
// the lower site. A two-qubit gate on non-neighbouring qubits lo < hi is
// carried out by a chain of SWAP updates that brings qubit hi down to site
// lo + 1, the gate there, and the same chain undone: 2(hi − lo) − 1
// truncating updates in all. Toffoli is 6 CX and 9 one-qubit gates; Fredkin
// is a CX, a Toffoli and the same CX. Qubit q lives on site q between gates.
//
// All matrices are double precision; the single-precision MPS rounds them.
#pragma once

#include <cstdint>
#include <span>

#include "core/gates.h"
#include "mps/mps.h"

namespace kivo_simulator {

using kivo_mps::Gate2;
using kivo_mps::Gate4;

// S·M·S: rows 1 and 2 and columns 1 and 2 exchanged (the two qubits of the
// index swapped).
Gate4 swap_conjugate(const Gate4& m);

// The 4x4 matrix of a two-qubit kind on the ordered pair (min, max) of its
// targets t0, t1: the gate's matrix with t0 as index bit 0 when t0 < t1,
// else its swap conjugate (so a controlled kind has its control on the low
// bit exactly when t0 < t1, and t0 always plays the gate's first role).
Gate4 pair_matrix(const kivo_core::Gate& gate, uint64_t t0, uint64_t t1);

// The controlled-X matrix of `control` and `target` on (min, max).
Gate4 cx_pair_matrix(uint64_t control, uint64_t target);

// Applies `gate` on `targets` (operand order of the kind). Too few targets
// is a fatal internal error before anything changes.
template <class F>
void apply_gate_to_mps(kivo_mps::Mps<F>& mps, const kivo_core::Gate& gate,
                       std::span<const uint64_t> targets);

// Applies g to qubits (lo, hi), lo the low bit of its index, through the
// SWAP chain. lo < hi < n_qubits is required: anything else would apply the
// gate at the wrong place and is a fatal internal error.
template <class F>
void apply_two_qubit_via_swap_chain(kivo_mps::Mps<F>& mps, const Gate4& g, uint64_t lo, uint64_t hi);

// Applies g, whose index bit 0 is qubit a, to any two distinct qubits.
template <class F>
void apply_two_qubit_to_mps(kivo_mps::Mps<F>& mps, const Gate4& g, uint64_t a, uint64_t b);

// A Toffoli gate with controls c1, c2 and target t as 15 updates.
template <class F>
void decompose_toffoli_to_mps(kivo_mps::Mps<F>& mps, uint64_t c1, uint64_t c2, uint64_t t);

}  // namespace kivo_simulator
