#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "core/complex.h"

namespace kivo_transpiler::validate {

using kivo_core::C64;

struct UnitarityError {
  C64 got;
  C64 expected;
  size_t row;
  size_t col;
  double error;
  double tol;
  // "matrix is not unitary: (M·M†)[r,c] = a+bi (expected c+di, |error|=..., tol=...)"
  std::string text() const;
};

// Nothing when m (row-major 2x2) is unitary within tol.
std::optional<UnitarityError> is_unitary_2x2(const std::array<C64, 4>& m, double tol);

}  // namespace kivo_transpiler::validate
