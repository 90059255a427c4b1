// Test-only helpers of the transpiler tests: the dense unitary of a circuit
// of gates and unitaries (global phase included), short texts of a circuit's
// gates, and random circuits over every gate kind.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "core/gates.h"
#include "simulator/circuit.h"
#include "simulator/gate_matrix.h"

namespace kivo_transpiler::testing {

using kivo_core::C64;
using kivo_core::Gate;
using kivo_core::GateKind;
using kivo_simulator::Circuit;
using kivo_simulator::Instruction;

// Row-major 2^n x 2^n matrix.
using Dense = std::vector<C64>;

// Applies the row-major 2^k x 2^k matrix m (bit j of its index = targets[j])
// to every column of u.
inline void apply_matrix(Dense& u, uint64_t n, const std::vector<C64>& m,
                         const std::vector<uint64_t>& targets) {
  const uint64_t dim = uint64_t{1} << n;
  const size_t k = targets.size();
  const uint64_t sub = uint64_t{1} << k;
  uint64_t mask = 0;
  for (uint64_t t : targets) mask |= uint64_t{1} << t;
  std::vector<C64> in(sub), out(sub);
  for (uint64_t col = 0; col < dim; ++col) {
    for (uint64_t base = 0; base < dim; ++base) {
      if (base & mask) continue;
      for (uint64_t j = 0; j < sub; ++j) {
        uint64_t idx = base;
        for (size_t b = 0; b < k; ++b)
          if ((j >> b) & 1) idx |= uint64_t{1} << targets[b];
        in[j] = u[idx * dim + col];
      }
      for (uint64_t r = 0; r < sub; ++r) {
        C64 acc = 0;
        for (uint64_t j = 0; j < sub; ++j) acc += m[r * sub + j] * in[j];
        out[r] = acc;
      }
      for (uint64_t j = 0; j < sub; ++j) {
        uint64_t idx = base;
        for (size_t b = 0; b < k; ++b)
          if ((j >> b) & 1) idx |= uint64_t{1} << targets[b];
        u[idx * dim + col] = out[j];
      }
    }
  }
}

// e^{i global_phase} times the product of the circuit's gates and unitaries;
// any other instruction fails the test.
inline Dense circuit_unitary(const Circuit& c) {
  const uint64_t dim = uint64_t{1} << c.n_qubits;
  Dense u(dim * dim);
  for (uint64_t i = 0; i < dim; ++i) u[i * dim + i] = std::polar(1.0, c.global_phase);
  for (const Instruction& ins : c.instructions) {
    if (auto* g = ins.get_if<kivo_simulator::ApplyGate>()) {
      apply_matrix(u, c.n_qubits, kivo_simulator::gate_matrix(g->gate), g->targets);
    } else if (auto* m = ins.get_if<kivo_simulator::ApplyUnitary>()) {
      apply_matrix(u, c.n_qubits, m->matrix, m->targets);
    } else {
      ADD_FAILURE() << "circuit_unitary: " << kivo_simulator::instruction_text(ins);
    }
  }
  return u;
}

inline double max_diff(const Dense& a, const Dense& b) {
  double d = 0;
  for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return a.size() == b.size() ? d : INFINITY;
}

// "Rz(0.5)@1", "CNOT@0,2", ... for every gate; other instructions by their
// text form.
inline std::vector<std::string> gate_texts(const Circuit& c) {
  std::vector<std::string> out;
  for (const Instruction& ins : c.instructions) {
    auto* g = ins.get_if<kivo_simulator::ApplyGate>();
    if (g == nullptr) {
      out.push_back(kivo_simulator::instruction_text(ins));
      continue;
    }
    std::string s = kivo_core::gate_text(g->gate) + "@";
    for (size_t i = 0; i < g->targets.size(); ++i) {
      if (i > 0) s += ',';
      s += std::to_string(g->targets[i]);
    }
    out.push_back(s);
  }
  return out;
}

// A Haar-random unitary of dimension d (QR of a complex Gaussian matrix by
// modified Gram-Schmidt on the columns), row-major.
inline std::vector<C64> random_unitary(std::mt19937_64& rng, size_t d) {
  std::normal_distribution<double> n(0.0, 1.0);
  std::vector<C64> m(d * d);
  for (C64& z : m) z = C64(n(rng), n(rng));
  for (size_t c = 0; c < d; ++c) {
    for (size_t p = 0; p < c; ++p) {
      C64 dot = 0;
      for (size_t r = 0; r < d; ++r) dot += std::conj(m[r * d + p]) * m[r * d + c];
      for (size_t r = 0; r < d; ++r) m[r * d + c] -= dot * m[r * d + p];
    }
    double norm = 0;
    for (size_t r = 0; r < d; ++r) norm += std::norm(m[r * d + c]);
    norm = std::sqrt(norm);
    for (size_t r = 0; r < d; ++r) m[r * d + c] /= norm;
  }
  return m;
}

// The gate of `kind` with uniform random angles in [-2π, 2π).
inline Gate random_gate(std::mt19937_64& rng, GateKind kind) {
  std::uniform_real_distribution<double> angle(-2 * std::numbers::pi, 2 * std::numbers::pi);
  Gate g;
  g.kind = kind;
  for (size_t i = 0; i < g.n_params(); ++i) g.params[i] = angle(rng);
  return g;
}

// `n_ops` random operations on n >= 3 qubits: gates of the kinds accepted by
// `use`, cycled in order, on random distinct qubits, plus one- and two-qubit
// ApplyUnitary now and then.
template <class Use>
Circuit random_circuit(std::mt19937_64& rng, uint64_t n, size_t n_ops, Use use) {
  Circuit c;
  c.n_qubits = n;
  c.global_phase = std::uniform_real_distribution<double>(-3, 3)(rng);
  std::vector<GateKind> kinds;
  for (size_t k = 0; k < kivo_core::kGateKindCount; ++k)
    if (use(static_cast<GateKind>(k))) kinds.push_back(static_cast<GateKind>(k));
  std::vector<uint64_t> qs(n);
  for (size_t i = 0; i < n_ops; ++i) {
    for (uint64_t q = 0; q < n; ++q) qs[q] = q;
    std::shuffle(qs.begin(), qs.end(), rng);
    if (i % 7 == 6) {
      const size_t k = 1 + (i / 7) % 2;
      c.unitary(random_unitary(rng, size_t{1} << k), {qs.begin(), qs.begin() + k});
      continue;
    }
    const Gate g = random_gate(rng, kinds[i % kinds.size()]);
    c.add_gate(g, {qs.begin(), qs.begin() + g.n_qubits()});
  }
  return c;
}

}  // namespace kivo_transpiler::testing
