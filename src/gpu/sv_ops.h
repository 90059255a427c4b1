// The operation list of the GPU state-vector engine, and its state format.
//
// State format (host arrays and every GPU state buffer alike): amplitude i
// is a single-precision complex number (real part, then imaginary part,
// little-endian 32-bit floats); qubit q is bit q of the index i.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <variant>

#include "gpu/gpu_error.h"

namespace kivo_gpu {

using C32 = std::complex<float>;

namespace sv_op {

// A 2x2 matrix (row-major m00, m01, m10, m11; row = output) on `target`.
struct Single {
  uint64_t target = 0;
  std::array<C32, 4> matrix{};
};

// A 4x4 matrix on (q0, q1): q0 is bit 0 and q1 bit 1 of the row and column
// index, so entry (r, c) maps basis state c = 2·bit(q1) + bit(q0) to r.
struct Two {
  uint64_t q0 = 0;
  uint64_t q1 = 0;
  std::array<C32, 16> matrix{};
};

// A 2x2 matrix on `tgt`, applied where qubit `ctrl` is 1.
struct Controlled1q {
  uint64_t ctrl = 0;
  uint64_t tgt = 0;
  std::array<C32, 4> matrix{};
};

}  // namespace sv_op

using WgpuStatevectorOp = std::variant<sv_op::Single, sv_op::Two, sv_op::Controlled1q>;

// Success (nothing) or the error of an operation that returns no value.
using GpuStatus = std::optional<GpuError>;

}  // namespace kivo_gpu
