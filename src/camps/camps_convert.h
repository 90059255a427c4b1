// Conversion of a circuit into a CAMPS schedule: Clifford gates become
// Clifford items, everything else supported becomes Pauli rotations
// exp(−iθ/2·P) (global phases dropped: an expectation does not see them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "camps/camps_schedule.h"
#include "common/result.h"
#include "simulator/instruction.h"

namespace kivo_camps {

// The refusal of instructions other than gates and measurements; the
// instruction's text follows.
inline constexpr const char* kUnsupportedInstruction =
    "camps 는 expectation 전용 백엔드입니다 — noise/dynamic/측정 명령 미지원: ";

// Appends exp(−i·angle/2·P) for P the product of the paired Paulis
// (qubit, code 1 X, 2 Y, 3 Z). A qubit >= n_qubits is an index fault.
void camps_rot(Schedule& schedule, size_t n_qubits,
               std::initializer_list<std::pair<size_t, uint8_t>> pairs, double angle);

// The 15 entries of a Toffoli with controls a, b and target c: two H, six
// Cnot and seven T-type rotations.
void camps_toffoli(Schedule& schedule, size_t n_qubits, size_t a, size_t b, size_t c);

// Appends the entries of one gate (first target q, second p, third r; a
// missing target counts as qubit 0), or returns the refusal of an
// unsupported gate or of one with a non-finite parameter.
std::optional<std::string> apply_gate_to_camps(Schedule& schedule, size_t n_qubits,
                                               const kivo_core::Gate& gate,
                                               std::span<const uint64_t> targets);

// The schedule of a whole instruction list: measurements are skipped (the
// caller has made sure they only trail the circuit), gates converted, any
// other instruction refused. The first refusal ends the conversion.
kivo_common::Result<Schedule> build_schedule(const std::vector<kivo_simulator::Instruction>& instructions,
                                             size_t n_qubits);

}  // namespace kivo_camps
