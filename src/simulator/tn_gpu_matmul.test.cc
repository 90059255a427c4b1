#include "simulator/tn_gpu_matmul.h"

#include <gtest/gtest.h>

#include <random>

namespace kivo_simulator {
namespace {

using C64 = std::complex<double>;

std::shared_ptr<const kivo_gpu::WgpuMatmulBackend> shared_backend() {
  auto b = kivo_gpu::cached_wgpu_matmul_backend();
  if (!b) {
    ADD_FAILURE() << b.error().display();
    return nullptr;
  }
  return b.value();
}

std::vector<C64> random_matrix(size_t count, std::mt19937_64& rng) {
  std::normal_distribution<double> g;
  std::vector<C64> m(count);
  for (auto& z : m) z = {g(rng), g(rng)};
  return m;
}

TEST(TnGpuMatmul, SizesThatGoToTheGpu) {
  struct Case {
    uint64_t m, k, n;
    bool gpu;
  };
  const uint64_t huge = uint64_t{1} << 33;
  for (const Case& c : std::vector<Case>{
           {1, 1, 1023, false},      // max(m·n, k) = 1023
           {1, 1, 1024, true},       // 1024
           {32, 1, 32, true},
           {1, 1024, 1, true},       // a long inner dimension alone
           {1, 1023, 1, false},
           {16'777'216, 1, 1, true},  // 134,217,728 bytes: fits one buffer
           {16'777'217, 1, 1, false}, // one element more
           {1, 16'777'217, 1, false}, // a too long operand row
           {huge, 1, huge, false},   // m·n overflows: too large, not wrapped
       }) {
    EXPECT_EQ(GpuMatmul::takes_gpu(c.m, c.k, c.n), c.gpu) << c.m << " " << c.k << " " << c.n;
  }
}

TEST(TnGpuMatmul, AgreesWithTheCpuProductInSinglePrecision) {
  const GpuMatmul gpu(shared_backend());
  const kivo_tensornet::CpuMatmul cpu;
  std::mt19937_64 rng(7);
  struct Case {
    uint64_t m, k, n;
    uint64_t gpu_products;  // after this case
  };
  // A small product stays on the CPU bit for bit; the large ones go to the GPU.
  for (const Case& c : std::vector<Case>{{4, 4, 4, 0}, {32, 8, 40, 1}, {1, 2048, 3, 2}}) {
    const auto a = random_matrix(c.m * c.k, rng);
    const auto b = random_matrix(c.k * c.n, rng);
    const auto want = cpu.matmul(c.m, c.k, c.n, a, b);
    const auto got = gpu.matmul(c.m, c.k, c.n, a, b);
    ASSERT_EQ(got.size(), want.size());
    const double tol = c.gpu_products == 0 ? 0.0 : 1e-5 * std::sqrt(static_cast<double>(c.k));
    for (size_t t = 0; t < want.size(); ++t) ASSERT_LE(std::abs(got[t] - want[t]), tol) << t;
    EXPECT_EQ(gpu.gpu_products(), c.gpu_products);
  }
  EXPECT_FALSE(gpu.error().has_value());
}

}  // namespace
}  // namespace kivo_simulator
