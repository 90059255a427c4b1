// Expectation value of one Pauli string on a dense state.
//
// Codes, one byte per qubit, position q = qubit q: 0 = I, 1 = X, 2 = Y, 3 = Z.
// With x = mask of X/Y qubits, z = mask of Y/Z qubits and n_y = number of Y
// codes, P|j> = i^(n_y mod 4) · (−1)^popcount(z & j) · |j XOR x>.
// Values are computed in double precision (single-precision amplitudes are
// widened first) and returned as complex doubles without normalising: a
// state of norm c gives c² times the normalised value.
#pragma once

#include <complex>
#include <cstdint>
#include <span>

#include "core/statevector.h"

namespace kivo_core {

// <ψ|P|ψ>. Fatal errors: a code list whose length differs from n_qubits
// ("expectation_pauli_term: paulis 길이 ({}) 는 n_qubits ({}) 와 같아야 함"),
// then a code above 3 ("invalid Pauli code {} (0=I,1=X,2=Y,3=Z)").
// Serial, ascending index, below kivo_common::kParallelThreshold amplitudes;
// from there the index range is cut into fixed chunks (a function of the
// length only), each summed on the pool in four interleaved partial sums,
// and the chunk sums are added in chunk order, so a given state always gives
// the same bits whatever the pool does.
template <class F>
std::complex<double> expectation_pauli_term(const StateVector<F>& state,
                                            std::span<const uint8_t> paulis);

// Tr(ρP) of a row-major 2^n x 2^n density matrix given by its entries
// (entry (r, c) at r·2^n + c). Same checks with the function name
// "expectation_pauli_term_density"; always serial, ascending row.
template <class F>
std::complex<double> expectation_pauli_term_density(std::span<const std::complex<F>> entries,
                                                    uint64_t n_qubits,
                                                    std::span<const uint8_t> paulis);

}  // namespace kivo_core
