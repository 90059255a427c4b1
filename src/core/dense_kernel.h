// The shared engine behind the one- and two-qubit kernels: a 2^K x 2^K matrix
// (K = 1 or 2) on K target qubits, optionally restricted to amplitudes whose
// control bits (up to two) are all 1.
//
// Groups are enumerated by inserting 0 bits at the sorted target and control
// positions (control bits are then set to 1), so only the affected
// amplitudes are visited. Every output is ((m_r0·a0 + m_r1·a1) + m_r2·a2) +
// m_r3·a3 with the plain complex product, whichever path runs:
//  - scalar: one group at a time;
//  - AVX-512, when every target and control is at or above its kLaneBits:
//    one 512-bit register holds kLanes consecutive amplitudes, and each
//    loaded register is one matrix column of its group;
//  - AVX2: one register holds kLanes consecutive amplitudes. Target and
//    control qubits at or above kLaneBits ("outer") select whole registers;
//    those below ("inner") are resolved inside the register by lane
//    permutations, per-lane matrix entries and, for inner controls, a blend
//    that keeps the untouched lanes bit for bit.
// Internal header of the core component.
#pragma once

#include <algorithm>
#include <bit>
#include <complex>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "core/simd.h"
#include "core/statevector.h"

namespace kivo_core::detail {

// Parallel chunks cover at least this many amplitudes of index space.
inline constexpr uint64_t kGrainAmplitudes = uint64_t{1} << 15;

// Internal invariant behind every kernel: 2^n_qubits amplitudes.
template <class F>
void check_state_shape(const StateVector<F>& s) {
  if (s.n_qubits >= 64 || s.amplitudes.size() != (uint64_t{1} << s.n_qubits)) {
    kivo_common::fatal("state vector holds " + std::to_string(s.amplitudes.size()) +
                       " amplitudes, not 2^" + std::to_string(s.n_qubits));
  }
}

template <class F, int K>
struct DenseOp {
  const std::complex<F>* m;  // (2^K)^2 entries, row-major
  uint64_t targets[K];       // targets[b] = bit b of the matrix index
  uint64_t controls[2];
  int n_controls;
};

// Calls visit(base) for every group g in [lo, hi) in ascending order: base =
// g with 0 bits inserted at pos[0..n) (ascending) and `set` OR-ed in. The
// next base is found by carrying through the inserted positions:
// ((b | M) + 1) & ~M with M the mask of those positions.
template <class Visit>
inline void for_each_base(uint64_t lo, uint64_t hi, const uint64_t* pos, int n, uint64_t set,
                          Visit&& visit) {
  if (lo >= hi) return;
  uint64_t mask = 0;
  for (int i = 0; i < n; ++i) mask |= uint64_t{1} << pos[i];
  uint64_t b = simd::insert_zero_bits(lo, pos, n);
  for (uint64_t g = lo; g < hi; ++g) {
    visit(b | set);
    b = ((b | mask) + 1) & ~mask;
  }
}

template <class F, int K, class Loop>
void run_dense_scalar(const Loop& loop, std::complex<F>* a, uint64_t len, const DenseOp<F, K>& op) {
  using C = std::complex<F>;
  constexpr int D = 1 << K;
  uint64_t pos[K + 2];
  int np = 0;
  uint64_t set = 0;
  for (int b = 0; b < K; ++b) pos[np++] = op.targets[b];
  for (int i = 0; i < op.n_controls; ++i) {
    pos[np++] = op.controls[i];
    set |= uint64_t{1} << op.controls[i];
  }
  simd::sort_positions(pos, np);
  uint64_t off[D];
  for (int c = 0; c < D; ++c) {
    off[c] = 0;
    for (int b = 0; b < K; ++b)
      if ((c >> b) & 1) off[c] += uint64_t{1} << op.targets[b];
  }
  C m[D * D];
  std::copy(op.m, op.m + D * D, m);
  const uint64_t groups = len >> np;
  const uint64_t grain = std::max<uint64_t>(1, kGrainAmplitudes >> np);
  loop(0, groups, grain, [&](uint64_t lo, uint64_t hi) {
    for_each_base(lo, hi, pos, np, set, [&](uint64_t base) {
      C in[D];
      for (int c = 0; c < D; ++c) in[c] = a[base + off[c]];
      for (int r = 0; r < D; ++r) {
        C acc = simd::cmul(m[r * D], in[0]);
        for (int c = 1; c < D; ++c) acc = simd::cadd(acc, simd::cmul(m[r * D + c], in[c]));
        a[base + off[r]] = acc;
      }
    });
  });
}

#if KIVO_HAVE_AVX2

// Index of the loaded register holding matrix column c: the bits of c at the
// outer matrix bits OM, packed.
constexpr int outer_slot(unsigned c, unsigned om) {
  int slot = 0, i = 0;
  for (unsigned b = 0; b < 4; ++b) {
    if ((om >> b) & 1) {
      slot |= static_cast<int>((c >> b) & 1) << i;
      ++i;
    }
  }
  return slot;
}

// OM: matrix bits whose target is outer. INNER_CTRL: some control is inner.
// W: the registers (simd::Vec, or simd::Vec512 when every target and
// control is outer).
template <class W, class F, int K, unsigned OM, bool INNER_CTRL, class Loop>
void run_dense_vec(const Loop& loop, std::complex<F>* a, uint64_t len, const DenseOp<F, K>& op) {
  using V = typename W::V;
  constexpr int D = 1 << K;
  constexpr int L = W::kLaneBits;
  constexpr int kLanes = W::kLanes;
  constexpr int NO = std::popcount(OM);
  constexpr int NV = 1 << NO;
  constexpr bool kAllOuter = OM == static_cast<unsigned>(D - 1);

  // Outer positions in register units.
  uint64_t pos[K + 2];
  int np = 0;
  uint64_t set = 0;
  int inner_target_lanes = 0, inner_ctrl_lanes = 0;
  for (int b = 0; b < K; ++b) {
    if ((OM >> b) & 1)
      pos[np++] = op.targets[b] - L;
    else
      inner_target_lanes |= 1 << op.targets[b];
  }
  for (int i = 0; i < op.n_controls; ++i) {
    if (op.controls[i] >= static_cast<uint64_t>(L)) {
      pos[np++] = op.controls[i] - L;
      set |= uint64_t{1} << (op.controls[i] - L);
    } else {
      inner_ctrl_lanes |= 1 << op.controls[i];
    }
  }
  simd::sort_positions(pos, np);

  // Register offsets of the NV loaded registers (slot j: bit i = i-th outer
  // matrix bit).
  uint64_t voff[NV];
  int row_of_slot[NV];
  for (int j = 0; j < NV; ++j) {
    voff[j] = 0;
    row_of_slot[j] = 0;
    int i = 0;
    for (int b = 0; b < K; ++b) {
      if (!((OM >> b) & 1)) continue;
      if ((j >> i) & 1) {
        voff[j] += uint64_t{1} << (op.targets[b] - L);
        row_of_slot[j] |= 1 << b;
      }
      ++i;
    }
  }
  // Lane k's matrix index bits from its inner target bits.
  auto inner_bits_of_lane = [&](int k) {
    int r = 0;
    for (int b = 0; b < K; ++b)
      if (!((OM >> b) & 1) && ((k >> op.targets[b]) & 1)) r |= 1 << b;
    return r;
  };
  // Column c's lane source: lane k takes the lane whose inner target bits
  // are those of c (none needed when every target is outer).
  __m256i perm[kAllOuter ? 1 : D];
  for (int c = 0; c < D && !kAllOuter; ++c) {
    int src[kLanes];
    for (int k = 0; k < kLanes; ++k) {
      int s = k & ~inner_target_lanes;
      for (int b = 0; b < K; ++b)
        if (!((OM >> b) & 1) && ((c >> b) & 1)) s |= 1 << op.targets[b];
      src[k] = s;
    }
    if constexpr (!kAllOuter) perm[c] = simd::lane_permutation<F>(src);
  }
  // Per-lane matrix entries: register slot j, column c.
  V mre[NV][D], mim[NV][D];
  for (int j = 0; j < NV; ++j) {
    for (int c = 0; c < D; ++c) {
      alignas(64) F re[2 * kLanes], im[2 * kLanes];
      for (int k = 0; k < kLanes; ++k) {
        const int r = row_of_slot[j] | inner_bits_of_lane(k);
        const std::complex<F> e = op.m[r * D + c];
        re[2 * k] = re[2 * k + 1] = e.real();
        W::im_pair(e.imag(), &im[2 * k]);
      }
      mre[j][c] = W::load_raw(re);
      mim[j][c] = W::load_raw(im);
    }
  }
  V ctrl_mask;
  {
    alignas(64) F mk[2 * kLanes];
    for (int k = 0; k < kLanes; ++k)
      mk[2 * k] = mk[2 * k + 1] = (k & inner_ctrl_lanes) == inner_ctrl_lanes ? F(-1) : F(1);
    ctrl_mask = W::load_raw(mk);
  }

  const uint64_t groups = (len >> L) >> np;
  const uint64_t grain = std::max<uint64_t>(1, kGrainAmplitudes >> (L + np));
  loop(0, groups, grain, [&](uint64_t lo, uint64_t hi) {
    for_each_base(lo, hi, pos, np, set, [&](uint64_t vb) {
      V in[NV];
      for (int j = 0; j < NV; ++j) in[j] = W::load(a + ((vb + voff[j]) << L));
      V col[D], col_sw[D];
      for (int c = 0; c < D; ++c) {
        const V src = in[outer_slot(c, OM)];
        if constexpr (kAllOuter)
          col[c] = src;
        else
          col[c] = W::permute(src, perm[c]);
        col_sw[c] = W::swap_re_im(col[c]);
      }
      for (int j = 0; j < NV; ++j) {
        V acc = W::cmul(mre[j][0], mim[j][0], col[0], col_sw[0]);
        for (int c = 1; c < D; ++c) acc = W::add(acc, W::cmul(mre[j][c], mim[j][c], col[c], col_sw[c]));
        if constexpr (INNER_CTRL) acc = W::select(in[j], acc, ctrl_mask);
        W::store(a + ((vb + voff[j]) << L), acc);
      }
    });
  });
}

template <class F, int K, unsigned OM, class Loop>
void run_dense_vec_ctrl(const Loop& loop, std::complex<F>* a, uint64_t len, const DenseOp<F, K>& op,
                        bool inner_ctrl) {
  if (inner_ctrl)
    run_dense_vec<simd::Vec<F>, F, K, OM, true>(loop, a, len, op);
  else
    run_dense_vec<simd::Vec<F>, F, K, OM, false>(loop, a, len, op);
}

#endif  // KIVO_HAVE_AVX2

// Applies op to the len amplitudes at a; arguments already checked.
template <class F, int K, class Loop>
void run_dense(const Loop& loop, std::complex<F>* a, uint64_t len, const DenseOp<F, K>& op) {
#if KIVO_HAVE_AVX512
  {
    using W = simd::Vec512<F>;
    const auto outer = [](uint64_t q) { return q >= static_cast<uint64_t>(W::kLaneBits); };
    if (len >= static_cast<uint64_t>(W::kLanes) && std::all_of(op.targets, op.targets + K, outer) &&
        std::all_of(op.controls, op.controls + op.n_controls, outer)) {
      run_dense_vec<W, F, K, (1u << K) - 1, false>(loop, a, len, op);
      return;
    }
  }
#endif
#if KIVO_HAVE_AVX2
  using W = simd::Vec<F>;
  if (len >= static_cast<uint64_t>(W::kLanes)) {
    unsigned om = 0;
    for (int b = 0; b < K; ++b)
      if (op.targets[b] >= static_cast<uint64_t>(W::kLaneBits)) om |= 1u << b;
    bool inner_ctrl = false;
    for (int i = 0; i < op.n_controls; ++i)
      inner_ctrl |= op.controls[i] < static_cast<uint64_t>(W::kLaneBits);
    if constexpr (K == 1) {
      if (om == 0)
        run_dense_vec_ctrl<F, 1, 0>(loop, a, len, op, inner_ctrl);
      else
        run_dense_vec_ctrl<F, 1, 1>(loop, a, len, op, inner_ctrl);
    } else {
      static_assert(K == 2);
      switch (om) {
        case 0: run_dense_vec_ctrl<F, 2, 0>(loop, a, len, op, inner_ctrl); break;
        case 1: run_dense_vec_ctrl<F, 2, 1>(loop, a, len, op, inner_ctrl); break;
        case 2: run_dense_vec_ctrl<F, 2, 2>(loop, a, len, op, inner_ctrl); break;
        default: run_dense_vec_ctrl<F, 2, 3>(loop, a, len, op, inner_ctrl); break;
      }
    }
    return;
  }
#endif
  run_dense_scalar(loop, a, len, op);
}

}  // namespace kivo_core::detail
