/*
 * Routes each product either to the CPU provider or to the shared GPU backend, using saturating
 * size arithmetic. The first backend failure is latched under a mutex and an atomic flag, so later
 * GPU-sized products skip the backend and return zero buffers.
 */
#include "simulator/tn_gpu_matmul.h"

#include <algorithm>
#include <utility>

namespace kivo_simulator {

namespace {

// Products below this max(m·n, k) stay on the CPU.
constexpr uint64_t kGpuMinimum = 1024;
// The largest operand, in bytes, the GPU takes.
constexpr uint64_t kGpuOperandBytes = 134'217'728;
constexpr uint64_t kBytesPerElement = 8;

// On overflow the result is all ones, which fits() then rejects, so an overflowing size stays on
// the CPU.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? ~uint64_t{0} : r;
}

// The limit 134,217,728 bytes allows 16,777,216 elements per operand.
bool fits(uint64_t elements) { return sat_mul(elements, kBytesPerElement) <= kGpuOperandBytes; }

}  // namespace

GpuMatmul::GpuMatmul(std::shared_ptr<const kivo_gpu::WgpuMatmulBackend> backend)
    : backend_(std::move(backend)) {}

bool GpuMatmul::takes_gpu(uint64_t m, uint64_t k, uint64_t n) {
  const uint64_t mn = sat_mul(m, n);
  // For example m = n = 32, k = 1 gives m·n = 1024, which reaches the minimum, so the product goes
  // to the GPU if its operands fit.
  return std::max(mn, k) >= kGpuMinimum && fits(sat_mul(m, k)) && fits(sat_mul(k, n)) && fits(mn);
}

kivo_tensornet::Buffer GpuMatmul::matmul(uint64_t m, uint64_t k, uint64_t n,
                                         std::span<const std::complex<double>> a,
                                         std::span<const std::complex<double>> b) const {
  if (!takes_gpu(m, k, n)) return cpu_.matmul(m, k, n, a, b);
  // After a failure the contraction's value is discarded: skip the work.
  if (failed_.load(std::memory_order_acquire)) return kivo_tensornet::Buffer(m * n, std::complex<double>());
  auto c = backend_->matmul(m, k, n, a, b);
  if (!c) {
    std::lock_guard<std::mutex> lock(error_mutex_);
    // Only the first error is kept; it is stored under the lock before the flag is set, so
    // concurrent failures cannot replace it.
    if (!error_) error_ = c.error();
    failed_.store(true, std::memory_order_release);
    return kivo_tensornet::Buffer(m * n, std::complex<double>());
  }
  // Relaxed ordering, because the counter is only read as a running total.
  gpu_products_.fetch_add(1, std::memory_order_relaxed);
  return kivo_tensornet::Buffer(c.value().begin(), c.value().end());
}

std::optional<kivo_gpu::GpuError> GpuMatmul::error() const {
  std::lock_guard<std::mutex> lock(error_mutex_);
  return error_;
}

}  // namespace kivo_simulator
