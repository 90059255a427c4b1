#include "tensornet/matmul.h"

#include <cblas.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "common/error.h"
#include "common/pool.h"

namespace kivo_tensornet {

namespace {

using C64 = std::complex<double>;

// Complex multiply-adds per pool task of a blocked product.
constexpr uint64_t kBlockWork = uint64_t{1} << 20;
// Row or column blocks are multiples of this.
constexpr uint64_t kBlockAlign = 8;

uint64_t sat_mul(uint64_t x, uint64_t y) {
  uint64_t r;
  return __builtin_mul_overflow(x, y, &r) ? ~uint64_t{0} : r;
}

// OpenBLAS runs every call on the calling thread: parallelism comes from our
// pool, which calls it from several threads at once.
void blas_single_threaded() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

void check_operands(uint64_t m, uint64_t k, uint64_t n, size_t a_len, size_t b_len) {
  if (m == 0 || k == 0 || n == 0) kivo_common::fatal("matmul: m, k, n 는 1 이상이어야 합니다");
  if (a_len < sat_mul(m, k) || b_len < sat_mul(k, n)) {
    kivo_common::fatal("matmul: index out of range (operand 가 m·k / k·n 보다 짧습니다)");
  }
}

// Rows r0 .. r1-1 of the direct product into c (row-major, n columns).
void direct_rows(uint64_t r0, uint64_t r1, uint64_t k, uint64_t n, const C64* a, const C64* b,
                 C64* c) {
  for (uint64_t i = r0; i < r1; ++i) {
    C64* row = c + i * n;
    std::fill(row, row + n, C64(0.0, 0.0));
    for (uint64_t l = 0; l < k; ++l) {
      const C64 x = a[i * k + l];
      if (x.real() == 0.0 && x.imag() == 0.0) continue;
      const C64* brow = b + l * n;
      for (uint64_t j = 0; j < n; ++j) row[j] += x * brow[j];
    }
  }
}

}  // namespace

Buffer direct_complex_matmul(uint64_t m, uint64_t k, uint64_t n, std::span<const C64> a,
                             std::span<const C64> b) {
  check_operands(m, k, n, a.size(), b.size());
  Buffer c(m * n);
  direct_rows(0, m, k, n, a.data(), b.data(), c.data());
  return c;
}

Buffer CpuMatmul::matmul(uint64_t m, uint64_t k, uint64_t n, std::span<const C64> a,
                         std::span<const C64> b) const {
  check_operands(m, k, n, a.size(), b.size());
  const uint64_t mn = sat_mul(m, n);
  if (std::max(mn, k) < kDirectMatmulLimit) return direct_complex_matmul(m, k, n, a, b);

  Buffer c(mn);
  const uint64_t work = sat_mul(mn, k);
  if (m > INT_MAX || n > INT_MAX || k > INT_MAX) {
    // Beyond BLAS's 32-bit sizes: the direct method, rows on the pool.
    const uint64_t grain = std::max<uint64_t>(1, kBlockWork / std::max<uint64_t>(1, sat_mul(k, n)));
    kivo_common::parallel_for(0, m, grain, [&](size_t lo, size_t hi) {
      direct_rows(lo, hi, k, n, a.data(), b.data(), c.data());
    });
    return c;
  }
  blas_single_threaded();
  const C64 one(1.0, 0.0), zero(0.0, 0.0);
  const int ik = static_cast<int>(k), in = static_cast<int>(n);
  // Cut the longer side into blocks of about kBlockWork multiply-adds.
  const bool by_rows = m >= n;
  const uint64_t side = by_rows ? m : n;
  const uint64_t per_line = work / side;  // work of one row (or column)
  uint64_t block = std::max<uint64_t>(kBlockAlign, kBlockWork / std::max<uint64_t>(1, per_line));
  block = (block + kBlockAlign - 1) / kBlockAlign * kBlockAlign;
  const uint64_t blocks = (side + block - 1) / block;
  kivo_common::parallel_for(0, blocks, 1, [&](size_t lo, size_t hi) {
    for (uint64_t blk = lo; blk < hi; ++blk) {
      const uint64_t s0 = blk * block, len = std::min(side, s0 + block) - s0;
      if (by_rows) {
        cblas_zgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(len), in, ik, &one,
                    a.data() + s0 * k, ik, b.data(), in, &zero, c.data() + s0 * n, in);
      } else {
        cblas_zgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m),
                    static_cast<int>(len), ik, &one, a.data(), ik, b.data() + s0, in, &zero,
                    c.data() + s0, in);
      }
    }
  });
  return c;
}

}  // namespace kivo_tensornet
