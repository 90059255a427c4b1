// Shot sampling of tensornet_run from the contracted state vector.
//
// Each shot draws u = (64-bit draw >> 11) · 2^-53 and takes the first index
// k whose running sum p[0] + ... + p[k] reaches u · total (the last index
// when none does). The running sums are formed once, in index order, and
// each shot finds its index by binary search, which picks exactly the index
// a linear scan would. The generator is seeded from `seed`, or from
// operating-system entropy without one.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.h"
#include "core/statevector.h"
#include "simulator/measurement.h"

namespace kivo_simulator {

// Counts under keys of n_qubits characters (qubit n-1 leftmost). Empty for
// shots = 0. A state whose total probability is not a positive finite
// number (a NaN angle, say) is refused with the measurement's text instead
// of producing made-up outcomes.
kivo_common::Result<measurement::CountMap> tn_sample_counts(const kivo_core::StateVector<double>& state,
                                                            uint64_t shots,
                                                            std::optional<uint64_t> seed);

}  // namespace kivo_simulator
