/*
 * Tests the tensor-network driver against the state-vector adapters as reference. The reference is
 * built by applying each random instruction both to a dense state and to a Circuit, then comparing
 * the state vectors, single and batched amplitudes and Pauli-sum expectations that the
 * contractions return. Other tests pin the exact refusal messages and the order in which the
 * checks fire: conversion, bitstring or Pauli length, network size, then contraction memory. They
 * also cover the zero-qubit and empty-circuit cases, and the difference between a state too large
 * by itself and a path whose intermediates are too wide.
 */
#include "simulator/tn_backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>

#include "core/pauli.h"
#include "simulator/sv_adapters.h"
#include "tensornet/planner.h"

namespace kivo_simulator {
namespace {

using kivo_core::Gate;
using kivo_core::GateKind;
using kivo_core::StateVector;
using C64 = std::complex<double>;
namespace opt = kivo_tensornet::optimizer;

// Shared deterministic optimizer for tests where the choice of path does not matter.
const PathOptimizer kGreedy = opt::Greedy{};

// A random circuit over all 39 gate kinds and a few unitaries, and its
// state obtained by applying the same instructions with the state-vector
// adapters (the reference).
struct Sample {
  Circuit circuit;
  StateVector<double> state;
};

// Runs `count` iterations rather than producing `count` gates. Every 13th iteration (i % 13 == 12)
// adds a random unitary, and each other iteration takes the next gate kind in cyclic order, so a
// skipped kind still advances the cycle.
Sample random_circuit(uint64_t n, size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> angle(-6.3, 6.3);
  Sample s{Circuit{}, StateVector<double>::new_state(n)};
  s.circuit.n_qubits = n;
  size_t gates = 0;  // gate kinds in turn, so 39 gates or more cover every kind
  for (size_t i = 0; i < count; ++i) {
    std::vector<uint64_t> qs(n);
    for (uint64_t q = 0; q < n; ++q) qs[q] = q;
    // Shuffling the full qubit list and then truncating it gives each instruction distinct,
    // randomly chosen qubits.
    std::shuffle(qs.begin(), qs.end(), rng);
    if (i % 13 == 12) {
      // k lies in 1..min(n, 3): for n = 10 the unitary is 2×2, 4×4 or 8×8.
      const size_t k = 1 + rng() % std::min<uint64_t>(n, 3);
      qs.resize(k);
      const size_t d = size_t{1} << k;
      // A random unitary: a product of random gates on k local qubits.
      auto local = StateVector<double>::new_state(k);
      std::vector<C64> u(d * d);
      for (size_t c = 0; c < d; ++c) {
        local.amplitudes.assign(d, 0);
        local.amplitudes[c] = 1;
        // The generator is reseeded with the same seed for every column, so each basis vector
        // passes through the same three gates; without this the columns would come from different
        // products and u would not be one unitary.
        std::mt19937_64 r2(seed + i);
        for (int g = 0; g < 3; ++g) {
          const uint64_t q = r2() % k;
          apply_gate_typed(local, Gate::make(GateKind::U, {1.1 * g + 0.3, 0.7, -0.4}), std::vector<uint64_t>{q});
          if (k >= 2) apply_gate_typed(local, Gate::make(GateKind::CNOT), std::vector<uint64_t>{0, 1});
        }
        // Column c is the image of basis state c, stored row-major as u[r * d + c].
        for (size_t r = 0; r < d; ++r) u[r * d + c] = local.amplitudes[r];
      }
      // The reference state gets u before the move below hands it to the circuit, which leaves u
      // unusable.
      apply_unitary_typed(s.state, std::span<const C64>(u), std::span<const uint64_t>(qs));
      s.circuit.unitary(std::move(u), qs);
      continue;
    }
    // The counter advances before the arity check, so a kind too wide for n is dropped, not
    // retried.
    const GateKind kind = static_cast<GateKind>(gates++ % kivo_core::kGateKindCount);
    const size_t arity = kivo_core::gate_qubit_count(kind);
    if (arity > n) continue;
    qs.resize(arity);
    Gate g;
    g.kind = kind;
    // Only the first gate_param_count(kind) parameters are drawn, each uniform in [-6.3, 6.3).
    for (size_t p = 0; p < kivo_core::gate_param_count(kind); ++p) g.params[p] = angle(rng);
    apply_gate_typed(s.state, g, std::span<const uint64_t>(qs));
    s.circuit.add_gate(g, qs);
  }
  return s;
}

uint64_t bit(uint64_t x, uint64_t q) { return (x >> q) & 1; }

// Seeds 0..3 give n = 3, 4, 5, 3 and global phases 0, 0.3, 0.6, 0.9. The reference state carries
// no global phase, so every result is compared with e^{i·phase} times it.
TEST(TnBackend, StatevectorAndAmplitudesMatchTheAdapters) {
  for (uint64_t seed = 0; seed < 4; ++seed) {
    const uint64_t n = 3 + seed % 3;
    Sample s = random_circuit(n, 80, seed);
    s.circuit.global_phase = seed == 0 ? 0.0 : 0.3 * seed;
    const C64 phase(std::cos(s.circuit.global_phase), std::sin(s.circuit.global_phase));
    auto sv = run_statevector(s.circuit, opt::RandomGreedy{2, seed}, 0);
    ASSERT_TRUE(sv.ok());
    for (size_t i = 0; i < s.state.amplitudes.size(); ++i)
      EXPECT_NEAR(std::abs(sv.value().amplitudes[i] - phase * s.state.amplitudes[i]), 0, 1e-12);
    std::vector<Bitstring> bits;
    // Stepping x by 3 picks every third basis index, for n = 3 the indices 0, 3 and 6, which is
    // why batch entry i is compared with amplitude 3·i below.
    for (uint64_t x = 0; x < (uint64_t{1} << n); x += 3) {
      Bitstring b(n);
      // Bit q is stored as q + 1 rather than 1, so the drivers must treat any non-zero byte as 1.
      for (uint64_t q = 0; q < n; ++q) b[q] = static_cast<uint8_t>(bit(x, q) * (q + 1));  // non-zero = 1
      auto a = run_amplitude(s.circuit, b, kGreedy, 0);
      ASSERT_TRUE(a.ok());
      EXPECT_NEAR(std::abs(a.value() - phase * s.state.amplitudes[x]), 0, 1e-12);
      bits.push_back(b);
    }
    // Each driver runs under a different optimizer (random greedy, greedy, sparse greedy), so the
    // three path kinds are each exercised.
    auto batch = run_amplitude_batch(s.circuit, bits, opt::SparseGreedy{}, 0);
    ASSERT_TRUE(batch.ok());
    for (size_t i = 0; i < bits.size(); ++i)
      EXPECT_NEAR(std::abs(batch.value()[i] - phase * s.state.amplitudes[3 * i]), 0, 1e-12);
  }
}

TEST(TnBackend, ExpectationMatchesTheDenseState) {
  const Sample s = random_circuit(4, 60, 9);
  // Text: first character is qubit 3; codes: element q is qubit q.
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
      {"ZIXY", {2, 1, 0, 3}}, {"iizz", {3, 3, 0, 0}}, {"XXXX", {1, 1, 1, 1}}, {"IIII", {0, 0, 0, 0}}};
  C64 want = 0;
  std::vector<PauliTerm> terms;
  for (size_t i = 0; i < cases.size(); ++i) {
    // Coefficients 0.5, 1.5−0.25i, 2.5−0.5i and 3.5−0.75i, so complex weights and the identity
    // term all enter the sum.
    const C64 coeff(0.5 + i, -0.25 * i);
    terms.push_back({cases[i].first, coeff});
    want += coeff * kivo_core::expectation_pauli_term(s.state, cases[i].second);
  }
  auto got = run_expectation(s.circuit, terms, kGreedy, 0);
  ASSERT_TRUE(got.ok());
  EXPECT_NEAR(std::abs(got.value() - want), 0, 1e-11);
  Circuit one;
  one.n_qubits = 1;
  // An empty one-qubit circuit stays in |0⟩, so ⟨Z⟩ = 1, ⟨X⟩ = 0, and an empty sum is 0.
  EXPECT_EQ(run_expectation(one, {{"Z", 1}}, kGreedy, 0).value(), C64(1, 0));
  EXPECT_EQ(run_expectation(one, {{"X", 1}}, kGreedy, 0).value(), C64(0, 0));
  EXPECT_EQ(run_expectation(one, {}, kGreedy, 0).value(), C64(0, 0));
  Circuit two;
  two.n_qubits = 2;
  two.x(1);
  // x(1) flips qubit 1, the first character of "ZI", giving −1, while Z on qubit 0 still gives +1;
  // this pins the text order.
  EXPECT_EQ(run_expectation(two, {{"ZI", 1}}, kGreedy, 0).value(), C64(-1, 0));
  EXPECT_EQ(run_expectation(two, {{"IZ", 1}}, kGreedy, 0).value(), C64(1, 0));
}

TEST(TnBackend, Messages) {
  Circuit c;
  c.n_qubits = 2;
  c.h(0);
  c.measure(0, 0);
  c.x(1);
  c.add_noise(kivo_core::NoiseChannel::bit_flip(0.1).value(), 0);
  const char* mid = "tensornet: mid-circuit 측정 미지원 (회로 끝 trailing 측정만 가능)";
  // The measurement on qubit 0 is followed by x and noise, so the whole-circuit measurement check
  // fires before the per-instruction noise check.
  EXPECT_EQ(circuit_to_gateops(c).error(), mid);
  // The length check comes before the conversion.
  EXPECT_EQ(run_amplitude(c, {0}, kGreedy, 0).error(), "tensornet amplitude: bitstring 길이 1 != n_qubits 2");
  EXPECT_EQ(run_amplitude(c, {0, 0}, kGreedy, 0).error(), mid);
  // Only the second bitstring has the wrong length, and its error wins over the conversion error,
  // so every length is checked before conversion.
  EXPECT_EQ(run_amplitude_batch(c, {{0, 0}, {0, 1, 0}}, kGreedy, 0).error(),
            "tensornet amplitude batch: bitstring 길이 3 != n_qubits 2");
  // An empty batch returns empty even though this circuit cannot be converted.
  EXPECT_TRUE(run_amplitude_batch(c, {}, kGreedy, 0).value().empty());

  Circuit noisy;
  noisy.n_qubits = 2;
  noisy.h(0);
  noisy.add_noise(kivo_core::NoiseChannel::bit_flip(0.1).value(), 0);
  noisy.reset(1);
  // Noise comes before the reset here and reset before noise below: the first offending
  // instruction decides the message.
  EXPECT_EQ(circuit_to_gateops(noisy).error(), "tensornet: 노이즈 회로 미지원 (순수 유니터리만)");
  Circuit dynamic;
  dynamic.n_qubits = 2;
  dynamic.reset(1);
  dynamic.add_noise(kivo_core::NoiseChannel::bit_flip(0.1).value(), 0);
  EXPECT_EQ(circuit_to_gateops(dynamic).error(), "tensornet: 동적 instruction (reset/측정 기반 제어흐름) 미지원");
  Circuit trailing;
  trailing.n_qubits = 2;
  trailing.x(0);
  trailing.measure(0, 0);
  trailing.measure_all();
  // After x(0) every measurement is trailing and skipped, so the state is exactly |01⟩ with qubit
  // 0 set.
  EXPECT_EQ(run_amplitude(trailing, {1, 0}, kGreedy, 0).value(), C64(1, 0));

  Circuit one;
  one.n_qubits = 2;
  // The first term is valid, yet the second term's length error is returned.
  EXPECT_EQ(run_expectation(one, {{"ZX", 1}, {"ZAZ", 1}}, kGreedy, 0).error(), "Pauli string 길이 3 != n_qubits 2");
  EXPECT_EQ(run_expectation(one, {{"ZA", 1}}, kGreedy, 0).error(), "알 수 없는 Pauli 문자 'A'");
  // A multi-byte UTF-8 character appears whole in the message, not as a single byte.
  EXPECT_EQ(run_expectation(one, {{"é", 1}}, kGreedy, 0).error(), "알 수 없는 Pauli 문자 'é'");
}

TEST(TnBackend, GateOpsPhaseAndEmptyCircuits) {
  Circuit c;
  c.n_qubits = 2;
  c.cx(0, 1);
  const auto ops = circuit_to_gateops(c).value();
  ASSERT_EQ(ops.size(), 1u);
  const std::vector<C64> cnot = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0};
  // The CNOT matrix is the permutation swapping the last two basis indices.
  EXPECT_EQ(ops[0].matrix, cnot);
  const GateOp y = GateOp::make({0, C64(0, -1), C64(0, 1), 0}, {0});
  const GateOp yd = dagger_op(y);
  EXPECT_EQ(yd.matrix, (std::vector<C64>{0, C64(0, -1), C64(0, 1), 0}));
  // Y equals its own adjoint, but conjugation still negates the zero imaginary part of entry 0,
  // leaving −0.0.
  EXPECT_TRUE(std::signbit(yd.matrix[0].imag()));
  Circuit empty;
  empty.n_qubits = 3;
  EXPECT_EQ(run_amplitude(empty, {0, 0, 0}, kGreedy, 0).value(), C64(1, 0));
  EXPECT_EQ(run_amplitude(empty, {0, 1, 0}, kGreedy, 0).value(), C64(0, 0));
  empty.global_phase = std::numbers::pi;
  // cos π and sin π are not exact in floating point, hence the tolerance.
  EXPECT_NEAR(std::abs(run_amplitude(empty, {0, 0, 0}, kGreedy, 0).value() - C64(-1, 0)), 0, 1e-15);
  Circuit x;
  x.n_qubits = 2;
  x.x(0);
  const auto sv = run_statevector(x, kGreedy, 0).value();
  // Qubit 0 is the least significant bit of the state index.
  EXPECT_EQ(sv.amplitudes[1], C64(1, 0));
  // Zero qubits: the empty product.
  Circuit none;
  none.global_phase = 0.5;
  // With no qubits the amplitude of the empty bitstring is just e^{0.5i}; the state vector is
  // refused, and the cost of an empty network is (0, 0).
  EXPECT_NEAR(std::abs(run_amplitude(none, {}, kGreedy, 0).value() - std::polar(1.0, 0.5)), 0, 1e-15);
  EXPECT_FALSE(run_statevector(none, kGreedy, 0).ok());
  EXPECT_EQ(contraction_cost(none, kGreedy, 0).value(), std::make_pair(0.0, 0.0));
}

TEST(TnBackend, MemoryBudgetRefusesLargeContractions) {
  Sample s = random_circuit(10, 40, 3);
  const auto ok = run_statevector(s.circuit, kGreedy, uint64_t{1} << 30);
  EXPECT_TRUE(ok.ok());
  // The state and the final tensor alone take 2 · 2^10 · 16 bytes.
  const auto refused = run_statevector(s.circuit, kGreedy, 1 << 14);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("tensornet: 축약에 약 ", 0), 0u) << refused.error();
  // 64 bytes cannot hold even the network of 10 qubits.
  EXPECT_FALSE(run_amplitude(s.circuit, Bitstring(10, 0), kGreedy, 64).ok());
  const auto cost = contraction_cost(s.circuit, kGreedy, 0).value();
  EXPECT_GT(cost.first, 0);
  EXPECT_GE(cost.second, 0);
}

// A state that does not fit by itself is refused pointing to the amplitude
// functions; one that fits, on a path whose intermediates do not, points to
// another optimizer.
TEST(TnBackend, StateTooLargeIsToldApartFromAWidePath) {
  const std::string to_amplitudes = "tensornet_amplitude / tensornet_amplitude_batch";
  const std::string to_optimizer = "다른 optimizer";
  // For n = 3, state_bytes is 8 · 2 · 16 = 256.
  for (const uint64_t n : {1, 3, 6, 10}) {
    SCOPED_TRACE(n);
    const Sample s = random_circuit(n, 4 * n, 11 + n);
    // The state and the final tensor it is read from, 16 bytes an element.
    const uint64_t state_bytes = (uint64_t{1} << n) * 2 * sizeof(C64);
    const auto short_by_one = run_statevector(s.circuit, kGreedy, state_bytes - 1);
    ASSERT_FALSE(short_by_one.ok());
    EXPECT_NE(short_by_one.error().find(to_amplitudes), std::string::npos) << short_by_one.error();
    EXPECT_EQ(short_by_one.error().find(to_optimizer), std::string::npos) << short_by_one.error();
    const auto exact = run_statevector(s.circuit, kGreedy, state_bytes);
    // At exactly state_bytes the state check passes, but the path may still need more; if it does,
    // the message must point to another optimizer, not to the amplitude functions.
    if (!exact.ok()) {
      EXPECT_NE(exact.error().find(to_optimizer), std::string::npos) << exact.error();
      EXPECT_EQ(exact.error().find(to_amplitudes), std::string::npos) << exact.error();
    }
    const auto ample = run_statevector(s.circuit, kGreedy, uint64_t{1} << 30);
    ASSERT_TRUE(ample.ok()) << ample.error();
    for (size_t i = 0; i < s.state.amplitudes.size(); ++i) {
      EXPECT_NEAR(std::abs(ample.value().amplitudes[i] - s.state.amplitudes[i]), 0, 1e-12);
    }
  }
  // Three h gates: their inputs alone (three vectors, three matrices: 18
  // elements) outgrow the 16 elements of state and final tensor.
  Circuit h;
  h.n_qubits = 3;
  for (uint64_t q = 0; q < 3; ++q) h.h(q);
  // 256 bytes passes the state check exactly, so this refusal comes from the path.
  const auto wide_path = run_statevector(h, kGreedy, 2 * 8 * sizeof(C64));
  ASSERT_FALSE(wide_path.ok());
  EXPECT_NE(wide_path.error().find(to_optimizer), std::string::npos) << wide_path.error();
}

// The byte count of a network refusal ("... 네트워크에 {} bytes 가 ...").
uint64_t refused_bytes(const std::string& message) {
  const std::string mark = "네트워크에 ";
  // Returns 0 when the mark is absent; otherwise stoull parses the digits after the mark and stops
  // at the first non-digit.
  const size_t at = message.find(mark);
  if (at == std::string::npos) return 0;
  return std::stoull(message.substr(at + mark.size()));
}

TEST(TnBackend, NetworkSizeIsRefusedBeforeTheNetworkIsBuilt) {
  constexpr uint64_t kBudget = uint64_t{1} << 30;
  // Qubit counts of 2^32, 2^63 and 2^64−1 must be refused by the size check before any per-qubit
  // tensor is allocated.
  for (const uint64_t n : {uint64_t{1} << 32, uint64_t{1} << 63, ~uint64_t{0}}) {
    Circuit c;
    c.n_qubits = n;
    c.add_gate(Gate::make(GateKind::H), {0});
    const auto cost = contraction_cost(c, kGreedy, kBudget);
    ASSERT_FALSE(cost.ok());
    EXPECT_EQ(cost.error().rfind("tensornet: n_qubits " + std::to_string(n) + " 의 네트워크에 ", 0), 0u)
        << cost.error();
    EXPECT_NE(cost.error().find("물리 메모리는 " + std::to_string(kBudget) + " bytes"), std::string::npos);
    // Conversion and length checks keep their place before it.
    Circuit noisy = c;
    noisy.add_noise(kivo_core::NoiseChannel::bit_flip(0.1).value(), 0);
    EXPECT_EQ(contraction_cost(noisy, kGreedy, kBudget).error(), "tensornet: 노이즈 회로 미지원 (순수 유니터리만)");
    EXPECT_EQ(run_expectation(c, {PauliTerm{"Z", C64(1, 0)}}, kGreedy, kBudget).error(),
              "Pauli string 길이 1 != n_qubits " + std::to_string(n));
    // An empty sum or batch builds no network at all.
    EXPECT_EQ(run_expectation(c, {}, kGreedy, kBudget).value(), C64(0, 0));
    EXPECT_TRUE(run_amplitude_batch(c, {}, kGreedy, kBudget).value().empty());
    // Unknown memory (0) checks nothing: that is the caller's choice.
    EXPECT_FALSE(network_memory_refusal(n, 0).has_value());
  }
  // A wide but small network still plans under the same budget.
  Circuit wide;
  wide.n_qubits = 500;
  wide.add_gate(Gate::make(GateKind::CNOT), {0, 499});
  // 500 qubits with one CNOT stays far below 1 GiB, so the size check must not refuse it.
  EXPECT_TRUE(contraction_cost(wide, kGreedy, kBudget).ok());
}

TEST(TnBackend, NetworkRefusalCountsNoMoreThanANetworkHolds) {
  // What a built network of n qubits holds (with the planner's index lists)
  // is at least what the refusal counts for it: the check refuses only
  // networks that cannot fit.
  for (const uint64_t n : {uint64_t{1}, uint64_t{7}, uint64_t{300}}) {
    // A budget of 1 byte forces a refusal, so its message yields the counted bytes.
    const auto refusal = network_memory_refusal(n, 1);
    ASSERT_TRUE(refusal.has_value());
    const uint64_t counted = refused_bytes(*refusal);
    ASSERT_GT(counted, 0u) << *refusal;
    const auto net = kivo_tensornet::build_amplitude_network(n, {}, Bitstring(n, 0));
    const auto lists = kivo_tensornet::index_lists(net);
    uint64_t held = 0;
    for (const auto& t : net.tensors) {
      // Counts each tensor object plus the capacity of its index, dimension and data vectors, then
      // the planner's index lists below, as a lower bound on what the network occupies.
      held += sizeof(t) + t.indices.capacity() * sizeof(t.indices[0]) + t.dims.capacity() * sizeof(t.dims[0]) +
              t.data.capacity() * sizeof(C64);
    }
    for (const auto& l : lists) held += sizeof(l) + l.capacity() * sizeof(l[0]);
    EXPECT_LE(counted, held) << n;
    // A budget equal to what the network holds must be accepted.
    EXPECT_FALSE(network_memory_refusal(n, held).has_value());
  }
}

}  // namespace
}  // namespace kivo_simulator
