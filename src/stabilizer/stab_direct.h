// Shot-by-shot stabilizer sampling on a Tableau, step for step as the
// sampling rules state them: without noise, one tableau of the circuit and a
// private copy per shot measured qubit by qubit; with noise, a fresh tableau
// per shot driven op by op with its noise draws. It is the reference the
// fast samplers of stab_sampler.h are tested against; same arguments, same
// seeding, same results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "stabilizer/clifford_op.h"
#include "stabilizer/stab_counts.h"

namespace kivo_stabilizer {

OutcomeCounts sample_counts_direct(size_t n, std::span<const CliffordOp> ops, uint64_t shots,
                                   std::optional<uint64_t> seed);

OutcomeCounts sample_counts_depolarizing_direct(size_t n, std::span<const CliffordOp> ops,
                                                uint64_t shots, std::optional<uint64_t> seed,
                                                double p);

}  // namespace kivo_stabilizer
