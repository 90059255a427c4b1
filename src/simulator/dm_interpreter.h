// The density-matrix gate adapter and the per-instruction interpreter of
// density trajectory runs. Noise is applied exactly as its Kraus map (no
// draw); Reset is the deterministic reset channel; only measurements draw.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/rng.h"
#include "core/density_matrix.h"
#include "core/gates.h"
#include "simulator/instruction.h"

namespace kivo_simulator {

// The refusal of ApplyUnitary by the density backends (a UserError).
inline constexpr std::string_view kDensityUnitaryRefusal =
    "arbitrary unitary (qc.unitary) 는 현재 method='statevector' (CPU) 에서만 지원됩니다 — "
    "density_matrix / mps / wgpu / cuda 백엔드는 미지원";

// ρ → G ρ G† for `gate` on `targets` (operand order, control qubits first):
// one-qubit kinds through apply_unitary_1q, controlled kinds through
// apply_controlled_1q with their 2x2 block, Toffoli and Fredkin through the
// doubly controlled and controlled-swap kernels, the other two-qubit kinds
// through apply_unitary_2q with their 4x4 matrix. Extra targets are
// ignored; too few throw FatalError before the matrix changes.
template <class F>
void apply_gate_typed_density(kivo_core::DensityMatrix<F>& rho, const kivo_core::Gate& gate,
                              std::span<const uint64_t> targets);

// Executes `ins` (and the control flow below it) on ρ. cbits is the shot's
// classical-bit buffer (n_cbits = cbits.size()). Measure draws once and
// collapses (a matrix whose trace is not positive and finite is refused
// with the "measure: 측정 불가 ..." UserError before the draw); MeasureAll
// measures every qubit in ascending order; a measured value is stored only
// when its classical bit exists. An ApplyUnitary reached here throws
// UserError kDensityUnitaryRefusal.
template <class F>
void dispatch_instruction_density(const Instruction& ins, kivo_core::DensityMatrix<F>& rho,
                                  std::span<uint8_t> cbits, kivo_common::RunRng& rng);

}  // namespace kivo_simulator
