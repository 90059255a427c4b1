#pragma once

#include <array>
#include <cstdint>

#include "core/complex.h"
#include "simulator/circuit.h"

namespace kivo_transpiler::decompose {

using kivo_core::C64;

// U = e^{i alpha} Rz(phi) Ry(theta) Rz(lambda).
struct Zyz {
  double alpha;
  double phi;
  double theta;
  double lambda;
};

Zyz decompose_unitary_zyz(const std::array<C64, 4>& u);

// Appends Rz(lambda), Ry(theta), Rz(phi) on `qubit` and adds alpha to the
// circuit's global phase.
void append_unitary(kivo_simulator::Circuit& circuit, const std::array<C64, 4>& u, uint64_t qubit);

}  // namespace kivo_transpiler::decompose
