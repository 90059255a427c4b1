// Full matrices of the gate kinds, for passes that multiply gates into
// wider blocks.
#pragma once

#include <cstddef>
#include <vector>

#include "simulator/instruction.h"

namespace kivo_simulator {

// Row-major 2^k x 2^k matrix (row = output) of a gate on its k operands;
// bit b of an index belongs to operand b. One-qubit kinds are matrix_2x2,
// the 4x4-table kinds matrix_4x4; a controlled kind (CNOT, CY, CH, CRx, CRy,
// CRz, CP, CU3, CU) applies its 2x2 block to operand 1 where operand 0 is 1
// (CU's block is U(θ, φ, λ) times e^{iγ}); Toffoli flips operand 2 where
// operands 0 and 1 are 1; Fredkin exchanges operands 1 and 2 where operand
// 0 is 1. Double precision throughout.
std::vector<C64> gate_matrix(const Gate& gate);

// True when every off-diagonal entry of the d x d row-major matrix is
// exactly zero (either sign).
bool is_diagonal_matrix(const C64* m, size_t d);

}  // namespace kivo_simulator
