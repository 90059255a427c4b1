// The CAMPS expectation of a Pauli sum for the state a circuit prepares from
// |0…0⟩: conversion, option checks, preprocessing, the run and its
// statistics, as one call that the Python entry point makes with the
// interpreter lock released.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "camps/camps_state.h"
#include "common/result.h"
#include "simulator/instruction.h"

namespace kivo_camps {

struct CampsOptions {
  uint64_t max_bond_dim = 64;
  double trunc_threshold = 0.0;
  DisentangleMode mode = DisentangleMode::Fast;
  uint64_t disentangle_sweeps = 1;
  bool preprocess = true;
  DisentangleObjective objective = DisentangleObjective::Rank;
  uint64_t lookahead = 0;
};

struct CampsStats {
  uint64_t observed_max_bond_dim = 1;
  double truncation_error_sum = 0.0;
  uint64_t n_rotations = 0;
  uint64_t n_disentanglers = 0;
  uint64_t n_rotations_raw = 0;
  uint64_t n_clifford_absorbed = 0;
  uint64_t lookahead = 0;  // the option when the objective is rank and the mode on, else 0
  uint64_t n_bond_visits = 0;
};

struct CampsOutcome {
  double value = 0.0;
  CampsStats stats;
};

// Converts the instructions (the first refusal ends the call), then refuses
// a circuit without qubits, a max_bond_dim of 0 and a negative or
// non-finite threshold, and runs. The terms must already match the qubit
// count and hold codes 0..3. A state left without a positive finite norm
// (truncation, NaN angles) is refused when there are terms to evaluate.
kivo_common::Result<CampsOutcome> camps_expectation(
    const std::vector<kivo_simulator::Instruction>& instructions, uint64_t n_qubits,
    std::span<const PauliTerm> terms, const CampsOptions& options);

}  // namespace kivo_camps
