// Depolarizing noise of the stabilizer sampler as a Pauli frame.
//
// Noise Paulis only flip signs of the tableau, so a noisy shot's state is
// F·U|0…0>, U the noiseless circuit and F the product of the noise Paulis
// carried to the end of the circuit: every gate G maps the frame to G·F·G†
// (phases do not matter), every noise Pauli N multiplies it. Each shot draws
// one 64-bit value per qubit an op touches, in op order (q0 before q1), and
// turns it into a uniform double u: X when u < p·0.25, else Y when
// u < p·0.5, else Z when u < (p·3)·0.25, else nothing.
//
// Up to 64 shots run side by side, shot s in bit s of one word per qubit for
// the frame's X part and one for its Z part, so a gate costs a few word
// operations for all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/rng.h"
#include "stabilizer/clifford_op.h"

namespace kivo_stabilizer {

class NoiseProgram {
 public:
  // The frame steps of `ops` (qubits below n) with noise of strength p.
  NoiseProgram(size_t n, std::span<const CliffordOp> ops, double p);

  // 64-bit draws per shot: one per qubit touched by each op.
  uint64_t draws() const { return draws_; }
  size_t steps() const { return steps_.size(); }

  // Runs the frames of rngs.size() ≤ 64 shots, shot s in bit s: consumes
  // draws() 64-bit draws from each generator and leaves the frames' X bits
  // in fx[q] (n words); fz is n words of scratch.
  void run(std::span<kivo_common::RunRng> rngs, uint64_t* fx, uint64_t* fz) const;

 private:
  // Noise draws are classified for all shots this many touches at a time.
  static constexpr size_t kBlock = 256;
  enum class Kind : uint8_t { H, S, Cnot, Noise };
  struct Step {
    Kind kind;
    size_t a;
    size_t b;
  };
  size_t n_;
  // A draw v gives u < t exactly when v >> 11 (its top 53 bits) is below
  // the integer threshold of t.
  uint64_t t_x_, t_y_, t_z_;
  uint64_t draws_ = 0;
  std::vector<Step> steps_;
};

}  // namespace kivo_stabilizer
