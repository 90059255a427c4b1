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
#include "core/test_reference.h"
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

// e^{i global_phase} times the product of the circuit's gates and unitaries,
// row-major; any other instruction fails the test.
inline Dense circuit_unitary(const Circuit& c) {
  namespace ref = kivo_core::testref;
  ref::Dense u = ref::identity(uint64_t{1} << c.n_qubits);
  for (C64& z : u.a) z *= std::polar(1.0, c.global_phase);
  for (const Instruction& ins : c.instructions) {
    if (auto* g = ins.get_if<kivo_simulator::ApplyGate>()) {
      u = ref::matmul(ref::embed(kivo_simulator::gate_matrix(g->gate), g->targets, c.n_qubits), u);
    } else if (auto* m = ins.get_if<kivo_simulator::ApplyUnitary>()) {
      u = ref::matmul(ref::embed(m->matrix, m->targets, c.n_qubits), u);
    } else {
      ADD_FAILURE() << "circuit_unitary: " << kivo_simulator::instruction_text(ins);
    }
  }
  return u.a;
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

using kivo_core::testref::random_unitary;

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
      c.unitary(random_unitary(size_t{1} << k, rng), {qs.begin(), qs.begin() + k});
      continue;
    }
    const Gate g = random_gate(rng, kinds[i % kinds.size()]);
    c.add_gate(g, {qs.begin(), qs.begin() + g.n_qubits()});
  }
  return c;
}

}  // namespace kivo_transpiler::testing
