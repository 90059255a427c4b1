#include "simulator/simulation_result.h"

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

}  // namespace kivo_simulator
