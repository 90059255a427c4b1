#include "transpiler/decompose.h"

#include <cmath>

#include "core/angles.h"

namespace kivo_transpiler::decompose {
namespace {

C64 mul(C64 a, C64 b) {
  return C64(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}

double arg(C64 z) { return std::atan2(z.imag(), z.real()); }

}  // namespace

Zyz decompose_unitary_zyz(const std::array<C64, 4>& u) {
  const C64 det = mul(u[0], u[3]) - mul(u[1], u[2]);
  const double alpha = std::atan2(det.imag(), det.real()) * 0.5;

  // V = e^{-i alpha} U has determinant 1 when U is unitary.
  const C64 phase(std::cos(alpha), -std::sin(alpha));
  std::array<C64, 4> v;
  for (size_t i = 0; i < 4; ++i) v[i] = mul(u[i], phase);

  const double c = std::hypot(v[0].real(), v[0].imag());
  const double s = std::hypot(v[2].real(), v[2].imag());
  const double theta = 2.0 * std::atan2(s, c);

  // The general formula is exact whenever both magnitudes are non-zero, down
  // to the smallest ones: a nearly diagonal or nearly anti-diagonal matrix
  // still carries the phase of its small entries. Only a magnitude below the
  // rounding of a unit entry counts as zero, so setting lambda to 0 there
  // changes no entry by more than rounding.
  double phi, lambda;
  if (s < kRoundingMagnitude) {
    // Diagonal: only the relative phase of the diagonal remains.
    phi = 2.0 * arg(v[3]);
    lambda = 0.0;
  } else if (c < kRoundingMagnitude) {
    // Anti-diagonal.
    phi = 2.0 * arg(v[2]);
    lambda = 0.0;
  } else {
    phi = arg(v[3]) + arg(v[2]);
    lambda = arg(v[3]) - arg(v[2]);
  }
  return Zyz{alpha, phi, theta, lambda};
}

void append_unitary(kivo_simulator::Circuit& circuit, const std::array<C64, 4>& u,
                    uint64_t qubit) {
  const Zyz z = decompose_unitary_zyz(u);
  circuit.rz(qubit, z.lambda);
  circuit.ry(qubit, z.theta);
  circuit.rz(qubit, z.phi);
  circuit.global_phase = kivo_core::add_phase(circuit.global_phase, z.alpha);
}

}  // namespace kivo_transpiler::decompose
