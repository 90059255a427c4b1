/*
 * Turns the diagonal of a density matrix into shot counts. measurable_cdf first refuses a matrix
 * whose trace require_measurable rejects, then turns diagonal_probabilities into a running sum.
 * Both samplers hand that one cumulative list to the measurement module's CDF samplers, keyed by
 * qubits or by classical bits.
 */
#include "simulator/dm_sampling.h"

#include <vector>

#include "core/dm_channels.h"

namespace kivo_simulator {

namespace {

template <class F>
std::vector<double> measurable_cdf(const kivo_core::DensityMatrix<F>& rho) {
  // The check comes before the list is built and before any draw, so a refused matrix leaves the
  // generator untouched.
  measurement::require_measurable(kivo_core::density_trace(rho), "");
  std::vector<double> c = kivo_core::diagonal_probabilities(rho);
  // Example: a diagonal of 0.25, 0.75 becomes {0.25, 1.0}, and the last entry is the total that u
  // is scaled by.
  double run = 0.0;
  for (double& p : c) {
    run += p;  // p is already max(Re ρ_ii, 0), NaN as 0
    p = run;
  }
  return c;
}

}  // namespace

template <class F>
measurement::CountMap sample_density(const kivo_core::DensityMatrix<F>& rho, uint64_t shots,
                                     uint64_t n_qubits, kivo_common::RunRng& rng) {
  // Zero shots return before measurable_cdf, so an unmeasurable matrix is not refused in that
  // case.
  if (shots == 0) return {};
  return measurement::sample_from_cdf(measurable_cdf(rho), shots, n_qubits, rng);
}

template <class F>
measurement::CountMap sample_density_with_cbit_map(const kivo_core::DensityMatrix<F>& rho, uint64_t shots,
                                                   std::span<const measurement::MeasurePair> pairs,
                                                   uint64_t n_cbits, kivo_common::RunRng& rng) {
  if (shots == 0) return {};
  return measurement::sample_from_cdf_with_cbit_map(measurable_cdf(rho), shots, pairs, n_cbits, rng);
}

// Explicit instantiations for both precisions, since the template definitions exist only in this
// file.
#define KIVO_DM_SAMPLING_INSTANTIATE(F)                                                              \
  template measurement::CountMap sample_density<F>(const kivo_core::DensityMatrix<F>&, uint64_t,    \
                                                   uint64_t, kivo_common::RunRng&);                 \
  template measurement::CountMap sample_density_with_cbit_map<F>(                                   \
      const kivo_core::DensityMatrix<F>&, uint64_t, std::span<const measurement::MeasurePair>,      \
      uint64_t, kivo_common::RunRng&);

KIVO_DM_SAMPLING_INSTANTIATE(float)
KIVO_DM_SAMPLING_INSTANTIATE(double)

#undef KIVO_DM_SAMPLING_INSTANTIATE

}  // namespace kivo_simulator
