// Uniform records of the GPU state-vector kernels: little-endian 32-bit
// fields at fixed offsets, padding zero, complex entries as (re, im) f32
// pairs. One record per dispatch, uploaded in a buffer of its own.
//
// Every record takes the dispatch grid's `dispatches_x` (workgroup_grid of
// the kernel's invocation count) and qubit indices already checked against
// the state's qubit count n.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gpu/record_writer.h"
#include "gpu/sv_ops.h"

namespace kivo_gpu {

// (1 << q_lo) - 1, ((1 << (q_hi - 1)) - 1) XOR mask_lo and
// NOT((1 << (q_hi - 1)) - 1) for distinct qubits below 32: the masks that
// insert zero bits at q_lo and q_hi into a group index.
struct PairMasks {
  uint32_t lo, mid, hi;
};
PairMasks pair_masks(uint64_t q0, uint64_t q1);

// One buffer (n <= 27 on a device that binds 1 GiB): 48, 160 and 48 bytes.
Record single_qubit_record(const sv_op::Single& op, unsigned n, uint32_t dispatches_x);
Record two_qubit_record(const sv_op::Two& op, unsigned n, uint32_t dispatches_x);
Record controlled_record(const sv_op::Controlled1q& op, unsigned n, uint32_t dispatches_x);

// Two buffers split on the top qubit n - 1: 64, 192 and 64 bytes.
Record single_qubit_k2_record(const sv_op::Single& op, unsigned n, uint32_t dispatches_x);
Record two_qubit_k2_record(const sv_op::Two& op, unsigned n, uint32_t dispatches_x);
Record controlled_k2_record(const sv_op::Controlled1q& op, unsigned n, uint32_t dispatches_x);

// k = 4, 8, 16 or 32 buffers of 2^(n - log2 k) amplitudes: 64, 192 and 64
// bytes. For k = 32 the one-qubit record carries the pair count 2^(n-1) in
// n_amplitudes, and the two-qubit record 2^n truncated to 32 bits.
Record single_qubit_kn_record(const sv_op::Single& op, unsigned n, unsigned k, uint32_t dispatches_x);
Record two_qubit_kn_record(const sv_op::Two& op, unsigned n, unsigned k, uint32_t dispatches_x);
Record controlled_kn_record(const sv_op::Controlled1q& op, unsigned n, unsigned k, uint32_t dispatches_x);

// Resident-state kernels: 16, 16, 32 and 16 bytes.
Record norm_record(uint64_t n_amplitudes, uint32_t dispatches_x);
Record qubit_prob_record(uint64_t n_amplitudes, uint64_t qubit, uint32_t dispatches_x);
Record collapse_record(uint64_t qubit, uint8_t outcome, uint64_t n_amplitudes, float inv_sqrt_prob,
                       uint32_t dispatches_x);
Record philox_record(uint32_t count, uint64_t seed);

}  // namespace kivo_gpu
