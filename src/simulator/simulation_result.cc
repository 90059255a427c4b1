/*
 * Reads the fields every SimulationResult alternative shares by visiting the held one, and
 * computes a sparse result's squared norm.
 */
#include "simulator/simulation_result.h"

#include <complex>
#include <span>

#include "simulator/result_norm.h"

namespace kivo_simulator {

std::string_view result_family(const SimulationResult& r) {
  return std::visit([](const auto& v) { return std::decay_t<decltype(v)>::kFamily; }, r);
}

std::string_view result_precision(const SimulationResult& r) {
  return std::visit([](const auto& v) { return std::decay_t<decltype(v)>::kPrecision; }, r);
}

const CountMap& result_counts(const SimulationResult& r) {
  return std::visit([](const auto& v) -> const CountMap& { return v.counts; }, r);
}

bool result_is_random_trajectory(const SimulationResult& r) {
  return std::visit([](const auto& v) { return v.random_trajectory; }, r);
}

double sparse_norm_squared(const SparseF64& r) {
  // A held sparse state sums its own norm. Otherwise the dense copy is summed with k = 0, and a
  // result with neither reads 0.
  if (r.state) return r.state->norm_squared();
  if (r.dense) return dense_norm_squared(std::span<const std::complex<double>>(r.dense->amplitudes));
  return 0.0;
}

}  // namespace kivo_simulator
