#include "simulator/tn_sample.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "common/interrupt.h"
#include "common/rng.h"

namespace kivo_simulator {

uint64_t tn_index_for_target(std::span<const double> running, double target) {
  // Running sums of non-negative terms never decrease, so the first entry
  // that reaches the target is a lower bound. A target of 0 is reached by
  // the leading entries of probability 0 too: it takes the first entry
  // above 0 instead.
  const auto it = target > 0.0 ? std::lower_bound(running.begin(), running.end(), target)
                               : std::upper_bound(running.begin(), running.end(), 0.0);
  return it == running.end() ? running.size() - 1 : static_cast<uint64_t>(it - running.begin());
}

kivo_common::Result<measurement::CountMap> tn_sample_counts(const kivo_core::StateVector<double>& state,
                                                            uint64_t shots,
                                                            std::optional<uint64_t> seed) {
  using R = kivo_common::Result<measurement::CountMap>;
  measurement::CountMap counts;
  if (shots == 0) return counts;
  const auto& amp = state.amplitudes;
  std::vector<double> running(amp.size());
  double sum = 0.0;
  for (size_t i = 0; i < amp.size(); ++i) {
    sum += amp[i].real() * amp[i].real() + amp[i].imag() * amp[i].imag();
    running[i] = sum;
  }
  const double total = sum;
  if (!(total > 0.0 && std::isfinite(total))) return R::err(measurement::not_measurable_text(total));
  kivo_common::RunRng rng = kivo_common::RunRng::create(seed);
  std::unordered_map<uint64_t, uint64_t> by_index;
  kivo_common::for_each_checked(0, shots, 4096,
                                [&](uint64_t) { ++by_index[tn_index_for_target(running, rng.next_f64() * total)]; });
  for (const auto& [k, c] : by_index) counts[measurement::qubit_key(k, state.n_qubits)] += c;
  return counts;
}

}  // namespace kivo_simulator
