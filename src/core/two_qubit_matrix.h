// The 4x4 matrices of the two-qubit gate kinds that are not controlled
// one-qubit gates: CZ, SWAP, ISwap, Rxx, Ryy, Rzz, Dcx, Ecr, Rzx, XxPlusYy
// and XxMinusYy. Gate fusion and the state-vector gate adapter both take
// their two-qubit matrices from here.
#pragma once

#include <array>
#include <complex>

#include "core/gates.h"

namespace kivo_core {

// True for exactly the kinds matrix_4x4 covers.
bool has_matrix_4x4(GateKind k);

// Row-major 4x4 matrix, row = output, column = input; bit 0 of a row or
// column index is the gate's first target, bit 1 its second. Angles enter as
// c = cos(theta * 0.5), s = sin(theta * 0.5). The single-precision matrix is
// the double-precision one rounded entry by entry. Any other kind throws
// FatalError.
template <class F>
std::array<std::complex<F>, 16> matrix_4x4(const Gate& g);

}  // namespace kivo_core
