// The option checks of `run` and the capacity check that follows them. Pure
// C++: the Python layer converts the arguments, then asks these functions
// for the engine or for the message of the first refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/memory.h"
#include "common/result.h"
#include "simulator/circuit.h"
#include "simulator/engine_options.h"

namespace kivo_python {

// The converted arguments of one `run` call, minus the circuit and shots.
struct RunOptions {
  std::optional<uint64_t> seed;
  std::string precision = "f64";
  std::string backend = "statevector";
  uint64_t max_bond_dim = 64;
  double trunc_threshold = 0.0;
  uint64_t sparse_max_entries = 16777216;
  double sparse_epsilon = 0.0;
};

// Checks the options in their fixed order (precision, backend name, bond cap
// of the MPS kinds, threshold, entry cap of the sparse kind, epsilon, then
// the two caps for the remaining kinds) and builds the engine through its
// checked builders. The error is the user-facing message of the first
// refused option.
kivo_common::Result<kivo_simulator::ExecutionEngine> engine_from_options(const RunOptions& options);

// Refuses a circuit whose state the chosen backend cannot hold: no qubits,
// more qubits than the state kind can index, or a state (two of them in
// trajectory mode) larger than `physical_bytes` (for an MPS: its sites at
// their smallest); and, on the MPS kinds, a gate with a non-finite
// parameter anywhere in it.
// `physical_bytes` 0 skips the memory test.
std::optional<std::string> capacity_refusal(const kivo_simulator::ExecutionEngine& engine,
                                            const kivo_simulator::Circuit& circuit,
                                            uint64_t physical_bytes);

// Physical memory of the machine in bytes, or 0 when it cannot be read.
using kivo_common::physical_memory_bytes;

}  // namespace kivo_python
