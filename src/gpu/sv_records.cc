/*
 * Builds the fixed-layout parameter record that each GPU state-vector dispatch reads, one builder
 * per kernel kind and buffer layout: one buffer, two buffers split on the top qubit, k = 4 to 32
 * buffers, and the resident kernels. Each builder sizes a RecordWriter, writes 32-bit fields and
 * the complex matrix at fixed offsets, and takes the bytes; offsets it skips stay zero as padding.
 * Qubits enter as one-bit masks, and the split builders share offset_bits to place an amplitude in
 * its buffer.
 */
#include "gpu/sv_records.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kivo_gpu {

namespace {

using Writer = RecordWriter;

uint64_t pow2(unsigned n) { return uint64_t{1} << n; }

}  // namespace

// Needs distinct qubits, so hi ≥ 1, and the argument order does not matter. Example q0 = 5, q1 =
// 2: mask_lo = 0b11, below_hi = 0b1111, so mid = 0b1100 and hi = ~0b1111; group index 5 (0b101)
// expands to 1 | (4 << 1) = 9, whose bits 2 and 5 are both zero.
PairMasks pair_masks(uint64_t q0, uint64_t q1) {
  const uint64_t lo = std::min(q0, q1), hi = std::max(q0, q1);
  const uint32_t mask_lo = static_cast<uint32_t>((uint64_t{1} << lo) - 1);
  const uint32_t below_hi = static_cast<uint32_t>((uint64_t{1} << (hi - 1)) - 1);
  return {mask_lo, below_hi ^ mask_lo, ~below_hi};
}

Record single_qubit_record(const sv_op::Single& op, unsigned n, uint32_t dispatches_x) {
  return Writer(48).u32(0, pow2(op.target)).u32(4, pow2(n)).u32(8, dispatches_x).matrix(16, op.matrix).take();
}

Record two_qubit_record(const sv_op::Two& op, unsigned n, uint32_t dispatches_x) {
  const PairMasks m = pair_masks(op.q0, op.q1);
  return Writer(160)
      .u32(0, pow2(op.q0)).u32(4, pow2(op.q1)).u32(8, pow2(n))
      .u32(12, m.lo).u32(16, m.mid).u32(20, m.hi)
      .u32(24, pow2(n) / 4).u32(28, dispatches_x)
      .matrix(32, op.matrix).take();
}

Record controlled_record(const sv_op::Controlled1q& op, unsigned n, uint32_t dispatches_x) {
  return Writer(48)
      .u32(0, pow2(op.ctrl)).u32(4, pow2(op.tgt)).u32(8, pow2(n)).u32(12, dispatches_x)
      .matrix(16, op.matrix).take();
}

Record single_qubit_k2_record(const sv_op::Single& op, unsigned n, uint32_t dispatches_x) {
  // The two-buffer records add the half dimension 2^(n−1), the amplitudes held by each buffer, so
  // n must be at least 1 here.
  return Writer(64)
      .u32(0, pow2(op.target)).u32(4, pow2(n)).u32(8, pow2(n - 1)).u32(16, dispatches_x)
      .matrix(32, op.matrix).take();
}

Record two_qubit_k2_record(const sv_op::Two& op, unsigned n, uint32_t dispatches_x) {
  const PairMasks m = pair_masks(op.q0, op.q1);
  return Writer(192)
      .u32(0, pow2(op.q0)).u32(4, pow2(op.q1)).u32(8, pow2(n))
      .u32(12, m.lo).u32(16, m.mid).u32(20, m.hi)
      .u32(24, pow2(n) / 4).u32(28, pow2(n - 1)).u32(36, dispatches_x)
      .matrix(64, op.matrix).take();
}

Record controlled_k2_record(const sv_op::Controlled1q& op, unsigned n, uint32_t dispatches_x) {
  return Writer(64)
      .u32(0, pow2(op.ctrl)).u32(4, pow2(op.tgt)).u32(8, pow2(n)).u32(12, pow2(n - 1))
      .u32(20, dispatches_x)
      .matrix(32, op.matrix).take();
}

namespace {
// The buffer count k is a power of two, so its trailing zeros are log2 k and the result is the bit
// count of an offset within one buffer: n = 30, k = 8 gives 27, and 2^27 − 1 is the offset mask
// written beside it.
unsigned offset_bits(unsigned n, unsigned k) { return n - static_cast<unsigned>(std::countr_zero(k)); }
}  // namespace

Record single_qubit_kn_record(const sv_op::Single& op, unsigned n, unsigned k, uint32_t dispatches_x) {
  const unsigned bits = offset_bits(n, k);
  return Writer(64)
      .u32(0, pow2(op.target)).u32(4, k == 32 ? pow2(n - 1) : pow2(n))
      .u32(8, bits).u32(12, pow2(bits) - 1).u32(16, dispatches_x)
      .matrix(32, op.matrix).take();
}

Record two_qubit_kn_record(const sv_op::Two& op, unsigned n, unsigned k, uint32_t dispatches_x) {
  const PairMasks m = pair_masks(op.q0, op.q1);
  const unsigned bits = offset_bits(n, k);
  return Writer(192)
      .u32(0, pow2(op.q0)).u32(4, pow2(op.q1)).u32(8, pow2(n))
      .u32(12, m.lo).u32(16, m.mid).u32(20, m.hi)
      .u32(24, pow2(n) / 4).u32(28, bits).u32(32, pow2(bits) - 1).u32(36, dispatches_x)
      .matrix(64, op.matrix).take();
}

Record controlled_kn_record(const sv_op::Controlled1q& op, unsigned n, unsigned k, uint32_t dispatches_x) {
  const unsigned bits = offset_bits(n, k);
  return Writer(64)
      .u32(0, pow2(op.ctrl)).u32(4, pow2(op.tgt)).u32(8, pow2(n))
      .u32(12, bits).u32(16, pow2(bits) - 1).u32(20, dispatches_x)
      .matrix(32, op.matrix).take();
}

Record norm_record(uint64_t n_amplitudes, uint32_t dispatches_x) {
  return Writer(16).u32(0, n_amplitudes).u32(4, dispatches_x).take();
}

Record qubit_prob_record(uint64_t n_amplitudes, uint64_t qubit, uint32_t dispatches_x) {
  return Writer(16).u32(0, n_amplitudes).u32(4, pow2(static_cast<unsigned>(qubit))).u32(8, dispatches_x).take();
}

Record collapse_record(uint64_t qubit, uint8_t outcome, uint64_t n_amplitudes, float inv_sqrt_prob,
                       uint32_t dispatches_x) {
  return Writer(32)
      .u32(0, pow2(static_cast<unsigned>(qubit))).u32(4, outcome).u32(8, n_amplitudes)
      .f32(12, inv_sqrt_prob).u32(16, dispatches_x).take();
}

Record philox_record(uint32_t count, uint64_t seed) {
  // The 64-bit seed is written as two 32-bit words, low half at 4 and high half at 8.
  return Writer(16).u32(0, count).u32(4, seed & 0xFFFFFFFFu).u32(8, seed >> 32).take();
}

}  // namespace kivo_gpu
