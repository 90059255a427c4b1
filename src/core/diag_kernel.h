// The diagonal kernel's engine: one streaming pass multiplying every
// amplitude by its diagonal entry (see kernels_diag.cc), on 512-bit
// registers where the CPU has AVX-512 and no target lies inside one, on
// AVX2 registers otherwise, with its layout
// built once per target list, so that it can be applied to many amplitude
// arrays of the same size.
// Internal header of the core component.
#pragma once

#include <algorithm>
#include <complex>
#include <cstdint>
#include <span>

#include "core/dense_kernel.h"
#include "core/simd.h"

namespace kivo_core::detail {

inline constexpr int kBlockBits = 8;
// Distance ahead of the amplitudes being scaled at which the state is
// requested from memory: one sequential stream alone does not keep enough
// loads in flight.
inline constexpr uintptr_t kPrefetchBytes = 4096;

struct DiagLayout {
  int block_bits;                     // min(n_qubits, kBlockBits)
  uint64_t low[1 << kBlockBits];      // diagonal index bits of each position in a block
  uint64_t high_pos[64], high_bit[64];  // high targets: position above the block, index bit
  int n_high;
  int min_low;  // lowest low target, or -1 without low targets
};

inline uint64_t high_index(const DiagLayout& g, uint64_t block) {
  uint64_t d = 0;
  for (int i = 0; i < g.n_high; ++i) d |= ((block >> g.high_pos[i]) & 1) << g.high_bit[i];
  return d;
}

template <class F>
void scale_block_scalar(std::complex<F>* a, uint64_t n, const std::complex<F>* diag, uint64_t dhi,
                        const DiagLayout& g) {
  for (uint64_t j = 0; j < n; ++j) a[j] = simd::cmul(diag[dhi | g.low[j]], a[j]);
}

#if KIVO_HAVE_AVX2
// One block on registers W when no target lies inside a register: every
// register's lanes share one diagonal entry.
template <class W, class F>
inline void scale_block_outer(std::complex<F>* p, uint64_t block_len, const std::complex<F>* diag, uint64_t dhi,
                              const DiagLayout& g) {
  using V = typename W::V;
  constexpr uint64_t kLanes = W::kLanes;
  auto entry = [](std::complex<F> d, V& re, V& im) {
    re = W::set1(d.real());
    im = W::set1_im(d.imag());
  };
  V re = W::set1(F(0)), im = re;
  if (g.min_low < 0) entry(diag[dhi], re, im);
  for (uint64_t j = 0; j < block_len; j += kLanes) {
    if (g.min_low >= 0) entry(diag[dhi | g.low[j]], re, im);
    simd::prefetch_ahead(p + j, kPrefetchBytes);
    const V x = W::load(p + j);
    W::store(p + j, W::cmul(re, im, x, W::swap_re_im(x)));
  }
}
#endif

template <class F, class Loop>
void run_diagonal(const Loop& loop, std::complex<F>* a, uint64_t len, const std::complex<F>* diag,
                  const DiagLayout& g) {
  const uint64_t block_len = uint64_t{1} << g.block_bits;
  const uint64_t blocks = len >> g.block_bits;
  const uint64_t grain = std::max<uint64_t>(1, kGrainAmplitudes >> g.block_bits);
#if KIVO_HAVE_AVX512
  {
    using W = simd::Vec512<F>;
    if (block_len >= static_cast<uint64_t>(W::kLanes) && (g.min_low < 0 || g.min_low >= W::kLaneBits)) {
      loop(0, blocks, grain, [&](uint64_t lo, uint64_t hi) {
        for (uint64_t b = lo; b < hi; ++b)
          scale_block_outer<W>(a + (b << g.block_bits), block_len, diag, high_index(g, b), g);
      });
      return;
    }
  }
#endif
#if KIVO_HAVE_AVX2
  using W = simd::Vec<F>;
  using V = typename W::V;
  constexpr int L = W::kLaneBits;
  constexpr uint64_t kLanes = W::kLanes;
  if (block_len >= kLanes) {
    loop(0, blocks, grain, [&](uint64_t lo, uint64_t hi) {
      for (uint64_t b = lo; b < hi; ++b) {
        std::complex<F>* p = a + (b << g.block_bits);
        const uint64_t dhi = high_index(g, b);
        if (g.min_low < 0 || g.min_low >= L) {
          scale_block_outer<W>(p, block_len, diag, dhi, g);
        } else {
          for (uint64_t j = 0; j < block_len; j += kLanes) {
            const std::complex<F>* src[kLanes];
            for (uint64_t l = 0; l < kLanes; ++l) src[l] = diag + (dhi | g.low[j + l]);
            const V d = W::load_lanes(src);
            simd::prefetch_ahead(p + j, kPrefetchBytes);
            const V x = W::load(p + j);
            W::store(p + j, W::cmul(W::dup_re(d), W::dup_im(d), x, W::swap_re_im(x)));
          }
        }
      }
    });
    return;
  }
#endif
  loop(0, blocks, grain, [&](uint64_t lo, uint64_t hi) {
    for (uint64_t b = lo; b < hi; ++b)
      scale_block_scalar(a + (b << g.block_bits), block_len, diag, high_index(g, b), g);
  });
}

// The layout of a diagonal on `targets` (distinct, below n_qubits; bit b of
// the diagonal index is qubit targets[b]) for arrays of 2^n_qubits
// amplitudes.
inline void plan_diagonal(DiagLayout& g, uint64_t n_qubits, std::span<const uint64_t> targets) {
  g.block_bits = static_cast<int>(std::min<uint64_t>(n_qubits, kBlockBits));
  g.n_high = 0;
  g.min_low = -1;
  const uint64_t block_len = uint64_t{1} << g.block_bits;
  std::fill(g.low, g.low + block_len, 0);
  for (uint64_t b = 0; b < targets.size(); ++b) {
    const uint64_t t = targets[b];
    if (t >= static_cast<uint64_t>(g.block_bits)) {
      g.high_pos[g.n_high] = t - g.block_bits;
      g.high_bit[g.n_high++] = b;
      continue;
    }
    if (g.min_low < 0 || t < static_cast<uint64_t>(g.min_low)) g.min_low = static_cast<int>(t);
    for (uint64_t j = 0; j < block_len; ++j) g.low[j] |= ((j >> t) & 1) << b;
  }
}

}  // namespace kivo_core::detail
