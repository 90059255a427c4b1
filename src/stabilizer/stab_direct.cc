/*
 * Reference samplers that run the tableau shot by shot. The noiseless one applies the circuit once
 * and measures a private copy per shot. The depolarizing one rebuilds the tableau for every shot
 * and draws noise after each op. Both seed each shot's generator from the base seed and the shot
 * index, and hand run_shots a chunk size of one shot.
 */
#include "stabilizer/stab_direct.h"

#include "common/rng.h"
#include "stabilizer/gf2_words.h"
#include "stabilizer/stab_shots.h"
#include "stabilizer/tableau.h"

namespace kivo_stabilizer {

using kivo_common::RunRng;

namespace {

// Measures qubits 0..n−1 of `t` into the packed key.
void measure_all(Tableau& t, RunRng& rng, uint64_t* key) {
  for (size_t w = 0; w < gf2::words_for(t.n); ++w) key[w] = 0;
  // Qubits are measured in order 0..n−1, so each measurement sees the collapse from earlier ones
  // and takes its draws from rng in that order; qubit 70 lands in word 1, bit 6.
  for (size_t q = 0; q < t.n; ++q) key[q >> 6] |= uint64_t{t.measure(q, rng)} << (q & 63);
}

}  // namespace

OutcomeCounts sample_counts_direct(size_t n, std::span<const CliffordOp> ops, uint64_t shots,
                                   std::optional<uint64_t> seed) {
  // Zero shots return an empty result of width words_for(n) without building a tableau.
  if (shots == 0) return OutcomeTable(gf2::words_for(n)).take(n);
  Tableau tableau(n);
  for (const CliffordOp& op : ops) tableau.apply(op);
  const uint64_t base = seed ? *seed : RunRng::thread_seed();
  return run_shots(n, gf2::words_for(n), shots, 1, [&] {
    return [&](uint64_t shot, uint64_t* key) {
      RunRng rng = RunRng::for_item(base, shot);
      // Measuring collapses the tableau, so each shot needs its own copy; without it, later shots
      // would start from an already measured state.
      Tableau copy = tableau;
      measure_all(copy, rng, key);
    };
  });
}

OutcomeCounts sample_counts_depolarizing_direct(size_t n, std::span<const CliffordOp> ops,
                                                uint64_t shots, std::optional<uint64_t> seed,
                                                double p) {
  // For p ≤ 0 the noiseless path runs with the same seed, so the two give identical counts.
  if (p <= 0) return sample_counts_direct(n, ops, shots, seed);
  if (shots == 0) return OutcomeTable(gf2::words_for(n)).take(n);
  const uint64_t base = seed ? *seed : RunRng::thread_seed();
  const CliffordKind paulis[3] = {CliffordKind::X, CliffordKind::Y, CliffordKind::Z};
  return run_shots(n, gf2::words_for(n), shots, 1, [&] {
    return [&](uint64_t shot, uint64_t* key) {
      RunRng rng = RunRng::for_item(base, shot);
      Tableau t(n);
      for (const CliffordOp& op : ops) {
        t.apply(op);
        const size_t qubits[2] = {op.q0, op.q1};
        // One draw per touched qubit, q0 before q1, taken after the op is applied. With p = 0.4: u
        // < 0.1 gives X, u < 0.2 gives Y, u < 0.3 gives Z, and anything else gives nothing.
        for (size_t i = 0; i < (op.two_qubit() ? 2u : 1u); ++i) {
          const double u = rng.next_f64();
          int pauli = -1;
          if (u < p * 0.25) {
            pauli = 0;
          } else if (u < p * 0.5) {
            pauli = 1;
          } else if (u < (p * 3) * 0.25) {
            pauli = 2;
          }
          if (pauli >= 0) t.apply(CliffordOp{paulis[pauli], qubits[i], 0});
        }
      }
      // The measurement draws come from the same stream, after all of this shot's noise draws.
      measure_all(t, rng, key);
    };
  });
}

}  // namespace kivo_stabilizer
