// Shot sampling of tensornet_run from the contracted state vector.
//
// Each shot draws u = (64-bit draw >> 11) · 2^-53 and takes the first index
// k whose running sum p[0] + ... + p[k] reaches u · total (the last index
// when none does), passing over entries of probability 0 when u is 0, so
// that no shot lands on a probability of 0. The running sums are formed once, in index order, and
// each shot finds its index by binary search, which picks exactly the index
// a linear scan would. The generator is seeded from `seed`, or from
// operating-system entropy without one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/result.h"
#include "core/statevector.h"
#include "simulator/measurement.h"

namespace kivo_simulator {

// The index a shot takes for target = u · total from the running sums (see
// above).
uint64_t tn_index_for_target(std::span<const double> running, double target);

// Counts under keys of n_qubits characters (qubit n-1 leftmost). Empty for
// shots = 0. A state whose total probability is not a positive finite
// number (a NaN angle, say) is refused with the measurement's text instead
// of producing made-up outcomes.
kivo_common::Result<measurement::CountMap> tn_sample_counts(const kivo_core::StateVector<double>& state,
                                                            uint64_t shots,
                                                            std::optional<uint64_t> seed);

}  // namespace kivo_simulator
