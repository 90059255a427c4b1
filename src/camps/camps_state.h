// The Clifford-augmented matrix product state.
//
// The state is |ψ⟩ = C·|φ⟩: the Clifford C is held as its adjoint D = C† in
// a Tableau, |φ⟩ is a double-precision Mps. A Clifford gate G changes only
// D (D := D·G†); a Clifford rotation is absorbed into D the same way. A
// non-Clifford rotation exp(−iθ/2·P) is applied to the MPS as
// exp(−iθ/2·D·P·D†), and the bonds its image spans are then swept with
// two-qubit Clifford disentanglers V: a V that lowers the entanglement is
// applied to the MPS and compensated in D (D := V·D), so |ψ⟩ is unchanged.
// Expectations move each Pauli term through D and measure it on the MPS.
//
// Violated invariants (lengths, codes, schedules of another size, an
// expectation that is not real) are fatal internal errors, as are the MPS
// constructor's refusals: the entry point validates user input first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "camps/camps_candidates.h"
#include "camps/camps_schedule.h"
#include "mps/mps.h"
#include "stabilizer/tableau.h"

namespace kivo_camps {

enum class DisentangleMode : uint8_t { Off = 0, Fast = 1, Full = 2 };
enum class DisentangleObjective : uint8_t { Rank = 0, Entropy = 1 };

// One Pauli term of an observable: one code per qubit (0 I, 1 X, 2 Y, 3 Z)
// and a real coefficient.
struct PauliTerm {
  std::vector<uint8_t> codes;
  double coefficient = 0.0;
};

// A Pauli string as bits, phase dropped.
struct PauliBits {
  std::vector<uint8_t> x;
  std::vector<uint8_t> z;
};

class CampsState {
 public:
  kivo_mps::Mps<double> mps;
  Tableau tableau;  // D = C†
  size_t n_qubits = 0;
  size_t lookahead = 0;  // 0: no look-ahead
  double tolerance = 1e-9;
  size_t disentangle_sweeps = 1;  // at least 1
  uint64_t n_rotations = 0;       // rotations applied to the MPS
  uint64_t n_disentanglers = 0;   // disentanglers applied
  uint64_t n_bond_visits = 0;     // bonds examined by sweeps
  DisentangleObjective objective = DisentangleObjective::Rank;
  DisentangleMode mode = DisentangleMode::Off;

  // |0…0⟩ with D = I. Candidates: the fast or full list, none when the mode
  // is off. A disentangle_sweeps of 0 is stored as 1. The MPS constructor
  // refuses n_qubits 0, max_bond_dim 0 and a negative or non-finite
  // threshold with fatal internal errors.
  CampsState(size_t n_qubits, size_t max_bond_dim, DisentangleMode mode,
             DisentangleObjective objective, size_t lookahead, double trunc_threshold,
             size_t disentangle_sweeps);

  std::span<const Candidate> candidates() const { return table_.candidates; }

  // D := D·op† for each op in order.
  void apply_clifford(std::span<const CliffordOp> ops);

  // Executes every item of the schedule in order. Fatal "schedule/state
  // qubit mismatch" for a schedule of another size.
  void run_schedule(const Schedule& schedule);

  // One non-Clifford rotation exp(−i·angle/2·P), then the disentangling
  // sweeps over the bonds its image spans. `upcoming` is the look-ahead
  // list (empty: no penalty): the coming rotations' Paulis, each moved back
  // through every Clifford gate and Clifford rotation of the schedule before
  // it, so that it needs no knowledge of where the current rotation sits.
  void apply_pauli_rotation_impl(std::span<const uint8_t> x, std::span<const uint8_t> z,
                                 double angle, std::span<const PauliBits> upcoming);

  // Σ coefficient·⟨ψ|P|ψ⟩ / ⟨ψ|ψ⟩ over the terms; 0.0 for none.
  double expectation(std::span<const PauliTerm> terms) const;

  // The largest bond dimension of the MPS (1 without sites).
  size_t observed_max_bond_dim() const { return mps.observed_max_bond_dim(); }

  // Bits at sites j and j+1 of the current image D·(…)·D† of each entry of
  // a look-ahead list (see apply_pauli_rotation_impl); none when the mode
  // is off.
  std::vector<LocalPauli> local_paulis(size_t j, std::span<const PauliBits> upcoming) const;

 private:
  struct Score {
    size_t rank = 0;
    double disc = 0.0;
    double pen = 0.0;
    double renyi = 0.0;
  };

  // Whether the look-ahead list is built: mode on, rank objective, lookahead > 0.
  bool lookahead_in_use() const;
  // One sweep over bonds first..last−1; true when a disentangler was applied.
  bool sweep(size_t first, size_t last, std::span<const PauliBits> upcoming);
  void visit_bond(size_t j, std::span<const PauliBits> upcoming, bool& changed);
  // Rank, discarded weight and Rényi-2 entropy of every spectrum class; only
  // the baseline's class (0) when the baseline leaves no candidate anything
  // to gain (`penalties`: whether a look-ahead penalty may decide).
  std::vector<Score> score_classes(const kivo_mps::Mps<double>::Block& block, bool penalties) const;

  CandidateTable table_;
  // Present when the mode is on: W, the product of the disentanglers
  // applied so far, latest on the left. D = W·L† for L the product of the
  // schedule's Cliffords so far, so a coming rotation's Pauli P, turned by
  // the Cliffords between here and there, has the image
  // D·(…)·D† = W·P̃·W† with P̃ = P moved back through all Cliffords before
  // it: the look-ahead list needs only W, never a walk of the schedule.
  std::optional<Tableau> applied_;
};

}  // namespace kivo_camps
