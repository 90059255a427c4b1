// Internal: the environment product shared by the readout, the sampler and
// the Pauli expectation.
#pragma once

#include <complex>
#include <span>
#include <vector>

#include "mps/mps.h"

namespace kivo_mps {

// out = Σ over the listed physical values p of A_pᵀ · env · conj(B_p), with
// A the ket site and B the bra site (same bonds); `tmp` is scratch. An empty
// list gives the zero matrix. Dimensions that do not chain are fatal.
template <class F>
void absorb_site(const LeftEnv<F>& env, const Tensor3<F>& ket, const Tensor3<F>& bra,
                 std::span<const unsigned> physical, LeftEnv<F>& out, std::vector<std::complex<F>>& tmp);

// Applies the 2x2 gate to the physical index of one site in place; the
// float instance rounds the gate first.
template <class F>
void apply_gate_to_site(Tensor3<F>& t, const Gate2& gate);

}  // namespace kivo_mps
