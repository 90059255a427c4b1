// Vector engine of the k-qubit dense kernel (k <= 6).
//
// The groups of the gate (2^k amplitudes each, one per matrix index) are
// taken kLanes at a time: a "lane group" is kLanes groups that differ only
// in the kLaneBits lowest non-target bits ("lane bits"), and its column c is
// one register whose lane l holds the amplitude of matrix index c of the
// l-th group. Every lane then needs the same matrix entry, so the entries
// are broadcast from a real and an imaginary copy of the matrix made once
// per call. The engine runs on 512-bit registers where the CPU has AVX-512
// (simd::Vec512) and on 256-bit ones otherwise (simd::Vec). Without targets below kLaneBits the lane bits are the lowest
// bits and column c of a lane group is one register load; otherwise the
// lanes are gathered one complex number at a time.
//
// kTileGroups lane groups are staged together (inputs and their re/im
// swapped form, on the stack), then every kTileRows rows are accumulated
// for the whole tile, so each broadcast entry serves several registers;
// meanwhile the next tile's inputs are prefetched. All inputs of a tile are
// staged before any output is written. Each output is
// 0 + m(r,0)·in0 + m(r,1)·in1 + ... in ascending column order with the plain
// complex product: the bits of the scalar rule whatever the tiling, the
// chunking or the lane a group falls in.
// Internal header of the core component.
#pragma once

#include <algorithm>
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "core/dense_kernel.h"
#include "core/simd.h"

namespace kivo_core::detail {

inline constexpr int kMaxKqVecTargets = 6;

// Per-call layout of the lane groups.
struct KqLayout {
  uint64_t off[1 << kMaxKqVecTargets];  // amplitude offset of matrix index j
  uint64_t pos[kMaxKqVecTargets + 3];   // targets and lane bits, ascending
  int n_pos = 0;
  uint64_t lane_off[8] = {};            // offset of lane l's group in a lane group
};
static_assert(kMaxKqVecTargets == 6);  // run_kq dispatches k = 1..6

// The k-qubit kernel (distinct targets, 4^k entries, k <= log2(len)) on the
// len amplitudes at a, without argument checks; kernels_kq.cc instantiates
// it for SerialLoop and PoolLoop.
template <class F, class Loop>
void apply_multi_qubit_raw(const Loop& loop, std::complex<F>* a, uint64_t len,
                           std::span<const std::complex<F>> matrix, std::span<const uint64_t> targets);

#if KIVO_HAVE_AVX2

inline constexpr int kTileGroups = 4;
// Rows accumulated together: 2 with 16 registers (AVX2), 4 with 32 (AVX-512).
template <class W>
inline constexpr int kTileRows = sizeof(typename W::V) == 64 ? 4 : 2;

// Applies the 2^K x 2^K matrix given as real parts and imaginary pairs
// (W::im_pair), row-major, to the len amplitudes at a, on registers W.
// CONTIGUOUS: lane_off[l] == l.
template <class W, class F, int K, bool CONTIGUOUS, class Loop>
void run_kq_tiles(const Loop& loop, std::complex<F>* a, uint64_t len, const F* mre, const F* mim,
                  const KqLayout& g) {
  using V = typename W::V;
  using C = std::complex<F>;
  constexpr int D = 1 << K;
  constexpr int T = kTileGroups;
  constexpr int R = D < kTileRows<W> ? D : kTileRows<W>;
  constexpr int kLanes = W::kLanes;
  static_assert(D % R == 0);
  uint64_t mask = 0;
  for (int i = 0; i < g.n_pos; ++i) mask |= uint64_t{1} << g.pos[i];
  const uint64_t lane_groups = len >> (K + W::kLaneBits);
  const uint64_t grain = std::max<uint64_t>(1, kGrainAmplitudes >> (K + W::kLaneBits));
  loop(0, lane_groups, grain, [&](uint64_t lo, uint64_t hi) {
    alignas(64) V x[D][T], xs[D][T];
    uint64_t b = simd::insert_zero_bits(lo, g.pos, g.n_pos);
    // Bases of the next min(T, hi - first) lane groups.
    auto take = [&](uint64_t first, uint64_t* bases) {
      const int n = static_cast<int>(std::min<uint64_t>(T, hi - first));
      for (int t = 0; t < n; ++t) {
        bases[t] = b;
        b = ((b | mask) + 1) & ~mask;
      }
      return n;
    };
    uint64_t cur[T], next[T];
    int nt = take(lo, cur);
    for (uint64_t first = lo; first < hi; first += T) {
      const int next_nt = first + T < hi ? take(first + T, next) : 0;
      // Tile slots past the chunk end repeat the first lane group; they are
      // computed but not stored.
      C* base[T];
      for (int t = 0; t < T; ++t) base[t] = a + cur[t < nt ? t : 0];
      for (int c = 0; c < D; ++c) {
        for (int t = 0; t < T; ++t) {
          V v;
          if constexpr (CONTIGUOUS) {
            v = W::load(base[t] + g.off[c]);
          } else {
            const C* src[kLanes];
            for (int l = 0; l < kLanes; ++l) src[l] = base[t] + g.lane_off[l] + g.off[c];
            v = W::load_lanes(src);
          }
          x[c][t] = v;
          xs[c][t] = W::swap_re_im(v);
        }
      }
      for (int r0 = 0; r0 < D; r0 += R) {
        // The next tile's columns r0 .. r0 + R - 1 start loading meanwhile.
        for (int c = r0; c < r0 + R; ++c) {
          for (int t = 0; t < next_nt; ++t) {
            const C* p = a + next[t] + g.off[c];
            if constexpr (CONTIGUOUS) {
              _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
            } else {
              for (int l = 0; l < kLanes; ++l)
                _mm_prefetch(reinterpret_cast<const char*>(p + g.lane_off[l]), _MM_HINT_T0);
            }
          }
        }
        V acc[R][T];
        for (int rr = 0; rr < R; ++rr)
          for (int t = 0; t < T; ++t) acc[rr][t] = W::set1(F(0));
        for (int c = 0; c < D; ++c) {
          for (int rr = 0; rr < R; ++rr) {
            const V er = W::set1(mre[(r0 + rr) * D + c]);
            const V ei = W::bcast_im(mim + 2 * ((r0 + rr) * D + c));
            for (int t = 0; t < T; ++t) acc[rr][t] = W::add(acc[rr][t], W::cmul(er, ei, x[c][t], xs[c][t]));
          }
        }
        for (int rr = 0; rr < R; ++rr) {
          for (int t = 0; t < nt; ++t) {
            C* out = base[t] + g.off[r0 + rr];
            if constexpr (CONTIGUOUS) {
              W::store(out, acc[rr][t]);
            } else {
              C* dst[kLanes];
              for (int l = 0; l < kLanes; ++l) dst[l] = out + g.lane_off[l];
              W::store_lanes(dst, acc[rr][t]);
            }
          }
        }
      }
      std::copy(next, next + next_nt, cur);
      nt = next_nt;
    }
  });
}

// Lane bits, lane offsets and enumeration positions for the targets
// (`sorted`: the k targets ascending), `lane_bits` lane bits; the state
// must have at least that many non-target qubits. Returns whether the lane
// groups are contiguous (lane_off[l] == l). off[] is filled by the caller.
inline bool plan_lanes(KqLayout& g, const uint64_t* sorted, int k, int lane_bits) {
  std::copy(sorted, sorted + k, g.pos);
  g.n_pos = k;
  uint64_t bit[3] = {};
  for (int i = 0, q = 0; i < lane_bits; ++q) {
    if (std::find(sorted, sorted + k, static_cast<uint64_t>(q)) != sorted + k) continue;
    bit[i++] = static_cast<uint64_t>(q);
    g.pos[g.n_pos++] = static_cast<uint64_t>(q);
  }
  simd::sort_positions(g.pos, g.n_pos);
  bool contiguous = true;
  for (int l = 0; l < (1 << lane_bits); ++l) {
    g.lane_off[l] = 0;
    for (int i = 0; i < lane_bits; ++i)
      if ((l >> i) & 1) g.lane_off[l] += uint64_t{1} << bit[i];
    contiguous &= g.lane_off[l] == static_cast<uint64_t>(l);
  }
  return contiguous;
}

// The whole vector path on registers W for 1 <= k <= kMaxKqVecTargets
// targets, the state holding at least W::kLaneBits non-target qubits; g.off
// already filled.
template <class W, class F, class Loop>
void run_kq(const Loop& loop, std::complex<F>* a, uint64_t len, std::span<const std::complex<F>> matrix,
            const uint64_t* sorted, int k, KqLayout& g) {
  const bool contiguous = plan_lanes(g, sorted, k, W::kLaneBits);
  const size_t entries = matrix.size();
  std::vector<F> parts(3 * entries);
  for (size_t i = 0; i < entries; ++i) {
    parts[i] = matrix[i].real();
    W::im_pair(matrix[i].imag(), &parts[entries + 2 * i]);
  }
  const F* mre = parts.data();
  const F* mim = parts.data() + entries;
  auto run = [&]<int K>() {
    if (contiguous)
      run_kq_tiles<W, F, K, true>(loop, a, len, mre, mim, g);
    else
      run_kq_tiles<W, F, K, false>(loop, a, len, mre, mim, g);
  };
  switch (k) {
    case 1: run.template operator()<1>(); break;
    case 2: run.template operator()<2>(); break;
    case 3: run.template operator()<3>(); break;
    case 4: run.template operator()<4>(); break;
    case 5: run.template operator()<5>(); break;
    default: run.template operator()<6>(); break;
  }
}

#endif  // KIVO_HAVE_AVX2

}  // namespace kivo_core::detail
