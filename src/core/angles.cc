#include "core/angles.h"

#include <cmath>

namespace kivo_core {

double wrap_angle_2pi(double x) { return std::atan2(std::sin(x), std::cos(x)); }

double wrap_angle_4pi(double x) {
  // Halving is exact down to the subnormals, where x is tiny anyway.
  return 2.0 * wrap_angle_2pi(0.5 * x);
}

std::optional<double> exact_angle_sum(double a, double b) {
  const double s = a + b;
  if (!std::isfinite(s)) return std::nullopt;
  // The exact rounding error of a finite sum (Knuth's two-sum).
  const double bb = s - a;
  const double err = (a - (s - bb)) + (b - bb);
  if (!(std::abs(err) <= kAngleRounding)) return std::nullopt;
  return s;
}

C64 exp_i_sum(double a, double b, C64 ea, C64 eb) {
  if (const auto s = exact_angle_sum(a, b)) return {std::cos(*s), std::sin(*s)};
  return {ea.real() * eb.real() - ea.imag() * eb.imag(), ea.real() * eb.imag() + ea.imag() * eb.real()};
}

double add_phase(double acc, double x) {
  if (!std::isfinite(acc) || !std::isfinite(x)) return acc + x;
  if (const auto s = exact_angle_sum(acc, x)) return *s;
  return wrap_angle_2pi(acc) + wrap_angle_2pi(x);
}

}  // namespace kivo_core
