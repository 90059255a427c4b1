// Shot sampling from a density matrix: each shot draws one uniform u and
// picks the basis index whose cumulative diagonal probability first exceeds
// u · total (probabilities max(Re ρ_ii, 0), summed in double precision in
// index order). The cumulative list is built once per call.
#pragma once

#include <cstdint>
#include <span>

#include "common/rng.h"
#include "core/density_matrix.h"
#include "simulator/measurement.h"

namespace kivo_simulator {

// `shots` draws counted under qubit keys of n_qubits characters. No draw
// when shots is 0. A matrix whose trace is not positive and finite is
// refused with the "측정 불가: ..." UserError before any draw.
template <class F>
measurement::CountMap sample_density(const kivo_core::DensityMatrix<F>& rho, uint64_t shots,
                                     uint64_t n_qubits, kivo_common::RunRng& rng);

// `shots` draws counted under classical-bit keys of n_cbits characters: per
// draw every classical bit starts at 0 and the pairs, in order, copy bit
// `qubit` of the drawn index into their classical bit (later pairs win;
// pairs with cbit >= n_cbits are skipped). Same refusal and zero-shot rule.
template <class F>
measurement::CountMap sample_density_with_cbit_map(const kivo_core::DensityMatrix<F>& rho, uint64_t shots,
                                                   std::span<const measurement::MeasurePair> pairs,
                                                   uint64_t n_cbits, kivo_common::RunRng& rng);

}  // namespace kivo_simulator
