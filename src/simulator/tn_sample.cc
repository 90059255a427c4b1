#include "simulator/tn_sample.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "common/interrupt.h"
#include "common/rng.h"

namespace kivo_simulator {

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
  // Running sums of non-negative terms never decrease, so the first entry
  // that reaches the target is a lower bound.
  std::unordered_map<uint64_t, uint64_t> by_index;
  kivo_common::for_each_checked(0, shots, 4096, [&](uint64_t) {
    const double target = rng.next_f64() * total;
    const auto it = std::lower_bound(running.begin(), running.end(), target);
    const uint64_t k = it == running.end() ? running.size() - 1 : static_cast<uint64_t>(it - running.begin());
    ++by_index[k];
  });
  for (const auto& [k, c] : by_index) counts[measurement::qubit_key(k, state.n_qubits)] += c;
  return counts;
}

}  // namespace kivo_simulator
