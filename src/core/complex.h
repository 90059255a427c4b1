#pragma once

#include <complex>

namespace kivo_core {

// Complex numbers are (real, imaginary) pairs; std::complex guarantees that
// layout, so buffers of them can be handed to NumPy and BLAS unchanged.
using C64 = std::complex<double>;
using C32 = std::complex<float>;

}  // namespace kivo_core
