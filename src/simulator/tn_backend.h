// The tensor-network driver: connects a Circuit to the tensor-network
// engine. It converts the circuit's instructions into dense gate operations
// (read off the state-vector gate adapters), builds a closed or open
// network, plans a contraction path and contracts it, returning amplitudes,
// amplitude batches, state vectors, Pauli-sum expectations or a path cost.
//
// Every user-caused failure comes back as a message (Result error), which
// the Python layer raises as ValueError; faults are FatalError. Before a
// network is built its qubit count, and before any contraction the peak
// memory of the planned path, is checked against `memory_bytes` (0:
// unknown, not checked), so an oversized network or contraction is refused
// instead of exhausting the machine.
#pragma once

#include <complex>
#include <optional>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "core/statevector.h"
#include "simulator/circuit.h"
#include "tensornet/network.h"
#include "tensornet/planner.h"

namespace kivo_simulator {

using kivo_tensornet::GateOp;
using kivo_tensornet::PathOptimizer;

template <class T>
using TnResult = kivo_common::Result<T>;

// One byte per qubit, element q for qubit q; non-zero means 1.
using Bitstring = std::vector<uint8_t>;

// A Pauli string (first character = qubit n-1, last = qubit 0) and its
// complex coefficient.
struct PauliTerm {
  std::string text;
  std::complex<double> coeff;
};

// Refusals of the conversion, checked in this order: a measurement followed
// by anything but measurements (whole circuit first), then per instruction
// noise, and reset or control flow. Trailing measurements are skipped.
TnResult<std::vector<GateOp>> circuit_to_gateops(const Circuit& circuit);

// The adjoint (conjugate transpose) on the same qubits.
GateOp dagger_op(const GateOp& op);

TnResult<std::complex<double>> run_amplitude(const Circuit& circuit, const Bitstring& bitstring,
                                             const PathOptimizer& optimizer, uint64_t memory_bytes);

// The n-qubit state. A state that, with the final tensor, exceeds
// `memory_bytes` by itself is refused before planning, pointing to the
// amplitude functions (no path shrinks it); a path whose intermediates
// exceed the budget is refused like any contraction.
TnResult<kivo_core::StateVector<double>> run_statevector(const Circuit& circuit,
                                                         const PathOptimizer& optimizer,
                                                         uint64_t memory_bytes);

// The GPU forms: the same with large matrix products on the shared GPU
// matrix multiply (single precision). The GPU is obtained first, so without
// a usable one every call fails with its text, before any other check; a
// failing product fails the call with its text.
TnResult<std::complex<double>> run_amplitude_gpu(const Circuit& circuit, const Bitstring& bitstring,
                                                 const PathOptimizer& optimizer, uint64_t memory_bytes);

TnResult<kivo_core::StateVector<double>> run_statevector_gpu(const Circuit& circuit,
                                                             const PathOptimizer& optimizer,
                                                             uint64_t memory_bytes);

TnResult<std::complex<double>> run_expectation(const Circuit& circuit,
                                               const std::vector<PauliTerm>& terms,
                                               const PathOptimizer& optimizer,
                                               uint64_t memory_bytes);

TnResult<std::vector<std::complex<double>>> run_amplitude_batch(
    const Circuit& circuit, const std::vector<Bitstring>& bitstrings,
    const PathOptimizer& optimizer, uint64_t memory_bytes);

// (log10 of the total flops, log2 of the largest intermediate) of the path
// chosen for the closed all-zero network.
TnResult<std::pair<double, double>> contraction_cost(const Circuit& circuit,
                                                     const PathOptimizer& optimizer,
                                                     uint64_t memory_bytes);

// The refusal of building a network on `n_qubits` qubits when even its
// smallest form (per qubit an input vector and a projection, each a tensor
// of two elements with one label, and its index list) exceeds
// `memory_bytes` (0: unknown, not checked), or nothing. Every operation
// that builds a network checks it first, after the circuit's conversion.
std::optional<std::string> network_memory_refusal(uint64_t n_qubits, uint64_t memory_bytes);

// circuit_to_gateops, then network_memory_refusal: the gate ops of a
// circuit whose network may be built.
TnResult<std::vector<GateOp>> network_gateops(const Circuit& circuit, uint64_t memory_bytes);

// The refusal of contracting `lists` along `path` when its peak memory
// exceeds `memory_bytes` (0: unknown, not checked), or nothing.
std::optional<std::string> contraction_memory_refusal(const std::vector<kivo_tensornet::IndexList>& lists,
                                                      const kivo_tensornet::DimMap& dims,
                                                      const kivo_tensornet::SsaPath& path,
                                                      uint64_t memory_bytes);

}  // namespace kivo_simulator
