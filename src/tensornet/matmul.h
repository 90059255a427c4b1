// Matrix-multiply providers. A provider has one operation,
//   Buffer matmul(m, k, n, a, b) const
// taking a (m x k) and b (k x n), both row-major, and returning the
// row-major product (m x n). Contraction and path execution are templates
// over the provider (no table of functions); providers are shared read-only
// between threads, so matmul must be safe to call concurrently.
//
// CpuMatmul multiplies small products (max(m·n, k) < 64) directly, in a
// loop that skips exactly-zero left-hand entries (gate and projection
// tensors are sparse). Larger products with a short inner dimension (k <= 8:
// a gate applied to a large tensor, bound by memory) use the same loop in
// row or column chunks on the pool; the rest go to BLAS zgemm (OpenBLAS,
// kept single-threaded) in row or column blocks on the pool, or, for small
// outputs with a long inner dimension, in inner chunks whose partial
// products are added in order. Every split depends only on m, k and n, so a
// product never depends on the number of threads. A GPU provider (a later
// addition) plugs in through the same operation.
#pragma once

#include <complex>
#include <concepts>
#include <cstdint>
#include <span>

#include "tensornet/buffer.h"

namespace kivo_tensornet {

template <class P>
concept MatmulProvider = requires(const P& p, uint64_t d, std::span<const std::complex<double>> s) {
  { p.matmul(d, d, d, s, s) } -> std::same_as<Buffer>;
};

// Below this value of max(m·n, k) a product is computed directly.
inline constexpr uint64_t kDirectMatmulLimit = 64;

struct CpuMatmul {
  // Callers pass m, k, n >= 1 and operands of at least m·k and k·n
  // elements; shorter operands throw FatalError.
  Buffer matmul(uint64_t m, uint64_t k, uint64_t n, std::span<const std::complex<double>> a,
                std::span<const std::complex<double>> b) const;
};

// The direct method: output rows in order, each accumulating its terms in
// increasing inner index and skipping exactly-zero entries of a (a NaN is
// not skipped). Exposed for tests.
Buffer direct_complex_matmul(uint64_t m, uint64_t k, uint64_t n,
                             std::span<const std::complex<double>> a,
                             std::span<const std::complex<double>> b);

}  // namespace kivo_tensornet
