// GpuMatmul: the matrix-multiply provider of the tensor-network engine that
// hands large products to the shared GPU complex matrix multiply and keeps
// the rest on the CPU. A product goes to the GPU when max(m·n, k) >= 1024
// (small products do not repay the transfer) and each operand, at 8 bytes
// an element, fits one 134,217,728-byte storage buffer (sizes saturate, so
// an overflowing size stays on the CPU). The GPU computes in single
// precision, so its results differ from the CPU's in the low digits.
//
// The provider operation has no error result, so a GPU failure is recorded:
// the first GpuError is kept, later products return zeros without further
// GPU work, and the driver returns the recorded error after the contraction
// (with_gpu_matmul). Any number of pool threads may call matmul at once.
#pragma once

#include <atomic>
#include <complex>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "common/result.h"
#include "gpu/gpu_error.h"
#include "gpu/matmul_backend.h"
#include "tensornet/matmul.h"

namespace kivo_simulator {

class GpuMatmul {
 public:
  explicit GpuMatmul(std::shared_ptr<const kivo_gpu::WgpuMatmulBackend> backend);

  // Whether a product of these sizes is computed on the GPU.
  static bool takes_gpu(uint64_t m, uint64_t k, uint64_t n);

  kivo_tensornet::Buffer matmul(uint64_t m, uint64_t k, uint64_t n,
                                std::span<const std::complex<double>> a,
                                std::span<const std::complex<double>> b) const;

  // The first GPU failure of any product so far.
  std::optional<kivo_gpu::GpuError> error() const;

  // Number of products computed on the GPU so far.
  uint64_t gpu_products() const { return gpu_products_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<const kivo_gpu::WgpuMatmulBackend> backend_;
  kivo_tensornet::CpuMatmul cpu_;
  mutable std::atomic<bool> failed_{false};
  mutable std::atomic<uint64_t> gpu_products_{0};
  mutable std::mutex error_mutex_;
  mutable std::optional<kivo_gpu::GpuError> error_;
};

static_assert(kivo_tensornet::MatmulProvider<GpuMatmul>);

// Runs fn(provider) with a GpuMatmul over the process-wide backend, which is
// obtained first: without a usable GPU its failure text is returned before
// fn runs. A failure fn returns is passed on; otherwise the first GPU
// failure of its products, if any, replaces its value. The backend reference
// is released on return.
template <class T, class Fn>
kivo_common::Result<T> with_gpu_matmul(Fn&& fn) {
  auto backend = kivo_gpu::cached_wgpu_matmul_backend();
  if (!backend) return kivo_common::Result<T>::err(backend.error().display());
  const GpuMatmul provider(std::move(backend.value()));
  kivo_common::Result<T> out = fn(provider);
  if (!out) return out;
  if (auto failure = provider.error()) return kivo_common::Result<T>::err(failure->display());
  return out;
}

}  // namespace kivo_simulator
