// The state-vector instruction interpreter of trajectory runs: executes one
// instruction of any kind (gates, unitaries, noise, measurement, reset and
// classical control flow) on a state, the shot's classical-bit buffer and
// the run generator.
#pragma once

#include <cstdint>
#include <span>

#include "common/rng.h"
#include "core/statevector.h"
#include "simulator/flow_walker.h"
#include "simulator/instruction.h"

namespace kivo_simulator {

// Executes `ins` in place. cbits is the shot's classical-bit buffer (one
// byte per classical bit, n_cbits = cbits.size()); measurements write only
// classical bits that exist. Bodies of control flow run on an explicit
// frame stack, so the native stack depth does not grow with nesting.
template <class F>
void dispatch_instruction(const Instruction& ins, kivo_core::StateVector<F>& state,
                          std::span<uint8_t> cbits, kivo_common::RunRng& rng);

}  // namespace kivo_simulator
