/*
 * Builds tensor networks of gate circuits. A Builder starts with one |0> vector per qubit and
 * tracks each qubit's current wire label; every gate appends a tensor whose labels are fresh
 * outputs followed by those wires, then moves the wires to the outputs. Amplitude networks end
 * each wire with a basis vector for its bit, while statevector networks leave the final wire
 * labels open. GateOp::make rejects a k-qubit matrix that does not hold 4^k entries.
 */
#include "tensornet/network.h"

#include <string>

#include "common/checked.h"
#include "common/error.h"
#include "common/fmt.h"

namespace kivo_tensornet {

using kivo_common::fatal;

GateOp GateOp::make(std::vector<C64> matrix, std::vector<uint64_t> qubits) {
  const uint64_t k = qubits.size();
  const auto expected = kivo_common::checked_pow4(k);
  // When 4^k does not fit, checked_pow4 gives no value and the message shows 4^k symbolically.
  if (!expected || matrix.size() != *expected) {
    fatal(kivo_common::fill("GateOp::new: {}-큐비트 게이트 행렬 길이 {} != 2^(2k) = {}",
                            {std::to_string(k), std::to_string(matrix.size()),
                             expected ? std::to_string(*expected) : "4^" + std::to_string(k)}));
  }
  return GateOp{std::move(matrix), std::move(qubits)};
}

namespace {

class Builder {
 public:
  // Labels below n are the input wires, so fresh gate labels start at n.
  explicit Builder(uint64_t n) : n_(n), next_index_(n) {
    tensors_.reserve(n);
    for (uint64_t q = 0; q < n; ++q) {
      wires_.push_back(q);
      tensors_.push_back(basis_vector(q, false));
    }
  }

  void apply(const GateOp& op) {
    const size_t k = op.qubits.size();
    // Output labels come first, then the input wires in the same qubit order, matching the row =
    // output matrix layout; CNOT(0, 1) as the first gate on two qubits gets [2, 3, 0, 1].
    std::vector<Label> indices(2 * k);
    for (size_t j = 0; j < k; ++j) {
      const uint64_t q = op.qubits[j];
      if (q >= n_) {
        fatal("index out of range: GateOp qubit " + std::to_string(q) + " (n_qubits " +
              std::to_string(n_) + ")");
      }
      indices[k + j] = wires_[q];
      indices[j] = next_index_ + j;
    }
    next_index_ += k;
    // Wires move to the outputs only after every input label has been read.
    for (size_t j = 0; j < k; ++j) wires_[op.qubits[j]] = indices[j];
    tensors_.push_back(Tensor::make(std::move(indices), std::vector<uint64_t>(2 * k, 2), op.matrix));
  }

  void project(std::span<const uint8_t> bits) {
    // bits must hold n entries; build_amplitude_network checks the length before calling this.
    for (uint64_t q = 0; q < n_; ++q) tensors_.push_back(basis_vector(wires_[q], bits[q] != 0));
  }

  CircuitNetwork finish(bool open) {
    CircuitNetwork net;
    net.tensors = std::move(tensors_);
    // Closed networks leave open_indices empty.
    if (open) net.open_indices = wires_;
    net.n_qubits = n_;
    return net;
  }

 private:
  static Tensor basis_vector(Label label, bool one) {
    Buffer data(2, C64(0.0, 0.0));
    data[one ? 1 : 0] = C64(1.0, 0.0);
    return Tensor::make({label}, {2}, std::move(data));
  }

  uint64_t n_;
  Label next_index_;
  std::vector<Label> wires_;
  std::vector<Tensor> tensors_;
};

}  // namespace

CircuitNetwork build_amplitude_network(uint64_t n_qubits, std::span<const GateOp> ops,
                                       std::span<const uint8_t> bitstring) {
  if (bitstring.size() != n_qubits) {
    fatal(kivo_common::fill("build_amplitude_network: bitstring 길이 {} != n_qubits {}",
                            {std::to_string(bitstring.size()), std::to_string(n_qubits)}));
  }
  Builder b(n_qubits);
  for (const GateOp& op : ops) b.apply(op);
  b.project(bitstring);
  return b.finish(false);
}

CircuitNetwork build_statevector_network(uint64_t n_qubits, std::span<const GateOp> ops) {
  Builder b(n_qubits);
  for (const GateOp& op : ops) b.apply(op);
  return b.finish(true);
}

}  // namespace kivo_tensornet
