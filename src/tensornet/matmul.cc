#include "tensornet/matmul.h"

#include <cblas.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "common/error.h"
#include "common/interrupt.h"
#include "common/pool.h"

namespace kivo_tensornet {

namespace {

using C64 = std::complex<double>;

// Complex multiply-adds per pool task of the direct method.
constexpr uint64_t kDirectWork = uint64_t{1} << 15;
// Inner dimensions up to this are multiplied directly.
constexpr uint64_t kNarrowInner = 8;
// BLAS pieces: at least this many multiply-adds, at most kMaxBlocks pieces,
// row or column blocks of at least kMinLines lines (multiples of
// kBlockAlign), inner chunks of at least kMinInner.
constexpr uint64_t kBlasWork = uint64_t{1} << 22;
constexpr uint64_t kMaxBlocks = 64;
constexpr uint64_t kMinLines = 128;
constexpr uint64_t kMinInner = 512;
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

// Rows r0 .. r1-1, columns j0 .. j1-1 of the direct product into c
// (row-major, n columns): each element accumulates its terms in increasing
// inner index, skipping exactly-zero entries of a.
void direct_block(uint64_t r0, uint64_t r1, uint64_t j0, uint64_t j1, uint64_t k, uint64_t n,
                  const C64* a, const C64* b, C64* c) {
  for (uint64_t i = r0; i < r1; ++i) {
    C64* row = c + i * n;
    std::fill(row + j0, row + j1, C64(0.0, 0.0));
    for (uint64_t l = 0; l < k; ++l) {
      const C64 x = a[i * k + l];
      if (x.real() == 0.0 && x.imag() == 0.0) continue;
      const C64* brow = b + l * n;
      for (uint64_t j = j0; j < j1; ++j) row[j] += x * brow[j];
    }
  }
}

// The direct method on the pool: row chunks, or column chunks when there
// are few rows. Chunks depend on m, k and n only. Every chunk (and every
// zgemm block below) is an interruption point: one product of a large
// contraction can take seconds.
void direct_parallel(uint64_t m, uint64_t k, uint64_t n, const C64* a, const C64* b, C64* c) {
  if (m >= kBlockAlign || n < kBlockAlign) {
    const uint64_t grain = std::max<uint64_t>(1, kDirectWork / std::max<uint64_t>(1, sat_mul(k, n)));
    kivo_common::parallel_for(0, m, grain, [&](size_t lo, size_t hi) {
      kivo_common::interruption_point();
      direct_block(lo, hi, 0, n, k, n, a, b, c);
    });
    return;
  }
  const uint64_t grain = std::max<uint64_t>(1, kDirectWork / std::max<uint64_t>(1, sat_mul(m, k)));
  kivo_common::parallel_for(0, n, grain, [&](size_t lo, size_t hi) {
    kivo_common::interruption_point();
    direct_block(0, m, lo, hi, k, n, a, b, c);
  });
}

// C = A · B through zgemm, in parallel pieces fixed by m, k and n: the
// longer of m and n is cut into at most 64 blocks of at least 128 lines
// (each block repacks the other operand, so blocks stay long); when that
// leaves a single large block with a long inner dimension, the inner
// dimension is cut instead and the partial products are added in order.
void blas_parallel(uint64_t m, uint64_t k, uint64_t n, const C64* a, const C64* b, C64* c) {
  blas_single_threaded();
  const C64 one(1.0, 0.0), zero(0.0, 0.0);
  const int ik = static_cast<int>(k), in = static_cast<int>(n), im = static_cast<int>(m);
  const uint64_t work = sat_mul(sat_mul(m, n), k);
  const bool by_rows = m >= n;
  const uint64_t side = by_rows ? m : n;
  uint64_t blocks = std::clamp<uint64_t>(work / kBlasWork, 1, kMaxBlocks);
  blocks = std::min(blocks, std::max<uint64_t>(1, side / kMinLines));
  if (blocks == 1 && work / kBlasWork >= 4 && k >= 2 * kMinInner) {
    const uint64_t parts = std::min<uint64_t>({work / kBlasWork, kMaxBlocks, k / kMinInner});
    const uint64_t chunk = (k + parts - 1) / parts;
    const uint64_t count = (k + chunk - 1) / chunk;
    std::vector<Buffer> partial(count);
    kivo_common::parallel_for(0, count, 1, [&](size_t lo, size_t hi) {
      for (size_t p = lo; p < hi; ++p) {
        kivo_common::interruption_point();
        const uint64_t l0 = p * chunk, len = std::min(k, l0 + chunk) - l0;
        partial[p].resize(m * n);
        cblas_zgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, im, in, static_cast<int>(len), &one,
                    a + l0, ik, b + l0 * n, in, &zero, partial[p].data(), in);
      }
    });
    std::copy(partial[0].begin(), partial[0].end(), c);
    for (uint64_t p = 1; p < count; ++p) {
      const C64* src = partial[p].data();
      kivo_common::parallel_for(0, m * n, kDirectWork, [&](size_t lo, size_t hi) {
        for (size_t t = lo; t < hi; ++t) c[t] += src[t];
      });
    }
    return;
  }
  uint64_t block = (side + blocks - 1) / blocks;
  block = (block + kBlockAlign - 1) / kBlockAlign * kBlockAlign;
  const uint64_t count = (side + block - 1) / block;
  kivo_common::parallel_for(0, count, 1, [&](size_t lo, size_t hi) {
    for (uint64_t blk = lo; blk < hi; ++blk) {
      kivo_common::interruption_point();
      const uint64_t s0 = blk * block, len = std::min(side, s0 + block) - s0;
      if (by_rows) {
        cblas_zgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(len), in, ik, &one,
                    a + s0 * k, ik, b, in, &zero, c + s0 * n, in);
      } else {
        cblas_zgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, im, static_cast<int>(len), ik, &one, a, ik,
                    b + s0, in, &zero, c + s0, in);
      }
    }
  });
}

}  // namespace

Buffer direct_complex_matmul(uint64_t m, uint64_t k, uint64_t n, std::span<const C64> a,
                             std::span<const C64> b) {
  check_operands(m, k, n, a.size(), b.size());
  Buffer c(m * n);
  direct_block(0, m, 0, n, k, n, a.data(), b.data(), c.data());
  return c;
}

Buffer CpuMatmul::matmul(uint64_t m, uint64_t k, uint64_t n, std::span<const C64> a,
                         std::span<const C64> b) const {
  check_operands(m, k, n, a.size(), b.size());
  const uint64_t mn = sat_mul(m, n);
  if (std::max(mn, k) < kDirectMatmulLimit) return direct_complex_matmul(m, k, n, a, b);
  Buffer c(mn);
  // Short inner dimensions (gates applied to large tensors) are bound by
  // memory, not arithmetic: the direct method reads each operand once,
  // where BLAS would first repack the large one. Sizes beyond BLAS's 32-bit
  // integers go the same way.
  if (k <= kNarrowInner || m > INT_MAX || n > INT_MAX || k > INT_MAX) {
    direct_parallel(m, k, n, a.data(), b.data(), c.data());
  } else {
    blas_parallel(m, k, n, a.data(), b.data(), c.data());
  }
  return c;
}

}  // namespace kivo_tensornet
