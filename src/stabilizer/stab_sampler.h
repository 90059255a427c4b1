// Stabilizer shot sampling: every shot measures every qubit, qubit 0 first,
// in the Z basis after the last op, with the Aaronson–Gottesman rules of
// Tableau::measure.
//
// Shot i owns the generator RunRng::for_item(seed, i). Without noise it
// takes one 32-bit draw per random measurement. With depolarizing noise of
// strength p > 0 it first takes one 64-bit draw per qubit touched by every
// op, in op order, choosing X, Y or Z with probability p/4 each (nothing
// with 1 − 3p/4) after each op on each of its qubits, then the measurement
// draws. Without a seed the base seed is one draw of the calling thread's
// entropy-seeded generator.
//
// The circuit is simulated once: its stabilizer generators give the affine
// map from measurement draws to outcomes (OutcomeMap), and noise enters as
// a Pauli frame (NoiseProgram). Each shot then costs its draws plus a pass
// over the frame steps, and gives, draw for draw, the outcomes of the
// shot-by-shot tableau simulation in stab_direct.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "stabilizer/clifford_op.h"
#include "stabilizer/stab_counts.h"

namespace kivo_stabilizer {

// Counts of `shots` noiseless shots of `ops` on n qubits. An op qubit at or
// beyond n is a fatal internal error. No shots: empty counts, nothing drawn.
OutcomeCounts sample_counts(size_t n, std::span<const CliffordOp> ops, uint64_t shots,
                            std::optional<uint64_t> seed);

// The same with depolarizing noise of strength p after every op; p ≤ 0 is
// exactly sample_counts.
OutcomeCounts sample_counts_depolarizing(size_t n, std::span<const CliffordOp> ops, uint64_t shots,
                                         std::optional<uint64_t> seed, double p);

}  // namespace kivo_stabilizer
