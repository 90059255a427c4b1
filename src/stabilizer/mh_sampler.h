// Metropolis–Hastings sampling of π(x) = |<x|U|0…0>|² for Clifford+T circuits.
//
// The state is Σ_t c_t·X^(x_t) Z^(z_t)·C|0…0>: every term is supported on a
// coset x_t ⊕ s ⊕ span(A) of the Clifford part's affine support, so the
// support of π lies inside the union of the terms' cosets. Each step of a
// chain first draws a random bit and then runs one of two kernels, each of
// which leaves π invariant on its own (detailed balance):
//
//  - local: y = x ⊕ m for a move m drawn uniformly from a fixed list (the
//    columns of A, the differences of the term strings, the unit strings);
//    the proposal is symmetric, so y is accepted with min(1, π(y)/π(x));
//  - independent: a coset j drawn with probability w_j (half uniform over
//    the cosets, half in proportion to Σ|c_t|² of its terms), then y
//    uniform in it, so q(y) = w_j · 2^(−k) for every y of the union; y is
//    accepted with min(1, π(y)·w_{j(x)} / (π(x)·w_j)).
//
// The independent kernel reaches every string of the support from every
// other in one step and proposes the current string itself with positive
// probability, so the chain is irreducible on the support and aperiodic.
// Every chain starts from its own draw of the independent proposal with an
// amplitude above the rounding of its terms (a zero of the state that
// rounding leaves as 1e-17 is no start: a chain with little burn-in would
// record it), so chains that have not mixed disagree and R-hat shows it.
// Chain i draws from its own generator seeded from the caller's seed and
// i, so samples and R-hat do not depend on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/rng.h"
#include "stabilizer/clifford_t_amp.h"

namespace kivo_stabilizer::clifford_t {

// One chain's result: `count` packed strings of `words` words each.
struct MhChain {
  std::vector<uint64_t> samples;
  size_t count = 0;
  bool started = true;  // false when no start string was found
};

class MhSampler {
 public:
  static MhSampler build(size_t n, std::span<const CliffordTOp> ops);

  size_t n() const { return amp_.n(); }
  size_t words() const { return amp_.words(); }
  size_t move_count() const { return moves_.size() / amp_.words(); }
  const uint64_t* move(size_t i) const { return moves_.data() + i * amp_.words(); }
  const NearCliffordAmp& amp() const { return amp_; }
  // The distinct cosets of the terms and their proposal weights (summing to 1).
  size_t coset_count() const { return weight_.size(); }
  double coset_weight(size_t j) const { return weight_[j]; }
  // The largest magnitude in coset j that may still be an exact zero of the
  // state, left by the rounding of its terms.
  double coset_noise(size_t j) const { return noise_[j]; }

  // |<x|U|0…0>| and the coset x lies in (npos when it lies in none, and the
  // magnitude is 0).
  double magnitude(const uint64_t* x, size_t& coset) const;

  // max(chains, 1) chains on the pool, chain i producing ⌊shots / c⌋ samples
  // plus one for i < shots mod c. Only the chains with at least one sample
  // are run and returned (chain i at position i): with chains > shots the
  // rest would hold nothing. Without a seed the base seed is one draw from
  // this thread's entropy-seeded generator.
  std::vector<MhChain> run_chains(uint64_t shots, uint64_t burn_in, uint64_t thin, uint64_t chains,
                                  std::optional<uint64_t> seed) const;

 private:
  // A string drawn from the independent proposal, and its coset.
  size_t propose(kivo_common::RunRng& rng, uint64_t* y) const;
  // |<x|U|0…0>| for x known to lie in `coset`: the sum over its terms only.
  double magnitude_in(const uint64_t* x, size_t coset) const;
  double magnitude_in(const NearCliffordAmp::Query& q, const uint64_t* x, size_t coset) const;
  MhChain run_chain(uint64_t index, uint64_t count, uint64_t burn_in, uint64_t thin, uint64_t seed) const;

  NearCliffordAmp amp_;
  std::vector<uint64_t> moves_;  // distinct nonzero strings, in insertion order
  // Cosets sorted by key (bits k..n−1 of T·x_t); coset j holds the terms
  // members_[first_[j] .. first_[j + 1]) in stored order.
  std::vector<uint64_t> keys_;
  std::vector<uint64_t> first_;
  std::vector<uint64_t> members_;
  std::vector<double> weight_;      // proposal probability of each coset
  std::vector<double> cumulative_;  // running sums of weight_
  std::vector<double> noise_;       // rounding bound of each coset's sums
};

// A uniform index below m (m > 0) by the widening multiply with rejection.
uint64_t uniform_below(kivo_common::RunRng& rng, uint64_t m);

// The Gelman–Rubin potential scale reduction, the maximum over qubits;
// nothing for fewer than two chains or a chain with fewer than two samples.
// A qubit on which every chain is constant counts only when the chains
// disagree, and then its R-hat is infinite (the chains never met).
std::optional<double> r_hat(const std::vector<MhChain>& chains, size_t n, size_t words);

struct SampleDiagnostic {
  size_t words = 1;
  std::vector<uint64_t> samples;  // all chains' samples in chain order
  size_t count = 0;
  std::optional<double> r_hat;
  size_t chains_run = 0;     // chains that were asked for samples
  size_t chains_failed = 0;  // of those, chains that found no start string
};

SampleDiagnostic clifford_t_sample_diagnostic(size_t n, std::span<const CliffordTOp> ops, uint64_t shots,
                                              uint64_t burn_in, uint64_t thin, uint64_t chains,
                                              std::optional<uint64_t> seed);

}  // namespace kivo_stabilizer::clifford_t
