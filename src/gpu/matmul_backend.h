// WgpuMatmulBackend: C = A·B for dense complex matrices on the GPU (A of
// m×k, B of k×n, all row-major). Inputs and result are double-precision
// complex; the GPU computes in single precision (inputs rounded to nearest
// on the host, the result widened back), one invocation per element of C,
// summing over k in increasing order.
//
// matmul checks everything before it touches the GPU: m·n, m·k and k·n
// must stay below 2^32 (the kernel's 32-bit indices; above that a wrapped
// count would leave part of C unwritten), the three buffers must fit the
// device and what the call holds the memory the process may use
// (Unsupported), and an output of more than 65535 · 64 elements takes
// a two-dimensional grid. An empty product (m or n zero) returns at once,
// and k = 0 gives the zero matrix, both without GPU work.
//
// Any number of threads may call matmul at once on the shared backend: each
// call owns its buffers, bind group, command buffer and mapping.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "gpu/device.h"
#include "gpu/sv_ops.h"

namespace kivo_gpu {

struct WgpuMatmulOptions {
  // Narrows the first dimension of dispatch grids (tests reach the
  // two-dimensional grid with small outputs).
  std::optional<uint32_t> grid_row;
};

class WgpuMatmulBackend {
 public:
  using C64 = std::complex<double>;
  template <class T>
  using Res = kivo_common::Result<T, GpuError>;

  // Acquires the device ("tavro-sim wgpu matmul device") and builds the
  // complex_matmul pipeline.
  static Res<std::shared_ptr<WgpuMatmulBackend>> create(const WgpuMatmulOptions& options = {});

  // A·B as m·n values, row-major. a must hold m·k values and b k·n (a
  // fatal internal error otherwise). Unsupported for sizes beyond the
  // kernel's indices or the device's buffers; Buffer ("matmul staging map
  // failed: ...") when the result cannot be read back.
  Res<std::vector<C64>> matmul(uint64_t m, uint64_t k, uint64_t n, std::span<const C64> a,
                               std::span<const C64> b) const;

  const GpuDevice& device() const { return *device_; }

 private:
  WgpuMatmulBackend() = default;
  std::unique_ptr<GpuDevice> device_;
  uint32_t grid_row_ = kMaxGridX;
  Pipeline pipeline_;
};

// The process-wide backend (poisoned message "matmul backend mutex
// poisoned: ...").
kivo_common::Result<std::shared_ptr<WgpuMatmulBackend>, GpuError> cached_wgpu_matmul_backend();

}  // namespace kivo_gpu
