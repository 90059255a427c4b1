// Micro-benchmark of the GPU complex matrix multiply against OpenBLAS zgemm
// (one thread) on square products. Not a test. On Mesa's software Vulkan
// driver the GPU column measures that driver.
//
//   kivo_gpu_matmul_perf [sizes...]     (default 64 128 256 512)
#include <cblas.h>

#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "gpu/matmul_backend.h"

namespace {

using C64 = std::complex<double>;

// best_ms makes one untimed warm-up call, then returns the smallest wall time in milliseconds over
// the repeats; taking the minimum drops runs slowed by other load.
template <class Fn>
double best_ms(Fn&& fn, int repeats) {
  fn();
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint64_t> sizes = {64, 128, 256, 512};
  if (argc > 1) {
    sizes.clear();
    // strtoull yields 0 for text that is not a number, which gives empty matrices for that size.
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  }
  // Pins zgemm to one thread so the CPU column is single-threaded, as its heading says.
  openblas_set_num_threads(1);
  auto backend = kivo_gpu::WgpuMatmulBackend::create();
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().display().c_str());
    return 1;
  }
  double load[3] = {0, 0, 0};
  // getloadavg returns a negative value on failure; the first field then prints -1.
  if (getloadavg(load, 3) < 0) load[0] = -1;
  std::printf("load average %.2f %.2f %.2f\n%6s %12s %14s %8s\n", load[0], load[1], load[2], "n", "gpu [ms]",
              "zgemm 1t [ms]", "gpu/cpu");
  // The fixed seed makes every run time the same matrices.
  std::mt19937_64 rng(1);
  std::normal_distribution<double> g;
  for (uint64_t n : sizes) {
    std::vector<C64> a(n * n), b(n * n), c(n * n);
    for (auto& z : a) z = {g(rng), g(rng)};
    for (auto& z : b) z = {g(rng), g(rng)};
    // The product and any error are discarded; only the time is measured.
    const double gpu = best_ms([&] { (void)backend.value()->matmul(n, n, n, a, b); }, 3);
    const C64 one(1.0), zero(0.0);
    const double cpu = best_ms(
        [&] {
          cblas_zgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, &one, a.data(), n, b.data(), n, &zero,
                      c.data(), n);
        },
        3);
    // A gpu/cpu ratio above 1 means the GPU path was slower than single-threaded zgemm.
    std::printf("%6llu %12.2f %14.2f %8.2f\n", static_cast<unsigned long long>(n), gpu, cpu, gpu / cpu);
  }
  return 0;
}
