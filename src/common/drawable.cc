/*
 * Implements the drawable rule for float and double. drawable_outcome sums the weights once and
 * keeps the chosen index when its weight exceeds ε_F·total; otherwise it scans forward, then
 * backward, for the nearest drawable outcome.
 */
#include "common/drawable.h"

#include <limits>

namespace kivo_common {

template <class F>
double rounding_bound(double total) {
  return total * static_cast<double>(std::numeric_limits<F>::epsilon());
}

template <class F>
bool drawable(double w, double total) {
  return w > rounding_bound<F>(total);
}

template <class F>
size_t drawable_outcome(std::span<const double> weights, size_t chosen) {
  // This is checked before any weight is read, so an empty span or an index out of range comes
  // back unchanged.
  if (chosen >= weights.size()) return chosen;
  double total = 0.0;
  for (double w : weights) total += w;
  if (drawable<F>(weights[chosen], total)) return chosen;
  for (size_t i = chosen + 1; i < weights.size(); ++i) {
    if (drawable<F>(weights[i], total)) return i;
  }
  // i-- > 0 steps down to index 0 without wrapping the unsigned counter.
  for (size_t i = chosen; i-- > 0;) {
    if (drawable<F>(weights[i], total)) return i;
  }
  return chosen;
}

template <class F>
uint8_t drawable_bit(double w0, double w1, uint8_t chosen) {
  const double weights[2] = {w0, w1};
  // Any non-zero chosen value counts as outcome 1.
  return static_cast<uint8_t>(drawable_outcome<F>(weights, chosen != 0 ? 1 : 0));
}

#define KIVO_DRAWABLE_INSTANTIATE(F)                                     \
  template double rounding_bound<F>(double);                             \
  template bool drawable<F>(double, double);                             \
  template size_t drawable_outcome<F>(std::span<const double>, size_t);  \
  template uint8_t drawable_bit<F>(double, double, uint8_t);

KIVO_DRAWABLE_INSTANTIATE(float)
KIVO_DRAWABLE_INSTANTIATE(double)

#undef KIVO_DRAWABLE_INSTANTIATE

}  // namespace kivo_common
