// Test-only helpers of the simulator tests: short forms for gates and
// circuits, and a check on the number of draws a generator has made.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "common/rng.h"
#include "simulator/circuit.h"
#include "simulator/measurement.h"

namespace kivo_simulator::testcirc {

inline Instruction g(kivo_core::GateKind k, std::vector<uint64_t> t, std::initializer_list<double> ps = {}) {
  return ApplyGate{Gate::make(k, ps), std::move(t)};
}

inline Circuit circuit_of(uint64_t n_qubits, uint64_t n_cbits, std::vector<Instruction> list) {
  Circuit c;
  c.n_qubits = n_qubits;
  c.n_cbits = n_cbits;
  c.instructions = std::move(list);
  return c;
}

// The generator has made exactly `k` 64-bit draws since it was seeded.
inline void expect_draws(kivo_common::RunRng& used, uint64_t seed, uint64_t k) {
  kivo_common::RunRng fresh = kivo_common::RunRng::from_seed(seed);
  for (uint64_t i = 0; i < k; ++i) fresh.next_u64();
  EXPECT_EQ(used.next_u64(), fresh.next_u64());
}

inline uint64_t total(const measurement::CountMap& m) {
  uint64_t t = 0;
  for (const auto& [k, v] : m) t += v;
  return t;
}

}  // namespace kivo_simulator::testcirc
