// Tensor networks of unitary circuits.
//
// Every index has dimension 2. Label q (q < n) is the input wire of qubit q;
// each gate operation takes fresh labels for its outputs, one per listed
// qubit in list order, counting from n. Tensor order (paths refer to
// tensors by position): the n input vectors |0>, then one tensor per
// operation, then (closed networks only) one projection vector per qubit.
// Labels and order depend only on n and the operations' qubit lists, so one
// path serves every bitstring of a circuit.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tensornet/tensor.h"

namespace kivo_tensornet {

// One dense gate on k qubits: a row-major 2^k x 2^k matrix (row = output)
// whose row and column indices take the first listed qubit as their most
// significant bit.
struct GateOp {
  std::vector<C64> matrix;
  std::vector<uint64_t> qubits;

  // Throws FatalError "GateOp::new: {k}-큐비트 게이트 행렬 길이 {len} !=
  // 2^(2k) = {4^k}" when the matrix does not hold 4^k entries.
  static GateOp make(std::vector<C64> matrix, std::vector<uint64_t> qubits);
};

struct CircuitNetwork {
  std::vector<Tensor> tensors;
  std::vector<Label> open_indices;  // final label of each qubit (open networks only)
  uint64_t n_qubits = 0;
};

// Closed network whose contraction is <bitstring| U |0...0>; bitstring[q]
// is qubit q's bit (non-zero = 1). A bitstring of another length than n, or
// an operation on a qubit >= n, throws FatalError.
CircuitNetwork build_amplitude_network(uint64_t n_qubits, std::span<const GateOp> ops,
                                       std::span<const uint8_t> bitstring);

// Open network whose contraction is U |0...0>, open label of qubit q at
// open_indices[q].
CircuitNetwork build_statevector_network(uint64_t n_qubits, std::span<const GateOp> ops);

}  // namespace kivo_tensornet
