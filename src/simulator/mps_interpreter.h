// The MPS instruction interpreter of trajectory runs: executes one
// instruction of any kind on a matrix product state, the shot's
// classical-bit buffer and the run generator.
//
// Measurement, reset and the damping channels first right-canonicalise the
// state with its own truncation threshold (which may add to its
// truncation-error sum), then read p1(q) = weight of outcome 1 / squared
// norm, clamped to [0, 1] (0 for a state of no weight). Every measurement,
// reset and noise instruction draws exactly one uniform per qubit it
// decides; outcomes are 1 when p1 > u. Noise picks one Kraus branch per
// instruction: Pauli channels by the draw alone, damping channels by
// weights computed from p1, custom channels by the squared norms of the
// branches (each tried on a copy of the state); the chosen branch is then
// applied to the state, which is renormalised. A draw never lands on an
// outcome or a branch that is not drawable (common/drawable.h), judged by
// the outcomes' own weights and, for a collapse, the weight it scales by;
// it takes the nearest drawable one instead.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/rng.h"
#include "mps/mps.h"
#include "simulator/instruction.h"

namespace kivo_simulator {

// The refusal of ApplyUnitary by the MPS backend, raised as
// kivo_common::UserError (the user's circuit, not an internal fault).
inline constexpr std::string_view kMpsUnitaryRefusal =
    "arbitrary unitary (qc.unitary) 는 현재 method='statevector' (CPU) 에서만 지원됩니다 — "
    "density_matrix / mps / wgpu / cuda 백엔드는 미지원";

// Executes `ins` (control flow included) in place. cbits is the shot's
// classical-bit buffer; measurements write only classical bits that exist.
template <class F>
void dispatch_instruction_mps(const Instruction& ins, kivo_mps::Mps<F>& mps, std::span<uint8_t> cbits,
                              kivo_common::RunRng& rng);

}  // namespace kivo_simulator
