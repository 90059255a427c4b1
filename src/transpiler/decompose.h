#pragma once

#include <array>
#include <cstdint>

#include "core/complex.h"
#include "simulator/circuit.h"

namespace kivo_transpiler::decompose {

using kivo_core::C64;

// A magnitude below this (the spacing of doubles at 1) is taken for an exact
// zero by the decomposition: a diagonal or anti-diagonal entry that small is
// rounding noise of a unit matrix.
inline constexpr double kRoundingMagnitude = 2.220446049250313e-16;

// U = e^{i alpha} Rz(phi) Ry(theta) Rz(lambda).
struct Zyz {
  double alpha;
  double phi;
  double theta;
  double lambda;
};

// For a unitary U the rebuilt e^{i alpha} Rz(phi) Ry(theta) Rz(lambda)
// equals U to rounding, for every U: theta is in [0, pi] and lambda is 0
// when U is diagonal or anti-diagonal. A matrix that is not unitary gets
// some angles all the same; callers that need U back check it first.
Zyz decompose_unitary_zyz(const std::array<C64, 4>& u);

// Appends Rz(lambda), Ry(theta), Rz(phi) on `qubit` and adds alpha to the
// circuit's global phase.
void append_unitary(kivo_simulator::Circuit& circuit, const std::array<C64, 4>& u, uint64_t qubit);

}  // namespace kivo_transpiler::decompose
